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

class Tool : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sim::RegisterMemoryChipProfiles();
        // Two accessories of different families and one HID interface nothing matches.
        sim::RegisterProfile("cli-two-chips", [](sim::Machine& machine) {
            sim::MemoryChipIdentity first;
            first.firmwareName = u"TIKI_V01";
            first.vendorId = 0x1209;
            first.productId = 0x2076;
            machine.AddInterface(sim::MemoryChipInterface(std::make_shared<sim::MemoryChipModel>(3), first));
            sim::MemoryChipIdentity second;
            second.firmwareName = u"";  // no string 41: the 35/39 row that needs no name
            second.vendorId = 0x1209;
            second.productId = 0x2198;
            second.versionNumber = 0x0A1B;
            machine.AddInterface(sim::MemoryChipInterface(std::make_shared<sim::MemoryChipModel>(6), second));
            sim::SimHidInterface keyboard;
            keyboard.devicePath = u"\\\\?\\hid#vid_046d&pid_c31c#kbd";
            keyboard.attributes = {0x046D, 0xC31C, 0x0110};
            keyboard.caps.usagePage = 1;
            keyboard.caps.usage = 6;
            keyboard.caps.inputReportByteLength = 9;
            machine.AddInterface(keyboard);
        });
        // An accessory without a serial-number string: that query fails in the class driver.
        sim::RegisterProfile("cli-no-serial", [](sim::Machine& machine) {
            sim::MemoryChipIdentity identity;
            identity.firmwareName = u"CHAN_V012";
            sim::SimHidInterface hid = sim::MemoryChipInterface(std::make_shared<sim::MemoryChipModel>(1), identity);
            hid.serialNumber.reset();
            machine.AddInterface(hid);
        });
    }
};

TEST_F(Tool, UsageErrorsExitWithTwo) {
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
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_EQ(o.status, kExitUsage) << joined;
        EXPECT_NE(o.err.find("quillon: "), std::string::npos) << joined;
    }
    // The error and a hint, not the whole usage.
    Outcome bogus = RunTool({"--bogus", "list"});
    EXPECT_EQ(bogus.err, "quillon: unknown option --bogus\nTry 'quillon --help'.\n");
    Outcome extra = RunTool({"--sim", "list", "extra"});
    EXPECT_EQ(extra.err, "quillon: list takes no arguments\nTry 'quillon list --help'.\n");
    Outcome help = RunTool({"--help"});
    EXPECT_EQ(help.status, kExitOk);
    EXPECT_NE(help.out.find("usage: quillon"), std::string::npos);
    EXPECT_NE(help.out.find("info"), std::string::npos);
}

TEST_F(Tool, VersionOfTheToolTheLibraryAndTheHeaderAgree) {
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
    const std::vector<std::vector<std::string>> cases = {
        {"--sim=cli-no-serial", "info"}, {"--sim=empty", "info"},         {"--sim=legacy", "get", "anc"},
        {"--sim", "set", "eq", "16"},    {"--sim=empty", "set", "anc", "1"}, {"--sim=empty", "reset"},
        {"--sim=empty", "serial"},       {"--sim=empty", "flash", "info"},   {"--sim=empty", "upgrade", "fw.sfs"},
    };
    for (const auto& args : cases) {
        Outcome o = RunTool(args);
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
    ASSERT_EQ(rows.size(), 2u) << o.out;
    EXPECT_EQ(rows[0].rfind("type 3  DoDudurEreVoz2076x  1209:2076  version 0100  ", 0), 0u) << rows[0];
    EXPECT_NE(rows[0].find("TIKI_V01"), std::string::npos);
    EXPECT_EQ(rows[1].rfind("type 6  DoDudurEreVoz2198x  1209:2198  version 0A1B  ", 0), 0u) << rows[1];
    EXPECT_NE(rows[1].find("(no string 41)"), std::string::npos);

    Outcome filtered = RunTool({"--sim=cli-two-chips", "--pid", "2198", "list"});
    EXPECT_EQ(filtered.status, kExitOk);
    EXPECT_EQ(filtered.out.find("2076"), std::string::npos);
    EXPECT_NE(filtered.out.find("1209:2198"), std::string::npos);
}

TEST_F(Tool, ListAsJsonParses) {
    Outcome o = RunTool({"--json", "--sim=cli-two-chips", "list"});
    ASSERT_EQ(o.status, kExitOk) << o.err;
    std::map<std::string, std::string> members;
    ASSERT_TRUE(JsonReader(o.out).Document(&members)) << o.out;
    ASSERT_TRUE(members.count("devices"));
    EXPECT_NE(members["devices"].find("\"class\":\"DoDudurEreVoz2076x\""), std::string::npos);
    EXPECT_NE(members["devices"].find("\"name\":null"), std::string::npos);
    EXPECT_NE(members["devices"].find("\"path\":\"\\\\\\\\?\\\\hid#vid_1209"), std::string::npos) << members["devices"];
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
    EXPECT_NE(o.err.find("Serial number: error 2: System (OS) error\n"), std::string::npos) << o.err;
    EXPECT_NE(o.out.find("Manufacturer: Divovare\n"), std::string::npos) << o.out;  // the other calls go on
    Outcome json = RunTool({"--sim=cli-no-serial", "--json", "info"});
    EXPECT_EQ(json.status, kExitDeviceFailure);
    std::map<std::string, std::string> members;
    ASSERT_TRUE(JsonReader(json.out).Document(&members)) << json.out;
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
    EXPECT_FALSE(members.count("errors"));

    Outcome missing = RunTool({"--sim=legacy", "--vid", "1234", "info"});
    EXPECT_EQ(missing.status, kExitDeviceFailure);
    EXPECT_EQ(missing.err, "openDevice: error 3: Device not found\n");
    EXPECT_EQ(missing.out, "");
    Outcome missingJson = RunTool({"--sim=legacy", "--vid=0x1234", "--json", "info"});
    EXPECT_EQ(missingJson.status, kExitDeviceFailure);
    members.clear();
    ASSERT_TRUE(JsonReader(missingJson.out).Document(&members)) << missingJson.out;
    EXPECT_EQ(members["error"], "{\"code\":3,\"message\":\"Device not found\"}");
}

TEST_F(Tool, DefaultProfileIsTheHeadset) {
    Outcome list = RunTool({"--sim", "list"});
    ASSERT_EQ(list.status, kExitOk) << list.err;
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
    for (std::string line; std::getline(in, line);) {
        if (line.find(" 0 OUT 04001010010000") == std::string::npos) continue;
        command = line;
        std::getline(in, answer);
        break;
    }
    EXPECT_NE(command.find(" 0 OUT 04001010010000"), std::string::npos) << command;
    EXPECT_NE(answer.find(" 0 IN 0507020c00"), std::string::npos) << answer;
    in.close();
    std::filesystem::remove(trace);
    // Without -v nothing reaches standard error.
    Outcome quiet = RunTool({"--sim=legacy", "info"});
    EXPECT_EQ(quiet.err, "");
}

}  // namespace
}  // namespace quillon::cli
