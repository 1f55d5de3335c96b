// SPDX-License-Identifier: MIT
// The DE2198z: strings through its EEPROM pointers and their backups, the pointer repair, the
// serial-number descriptor, the vendor mode and the reader of its unsolicited reports 1.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/bytes.h"
#include "chips/family_fixture.h"
#include "hid/input_reader.h"

namespace quillon::testing {
namespace {

using De2198z = FamilyDevice;

// Addresses the image through data(), so nothing checks the range: both bytes at `at` and `at + 1`
// have to lie inside the vector.
void Put16(std::vector<std::uint8_t>& m, std::uint32_t at, std::uint16_t v) { Store16(m.data() + at, v); }
std::uint16_t Get16(const std::vector<std::uint8_t>& m, std::uint32_t at) { return Load16(m.data() + at); }

// A descriptor "Maker" at `at`.
void PutMaker(std::vector<std::uint8_t>& m, std::uint32_t at) {
    // Lays out a USB string descriptor: a length byte that counts itself, the type byte 3, then
    // UTF-16 units. "Maker" gives 2 + 2 * 5 = 12, so at address 100 it fills 100 to 111.
    const std::u16string text = u"Maker";
    m[at] = static_cast<std::uint8_t>(2 + 2 * text.size());
    m[at + 1] = 3;
    for (std::size_t i = 0; i < text.size(); ++i) Put16(m, static_cast<std::uint32_t>(at + 2 + 2 * i), text[i]);
}

TEST_F(De2198z, ManufacturerThroughPointerBackupOrHidStack) {
    struct Case {
        const char* what;
        std::uint16_t pointer, backup;
        const char16_t* expected;
    };
    // The backup word at 196 is the pointer word at 52 plus 144. Both 0 and 0xFFFF count as no
    // pointer, and the two HID stack cases put each value in each place once.
    for (const Case& c : {Case{"pointer", 100, 0xFFFF, u"Maker"}, Case{"backup", 0, 100, u"Maker"},
                          Case{"HID stack", 0, 0xFFFF, u"Divovare"}, Case{"HID stack", 0xFFFF, 0, u"Divovare"}}) {
        SCOPED_TRACE(c.what);
        // The callback edits the model's memory before the machine and the device object exist, so
        // opening already sees these pointers.
        Open("de2198z", {}, [&](sim::Ru2070vFamilyModel& m) {
            PutMaker(m.eeprom(), 100);
            Put16(m.eeprom(), 52, c.pointer);
            Put16(m.eeprom(), 196, c.backup);
        });
        char16_t text[40] = {};
        EXPECT_EQ(device->GetManufacturerString(text, sizeof text), kOk);
        EXPECT_EQ(std::u16string(text), c.expected);
        char16_t product[40] = {};
        EXPECT_EQ(device->GetProductString(product, sizeof product), kOk);
        EXPECT_EQ(std::u16string(product), u"Divovare USB Audio");
        EXPECT_EQ(device->GetManufacturerString(nullptr, 8), kNullBuffer);
        // Sizes are passed as byte counts, so 1 cannot hold even a single char16_t.
        EXPECT_EQ(device->GetManufacturerString(text, 1), kBufferTooSmall);
        Close();
    }
}

TEST_F(De2198z, InterfaceVersionFromTheBackupArea) {
    Open("de2198z");
    HidInterfaceInfo info;
    EXPECT_EQ(device->GetInterfaceInfo(0, &info), kOk);
    EXPECT_EQ(info.versionNumber, 0x0102);  // the word at 192 while the one at 198 is set
    // Only the word at 198 changes here. The version at 192 is still intact, yet it is no longer
    // used, and the same device object notices this without being reopened.
    Put16(eeprom(), 198, 0);
    EXPECT_EQ(device->GetInterfaceInfo(0, &info), kOk);
    EXPECT_EQ(info.versionNumber, 0x0100);  // the USB device's own
    // 266 is 122 + 144, a set pointer again, so the fallback below can come only from the 0xFFFF
    // at 192.
    Put16(eeprom(), 198, 266);
    Put16(eeprom(), 192, 0xFFFF);
    EXPECT_EQ(device->GetInterfaceInfo(0, &info), kOk);
    EXPECT_EQ(info.versionNumber, 0x0100);
    EXPECT_EQ(device->GetInterfaceInfo(1, &info), kInvalidOperation);
    EXPECT_EQ(device->GetInterfaceInfo(0, nullptr), kNullPointer);
}

TEST_F(De2198z, InitStringPointersRepairsAndRefreshesTheBackup) {
    struct Case {
        std::uint16_t pointer, backup, repaired;
    };
    // A pointer of 0, 0xFFFF or 0x00FF is replaced, first from the backup less 144 (0x010A is 266,
    // and 266 - 144 = 122 = 0x7A). If the backup is unusable too, the default 122 is taken. A
    // usable pointer such as 0x0080 stays, even though the backup disagrees.
    for (const Case& c : {Case{0x00FF, 0x010A, 0x007A}, Case{0x00FF, 0, 122}, Case{0, 0x00FF, 122},
                          Case{0xFFFF, 0x010A, 0x007A}, Case{0x0080, 0x010A, 0x0080}}) {
        SCOPED_TRACE(std::to_string(c.pointer) + " / " + std::to_string(c.backup));
        Open("de2198z");
        Put16(eeprom(), 54, c.pointer);
        Put16(eeprom(), 198, c.backup);
        eeprom()[0x80] = 30;  // a product descriptor's length byte where the kept pointer leads
        EXPECT_EQ(device->InitStringPointers(nullptr, 0), kOk);
        EXPECT_EQ(Get16(eeprom(), 54), c.repaired);
        // The backup: a copy of 48.. up to the product string's end, pointers 144 higher.
        const std::uint32_t n = (c.repaired & 0xFF) + eeprom()[c.repaired] - 48;
        // With the kept pointer 0x80, n is 128 + 30 - 48 = 110, so addresses 48 to 157 are
        // compared with 192 to 301. Addresses 52 to 57 are left out because those three pointer
        // words differ from their copies by 144; the loop after this one checks them.
        for (std::uint32_t a = 48; a < 48 + n; ++a)
            if (a < 52 || a > 57) {
                    ASSERT_EQ(eeprom()[a + 144], eeprom()[a]) << a;
                }
        for (std::uint32_t p : {52u, 54u, 56u}) EXPECT_EQ(Get16(eeprom(), p + 144), Get16(eeprom(), p) + 144);
        Close();
    }
    // With a descriptor it is written where the serial-number pointer leads.
    Open("de2198z");
    // The length byte 6 covers the two header bytes and two UTF-16 characters.
    const std::uint8_t descriptor[] = {6, 3, 'Q', 0, 'Z', 0};
    EXPECT_EQ(device->InitStringPointers(descriptor, sizeof descriptor), kOk);
    EXPECT_TRUE(std::equal(std::begin(descriptor), std::end(descriptor), eeprom().begin() + 66));
    // 210 is 66 + 144: the backup has to hold the new descriptor, not the one it replaced.
    EXPECT_TRUE(std::equal(std::begin(descriptor), std::end(descriptor), eeprom().begin() + 210));
}

TEST_F(De2198z, SerialNumberDescriptor) {
    Open("de2198z", {}, [](sim::Ru2070vFamilyModel& m) { m.eeprom()[66] = 18; });
    std::uint8_t size = 0;
    // A null buffer asks for the length only. The second call passes that length back in along
    // with a buffer of exactly 18 bytes.
    EXPECT_EQ(device->ReadSerialNumberDescriptor(nullptr, &size), kOk);
    EXPECT_EQ(size, 18);
    std::uint8_t bytes[18] = {};
    EXPECT_EQ(device->ReadSerialNumberDescriptor(bytes, &size), kOk);
    EXPECT_EQ(bytes[1], 3);
    EXPECT_EQ(bytes[2], '0');
    Close();

    // No pointer in the header: the backup word; neither: 42.
    Open("de2198z", {}, [](sim::Ru2070vFamilyModel& m) { Put16(m.eeprom(), 56, 0); });
    EXPECT_EQ(device->ReadSerialNumberDescriptor(nullptr, &size), kOk);
    // 22 is 2 + 2 * 10, the descriptor length of the ten-character serial number read next.
    EXPECT_EQ(size, 22);
    EXPECT_EQ(SerialNumber(), u"0000000001");
    // 200 is the backup of the pointer at 56, which is already 0, so no place is left to find the
    // descriptor.
    Put16(eeprom(), 200, 0xFFFF);
    EXPECT_EQ(device->ReadSerialNumberDescriptor(nullptr, &size), kSerialTemplateUndefined);
    char16_t text[32];
    EXPECT_EQ(device->ReadSerialNumber(text, 32, 0), kSerialTemplateUndefined);
    Close();

    // No layout signature: no serial number.
    Open("de2198z", {}, [](sim::Ru2070vFamilyModel& m) { m.eeprom()[41] = 0; });
    // The pointers are untouched in this image, so the missing signature alone decides, and the
    // code differs from the one for a missing pointer.
    EXPECT_EQ(device->ReadSerialNumber(text, 32, 0), kSerialNotSupported);
}

TEST_F(De2198z, VendorModeOnlyForRevuruDevices) {
    Open("de2198z");
    EXPECT_EQ(device->SetVendorMode(1), kOk);
    EXPECT_EQ(device->SetVendorMode(0), kOk);
    // The report carries the inverse of the argument: mode 1 sends 0 and mode 0 sends 1.
    EXPECT_EQ(model->VendorModeReports(), (std::vector<std::uint8_t>{0, 1}));
    Close();
    Open("de2198z", [](sim::MemberSpec& s) { s.name = "Divovare"; });
    EXPECT_EQ(device->SetVendorMode(1), kInvalidOperation);
    EXPECT_TRUE(model->VendorModeReports().empty());
}

TEST_F(De2198z, SerialNumberWriteKeepsTheSecondCopy) {
    Open("de2198z");
    const std::u16string serial = u"DEZ0000042";
    EXPECT_EQ(device->WriteSerialNumber(serial.c_str(), 22, nullptr, 0), kOk);
    EXPECT_EQ(SerialNumber(), serial);
    // The second copy starts at 66 + 144 = 210; its characters follow the two header bytes, two
    // bytes apart, and the low byte is compared.
    for (std::size_t i = 0; i < serial.size(); ++i) EXPECT_EQ(eeprom()[210 + 2 + 2 * i], serial[i]) << i;
    // Without a second copy the pointers are set up again, the backup with them.
    Put16(eeprom(), 200, 0);
    EXPECT_EQ(device->WriteSerialNumber(u"DEZ0000043", 22, nullptr, 0), kOk);
    EXPECT_EQ(Get16(eeprom(), 200), 66 + 144);
    // Offset 18 is the tenth character, the only one that differs from the previous serial number,
    // so a stale copy would still show '2'.
    EXPECT_EQ(eeprom()[210 + 2 + 18], '3');
}

// The callback is a plain function with no context argument, so its results go through globals.
// g_mutex guards g_reports between the reader and the test.
std::mutex g_mutex;
std::condition_variable g_arrived;
std::vector<std::vector<std::uint8_t>> g_reports;

void OnReport(std::uint8_t reportId, const std::uint8_t* data, std::uint32_t length, std::uint8_t) {
    std::lock_guard lock(g_mutex);
    std::vector<std::uint8_t> r{reportId};
    // `length` counts the report ID, but `data` starts after it, hence the minus one. The test for
    // 0 keeps the unsigned subtraction from wrapping to a huge range.
    r.insert(r.end(), data, data + (length > 0 ? length - 1 : 0));
    g_reports.push_back(std::move(r));
    g_arrived.notify_all();
}

TEST_F(De2198z, ReaderDeliversReport1AndStops) {
    for (const char* profile : {"de2198z", "ri2098d"}) {
        SCOPED_TRACE(profile);
        {
            std::lock_guard lock(g_mutex);
            // Without this, the first profile's report would satisfy the wait for the second.
            g_reports.clear();
        }
        Open(profile);
        EXPECT_EQ(device->StartDefaultInputReportReader(&OnReport), kOk);
        EXPECT_EQ(FindInputReportCallback(1), &OnReport);
        model->SendReport1({0xA5, 0x01, 0x02});
        {
            // Waiting releases the mutex so that OnReport can store its report. The inner block
            // drops it again before the reader is stopped, so a callback still running is not held
            // up.
            std::unique_lock lock(g_mutex);
            // Bounded only against a hang: the report is there as soon as the reader reads.
            ASSERT_TRUE(g_arrived.wait_for(lock, std::chrono::seconds(20), [] { return !g_reports.empty(); }));
            ASSERT_GE(g_reports[0].size(), 4u);
            EXPECT_EQ(g_reports[0][0], 1);
            EXPECT_EQ(g_reports[0][1], 0xA5);
            EXPECT_EQ(g_reports[0][3], 0x02);
        }
        EXPECT_EQ(device->StopInputReportReader(), kOk);
        EXPECT_EQ(RunningInputReaders(), 0u);
        // A reader left running ends with the device.
        EXPECT_EQ(device->StartDefaultInputReportReader(&OnReport), kOk);
        Close();
        // Nothing waits between closing and this check, so the reader must have ended by the time
        // Close returns.
        EXPECT_EQ(RunningInputReaders(), 0u);
    }
    // The other members keep the base answer.
    Open("de2089z");
    EXPECT_EQ(device->StartDefaultInputReportReader(&OnReport), kInvalidInterface);
}

}  // namespace
}  // namespace quillon::testing
