// SPDX-License-Identifier: MIT
// The S37 patch engine: analysis (file kind, layout fields, protected ranges), write passes
// around ignored bytes, verify-only passes and the one-time-programmable check, judged on the
// statistics record, the ignore table and the reports the simulated chip received.
#include <gtest/gtest.h>

#include <cstring>

#include "base/bytes.h"
#include "firmware/patch_fixture.h"

namespace quillon::testing {
namespace {

// Tests here open a device on the simulated chip, feed S3 lines to Apply and compare the record
// filled for the caller, the ignore table in the shared patch state, and the chip's memory and
// received writes. A pass without flags only analyses: it places the payload in an in-memory image
// and derives the file kind, the layout fields and the protected ranges from it. Those ranges stay
// in the table for a later write or verify pass that sets kPatchHonourIgnoreRanges, so a test that
// relies on them analyses the same lines first.
struct Range {
    std::uint32_t first, last;
    friend bool operator==(const Range&, const Range&) = default;
};

// Lists the live entries in table order, both bounds inclusive. A removed entry keeps its slot
// with inUse cleared, so the result can be shorter than count().
std::vector<Range> InUseRanges() {
    std::vector<Range> ranges;
    const IgnoreRangeTable& table = ProcessPatchState().ignoreRanges;
    for (std::uint32_t i = 0; i < table.count(); ++i)
        if (table.entry(i).inUse) ranges.push_back({table.entry(i).first, table.entry(i).last});
    return ranges;
}

// One row of the file-kind table: the lines to analyse, the three fields expected in the
// statistics, and the trace text that has to appear exactly once.
struct KindCase {
    const char* name;
    std::vector<std::string> lines;
    std::uint32_t deviceType, fileType;
    std::uint8_t layoutVersion;
    const char* message;
};

TEST_F(PatchOnChip, AnalysisTellsTheFileKind) {
    OpenWithEeprom(1);
    std::vector<std::uint8_t> copyright(64, 0);
    // Twelve characters and the terminating zero, starting at offset 2.
    std::memcpy(copyright.data() + 2, "(C) DIVOVARE", 13);
    copyright[42] = 3;
    std::vector<std::uint8_t> patch(64, 0);
    patch[20] = 'P';
    patch[42] = 5;
    std::vector<std::uint8_t> plain(64, 0);
    plain[42] = 9;
    // Takes both lists by value, so the base records can be reused for another row.
    auto with = [](std::vector<std::string> lines, std::vector<std::string> more) {
        lines.insert(lines.end(), more.begin(), more.end());
        return lines;
    };
    const KindCase cases[] = {
        {"copyright", ImageRecords(copyright), 1, 1, 3, "ApplyPatch::S37File.FileType: RU2070v (FW)"},
        {"P at 20", ImageRecords(patch), 1, 2, 0, "ApplyPatch::S37File.FileType: RU2070v (Patch)"},
        {"s at 41", ImageRecords(LayoutImage(0, 0, 64)), 0, 0, 1, "ApplyPatch::S37File.FileType: VU20562 (Patch)"},
        {"default", ImageRecords(plain), 0, 0, 0, "ApplyPatch::S37File.FileType: VU20562 (Default)"},
        {"last record", with(ImageRecords(plain), {S3(0x1F00, {'C', 'X', '7'})}), 4, 5, 9,
         "ApplyPatch::S37File.FileType: VE2085z (Overwritten by signature)"},
        {"pre-last record", with(ImageRecords(copyright), {S3(0x1F00, {'C', 'X', 'A', 0}), S3(0x1F10, {1}), "S70500000000FA"}),
         6, 8, 3, "ApplyPatch::S37File.FileType: RI2098d (Overwritten by signature)"},
        {"two back", with(ImageRecords(plain), {S3(0x1F00, {'C', 'X', '7'}), S3(0x1F10, {1}), S3(0x1F20, {2})}), 0, 0,
         0, "ApplyPatch::S37File.DeviceType signature not found"},
        {"erased type", with(ImageRecords(patch), {S3(0x1F00, {'C', 'X', 0xFF})}), 1, 2, 0,
         "ApplyPatch::S37File.DeviceType signature not found"},
        {"unknown type", with(ImageRecords(patch), {S3(0x1F00, {'C', 'X', 'Z'})}), 1, 2, 0,
         "ApplyPatch::S37File.DeviceType signature contains unknown device"},
    };
    for (const KindCase& c : cases) {
        // A fresh capture for each row keeps the count of one from including messages of earlier
        // rows.
        LogCapture log;
        S37FileStats stats;
        ASSERT_EQ(Apply(0, 0, c.lines, &stats), kOk) << c.name;
        EXPECT_EQ(stats.deviceType, c.deviceType) << c.name;
        EXPECT_EQ(stats.fileType, c.fileType) << c.name;
        EXPECT_EQ(stats.LayoutVersion, c.layoutVersion) << c.name;
        EXPECT_EQ(log.TraceCount(c.message), 1u) << c.name;
    }
    EXPECT_EQ(reportsReceived(), 0u);  // an analysis never touches the device
}

TEST_F(PatchOnChip, StatisticsRecordOfAnAnalysis) {
    OpenWithEeprom(1);
    std::vector<std::string> lines = ImageRecords(LayoutImage(0x100, 12));
    lines.push_back(S3(0x21, {0x4C}));                    // low five bits 1: magic
    lines.push_back(S3(0x20, {0x4C, 0x4C}));              // 0x20 magic, 0x21 again magic
    lines.push_back(S3(0x3000, {0x4C, 1, 2, 3, 4, 5}));   // outside the image
    lines.push_back("S70500000000FA");
    S37FileStats stats;
    ASSERT_EQ(Apply(0, 0, lines, &stats), kOk);
    EXPECT_EQ(stats.size, 60u);
    EXPECT_EQ(stats.s3Count, 16u + 3);
    EXPECT_EQ(stats.s7Count, 1u);
    EXPECT_EQ(stats.payloadBytes, 0x200u + 1 + 2 + 6);
    EXPECT_EQ(stats.highestAddress, 0x3005u);
    EXPECT_EQ(stats.magicCount, 3u);
    EXPECT_EQ(stats.LayoutSignature, 's');
    EXPECT_EQ(stats.VendorID, 0x1209);
    EXPECT_EQ(stats.ProductID, 0x2070);
    EXPECT_EQ(stats.RevisionID, 0x1234);
    EXPECT_EQ(stats.SerialNumberStringAddress, 0x100);
    EXPECT_EQ(stats.SerialNumberStringLength, 12);
    EXPECT_EQ(ProcessPatchState().image[0x21], 0x4C);

    // Magic bytes count only for the EEPROM and the one-time-programmable memory; a short
    // record takes only the bytes it asks for.
    EXPECT_EQ(Apply(1, 0, lines, &stats), kOk);
    EXPECT_EQ(stats.magicCount, 0u);
    std::uint32_t shortRecord[2] = {8, 0xAAAAAAAA};
    EXPECT_EQ(Apply(0, 0, lines, shortRecord), kOk);
    EXPECT_EQ(shortRecord[1], 16u + 3);

    // A record running past 0xFFFFFFFF: the highest address is its true one, in 64 bits.
    ASSERT_EQ(Apply(0, 0, {S3(0x10, {1}), S3(0xFFFFFFFE, {1, 2, 3, 4})}, &stats), kOk);
    EXPECT_EQ(HighestAddress(stats), 0x100000001u);
    EXPECT_EQ(stats.highestAddress, 1u);
    EXPECT_EQ(stats.highestAddressHigh, 1u);
}

// The serial number range follows from the descriptor's address and length: 0x100 and 12 give
// 0x100 to 0x10B. The table is rebuilt by each analysis, which is why the second list holds
// nothing of the first.
TEST_F(PatchOnChip, AnalysisRegistersTheProtectedRanges) {
    OpenWithEeprom(1);
    // Adds the range 188 to 189; with the flag back at 0 in the second half that range is gone.
    ProcessPatchState().testMarkProtection = 1;
    LogCapture log;
    ASSERT_EQ(Apply(0, 0, ImageRecords(LayoutImage(0x100, 12))), kOk);
    EXPECT_EQ(InUseRanges(), (std::vector<Range>{{43, 43}, {56, 57}, {0x100, 0x10B}, {0, 2}, {188, 189}}));
    EXPECT_EQ(log.TraceCount("protect the Test Mark"), 1u);

    // A serial number outside the image: its length is unknown and never read, the range covers
    // the longest descriptor. The backup copy of the DE2198z is protected as well.
    ProcessPatchState().testMarkProtection = 0;
    std::vector<std::string> lines = ImageRecords(LayoutImage(0x3000, 0));
    lines.push_back(S3(0x1F00, {'C', 'X', 'A'}));
    S37FileStats stats;
    ASSERT_EQ(Apply(0, 0, lines, &stats), kOk);
    EXPECT_EQ(stats.SerialNumberStringLength, 0);
    // With no readable length the range spans 254 bytes, the largest even length a USB string
    // descriptor can state: 0x3000 to 0x30FD. The same span from 210 ends at 463.
    EXPECT_EQ(InUseRanges(),
              (std::vector<Range>{{43, 43}, {56, 57}, {0x3000, 0x30FD}, {200, 201}, {210, 463}, {0, 2}}));

    // A failed analysis registers nothing; layout version 0 neither.
    lines.push_back("S30900001000AABBCCDDEE");
    EXPECT_EQ(Apply(0, 0, lines), kInvalidPatchFile);
    EXPECT_TRUE(InUseRanges().empty());
    EXPECT_EQ(Apply(0, 0, {S3(0, {1, 2, 3})}), kOk);
    EXPECT_TRUE(InUseRanges().empty());
}

// Slots are not reused: removing the first range clears its entry but leaves the count at 10, so
// the next range still finds the table full. The call returns kOk all the same, and only the error
// log and Covers tell that the range was dropped.
TEST_F(PatchOnChip, TheEleventhRangeIsDropped) {
    OpenWithEeprom(1);
    for (std::uint32_t i = 0; i < 10; ++i) device->IgnoreRange(0x100 * i, 4, 7);
    device->RemoveIgnoreRange(0, 4, 7);
    device->RemoveIgnoreRange(0x100, 4, 8);  // another tag: stays
    LogCapture log;
    EXPECT_EQ(device->IgnoreRange(0x2000, 4, 7), kOk);
    EXPECT_EQ(log.ErrorCount("ApplyPatch::IgnoreRange (overflow)"), 1u);
    EXPECT_EQ(ProcessPatchState().ignoreRanges.count(), 10u);
    EXPECT_EQ(InUseRanges().size(), 9u);
    EXPECT_FALSE(ProcessPatchState().ignoreRanges.Covers(0x2000));
    // The last byte of the range at 0x100, four bytes long, which survived the removal attempt
    // under tag 8.
    EXPECT_TRUE(ProcessPatchState().ignoreRanges.Covers(0x103));
}

// The three records cover a fully ignored stretch (0 to 2), an unaffected one (3 to 39) and one
// with a single ignored byte in the middle (43). A record that touches an ignored range is written
// byte by byte, leaving out the ignored ones; the others go out in pieces of up to 32 bytes.
TEST_F(PatchOnChip, WriteSplitsRecordsAroundIgnoredBytes) {
    OpenWithEeprom(1);
    std::vector<std::uint8_t> image = LayoutImage(0, 0, 64);
    for (std::uint32_t a = 0; a < 3; ++a) image[a] = static_cast<std::uint8_t>(0xB0 + a);
    for (std::uint32_t a = 40; a < 48; ++a) image[a] = a == 41 ? 's' : a == 42 ? 1 : static_cast<std::uint8_t>(a);
    const std::vector<std::string> lines = {S3(0, {image.begin(), image.begin() + 3}),
                                            S3(3, {image.begin() + 3, image.begin() + 40}),
                                            S3(40, {image.begin() + 40, image.begin() + 48})};
    // This pass fills the ignore table that the write below honours.
    ASSERT_EQ(Apply(0, 0, lines), kOk);
    ASSERT_EQ(InUseRanges(), (std::vector<Range>{{43, 43}, {0, 2}}));
    // Differs from the 43 that the patch carries for this address, so a write that slipped through
    // would show.
    eeprom()[43] = 0x5C;

    LogCapture log;
    TransferStatus status;
    // The size is set by the caller before the call, as with the statistics record.
    status.size = sizeof status;
    ASSERT_EQ(Apply(0, kPatchWrite | kPatchHonourIgnoreRanges, lines, &status), kOk);
    EXPECT_EQ(log.TraceCount("ApplyPatch(should split)"), 2u);
    EXPECT_EQ(log.TraceCount("ApplyPatch(ignoring)"), 4u);
    const std::vector<SeenWrite> writes = WritesSeen();
    std::vector<std::uint32_t> addresses;
    for (const SeenWrite& w : writes) addresses.push_back(w.address);
    // The 37 bytes from 3 split into 32 and 5, hence 3 and 35. The record at 40 becomes seven
    // single writes with a gap at 43, and the record at 0 yields none.
    EXPECT_EQ(addresses, (std::vector<std::uint32_t>{3, 35, 40, 41, 42, 44, 45, 46, 47}));
    for (std::size_t i = 2; i < writes.size(); ++i) EXPECT_EQ(writes[i].length, 1u);
    EXPECT_EQ(eeprom()[43], 0x5C);
    EXPECT_EQ(eeprom()[0], 0xFF);  // boot bytes untouched
    EXPECT_EQ(eeprom()[44], 44);
    EXPECT_EQ(status.total, 48u);
    // Ignored bytes count as done, so progress still reaches the total of 3 + 37 + 8.
    EXPECT_EQ(status.done, 48u);
    EXPECT_EQ(status.remaining, 0u);
    EXPECT_EQ(status.ignoredBytes, 4u);
}

// The stuck cell at 0x62 keeps 0x00 where the patch has 3, so reading back fails the first pass.
// The second pass avoids that cell and shows that the failure does not carry over.
TEST_F(PatchOnChip, VerifiedWriteReportsMismatches) {
    OpenWithEeprom(1);
    model->chip().StickByte(sim::ChipSpace::Eeprom, 0x62, 0x00);
    EXPECT_EQ(Apply(0, kPatchWrite | kPatchVerify, {S3(0x60, {1, 2, 3, 4})}), kPatchVerifyFailed);
    EXPECT_EQ(Apply(0, kPatchWrite | kPatchVerify, {S3(0x70, {1, 2, 3, 4})}), kOk);
}

// A patch may supply the same address twice, and the last value is the one that counts. A mismatch
// found for an early record is therefore taken back when a later record for that address agrees
// with the chip.
TEST_F(PatchOnChip, VerifyOnlyForgivesACorrectedByte) {
    OpenWithEeprom(1);
    eeprom()[0x50] = 0x34;
    TransferStatus status;
    status.size = sizeof status;
    ASSERT_EQ(Apply(0, kPatchVerify, {S3(0x50, {0x12})}, &status), kOk);  // counted, not failed
    EXPECT_EQ(status.mismatches, 1u);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&status);
    // The raw offsets pin the record's binary layout: the address of the mismatch at 836, the
    // patch's byte at 840 and the chip's byte at 841.
    EXPECT_EQ(Load32(bytes + 836), 0x50u);
    EXPECT_EQ(bytes[840], 0x12);
    EXPECT_EQ(bytes[841], 0x34);

    LogCapture log;
    ASSERT_EQ(Apply(0, kPatchVerify, {S3(0x50, {0x12}), S3(0x50, {0x34})}, &status), kOk);
    EXPECT_EQ(status.mismatches, 0u);
    // The correction clears the stored entry as well as the counter.
    EXPECT_EQ(Load32(bytes + 836), 0u);
    EXPECT_EQ(log.ErrorCount("ApplyPatch(verification failed - byte): 0x50 [0x12 (18) => 0x34 (52)]"), 1u);
    EXPECT_EQ(log.ErrorCount("ApplyPatch(corrected - byte): 0x50 [0x34 (52) => 0x34 (52)]"), 1u);
    EXPECT_TRUE(WritesSeen().empty());

    // A difference inside an ignored range is forgiven and counted apart.
    device->IgnoreRange(0x50, 1, 0);
    ASSERT_EQ(Apply(0, kPatchVerify | kPatchHonourIgnoreRanges, {S3(0x50, {0x12})}, &status), kOk);
    EXPECT_EQ(status.mismatches, 0u);
    EXPECT_EQ(status.ignoredMismatches, 1u);
}

// The failure list holds 60 entries; failures beyond are counted only. A correction frees its
// entry, and the freed slot holds no failure: a later byte that matches at address 0 (where
// the empty slot points) forgives nothing, and the next failure takes the slot.
TEST_F(PatchOnChip, FailureListBeyondSixtyEntries) {
    OpenWithEeprom(1);
    eeprom()[0] = 0x00;
    std::vector<std::string> lines;
    for (std::uint32_t a = 0x100; a < 0x100 + 61; ++a) {
        eeprom()[a] = 0x34;
        lines.push_back(S3(a, {0x12}));
    }
    lines.push_back(S3(0x100, {0x34}));  // corrects the first failure
    lines.push_back(S3(0, {0x00}));      // matches the device
    TransferStatus status;
    status.size = sizeof status;
    ASSERT_EQ(Apply(0, kPatchVerify, lines, &status), kOk);
    EXPECT_EQ(status.mismatches, 60u);
    for (std::uint32_t i = 0; i < 59; ++i) EXPECT_EQ(PatchFailureAt(status, i).address, 0x101 + i) << i;
    const PatchFailure freed = PatchFailureAt(status, 59);
    EXPECT_EQ(freed.expected, freed.read);  // no failure in it

    eeprom()[0x200] = 0x77;
    lines.push_back(S3(0x200, {0x78}));
    ASSERT_EQ(Apply(0, kPatchVerify, lines, &status), kOk);
    EXPECT_EQ(status.mismatches, 61u);
    EXPECT_EQ(PatchFailureAt(status, 59).address, 0x200u);
    EXPECT_EQ(PatchFailureAt(status, 59).read, 0x77);
}

// Any pass that calls this is told to stop, since a non-zero result means abort.
std::int32_t StopAtOnce(std::uintptr_t, std::uint32_t, TransferStatus*) { return 1; }

// The callback runs after a record has been handled, so the first byte reaches the chip and the
// second does not. A verify pass stops in the same way.
TEST_F(PatchOnChip, ProgressCallbackStopsThePass) {
    OpenWithEeprom(1);
    device->SetProgressCallback(0, &StopAtOnce);
    EXPECT_EQ(Apply(0, kPatchWrite, {S3(0x60, {1}), S3(0x61, {2})}), kAborted);
    EXPECT_EQ(WritesSeen().size(), 1u);
    EXPECT_EQ(Apply(0, kPatchVerify, {S3(0x60, {1})}), kAborted);
}

// Lines are handled one at a time, so the record before the faulty line is already on the chip
// when the pass fails, and the one after it is never reached. The right checksum is the complement
// of the low byte of the sum: 0x327 gives 0x27, hence 0xD8.
TEST_F(PatchOnChip, SyntaxErrorEndsThePassWithTheLine) {
    OpenWithEeprom(1);
    LogCapture log;
    EXPECT_EQ(Apply(0, kPatchWrite, {S3(0x60, {1}), "S30900001000AABBCCDDEE", S3(0x61, {2})}), kInvalidPatchFile);
    EXPECT_EQ(log.ErrorCount("ApplyPatch(Bad Checksum): 0xEE (238) -> 0xD8 (216)"), 1u);
    EXPECT_TRUE(log.HasLine("S37:  S30900001000AABBCCDDEE"));
    EXPECT_EQ(log.TraceCount("Failed to program S37 record: 0x1E"), 1u);
    EXPECT_EQ(WritesSeen().size(), 1u);
    // Neither a path nor lines: a call without a source is refused before any file is opened.
    EXPECT_EQ(device->ApplyPatch(0, 0, nullptr, nullptr, 0, nullptr), kInvalidOperation);
    EXPECT_EQ(device->ApplyPatch(0, 0, u"/nonexistent/patch.s37", nullptr, 0, nullptr), kFileOpenError);
}

TEST_F(PatchOnChip, OneTimeProgrammableBytesAreWrittenOnce) {
    OpenWithEeprom(6);
    std::vector<std::uint8_t>& otp = model->chip().Memory(sim::ChipSpace::Program);
    otp[0x16E] = 0x01;
    otp[0x30] = 0x01;
    EXPECT_EQ(Apply(5, kPatchWrite, {S3(0x16E, {0xFF})}), kOk);                 // may be rewritten with 0xFF
    EXPECT_EQ(Apply(5, kPatchWrite, {S3(0x16E, {0x12})}), kOtpAlreadyProgrammed);
    EXPECT_EQ(Apply(5, kPatchWrite, {S3(0x30, {0xFF})}), kOtpAlreadyProgrammed);  // not one of those bytes
    EXPECT_EQ(Apply(5, kPatchWrite, {S3(0x2E, {0, 0, 0, 0, 0})}), kOk);          // long pieces are not checked
    EXPECT_EQ(otp[0x16E], 0xFF);
    EXPECT_EQ(otp[0x30], 0x00);

    // The bytes that take 0xFF again, at the ends of their ranges and just outside them.
    const std::pair<std::uint32_t, bool> ends[] = {
        {0x10, false},  {0x11, true},  {0x16, true},  {0x17, false}, {0x1F, false}, {0x20, true},
        {0x28, true},   {0x29, false}, {0x16D, false}, {0x16E, true}, {0x17C, true}, {0x17D, true},
        {0x18B, true},  {0x18C, false},
    };
    for (const auto& [address, rewritable] : ends) {
        otp[address] = 0x01;
        EXPECT_EQ(Apply(5, kPatchWrite, {S3(address, {0xFF})}), rewritable ? kOk : kOtpAlreadyProgrammed) << address;
        EXPECT_EQ(otp[address], rewritable ? 0xFF : 0x01) << address;
    }
}

// The statistics of an analysis tell WriteSerialNumber where the descriptor lies and how long it
// is. Length 10 is a two-byte header plus four UTF-16 characters, so "ABC" with 8 is too short.
TEST_F(PatchOnChip, AnalysedPatchIsTheSerialNumberTemplate) {
    // The patch places a four-character descriptor at 0x70; the device's own header knows none.
    OpenWithEeprom(1);
    device->SetLayoutValue(39, 1);
    device->SetLayoutValue(40, 1);
    std::vector<std::uint8_t> image = LayoutImage(0x70, 10, 0x80);
    S37FileStats stats;
    ASSERT_EQ(Apply(0, 0, ImageRecords(image), &stats), kOk);
    EXPECT_EQ(device->WriteSerialNumber(u"ABC", 8, &stats, 0), kSerialTooShort);
    ASSERT_EQ(device->WriteSerialNumber(u"WXYZ", 10, &stats, 0), kOk);
    // Characters start after the two-byte header and are two bytes apart: 0x70 + 2 for the first,
    // 0x72 + 3 x 2 = 0x78 for the fourth.
    EXPECT_EQ(eeprom()[0x72], 'W');
    EXPECT_EQ(eeprom()[0x78], 'Z');
    EXPECT_EQ(device->WriteSerialNumber(u"WXYZ", 10, nullptr, 0), kSerialNotSupported);  // without the template
}

}  // namespace
}  // namespace quillon::testing
