// SPDX-License-Identifier: MIT
// The tool on the RU2070v family's simulated accessories: info, serial set, patch, eeprom,
// reset, vendor-mode and listen, with the EEPROM kept between sessions in --sim-dir.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "chips/family_fixture.h"
#include "run_tool.h"
#include "sim/profiles.h"

namespace quillon::cli {
namespace {

namespace fs = std::filesystem;

class FamilyTool : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite, as the profile is registered for the whole
    // process. The model repeats its report every 5 ms, so a listen that starts after the machine
    // was built still hears it.
    static void SetUpTestSuite() {
        sim::RegisterProfile("cli-de2198z-events", [](sim::Machine& machine) {
            auto model = std::make_shared<sim::Ru2070vFamilyModel>(testing::Member("de2198z"));
            model->RepeatReport1({0x11, 0x22}, std::chrono::milliseconds(5));
            machine.AddInterface(sim::Ru2070vFamilyInterface(model));
        });
    }
    void SetUp() override {
        dir = fs::temp_directory_path() / ("quillon_family_cli_" + std::to_string(std::random_device{}()));
        fs::create_directories(dir / "state");
    }
    void TearDown() override { fs::remove_all(dir); }
    // All members use the one "state" folder here, so a test that runs two profiles runs them over
    // the same folder.
    Outcome Run(const std::string& profile, std::vector<std::string> args) {
        args.insert(args.begin(), {"--sim=" + profile, "--sim-dir", (dir / "state").string()});
        return RunTool(args);
    }
    fs::path dir;
};

TEST_F(FamilyTool, InfoOfEveryMember) {
    struct Case {
        const char* profile;
        const char* family;
        const char* chipCode;
        const char* chipVersion;
        const char* eepromSize;
    };
    // The last row is a profile whose name says vu20562 but which has to show up as an RU2070v,
    // with an 8192-byte EEPROM instead of that member's 65536.
    for (const Case& c : {Case{"ru2070v", "RU2070v", "CX20700-21Z", "B2", "65536"},
                          Case{"ru2077z", "RU2077z", "CX31021", "B0", "65536"},
                          Case{"ve2085z", "VE2085z", "CX20850", "00", "65536"},
                          Case{"de2089z", "DE2089z", "CX20000", "00", "65536"},
                          Case{"ri2098d", "RI2098d", "CX20980", "00", "65536"},
                          Case{"de2198z", "DE2198z", "CX21980", "00", "131072"},
                          Case{"vu20562-forced", "RU2070v", "CX20700", "A1", "8192"}}) {
        SCOPED_TRACE(c.profile);
        Outcome o = Run(c.profile, {"info"});
        EXPECT_EQ(o.status, kExitOk) << o.err;
        for (const std::string& line : {std::string("Family: ") + c.family, std::string("Chip code: ") + c.chipCode,
                                       std::string("Chip version: ") + c.chipVersion,
                                       std::string("EEPROM size: ") + c.eepromSize,
                                       std::string("EEPROM layout valid: yes")})
            EXPECT_NE(o.out.find(line + "\n"), std::string::npos) << line << "\n" << o.out;
    }
}

// The serial number serves as a marker in the EEPROM: it is set first and read back after each
// step that rewrites the contents. Each Run is a separate session, so a value read back has passed
// through the state folder.
TEST_F(FamilyTool, SerialPatchAndEepromAcrossSessions) {
    ASSERT_EQ(Run("de2198z", {"serial", "set", "SN00000042"}).status, kExitOk);
    EXPECT_NE(Run("de2198z", {"serial"}).out.find("Stored serial number: SN00000042\n"), std::string::npos);

    const std::vector<std::uint8_t> image = testing::PatchImage(testing::Member("de2198z"), 0x40);
    const fs::path patch = dir / "de2198z.ptc";
    std::ofstream(patch) << testing::PatchText(image, 'A');
    EXPECT_EQ(Run("de2198z", {"patch", "analyse", patch.string()}).status, kExitOk);
    Outcome write = Run("de2198z", {"patch", "write", patch.string()});
    EXPECT_EQ(write.status, kExitOk) << write.out << write.err;
    EXPECT_EQ(Run("de2198z", {"patch", "verify", patch.string()}).status, kExitOk);
    // Writing the patch must leave the stored serial number alone.
    EXPECT_NE(Run("de2198z", {"serial"}).out.find("Stored serial number: SN00000042\n"), std::string::npos);
    // Made for another member: refused.
    EXPECT_EQ(Run("ri2098d", {"patch", "write", patch.string()}).status, kExitDeviceFailure);

    const fs::path saved = dir / "saved.bin";
    ASSERT_EQ(Run("de2198z", {"eeprom", "save", saved.string()}).status, kExitOk);
    // 0x20000 is 131072 bytes, the EEPROM size that info gives for this member, so the image
    // covers the whole EEPROM.
    EXPECT_EQ(fs::file_size(saved), 0x20000u);
    // After the blank the serial number exists only in the saved image, so finding it again at the
    // end proves that the restore brought it back.
    ASSERT_EQ(Run("de2198z", {"eeprom", "blank"}).status, kExitOk);
    EXPECT_NE(Run("de2198z", {"info"}).out.find("EEPROM layout valid: no\n"), std::string::npos);
    ASSERT_EQ(Run("de2198z", {"eeprom", "restore", saved.string()}).status, kExitOk);
    EXPECT_NE(Run("de2198z", {"serial"}).out.find("Stored serial number: SN00000042\n"), std::string::npos);
}

// The status tells the two refusals apart: ru2077z gets a well-formed request and fails as a
// device, while "on" is rejected as an argument, because this command takes 1 or 0.
TEST_F(FamilyTool, ResetVendorModeAndListen) {
    EXPECT_EQ(Run("ri2098d", {"reset"}).out, "device reset\n");
    EXPECT_EQ(Run("de2198z", {"vendor-mode", "1"}).out, "vendor mode on\n");
    EXPECT_EQ(Run("ru2077z", {"vendor-mode", "0"}).status, kExitDeviceFailure);
    EXPECT_EQ(Run("de2198z", {"vendor-mode", "on"}).status, kExitUsage);
    // The count normally ends the listen after two reports; the five seconds are the limit if none
    // arrive. This run has no state folder.
    Outcome o = RunTool({"--sim=cli-de2198z-events", "listen", "--count", "2", "--seconds", "5"});
    EXPECT_EQ(o.status, kExitOk) << o.err;
    // This compares the start of the output. The model was given two bytes, 11 22, and the 00
    // after them shows that the printed report is longer than that.
    EXPECT_EQ(o.out.rfind("report 1: 11 22 00", 0), 0u) << o.out;
    // Two line ends mean one line per report and nothing else printed, so --count was obeyed
    // although the model goes on repeating.
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 2) << o.out;
}

}  // namespace
}  // namespace quillon::cli
