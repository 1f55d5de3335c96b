// SPDX-License-Identifier: MIT
// SPI flash access and the SFS layout record of the VA20805, against the simulated flash.
#include <cstring>

#include "formats/sfs_image.h"
#include "cape/flash_fixture.h"

namespace quillon::testing {
namespace {

struct OpenCase {
    const char* name;
    std::uint32_t maxBuffer;
    bool withSize;
    std::uint32_t size, step;
    std::vector<std::uint32_t> tried;
    ResultCode result;
    std::uint32_t agreed;
};

class SpimemOpenTest : public FlashTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(SpimemOpenTest, NegotiatesTheBufferSize) {
    const OpenCase& c = GetParam();
    flash.SetMaxBufferSize(c.maxBuffer);
    Open();
    std::uint32_t size = c.size;
    EXPECT_EQ(cape->SpimemOpen(c.withSize ? &size : nullptr, c.step), c.result);
    std::vector<std::uint32_t> tried;
    for (const SentFrame& f : Commands(0x00C)) {
        EXPECT_EQ(f.header, 0x000C0005u);
        EXPECT_EQ(f.payload[2], f.payload[3]);
        tried.push_back(f.payload[2]);
    }
    EXPECT_EQ(tried, c.tried);
    if (c.withSize) {
        EXPECT_EQ(size, c.agreed);
    }
    EXPECT_EQ(flash.isOpen(), c.result == kOk);
}

INSTANTIATE_TEST_SUITE_P(Cases, SpimemOpenTest,
                         ::testing::Values(OpenCase{"Upgrade", 2048, true, 4096, 1024, {4096, 3072, 2048}, kOk, 2048},
                                           OpenCase{"Default", 16, false, 0, 0, {64, 48, 32, 16}, kOk, 0},
                                           OpenCase{"AllRefused", 8, true, 64, 0, {64, 48, 32, 16}, kCapeCommandError, 0},
                                           OpenCase{"ZeroSize", 4096, true, 0, 0, {}, kCapeCommandError, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Only "buffer too large" makes the open try a smaller buffer; any other refusal ends it.
TEST_F(FlashTest, OpenRefusedForAnotherReasonMakesOneAttempt) {
    Open();
    firmware().InjectError(0xB32D2300, 0x00C, -5);
    Mark();
    std::uint32_t size = 4096;
    EXPECT_EQ(cape->SpimemOpen(&size, 1024), kCapeCommandError);
    EXPECT_EQ(Commands(0x00C).size(), 1u);
    EXPECT_FALSE(flash.isOpen());
}

TEST_F(FlashTest, ReadOf100BytesTakesTwoWindows) {
    Open();
    std::vector<std::uint8_t> out(100, 0);
    ASSERT_EQ(cape->SpimemRead(8192, 100, out.data(), 100, 0), kOk);
    auto windows = Commands(0x10E);
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].payload, Words({0, 8192, 64}));
    EXPECT_EQ(windows[1].payload, Words({0, 8192 + 64, 36}));
    // 16 words fetched as 13 + 3, then the second window's 9 words in one fetch.
    EXPECT_EQ(Commands(0x10D).size(), 3u);
    EXPECT_EQ(0, std::memcmp(out.data(), flash.contents().data() + 8192, 100));
}

TEST_F(FlashTest, ReadStopsAtTheCallersBufferLength) {
    Open();
    std::vector<std::uint8_t> out(64, 0);
    ASSERT_EQ(cape->SpimemRead(0, 100, out.data(), 40, 0), kOk);
    auto windows = Commands(0x10E);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].payload[2], 40u);
    EXPECT_EQ(out[40], 0);  // nothing past the 40 bytes
}

TEST_F(FlashTest, WriteOf64BytesSendsTwelveAndFourWords) {
    Open();
    std::vector<std::uint8_t> data(64);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i + 1);
    ASSERT_EQ(cape->SpimemProtect(0), kOk);
    ASSERT_EQ(cape->SpimemEraseBlock(600), kOk);
    Mark();
    ASSERT_EQ(cape->SpimemWrite(600 * 4096, 64, data.data(), 64, 0), kOk);
    EXPECT_EQ(Headers(), (std::vector<std::uint32_t>{0x000D000D, 0x000D0005, 0x000E0003}));
    auto frames = Frames();
    EXPECT_EQ(frames[0].payload[0], 0u);
    EXPECT_EQ(frames[0].payload[1], 0x04030201u);
    // The shorter command carries its four words and zeros, nothing of the one before it.
    EXPECT_EQ(frames[1].payload, Words({0, 0x34333231, 0x38373635, 0x3C3B3A39, 0x403F3E3D}));
    EXPECT_EQ(frames[2].payload, Words({0, 600 * 4096, 64}));
    EXPECT_EQ(0, std::memcmp(flash.contents().data() + 600 * 4096, data.data(), 64));
}

TEST_F(FlashTest, LengthsThatAreNotWholeWords) {
    Open();
    // A read copies exactly the bytes asked for, the last word fetched whole.
    std::vector<std::uint8_t> out(12, 0xEE);
    ASSERT_EQ(cape->SpimemRead(4096 + 5, 7, out.data(), 7, 0), kOk);
    EXPECT_EQ(0, std::memcmp(out.data(), flash.contents().data() + 4096 + 5, 7));
    EXPECT_EQ(out[7], 0xEE);
    EXPECT_EQ(Commands(0x10E)[0].payload[2], 7u);
    // A write of 6 bytes cannot be carried whole: refused before anything is sent.
    Mark();
    std::uint8_t data[8] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(cape->SpimemWrite(0, 6, data, 6, 0), kInvalidParameter);
    EXPECT_EQ(cape->WriteMemory(0, 8, data, 6, nullptr), kInvalidParameter);  // 6 after the buffer bound
    EXPECT_TRUE(Frames().empty());
}

TEST_F(FlashTest, EraseFailureRecovery) {
    Open();
    ASSERT_EQ(cape->SpimemProtect(0), kOk);
    // -62 for an erase that did happen: the read-back finds the block erased.
    flash.InjectEraseFailure(true);
    Mark();
    EXPECT_EQ(cape->SpimemEraseBlock(3), kOk);
    EXPECT_EQ(Commands(0x10E).size(), 4096u / 64);  // the whole block read back
    // -62 and the block still holds data: the erase failure stands.
    flash.InjectEraseFailure(false);
    EXPECT_EQ(cape->SpimemEraseBlock(4), kCapeCommandError);
    // Another firmware error: no read-back at all.
    firmware().InjectError(0xB32D2300, 0x00F, -1, 0, 1);
    Mark();
    EXPECT_EQ(cape->SpimemEraseBlock(5), kCapeCommandError);
    EXPECT_TRUE(Commands(0x10E).empty());
}

TEST_F(FlashTest, ProtectionMakesWritesFail) {
    flash.SetProtected(true);  // a flash that starts protected
    Open();
    std::uint8_t data[4] = {0, 0, 0, 0};
    EXPECT_EQ(cape->SpimemWrite(0, 4, data, 4, 0), kCapeCommandError);
    EXPECT_EQ(flash.contents()[0], 'S');
    EXPECT_EQ(cape->SpimemProtect(0), kOk);
    EXPECT_EQ(Commands(0x010).back().payload, Words({0, 0}));
    EXPECT_EQ(cape->SpimemWrite(0, 4, data, 4, 0), kOk);
    EXPECT_EQ(flash.contents()[0], 0);
}

TEST_F(FlashTest, SizeFromTheIdentificationAtConstruction) {
    LogLines log;
    Open();
    EXPECT_EQ(device->GetEepromSize(), 0x800000);
    EXPECT_TRUE(log.Contains("DoDudurEreVoz20805::SpimemSize(spimemId)"));
    EXPECT_FALSE(flash.isOpen());  // construction leaves access closed
    EXPECT_EQ(device->IsMemoryWritable(0), 1);
    EXPECT_EQ(device->IsMemoryWritable(1), 0);
}

TEST_F(FlashTest, UnknownFlashTakesTheSizeFromHeaderBlock1) {
    LogLines log;
    flash.SetJedecId(0x123456);
    const std::uint16_t blocks = static_cast<std::uint16_t>(flash.contents()[6] | flash.contents()[7] << 8);
    flash.contents()[0] = 0;  // block 0 has no header
    Open();
    EXPECT_TRUE(log.Contains("DoDudurEreVoz20805::SpimemSize: unsupported flash"));
    EXPECT_EQ(cape->SpimemSize(), 0xFFFFFFFFu);
    EXPECT_EQ(device->GetEepromSize(), blocks * 4096);
    EXPECT_TRUE(log.Contains("DoDudurEreVoz20805::AutoConfigure(sfssize)"));
}

TEST_F(FlashTest, FailedReadOfBlock0EndsTheSizeSearch) {
    flash.SetJedecId(0x123456);
    firmware().InjectError(0xB32D2300, 0x10E, -1, 0, 1);  // the first read window
    Open();
    EXPECT_EQ(device->GetEepromSize(), -1);
    std::vector<std::uint32_t> windows;
    for (const SentFrame& f : Frames(true))
        if (f.commandId() == 0x10E) windows.push_back(f.payload[1]);
    EXPECT_EQ(windows, (std::vector<std::uint32_t>{0}));  // block 1 is never read
}

// --- the layout record --------------------------------------------------------------------------

std::size_t InfoLines(const LogLines& log) {
    std::size_t n = 0;
    for (const std::string& l : log.lines) n += l.find("SpimemInfo: ") != std::string::npos;
    return n;
}

TEST_F(FlashTest, LayoutOfTheTwoPartitionFlash) {
    const auto& f = flash.contents();
    const std::uint16_t first = static_cast<std::uint16_t>(f[44] | f[45] << 8), last = static_cast<std::uint16_t>(f[46] | f[47] << 8);
    const std::uint16_t sfs = static_cast<std::uint16_t>(f[6] | f[7] << 8);
    Open();
    LogLines log;
    SfsLayoutInfo info;
    ASSERT_EQ(cape->SpimemInfo(&info), kOk);
    EXPECT_EQ(info.version, 0x00030000u);
    EXPECT_EQ(info.layout, 2u);
    EXPECT_EQ(info.partitionCount, 2u);
    EXPECT_EQ(info.partitionSize, (last - first + 1) / 2);
    EXPECT_EQ(info.sfsSize, sfs);
    EXPECT_EQ(info.activePartition, 0u);
    EXPECT_EQ(info.populatedStart, first);
    EXPECT_EQ(info.storageStart, last);
    EXPECT_EQ(info.storageSize, sfs - last - 1);
    EXPECT_EQ(InfoLines(log), 11u);
    EXPECT_TRUE(log.Contains("SpimemInfo: Storage size"));

    // The second call answers from the cache, without traffic, with the same lines.
    Mark();
    log.Clear();
    SfsLayoutInfo again;
    ASSERT_EQ(cape->SpimemInfo(&again), kOk);
    EXPECT_TRUE(Frames().empty());
    EXPECT_EQ(0, std::memcmp(&again, &info, sizeof info));
    EXPECT_EQ(InfoLines(log), 11u);
}

// A header written out byte by byte, and the record it must give, byte by byte: Hudson version
// 0x00030000, SFS size 256, partition area 3..130, UART and I2C bootloaders at 5 and 7; block 7
// (the highest of those) is an item of 3 blocks, so the files start at 10.
TEST_F(FlashTest, LayoutRecordOfALiteralHeader) {
    auto& f = flash.contents();
    const std::uint8_t header[64] = {
        'S',  'F',  'S',  'E',  0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x07, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x82, 0x00};
    std::memcpy(f.data(), header, sizeof header);
    std::memset(f.data() + 4096, 0, 4);  // block 1 is no header
    const std::uint8_t item[8] = {'S', 'F', 'S', 'L', 0x03, 0x00, 0x00, 0x00};
    std::memcpy(f.data() + 7 * 4096, item, sizeof item);
    Open();
    SfsLayoutInfo info;
    ASSERT_EQ(cape->SpimemInfo(&info), kOk);
    const std::uint8_t expected[32] = {
        0x00, 0x00, 0x03, 0x00,  0x02, 0x00, 0x00, 0x00,  0x02, 0x00, 0x00, 0x00,  // version, layout, count
        0x40, 0x00, 0x00, 0x01,  0x00, 0x00, 0x00, 0x00,                          // size 64, SFS 256, active 0
        0x03, 0x00, 0xFF, 0xFF,  0x0A, 0x00, 0xFF, 0xFF,  0x82, 0x00, 0x7D, 0x00}; // populated, files, storage
    std::uint8_t got[32];
    std::memcpy(got, &info, sizeof got);
    EXPECT_EQ(std::vector<std::uint8_t>(got, got + 32), std::vector<std::uint8_t>(expected, expected + 32));
}

// Below the partitioned version the header's area fields are not used; block 0's word at 8 says
// whether there are two partitions.
TEST_F(FlashTest, LayoutOfTheOldFormat) {
    auto& f = flash.contents();
    for (const std::uint8_t two : {0, 1}) {
        const std::uint8_t header[] = {0x00, 0x02, two, 0};  // SFS size 512 at 6, the word at 8
        std::memcpy(f.data() + 6, header, sizeof header);
        const std::uint32_t version = 0x00020000;
        std::memcpy(f.data() + 28, &version, 4);  // the Reno version
        Open();
        SfsLayoutInfo info;
        ASSERT_EQ(cape->SpimemInfo(&info), kOk);
        EXPECT_EQ(info.layout, 0u);
        EXPECT_EQ(info.partitionCount, two ? 2u : 1u);
        EXPECT_EQ(info.partitionSize, 512);
        EXPECT_EQ(info.sfsSize, 512);
        EXPECT_EQ(info.populatedStart, 2);
        EXPECT_EQ(info.storageStart, 0xFFFF);
        EXPECT_EQ(info.storageSize, 0);
        Close();
    }
}

// Header 0's partition area holds both partitions and is halved; header 1's area is taken as it
// stands, whatever it spans.
TEST_F(FlashTest, LayoutFromHeaderBlock1TakesItsAreaWhole) {
    auto& f = flash.contents();
    auto field = [&](std::size_t at) { return f[at] | f[at + 1] << 8; };
    const int first0 = field(44), last = field(46);
    f[0] = 0;
    struct Case {
        int first1;
        int partitionSize;
    } cases[] = {{first0 + (last - first0 + 1) / 2, (last - first0 + 1) / 2},  // its own partition
                 {first0, last - first0 + 1}};                                  // both: not halved
    for (const Case& c : cases) {
        f[4096 + 44] = static_cast<std::uint8_t>(c.first1);
        f[4096 + 45] = static_cast<std::uint8_t>(c.first1 >> 8);
        Open();
        SfsLayoutInfo info;
        ASSERT_EQ(cape->SpimemInfo(&info), kOk);
        EXPECT_EQ(info.activePartition, 1u);
        EXPECT_EQ(info.partitionSize, c.partitionSize) << c.first1;
        EXPECT_EQ(info.populatedStart, c.first1);
        Close();
    }
}

TEST_F(FlashTest, LayoutWithoutHeaderIs54AndStillLogs) {
    flash.contents()[0] = 0;
    flash.contents()[4096] = 0;
    Open();
    LogLines log;
    EXPECT_EQ(cape->SpimemInfo(nullptr), kCapeCorruptedFileSystem);
    EXPECT_EQ(InfoLines(log), 11u);
    EXPECT_FALSE(flash.isOpen());
}

// --- the file interface ----------------------------------------------------------------------------

TEST_F(FlashTest, FileCreatedWrittenClosedAndReadBack) {
    Open();
    std::uint32_t index = 99;
    EXPECT_EQ(cape->SfsCreate(3, 7, 1, &index), kCapeInvalidFileLocation);
    EXPECT_EQ(cape->SfsCreate(2, 0, 1, &index), kCapeInvalidFileName);
    EXPECT_EQ(cape->SfsCreate(2, 7, 0, &index), kCapeInvalidFileSize);
    const std::uint32_t id = 0x1234500;
    ASSERT_EQ(cape->SfsCreate(2, id, 2, &index), kOk);
    ASSERT_LT(index, 8u);
    std::uint32_t other = 0;
    EXPECT_EQ(cape->SfsOpen(2, id, &other), kCapeFileAlreadyOpen);

    std::vector<std::uint8_t> data(5000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
    std::uint32_t written = 0;
    ASSERT_EQ(cape->SfsWrite(index, data.data(), 4001, &written), kOk);  // odd lengths go through whole
    EXPECT_EQ(written, 4001u);
    ASSERT_EQ(cape->SfsWrite(index, data.data() + 4001, 999, &written), kOk);
    ASSERT_EQ(cape->SfsClose(index), kOk);
    EXPECT_TRUE(flash.isProtected());

    ASSERT_EQ(cape->SfsOpen(2, id, &index), kOk);
    std::vector<std::uint8_t> back(5000, 0);
    std::uint32_t read = 0;
    ASSERT_EQ(cape->SfsRead(index, back.data(), 5000, &read), kOk);
    EXPECT_EQ(read, 5000u);
    EXPECT_EQ(back, data);
    EXPECT_EQ(cape->SfsWrite(index, data.data(), 4, &written), kCapeBeyondFile);  // opened files are read-only
    ASSERT_EQ(cape->SfsClose(index), kOk);
    EXPECT_EQ(cape->SfsClose(index), kCapeInvalidFileIndex);
}

// A new file at the END marker needs room for the marker behind it: a file that would end
// exactly at the end of the file system does not fit, and nothing is written for it.
TEST_F(FlashTest, FileEndingExactlyAtTheEndOfTheFileSystemDoesNotFit) {
    Open();
    SfsLayoutInfo layout;
    ASSERT_EQ(cape->SpimemInfo(&layout), kOk);
    std::uint32_t end = layout.storageStart;
    while (end < layout.sfsSize && Le32(flash.contents(), end * 4096) != kSfsTagEnd) ++end;
    ASSERT_LT(end, layout.sfsSize);
    const std::vector<std::uint8_t> before = flash.contents();
    const std::uint32_t erases = flash.erases();
    std::uint32_t index = 0;
    EXPECT_EQ(cape->SfsCreate(2, 0x4242400, layout.sfsSize - end, &index), kCapeFileSystemFull);
    EXPECT_EQ(flash.erases(), erases);
    EXPECT_TRUE(flash.contents() == before);
    // One block less fits, the END marker going into the last block.
    ASSERT_EQ(cape->SfsCreate(2, 0x4242400, layout.sfsSize - end - 1, &index), kOk);
    EXPECT_EQ(Le32(flash.contents(), (layout.sfsSize - 1) * 4096), kSfsTagEnd);
    EXPECT_EQ(cape->SfsClose(index), kOk);
}

TEST_F(FlashTest, ReplacingAFileFreesTheOldVersionOnClose) {
    Open();
    const std::uint32_t id = 0x777700;
    std::uint32_t index = 0, written = 0, read = 0;
    std::uint8_t one[4] = {1, 1, 1, 1}, two[4] = {2, 2, 2, 2}, back[4] = {};
    ASSERT_EQ(cape->SfsCreate(2, id, 1, &index), kOk);
    ASSERT_EQ(cape->SfsWrite(index, one, 4, &written), kOk);
    ASSERT_EQ(cape->SfsClose(index), kOk);
    ASSERT_EQ(cape->SfsCreate(2, id, 1, &index), kOk);
    ASSERT_EQ(cape->SfsWrite(index, two, 4, &written), kOk);
    // Until the close the old version is the file.
    std::uint32_t reader = 0;
    ASSERT_EQ(cape->SfsClose(index), kOk);
    ASSERT_EQ(cape->SfsOpen(2, id, &reader), kOk);
    ASSERT_EQ(cape->SfsRead(reader, back, 4, &read), kOk);
    EXPECT_EQ(back[0], 2);
    ASSERT_EQ(cape->SfsClose(reader), kOk);
}

}  // namespace
}  // namespace quillon::testing

namespace quillon::testing {
namespace {

class NoFlashTest : public HeadsetTest {};

TEST_F(NoFlashTest, LayoutWithoutSpiFlashIs11AndStillLogs) {
    Open();
    LogLines log;
    EXPECT_EQ(cape->SpimemInfo(nullptr), kInvalidOperation);
    std::size_t lines = 0;
    for (const std::string& l : log.lines) lines += l.find("SpimemInfo: ") != std::string::npos;
    EXPECT_EQ(lines, 11u);
    std::uint32_t index = 0;
    EXPECT_EQ(cape->SfsOpen(1, 7, &index), kInvalidOperation);
    EXPECT_EQ(cape->SpimemSize(), 0xFFFFFFFFu);
    EXPECT_TRUE(Frames().empty());
}

}  // namespace
}  // namespace quillon::testing
