// SPDX-License-Identifier: MIT
// quillon trace decode on traces recorded from the simulated headset: an upgrade (CAPE frames)
// and a Tahiti download (the loader's mailbox messages), checked against the raw reports.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "temp_name.h"
#include "json_reader.h"
#include "run_tool.h"
#include "sim/machine.h"
#include "sim/models/memory_chip.h"
#include "sim/profiles.h"

namespace quillon::cli {
namespace {

namespace fs = std::filesystem;

// Compares what trace decode prints with a second, independent reading of the same trace. ReadRaw
// turns the lines into byte reports, from which IsCape and Word pick frames and fields, while
// DecodeJson runs the tool and splits its JSON lines into maps with JsonReader. The TraceDecode
// tests share two recordings made once for the suite and leave them unchanged; a damaged copy goes
// to a file of its own. The remaining tests record memory reports or write tiny traces by hand,
// malformed ones included.
struct RawReport {
    std::string dir;
    std::vector<std::uint8_t> bytes;
};

// The trace's reports, read independently of the decoder.
std::vector<RawReport> ReadRaw(const fs::path& path) {
    // Takes lines of time, interface, direction and hexadecimal bytes, and skips empty lines and
    // those starting with "#". It is meant for traces without failed transfers: an ERR line has no
    // hexadecimal fourth word, and stoul would throw on it.
    std::ifstream in(path);
    std::vector<RawReport> reports;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string t, iface, dir, hex;
        words >> t >> iface >> dir >> hex;
        RawReport r{dir, {}};
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) r.bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        reports.push_back(std::move(r));
    }
    return reports;
}

// A frame is 62 bytes: two leading bytes and room for 15 words of four.
bool IsCape(const RawReport& r) { return r.bytes.size() == 62 && r.bytes[0] == 1; }
// Word n starts at byte 2 + 4n, low byte first, so 00 00 AF 00 reads as 0x00AF0000. The report's
// length is not checked here, so callers test IsCape first.
std::uint32_t Word(const RawReport& r, int n) {
    const std::uint8_t* p = r.bytes.data() + 2 + 4 * n;
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Values are raw JSON text. Strings keep their quotes, which is why the tests compare with
// "\"cape\"", while numbers can go straight to stoul.
struct Record {
    std::map<std::string, std::string> top, details;
};

// Each output line is one JSON object. Its "details" member is an object too, which the first pass
// keeps as text and the second reads into its own map; if it is missing, the second pass fails and
// reports the line.
std::vector<Record> DecodeJson(const fs::path& trace) {
    Outcome o = RunTool({"--json", "trace", "decode", trace.string()});
    EXPECT_EQ(o.status, kExitOk) << o.err;
    std::vector<Record> records;
    std::istringstream lines(o.out);
    std::string line;
    while (std::getline(lines, line)) {
        Record r;
        EXPECT_TRUE(JsonReader(line).Document(&r.top)) << line;
        EXPECT_TRUE(JsonReader(r.top["details"]).Document(&r.details)) << line;
        records.push_back(std::move(r));
    }
    return records;
}

// Writes a command the way the decoder's JSON does, quotes included: 0xAF becomes "0x0AF". Even
// eight digits with quotes and the final NUL take 13 of the 16 characters.
std::string Hex3(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "\"0x%03X\"", v);
    return text;
}

class TraceDecode : public ::testing::Test {
protected:
    // Runs once for all tests of the fixture. The order matters: the image must be built before
    // the upgrade reads it, and the sample files before the Tahiti download does.
    static void SetUpTestSuite() {
        dir_ = quillon::testing::UniqueTempPath("quillon-trace-decode-");
        fs::create_directories(dir_);
        const std::string image = (dir_ / "fw.sfs").string();
        ASSERT_EQ(RunTool({"sfs", "build", image, "headset", "version=0x30001", "seed=5"}).status, kExitOk);
        Outcome up = RunTool({"--sim", "--trace", Upgrade().string(), "upgrade", image});
        ASSERT_EQ(up.status, kExitOk) << up.err;
        ASSERT_EQ(RunTool({"tahiti", "build-sample", dir_.string()}).status, kExitOk);
        Outcome t = RunTool({"--sim", "--trace", Tahiti().string(), "tahiti-download", (dir_ / "tahiti_loader.bin").string(),
                             (dir_ / "tahiti_image.img").string()});
        ASSERT_EQ(t.status, kExitOk) << t.err;
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }
    static fs::path Upgrade() { return dir_ / "upgrade.trace"; }
    static fs::path Tahiti() { return dir_ / "tahiti.trace"; }
    static fs::path dir_;
};
// The path is static because the suite's set-up and tear-down run without a fixture object.
fs::path TraceDecode::dir_;

TEST_F(TraceDecode, UpgradeTraceNamesEveryCapeCommandAndLosesNoReport) {
    const std::vector<RawReport> raw = ReadRaw(Upgrade());
    std::set<std::pair<std::string, std::string>> sent;  // (module word, command) as the decoder writes them
    std::set<std::uint32_t> commands;
    std::size_t requests = 0, polls = 0;
    for (const RawReport& r : raw) {
        if (!IsCape(r)) continue;
        if (r.dir == "OUT") {
            ++requests;
            // The command is the upper half of word 0 without its top bit: 0x00AF0000 gives 0x0AF.
            commands.insert(Word(r, 0) >> 16 & 0x7FFF);
        }
        if (r.dir == "GET") ++polls;
    }
    // An almost empty trace would make the comparisons below pass without proving anything, so the
    // test stops here.
    ASSERT_GT(commands.size(), 5u);

    std::set<std::uint32_t> decoded;
    std::size_t requestRecords = 0, pollsCounted = 0;
    for (Record& r : DecodeJson(Upgrade())) {
        if (r.top["protocol"] == "\"cape\"") {
            ++requestRecords;
            EXPECT_NE(r.details["name"], "null") << "unnamed: " << r.details["module"] << " " << r.details["command"];
            // A decoded command enters the set only if the raw trace has it too, so equal sets at
            // the end mean that every command sent was also decoded.
            for (std::uint32_t c : commands)
                if (r.details["command"] == Hex3(c)) decoded.insert(c);
        } else if (r.top["protocol"] == "\"cape-reply\"") {
            // The decoder joins repeated GET reports into one reply record and notes how many
            // there were. The sum over all records must equal the raw count, or a report was lost.
            pollsCounted += std::stoul(r.details["polls"]);
            EXPECT_TRUE(r.details["status"] == "0" || r.details["status"].front() == '-') << r.details["status"];
        } else {
            ADD_FAILURE() << "not a CAPE record: " << r.top["protocol"];
        }
    }
    EXPECT_EQ(requestRecords, requests);
    EXPECT_EQ(pollsCounted, polls);
    EXPECT_EQ(decoded, commands);

    // As text: the flash commands of an upgrade by name, the probe's refusal with its value.
    Outcome text = RunTool({"trace", "decode", Upgrade().string()});
    // The texts are matched in part: the erase line stops before the digits of its second value.
    // The refusal shows one value twice, as 0xFBDE is -1058 in signed 16 bits (65536 - 1058 =
    // 64478).
    for (const char* expected : {"CAPE system 0x00F SPI flash erase block: 0x0 0x", "CAPE system 0x00D SPI flash write data",
                                 "CAPE reply system 0x008 I2C configure channel: error -1058 (0xFBDE)"})
        EXPECT_NE(text.out.find(expected), std::string::npos) << expected;
}

TEST_F(TraceDecode, TahitiDownloadNamesEveryMailboxMessageWithItsChecksumVerdict) {
    std::vector<Record> records = DecodeJson(Tahiti());
    std::vector<int> sequences;
    std::set<std::string> names;
    std::size_t replies = 0;
    for (Record& r : records) {
        if (r.top["protocol"] == "\"tahiti-reply\"") ++replies;
        if (r.top["protocol"] != "\"tahiti-message\"") continue;
        EXPECT_EQ(r.details["checksumOk"], "true") << r.top["t_us"];
        sequences.push_back(std::stoi(r.details["sequence"]));
        names.insert(r.details["name"]);
    }
    // The loop over the sequence numbers proves nothing on an empty list, so a minimum is required
    // first.
    ASSERT_GT(sequences.size(), 5u);
    // Every message of the image phase is there: their sequence numbers count up from 0.
    for (std::size_t i = 0; i < sequences.size(); ++i) EXPECT_EQ(sequences[i], static_cast<int>(i));
    // Each message must have one reply record, so a reply that was dropped or counted twice shows
    // up here.
    EXPECT_EQ(replies, sequences.size());
    for (const char* name : {"\"get information\"", "\"set image type\"", "\"write sector\"", "\"finish\""})
        EXPECT_TRUE(names.count(name)) << name;

    // A changed checksum word in the first message's body: that message, and only it, is BAD.
    std::ifstream in(Tahiti());
    std::ostringstream changed;
    std::string line;
    bool done = false;
    while (std::getline(in, line)) {
        // The body of an 8-byte message: command 0x0D4 of 4 bytes at sub-address 4, the checksum.
        const std::size_t out = line.find(" OUT 0100");
        // The hexadecimal text starts 5 characters after the match, and two digits make a byte.
        // Digit 8 is therefore byte 4, the command half of word 0, and digit 28 is byte 14, the
        // start of words 3 and 4. The done flag limits the change to the first match.
        if (!done && out != std::string::npos && line.substr(out + 5 + 8, 4) == "d400" &&
            line.substr(out + 5 + 28, 16) == "0400000004000000") {
            // Digit 44 is the high digit of byte 22, where word 5 and with it the data begins.
            // Either replacement differs from the old digit.
            char& digit = line[out + 5 + 2 * 22];
            digit = digit == '0' ? '1' : '0';
            done = true;
        }
        changed << line << "\n";
    }
    // If no line matched, the copy would equal the original and the checks below would say nothing
    // about a bad checksum.
    ASSERT_TRUE(done);
    const fs::path corrupt = dir_ / "corrupt.trace";
    std::ofstream(corrupt) << changed.str();
    Outcome text = RunTool({"trace", "decode", corrupt.string()});
    const std::size_t bad = text.out.find("Tahiti message 0x00 get information, sequence 0, 8 bytes, checksum BAD (computed 0x");
    EXPECT_NE(bad, std::string::npos) << text.out.substr(0, 2000);
    std::size_t verdicts = 0;
    // Counting every BAD in the whole output shows that the damage does not spread to the verdicts
    // of later messages.
    for (std::size_t at = text.out.find("checksum BAD"); at != std::string::npos; at = text.out.find("checksum BAD", at + 1))
        ++verdicts;
    EXPECT_EQ(verdicts, 1u);
}

// The memory-access reports of the two report layouts: map B (legacy, report 4/5, address in
// bytes 3-4, length in byte 2) and map A (report 8/9, address in bytes 1-2, a checksum byte).
TEST(TraceDecodeMemory, RequestsAndAnswersOfBothReportLayouts) {
    // The profile has to be registered before --sim can name it. That works from a test because
    // RunTool runs the tool in the same process.
    sim::RegisterProfile("trace-map-a", [](sim::Machine& machine) {
        sim::MemoryChipIdentity identity;
        identity.firmwareName = u"TIKI_V01";
        machine.AddInterface(sim::MemoryChipInterface(std::make_shared<sim::MemoryChipModel>(3), identity));
    });
    const fs::path trace = quillon::testing::UniqueTempPath("quillon-trace-memory-");
    for (const char* profile : {"legacy", "trace-map-a"}) {
        SCOPED_TRACE(profile);
        ASSERT_EQ(RunTool({std::string("--sim=") + profile, "--trace", trace.string(), "info"}).status, kExitOk);
        std::size_t requests = 0, reads = 0, answers = 0, checksums = 0, rawOut = 0;
        // Each comparison adds 0 or 1, which gives the number of OUT reports to hold against the
        // decoded requests.
        for (const RawReport& r : ReadRaw(trace)) rawOut += r.dir == "OUT";
        for (Record& r : DecodeJson(trace)) {
            if (r.top["protocol"] == "\"memory\"") {
                ++requests;
                const bool isWrite = r.details["operation"] == "\"write\"";
                reads += !isWrite;
                // `info` only reads, apart from the write test that auto-configuration gives a
                // blank writable EEPROM at address 43.
                if (isWrite)
                    EXPECT_EQ(r.details["address"], "\"0x2B\"");
                else
                    EXPECT_EQ(r.details["operation"], "\"read\"");
                // The checksum member exists only for the layout that carries one. Counting it
                // lets the end of the loop require it on all map A requests and on none of the
                // legacy ones.
                if (r.details.count("checksumOk")) {
                    ++checksums;
                    EXPECT_EQ(r.details["checksumOk"], "true");
                }
            }
            answers += r.top["protocol"] == "\"memory-answer\"";
        }
        EXPECT_GT(requests, 0u);
        EXPECT_EQ(requests, rawOut);
        // The RU2070v family (legacy) leaves writes unanswered; map A answers every request.
        EXPECT_EQ(answers, std::string(profile) == "legacy" ? reads : requests);
        EXPECT_EQ(checksums, std::string(profile) == "legacy" ? 0u : requests);  // map A carries one
    }
    // The legacy chip's firmware version: 16 bytes at 0x1001, the answer's data from byte 1 on.
    ASSERT_EQ(RunTool({"--sim=legacy", "--trace", trace.string(), "info"}).status, kExitOk);
    // The legacy run was recorded again just above because the loop's last round used map A.
    Outcome text = RunTool({"trace", "decode", trace.string()});
    EXPECT_NE(text.out.find("if0 OUT  memory read type 1 (or 2, 4) at 0x1001, 16 bytes (command byte 0x00)\n"),
              std::string::npos) << text.out;
    // The 32 digits are the 16 bytes that the request asked for.
    EXPECT_NE(text.out.find("if0 IN   memory answer: 07020c00000000000000000000000000\n"), std::string::npos);
    fs::remove(trace);
}

TEST(TraceDecodeInput, SmallTracesAndMalformedOnes) {
    const fs::path path = quillon::testing::UniqueTempPath("quillon-trace-input-");
    const std::string frame = std::string("0100") + "0000af00" + "00232db3" + std::string(104, '0');  // reset, no payload
    const std::string pending = "0100" + std::string(120, '0');
    // I2C tunnel: configure channel 0 for the chip at 0x54 (two register bytes, 400 kHz).
    const std::string configure = std::string("0100") + "08000800" + "00232db3" + "00000000" + "00000000" + "02000000" +
                                  "01000000" + "54000000" + "00000000" + "02000000" + "801a0600" + std::string(40, '0');
    const struct {
        std::string body;
        int status;
        std::string expected;  // in the output (status 0) or in the error (status 2)
    } cases[] = {
        {"# quillon-trace 1\n1000 0 OUT " + frame + "\n2000 0 GET " + pending + "\n3000 0 GET " + pending + "\n", 0,
         "       3.000 ms  +    2.000  if0 GET  CAPE no reply after 2 polls"},
        {"# quillon-trace 1\n1000 0 OUT " + frame + "\n", 0, "       1.000 ms  +    0.000  if0 OUT  CAPE system 0x0AF reset: -"},
        {"# quillon-trace 1\n5000 1 ERR OUT 31\n", 0, "if1 OUT  failed OUT: Win32 error 31"},
        {"# quillon-trace 1\n1000 0 OUT " + configure + "\n", 0,
         "CAPE system 0x008 I2C configure channel: channel 0x0, option 0x0, write length 0x2, read length 0x1, "
         "address 0x54, address mode 0x0, register width 0x2, clock 0x61A80\n"},
        {"# quillon-trace 1\n1000 0 OUT 0801000000fc0000\n", 0,
         "memory read type 1 (or 2, 4) at 0x100, 1 bytes, checksum 0xFC BAD (computed 0xFB)"},
        {"# quillon-trace 1\n7000 1 IN 020102\n", 0, "if1 IN   report 0x02, 3 bytes: 020102"},
        {"1000 0 OUT 01\n", 2, "not an HID trace"},
        {"# quillon-trace 1\n1000 0 OUT 0g\n", 2, ":2: not hexadecimal: 0g"},
        {"# quillon-trace 1\n1000 0 OUT 012\n", 2, ":2: report bytes missing or of odd length"},
        {"# quillon-trace 1\n1000 OUT\n", 2, ":2: expected '<t_us> <if> <dir> <hex>'"},
        // Numbers are digits only, in range: no sign that would wrap them.
        {"# quillon-trace 1\n1000 0 OUT 01\n-5 0 OUT 01\n", 2, ":3: the time is not a number of microseconds: -5"},
        {"# quillon-trace 1\n1000 -1 OUT 01\n", 2, ":2: the interface is not a record index 0 to 5: -1"},
        {"# quillon-trace 1\n1000 6 OUT 01\n", 2, ":2: the interface is not a record index 0 to 5: 6"},
        {"# quillon-trace 1\n18446744073709551616 0 OUT 01\n", 2, ":2: the time is not a number of microseconds"},
        {"# quillon-trace 1\n1000 0 ERR OUT -31\n", 2, ":2: expected '<t_us> <if> ERR <dir> <win32-error>'"},
        // The VU20562-like RU2070v: the RU2070v's report id in the VU20562's 6-byte layout (its
        // reset writes 0x42 at 0x400, with a checksum).
        {"# quillon-trace 1\n1000 0 OUT 044400004276\n", 0,
         "memory write type 1 (or 2, 4) at 0x400, 1 bytes: 42, checksum 0x76 ok (command byte 0x44)"},
    };
    for (const auto& c : cases) {
        std::ofstream(path) << c.body;
        Outcome o = RunTool({"trace", "decode", path.string()});
        EXPECT_EQ(o.status, c.status) << c.body << o.out << o.err;
        EXPECT_NE((c.status == 0 ? o.out : o.err).find(c.expected), std::string::npos) << c.body << o.out << o.err;
    }
    fs::remove(path);
    Outcome missing = RunTool({"trace", "decode", path.string()});
    EXPECT_EQ(missing.status, kExitUsage);
    EXPECT_NE(missing.err.find("cannot read the trace file"), std::string::npos);
    EXPECT_EQ(RunTool({"trace", "show", path.string()}).status, kExitUsage);
}

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The decoder reads the trace as a stream: its memory does not grow with the trace. Here 120 000
// Tahiti window writes that never reach sub-address 0 are decoded in a child process whose
// address space may grow by 64 MiB at most.
TEST(TraceDecodeInput, MemoryDoesNotGrowWithTheTrace) {
    const fs::path path = quillon::testing::UniqueTempPath("quillon-trace-long-");
    {
        std::ofstream out(path);
        out << "# quillon-trace 1\n";
        char word[9];
        for (std::uint32_t i = 0; i < 120000; ++i) {
            // Tahiti I2C write of ten words at a sub-address 40 bytes further each time.
            std::string frame = "0100" "0d00d400" "00232db3" "41029001";
            const std::uint32_t sub = 4 + 40 * i;
            std::snprintf(word, sizeof word, "%02x%02x%02x00", sub & 0xFF, (sub >> 8) & 0xFF, (sub >> 16) & 0xFF);
            frame += word;
            frame += "28000000";
            for (int w = 0; w < 10; ++w) frame += "11111111";
            out << 1000 * (i + 1) << " 0 OUT " << frame << "\n";
        }
    }
    const pid_t child = ::fork();
    if (child == 0) {
        std::ifstream statm("/proc/self/statm");
        unsigned long pages = 0;
        statm >> pages;
        const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (64u << 20);
        const rlimit cap{limit, limit};
        ::setrlimit(RLIMIT_AS, &cap);
        const Outcome o = RunTool({"trace", "decode", path.string()});
        ::_exit(o.status == kExitOk && o.out.find("Tahiti I2C write") != std::string::npos ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    fs::remove(path);
}
#endif

}  // namespace
}  // namespace quillon::cli
