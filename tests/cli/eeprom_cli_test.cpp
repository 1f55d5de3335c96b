// SPDX-License-Identifier: MIT
// info, eeprom and patch on the simulated VU20562 and ZO2076v accessories, each command a
// session of its own over one state folder, as a user runs them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "chips/chip_fixture.h"
#include "json_reader.h"
#include "run_tool.h"

namespace quillon::cli {
namespace {

namespace fs = std::filesystem;

using JsonObject = std::map<std::string, std::string>;

// A text that does not parse is recorded as a failure but does not stop the test, so the caller
// goes on with whatever members were read. Values keep their JSON spelling: a string is compared
// with its quotes, "\"yes\"", and a number without them, "8192".
JsonObject ParseJsonObject(const std::string& text) {
    JsonObject members;
    EXPECT_TRUE(JsonReader(text).Document(&members)) << text;
    return members;
}

// A file that cannot be opened gives an empty vector, not an error, so callers compare the size or
// the content. Binary mode keeps the bytes as they are on disk on platforms that translate line
// ends.
std::vector<std::uint8_t> ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test works in a folder of its own under the temporary directory, which also holds the
// images and patches it writes. The random number in the name keeps test processes that run side
// by side apart.
class EepromTool : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("quillon_eeprom_cli_" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    // The simulator options go in front of the command: Run("vu20562", {"info"}) becomes
    // --sim=vu20562 --sim-dir <dir>/vu20562 info. With one state folder per profile, the two
    // accessories never load each other's EEPROM.
    Outcome Run(const std::string& profile, std::vector<std::string> args) {
        args.insert(args.begin(), {"--sim=" + profile, "--sim-dir", (dir / profile).string()});
        return RunTool(args);
    }
    fs::path dir;
};

TEST_F(EepromTool, SaveBlankRestoreGivesTheEepromBackByteForByte) {
    for (const std::string profile : {"vu20562", "zo2076v"}) {
        SCOPED_TRACE(profile);
        const std::string image = (dir / (profile + ".bin")).string();
        ASSERT_EQ(Run(profile, {"eeprom", "save", image}).status, kExitOk);
        const std::vector<std::uint8_t> saved = ReadBytes(image);
        // Both checks come before the blank, because the saved image is the reference for the
        // restore. A first byte of 0x4C shows that it differs from a blanked EEPROM, which is 0xFF
        // throughout; without that, the last comparison would hold even if restore wrote nothing.
        ASSERT_EQ(saved.size(), 8192u);
        ASSERT_EQ(saved[0], 0x4C);

        ASSERT_EQ(Run(profile, {"eeprom", "blank"}).status, kExitOk);
        // The EEPROM is read from the state folder itself and not through another "eeprom save",
        // so a fault shared by save and restore cannot hide.
        const fs::path state = dir / profile / (profile + "_eeprom.bin");
        EXPECT_EQ(ReadBytes(state), std::vector<std::uint8_t>(8192, 0xFF));
        Outcome info = Run(profile, {"info"});
        EXPECT_NE(info.out.find("EEPROM layout valid: no\n"), std::string::npos) << info.out;

        Outcome restored = Run(profile, {"eeprom", "restore", image});
        EXPECT_EQ(restored.status, kExitOk) << restored.out << restored.err;
        EXPECT_EQ(ReadBytes(state), saved);
    }
}

TEST_F(EepromTool, InfoShowsTheFamilyAndItsEeprom) {
    struct Case {
        const char* profile;
        const char* family;
        const char* chipCode;
        const char* chipVersion;
    };
    for (const Case& c : {Case{"vu20562", "VU20562", "VU20562", "B0"}, Case{"zo2076v", "ZO2076v", "CX20763", "B1"}}) {
        SCOPED_TRACE(c.profile);
        Outcome o = Run(c.profile, {"--json", "info"});
        ASSERT_EQ(o.status, kExitOk) << o.out << o.err;
        // Looking up a member that is absent yields an empty string, so a missing key fails its
        // comparison below and does not throw.
        JsonObject j = ParseJsonObject(o.out);
        EXPECT_EQ(j["family"], std::string("\"") + c.family + "\"");
        EXPECT_EQ(j["chipCode"], std::string("\"") + c.chipCode + "\"");
        EXPECT_EQ(j["chipVersion"], std::string("\"") + c.chipVersion + "\"");
        EXPECT_EQ(j["eepromSize"], "8192");
        EXPECT_EQ(j["layoutValid"], "\"yes\"");
    }
    // The headset keeps no EEPROM of this kind: the command says so and fails.
    Outcome o = RunTool({"--sim", "eeprom", "blank"});
    EXPECT_EQ(o.status, kExitDeviceFailure);
    EXPECT_NE(o.err.find("error 11"), std::string::npos) << o.err;
}

TEST_F(EepromTool, PatchVerifyListsMismatchesAndWriteRemovesThem) {
    // The signature ends at 0x62, past the 0x60 bytes of the image, and "analyse" must report that
    // end as the highest address.
    testing::PatchLayout layout;
    layout.imageSize = 0x60;
    layout.signatureEnd = 0x62;
    const testing::BuiltPatch patch = testing::BuildPatch(layout);
    const std::string file = (dir / "fix.ptc").string();
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // next command opens it.
    std::ofstream(file, std::ios::binary) << patch.text;

    Outcome analysed = Run("vu20562", {"--json", "patch", "analyse", file});
    ASSERT_EQ(analysed.status, kExitOk) << analysed.err;
    JsonObject a = ParseJsonObject(analysed.out);
    EXPECT_EQ(a["deviceType"], "\"VU20562\"");
    EXPECT_EQ(a["highestAddress"], "\"0x62\"");

    // Differences found: the verify fails, with their count and list.
    Outcome before = Run("vu20562", {"--json", "patch", "verify", file});
    EXPECT_EQ(before.status, kExitDeviceFailure) << before.err;
    JsonObject v = ParseJsonObject(before.out);
    EXPECT_EQ(v["result"], "null");
    EXPECT_NE(v["errors"].find("\"code\":35"), std::string::npos) << before.out;
    EXPECT_NE(v["mismatchCount"], "0");
    EXPECT_NE(v["mismatches"].find("\"address\":"), std::string::npos) << v["mismatches"];
    // The same verify as plain text. It has to leave the EEPROM unchanged, since its count is
    // compared with the one from the JSON run.
    Outcome text = Run("vu20562", {"patch", "verify", file});
    EXPECT_EQ(text.status, kExitDeviceFailure);
    EXPECT_NE(text.err.find("error 35: Patch verification failed"), std::string::npos) << text.err;  // failures go to stderr
    EXPECT_NE(text.out.find("Mismatch count: " + v["mismatchCount"] + "\n"), std::string::npos) << text.out;

    Outcome written = Run("vu20562", {"patch", "write", file});
    ASSERT_EQ(written.status, kExitOk) << written.out << written.err;
    EXPECT_NE(written.err.find("100%"), std::string::npos) << written.err;

    // A new session loads the EEPROM from the state folder, so a count of 0 also shows that the
    // patch was kept after the writing session ended.
    Outcome after = Run("vu20562", {"--json", "patch", "verify", file});
    EXPECT_EQ(after.status, kExitOk) << after.out;
    JsonObject w = ParseJsonObject(after.out);
    EXPECT_EQ(w["mismatchCount"], "0") << after.out;
    EXPECT_EQ(w["mismatches"], "[]");

    // The same patch through the upgrade, for the ZO2076v (its own signature).
    layout.signature = '5';
    // Opening without append replaces the first patch under the same name; apart from the
    // signature the layout is unchanged.
    std::ofstream(file, std::ios::binary) << testing::BuildPatch(layout).text;
    Outcome upgraded = Run("zo2076v", {"upgrade", file});
    EXPECT_EQ(upgraded.status, kExitOk) << upgraded.out << upgraded.err;
    EXPECT_EQ(upgraded.out, "upgrade: error 0: OK\n");
}

}  // namespace
}  // namespace quillon::cli
