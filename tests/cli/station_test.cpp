// SPDX-License-Identifier: MIT
// quillon station, run in-process against simulated benches: the bench profile's box end to end
// (twice over one state folder), Ctrl-C during an upgrade (once, and twice at once), a kill
// between accessories, a patch for an older family, and the arguments it refuses.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "formats/s37_text.h"
#include "json_reader.h"
#include "run_tool.h"
#include "signal_at_command.h"
#include "sim/models/bench_profile.h"
#include "sim/models/cape_headset.h"
#include "sim/models/cape_spi_flash.h"
#include "sim/profiles.h"
#include "temp_name.h"

namespace quillon::cli {
namespace {

namespace fs = std::filesystem;
using Fate = sim::BenchAccessory::Fate;
using Line = std::map<std::string, std::string>;  // top-level members as raw JSON text

std::vector<std::uint8_t> ReadBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::uint32_t Word(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The version of the firmware a headset's flash boots: the header of block 0 when it is one, else
// that of block 1 (its version word where the header keeps it), and whether that partition is whole.
std::pair<std::uint32_t, bool> BootedVersion(const std::vector<std::uint8_t>& flash) {
    const std::uint32_t tag = 0x45534653;  // "SFSE"
    const std::uint32_t active = Word(flash, 0) == tag ? 0 : Word(flash, 4096) == tag ? 1 : 2;
    if (active == 2) return {0, false};
    const std::size_t h = active * 4096;
    const bool reno = Word(flash, h + 28) != 0xFFFFFFFF && Word(flash, h + 32) != 0xFFFFFFFF;
    return {Word(flash, h + (reno ? 28 : 16)), sim::FlashPartitionValid(flash, active)};
}

class Station : public ::testing::Test {
protected:
    void SetUp() override {
        work = quillon::testing::UniqueTempPath("quillon-station-");
        fs::create_directories(work);
        state = work / "state";
        log = (work / "bench.jsonl").string();
        image = (work / "fw.sfs").string();
        ASSERT_EQ(RunTool({"sfs", "build", image, "headset", "version=0x30002", "seed=9"}).status, kExitOk);
    }
    void TearDown() override { fs::remove_all(work); }

    Outcome RunStation(const std::string& profile, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"--sim=" + profile, "--sim-dir", state.string(), "station", "--image", image,
                                         "--log", log};
        args.insert(args.end(), more.begin(), more.end());
        return RunTool(args);
    }
    std::vector<Line> LogLines() const {
        std::vector<Line> lines;
        std::ifstream in(log, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(text.empty() || text.back() == '\n') << "the last line is cut short";
        std::istringstream rows(text);
        for (std::string row; std::getline(rows, row);) {
            Line members;
            EXPECT_TRUE(JsonReader(row).Document(&members)) << row;
            lines.push_back(members);
        }
        return lines;
    }

    fs::path work, state;
    std::string log, image;
};

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string HexVersion(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "\"0x%X\"", v);
    return text;
}

// What the log must say of each accessory of the box on a first run and on a second one.
struct Expected {
    std::string outcome, code, before, after;
};
Expected ExpectedLine(const sim::BenchAccessory& a, bool secondRun) {
    const std::string wanted = HexVersion(sim::kBenchImageVersion);
    switch (a.fate) {
        case Fate::Upgrades:
            if (secondRun) return {Quoted("skipped"), "0", wanted, wanted};
            return {Quoted("upgraded"), "0", HexVersion(a.version), wanted};
        case Fate::UpToDate: return {Quoted("skipped"), "0", wanted, wanted};
        case Fate::LosesPower:
        case Fate::UnpluggedEarly: return {Quoted("failed"), "25", HexVersion(a.version), "null"};
        case Fate::OtherFamily: return {Quoted("refused"), "32", "null", "null"};
    }
    return {};
}

TEST_F(Station, TheBenchBoxEndToEndAndASecondRunSkipsWhatWasUpgraded) {
    const Outcome first = RunStation("bench", {"--set", "eq=3"});
    EXPECT_EQ(first.status, kExitDeviceFailure) << first.out << first.err;  // three of the box fail
    EXPECT_NE(first.out.find("station: 3 done, 1 skipped, 3 failed: QB-0003, QB-0004, QB-0007\n"), std::string::npos)
        << first.out;
    // The fifth and sixth come at once: the sixth waits, then has its turn.
    const std::size_t waits = first.out.find("station: another VA20805 accessory is plugged in: it waits for its turn");
    EXPECT_LT(waits, first.out.find("QB-0005: upgraded"));
    EXPECT_LT(first.out.find("QB-0005: upgraded"), first.out.find("QB-0006 (VA20805, 0x30000): upgrading"));

    const Outcome second = RunStation("bench");
    EXPECT_EQ(second.status, kExitDeviceFailure);
    EXPECT_NE(second.out.find("station: 0 done, 4 skipped, 3 failed: QB-0003, QB-0004, QB-0007\n"), std::string::npos)
        << second.out;

    const std::vector<Line> lines = LogLines();
    const auto& box = sim::BenchBox();
    ASSERT_EQ(lines.size(), 2 * box.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const sim::BenchAccessory& a = box[i % box.size()];
        const Expected e = ExpectedLine(a, i >= box.size());
        SCOPED_TRACE(a.serialNumber + (i >= box.size() ? " (second run)" : ""));
        const Line& l = lines[i];
        EXPECT_EQ(l.at("serialNumber"), Quoted(a.serialNumber));
        EXPECT_EQ(l.at("family"), Quoted(a.fate == Fate::OtherFamily ? "DE2089z" : "VA20805"));
        EXPECT_EQ(l.at("outcome"), e.outcome);
        EXPECT_NE(l.at("result").find("\"code\":" + e.code + ","), std::string::npos) << l.at("result");
        EXPECT_EQ(l.at("versionBefore"), e.before);
        EXPECT_EQ(l.at("versionAfter"), e.after);
        EXPECT_EQ(l.at("time").size(), 22u) << l.at("time");  // "YYYY-MM-DDTHH:MM:SSZ"
        const double seconds = std::stod(l.at("seconds"));
        if (e.outcome == Quoted("upgraded")) {
            EXPECT_GT(seconds, 5.0);  // the upgrade's own virtual time
        }
        EXPECT_LT(seconds, 60.0);
        EXPECT_EQ(l.at("reason") == "null", e.outcome == Quoted("upgraded")) << l.at("reason");
    }
    EXPECT_EQ(lines[1].at("reason"), Quoted("already up to date"));
    EXPECT_EQ(lines[2].at("result"), "{\"code\":25,\"message\":\"Device write error\"}");

    // What the headsets hold: the upgraded ones boot the image's version from a whole partition
    // and took the setting; the ones cut off mid-upgrade still boot their old firmware.
    for (const sim::BenchAccessory& a : box) {
        if (a.fate == Fate::OtherFamily) continue;
        SCOPED_TRACE(a.serialNumber);
        const auto [version, whole] = BootedVersion(ReadBytes(state / a.serialNumber / sim::CapeSpiFlash::kStateFile));
        EXPECT_TRUE(whole);
        const bool upgraded = a.fate == Fate::Upgrades || a.fate == Fate::UpToDate;
        EXPECT_EQ(version, upgraded ? sim::kBenchImageVersion : a.version);
        std::ifstream settings(state / a.serialNumber / sim::CapeHeadsetModel::kStateFile);
        const std::string text((std::istreambuf_iterator<char>(settings)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find(a.fate == Fate::Upgrades ? "eq=3\n" : "eq=0\n"), std::string::npos) << text;
    }
}

// One headset of the bench's kind, present from the start (and unplugged late), whose firmware
// sends SIGINT mid-upgrade as many times in a row as the test arms it; after two it holds that
// command until the power is gone.
std::atomic<int> g_armedSignals{0};

void AddSignalledHeadset(sim::Machine& machine) {
    sim::HeadsetOptions options;
    options.serialNumber = u"QS-0001";
    options.stateFolder = "QS-0001";
    options.rebootMicros = 1'500'000;
    sim::Headset h = sim::AddHeadset(machine, options);
    h.model->firmware().AttachPort(
        std::make_shared<SignalAtCommand>(machine, h.command, [] { return g_armedSignals.exchange(0); }, 2));
    sim::AddSpiFlash(*h.model);
    machine.ScheduleDeviceChange(*h.model, 600'000'000, sim::Machine::DeviceChange::Unplug);
    machine.SetDeviceChangesEnd(true);
}

TEST_F(Station, CtrlCDuringAnUpgradeLetsItFinishThenEndsWith130) {
    static const bool registered = sim::RegisterProfile("station-signal-test", &AddSignalledHeadset);
    ASSERT_TRUE(registered);
    g_armedSignals = 1;
    const Outcome o = RunStation("station-signal-test");
    EXPECT_EQ(g_armedSignals.load(), 0);
    EXPECT_EQ(o.status, 128 + SIGINT) << o.out << o.err;
    EXPECT_NE(o.err.find("station: ended by signal 2"), std::string::npos) << o.err;
    EXPECT_NE(o.out.find("QS-0001: upgraded, 0x30000 -> 0x30002"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("unplug it"), std::string::npos);  // it ends right after the line
    const std::vector<Line> lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("outcome"), Quoted("upgraded"));
    EXPECT_EQ(lines[0].at("result"), "{\"code\":0,\"message\":\"OK\"}");
    // The headset boots the new firmware, and a station run finds it up to date.
    const auto [version, whole] = BootedVersion(ReadBytes(state / "QS-0001" / sim::CapeSpiFlash::kStateFile));
    EXPECT_EQ(version, 0x30002u);
    EXPECT_TRUE(whole);
    const Outcome again = RunStation("station-signal-test", {"--count", "1"});
    EXPECT_EQ(again.status, kExitOk) << again.out << again.err;
    EXPECT_NE(again.out.find("QS-0001: skipped: already up to date (0x30002)"), std::string::npos) << again.out;
}

TEST_F(Station, ASecondCtrlCWithinTwoSecondsStopsAtOnce) {
    static const bool registered = sim::RegisterProfile("station-signal-test", &AddSignalledHeadset);
    (void)registered;
    g_armedSignals = 2;
    const Outcome o = RunStation("station-signal-test");
    EXPECT_EQ(o.status, 128 + SIGINT) << o.out << o.err;
    EXPECT_NE(o.err.find("station: stopped at once (signal 2): QS-0001 must be upgraded again"), std::string::npos)
        << o.err;
    // The tool's own stop: the simulated power is cut and the state saved.
    EXPECT_NE(o.err.find("stopped by signal 2: the simulated devices lost power"), std::string::npos) << o.err;
    const std::vector<Line> lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("outcome"), Quoted("failed"));
    EXPECT_EQ(lines[0].at("result"), "{\"code\":1,\"message\":\"Operation aborted by user\"}");
    EXPECT_EQ(lines[0].at("versionBefore"), "\"0x30000\"");
    const auto [version, whole] = BootedVersion(ReadBytes(state / "QS-0001" / sim::CapeSpiFlash::kStateFile));
    EXPECT_EQ(version, 0x30000u);  // cut off: it boots what it had
    EXPECT_TRUE(whole);
}

// Two headsets plugged in at once: one is taken, the other waits and is never touched, not even
// by the discovery that opens the first (the library's log names every interface it walks). The
// first is up to date: no upgrade logs from another thread beside the station's lines.
void AddTwoHeadsetsAtOnce(sim::Machine& machine) {
    for (const char* serial : {"QT-0001", "QT-0002"}) {
        sim::HeadsetOptions options;
        options.serialNumber = std::u16string(serial, serial + 7);
        options.instance = std::string("7&") + (serial[6] == '1' ? "aaaa" : "bbbb") + "&0";
        options.stateFolder = serial;
        sim::AddSpiFlash(*sim::AddHeadset(machine, options).model)
            .StartWithFactoryImage(serial[6] == '1' ? 0x30002 : 0x30000, 1);
    }
}

TEST_F(Station, OfTwoPluggedInAtOnceOneIsTakenAndTheOtherWaitsUntouched) {
    static const bool registered = sim::RegisterProfile("station-two-test", &AddTwoHeadsetsAtOnce);
    ASSERT_TRUE(registered);
    const Outcome o = RunTool({"-v", "--sim=station-two-test", "--sim-dir", state.string(), "station", "--image", image,
                               "--log", log, "--count", "1"});
    EXPECT_EQ(o.status, kExitOk) << o.out;
    EXPECT_NE(o.out.find("station: another VA20805 accessory is plugged in: it waits for its turn\n"), std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("QT-0001: skipped: already up to date"), std::string::npos) << o.out;
    // Discovery saw both collections of the first, and nothing of the second (paths in the
    // platform's form).
#ifdef _WIN32
    const std::string first = "\\\\?\\hid#vid_1209&pid_0001&col02#7&aaaa&0&0001", second = "7&bbbb&0";
#else
    const std::string first = "/dev/hidraw0&col02", second = "/dev/hidraw1";
#endif
    EXPECT_NE(o.err.find("Device path: " + first), std::string::npos);
    EXPECT_EQ(o.err.find(second), std::string::npos);
    const std::vector<Line> lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("serialNumber"), "\"QT-0001\"");
    EXPECT_EQ(BootedVersion(ReadBytes(state / "QT-0002" / sim::CapeSpiFlash::kStateFile)).first, 0x30000u);
}

#ifndef _WIN32
// Two headsets: the first is upgraded and unplugged, the second is up to date and stays: the
// station waits for its removal for ever. Killed there, it leaves both lines whole in the log.
void AddStallingBench(sim::Machine& machine) {
    const struct {
        const char16_t* serial;
        std::uint32_t version;
        std::uint64_t plug, unplug;
    } headsets[] = {{u"QK-0001", 0x30000, 0, 100'000'000}, {u"QK-0002", 0x30002, 110'000'000, 0}};
    int index = 0;
    for (const auto& h : headsets) {
        sim::HeadsetOptions options;
        options.serialNumber = h.serial;
        options.instance = "7&4b0" + std::to_string(++index) + "&0";
        options.stateFolder = "QK-000" + std::to_string(index);
        options.rebootMicros = 1'500'000;
        sim::Headset added = sim::AddHeadset(machine, options);
        sim::AddSpiFlash(*added.model).StartWithFactoryImage(h.version, 1);
        if (h.plug != 0) {
            machine.UnplugDevice(*added.model);
            machine.ScheduleDeviceChange(*added.model, h.plug, sim::Machine::DeviceChange::Plug);
        }
        if (h.unplug != 0) machine.ScheduleDeviceChange(*added.model, h.unplug, sim::Machine::DeviceChange::Unplug);
    }
}

TEST_F(Station, AKillBetweenAccessoriesLeavesEveryFinishedLineInTheLog) {
    static const bool registered = sim::RegisterProfile("station-stall-test", &AddStallingBench);
    ASSERT_TRUE(registered);
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe[0]);
        ::dup2(pipe[1], 1);
        std::ostringstream err;
        cli::Run({"--sim=station-stall-test", "--sim-dir", state.string(), "station", "--image", image, "--log", log},
            std::cout, err);
        _exit(0);  // not reached: it waits for the unplug until killed
    }
    ::close(pipe[1]);
    std::string out;
    char buffer[256];
    const auto unplugs = [&] {
        std::size_t n = 0;
        for (std::size_t at = out.find("station: unplug it"); at != std::string::npos; at = out.find("station: unplug it", at + 1)) ++n;
        return n;
    };
    for (ssize_t got; unplugs() < 2 && (got = ::read(pipe[0], buffer, sizeof buffer)) > 0;) out.append(buffer, got);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(pipe[0]);
    EXPECT_TRUE(WIFSIGNALED(status)) << out;
    ASSERT_EQ(unplugs(), 2u) << out;
    const std::vector<Line> lines = LogLines();
    ASSERT_EQ(lines.size(), 2u) << out;

    EXPECT_EQ(lines[0].at("serialNumber"), "\"QK-0001\"");
    EXPECT_EQ(lines[0].at("outcome"), "\"upgraded\"");
    EXPECT_EQ(lines[1].at("serialNumber"), "\"QK-0002\"");
    EXPECT_EQ(lines[1].at("outcome"), "\"skipped\"");
}
#endif

// A line cut short (by a power loss of the bench) stays, on a line of its own, when the next
// run appends to the log; a whole last line is appended to as it is.
TEST_F(Station, ALineCutShortStaysOnALineOfItsOwn) {
    std::ofstream(log, std::ios::binary) << "{\"serialNumber\":\"QH-0000";
    for (int run = 0; run < 2; ++run) {
        const Outcome o = RunStation("headset", {"--count", "1"});
        EXPECT_EQ(o.status, kExitOk) << o.out << o.err;
    }
    std::ifstream in(log, std::ios::binary);
    std::vector<std::string> rows;
    for (std::string row; std::getline(in, row);) rows.push_back(row);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], "{\"serialNumber\":\"QH-0000");
    for (std::size_t i = 1; i < rows.size(); ++i) {
        Line members;
        EXPECT_TRUE(JsonReader(rows[i]).Document(&members)) << rows[i];
        EXPECT_EQ(members["outcome"], i == 1 ? "\"upgraded\"" : "\"skipped\"");
    }
}

// A patch for the DE2089z: its version bytes (34..36) and revision (48..49), and the signature
// record that names the family.
std::string De2089zPatch(std::uint8_t minor, const char* family = "CX8") {
    using quillon::testing_support::S3Record;
    return S3Record(34, {7, 8, minor}) + "\n" + S3Record(48, {0x34, 0x12}) + "\n" +
           S3Record(0x1F00, {static_cast<std::uint8_t>(family[0]), static_cast<std::uint8_t>(family[1]),
                             static_cast<std::uint8_t>(family[2])}) +
           "\n";
}

TEST_F(Station, APatchUpgradesTheFamilyItIsForAndOnlyThat) {
    const std::string patch = (work / "de2089z.ptc").string();
    std::ofstream(patch) << De2089zPatch(9);
    image = patch;
    // The DE2089z resets in place: it is opened anew and reads the patch's version.
    const Outcome o = RunStation("de2089z", {"--count", "1"});
    EXPECT_EQ(o.status, kExitOk) << o.out << o.err;
    EXPECT_NE(o.out.find("0000000001: upgraded, 01-02-03 rev 258 -> 07-08-09 rev 4660"), std::string::npos) << o.out;
    const std::vector<std::uint8_t> eeprom = ReadBytes(state / "de2089z_eeprom.bin");
    ASSERT_GT(eeprom.size(), 0x1F02u);
    EXPECT_EQ(std::vector<std::uint8_t>(eeprom.begin() + 34, eeprom.begin() + 37), (std::vector<std::uint8_t>{7, 8, 9}));
    EXPECT_EQ(eeprom[48], 0x34);

    const Outcome again = RunStation("de2089z", {"--count", "1", "--force"});
    EXPECT_NE(again.out.find("upgraded, 07-08-09 rev 4660 -> 07-08-09 rev 4660"), std::string::npos) << again.out;
    const Outcome skipped = RunStation("de2089z", {"--count", "1"});
    EXPECT_NE(skipped.out.find("skipped: already up to date (07-08-09 rev 4660)"), std::string::npos) << skipped.out;

    // A ZO2076v patch (signature 5) is refused here before anything is written.
    std::ofstream(patch) << De2089zPatch(10, "CX5");
    const Outcome refused = RunStation("de2089z", {"--count", "1"});
    EXPECT_EQ(refused.status, kExitDeviceFailure);
    EXPECT_NE(refused.out.find("refused: error 32: Incompatible patch file (wrong device): the image does not suit the "
                               "DE2089z family"),
              std::string::npos)
        << refused.out;
    EXPECT_EQ(ReadBytes(state / "de2089z_eeprom.bin"), eeprom);
    EXPECT_EQ(LogLines().size(), 4u);
}

TEST_F(Station, ArgumentsImagesAndLogsItRefuses) {
    fs::create_directories(work / "folder.jsonl");
    std::ofstream(work / "bad.sfs") << std::string(8192, 'x');
    const struct {
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        {{"station"}, kExitUsage, "station needs --image FILE"},
        {{"station", "--image", image, "--count", "0"}, kExitUsage, "--count needs a number"},
        {{"station", "--image", image, "--count", "2x"}, kExitUsage, "--count needs a number"},
        {{"station", "--image", image, "--set"}, kExitUsage, "--set needs FEATURE=VALUE"},
        {{"station", "--image", image, "--set", "volume=3"}, kExitUsage, "--set volume=3: unknown feature volume"},
        {{"station", "--image", image, "--set", "eq=loud"}, kExitUsage, "--set eq=loud: eq takes a number"},
        {{"station", "--image", image, "--speed"}, kExitUsage, "unknown station argument --speed"},
        {{"station", "--image", (work / "fw.bin").string()}, kExitUsage, "must be an .sfs image"},
        {{"station", "--image", (work / "missing.sfs").string()}, kExitUsage, "no such file"},
        {{"station", "--image", (work / "bad.sfs").string()}, kExitDeviceFailure, "cannot be used: error 49"},
        {{"station", "--image", image, "--log", (work / "folder.jsonl").string()}, kExitFileFailure, "it is a folder"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--sim=empty"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome o = RunTool(args);
        SCOPED_TRACE(c.says);
        EXPECT_EQ(o.status, c.status);
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "");  // nothing was waited for
    }
}

TEST_F(Station, JsonRecordsGoToStandardOutputAndTheLinesToStandardError) {
    // The headset profile's one headset: it resets in place and is opened anew.
    const Outcome o = RunTool({"--sim", "--json", "station", "--image", image, "--count", "1"});
    EXPECT_EQ(o.status, kExitOk) << o.err;
    std::istringstream rows(o.out);
    std::string record, summary;
    std::getline(rows, record);
    std::getline(rows, summary);
    Line members;
    ASSERT_TRUE(JsonReader(record).Document(&members)) << o.out;
    EXPECT_EQ(members.at("serialNumber"), "\"QH-000001\"");
    EXPECT_EQ(members.at("outcome"), "\"upgraded\"");
    EXPECT_EQ(summary, "{\"done\":1,\"skipped\":0,\"failed\":0,\"failedSerialNumbers\":[]}");
    EXPECT_NE(o.err.find("station: QH-000001 (VA20805, 0x30000): upgrading to 0x30002"), std::string::npos) << o.err;
}

}  // namespace
}  // namespace quillon::cli
