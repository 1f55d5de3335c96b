// SPDX-License-Identifier: MIT
// The exported functions against a simulated legacy accessory found by discovery.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/open_device.h"
#include "hid/device.h"
#include "quillon/quillon.h"
#include "sim/machine.h"
#include "sim/models/memory_chip.h"

namespace quillon {
namespace {

// Reads up to the first zero unit, so the buffer must be terminated. The tests either zero their
// buffers first or rely on the export having written the terminator.
std::u16string Text(const quillon_char16* buffer) {
    std::u16string s;
    for (; *buffer; ++buffer) s.push_back(static_cast<char16_t>(*buffer));
    return s;
}

// The machine is declared before the install that takes it by reference, so destruction in reverse
// order ends the install while the machine still exists. A test starts with no interface on the
// machine, and `model` stays null until Attach() is called.
class Exports : public ::testing::Test {
protected:
    // A family-1 accessory (firmware name CHAN_...) with a version number and a serial number
    // that a printf-style copy would mangle.
    void Attach() {
        model = std::make_shared<sim::MemoryChipModel>(1);
        sim::MemoryChipIdentity identity;
        identity.firmwareName = u"CHAN_V012";
        identity.versionNumber = 0x1A2B;
        identity.serialNumber = u"SN%s%d%%7";
        machine.AddInterface(sim::MemoryChipInterface(model, identity));
        // Sixteen different values, 1 at 0x1001 up to 16 at 0x1010, so a text built from these
        // registers shows which bytes were read and in what order.
        std::vector<std::uint8_t>& registers = model->chip().Memory(sim::ChipSpace::Data);
        for (int i = 0; i < 16; ++i) registers[0x1001 + i] = static_cast<std::uint8_t>(i + 1);
    }
    // The current device outlives a single test, so it is closed here, while the simulated machine
    // is still installed. Closing with nothing open returns 0, which lets tests that never opened
    // a device share this.
    void TearDown() override { closeDevice(); }

    sim::Machine machine;
    os::ScopedInstall installed{machine};
    std::shared_ptr<sim::MemoryChipModel> model;
};

TEST_F(Exports, WithoutADeviceNothingIsTouched) {
    quillon_char16 buffer[8] = {'#', '#', 0};
    EXPECT_EQ(closeDevice(), 0u);
    EXPECT_EQ(closeDevice(), 0u);
    EXPECT_EQ(ReadManufacturer(buffer, 8), kDeviceNotFound);
    EXPECT_EQ(ReadProductString(buffer, 8), kDeviceNotFound);
    EXPECT_EQ(ReadDeviceSN(buffer, 8), kDeviceNotFound);
    EXPECT_EQ(ReadUSBVersion(buffer, 8), kDeviceNotFound);
    EXPECT_EQ(ReadFirmwareVersion(buffer, 8), kDeviceNotFound);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(SetANCStatus(1), kDeviceNotFound);
    EXPECT_EQ(SetAFStatus(1), kDeviceNotFound);
    EXPECT_EQ(SetEQProfile(1), kDeviceNotFound);
    EXPECT_EQ(SetANC(1), kDeviceNotFound);
    EXPECT_EQ(SetSideTone(1), kDeviceNotFound);
    EXPECT_EQ(SetVoicePrompt(1), kDeviceNotFound);
    EXPECT_EQ(ResetDevice(), kDeviceNotFound);
    // The getters return the setting itself and not a result code, so without a device they give 0
    // where the setters give kDeviceNotFound.
    EXPECT_EQ(GetEQProfile(), 0u);
    EXPECT_EQ(GetANC(), 0u);
    EXPECT_EQ(GetSideTone(), 0u);
    EXPECT_EQ(GetVoicePrompt(), 0u);
}

TEST_F(Exports, OpenWithoutAMatchingDeviceLeavesNoneCurrent) {
    EXPECT_EQ(openDevice(0, 0), kDeviceNotFound);
    EXPECT_EQ(CurrentDevice(), nullptr);
    Attach();
    // Now an accessory is present but the product number does not match. The handle count of 0
    // shows that the search leaves nothing open behind it.
    EXPECT_EQ(openDevice(0x1209, 0x9999), kDeviceNotFound);
    EXPECT_EQ(CurrentDevice(), nullptr);
    EXPECT_EQ(machine.OpenHandleCount(), 0u);
}

TEST_F(Exports, OpenTwiceKeepsOneDeviceAndCloseReleasesIt) {
    Attach();
    ASSERT_EQ(openDevice(0, 0), kOk);
    ASSERT_NE(CurrentDevice(), nullptr);
    EXPECT_EQ(CurrentInterfaceRecord().deviceType, 1);
    // Taken as a baseline because the number of handles a device needs is not fixed here; the
    // second open must end with the same count.
    const std::size_t openHandles = machine.OpenHandleCount();
    EXPECT_GT(openHandles, 0u);

    ASSERT_EQ(openDevice(0x1209, 0), kOk);  // any product of the vendor
    EXPECT_EQ(machine.OpenHandleCount(), openHandles);  // the first device's handles are gone

    EXPECT_EQ(closeDevice(), 0u);
    EXPECT_EQ(CurrentDevice(), nullptr);
    EXPECT_EQ(CurrentInterfaceRecord().deviceType, kAnyDeviceType);
    EXPECT_EQ(machine.OpenHandleCount(), 0u);
}

TEST_F(Exports, IdentityTextsReachTheHost) {
    Attach();
    ASSERT_EQ(openDevice(0, 0), kOk);
    quillon_char16 buffer[64] = {};
    ASSERT_EQ(ReadUSBVersion(buffer, 64), kOk);
    // The version number 0x1A2B is shown as its four hex digits.
    EXPECT_EQ(Text(buffer), u"1A2B");
    ASSERT_EQ(ReadDeviceSN(buffer, 64), kOk);
    EXPECT_EQ(Text(buffer), u"SN%s%d%%7");
    ASSERT_EQ(ReadManufacturer(buffer, 64), kOk);
    EXPECT_EQ(Text(buffer), u"Divovare");
    ASSERT_EQ(ReadProductString(buffer, 64), kOk);
    EXPECT_EQ(Text(buffer), u"Divovare USB Audio");

    // A short buffer is never overrun and always terminated.
    quillon_char16 small[5] = {'#', '#', '#', '#', '#'};
    // The size counts units including the terminator: 4 leaves room for "Div" and a zero. The
    // fifth unit lies outside the stated size and serves as a guard.
    ASSERT_EQ(ReadManufacturer(small, 4), kOk);
    EXPECT_EQ(Text(small), u"Div");
    EXPECT_EQ(small[4], '#');
}

TEST_F(Exports, FirmwareVersionIsTheSameTextWhateverTheBufferSize) {
    Attach();
    ASSERT_EQ(openDevice(0, 0), kOk);
    quillon_char16 large[256] = {};
    quillon_char16 normal[64] = {};
    ASSERT_EQ(ReadFirmwareVersion(large, 256), kOk);
    ASSERT_EQ(ReadFirmwareVersion(normal, 64), kOk);
    EXPECT_EQ(Text(large), u"02.01.04.03");
    EXPECT_EQ(Text(normal), Text(large));
}

TEST_F(Exports, FeatureCallsOfAFamilyWithoutThemGiveTheBaseCodes) {
    Attach();
    ASSERT_EQ(openDevice(0, 0), kOk);
    // Opening may exchange reports with the chip, so the count is taken afterwards. An unchanged
    // count at the end proves that the refused calls sent nothing.
    const std::size_t reports = model->chip().Received().size();
    EXPECT_EQ(SetANC(2), kInvalidOperation);
    EXPECT_EQ(GetANC(), 0u);
    // 16 is refused as an invalid operation and not as an invalid parameter, since this family has
    // no such feature whose range could be checked.
    EXPECT_EQ(SetEQProfile(16), kInvalidOperation);
    EXPECT_EQ(SetANCStatus(0x100), kInvalidOperation);
    EXPECT_EQ(ResetDevice(), kNotImplemented);
    EXPECT_EQ(model->chip().Received().size(), reports);
}

TEST(ResultMessageExport, NamesEveryCodeOfTheCatalogueAndNoOther) {
    // 74 is the last code with its own message. 75 and the largest 32-bit value check both ends of
    // the range that falls back to the common text.
    const struct {
        std::uint32_t code;
        const char* message;
    } cases[] = {{0, "OK"}, {12, "Invalid parameter"}, {74, "No more data left"}, {75, "Unknown result code"},
                 {0xFFFFFFFF, "Unknown result code"}};
    for (const auto& c : cases) EXPECT_STREQ(QuillonResultMessage(c.code), c.message) << c.code;
}

}  // namespace
}  // namespace quillon
