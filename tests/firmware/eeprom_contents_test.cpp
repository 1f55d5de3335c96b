// SPDX-License-Identifier: MIT
// Saving, restoring and blanking the whole EEPROM, checked against the simulated chip's EEPROM
// and the reports it received.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#endif

#include "hid/device_fixture.h"
#include "hid/hid_log_capture.h"
#include "temp_name.h"

namespace quillon::testing {
namespace {

using testing_support::LogCapture;
// The kind argument of EepromContentsOperation. A save writes to the given path, a restore reads
// from it, and a blank takes null. Values outside 1 to 3 return kOk without a report, as the
// refusal cases show.
constexpr std::uint32_t kSave = 1, kRestore = 2, kBlank = 3;
constexpr std::size_t kSize = 2048;

// Each test drives the operation through `device` and checks the outcome on the chip's side, in
// `eeprom()` and the received reports. Files live in a fresh folder per test.
class EepromContents : public DeviceOnChip {
protected:
    // Family 1 (writable EEPROM, wide reports) with a 2 KiB EEPROM as auto-configuration finds it.
    void SetUp() override {
        Open(1);
        eeprom().assign(kSize, 0);
        // 7 is odd, so 256 neighbouring bytes all differ. Byte 0 is 3, which a test can tell from
        // the 0xFF placeholder of a restore.
        for (std::size_t i = 0; i < kSize; ++i) eeprom()[i] = static_cast<std::uint8_t>(i * 7 + 3);
        // The operation depends on both values: size -1 ends in kEepromSizeUnknown, and layout
        // value 39 at 0 in kEepromNotDetected.
        device->eepromSize = kSize;
        device->SetLayoutValue(39, 1);
        dir = quillon::testing::UniqueTempPath("quillon_eeprom_");
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
        DeviceOnChip::TearDown();
    }
    std::u16string File(const std::string& name) const { return (dir / name).u16string(); }
    std::vector<std::uint8_t> Read(const std::string& name) const {
        std::ifstream in(dir / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    void WriteFile(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before an operation opens it.
        std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    // Write commands received (write bit 0x40): address and length.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> Writes() const {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> w;
        // Byte 2 holds the length, bytes 3 and 4 the address with the high byte first (03 00 is
        // 0x300), and data starts at byte 5.
        for (const auto& r : model->chip().Received())
            if (r[1] & 0x40) w.push_back({static_cast<std::uint32_t>(r[3] << 8 | r[4]), r[2]});
        return w;
    }

    std::filesystem::path dir;
};

TEST_F(EepromContents, SaveBlankRestoreGivesTheEepromBack) {
    // A copy, because the blank below overwrites the chip's contents in place.
    const std::vector<std::uint8_t> original = eeprom();
    ASSERT_EQ(device->EepromContentsOperation(kSave, File("image.bin").c_str()), kOk);
    EXPECT_EQ(Read("image.bin"), original);

    LogCapture log;
    ASSERT_EQ(device->EepromContentsOperation(kBlank, nullptr), kOk);
    EXPECT_EQ(eeprom(), std::vector<std::uint8_t>(kSize, 0xFF));
    EXPECT_EQ(log.TraceCount("Blanking EEPROM contents"), 0u);
    // Written with verification: every written chunk is asked back (the same command without the write bit).
    std::size_t writes = 0, reads = 0;
    // The conditional picks one of the two counters and the increment lands on it. The save's
    // reports are still in the list and count too.
    for (const auto& r : model->chip().Received()) (r[1] & 0x40 ? writes : reads)++;
    EXPECT_GE(reads, writes);

    // Marks where the restore's reports begin, so the blank's writes stay out of `restoreWrites`.
    const std::size_t before = reportsReceived();
    ASSERT_EQ(device->EepromContentsOperation(kRestore, File("image.bin").c_str()), kOk);
    EXPECT_EQ(eeprom(), original);
    // The first write carries 0xFF at address 0, the real first byte comes last, alone.
    const auto& received = model->chip().Received();
    std::vector<std::vector<std::uint8_t>> restoreWrites;
    for (std::size_t i = before; i < received.size(); ++i)
        if (received[i][1] & 0x40) restoreWrites.push_back(received[i]);
    // With a single write, front and back would be the same report and the order would go
    // unproved.
    ASSERT_GE(restoreWrites.size(), 2u);
    EXPECT_EQ(restoreWrites.front()[5], 0xFF);
    const auto& last = restoreWrites.back();
    EXPECT_EQ(last[2], 1u);
    EXPECT_EQ(last[3] << 8 | last[4], 0);
    EXPECT_EQ(last[5], original[0]);
}

TEST_F(EepromContents, RestoreOfAFileOfAnotherSizeWritesNothing) {
    // That is 2049, 2047 and 0 bytes: too long, too short and empty are all refused alike.
    for (std::size_t size : {kSize + 1, kSize - 1, std::size_t{0}}) {
        WriteFile("odd.bin", std::vector<std::uint8_t>(size, 0x11));
        LogCapture log;
        EXPECT_EQ(device->EepromContentsOperation(kRestore, File("odd.bin").c_str()), kInvalidOperation) << size;
        EXPECT_EQ(log.ErrorCount("File size doesn't match EEPROM size"), 1u);
    }
    EXPECT_TRUE(Writes().empty());
}

TEST_F(EepromContents, RestoreWhoseReadBackDiffersKeepsTheHeaderErased) {
    std::vector<std::uint8_t> image(kSize, 0x5A);
    WriteFile("image.bin", image);
    // The image is 0x5A throughout, so the byte stuck at 0x00 makes the read-back at 0x300 differ.
    model->chip().StickByte(sim::ChipSpace::Eeprom, 0x300, 0x00);
    EXPECT_EQ(device->EepromContentsOperation(kRestore, File("image.bin").c_str()), kPatchVerifyFailed);
    // The real first byte is written last, so a failed verification must leave the 0xFF
    // placeholder; 0x5A here would mean the restore had gone on to its final write.
    EXPECT_EQ(eeprom()[0], 0xFF);
}

TEST_F(EepromContents, RefusalsBeforeAnyTransfer) {
    struct Case {
        const char* name;
        std::uint32_t kind;
        bool withPath;
        int detected;
        std::int32_t size;
        ResultCode expected;
    };
    const Case cases[] = {
        {"save without a path", kSave, false, 1, kSize, kInvalidParameter},
        {"restore without a path", kRestore, false, 1, kSize, kInvalidParameter},
        {"no EEPROM", kSave, true, 0, kSize, kEepromNotDetected},
        {"size unknown", kBlank, false, 1, -1, kEepromSizeUnknown},
        {"kind 0", 0, true, 1, kSize, kOk},
        {"kind 4", 4, false, 1, kSize, kOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device->SetLayoutValue(39, c.detected);
        device->eepromSize = c.size;
        LogCapture log;
        const std::size_t before = reportsReceived();
        // The temporary string from File() lives until the full expression ends, so the pointer
        // stays valid during the call.
        EXPECT_EQ(device->EepromContentsOperation(c.kind, c.withPath ? File("x.bin").c_str() : nullptr), c.expected);
        EXPECT_EQ(reportsReceived(), before);
        // Lines saying the size is unknown are subtracted, as they may share the prefix: two
        // matches with one of them unknown give 2 - 1 = 1.
        EXPECT_EQ(log.TraceCount("EepromContentsOperation: EEPROM size") - log.TraceCount("size is unknown"), 1u);
        EXPECT_FALSE(std::filesystem::exists(dir / "x.bin"));
    }
}

TEST_F(EepromContents, FileThatCannotBeOpened) {
    // The subfolder was never created, so opening for writing fails; the next call fails on a file
    // that does not exist.
    EXPECT_EQ(device->EepromContentsOperation(kSave, File("missing/image.bin").c_str()), kFileOpenError);
    EXPECT_EQ(device->EepromContentsOperation(kRestore, File("missing.bin").c_str()), kFileOpenError);
    EXPECT_TRUE(Writes().empty());
}

#ifndef _WIN32
// The saved bytes wait in the stream's buffer; a file-size limit makes the close's flush fail.
TEST_F(EepromContents, FailedCloseAfterASaveIsAFailure) {
    eeprom().resize(256);
    device->eepromSize = 256;
    LogCapture log;
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    // By default SIGXFSZ ends the process; ignored, the oversized write returns an error instead.
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = previous;
    // Only the soft limit drops, to 16 of the 256 bytes. The hard limit stays, so the process may
    // raise the soft one again.
    small.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const ResultCode rc = device->EepromContentsOperation(kSave, File("image.bin").c_str());
    // The limit applies to the whole process, so it is lifted before the checks, which may
    // themselves write output.
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(rc, kFileCloseError);
    EXPECT_EQ(log.ErrorCount("EepromContentsOperation: Failed to close file"), 1u);
}
#endif

}  // namespace
}  // namespace quillon::testing
