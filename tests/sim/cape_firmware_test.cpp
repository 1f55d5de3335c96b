// SPDX-License-Identifier: MIT
// The simulated CAPE firmware, driven with raw report bytes as the host sends them.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "sim/models/cape_firmware.h"

namespace quillon::sim {
namespace {

// Output report 1: id, padding byte, header, module, payload.
std::vector<std::uint8_t> Request(std::uint32_t header, std::uint32_t module, std::vector<std::uint32_t> payload = {}) {
    // The words start at byte 2 and are stored low byte first, so payload word i lands at 10 + 4 *
    // i. The payload has to fit into kCapeReportLength.
    std::vector<std::uint8_t> r(kCapeReportLength, 0);
    r[0] = 1;
    CapeStore32(&r[2], header);
    CapeStore32(&r[6], module);
    for (std::size_t i = 0; i < payload.size(); ++i) CapeStore32(&r[10 + 4 * i], payload[i]);
    return r;
}

// Fetches whatever answer is currently placed. The answer words start at byte 2, behind the id and
// the padding byte, and each call counts towards SetPollsBeforeReply.
CapeWords Poll(CapeFirmware& fw) {
    std::vector<std::uint8_t> r(kCapeReportLength, 0);
    r[0] = 1;
    EXPECT_TRUE(fw.OnGetInputReport(r.data(), r.size()));
    CapeWords w{};
    for (std::size_t i = 0; i < kCapeFrameWords; ++i) w[i] = CapeLoad32(&r[2 + 4 * i]);
    return w;
}

// Polls once after sending, so it suits commands answered on the first poll; tests of delayed or
// silent replies call OnOutputReport and Poll themselves.
CapeWords Exchange(CapeFirmware& fw, std::uint32_t header, std::uint32_t module, std::vector<std::uint32_t> payload = {}) {
    auto r = Request(header, module, std::move(payload));
    EXPECT_TRUE(fw.OnOutputReport(r.data(), r.size()));
    return Poll(fw);
}

TEST(CapeFirmware, AnswersGetAncWithReplyBitEchoAndMode) {
    CapeFirmware fw;
    // 01 00 | 0d 00 0a 00 | 00 68 4a 8e : command 0x00A, 13 words, audio module
    auto r = Request(0x000A000D, 0x8E4A6800);
    EXPECT_EQ(r[2], 0x0d);
    EXPECT_EQ(r[4], 0x0a);
    EXPECT_EQ(r[9], 0x8e);
    // Mode 2 is set first so the query has a non-zero value to return.
    Exchange(fw, 0x00090001, 0x8E4A6800, {2});
    CapeWords w = Exchange(fw, 0x000A000D, 0x8E4A6800);
    // The high half is the command with bit 31 set. The low half counts the words answered: 1,
    // although 13 were requested.
    EXPECT_EQ(w[0], 0x800A0001u);
    EXPECT_EQ(w[1], 0x8E4A6800u);
    EXPECT_EQ(w[2], 2u);
}

TEST(CapeFirmware, ProbesAnswerCommandExistsAsFBDE) {
    CapeFirmware fw;
    CapeWords w = Exchange(fw, 0x00080000, 0xB32D2300);
    // A failing command puts its error into the low half as a signed 16-bit number: 0xFBDE is
    // -1058.
    EXPECT_EQ(w[0], 0x8008FBDEu);
    // without a flash the SPI open/close command is not served
    EXPECT_EQ(Exchange(fw, 0x000C0000, 0xB32D2300)[0] & 0xFFFF, 0xFFFFu);
    fw.SetSpiFlashPresent(true);
    EXPECT_EQ(Exchange(fw, 0x000C0000, 0xB32D2300)[0], 0x800CFBDEu);
    fw.SetI2cProbeAnswer(0);
    EXPECT_EQ(Exchange(fw, 0x00080000, 0xB32D2300)[0], 0x80080000u);
}

TEST(CapeFirmware, ReplyAppearsAfterConfiguredPolls) {
    CapeFirmware fw;
    fw.SetPollsBeforeReply(10);
    auto r = Request(0x01CC0001, 0xB32D2300, {0});
    ASSERT_TRUE(fw.OnOutputReport(r.data(), r.size()));
    // With 10 polls configured, polls 1 to 10 come back without bit 31 and the eleventh carries
    // the answer.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Poll(fw)[0] & 0x80000000u, 0u) << "poll " << i + 1;
    CapeWords w = Poll(fw);
    EXPECT_EQ(w[0], 0x81CC0001u);
    EXPECT_EQ(w[2], fw.state().systemWord);
    // the answer stays placed until the next command
    EXPECT_EQ(Poll(fw)[0], 0x81CC0001u);
}

TEST(CapeFirmware, SilentCommandsNeverSetTheReplyBit) {
    CapeFirmware fw;
    fw.SetSilent(1);
    auto r = Request(0x01AF0000, 0xB32D2300);
    ASSERT_TRUE(fw.OnOutputReport(r.data(), r.size()));
    // The whole header word stays 0, not just the reply bit. SetSilent(1) covers a single command,
    // so the next one is answered again.
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(Poll(fw)[0], 0u);
    EXPECT_EQ(Exchange(fw, 0x01AF0000, 0xB32D2300)[0], 0x81AF0000u);  // the next one is answered
}

TEST(CapeFirmware, InjectedErrorsHitTheChosenCommandOnly) {
    CapeFirmware fw;
    // One matching command passes and the following one fails with -62, which is 0xFFC2 in the low
    // half. The mode therefore stays at the 1 set by the skipped command, and the query in between
    // does not use up the fault.
    fw.InjectError(0x8E4A6800, 0x009, -62, /*skip=*/1, /*times=*/1);
    EXPECT_EQ(Exchange(fw, 0x00090001, 0x8E4A6800, {1})[0], 0x80090000u);  // skipped
    EXPECT_EQ(Exchange(fw, 0x00090001, 0x8E4A6800, {2})[0], 0x8009FFC2u);  // fails, not executed
    EXPECT_EQ(fw.state().ancMode, 1u);
    EXPECT_EQ(Exchange(fw, 0x000A000D, 0x8E4A6800)[0], 0x800A0001u);       // other command passes
    EXPECT_EQ(Exchange(fw, 0x00090001, 0x8E4A6800, {2})[0], 0x80090000u);  // times used up
    // All ones match here as a wildcard for module and command, so the error hits a command of
    // another module; -7 reads as 0xFFF9.
    fw.InjectError(0xFFFFFFFF, 0xFFFFFFFF, -7);
    EXPECT_EQ(Exchange(fw, 0x01CC0001, 0xB32D2300, {0})[0], 0x81CCFFF9u);
}

TEST(CapeFirmware, VoicePromptAndProfileShareCommand008) {
    CapeFirmware fw;
    // 15 is the highest profile accepted, as 16 is refused below with -2 (0xFFFE). The query
    // returns the value of command 0x006 first and the profile second.
    Exchange(fw, 0x00070001, 0x8E4A6800, {15});
    Exchange(fw, 0x00060001, 0x8E4A6800, {0});
    CapeWords w = Exchange(fw, 0x0008000D, 0x8E4A6800);
    EXPECT_EQ(w[0], 0x80080002u);
    EXPECT_EQ(w[2], 0u);
    EXPECT_EQ(w[3], 15u);
    EXPECT_EQ(Exchange(fw, 0x00070001, 0x8E4A6800, {16})[0] & 0xFFFF, 0xFFFEu);  // out of range
}

TEST(CapeFirmware, SystemQueries) {
    CapeFirmware fw;
    fw.state().firmwareVersion = {7, 1, 2, 3};
    CapeWords v = Exchange(fw, 0x01030004, 0xB32D2300, {0, 0, 0, 0});
    EXPECT_EQ(v[0], 0x81030004u);
    EXPECT_EQ((std::vector<std::uint32_t>{v[2], v[3], v[4], v[5]}), (std::vector<std::uint32_t>{7, 1, 2, 3}));
    CapeWords c = Exchange(fw, 0x01030001, 0xB32D2300, {1});
    // Text is packed low byte first: 0x43 'C', 0x58 'X', 0x32 '2', 0x30 '0'.
    EXPECT_EQ(c[2], 0x30325843u);  // "CX20"
    EXPECT_EQ(c[3], 0x00353038u);  // "805\0"
    CapeWords m = Exchange(fw, 0x01060004, 0xB32D2300, {1, 0x0003F912, 0, 0});
    EXPECT_EQ(m[0], 0x81060001u);
    EXPECT_EQ(m[2], 0x20805001u);
    // indexed words: the second one may be missing (-1051)
    EXPECT_EQ(Exchange(fw, 0x00CD0001, 0xB32D2300, {1})[2], 0x11u);
    fw.state().secondIndexedAvailable = false;
    EXPECT_EQ(Exchange(fw, 0x00CD0001, 0xB32D2300, {2})[0], 0x80CDFBE5u);
    EXPECT_EQ(Exchange(fw, 0x01040000, 0xB2C86D00)[0], 0x81040006u);
    // Tahiti query: low half of word 0 is 0 only when the part is active
    EXPECT_EQ(Exchange(fw, 0x05080002, 0x7ADB5C00, {0, 0})[2], 1u);
    fw.SetTahitiActive(true);
    EXPECT_EQ(Exchange(fw, 0x05080002, 0x7ADB5C00, {0, 0})[2], 0u);
    // An absent part answers -1 in the low half, the same result as the unserved flash command,
    // whereas a present but inactive one answers normally with 1.
    fw.SetTahitiPresent(false);
    EXPECT_EQ(Exchange(fw, 0x05080002, 0x7ADB5C00, {0, 0})[0] & 0xFFFF, 0xFFFFu);
}

TEST(CapeFirmware, RunCodesAndVendorReport) {
    CapeFirmware fw;
    Exchange(fw, 0x00040001, 0xB32D2300, {0xBE3BA100});
    EXPECT_TRUE(fw.state().ancStatusOn);
    Exchange(fw, 0x00040001, 0xB32D2300, {0x9A3BA100});
    EXPECT_FALSE(fw.state().ancStatusOn);
    // Both codes are recorded, in addition to switching ancStatusOn on and off.
    EXPECT_EQ(fw.runCodes().size(), 2u);
    std::vector<std::uint8_t> vendor(kCapeReportLength, 0);
    // Report 0x30 is not a command: it is kept in vendorReports with its id still at index 0, so
    // the 7 is found at index 1.
    vendor[0] = 0x30;
    vendor[1] = 7;
    EXPECT_TRUE(fw.OnOutputReport(vendor.data(), vendor.size()));
    ASSERT_EQ(fw.vendorReports().size(), 1u);
    EXPECT_EQ(fw.vendorReports()[0][1], 7);
    std::vector<std::uint8_t> foreign(kCapeReportLength, 0);
    foreign[0] = 2;
    EXPECT_FALSE(fw.OnOutputReport(foreign.data(), foreign.size()));
    // The same id was accepted above; here the length of 61 gets it refused.
    EXPECT_FALSE(fw.OnOutputReport(vendor.data(), 61));
}

TEST(CapeFirmware, StringStoreWritesWordsAndReadsBytes) {
    CapeFirmware fw;
    // descriptor: length 6, type 3, "AB" in UTF-16LE -> one word 0x00410306, one 0x00000042
    EXPECT_EQ(Exchange(fw, 0x003A0000 + 2 + 2, 0xB32D2300, {3, 0, 0x00410306, 0x00000042})[0], 0x803A0000u);
    CapeWords w = Exchange(fw, 0x013A0003, 0xB32D2300, {3, 0, 0});
    EXPECT_EQ(w[0], 0x813A0034u);  // length 0 asks for a full 52-byte block
    EXPECT_EQ(w[2], 0x00410306u);
    // Byte offset 4 is the second word written, and the length of 2 bytes comes back in the low
    // half of the header.
    w = Exchange(fw, 0x013A0003, 0xB32D2300, {3, 4, 2});
    EXPECT_EQ(w[0], 0x813A0002u);
    EXPECT_EQ(w[2], 0x00000042u);
    EXPECT_EQ(Exchange(fw, 0x00CB0001, 0xB32D2300, {2})[0], 0x80CB0000u);
    EXPECT_EQ(fw.storeControls().back(), 2u);
}

TEST(CapeFirmware, LockNeedsConfirmationFirst) {
    CapeFirmware fw;
    // Locking is refused with -2 until the four characters of LOCK have arrived, one per word; the
    // same request then succeeds.
    EXPECT_EQ(Exchange(fw, 0x00CC0004, 0xB32D2300, {1, 1, 0, 0})[0] & 0xFFFF, 0xFFFEu);
    EXPECT_FALSE(fw.state().locked);
    EXPECT_EQ(Exchange(fw, 0x00CC0004, 0xB32D2300, {'L', 'O', 'C', 'K'})[0], 0x80CC0000u);
    EXPECT_EQ(Exchange(fw, 0x00CC0004, 0xB32D2300, {1, 1, 0, 0})[0], 0x80CC0000u);
    EXPECT_TRUE(fw.state().locked);
}

TEST(CapeFirmware, StateSurvivesSaveAndLoad) {
    // The process id keeps test runs at the same time out of each other's folder.
    auto dir = std::filesystem::temp_directory_path() / ("cape_fw_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string file = (dir / "cape.txt").string();
    {
        CapeFirmware fw;
        Exchange(fw, 0x00090001, 0x8E4A6800, {2});
        Exchange(fw, 0x00070001, 0x8E4A6800, {9});
        Exchange(fw, 0x003A0003, 0xB32D2300, {3, 1, 0xCAFEF00D});
        ASSERT_EQ(fw.Save(file), "");
    }
    CapeFirmware again;
    ASSERT_EQ(again.Load(file), "");
    EXPECT_EQ(again.state().ancMode, 2u);
    EXPECT_EQ(again.state().eqProfile, 9u);
    // Word offset 1 is byte 4, and the low byte goes first: 0xCAFEF00D is stored as 0D F0 FE CA in
    // bytes 4 to 7.
    EXPECT_EQ(again.state().stringStore[4], 0x0D);
    EXPECT_EQ(again.state().stringStore[7], 0xCA);
    CapeFirmware fresh;
    // A missing file is not a failure; the defaults stay in place.
    EXPECT_EQ(fresh.Load(dir / "missing.txt"), "");
    EXPECT_EQ(fresh.state().ancMode, 0u);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillon::sim
