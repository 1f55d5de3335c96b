// SPDX-License-Identifier: MIT
// quillon get / set / reset / serial / listen against the simulated headset, in-process.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "temp_name.h"
#include "cli/cli.h"
#include "run_tool.h"
#include "sim/machine.h"
#include "sim/models/cape_headset.h"
#include "sim/models/memory_chip.h"
#include "sim/profiles.h"

namespace quillon::cli {
namespace {

// Checks that a setting made in one run of the tool is found by the next, and how values, failures
// and unsolicited reports are printed. Run passes a state folder but no profile, which gives the
// default headset; tests that need another device call RunTool with a --sim option. The folder is
// removed before and after each test, so a test starts without earlier settings and its own runs
// share theirs.
class Features : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sim::RegisterMemoryChipProfiles();
        // A headset whose event collection has two reports waiting.
        sim::RegisterProfile("cli-headset-events", [](sim::Machine& machine) {
            sim::Headset h = sim::AddHeadset(machine);
            // Queued while the machine is being built, so each listen run on this profile starts
            // again with 5a 01.
            h.model->SendEvent({0x5A, 0x01});
            h.model->SendEvent({0x00, 0xFF});
        });
    }
    void SetUp() override {
        dir = quillon::testing::UniqueTempPath("quillon-cli-features-");
        // The folder is only removed here, not created: the tool has to make it on its first run.
        std::filesystem::remove_all(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // One run of the tool on the headset kept in `dir`.
    Outcome Run(std::vector<std::string> args) {
        args.insert(args.begin(), {"--sim-dir", dir.string()});
        return RunTool(args);
    }

    std::filesystem::path dir;
};

TEST_F(Features, SettingsSurviveASecondRunOfTheSameHeadset) {
    struct Case {
        const char* feature;
        const char* value;
    };
    const Case cases[] = {{"anc", "2"}, {"anc", "1"}, {"eq", "10"}, {"eq", "0x0F"}, {"sidetone", "on"}, {"voice-prompt", "off"}};
    for (const Case& c : cases) {
        Outcome set = Run({"set", c.feature, c.value});
        EXPECT_EQ(set.status, kExitOk) << c.feature << set.out << set.err;
        Outcome get = Run({"get", c.feature});
        EXPECT_EQ(get.status, kExitOk);
        EXPECT_EQ(get.out, std::string(c.feature) + ": " + (c.value == std::string("0x0F") ? "15" : c.value) + "\n");
    }
    // The earlier settings are still there after the later runs.
    EXPECT_EQ(Run({"get", "anc"}).out, "anc: 1\n");
    EXPECT_EQ(Run({"--json", "get", "sidetone"}).out, "{\"sidetone\":1}\n");
    // A switch takes on/off and 1/0 alike.
    EXPECT_EQ(Run({"set", "sidetone", "0"}).out, "sidetone set to off\n");
    EXPECT_EQ(Run({"get", "sidetone"}).out, "sidetone: off\n");
    for (const char* status : {"anc-status", "af-status"})
        for (const char* value : {"on", "off", "1", "0"}) EXPECT_EQ(Run({"set", status, value}).status, kExitOk) << status;
    EXPECT_EQ(Run({"reset"}).out, "device reset\n");
}

TEST_F(Features, FailuresShowTheirCodeAndUsageErrorsExitWithTwo) {
    // Out of range: the library's own check answers.
    Outcome eq = Run({"set", "eq", "16"});
    EXPECT_EQ(eq.status, kExitDeviceFailure);
    EXPECT_EQ(eq.err, "eq: error 12: Invalid parameter\n");
    EXPECT_EQ(Run({"set", "eq", "0x10"}).err, "eq: error 12: Invalid parameter\n");  // 0x: the same number
    // A device without the feature: the getter's failure is not shown as the value 0.
    Outcome legacy = RunTool({"--sim=legacy", "get", "anc"});
    EXPECT_EQ(legacy.status, kExitDeviceFailure);
    EXPECT_EQ(legacy.err.rfind("anc: error ", 0), 0u) << legacy.err;
    // No device at all.
    Outcome none = RunTool({"--sim=empty", "get", "eq"});
    EXPECT_EQ(none.status, kExitDeviceFailure);
    EXPECT_EQ(none.err.rfind("openDevice: error 3: Device not found\n", 0), 0u) << none.err;

    const std::vector<std::vector<std::string>> usage = {
        {"get"}, {"get", "anc-status"}, {"get", "bogus"}, {"set", "anc"}, {"set", "anc", "x"},
        {"set", "anc-status", "2"}, {"set", "sidetone", "yes"}, {"set", "eq", "0x"}, {"set", "eq", "-1"},
        {"set", "eq", "4294967297"}, {"set", "anc", "0x100000002"}, {"serial", "bogus"}, {"listen", "--seconds"}, {"listen", "--minutes", "1"},
        {"reset", "now"},
    };
    for (const auto& args : usage) {
        Outcome o = Run(args);
        EXPECT_EQ(o.status, kExitUsage) << args[0] << " " << (args.size() > 1 ? args[1] : "");
        EXPECT_EQ(o.err.rfind("quillon: ", 0), 0u);
        // One line, and where to read more; not the whole usage.
        EXPECT_NE(o.err.find("\nTry 'quillon " + args[0] + " --help'.\n"), std::string::npos) << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 2) << o.err;
    }
}

TEST_F(Features, StoredSerialNumberRoundTrip) {
    Outcome before = Run({"serial"});
    EXPECT_NE(before.out.find("USB serial number: QH-000001\n"), std::string::npos) << before.out;
    EXPECT_NE(before.err.find("Stored serial number: error 41: "), std::string::npos) << before.err;
    EXPECT_EQ(before.status, kExitDeviceFailure);
    ASSERT_EQ(Run({"serial", "set", "QX-77"}).status, kExitOk);
    Outcome after = Run({"serial"});
    EXPECT_EQ(after.status, kExitOk);
    EXPECT_NE(after.out.find("Stored serial number: QX-77\n"), std::string::npos) << after.out;
}

TEST_F(Features, InfoShowsChipCodeShortVersionAndTahitiStrings) {
    Outcome o = Run({"info"});
    EXPECT_EQ(o.status, kExitOk) << o.out;
    EXPECT_NE(o.out.find("Chip code: CX20805\n"), std::string::npos) << o.out;
    // The short version is an answer of its own and not a shortened copy: the full version of the
    // default headset is 1.2.3.4.
    EXPECT_NE(o.out.find("Firmware version (short): 1.0.0.0\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Tahiti firmware version: 0.0.0.0\n"), std::string::npos) << o.out;  // the part is inactive
    EXPECT_NE(o.out.find("Tahiti build: "), std::string::npos) << o.out;
    // A family without these items shows them as not available and still succeeds.
    Outcome legacy = RunTool({"--sim=legacy", "info"});
    EXPECT_NE(legacy.out.find("Tahiti build: not available\n"), std::string::npos) << legacy.out;
}

TEST_F(Features, ListenPrintsTheUnsolicitedReports) {
    Outcome o = RunTool({"--sim=cli-headset-events", "listen", "--count", "2", "--seconds", "5"});
    EXPECT_EQ(o.status, kExitOk) << o.err;
    // Report id, then each byte as two lower-case hex digits, so a zero byte still appears as 00.
    // JSON joins the same digits without blanks, as in 5a01.
    EXPECT_EQ(o.out, "report 2: 5a 01\nreport 2: 00 ff\n");
    // Two reports are waiting, but a count of 1 ends the run after the first.
    Outcome json = RunTool({"--sim=cli-headset-events", "--json", "listen", "--count", "1", "--seconds", "5"});
    EXPECT_EQ(json.out, "{\"reports\":[{\"id\":2,\"data\":\"5a01\"}]}\n");
    // Nothing to hear: the time runs out and nothing is printed.
    Outcome quiet = Run({"listen", "--seconds", "0"});
    // Hearing nothing is not a failure: the status stays OK.
    EXPECT_EQ(quiet.status, kExitOk);
    EXPECT_EQ(quiet.out, "");
}

}  // namespace
}  // namespace quillon::cli
