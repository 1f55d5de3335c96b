// SPDX-License-Identifier: MIT
// The chip behind the headset's I2C tunnel through the I2C memory engine: identity texts read
// from it and a whole S37 patch written into it.
#include "firmware/patch_fixture.h"
#include "formats/s37_text.h"
#include "headset_fixture.h"
#include "sim/models/cape_i2c_tunnel.h"

namespace quillon::testing {
namespace {

using testing_support::S3Record;

class I2cMemory : public HeadsetTest {
protected:
    sim::HeadsetI2cChip attached = sim::AddI2cChip(*headset.model);
    std::vector<std::uint8_t>& eeprom() { return attached.chip->Memory(0); }
    void PutText(std::uint32_t at, const std::string& text) {
        std::copy(text.begin(), text.end(), eeprom().begin() + at);
        eeprom()[at + text.size()] = 0;
    }
    std::u16string Product(std::uint32_t size = 64) {
        std::vector<char16_t> buffer(size / 2 + 1, u'?');
        EXPECT_EQ(device->GetProductString(buffer.data(), size), kOk);
        return std::u16string(buffer.data());
    }
};

TEST_F(I2cMemory, IdentityComesFromTheAttachedChipOnceItIsFound) {
    Open();
    char text[64] = {};
    // Before the probe: the firmware's version, the USB product string, no default name.
    ASSERT_EQ(device->DeviceGetFirmwareVersionString(text, sizeof text), kOk);
    EXPECT_STREQ(text, "1.2.3.4");
    EXPECT_EQ(Product(), u"Quillon Headset");
    ASSERT_EQ(device->DeviceGetDefaultNameString(text, sizeof text), kOk);
    EXPECT_STREQ(text, "");

    ASSERT_EQ(device->IsI2cMemoryPresent(), 1);
    Mark();
    ASSERT_EQ(device->DeviceGetFirmwareVersionString(text, sizeof text), kOk);
    EXPECT_STREQ(text, "5.2.0.0");  // registers 0x1002, 0x1001
    ASSERT_EQ(device->DeviceGetCurrentPatchVersionString(text, sizeof text), kOk);
    EXPECT_STREQ(text, "01-04-1C");
    EXPECT_EQ(Product(), u"Quillon Headset I2C");  // the text at 0x54 + 46 up to its last space
    ASSERT_EQ(device->DeviceGetDefaultNameString(text, sizeof text), kOk);
    EXPECT_STREQ(text, "QH2070-I2C.ptc");
    // A buffer too small for the name is the caller's to enlarge.
    char small[14] = {};
    EXPECT_EQ(device->DeviceGetDefaultNameString(small, sizeof small), kBufferTooSmall);
    EXPECT_EQ(device->DeviceGetDefaultNameString(text, 15), kOk);
    EXPECT_EQ(firmware().resetCount(), 0u);
    // The probe is not repeated once the engine exists.
    for (const SentFrame& f : Frames()) EXPECT_NE(f.header, 0x00080008u);
}

TEST_F(I2cMemory, ProductTextIsCutAtItsLastSpace) {
    Open();
    ASSERT_EQ(device->IsI2cMemoryPresent(), 1);
    struct Case {
        const char* stored;
        std::uint32_t size;
        const char16_t* expected;
    };
    const Case cases[] = {{"ABC DEF GHI", 64, u"ABC DEF"}, {"ABCDEF", 64, u""}, {" X", 64, u""},
                          {"ABC DEF GHI", 6, u"AB"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        PutText(0x54 + 46, c.stored);
        EXPECT_EQ(Product(c.size), c.expected);
    }
    // A text without a terminator within 100 bytes ends there.
    std::fill(eeprom().begin() + 0x54 + 46, eeprom().begin() + 0x54 + 46 + 100, 'Z');
    eeprom()[0x54 + 46 + 50] = ' ';
    EXPECT_EQ(Product(256), std::u16string(50, u'Z'));
    // A failing read is the answer.
    attached.chip->SetBusyForever(true);
    char16_t buffer[8];
    EXPECT_EQ(device->GetProductString(buffer, sizeof buffer), kDeviceNotReady);
}

class I2cPatch : public I2cMemory {
protected:
    // 700 bytes at 0x400 (three window chunks) and 20 bytes at 0x2000.
    std::u16string WritePatch() {
        for (std::size_t i = 0; i < 720; ++i) payload.push_back(static_cast<std::uint8_t>(i * 13 + 5));
        std::string text;
        for (std::uint32_t at = 0; at < 700; at += 50)
            text += S3Record(0x400 + at, {payload.begin() + at, payload.begin() + at + 50}) + "\n";
        text += S3Record(0x2000, {payload.begin() + 700, payload.end()}) + "\nS70500000000FA\n";
        return scratch.Write("chip.s37", text);
    }
    bool ChipHoldsPatch() {
        return std::equal(payload.begin(), payload.begin() + 700, eeprom().begin() + 0x400) &&
               std::equal(payload.begin() + 700, payload.end(), eeprom().begin() + 0x2000);
    }
    static std::int32_t Count(std::uintptr_t context, std::uint32_t done, TransferStatus*) {
        reinterpret_cast<std::vector<std::uint32_t>*>(context)->push_back(done);
        return 0;
    }
    ScratchDir scratch;
    std::vector<std::uint8_t> payload;
};

TEST_F(I2cPatch, WritesAndVerifiesAWholePatchIntoTheChip) {
    const std::u16string path = WritePatch();
    Open();
    std::vector<std::uint32_t> chunks;
    device->SetProgressCallback(reinterpret_cast<std::uintptr_t>(&chunks), &Count);
    TransferStatus status{};
    ASSERT_EQ(device->EepromPatchFile(kPatchWrite | kPatchVerify, path.c_str(), &status), kOk);
    EXPECT_TRUE(ChipHoldsPatch());
    EXPECT_EQ(status.verified, 1u);
    EXPECT_EQ(firmware().streamerResets(), 1u);  // prepared first
    // Every window chunk, written and read back.
    EXPECT_EQ(chunks, (std::vector<std::uint32_t>{256, 256, 188, 256, 256, 188, 20, 20}));
    // The chip saw selector-0 commands only: writes 0x83, reads 0x82.
    std::vector<std::uint8_t> commands;
    for (const auto& t : attached.chip->transfers()) commands.push_back(t.command);
    EXPECT_EQ(commands, (std::vector<std::uint8_t>{0x83, 0x83, 0x83, 0x82, 0x82, 0x82, 0x83, 0x82}));

    // Verify alone against the chip as it is now; then a weak cell makes it fail.
    EXPECT_EQ(device->EepromPatchFile(kPatchVerify, path.c_str(), nullptr), kOk);
    attached.chip->SetReadBackFault(0, 0x2005);
    EXPECT_EQ(device->EepromPatchFile(kPatchVerify, path.c_str(), nullptr), kPatchVerifyFailed);
}

// The window names 24 address bits: a record at 0x01000000 would land on address 0. The patch
// stops before its first write.
TEST_F(I2cPatch, RecordBeyondTheChipsAddressesIsRefusedBeforeAnyWrite) {
    const std::u16string path =
        scratch.Write("beyond.s37", S3Record(0x400, {1, 2, 3}) + "\n" + S3Record(0x01000000, {0xDE, 0xAD, 0xBE, 0xEF}) +
                                        "\nS70500000000FA\n");
    Open();
    const std::vector<std::uint8_t> before = eeprom();
    EXPECT_EQ(device->EepromPatchFile(kPatchWrite | kPatchVerify, path.c_str(), nullptr), kInvalidMemoryAddress);
    EXPECT_TRUE(attached.chip->transfers().empty());
    EXPECT_EQ(eeprom(), before);
}

TEST_F(I2cPatch, RefusalsInOrder) {
    const std::u16string path = WritePatch();
    attached.tunnel->bus().Detach(0x54);
    Open();
    EXPECT_EQ(device->EepromPatchFile(0, nullptr, nullptr), kDeviceNotFound);  // nothing at 0x14 or 0x54
    attached.tunnel->bus().Attach(0x54, attached.chip);
    EXPECT_EQ(device->EepromPatchFile(0, path.c_str(), nullptr), kInvalidOperation);
    EXPECT_EQ(device->EepromPatchFile(kPatchWrite, nullptr, nullptr), kInvalidPatchFile);
    EXPECT_EQ(firmware().streamerResets(), 0u);  // not prepared
    EXPECT_TRUE(attached.chip->transfers().empty());
    // A failed preparation is the answer, and the chip is left alone.
    firmware().InjectError(0xB72D3300, 0x001, -2, 0, 1);
    EXPECT_EQ(device->EepromPatchFile(kPatchWrite, path.c_str(), nullptr), kCapeCommandError);
    EXPECT_TRUE(attached.chip->transfers().empty());
}

}  // namespace
}  // namespace quillon::testing
