// SPDX-License-Identifier: MIT
// The quillon tool run in-process against simulated machines.
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "json_reader.h"
#include "quillon/quillon.h"
#include "run_tool.h"
#include "sim/machine.h"
#include "sim/models/memory_chip.h"
#include "sim/profiles.h"
#include "temp_name.h"

namespace quillon::cli {
namespace {

// A HID interface that no row matches.
sim::SimHidInterface Keyboard(const std::u16string& path) {
    // What is not set here shows in the listing as well: output and feature reports of 0 bytes,
    // and no string 41.
    sim::SimHidInterface keyboard;
    keyboard.devicePath = path;
    keyboard.attributes = {0x046D, 0xC31C, 0x0110};
    keyboard.caps.usagePage = 1;
    keyboard.caps.usage = 6;
    keyboard.caps.inputReportByteLength = 9;
    return keyboard;
}

// Runs the tool through RunTool with an argument list and checks the exit status, standard output
// and standard error it returns. The machine a run sees is picked by profile name with --sim=name;
// a bare --sim takes the default headset.
class Tool : public ::testing::Test {
protected:
    // Registered once for the whole suite. The lambdas capture nothing and create their chip
    // models inside, so no chip is shared between two machines built from one profile.
    static void SetUpTestSuite() {
        sim::RegisterMemoryChipProfiles();
        // Two accessories of different families and one HID interface nothing matches.
        sim::RegisterProfile("cli-two-chips", [](sim::Machine& machine) {
            sim::MemoryChipIdentity first;
            first.firmwareName = u"TIKI_V01";
            first.vendorId = 0x1209;
            first.productId = 0x2076;
            // The model numbers 3 and 6 come back as "type 3" and "type 6" in the listing, and the
            // order of the AddInterface calls is the order of its rows. The tests index the rows
            // by that order.
            machine.AddInterface(sim::MemoryChipInterface(std::make_shared<sim::MemoryChipModel>(3), first));
            sim::MemoryChipIdentity second;
            second.firmwareName = u"";  // no string 41: the 35/39 row that needs no name
            second.vendorId = 0x1209;
            second.productId = 0x2198;
            second.versionNumber = 0x0A1B;
            machine.AddInterface(sim::MemoryChipInterface(std::make_shared<sim::MemoryChipModel>(6), second));
            machine.AddInterface(Keyboard(u"\\\\?\\hid#vid_046d&pid_c31c#kbd"));
        });
        // What a user whose headset is not found meets: the headset's node without access, a
        // keyboard, and a part that almost matches the headset's row.
        sim::RegisterProfile("cli-not-found", [](sim::Machine& machine) {
            sim::SimHidInterface headset;
            headset.devicePath = u"/dev/hidraw3";
            headset.attributes = {0x1209, 0x0001, 0x0100};
            headset.caps.usagePage = 0xFF53;
            headset.caps.usage = 1;
            headset.caps.inputReportByteLength = 62;
            headset.caps.outputReportByteLength = 62;
            headset.indexedStrings[41] = u"CAPE";
            const sim::InterfaceId denied = machine.AddInterface(headset);
            // The id limits the failure to the headset's node. The keyboard and the near match can
            // still be opened, which is why list --all can describe those two in full.
            machine.FailCall(sim::Call::CreateFile, os::err::kAccessDenied, 0, 1000000, denied);
            machine.AddInterface(Keyboard(u"/dev/hidraw0"));
            // Copied from the headset, so usage page, usage and version still agree with the
            // headset's row, and the report lengths of 64 instead of 62 are what rules it out.
            sim::SimHidInterface nearly = headset;
            nearly.devicePath = u"/dev/hidraw5";
            nearly.attributes.productId = 0x0002;
            nearly.caps.inputReportByteLength = 64;
            nearly.caps.outputReportByteLength = 64;
            nearly.indexedStrings[41] = u"CAPE v2";
            machine.AddInterface(nearly);
        });
        // An accessory without a serial-number string: that query fails in the class driver.
        sim::RegisterProfile("cli-no-serial", [](sim::Machine& machine) {
            sim::MemoryChipIdentity identity;
            identity.firmwareName = u"CHAN_V012";
            sim::SimHidInterface hid = sim::MemoryChipInterface(std::make_shared<sim::MemoryChipModel>(1), identity);
            // Removes the string altogether instead of leaving it empty, so that the query fails
            // and is not answered with an empty text.
            hid.serialNumber.reset();
            machine.AddInterface(hid);
        });
    }
};

TEST_F(Tool, UsageErrorsExitWithTwo) {
    // Ids are hexadecimal and 16 bits wide: "xyz" is no number, and "12345" has a digit too many.
    // An empty or unknown profile name is a usage error too, not a device that was not found.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"--bogus", "list"},
        {"--vid", "xyz", "list"},
        {"--vid", "12345", "list"},
        {"--pid"},
        {"--sim=", "list"},
        {"--sim=legacy", "list", "extra"},
        {"--sim=no-such-profile", "list"},
    };
    for (const auto& args : cases) {
        Outcome o = RunTool(args);
        // Names the failing row in the messages, as the loop sets no trace of its own.
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_EQ(o.status, kExitUsage) << joined;
        EXPECT_NE(o.err.find("quillon: "), std::string::npos) << joined;
    }
    // The error and a hint, not the whole usage.
    Outcome bogus = RunTool({"--bogus", "list"});
    EXPECT_EQ(bogus.err, "quillon: unknown option --bogus\nTry 'quillon --help'.\n");
    // "list" stays the command here: --sim takes a profile name only after an equals sign, so the
    // complaint is about "extra".
    Outcome extra = RunTool({"--sim", "list", "extra"});
    EXPECT_EQ(extra.err, "quillon: list takes no arguments but --all\nTry 'quillon list --help'.\n");
    // Help that was asked for is a success and goes to standard output, unlike the hint after a
    // usage error.
    Outcome help = RunTool({"--help"});
    EXPECT_EQ(help.status, kExitOk);
    EXPECT_NE(help.out.find("usage: quillon"), std::string::npos);
    EXPECT_NE(help.out.find("info"), std::string::npos);
}

TEST_F(Tool, VersionOfTheToolTheLibraryAndTheHeaderAgree) {
    // Put together from the four numeric macros, so that a version raised there but not in
    // QUILLON_VERSION_STRING, or a library built with another version, makes the test fail.
    const std::string header = std::to_string(QUILLON_VERSION_MAJOR) + "." + std::to_string(QUILLON_VERSION_MINOR) + "." +
                               std::to_string(QUILLON_VERSION_PATCH) + "." + std::to_string(QUILLON_VERSION_BUILD);
    EXPECT_EQ(header, QUILLON_VERSION_STRING);
    EXPECT_STREQ(QuillonGetVersion(), QUILLON_VERSION_STRING);
    Outcome o = RunTool({"--version"});
    EXPECT_EQ(o.status, kExitOk);
    EXPECT_EQ(o.out, "quillon " + header + "\nlibrary " + header + "\n");
    EXPECT_EQ(RunTool({"--json", "--version"}).out, "{\"tool\":\"" + header + "\",\"library\":\"" + header + "\"}\n");
}

// A failed call is an error: standard error gets it, standard output only what was found.
TEST_F(Tool, DeviceErrorsGoToStandardError) {
    // These command lines are all well formed, so they end with the device failure status and not
    // with the usage one. That holds for the value 16 for eq and for an input file that does not
    // exist, too.
    const std::vector<std::vector<std::string>> cases = {
        {"--sim=cli-no-serial", "info"}, {"--sim=empty", "info"},         {"--sim=legacy", "get", "anc"},
        {"--sim", "set", "eq", "16"},    {"--sim=empty", "set", "anc", "1"}, {"--sim=empty", "reset"},
        {"--sim=empty", "serial"},       {"--sim=empty", "flash", "info"},
        {"sfs", "build", "no-such-folder/fw.sfs", "headset"},
    };  // images that cannot be read: ToolFiles.ImagesThatCannotBeUsedAreToldAsSuch
    for (const auto& args : cases) {
        Outcome o = RunTool(args);
        // The second word labels the failure, so a row needs at least two words.
        EXPECT_EQ(o.status, kExitDeviceFailure) << args[1];
        EXPECT_EQ(o.out.find("error "), std::string::npos) << args[1] << ": " << o.out;
        EXPECT_NE(o.err.find("error "), std::string::npos) << args[1] << ": " << o.err;
    }
}

TEST_F(Tool, ListShowsMatchingInterfacesOnly) {
    Outcome o = RunTool({"--sim=cli-two-chips", "list"});
    ASSERT_EQ(o.status, kExitOk) << o.err;
    std::istringstream lines(o.out);
    std::vector<std::string> rows;
    for (std::string line; std::getline(lines, line);) rows.push_back(line);
    // The keyboard is the third interface of this profile and must not get a row. An ASSERT,
    // because the rows are indexed below.
    ASSERT_EQ(rows.size(), 2u) << o.out;
    // rfind with position 0 can only match at the very start, so comparing its result with 0 tests
    // for a prefix. The rest of the row, such as the path, is left open because it depends on the
    // platform.
    EXPECT_EQ(rows[0].rfind("type 3  DoDudurEreVoz2076x  1209:2076  version 0100  ", 0), 0u) << rows[0];
    EXPECT_NE(rows[0].find("TIKI_V01"), std::string::npos);
    EXPECT_EQ(rows[1].rfind("type 6  DoDudurEreVoz2198x  1209:2198  version 0A1B  ", 0), 0u) << rows[1];
    EXPECT_NE(rows[1].find("(no string 41)"), std::string::npos);

    Outcome filtered = RunTool({"--sim=cli-two-chips", "--pid", "2198", "list"});
    EXPECT_EQ(filtered.status, kExitOk);
    // The text 2076 is part of both the ids and the class name of the first accessory, so one
    // search proves its row is gone.
    EXPECT_EQ(filtered.out.find("2076"), std::string::npos);
    EXPECT_NE(filtered.out.find("1209:2198"), std::string::npos);
}

// No device found: list says where to look, list --all what it saw and why nothing matched.
TEST_F(Tool, ListAllSaysWhyNoDeviceMatched) {
    Outcome plain = RunTool({"--sim=cli-not-found", "list"});
    // Finding nothing is a valid answer for list, so it succeeds; info on the same profile reports
    // an error instead.
    EXPECT_EQ(plain.status, kExitOk);
    EXPECT_EQ(plain.out, "no matching HID interface (quillon list --all shows every one and why it does not match)\n");
    EXPECT_EQ(plain.err.rfind("quillon: 1 HID interface could not be opened (access denied), quillon list --all names them: ", 0), 0u)
        << plain.err;

    Outcome all = RunTool({"--sim=cli-not-found", "list", "--all"});
    EXPECT_EQ(all.status, kExitOk);
    // The complete text is compared, with the interfaces in the order the profile adds them. The
    // closest row is the one whose differences are listed: four for the keyboard against row 0,
    // two for the near match against row 8. The near match's product id 0002 and its string "CAPE
    // v2" are not among the reasons.
    EXPECT_EQ(all.out,
              "/dev/hidraw3\n"
              "  cannot open it: access denied\n"
              "/dev/hidraw0\n"
              "  046D:C31C version 0110, usage page 0x0001, usage 0x0006, reports of 9 / 0 / 0 bytes (input / output / "
              "feature), no string 41\n"
              "  no match; closest: row 0 (VU20562), which differs in: usage page 0x0001, not 0xFF53 or 0x000C; usage "
              "0x0006, not 0x0001; input reports of 9 bytes, not 3; output reports of 0 bytes, not 6\n"
              "/dev/hidraw5\n"
              "  1209:0002 version 0100, usage page 0xFF53, usage 0x0001, reports of 64 / 64 / 0 bytes (input / output / "
              "feature), string 41 \"CAPE v2\"\n"
              "  no match; closest: row 8 (VA20805), which differs in: input reports of 64 bytes, not 62; output reports "
              "of 64 bytes, not 62\n"
              "3 HID interfaces, 0 matching a device signature\n");
#ifndef _WIN32
    // The hint names the udev rule (installed or where it would go).
    EXPECT_NE(all.err.find("udev rule"), std::string::npos) << all.err;
    EXPECT_NE(all.err.find("udevadm control --reload && udevadm trigger"), std::string::npos) << all.err;
#endif
    Outcome json = RunTool({"--json", "--sim=cli-not-found", "list", "--all"});
    // The reader keeps each top-level value as its JSON text: strings keep their quotes, a null
    // reads as the word null, and nested arrays and objects are searched as text.
    std::map<std::string, std::string> members;
    ASSERT_TRUE(JsonReader(json.out).Document(&members)) << json.out;
    EXPECT_EQ(members["accessDenied"], "1");
    EXPECT_NE(members["interfaces"].find("\"error\":{\"call\":\"open\",\"code\":5,\"message\":\"access denied\"}"),
              std::string::npos) << members["interfaces"];
    EXPECT_NE(members["interfaces"].find("\"closest\":{\"type\":8,\"family\":\"VA20805\",\"reasons\":[\"input reports"),
              std::string::npos) << members["interfaces"];

    // A device that matches: its row, and the headset's second collection as what it is; the
    // other family's rows name the string 41 they want.
    Outcome headset = RunTool({"--sim", "list", "--all"});
    EXPECT_NE(headset.out.find("  matches row 8 (VA20805, DoDudurEreVoz20805)\n"), std::string::npos) << headset.out;
    EXPECT_NE(headset.out.find("  a further interface of the device above"), std::string::npos) << headset.out;
    // The accessory fits a row but is left out by its vendor id, and the listing has to tell this
    // apart from a device that fits no row.
    Outcome other = RunTool({"--sim=cli-two-chips", "--vid", "1234", "list", "--all"});
    EXPECT_NE(other.out.find("  matches row 3 (ZO2076v, DoDudurEreVoz2076x), but not the ids asked for (--vid/--pid)\n"),
              std::string::npos) << other.out;
    // And where a failed open points.
    Outcome info = RunTool({"--sim=cli-not-found", "info"});
    EXPECT_EQ(info.err, "openDevice: error 3: Device not found\n"
                        "quillon list --all shows every HID interface seen and why none matched\n");
}

#ifndef _WIN32
// The simulated devices show the paths of this platform: a hidraw node per device, its further
// collections as the Linux backend names them; the device opens by them.
TEST_F(Tool, SimulatedPathsAreHidrawNodes) {
    // Nodes are numbered in the order of the interfaces. The profile gives the keyboard a Windows
    // path, and it is still shown as /dev/hidraw2.
    Outcome two = RunTool({"--sim=cli-two-chips", "list", "--all"});
    EXPECT_EQ(two.out.rfind("/dev/hidraw0\n", 0), 0u) << two.out;
    EXPECT_NE(two.out.find("\n/dev/hidraw1\n"), std::string::npos) << two.out;
    EXPECT_NE(two.out.find("\n/dev/hidraw2\n  046D:C31C"), std::string::npos) << two.out;  // one without a model too
    Outcome headset = RunTool({"--sim", "list", "--all"});
    EXPECT_EQ(headset.out.rfind("/dev/hidraw0\n", 0), 0u) << headset.out;
    // A further collection keeps the number of its device's node and adds a suffix, so it does not
    // use up a hidraw number.
    EXPECT_NE(headset.out.find("\n/dev/hidraw0&col02\n  1209:0001"), std::string::npos) << headset.out;
    EXPECT_EQ(RunTool({"--sim", "info"}).status, kExitOk);
}
#endif

TEST_F(Tool, ListAsJsonParses) {
    Outcome o = RunTool({"--json", "--sim=cli-two-chips", "list"});
    ASSERT_EQ(o.status, kExitOk) << o.err;
    std::map<std::string, std::string> members;
    ASSERT_TRUE(JsonReader(o.out).Document(&members)) << o.out;
    ASSERT_TRUE(members.count("devices"));
    EXPECT_NE(members["devices"].find("\"class\":\"DoDudurEreVoz2076x\""), std::string::npos);
    // The second accessory has no string 41. JSON says null where the text listing says "(no
    // string 41)".
    EXPECT_NE(members["devices"].find("\"name\":null"), std::string::npos);
#ifdef _WIN32
    // Backslashes are doubled twice here, once by JSON and once by the C++ literal, so the two at
    // the start of the path take eight in this source.
    EXPECT_NE(members["devices"].find("\"path\":\"\\\\\\\\?\\\\hid#vid_1209"), std::string::npos) << members["devices"];
#else
    EXPECT_NE(members["devices"].find("\"path\":\"/dev/hidraw0\""), std::string::npos) << members["devices"];
#endif
}

TEST_F(Tool, InfoShowsTheIdentityOfTheSimulatedDevice) {
    Outcome o = RunTool({"--sim=legacy", "info"});
    EXPECT_NE(o.out.find("Manufacturer: Divovare\n"), std::string::npos) << o.out << o.err;
    EXPECT_NE(o.out.find("Product: Divovare Legacy USB Audio\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Serial number: LEG0000001\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("USB version: 0100\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Firmware version: 02.07.00.0C\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.status, kExitOk) << o.out;
}

TEST_F(Tool, FailedCallIsShownWithTheCatalogueTextAndExitsWithOne) {
    Outcome o = RunTool({"--sim=cli-no-serial", "info"});
    EXPECT_EQ(o.status, kExitDeviceFailure);
    // The error line bears the same label as the value it stands for, so a reader can tell which
    // query failed.
    EXPECT_NE(o.err.find("Serial number: error 2: System (OS) error\n"), std::string::npos) << o.err;
    EXPECT_NE(o.out.find("Manufacturer: Divovare\n"), std::string::npos) << o.out;  // the other calls go on
    Outcome json = RunTool({"--sim=cli-no-serial", "--json", "info"});
    EXPECT_EQ(json.status, kExitDeviceFailure);
    std::map<std::string, std::string> members;
    ASSERT_TRUE(JsonReader(json.out).Document(&members)) << json.out;
    // The key stays in the document with null, and the reason is found under the same key in
    // "errors".
    EXPECT_EQ(members["serialNumber"], "null");
    EXPECT_EQ(members["errors"], "{\"serialNumber\":{\"code\":2,\"message\":\"System (OS) error\"}}");
}

TEST_F(Tool, InfoAsJsonParsesAndFailedOpenIsReported) {
    Outcome o = RunTool({"--sim=legacy", "--json", "info"});
    std::map<std::string, std::string> members;
    ASSERT_TRUE(JsonReader(o.out).Document(&members)) << o.out;
    EXPECT_EQ(members["manufacturer"], "\"Divovare\"");
    EXPECT_EQ(members["usbVersion"], "\"0100\"");
    EXPECT_EQ(members["firmwareVersion"], "\"02.07.00.0C\"");
    // The "errors" member exists only when a query failed; with none failed it is left out, not
    // written as an empty object.
    EXPECT_FALSE(members.count("errors"));

    Outcome missing = RunTool({"--sim=legacy", "--vid", "1234", "info"});
    EXPECT_EQ(missing.status, kExitDeviceFailure);
    // Only the beginning is compared, because a hint about list --all follows the error.
    EXPECT_EQ(missing.err.rfind("openDevice: error 3: Device not found\n", 0), 0u) << missing.err;
    EXPECT_EQ(missing.out, "");
    // Takes the id in its other accepted form, after an equals sign and with 0x in front. With
    // --json the error is a document on standard output, where the text form above leaves that
    // stream empty.
    Outcome missingJson = RunTool({"--sim=legacy", "--vid=0x1234", "--json", "info"});
    EXPECT_EQ(missingJson.status, kExitDeviceFailure);
    // The map still holds the members of the first document, so it is emptied before it takes this
    // one.
    members.clear();
    ASSERT_TRUE(JsonReader(missingJson.out).Document(&members)) << missingJson.out;
    EXPECT_EQ(members["error"], "{\"code\":3,\"message\":\"Device not found\"}");
}

TEST_F(Tool, DefaultProfileIsTheHeadset) {
    Outcome list = RunTool({"--sim", "list"});
    ASSERT_EQ(list.status, kExitOk) << list.err;
    // Type and ids are those of the headset, which shows that a bare --sim selects this profile.
    EXPECT_EQ(list.out.rfind("type 8  DoDudurEreVoz20805  1209:0001  ", 0), 0u) << list.out;
    EXPECT_NE(list.out.find("  CAPE"), std::string::npos) << list.out;

    Outcome info = RunTool({"--sim", "--json", "info"});
    EXPECT_EQ(info.status, kExitOk) << info.out << info.err;
    std::map<std::string, std::string> members;
    ASSERT_TRUE(JsonReader(info.out).Document(&members)) << info.out;
    EXPECT_FALSE(members.count("errors")) << info.out;
    // The profile's identity: its USB strings, release 0x0100 and the firmware's version words.
    EXPECT_EQ(members["manufacturer"], "\"Divovare\"");
    EXPECT_EQ(members["product"], "\"Quillon Headset\"");
    EXPECT_EQ(members["serialNumber"], "\"QH-000001\"");
    EXPECT_EQ(members["usbVersion"], "\"0100\"");
    EXPECT_EQ(members["firmwareVersion"], "\"1.2.3.4\"");
    EXPECT_EQ(members["chipCode"], "\"CX20805\"");
}

TEST_F(Tool, VerboseLogsAndTraceFile) {
    // A name of its own for each run, so that tests running at the same time do not write to the
    // same trace.
    const std::filesystem::path trace = quillon::testing::UniqueTempPath("quillon-cli-trace-", ".txt");
    Outcome o = RunTool({"--sim=legacy", "-v", "--trace", trace.string(), "info"});
    EXPECT_NE(o.err.find("CON:  ====== Lib Version: 1.0.60.63"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find('\r'), std::string::npos);
    std::ifstream in(trace);
    std::string header;
    std::getline(in, header);
    EXPECT_EQ(header, "# quillon-trace 1");
    // The firmware version read of the legacy chip (after the start-up reads of its class):
    // command report 4, answer report 5.
    std::string command, answer;
    // The answer is taken from the line right after the command. If the command never appears,
    // both strings stay empty and the checks below fail with that in their messages.
    for (std::string line; std::getline(in, line);) {
        if (line.find(" 0 OUT 04001010010000") == std::string::npos) continue;
        command = line;
        std::getline(in, answer);
        break;
    }
    EXPECT_NE(command.find(" 0 OUT 04001010010000"), std::string::npos) << command;
    EXPECT_NE(answer.find(" 0 IN 0507020c00"), std::string::npos) << answer;
    // Closed before the removal, because Windows does not delete a file that is still open this
    // way.
    in.close();
    std::filesystem::remove(trace);
    // Without -v nothing reaches standard error.
    Outcome quiet = RunTool({"--sim=legacy", "info"});
    EXPECT_EQ(quiet.err, "");
}

}  // namespace
}  // namespace quillon::cli
