// SPDX-License-Identifier: MIT
// The SFS image parser against images made by the builder, as files through the platform layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "formats/sfs_builder.h"
#include "formats/sfs_image.h"
#include "sim/machine.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;

// Builds SFS images in memory, damages or edits some of them, writes them to a temporary file and
// parses that file, then compares the returned record and the captured log with the layout the
// builder reported. The fixture installs a simulated machine and a log callback around each test,
// and its Parse helper clears the log, writes the file and runs the parser in that order. One
// image is instead written out byte by byte, with CRC code of its own, so that the parser is also
// checked without the builder. Edits inside a CRC range need the CRC made right again when the
// test is after some other failure.
void Put16(std::vector<std::uint8_t>& v, std::size_t at, std::uint16_t x) {
    v[at] = static_cast<std::uint8_t>(x);
    v[at + 1] = static_cast<std::uint8_t>(x >> 8);
}
void Put32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<std::uint8_t>(x >> (8 * i));
}
// The product is formed in size_t, so a large block number does not wrap at 32 bits.
std::size_t At(std::uint32_t block, std::size_t offset = 0) { return block * std::size_t{kSfsBlockSize} + offset; }

SfsBuildFile File(const char* id, std::uint32_t size) {
    SfsBuildFile f;
    f.id = id;
    f.size = size;
    return f;
}

// An update image as the vendor ships it: two headers, partition 0's content, files, storage files.
SfsBuildOptions UpdateImage() {
    // The entries in files end up inside the partition, under its CRC; those in storageFiles
    // follow the padding and lie outside it. Many tests below depend on this split.
    SfsBuildOptions o;
    o.files = {File("APP1", 5000), File("CFG ", 100)};
    o.storageFiles = {File("KEEP", 10)};
    o.partitionSize = 40;
    return o;
}

// Owns what a parse needs: the simulated machine, a private directory and the log lines. Tests
// reach the parser mostly through Parse and then query the lines with Logged.
class SfsImageTest : public ::testing::Test {
protected:
    sim::Machine machine;
    // Declared after machine, so it is destroyed first even if TearDown did not reset it. It is
    // optional because the install happens in SetUp, not in the constructor.
    std::optional<os::ScopedInstall> install;
    fs::path dir;
    std::vector<std::string> lines;

    // The log takes a plain function and an integer context, so this is static and gets the
    // fixture back from the address that SetUp registered.
    static void OnLine(std::uintptr_t ctx, const char* line) {
        reinterpret_cast<SfsImageTest*>(ctx)->lines.emplace_back(line);
    }

    void SetUp() override {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(test->test_suite_name()) + "_" + test->name();
        // Parameterised tests have a slash in their suite and test names, which would otherwise be
        // read as a directory separator in the path.
        std::replace(name.begin(), name.end(), '/', '_');
        // Other builds may run the same test at the same time.
        dir = fs::temp_directory_path() / ("quillon_sfs_" + name + "_" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
        install.emplace(machine);
        SetLogCallbacks(&OnLine, reinterpret_cast<std::uintptr_t>(this), nullptr, 0);
    }
    void TearDown() override {
        // The callback holds this fixture's address, so it must be removed before the fixture is
        // destroyed; a later log line would otherwise write to a dead object.
        SetLogCallbacks(nullptr, 0, nullptr, 0);
        install.reset();
        fs::remove_all(dir);
    }

    std::u16string PathOf(const std::string& name) { return (dir / name).u16string(); }

    // A failed write is recorded but does not stop the test. With the default name each call
    // reuses the same path, so an earlier image in that test is replaced.
    std::u16string Write(const std::vector<std::uint8_t>& bytes, const std::string& name = "image.sfs") {
        std::u16string path = PathOf(name);
        EXPECT_EQ(WriteSfsImageFile(path.c_str(), bytes), kOk);
        return path;
    }

    // Clearing the lines first keeps a message from an earlier parse in the same test from
    // satisfying Logged. info may be null when just the result code matters.
    ResultCode Parse(const std::vector<std::uint8_t>& bytes, SfsImageInfo* info) {
        lines.clear();
        std::u16string path = Write(bytes);
        return HandleImageFile(path.c_str(), info);
    }

    static std::vector<std::uint8_t> Build(const SfsBuildOptions& o, SfsBuildLayout* layout = nullptr) {
        std::vector<std::uint8_t> image;
        EXPECT_EQ(BuildSfsImage(o, &image, layout), kOk);
        return image;
    }

    // Matches any part of a line, so callers can leave out prefixes. A number at the end of the
    // text also matches a longer number that starts with the same digits.
    bool Logged(const std::string& text) const {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
};

TEST_F(SfsImageTest, FileSizeOtherThanWholeBlocksIsRefusedBeforeTheFileIsOpenedForParsing) {
    // An empty file, one byte short of a block and one byte over it: the last two are the nearest
    // misses on either side of a valid size.
    for (std::size_t size : {std::size_t{0}, std::size_t{4095}, std::size_t{4097}}) {
        std::u16string path = Write(std::vector<std::uint8_t>(size, 0));
        // Only the size query may open the file: a second open would fail with 26.
        machine.FailCall(sim::Call::OpenFile, os::err::kAccessDenied, 1);
        lines.clear();
        SfsImageInfo info;
        info.version = 77;  // the caller's record is overwritten with the (empty) result
        EXPECT_EQ(HandleImageFile(path.c_str(), &info), kPatchConflictsEepromSize) << size;
        // A refusal without a second open leaves the fault armed, so it is dropped here before the
        // next round writes and queries its file.
        machine.ClearFaults();
        EXPECT_FALSE(Logged("opening file")) << size;
        EXPECT_EQ(info.version, 0u);
        EXPECT_EQ(info.headerCount, 0u);
    }
    // A missing file gets the same code as an empty one, and a null record is accepted.
    std::u16string missing = PathOf("missing.sfs");
    EXPECT_EQ(HandleImageFile(missing.c_str(), nullptr), kPatchConflictsEepromSize);
}

TEST_F(SfsImageTest, OneBlockFileFailsReadingBlockOne) {
    std::vector<std::uint8_t> image = Build(UpdateImage());
    // The cut keeps header 0 intact and leaves a whole number of blocks, so the size check passes
    // and the failure comes from reading block 1, where no bytes are left.
    image.resize(kSfsBlockSize);
    SfsImageInfo info;
    EXPECT_EQ(Parse(image, &info), kFileReadError);
    EXPECT_TRUE(Logged("ReadImageFileBlock::fread bytes read: 0x0 (0)"));
    EXPECT_EQ(info.headerCount, 1u);  // block 0 was read and counted before the failure
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 64, info.partitions[0].header));
    EXPECT_FALSE(Logged("HandleImageFile: version"));
}

TEST_F(SfsImageTest, OpenFailureAfterTheSizeQueryGives26) {
    std::u16string path = Write(Build(UpdateImage()));
    machine.FailCall(sim::Call::OpenFile, os::err::kAccessDenied, 1);  // the size query succeeds
    lines.clear();
    EXPECT_EQ(HandleImageFile(path.c_str(), nullptr), kFileOpenError);
    EXPECT_TRUE(Logged("HandleImageFile::fopen"));
}

// One row of the parameter table: the builder options to set and, in kind, the flag the parser
// must combine with the variant's flag.
struct RoundTrip {
    const char* name;
    SfsVariant variant;
    std::uint32_t version;
    std::uint32_t headers;
    bool full;
    std::uint32_t kind;  // complete, partial or full flag expected
};

class SfsRoundTrip : public SfsImageTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(SfsRoundTrip, BuiltImageParsesAndPassesBothPartitionCrcs) {
    const RoundTrip& c = GetParam();
    SfsBuildOptions o = UpdateImage();
    o.variant = c.variant;
    o.version = c.version;
    o.headers = c.headers;
    o.full = c.full;
    SfsBuildLayout L;
    std::vector<std::uint8_t> image = Build(o, &L);

    SfsImageInfo info;
    ASSERT_EQ(Parse(image, &info), kOk);
    const bool reno = c.variant == SfsVariant::kReno;
    // Below kSfsPartitionedVersion the record reports no partitions: the count is 0 and the
    // partition size is that of the whole file system.
    const bool partitioned = c.version >= kSfsPartitionedVersion;
    EXPECT_EQ(info.flags, c.kind | (reno ? kSfsImageReno : kSfsImageHudson));
    EXPECT_EQ(info.version, c.version);
    EXPECT_EQ(info.headerCount, c.headers);
    EXPECT_EQ(info.partitionCount, partitioned ? c.headers : 0u);
    EXPECT_EQ(info.partitionSize, partitioned ? L.partitionSize : L.sfsSize);
    EXPECT_EQ(info.sfsSize, L.sfsSize);
    EXPECT_EQ(info.headerInfo.isReno, reno ? 1u : 0u);
    EXPECT_EQ(info.headerInfo.words[kSfsHeaderWordUart], L.uart);
    EXPECT_EQ(info.headerInfo.words[kSfsHeaderWordI2c], L.i2c);

    const SfsPartitionLayout& p0 = info.partitions[0];
    EXPECT_EQ(p0.image.start, L.image);
    EXPECT_EQ(p0.image.length, o.imageBlocks);
    EXPECT_EQ(p0.chunk.start, L.chunk);
    EXPECT_EQ(p0.encapsulation.start, L.encapsulation);
    EXPECT_EQ(p0.padding.start, L.padding);
    EXPECT_EQ(p0.padding.length, L.paddingLength);
    EXPECT_EQ(p0.uart.start, L.uart);
    EXPECT_EQ(p0.i2c.start, L.i2c);
    EXPECT_EQ(p0.rom.start, reno ? 0 : L.rom);  // Reno records no ROM bootloader
    EXPECT_EQ(p0.endBlock, L.end);
    EXPECT_EQ(p0.endPresent, 1u);

    // Files inside a partition are encapsulated; the ones after the deciding padding are protected.
    const bool protects = partitioned;
    // In the old layout even the storage file is not counted as protected, so all three fields
    // stay 0.
    EXPECT_EQ(info.protectedFileCount, protects ? 1u : 0u);
    EXPECT_EQ(info.firstProtectedFileBlock, protects ? L.storageFiles[0] : 0);
    EXPECT_EQ(info.protectedFileBlocks, protects ? L.storageFileLengths[0] : 0);
    EXPECT_EQ(p0.fileCount, 2u);
    EXPECT_TRUE(Logged("  HandleImageFile: FILE ID: APP1"));
    EXPECT_TRUE(Logged("  HandleImageFile: FILE ID: CFG "));

    if (c.headers == 2) {
        // Partition 1 lies a partition further on: derived for a partial image, scanned for a full one.
        const SfsPartitionLayout& p1 = info.partitions[1];
        EXPECT_EQ(p1.image.start, L.image + L.partitionSize);
        EXPECT_EQ(p1.encapsulation.start, L.encapsulation + L.partitionSize);
        EXPECT_EQ(p1.padding.start, L.padding + L.partitionSize);
        EXPECT_EQ(p1.fileCount, 2u);
        EXPECT_EQ(p1.endBlock, L.end);  // as scanned, not moved
        EXPECT_TRUE(std::equal(image.begin() + At(1), image.begin() + At(1, 64), p1.header));
    }
    // The header count is 1 or 2, so its decimal text equals the hexadecimal digits in the log.
    EXPECT_TRUE(Logged("HandleImageFile: # of partitions: 0x" + std::to_string(c.headers)));
    EXPECT_TRUE(Logged(std::string("HandleImageFile: is full: 0x") + (c.full ? "1" : "0")));

    // The checked range begins one block below the partition area. LiteralImage shows the same
    // relation: its area starts at 3 and its CRC range at block 2. Both partition numbers are
    // checked in each row, including the rows with one header.
    const std::uint16_t first = static_cast<std::uint16_t>(L.firstBlock - 1);
    for (std::uint32_t p = 0; p < 2; ++p)
        EXPECT_EQ(CheckSfsPartitionCrc(p, first, info.partitionSize, image.data(), image.size()), kOk) << p;
}

// The row names become part of the test names, so they must be unique and made of letters, digits
// or underscores. The version in each row decides between the partitioned and the old layout.
INSTANTIATE_TEST_SUITE_P(
    Layouts, SfsRoundTrip,
    ::testing::Values(RoundTrip{"RenoTwoPartial", SfsVariant::kReno, 0x00030000, 2, false, kSfsImagePartial},
                      RoundTrip{"HudsonTwoPartial", SfsVariant::kHudson, 0x00030102, 2, false, kSfsImagePartial},
                      RoundTrip{"RenoOnePartial", SfsVariant::kReno, 0x00040000, 1, false, kSfsImagePartial},
                      RoundTrip{"HudsonTwoFull", SfsVariant::kHudson, 0x00030000, 2, true, kSfsImageFull},
                      RoundTrip{"RenoOneFull", SfsVariant::kReno, 0x00030000, 1, true, kSfsImageFull},
                      RoundTrip{"HudsonOldComplete", SfsVariant::kHudson, 0x00020005, 1, false, kSfsImageComplete},
                      RoundTrip{"RenoOldFull", SfsVariant::kReno, 0x00020000, 1, true, kSfsImageFull}),
    [](const ::testing::TestParamInfo<RoundTrip>& p) { return std::string(p.param.name); });

TEST_F(SfsImageTest, PartialImagePaddingAdvancesByOneBlockWhateverItsLength) {
    SfsBuildLayout L;
    std::vector<std::uint8_t> image = Build(UpdateImage(), &L);
    // With a length of 1, stepping by the length and stepping by one block would land on the same
    // place, so the test would prove nothing. A longer padding makes a scan that trusts the length
    // jump over the storage file.
    ASSERT_GT(L.paddingLength, 2);
    ASSERT_EQ(L.storageFiles[0], L.padding + 1);  // the file right behind the padding's first block
    SfsImageInfo info;
    ASSERT_EQ(Parse(image, &info), kOk);
    EXPECT_EQ(info.firstProtectedFileBlock, L.padding + 1);
    EXPECT_EQ(info.partitions[0].endBlock, L.end);
}

// The partition CRC written out bit by bit, independent of the library's: the reflected IEEE
// polynomial, preset 0x12345678, no final inversion; a valid partition ends at "CRCS".
std::uint32_t CrcForward(std::uint32_t s, const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        // Xoring the whole byte in first and then shifting eight times gives the same register as
        // feeding its bits one at a time, low bit first.
        s ^= p[i];
        for (int bit = 0; bit < 8; ++bit) s = (s & 1) ? (s >> 1) ^ 0xEDB88320u : s >> 1;
    }
    return s;
}
// The register before the bytes, given the register after them.
std::uint32_t CrcBackward(std::uint32_t s, const std::uint8_t* p, std::size_t n) {
    // The bytes are undone last to first. The test happens before the decrement, so n = 0 does
    // nothing and the body sees indexes n - 1 down to 0.
    for (std::size_t i = n; i-- > 0;) {
        // A forward step shifts a 0 into bit 31 and the polynomial has that bit set, so bit 31
        // tells whether the polynomial was applied and hence what the lost low bit was. For
        // example 1 steps forward to 0xEDB88320, and back: xor gives 0, shift and set the low bit
        // gives 1.
        for (int bit = 0; bit < 8; ++bit) s = (s & 0x80000000u) ? ((s ^ 0xEDB88320u) << 1) | 1 : s << 1;
        // The byte was xored in before the shifts, so it comes out after them.
        s ^= p[i];
    }
    return s;
}

// A two-header partial Hudson image of five blocks, byte by byte: headers 0 and 1, IMAGE at 2,
// PADDING at 3, END at 4. Partition area 3..6 over two headers: partition size 2, so each
// partition's CRC covers its header, block 2 and the first 8 bytes of block 3. Each header's last
// four bytes make its partition end at "CRCS".
std::vector<std::uint8_t> LiteralImage() {
    std::vector<std::uint8_t> f(5 * 4096, 0x00);
    // Little-endian fields: bytes 6 and 7 give a file system of 16 blocks, bytes 16 to 19 the
    // Hudson version 0x00030000, and bytes 44 to 47 the partition area 3 to 6. The 0xFF bytes at
    // 28 to 35 make the Reno words invalid, so the header is taken as Hudson.
    const std::uint8_t header[48] = {
        'S', 'F', 'S', 'E', 0x01, 0x00, 0x10, 0x00,  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00,  0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00,  0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x06, 0x00};
    std::copy(std::begin(header), std::end(header), f.begin());
    std::copy(std::begin(header), std::end(header), f.begin() + 4096);
    f[4096 + 8] = 0x01;  // an uninterpreted byte, so that the headers differ
    const std::uint8_t image[8] = {'S', 'F', 'S', 'J', 0x01, 0x00, 0x00, 0x00};
    std::copy(std::begin(image), std::end(image), f.begin() + 2 * 4096);
    // Starts at 8 to leave the tag and length in place. The varying bytes give the CRC something
    // other than zeros to cover.
    for (std::size_t i = 8; i < 4096; ++i) f[2 * 4096 + i] = static_cast<std::uint8_t>(i * 7);
    const std::uint8_t padding[8] = {'S', 'F', 'S', 'K', 0x01, 0x00, 0x00, 0x00};
    std::copy(std::begin(padding), std::end(padding), f.begin() + 3 * 4096);
    const std::uint8_t end[8] = {'S', 'F', 'S', 'O', 0x01, 0x00, 0x00, 0x00};
    std::copy(std::begin(end), std::end(end), f.begin() + 4 * 4096);

    // The bytes that follow a header in its partition's CRC: block 2 and 8 bytes of block 3.
    std::vector<std::uint8_t> tail(f.begin() + 2 * 4096, f.begin() + 3 * 4096 + 8);
    for (std::size_t h = 0; h < 2; ++h) {
        // The last four bytes of the header block are the free ones. Each header needs its own
        // value, because byte 8 differs between them and so does the register in front of these
        // bytes.
        std::uint8_t* fix = f.data() + h * 4096 + 4092;
        const std::uint32_t before = CrcForward(0x12345678u, f.data() + h * 4096, 4092);
        const std::uint8_t zeros[4] = {};
        // Feeding a word into a register gives the same result as feeding four zero bytes into the
        // register xored with that word. Going back from the target over the tail and then over
        // four zeros gives what that xor must be; xoring it with the register before the word
        // leaves the word itself.
        const std::uint32_t word = before ^ CrcBackward(CrcBackward(0x53435243u, tail.data(), tail.size()), zeros, 4);
        // Low byte first, since the CRC xors the first byte into the low end of the register.
        for (int i = 0; i < 4; ++i) fix[i] = static_cast<std::uint8_t>(word >> (8 * i));
        // Runs the finished header and tail forward again, so a mistake in the backward
        // calculation shows up here and not as a puzzling parser failure.
        std::uint32_t check = CrcForward(0x12345678u, f.data() + h * 4096, 4096);
        EXPECT_EQ(CrcForward(check, tail.data(), tail.size()), 0x53435243u) << "header " << h;
    }
    return f;
}

TEST_F(SfsImageTest, LiteralTwoPartitionImageGivesItsRecord) {
    const std::vector<std::uint8_t> file = LiteralImage();
    SfsImageInfo info;
    ASSERT_EQ(Parse(file, &info), kOk);
    EXPECT_EQ(info.flags, 0x0Au);  // partial, Hudson
    EXPECT_EQ(info.version, 0x00030000u);
    EXPECT_EQ(info.partitionCount, 2u);
    EXPECT_EQ(info.headerCount, 2u);
    // The area 3 to 6 holds four blocks, shared by two headers: (6 - 3 + 1) / 2 = 2.
    EXPECT_EQ(info.partitionSize, 2);
    EXPECT_EQ(info.sfsSize, 16);
    EXPECT_EQ(info.headerInfo.version, 0x00030000u);
    EXPECT_EQ(info.headerInfo.isHudson, 1u);
    EXPECT_EQ(info.headerInfo.isReno, 0u);
    for (std::uint32_t p = 0; p < 2; ++p)
        EXPECT_TRUE(std::equal(file.begin() + p * 4096, file.begin() + p * 4096 + 64, info.partitions[p].header)) << p;

    const SfsPartitionLayout& p0 = info.partitions[0];
    EXPECT_EQ(p0.image.start, 2);
    EXPECT_EQ(p0.image.length, 1);
    EXPECT_EQ(p0.padding.start, 3);
    EXPECT_EQ(p0.padding.length, 1);
    EXPECT_EQ(p0.endBlock, 4);  // found while partition 1 was current: recorded for both
    EXPECT_EQ(p0.endPresent, 1);
    EXPECT_EQ(p0.rom.start + p0.chunk.start + p0.uart.start + p0.i2c.start + p0.encapsulation.start, 0);
    const SfsPartitionLayout& p1 = info.partitions[1];
    // Partition 1 is computed, not found: image 2 + 2 = 4 and padding 3 + 2 = 5. Block 5 lies past
    // the end of this five-block file, and block 4 holds the END item.
    EXPECT_EQ(p1.image.start, 4);
    EXPECT_EQ(p1.image.length, 1);
    EXPECT_EQ(p1.padding.start, 5);
    EXPECT_EQ(p1.padding.length, 1);
    EXPECT_EQ(p1.endBlock, 4);
    EXPECT_EQ(p1.endPresent, 1);
    for (const SfsItemRange* missing : {&p1.rom, &p1.chunk, &p1.uart, &p1.i2c, &p1.encapsulation})
        EXPECT_EQ(missing->start, 2);  // not found in partition 0: 0 moved by the partition size
    EXPECT_EQ(info.protectedFileCount, 0u);

    // One bit anywhere in either CRC range makes the image invalid.
    for (const std::size_t at : {std::size_t{100}, std::size_t{4096 + 4095}, std::size_t{2 * 4096 + 2000},
                                 std::size_t{3 * 4096 + 6}}) {
        std::vector<std::uint8_t> bad = file;
        // The positions hit header 0, the last byte of header 1's correcting word, the image
        // payload, and byte 6 of the padding block, which is still among the eight bytes covered
        // there.
        bad[at] ^= 0x10;
        EXPECT_EQ(Parse(bad, nullptr), kCapeInvalidImage) << at;
    }
}

// Every start of partition 1 is partition 0's plus the partition size, found or not: a missing
// item must not leave partition 1 pointing at block 0 of the active partition.
TEST_F(SfsImageTest, DerivedSecondPartitionMovesEveryStartByThePartitionSize) {
    SfsBuildOptions o = UpdateImage();
    // Leaves the chunk and the bootloaders out of the image, so their starts in partition 0 stay 0
    // and partition 1 must hold 0 plus the partition size.
    o.chunkBlocks = 0;
    o.bootloaders = false;
    SfsBuildLayout L;
    SfsImageInfo info;
    ASSERT_EQ(Parse(Build(o, &L), &info), kOk);
    const SfsPartitionLayout& p1 = info.partitions[1];
    EXPECT_EQ(p1.chunk.start, L.partitionSize);
    EXPECT_EQ(p1.rom.start, L.partitionSize);
    EXPECT_EQ(p1.uart.start, L.partitionSize);
    EXPECT_EQ(p1.i2c.start, L.partitionSize);
    EXPECT_EQ(p1.image.start, L.image + L.partitionSize);
}

TEST_F(SfsImageTest, RenoWordsWinOverValidHudsonWords) {
    SfsBuildOptions o = UpdateImage();
    o.version = 0x00031234;
    std::vector<std::uint8_t> image = Build(o);
    // The and of four bytes is 0xFF just when all four are 0xFF, the mark of an invalid word. Both
    // Hudson words must be valid here, or the choice of Reno would not show any precedence.
    ASSERT_NE(image[16] & image[17] & image[18] & image[19], 0xFF);  // Hudson's version word is valid too
    ASSERT_NE(image[20] & image[21] & image[22] & image[23], 0xFF);
    SfsImageInfo info;
    ASSERT_EQ(Parse(image, &info), kOk);
    EXPECT_EQ(info.flags & (kSfsImageReno | kSfsImageHudson), kSfsImageReno);
    EXPECT_EQ(info.version, 0x00031234u);
    EXPECT_TRUE(Logged("  HandleImageFile: Reno SFS"));
    EXPECT_FALSE(Logged("Hudson SFS"));
}

TEST_F(SfsImageTest, HeaderWordsOfEachVariant) {
    std::uint8_t h[64];
    // Each byte holds its own offset, so an extracted value shows where it was read: 0x1F1E1D1C
    // comes from bytes 28 to 31.
    for (int i = 0; i < 64; ++i) h[i] = static_cast<std::uint8_t>(i);
    const std::uint8_t tag[4] = {'S', 'F', 'S', 'E'};
    std::copy(tag, tag + 4, h);
    SfsHeaderInfo info;
    ASSERT_EQ(ExtractSfsHeaderInfo(h, &info), kOk);  // bytes 28..35 are not 0xFF: Reno
    EXPECT_EQ(info.isReno, 1u);
    EXPECT_EQ(info.version, 0x1F1E1D1Cu);
    // Reno's eight words are consecutive from byte 12: word 0 is 0x0D0C and word 7, from bytes 26
    // and 27, is 0x1B1A.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(info.words[i], (13 + 2 * i) << 8 | (12 + 2 * i)) << i;

    // Bytes 32 to 35 stay valid, so one invalid word of the pair is enough to rule Reno out.
    std::fill(h + 28, h + 32, 0xFF);  // Reno word at 28 invalid: Hudson
    ASSERT_EQ(ExtractSfsHeaderInfo(h, &info), kOk);
    EXPECT_EQ(info.isHudson, 1u);
    EXPECT_EQ(info.isReno, 0u);
    EXPECT_EQ(info.version, 0x13121110u);
    // Hudson's words are not in file order: they come from offsets 12, 10, 24 and 26, and the
    // remaining four are 0.
    const std::uint16_t hudson[8] = {0x0D0C, 0x0B0A, 0x1918, 0x1B1A, 0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(info.words[i], hudson[i]) << i;

    // The Hudson word at 16 is still valid; the one at 20 alone rules this variant out.
    std::fill(h + 20, h + 24, 0xFF);  // neither variant
    EXPECT_EQ(ExtractSfsHeaderInfo(h, &info), kCapeInvalidImage);
    EXPECT_EQ(info.version, 0u);  // cleared
    h[3] = 'A';
    EXPECT_EQ(ExtractSfsHeaderInfo(h, &info), kCapeInvalidImage);
    EXPECT_EQ(ExtractSfsHeaderInfo(nullptr, &info), kInvalidParameter);
    EXPECT_EQ(ExtractSfsHeaderInfo(h, nullptr), kInvalidParameter);
}

TEST_F(SfsImageTest, InvalidHeadersGive49) {
    struct Case {
        const char* what;
        std::size_t at;
        std::vector<std::uint8_t> bytes;
    };
    const std::vector<std::uint8_t> ff4(4, 0xFF);
    // The second case overwrites bytes 16 to 35, which covers the Hudson words at 16 and 20 and
    // the Reno words at 28 and 32.
    const Case cases[] = {
        {"block 0 untagged (block 1 still a header)", 3, {'A'}},
        {"Reno and Hudson words both invalid", 16, std::vector<std::uint8_t>(20, 0xFF)},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> image = Build(UpdateImage());
        std::copy(c.bytes.begin(), c.bytes.end(), image.begin() + c.at);
        SfsImageInfo info;
        EXPECT_EQ(Parse(image, &info), kCapeInvalidImage) << c.what;
        // A CRC mismatch returns the same code, so the code alone does not show that the headers
        // were refused; the flags and the log are checked as well.
        EXPECT_EQ(info.flags, 0u) << c.what;
        EXPECT_FALSE(Logged("HandleImageFile: version")) << c.what;
    }
}

TEST_F(SfsImageTest, CrcCoversHeaderAndRangeUpToThePaddingOnly) {
    SfsBuildLayout L;
    const std::vector<std::uint8_t> good = Build(UpdateImage(), &L);
    struct Case {
        const char* what;
        std::size_t at;
        ResultCode rc;
    };
    // The cases mark the edges of the range. Byte 7 of the padding block is the last one covered
    // and byte 8 the first one outside, and a change in either header block is caught by that
    // partition's own CRC.
    const Case cases[] = {
        {"header 0 tail", At(0, 3000), kCapeInvalidImage},
        {"header 1 tail", At(1, 3000), kCapeInvalidImage},
        {"image payload", At(L.image + 1, 17), kCapeInvalidImage},
        {"file payload", At(L.files[0], 100), kCapeInvalidImage},
        {"padding length's spare bytes", At(L.padding, 7), kCapeInvalidImage},
        {"padding beyond its first 8 bytes", At(L.padding, 8), kOk},
        {"storage file after the padding", At(L.storageFiles[0], 20), kOk},
    };
    for (const Case& c : cases) {
        // Starts from the intact image each time, so a single flipped bit is the sole difference.
        std::vector<std::uint8_t> image = good;
        image[c.at] ^= 0x01;
        SfsImageInfo info;
        EXPECT_EQ(Parse(image, &info), c.rc) << c.what;
        EXPECT_TRUE(Logged("HandleImageFile: is partial: 0x1")) << c.what;  // summary written either way
    }
}

TEST_F(SfsImageTest, CrcRangeOutsideTheFileIsInvalidAndNeverReadOutside) {
    SfsBuildLayout L;
    std::vector<std::uint8_t> image = Build(UpdateImage(), &L);
    // Exact-size copies: a read past their end would be caught by the address sanitizer.
    std::vector<std::uint8_t> exact(image.begin(), image.end());
    // A first block of 0xFFFF lies far past the file, and adding the size to it would not fit in
    // 16 bits. The next two calls start inside the file but run past its end, the second because
    // the stated size is cut to two blocks.
    EXPECT_EQ(CheckSfsPartitionCrc(0, 0xFFFF, 10, exact.data(), exact.size()), kCapeInvalidImage);
    EXPECT_EQ(CheckSfsPartitionCrc(0, L.fileBlocks - 1, 1000, exact.data(), exact.size()), kCapeInvalidImage);
    EXPECT_EQ(CheckSfsPartitionCrc(1, 1, 40, exact.data(), 2 * kSfsBlockSize), kCapeInvalidImage);
    EXPECT_EQ(CheckSfsPartitionCrc(1, 0, 0, exact.data(), kSfsBlockSize), kCapeInvalidImage);  // no header block 1
    EXPECT_EQ(CheckSfsPartitionCrc(2, 1, 40, exact.data(), exact.size()), kInvalidParameter);
    EXPECT_EQ(CheckSfsPartitionCrc(0, 1, 40, nullptr, 0), kInvalidParameter);

    // The padding gone: the range runs to the end of the file and beyond.
    Put32(image, At(L.padding), 0);
    EXPECT_EQ(ForceSfsImageCrc(&image), kCapeInvalidImage);
    SfsImageInfo info;
    EXPECT_EQ(Parse(image, &info), kCapeInvalidImage);
    // Partition area moved past the file.
    image = Build(UpdateImage());
    // Bytes 44 and 46 of header 0 hold the first and last block of the partition area.
    Put16(image, 44, 4000);
    Put16(image, 46, 4100);
    EXPECT_EQ(Parse(image, &info), kCapeInvalidImage);
}

// Only blocks 0 to 4095 can be read: a larger image is refused with 12 by its size, before any
// block of it is read, and the record says nothing of it.
TEST_F(SfsImageTest, MoreThan4096BlocksIsRefusedWith12BeforeAnyBlockIsRead) {
    SfsBuildOptions o;
    o.headers = 1;
    o.full = true;
    o.sfsSize = 4096;
    o.imageBlocks = 4000;
    std::vector<std::uint8_t> image = Build(o);
    ASSERT_EQ(image.size(), 4096u * kSfsBlockSize);
    SfsImageInfo info;
    ASSERT_EQ(Parse(image, &info), kOk);
    image.resize(image.size() + kSfsBlockSize, 0);
    EXPECT_EQ(Parse(image, &info), kInvalidParameter);
    EXPECT_TRUE(Logged("HandleImageFile: image larger than 4096 blocks (blocks): 0x1001 (4097)"));
    EXPECT_FALSE(Logged("opening file"));
    EXPECT_FALSE(Logged("Reading block"));
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(info.headerCount, 0u);
}

// A file that is no whole number of blocks answers 31 whatever the reason, as callers expect;
// the log line says which it is.
TEST_F(SfsImageTest, FilesThatAreNoImageSayWhyIn31sLogLine) {
    Write(std::vector<std::uint8_t>(4096 + 100, 0), "cut.sfs");
    Write({}, "empty.sfs");
    fs::create_directory(dir / "folder.sfs");
    const struct {
        std::string name;
        std::string says;
    } cases[] = {
        {"missing.sfs", "ERROR(00000002): HandleImageFile: no such image file"},
        {"folder.sfs", "ERROR(00000005): HandleImageFile: cannot open the image file (not a regular file, or no access)"},
        {"empty.sfs", "HandleImageFile: empty image file"},
        {"cut.sfs", "HandleImageFile: image truncated at (bytes): 0x1064 (4196)"},
    };
    for (const auto& c : cases) {
        lines.clear();
        EXPECT_EQ(HandleImageFile(PathOf(c.name).c_str(), nullptr), kPatchConflictsEepromSize) << c.name;
        EXPECT_TRUE(Logged(c.says)) << c.name;
        EXPECT_FALSE(Logged("opening file")) << c.name;
    }
}

TEST_F(SfsImageTest, ItemLengthsThatWouldStallOrWrapTheScanAreInvalid) {
    SfsBuildLayout L;
    const std::vector<std::uint8_t> good = Build(UpdateImage(), &L);
    // The zero-length case relies on this: stepping one block on is then the same as stepping by
    // the true length, so the scan stays aligned with the END block.
    ASSERT_EQ(L.storageFileLengths[0], 1);
    // Added to the block position, 0 would keep the scan in place and 0xFFFF would wrap a 16-bit
    // position.
    for (std::uint16_t length : {std::uint16_t{0}, std::uint16_t{0xFFFF}}) {
        // The storage file lies after the CRC range, so the image still passes its CRC.
        std::vector<std::uint8_t> image = good;
        Put16(image, At(L.storageFiles[0], 4), length);
        SfsImageInfo info;
        EXPECT_EQ(Parse(image, &info), kCapeInvalidImage) << length;
        EXPECT_TRUE(Logged("HandleImageFile: invalid item length")) << length;
        // A zero length steps one block on and still reaches the END block behind it.
        EXPECT_EQ(info.partitions[0].endPresent, length == 0 ? 1u : 0u) << length;
    }
    // Inside the CRC range, with the CRC made right again: the scan goes on to the chunk after it.
    std::vector<std::uint8_t> image = good;
    Put16(image, At(L.image, 4), 0);
    // Without this the parse would fail on its CRC, with the same code, and the test would not
    // show that the length is what was refused.
    ASSERT_EQ(ForceSfsImageCrc(&image), kOk);
    SfsImageInfo info;
    EXPECT_EQ(Parse(image, &info), kCapeInvalidImage);
    // Reaching the chunk and the END block shows that the bad length is remembered as an error
    // while the scan goes on.
    EXPECT_EQ(info.partitions[0].chunk.start, L.chunk);
    EXPECT_EQ(info.partitions[0].endBlock, L.end);
}

TEST_F(SfsImageTest, ExtraAndTemporaryHeadersAreLoggedAndSkipped) {
    SfsBuildOptions o = UpdateImage();
    o.storageFiles = {File("ONE ", 1), File("TWO ", 1), File("THRE", 1)};
    SfsBuildLayout L;
    std::vector<std::uint8_t> image = Build(o, &L);
    // Replaces the tags of the first two storage files. Both lie after the padding, so the
    // partition CRCs still hold, and the third file must be the one that is counted as protected.
    Put32(image, At(L.storageFiles[0]), kSfsTagHeader);
    Put32(image, At(L.storageFiles[1]), kSfsTagTempHudson);
    SfsImageInfo info;
    ASSERT_EQ(Parse(image, &info), kOk);
    EXPECT_TRUE(Logged("HandleImageFile: More than 2 headers found: 0x1 (1)"));
    EXPECT_TRUE(Logged("HandleImageFile: Unexpected header found: 0x1 (1)"));
    EXPECT_TRUE(Logged("  HandleImageFile: MAGIC: SFS@"));
    EXPECT_EQ(info.headerCount, 2u);
    EXPECT_EQ(info.protectedFileCount, 1u);
    EXPECT_EQ(info.firstProtectedFileBlock, L.storageFiles[2]);
    EXPECT_EQ(info.partitions[0].endBlock, L.end);
}

TEST_F(SfsImageTest, FullTwoPartitionImageProtectsOnlyFilesAfterTheLastPadding) {
    SfsBuildOptions o = UpdateImage();
    o.full = true;
    o.variant = SfsVariant::kHudson;
    SfsBuildLayout L;
    SfsImageInfo info;
    ASSERT_EQ(Parse(Build(o, &L), &info), kOk);
    EXPECT_TRUE(Logged("  HandleImageFile: Encapsulated FILE block"));
    // Both partitions are in the file and scanned, each with its two encapsulated files. The
    // padding of partition 0 must not end the encapsulated region, or partition 1's files would
    // count as protected.
    EXPECT_EQ(info.partitions[0].fileCount, 2u);
    EXPECT_EQ(info.partitions[1].fileCount, 2u);
    EXPECT_EQ(info.protectedFileCount, 1u);
    EXPECT_EQ(info.firstProtectedFileBlock, L.storageFiles[0]);
    // Bootloader copies in partition 1 sit at other blocks than the header names: ROM for Hudson.
    EXPECT_EQ(info.partitions[1].rom.start, L.i2c + L.partitionSize);
}

TEST_F(SfsImageTest, ReadImageFileBlockChecksArgumentsAndShortReads) {
    // One full block and 100 bytes more: block 0 reads completely and block 1 comes up short.
    std::u16string path = Write(std::vector<std::uint8_t>(kSfsBlockSize + 100, 0x5A));
    std::FILE* f = os::Current().OpenFile(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<std::uint8_t> buffer(kSfsBlockSize);
    EXPECT_EQ(ReadImageFileBlock(nullptr, 0, buffer.data(), kSfsBlockSize), kInvalidParameter);
    EXPECT_EQ(ReadImageFileBlock(f, 0, nullptr, kSfsBlockSize), kInvalidParameter);
    // 4096 is the first block number out of range; the call after it offers a buffer one byte too
    // small for a block.
    EXPECT_EQ(ReadImageFileBlock(f, 4096, buffer.data(), kSfsBlockSize), kInvalidParameter);
    EXPECT_EQ(ReadImageFileBlock(f, 0, buffer.data(), kSfsBlockSize - 1), kInvalidParameter);
    lines.clear();
    EXPECT_EQ(ReadImageFileBlock(f, 0, buffer.data(), kSfsBlockSize), kOk);
    EXPECT_EQ(buffer[4095], 0x5A);
    EXPECT_TRUE(Logged("Reading block at offset: 0x0 (0) -> 0x0 (0)"));
    EXPECT_EQ(ReadImageFileBlock(f, 1, buffer.data(), kSfsBlockSize), kFileReadError);
    EXPECT_TRUE(Logged("Reading block at offset: 0x1 (1) -> 0x1000 (4096)"));
    EXPECT_TRUE(Logged("ReadImageFileBlock::fread bytes read: 0x64 (100)"));
    std::fclose(f);

    EXPECT_EQ(GetImageFileSize(path.c_str()), kSfsBlockSize + 100);
    std::u16string missing = PathOf("none");
    // Missing files and null paths both give 0, so the result alone cannot tell them from an empty
    // file.
    EXPECT_EQ(GetImageFileSize(missing.c_str()), 0u);
    EXPECT_EQ(GetImageFileSize(nullptr), 0u);
}

TEST(SfsBuilder, RefusesOptionsThatCannotMakeAValidImage) {
    struct Case {
        const char* what;
        // A plain function pointer is enough, because the lambdas in the table capture nothing.
        void (*edit)(SfsBuildOptions&);
    };
    const Case cases[] = {
        {"three headers", [](SfsBuildOptions& o) { o.headers = 3; }},
        {"two headers in the old layout", [](SfsBuildOptions& o) { o.version = 0x00020000; }},
        {"FILE ID too short", [](SfsBuildOptions& o) { o.files = {File("AB", 1)}; }},
        {"FILE ID outside the 6-bit codes", [](SfsBuildOptions& o) { o.files = {File("abcd", 1)}; }},
        {"no image", [](SfsBuildOptions& o) { o.imageBlocks = 0; }},
        {"partition too small", [](SfsBuildOptions& o) { o.partitionSize = 3; }},
        {"more than 4096 blocks", [](SfsBuildOptions& o) { o.full = true; o.sfsSize = 4097; }},
    };
    for (const Case& c : cases) {
        // Each case changes fresh default options, which build successfully further down, so the
        // edit is what causes the refusal.
        SfsBuildOptions o;
        c.edit(o);
        std::vector<std::uint8_t> image;
        EXPECT_EQ(BuildSfsImage(o, &image), kInvalidParameter) << c.what;
    }
    EXPECT_EQ(BuildSfsImage(SfsBuildOptions{}, nullptr), kInvalidParameter);

    // A partial image exactly as long as its file system would read as a full one.
    SfsBuildOptions o;
    SfsBuildLayout L;
    std::vector<std::uint8_t> image;
    ASSERT_EQ(BuildSfsImage(o, &image, &L), kOk);
    // Setting the file system size to the length just built keeps the image marked partial while
    // its length says full, so the builder must refuse it.
    o.sfsSize = L.fileBlocks;
    EXPECT_EQ(BuildSfsImage(o, &image), kInvalidParameter);
}

TEST(SfsBuilder, ExplicitContentsLandAfterTheFileHeaderAndSeedsChangeThePayload) {
    SfsBuildOptions o;
    SfsBuildFile f;
    f.id = "DATA";
    f.contents = {1, 2, 3, 4, 5};
    o.files = {f};
    std::vector<std::uint8_t> a, b;
    SfsBuildLayout L;
    ASSERT_EQ(BuildSfsImage(o, &a, &L), kOk);
    const std::size_t at = At(L.files[0]);
    // The file's block starts with a 12-byte header; the contents follow at byte 12.
    EXPECT_EQ(std::vector<std::uint8_t>(a.begin() + at + 12, a.begin() + at + 17), f.contents);
    // The ID word sits at bytes 8 to 11, low byte first. Four 6-bit codes take 24 bits, which
    // leaves this lowest byte 0.
    EXPECT_EQ(a[at + 8] & 0xFF, 0);  // FILE ID: bits 8..31 only
    o.seed = 2;
    ASSERT_EQ(BuildSfsImage(o, &b), kOk);
    EXPECT_EQ(a.size(), b.size());
    // The seed changes payload bytes but not the layout, so the sizes agree while the images
    // differ.
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quillon
