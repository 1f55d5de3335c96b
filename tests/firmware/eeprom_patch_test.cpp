// SPDX-License-Identifier: MIT
// EepromPatch of the VA20805 on the simulated headset: what reaches the flash, in which order,
// and that every ending leaves the flash protected and closed.
#include <algorithm>
#include <cstring>

#include "formats/sfs_builder.h"
#include "formats/sfs_image.h"
#include "firmware/sfs_program.h"
#include "cape/flash_fixture.h"

namespace quillon::testing {
namespace {

constexpr std::uint32_t kTagSfse = 0x45534653, kTagReno = 0x41534653;

class PatchTest : public FlashTest {
protected:
    void WriteImage(const std::vector<std::uint8_t>& bytes) {
        image = bytes;
        ASSERT_EQ(WriteSfsImageFile(file.wide().c_str(), image), kOk);
    }
    ResultCode Patch(std::uint32_t options, TransferStatus* status = nullptr) {
        return cape->EepromPatch(options, file.wide().c_str(), status);
    }
    // Closing frames: protect on (when writing) and close, nothing after.
    void ExpectProtectedAndClosed() {
        auto frames = Frames();
        ASSERT_GE(frames.size(), 2u);
        EXPECT_EQ(frames[frames.size() - 2].header, 0x00100002u);
        EXPECT_EQ(frames[frames.size() - 2].payload, Words({0, 1}));
        EXPECT_EQ(frames.back().header, 0x000C0005u);
        EXPECT_EQ(frames.back().payload, Words({0, 1, 0, 0, 0}));
        EXPECT_TRUE(flash.isProtected());
        EXPECT_FALSE(flash.isOpen());
    }
    std::size_t Writes() const { return Commands(0x00E).size() + Commands(0x00F).size(); }

    TempFile file{"update.sfs"};
    std::vector<std::uint8_t> image;
};

TEST_F(PatchTest, WritesTheInactivePartitionAndTurnsTheOtherHeaderTemporary) {
    WriteImage(sim::HeadsetSfsImage(0x00030001, 5));
    const std::vector<std::uint8_t> before = flash.contents();
    Open();
    SfsImageInfo info;
    ASSERT_EQ(HandleImageFile(file.wide().c_str(), &info), kOk);
    const std::uint32_t e0 = info.partitions[0].encapsulation.start, p0 = info.partitions[0].padding.start;
    const std::uint32_t e1 = info.partitions[1].encapsulation.start;

    LogLines log;
    TransferStatus status;
    const std::uint64_t start = machine.NowMicros();
    ASSERT_EQ(Patch(3, &status), kOk);
    EXPECT_GE(machine.NowMicros() - start, 3'000'000u);
    EXPECT_TRUE(log.Contains("EepromPatch: upgrade type: 9") || log.Contains("EepromPatch: upgrade type: 0x9"));

    const auto& f = flash.contents();
    // Header 1 valid with the image's header, the partition's blocks where the plan put them.
    EXPECT_EQ(0, std::memcmp(f.data() + 4096, image.data() + 4096, 4096));
    for (std::uint32_t b = e0; b <= p0; ++b)
        EXPECT_EQ(0, std::memcmp(f.data() + (e1 + b - e0) * 4096, image.data() + b * 4096, 4096)) << b;
    // Header 0 temporary (Reno image), otherwise the image's; partition 0 untouched.
    EXPECT_EQ(Le32(f, 0), kTagReno);
    EXPECT_EQ(0, std::memcmp(f.data() + 4, image.data() + 4, 4092));
    EXPECT_EQ(0, std::memcmp(f.data() + 2 * 4096, before.data() + 2 * 4096, (e1 - 2) * 4096));
    EXPECT_TRUE(sim::FlashPartitionValid(f, 1));
    EXPECT_FALSE(sim::FlashPartitionValid(f, 0));
    EXPECT_EQ(status.verified, 1u);
    EXPECT_EQ(status.mismatches, 0u);
    EXPECT_EQ(status.done, image.size());
    // The tunnel was opened with the large buffer and writes were allowed only meanwhile.
    auto opens = Commands(0x00C);
    EXPECT_TRUE(std::any_of(opens.begin(), opens.end(), [](const SentFrame& o) { return o.payload == Words({0, 1, 4096, 4096, 0}); }));
    EXPECT_EQ(Commands(0x010).front().payload, Words({0, 0}));
    ExpectProtectedAndClosed();
}

TEST_F(PatchTest, OptionsZeroOnlyWaitsAndCloses) {
    WriteImage(sim::HeadsetSfsImage());
    Open();
    const std::uint64_t start = machine.NowMicros();
    EXPECT_EQ(Patch(0), kOk);
    EXPECT_GE(machine.NowMicros() - start, 3'000'000u);
    EXPECT_EQ(Headers(), (std::vector<std::uint32_t>{0x000C0005}));
}

TEST_F(PatchTest, VerifyOnlyCountsMismatchesOfTheActivePartition) {
    WriteImage(sim::HeadsetSfsImage(0x00030000, 9));  // files differ from the flash's
    Open();
    TransferStatus status;
    EXPECT_EQ(Patch(2, &status), kOk);
    EXPECT_GT(status.mismatches, 0u);
    EXPECT_EQ(status.verified, 1u);
    EXPECT_EQ(Writes(), 0u);
    EXPECT_TRUE(Commands(0x010).empty());  // nothing unprotected, nothing to protect
}

TEST_F(PatchTest, OtherHeaderNotValidGives52WithNothingWritten) {
    WriteImage(sim::HeadsetSfsImage(0x00030001, 5));
    Open();
    SfsLayoutInfo layout;
    ASSERT_EQ(cape->SpimemInfo(&layout), kOk);  // cached: header 0 active
    flash.contents()[0] = 0;                    // ... and then damaged
    Mark();
    LogLines log;
    EXPECT_EQ(Patch(3), kCapeSpiInvalidateFailure);
    EXPECT_TRUE(log.Contains("EepromPatch: Read ACT_INVALIDATE failed"));
    EXPECT_EQ(Writes(), 0u);
    ExpectProtectedAndClosed();
}

TEST_F(PatchTest, StopAfterTheFirstBlockGives1AndRestoresProtection) {
    WriteImage(sim::HeadsetSfsImage(0x00030001, 5));
    Open();
    static int calls;
    calls = 0;
    cape->SetProgressCallback(0, [](std::uintptr_t, std::uint32_t, TransferStatus*) -> std::int32_t { return ++calls; });
    EXPECT_EQ(Patch(3), kAborted);
    EXPECT_EQ(calls, 1);
    // Invalidate of header 1 and one block written: header 1 stays temporary, header 0 valid.
    EXPECT_EQ(Le32(flash.contents(), 4096), kTagReno);
    EXPECT_EQ(Le32(flash.contents(), 0), kTagSfse);
    EXPECT_TRUE(sim::FlashPartitionValid(flash.contents(), 0));
    ExpectProtectedAndClosed();
}

TEST_F(PatchTest, TargetPastTheFlashGives31) {
    // A 512 KiB part, and an image whose second partition starts beyond it.
    flash.SetJedecId(0x1320C2);
    SfsBuildOptions o;
    o.partitionSize = 120;
    std::vector<std::uint8_t> bytes;
    ASSERT_EQ(BuildSfsImage(o, &bytes), kOk);
    WriteImage(bytes);
    Open();
    ASSERT_EQ(device->GetEepromSize(), 0x80000);
    LogLines log;
    EXPECT_EQ(Patch(3), kPatchConflictsEepromSize);
    EXPECT_TRUE(log.Contains("EepromPatch: out of flash"));
    EXPECT_EQ(Writes(), 0u);
    ExpectProtectedAndClosed();
}

// A 512 KiB part holds blocks 0..127. The END block goes to S = 2 * 40 + 2 + the protected
// storage blocks: 127 is the flash's last block, 128 starts exactly at its end.
TEST_F(PatchTest, EndBlockAtTheLastFlashBlockFitsOneFurtherIsOutOfFlash) {
    flash.SetJedecId(0x1320C2);
    for (const std::uint32_t storage : {45u, 46u}) {
        flash.Install(sim::HeadsetSfsImage());  // partitions of another size: both rewritten, END included
        SfsBuildOptions o;
        o.partitionSize = 40;
        o.storageFiles = {{"KEEP", {}, storage * 4096 - 12}};
        std::vector<std::uint8_t> bytes;
        ASSERT_EQ(BuildSfsImage(o, &bytes), kOk);
        WriteImage(bytes);
        SfsImageInfo info;
        ASSERT_EQ(HandleImageFile(file.wide().c_str(), &info), kOk);
        ASSERT_EQ(info.protectedFileBlocks, storage);
        Open();
        LogLines log;
        const ResultCode rc = Patch(3);
        if (storage == 45) {
            EXPECT_EQ(rc, kOk);
            EXPECT_EQ(Le32(flash.contents(), 127 * 4096), 0x4F534653u);  // "SFSO"
        } else {
            EXPECT_EQ(rc, kPatchConflictsEepromSize);
            EXPECT_TRUE(log.Contains("EepromPatch: out of flash"));
            EXPECT_EQ(Writes(), 0u);
        }
        Close();
    }
}

TEST_F(PatchTest, RefusedLargeBufferFallsBackTo1024) {
    flash.SetMaxBufferSize(600);
    WriteImage(sim::HeadsetSfsImage(0x00030001, 5));
    Open();
    SfsLayoutInfo layout;
    ASSERT_EQ(cape->SpimemInfo(&layout), kOk);
    Mark();
    LogLines log;
    ASSERT_EQ(Patch(3), kOk);
    std::vector<std::uint32_t> sizes;
    for (const SentFrame& f : Commands(0x00C)) sizes.push_back(f.payload[2]);
    // 4096 in steps of 1024 all refused (48), then 1024 in steps of 256 down to 512; the close.
    EXPECT_EQ(sizes, (std::vector<std::uint32_t>{4096, 3072, 2048, 1024, 1024, 768, 512, 0}));
    EXPECT_TRUE(log.Contains("EepromPatch: Configuring tunneling with buffer size snd step"));
    EXPECT_TRUE(sim::FlashPartitionValid(flash.contents(), 1));
}

TEST_F(PatchTest, HidImageGoesToTheUpdateCommands) {
    TempFile hid{"update.SFS.hid"};
    std::vector<std::uint8_t> bytes(32 + 70);
    const std::uint32_t header[5] = {0x1209, 0x0001, 2, 0xABCD, 0x1234};
    std::memcpy(bytes.data(), header, sizeof header);
    for (std::size_t i = 32; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    ASSERT_EQ(WriteSfsImageFile(hid.wide().c_str(), bytes), kOk);
    Open();
    static std::vector<std::uint32_t> positions;
    positions.clear();
    cape->SetProgressCallback(0, [](std::uintptr_t, std::uint32_t done, TransferStatus*) -> std::int32_t {
        positions.push_back(done);
        return 0;
    });
    ASSERT_EQ(cape->EepromPatch(3, hid.wide().c_str(), nullptr), kOk);
    EXPECT_EQ(Headers(), (std::vector<std::uint32_t>{0x00C80005, 0x00C90008, 0x00C90008, 0x00C90002, 0x00CA0000}));
    EXPECT_EQ(Frames()[0].payload, Words({0x1209, 0x0001, 2, 0xABCD, 0x1234}));
    const sim::HidUpdateRecord& u = flash.hidUpdate();
    EXPECT_TRUE(u.finished);
    ASSERT_EQ(u.data.size(), 72u);  // 70 bytes, the last word zero-padded
    EXPECT_EQ(0, std::memcmp(u.data.data(), bytes.data() + 32, 70));
    EXPECT_EQ(positions, (std::vector<std::uint32_t>{32, 64, 70}));

    // The test is case-sensitive: ".HID" is an SFS image (here: none, so it only pauses and closes).
    TempFile upper{"update.HID"};
    ASSERT_EQ(WriteSfsImageFile(upper.wide().c_str(), bytes), kOk);
    Mark();
    EXPECT_EQ(cape->EepromPatch(0, upper.wide().c_str(), nullptr), kOk);
    EXPECT_EQ(Headers(), (std::vector<std::uint32_t>{0x000C0005}));
}

TEST_F(PatchTest, ShortHidImageStillFinishes) {
    TempFile hid{"fw.hid"};
    std::vector<std::uint8_t> bytes(20, 1);  // shorter than its header
    ASSERT_EQ(WriteSfsImageFile(hid.wide().c_str(), bytes), kOk);
    Open();
    LogLines log;
    ASSERT_EQ(cape->EepromPatch(3, hid.wide().c_str(), nullptr), kOk);
    EXPECT_TRUE(log.Contains(" read file error "));
    EXPECT_EQ(Headers(), (std::vector<std::uint32_t>{0x00C80005, 0x00CA0000}));
}

}  // namespace
}  // namespace quillon::testing
