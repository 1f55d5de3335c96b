// SPDX-License-Identifier: MIT
// s37 check and ptc info, and S37 files written by an independent peer (srec_cat of the Debian
// package srecord, installed by scripts/deps.sh): read back into chunks equal to the binaries
// they were made from, accepted by the tool, and refused at the line where one byte changed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "formats/s37_records.h"
#include "formats/s37_text.h"
#include "run_tool.h"

namespace quillon::cli {
namespace {

namespace fs = std::filesystem;

// The tests feed small patch files to the tool and compare its text and JSON reports with values
// worked out by hand. The last test makes its input with srec_cat: random ranges are written as
// binaries, joined into one S37 file, read back through HandleS37Records and compared byte for
// byte, then one digit is changed and both the library and the tool must name that line. Write
// puts every input into a folder that belongs to the one test and goes away with it.
class PatchTool : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("quillon_patch_cli_" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    // Binary mode keeps line ends and raw bytes exactly as given. The unnamed stream closes at the
    // end of its statement, so the file is complete when its path is returned, and an existing
    // file of that name is replaced.
    std::string Write(const std::string& name, const std::string& text) const {
        std::ofstream(dir / name, std::ios::binary) << text;
        return (dir / name).string();
    }
    fs::path dir;
};

TEST_F(PatchTool, S37CheckReportsRecordsAndChunks) {
    // The count 09 covers four address bytes, four data bytes and the checksum. The first two
    // records touch (0x1000 to 0x1003, then 0x1004 to 0x1007) and so form one chunk of 8; the
    // third stands alone.
    const std::string file = Write("a.s37", "S30900001000AABBCCDDD8\nS30900001004AABBCCDDD4\nS30600002000AA2F\nS70500000000FA\n");
    Outcome o = RunTool({"s37", "check", file, "--chunks"});
    EXPECT_EQ(o.status, kExitOk);
    EXPECT_NE(o.out.find("S3 records: 3\nS7 records: 1\nPayload bytes: 9\nHighest address: 0x2000\n"), std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("Chunks: 2\n  start 0x1000, length 8\n  start 0x2000, length 1\n"), std::string::npos) << o.out;
    o = RunTool({"--json", "s37", "check", file, "--chunks"});
    EXPECT_EQ(o.out,
              "{\"result\":\"OK\",\"s3Records\":3,\"s7Records\":1,\"payloadBytes\":9,\"highestAddress\":\"0x2000\","
              "\"chunks\":[{\"start\":4096,\"length\":8},{\"start\":8192,\"length\":1}]}\n");

    const std::string bad = Write("b.s37", "S30900001000AABBCCDDD8\nS30900001004AABBCCDDEE\n");
    o = RunTool({"--json", "s37", "check", bad});
    EXPECT_EQ(o.status, kExitDeviceFailure);
    EXPECT_EQ(o.out, "{\"result\":null,\"line\":2,\"errors\":{\"result\":{\"code\":30,\"message\":\"Invalid patch file\"}}}\n");
    // The true last address of a record that runs past 0xFFFFFFFF.
    const std::string top = Write("top.s37", testing_support::S3Record(0xFFFFFFFE, {1, 2, 3, 4}) + "\n");
    // Four bytes from 0xFFFFFFFE end at 0xFFFFFFFE + 3 = 0x100000001, which does not fit in 32
    // bits.
    EXPECT_NE(RunTool({"s37", "check", top}).out.find("Highest address: 0x100000001\n"), std::string::npos);
    EXPECT_NE(RunTool({"ptc", "info", top}).out.find("Highest address: 0x100000001\n"), std::string::npos);
    // A misspelt option is refused, not ignored.
    EXPECT_EQ(RunTool({"s37", "check", file, "--chunk"}).status, kExitUsage);
    EXPECT_EQ(RunTool({"s37", "check"}).status, kExitUsage);
}

TEST_F(PatchTool, PtcInfoShowsTheAnalysis) {
    // Layout version 1 ("s" at 41), vendor 0x1209, serial-number string at 0x40 of length 6,
    // and a signature record for the ZO2076v.
    std::string image(64, '\0');
    image[41] = 's';
    image[42] = 1;
    // The low byte comes first: 09 12 reads as 0x1209.
    image[44] = 0x09;
    image[45] = 0x12;
    image[56] = 0x40;
    std::string lines;
    auto record = [&](std::uint32_t address, const std::string& data) {
        lines += testing_support::S3Record(address, std::vector<std::uint8_t>(data.begin(), data.end())) + "\n";
    };
    record(0, image.substr(0, 32));
    record(32, image.substr(32));
    // The literal is split because \x03A would be read as a single hex escape. The length 6 is
    // given because the text holds zero bytes, where a plain C string would end.
    record(0x40, std::string("\x06\x03" "A\0B\0", 6));
    record(0x1F00, "CX5");
    const std::string plain = Write("p.ptc", lines);
    Outcome o = RunTool({"--json", "ptc", "info", plain});
    EXPECT_EQ(o.status, kExitOk);
    // The payload is 32 + 32 + 6 + 3 = 73 bytes, and the last of them lies at 0x1F00 + 2. The
    // range 64 to 69 is the six-byte string at 0x40.
    EXPECT_EQ(o.out,
              "{\"result\":\"OK\",\"s3Records\":4,\"s7Records\":0,\"payloadBytes\":73,\"highestAddress\":\"0x1F02\","
              "\"magicCount\":0,\"deviceType\":\"ZO2076v\",\"fileType\":\"ZO2076v patch\",\"layoutVersion\":1,"
              "\"layoutSignature\":\"0x73\",\"vendorId\":\"0x1209\",\"productId\":\"0x0\",\"revisionId\":\"0x0\","
              "\"serialNumberAddress\":\"0x40\",\"serialNumberLength\":6,\"protectedRanges\":[{\"first\":43,\"last\":43},"
              "{\"first\":56,\"last\":57},{\"first\":64,\"last\":69},{\"first\":0,\"last\":2}]}\n");

    // A container: both partitions by default, one when asked.
    const std::string container = Write("c.xptc", "<Partition1>\n<PTC>\nS30500001000EA\n</PTC>\n<Partition2>\n<PTC>\n" +
                                                      lines + "</PTC>\n");
    // Partition 1 has one record and partition 2 has four, so the counts 5, 1 and 4 tell which
    // parts were read. The single record has count 05, address and checksum only, and carries no
    // data.
    o = RunTool({"ptc", "info", container});
    EXPECT_NE(o.out.find("S3 records: 5\n"), std::string::npos) << o.out;
    o = RunTool({"ptc", "info", container, "--partition", "1"});
    EXPECT_NE(o.out.find("S3 records: 1\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Protected ranges: 0\n"), std::string::npos) << o.out;
    o = RunTool({"ptc", "info", container, "--partition", "2"});
    EXPECT_NE(o.out.find("S3 records: 4\n"), std::string::npos) << o.out;
    EXPECT_EQ(RunTool({"ptc", "info", container, "--partition", "3"}).status, kExitUsage);
    // A partition heading with no patch after it is a bad file (error 30), whereas asking for
    // partition 3 above is a usage error.
    o = RunTool({"ptc", "info", Write("empty.xptc", "<Partition1>\n")});
    EXPECT_EQ(o.status, kExitDeviceFailure);
    EXPECT_NE(o.err.find("error 30"), std::string::npos) << o.err;
}

// --- the peer's files -------------------------------------------------------------------------

bool PeerAvailable() { return std::system("command -v srec_cat >/dev/null 2>&1") == 0; }

struct PeerCase {
    std::vector<std::pair<std::uint32_t, std::size_t>> ranges;  // address, bytes
    // Data bytes per record, handed to srec_cat as -obs.
    int recordBytes;
};

TEST_F(PatchTool, PeerFilesReadBackAsTheirBinaries) {
#ifdef _WIN32
    GTEST_SKIP() << "the peer runs in the Linux suite (srec_cat is a Debian program)";
#endif
    if (!PeerAvailable()) {
        const char* ci = std::getenv("CI");
        // On CI a missing srec_cat fails the test, so that the comparison cannot drop out
        // unnoticed; elsewhere it is skipped.
        if (ci && std::string(ci) == "true") FAIL() << "srec_cat is missing: run scripts/deps.sh";
        GTEST_SKIP() << "srec_cat (Debian package srecord) not installed";
    }
    // Ranges are in rising address order with gaps between them, so each must come back as its own
    // chunk, in this order. The record size 250 fills the count byte (250 + 4 + 1 = 255), and the
    // range at 0xFFFFF000 ends on the last 32-bit address.
    const PeerCase cases[] = {
        {{{0x0, 1000}}, 16},
        {{{0x12345, 4099}}, 32},
        {{{0x1000, 77}, {0x8000, 513}}, 250},
        {{{0x7FFFFE00, 300}, {0x80000000, 20}, {0xFFFFF000, 4096}}, 1},
        {{{0x20, 3}}, 64},
    };
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(20261224);
    int n = 0;
    for (const PeerCase& c : cases) {
        const std::string name = "peer" + std::to_string(n++);
        std::string command = "srec_cat";
        std::vector<std::vector<std::uint8_t>> binaries;
        for (std::size_t r = 0; r < c.ranges.size(); ++r) {
            std::vector<std::uint8_t> bytes(c.ranges[r].second);
            for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random());
            const std::string bin = Write(name + "_" + std::to_string(r) + ".bin", std::string(bytes.begin(), bytes.end()));
            command += " '" + bin + "' -binary -offset " + std::to_string(c.ranges[r].first);
            binaries.push_back(std::move(bytes));
        }
        const std::string s37 = (dir / (name + ".s37")).string();
        // Four-byte addresses force S3 records. With the header and data count disabled and a
        // start address given, the file is S3 lines with one S7 at the end, which the choice of a
        // line to change relies on.
        command += " -o '" + s37 + "' -motorola -address-length=4 -obs=" + std::to_string(c.recordBytes) +
                   " -disable=header -disable=data-count -execution-start-address=0";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;

        S37ChunkBuffer chunks;
        const std::u16string wide = fs::path(s37).u16string();
        ASSERT_EQ(HandleS37Records(kS37ChunkMode, wide.c_str(), nullptr, 0, &chunks, sizeof chunks), kOk) << name;
        // This must stop the test on a mismatch, since the loop below follows next once for each
        // range.
        ASSERT_EQ(chunks.chunkCount, c.ranges.size()) << name;
        const S37Chunk* chunk = chunks.bufferStart;
        for (std::size_t r = 0; r < c.ranges.size(); ++r, chunk = chunk->next) {
            EXPECT_EQ(chunk->startAddress, c.ranges[r].first) << name;
            // The length is settled first because std::equal gets no end for the chunk's data.
            ASSERT_EQ(chunk->length, binaries[r].size()) << name;
            // A chunk's bytes follow its S37Chunk header directly in memory.
            const auto* data = reinterpret_cast<const std::uint8_t*>(chunk) + sizeof(S37Chunk);
            EXPECT_TRUE(std::equal(binaries[r].begin(), binaries[r].end(), data)) << name << " range " << r;
        }
        // The chunks are the caller's to free, and data points into them, so this comes after the
        // last comparison.
        FreeS37Chunks(&chunks);
        EXPECT_EQ(RunTool({"s37", "check", s37}).status, kExitOk) << name;

        // One data digit changed in the middle record: refused at that line.
        std::vector<std::string> lines;
        {
            std::ifstream in(s37);
            for (std::string l; std::getline(in, l);) lines.push_back(l);
        }
        ASSERT_GE(lines.size(), 2u);
        const std::size_t target = (lines.size() - 1) / 2;  // an S3 record (the last line is S7)
        std::string& line = lines[target];
        ASSERT_EQ(line.compare(0, 2, "S3"), 0);
        // Two characters of type, two of count and eight of address put the first data digit at
        // index 12. The checksum stays as it was, and a change in one digit always alters the
        // sum's low byte, so the record can no longer match.
        line[12] = line[12] == '0' ? '1' : '0';
        std::string text;
        for (const std::string& l : lines) text += l + "\n";
        const std::string changed = Write(name + "_changed.s37", text);
        S37ReadSummary summary;
        // Mode 0 with no buffer only checks the file; the summary brings back the line that
        // failed.
        EXPECT_EQ(HandleS37Records(0, fs::path(changed).u16string().c_str(), nullptr, 0, nullptr, 0, &summary),
                  kInvalidPatchFile);
        EXPECT_EQ(summary.failedLine, target + 1) << name;
        const Outcome o = RunTool({"s37", "check", changed});
        EXPECT_EQ(o.status, kExitDeviceFailure) << name;
        EXPECT_NE(o.out.find("Line: " + std::to_string(target + 1) + "\n"), std::string::npos) << o.out;
    }
}

}  // namespace
}  // namespace quillon::cli
