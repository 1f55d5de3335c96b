// SPDX-License-Identifier: MIT
// EEPROM auto-configuration of the base class on the simulated memory chips: what it concludes
// from the header and what it sends to find out.
#include <string>

#include "hid/device_fixture.h"
#include "hid/hid_log_capture.h"

namespace quillon::testing {
namespace {

using testing_support::LogCapture;

// Each test fills the chip's memory after opening, since Open creates a fresh chip, then runs
// AutoConfigure and judges it two ways: by the values the device reports and by the raw reports
// the chip has logged. An EEPROM left unfilled reads as FF FF, which counts as blank.
class AutoConfig : public DeviceOnChip {
protected:
    // Family 1 (wide reports, writable EEPROM, size-code register 0x1293).
    void OpenWide(const std::u16string& string50 = {}) {
        // The counter is static and runs on across tests; the suffix repeats after 26 devices, far
        // more than one test opens. Earlier interfaces stay plugged in, so a shared path would
        // make opening by path ambiguous.
        static int serial = 0;
        Open(1, [&](sim::SimHidInterface& hid) {
            // Each device of a test on a path of its own.
            hid.devicePath += u"#" + std::u16string(1, static_cast<char16_t>(u'a' + serial++ % 26));
            if (!string50.empty()) hid.indexedStrings[50] = string50;
        });
    }
    // Wide-format write commands: (address, first data byte).
    std::vector<std::pair<std::uint32_t, std::uint8_t>> WideWrites() const {
        std::vector<std::pair<std::uint32_t, std::uint8_t>> writes;
        // Bit 0x40 of byte 1 marks a write, and bytes 3 and 4 hold the address, high byte first:
        // 0x00, 0x2B gives 43.
        for (const auto& r : model->chip().Received())
            if (r[1] & 0x40) writes.push_back({static_cast<std::uint32_t>(r[3] << 8 | r[4]), r[5]});
        return writes;
    }
    // Matches the start address of an EEPROM read exactly; a read that merely runs across the
    // address is not found. The 0x20 bit keeps register reads out.
    bool WideReadOf(std::uint32_t address) const {
        for (const auto& r : model->chip().Received())
            if (!(r[1] & 0x40) && (r[1] & 0x20) && static_cast<std::uint32_t>(r[3] << 8 | r[4]) == address)
                return true;
        return false;
    }
};

struct HeaderCase {
    std::uint8_t magic, sizeCode;
    std::uint16_t storage;
    int detected, valid;
    std::int32_t size, storageSize, storageOffset;
};

TEST_F(AutoConfig, ClassifiesTheHeader) {
    // Size code 3 gives 256 << 3 = 2048. The storage area stops 4 bytes short of the end, so its
    // offset is 2048 - 100 - 4 = 1944; a size of 2043 leaves 1, while 2044 would leave 0, which
    // counts as no room.
    const HeaderCase cases[] = {
        {0x4C, 0x03, 100, 1, 1, 2048, 100, 1944},
        {0x4C, 0x03, 2044, 1, 1, 2048, 2044, -1},  // no room: the address stays unset
        {0x4C, 0x03, 2043, 1, 1, 2048, 2043, 1},
        {0x4C, 0x18, 100, 1, 1, 0, -1, -1},  // size code beyond the table: no storage area at all
        {0x12, 0x34, 100, 1, 0, -1, -1, -1},
        {0xFF, 0x00, 100, 0, 0, -1, -1, -1},
        {0x00, 0x00, 100, 0, 0, -1, -1, -1},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << int(c.magic) << " " << int(c.sizeCode) << " " << c.storage);
        OpenWide();
        Put(0, {c.magic, c.sizeCode, 0, 0, 0, static_cast<std::uint8_t>(c.storage), static_cast<std::uint8_t>(c.storage >> 8)});
        // With this pattern, 0xA0 in eepromHeader[0] proves that the header was loaded from
        // address 32.
        for (std::uint32_t i = 0; i < kDeviceInfoSize; ++i) eeprom()[32 + i] = static_cast<std::uint8_t>(0xA0 + i);
        registers()[0x1293] = c.sizeCode;

        EXPECT_EQ(device->AutoConfigure(), kOk);
        EXPECT_EQ(device->GetLayoutValue(39), c.detected);
        EXPECT_EQ(device->GetLayoutValue(40), c.valid);
        EXPECT_EQ(device->GetEepromSize(), c.size);
        EXPECT_EQ(device->GetStorageSize(), c.storageSize);
        EXPECT_EQ(device->GetStorageOffset(), c.storageOffset);
        EXPECT_EQ(device->eepromMagic, c.magic);
        EXPECT_EQ(device->eepromSizeCode, c.sizeCode);
        EXPECT_EQ(device->eepromHeader[0], c.valid ? 0xA0 : 0x00);
        EXPECT_EQ(WideReadOf(32), c.valid == 1);
        EXPECT_EQ(device->GetLayoutValue(41), 1);
        EXPECT_TRUE(WideWrites().empty());
        // The pointer is cleared because TearDown would otherwise destroy the deleted object
        // again.
        device->Destroy(kDestroyDelete);
        device = nullptr;
    }
}

TEST_F(AutoConfig, BlankWritableEepromGetsTheWriteTestAndItsByteBack) {
    OpenWide();
    // A value other than the blank 0xFF shows that the write test restores what it found: the test
    // value goes out first, the old byte second.
    eeprom()[43] = 0x11;
    LogCapture log;
    EXPECT_EQ(device->AutoConfigure(), kOk);
    const std::vector<std::pair<std::uint32_t, std::uint8_t>> expected{{43, 0x54}, {43, 0x11}};
    EXPECT_EQ(WideWrites(), expected);
    EXPECT_EQ(eeprom()[43], 0x11);
    EXPECT_EQ(device->GetLayoutValue(39), 1);
    EXPECT_EQ(device->GetLayoutValue(40), 0);
    EXPECT_EQ(device->GetEepromSize(), -1);
    EXPECT_EQ(log.TraceCount("EEPROM test succeeded"), 1u);
    EXPECT_EQ(log.TraceCount("No EEPROM: FF FF"), 1u);
}

TEST_F(AutoConfig, BlankReadOnlyEepromIsNotWritten) {
    Open(0);  // map A: the EEPROM is read-only
    LogCapture log;
    EXPECT_EQ(device->AutoConfigure(), kOk);
    for (const auto& r : model->chip().Received()) EXPECT_FALSE(r[1] & 0x80) << "write sent";
    EXPECT_EQ(device->GetLayoutValue(39), 0);
    EXPECT_EQ(log.TraceCount("No EEPROM: FF FF"), 1u);
    EXPECT_EQ(log.TraceCount("EEPROM test"), 0u);
}

TEST_F(AutoConfig, TypeZeroHasNoStorageAndNoSizeCodeRegister) {
    Open(0);
    // Size code 5 gives 256 << 5 = 8192. The header states a storage size of 100, but this family
    // ignores it and reports 0.
    Put(0, {0x4C, 0x05, 0, 0, 0, 100, 0});
    EXPECT_EQ(device->AutoConfigure(), kOk);
    EXPECT_EQ(device->GetEepromSize(), 8192);
    EXPECT_EQ(device->GetStorageSize(), 0);
    EXPECT_EQ(device->GetStorageOffset(), -1);
    // Every report went to the EEPROM (bit 5): no register read.
    for (const auto& r : model->chip().Received()) EXPECT_TRUE(r[1] & 0x20);
    EXPECT_EQ(device->GetLayoutValue(41), 1);
}

TEST_F(AutoConfig, ChipUnawareOfTheSizeGetsSingleBytePayloads) {
    OpenWide();
    Put(0, {0x4C, 0x03});
    registers()[0x1293] = 0x02;
    LogCapture log;
    EXPECT_EQ(device->AutoConfigure(), kOk);
    EXPECT_EQ(device->GetLayoutValue(41), 0);
    EXPECT_EQ(log.TraceCount("Changing EEPROM payload size to 1"), 1u);
    // Counting starts after AutoConfigure, so its own header reads do not enter the sum: 8 bytes
    // at a payload of 1 make 8 reports.
    const std::size_t before = reportsReceived();
    std::uint8_t bytes[8] = {};
    ASSERT_EQ(device->ReadMemory(0x100, 8, bytes, 8, nullptr), kOk);
    EXPECT_EQ(reportsReceived() - before, 8u);
    // A second run keeps the limit although the chip now agrees.
    registers()[0x1293] = 0x03;
    EXPECT_EQ(device->AutoConfigure(), kOk);
    EXPECT_EQ(device->GetLayoutValue(41), 0);
}

TEST_F(AutoConfig, PatchPresentFromThePatchVersion) {
    // Any of the three version bytes counts: 00-00-07 is a patch as much as 07-00-00.
    const std::pair<std::vector<std::uint8_t>, std::int32_t> cases[] = {
        {{0, 0, 0}, 0}, {{7, 0, 0}, 1}, {{0, 7, 0}, 1}, {{0, 0, 7}, 1}};
    for (const auto& [version, present] : cases) {
        SCOPED_TRACE(int(version[0]) * 10000 + version[1] * 100 + version[2]);
        OpenWide();
        Put(0, {0x4C, 0x03});
        registers()[0x1293] = 0x03;
        std::copy(version.begin(), version.end(), eeprom().begin() + 0x22);
        EXPECT_EQ(device->AutoConfigure(), kOk);
        EXPECT_EQ(device->GetLayoutValue(42), present);
        device->Destroy(kDestroyDelete);
        device = nullptr;
    }
}

TEST_F(AutoConfig, ResetOfferedWhenStringFiftyListsIt) {
    // The string is split at semicolons and whole pieces are compared without regard to case. In
    // the last case a to p fill the sixteen pieces examined, so RESET is the seventeenth. The
    // EEPROM is blank throughout, so the answer does not depend on a valid header.
    const std::pair<std::u16string, int> cases[] = {
        {u"RESET", 1}, {u";rEsEt;", 1}, {u"A;reset;B", 1}, {u"RESETX", 0}, {u"RES;ET", 0},
        {u"a;b;c;d;e;f;g;h;i;j;k;l;m;n;o;p;RESET", 0},  // beyond the sixteenth piece
    };
    for (const auto& [text, ready] : cases) {
        SCOPED_TRACE(std::string(text.begin(), text.end()));
        OpenWide(text);
        EXPECT_EQ(device->AutoConfigure(), kOk);
        EXPECT_EQ(device->IsDeviceReady(), ready);
        device->Destroy(kDestroyDelete);
        device = nullptr;
    }
    OpenWide();  // no string 50 at all: no failure
    EXPECT_EQ(device->AutoConfigure(), kOk);
    EXPECT_EQ(device->IsDeviceReady(), 0);
}

TEST_F(AutoConfig, FailedHeaderReadReturnsItsCode) {
    OpenWide();
    // Silencing comes after opening, so the first report AutoConfigure sends is the one left
    // unanswered.
    model->chip().SilenceAfter(0);
    EXPECT_EQ(device->AutoConfigure(), kDeviceReadError);
    EXPECT_EQ(device->GetEepromSize(), -1);
    EXPECT_EQ(device->GetLayoutValue(39), 0);
}

}  // namespace
}  // namespace quillon::testing
