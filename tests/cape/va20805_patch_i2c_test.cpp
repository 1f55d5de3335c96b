// SPDX-License-Identifier: MIT
// The VA20805's operation 123 on the simulated headset: the 0x05F bracket, the part's reset
// into its boot ROM, the download through the Tahiti object, and the result rules.
#include <gtest/gtest.h>

#include <cstring>

#include "cape/tahiti_fixture.h"

namespace quillon::testing {
namespace {

using Va20805PatchI2cTest = TahitiTest;

// The frames that are not I2C transfers: the operation's own commands.
std::vector<SentFrame> OwnCommands(const std::vector<SentFrame>& frames) {
    std::vector<SentFrame> out;
    for (const SentFrame& f : frames)
        if (!(f.module == 0xB32D2300 && (f.commandId() == 0x1D4 || f.commandId() == 0x0D4))) out.push_back(f);
    return out;
}

std::string VersionText(DoDudurEreVoz20805* cape) {
    char text[64] = {};
    EXPECT_EQ(cape->DeviceGetTahitiFirmwareVersionString(text, sizeof text), kOk);
    return text;
}

TEST_F(Va20805PatchI2cTest, DownloadEndToEndRunsTheNewImage) {
    const std::u16string boot = Boot(), img = Image(3);
    EXPECT_EQ(VersionText(cape), "0.0.0.0");  // present but not serving
    Mark();
    ASSERT_EQ(cape->EepromPatchI2C(boot.c_str(), img.c_str(), 0, 1), kOk);

    const auto own = OwnCommands(Frames());
    ASSERT_EQ(own.size(), 3u);
    EXPECT_EQ(own[0].header, 0x005F0000u);
    EXPECT_EQ(own[0].payload[0], 0u);
    EXPECT_EQ(own[1].header, 0x00A60001u);
    EXPECT_EQ(own[1].payload[0], 1u);
    EXPECT_EQ(own[2].header, 0x005F0000u);
    EXPECT_EQ(own[2].payload[0], 1u);
    EXPECT_FALSE(part->bracketOpen());
    // The 2000 ms pause after command 14 is the last thing before the bracket closes.
    const auto frames = Frames();
    EXPECT_GE(frames.back().micros - frames[frames.size() - 2].micros, 2000000u);

    EXPECT_EQ(VersionText(cape), "2.1.0.9");
}

TEST_F(Va20805PatchI2cTest, SecondDownloadAfterAFaultStartsAgainAtTheBootRom) {
    const std::u16string boot = Boot(), img = Image(3);
    // A transfer in the middle of the image phase goes unanswered once.
    firmware().InjectError(0xB32D2300, 0x0D4, sim::kTahitiErrNoAck, 300, 1);
    ASSERT_EQ(cape->EepromPatchI2C(boot.c_str(), img.c_str(), 0, 1), kI2cError);
    EXPECT_EQ(part->stage(), sim::TahitiPart::Stage::Loader);
    EXPECT_EQ(part->bootCount(), 0u);
    EXPECT_FALSE(part->bracketOpen());  // closed after the failure too

    Mark();
    ASSERT_EQ(cape->EepromPatchI2C(boot.c_str(), img.c_str(), 0, 1), kOk);
    EXPECT_EQ(RomBlocks(), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(Codes().front(), 0x00);
    EXPECT_EQ(Messages().front().sequence, 0);
    EXPECT_EQ(part->bootCount(), 1u);
    for (std::uint32_t s = 0; s < 3; ++s)
        EXPECT_EQ(part->FlashSector(s), std::vector<std::uint8_t>(image.begin() + 4096 * s, image.begin() + 4096 * (s + 1)));
    EXPECT_EQ(VersionText(cape), "2.1.0.9");
}

TEST_F(Va20805PatchI2cTest, BootSelectZeroPreparesThePartWithFiveAttempts) {
    const std::u16string boot = Boot(), img = Image(1);
    firmware().InjectError(0x7ADB5C02, 0x402, -7, 0, 4);  // four refusals, the fifth attempt passes
    ASSERT_EQ(cape->EepromPatchI2C(boot.c_str(), img.c_str(), 0, 0), kOk);
    const auto own = OwnCommands(Frames());
    std::vector<std::uint32_t> headers;
    for (const SentFrame& f : own) headers.push_back(f.header);
    EXPECT_EQ(headers, (std::vector<std::uint32_t>{0x005F0000, 0x01D8000D, 0x04020005, 0x04020005, 0x04020005,
                                                   0x04020005, 0x04020005, 0x04050002, 0x04030000, 0x005F0000}));
    EXPECT_EQ(own[2].module, 0x7ADB5C02u);
    EXPECT_EQ(own[2].payload, Words({0, 1, 12, 12, 0}));
    EXPECT_EQ(own[8].module, 0x7ADB5C00u);
    EXPECT_EQ(part->bootCount(), 1u);
}

// The VA20805 operation on an object that holds no Tahiti object (the Tahiti object's own
// inherited part is one): refused before anything is sent.
TEST_F(Va20805PatchI2cTest, WithoutATahitiObjectNothingIsSent) {
    const std::u16string boot = Boot(), img = Image(1);
    Mark();
    EXPECT_EQ(tahiti->DoDudurEreVoz20805::EepromPatchI2C(boot.c_str(), img.c_str(), 0, 1), kInvalidInterface);
    EXPECT_EQ(Count("OUT"), 0u);
}

TEST_F(Va20805PatchI2cTest, FailuresInsideTheBracketWinOverItsClosingResult) {
    const std::u16string boot = Boot(), img = Image(1);
    struct Case {
        const char* what;
        std::uint32_t module, command;
        std::uint32_t skip, times;
        std::uint8_t bootSelect;
        ResultCode expected;
        std::vector<std::uint32_t> headers;  // the operation's own commands
    } cases[] = {
        {"boot preparation fails five times", 0x7ADB5C02, 0x402, 0, 5, 0, kCapeCommandError,
         {0x005F0000, 0x01D8000D, 0x04020005, 0x04020005, 0x04020005, 0x04020005, 0x04020005, 0x005F0000}},
        {"reset refused", 0xB32D2300, 0x0A6, 0, 1, 1, kCapeCommandError, {0x005F0000, 0x00A60001, 0x005F0000}},
        // A bracket that cannot be opened is no download, whatever closing it answers.
        {"bracket refused", 0xB32D2300, 0x05F, 0, 1, 1, kCapeCommandError, {0x005F0000, 0x005F0000}},
        {"closing refused", 0xB32D2300, 0x05F, 1, 1, 1, kCapeCommandError, {0x005F0000, 0x00A60001, 0x005F0000}},
    };
    for (const Case& c : cases) {
        firmware().ClearErrors();
        firmware().InjectError(c.module, c.command, -7, c.skip, c.times);
        Mark();
        EXPECT_EQ(cape->EepromPatchI2C(boot.c_str(), img.c_str(), 0, c.bootSelect), c.expected) << c.what;
        std::vector<std::uint32_t> headers;
        for (const SentFrame& f : OwnCommands(Frames())) headers.push_back(f.header);
        EXPECT_EQ(headers, c.headers) << c.what;
    }
    firmware().ClearErrors();
    // The download's own failure passes through the bracket unchanged.
    Mark();
    EXPECT_EQ(cape->EepromPatchI2C(u"loader.BIN", img.c_str(), 0, 1), kInvalidPatchFile);
    EXPECT_EQ(OwnCommands(Frames()).size(), 3u);
}

}  // namespace
}  // namespace quillon::testing
