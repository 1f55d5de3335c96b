// SPDX-License-Identifier: MIT
// i2c, patch-i2c and info's attached chip, on the headset-i2c and legacy profiles.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "formats/s37_text.h"
#include "run_tool.h"

namespace quillon::cli {
namespace {

namespace fs = std::filesystem;

// Each test runs the tool in-process through RunTool and checks its exit status, standard output
// and standard error. Most runs name just a simulated profile. Only the patch test goes through
// OnState, which points several runs at one state folder, so what one run writes to the chip is
// there for the next to verify. That makes the order of its calls part of the test: verify fails,
// write succeeds, verify succeeds. The folder is made anew for each test and removed after it.
class I2cTool : public ::testing::Test {
protected:
    void SetUp() override {
        // The random number keeps test processes that run at the same time out of each other's
        // folders. Input files go beside the state subfolder, not into it.
        dir = fs::temp_directory_path() / ("quillon_i2c_cli_" + std::to_string(std::random_device{}()));
        fs::create_directories(dir / "state");
    }
    void TearDown() override { fs::remove_all(dir); }
    // The list is taken by value, so the two global options can be put ahead of the command
    // without changing the caller's copy.
    Outcome OnState(std::vector<std::string> args) {
        args.insert(args.begin(), {"--sim=headset-i2c", "--sim-dir", (dir / "state").string()});
        return RunTool(args);
    }
    fs::path dir;
};

TEST_F(I2cTool, InfoShowsTheAttachedChip) {
    const Outcome o = RunTool({"--sim=headset-i2c", "info"});
    ASSERT_EQ(o.status, kExitOk) << o.out << o.err;
    EXPECT_NE(o.out.find("Firmware version: 1.2.3.4\n"), std::string::npos) << o.out;  // the headset's own
    EXPECT_NE(o.out.find("Attached chip firmware version: 5.2.0.0\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Attached chip patch version: 01-04-1C\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Attached chip default name: QH2070-I2C.ptc\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Attached chip product: Quillon Headset I2C\n"), std::string::npos) << o.out;
    // A headset without the chip shows none of it.
    const Outcome plain = RunTool({"--sim", "info"});
    EXPECT_EQ(plain.status, kExitOk);
    EXPECT_EQ(plain.out.find("Attached chip"), std::string::npos) << plain.out;
}

TEST_F(I2cTool, RegistersReadAndWrittenThroughTheTunnelAndTheFamilyBus) {
    Outcome o = RunTool({"--sim=headset-i2c", "i2c", "read", "0x1000", "6"});
    ASSERT_EQ(o.status, kExitOk) << o.err;
    EXPECT_EQ(o.out, "Register: 0x1000\nData: 03 02 05 00 00 01\n");
    // Values may be hexadecimal or decimal: 0x2 comes back as 02 and 255 as FF. The register is
    // padded to four digits, so 0x200 is shown as 0x0200.
    o = RunTool({"--sim=headset-i2c", "--json", "i2c", "write", "0x200", "1", "0x2", "255"});
    ASSERT_EQ(o.status, kExitOk) << o.err;
    EXPECT_EQ(o.out, "{\"register\":\"0x0200\",\"written\":\"01 02 FF\"}\n");

    o = RunTool({"--sim=legacy", "i2c", "read", "0x10", "2", "--address", "0x1A"});
    ASSERT_EQ(o.status, kExitOk) << o.err;
    EXPECT_EQ(o.out, "Register: 0x0010\nData: 00 00\n");
    EXPECT_EQ(RunTool({"--sim=legacy", "i2c", "read", "0x10"}).status, kExitUsage);  // no --address

    // Registers past 0xFFFF, --address on the tunnel, more than the family bus moves at once:
    // refused with the reason, before anything is sent.
    struct Refused {
        std::vector<std::string> args;
        const char* reason;
    };
    // The ranges end one register too far: 2 bytes from 0xFFFF, or 17 from 0xFFF0, would end at
    // 0x10000. The 33 bytes from 0x10 stay well inside the registers, so that row can fail for its
    // transfer size alone.
    const Refused refused[] = {
        {{"--sim=headset-i2c", "i2c", "write", "0xFFFF", "0x11", "0x22"}, "reach past register 0xFFFF"},
        {{"--sim=headset-i2c", "i2c", "read", "0xFFFF", "2"}, "reach past register 0xFFFF"},
        {{"--sim=legacy", "i2c", "read", "0xFF00", "257"}, "usage"},
        {{"--sim=legacy", "i2c", "read", "0xFFF0", "17", "--address", "0x1A"}, "reach past register 0xFFFF"},
        {{"--sim=headset-i2c", "i2c", "read", "0x1000", "--address", "0x1A"}, "--address is for a device's own I2C bus"},
        {{"--sim=legacy", "i2c", "read", "0x10", "33", "--address", "0x1A"}, "moves 1 to 32 bytes per transfer"},
    };
    for (const Refused& r : refused) {
        // This o hides the outer one, which is used again after the loop.
        const Outcome o = RunTool(r.args);
        EXPECT_EQ(o.status, kExitUsage) << r.reason;
        EXPECT_NE(o.err.find(r.reason), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "") << r.reason;
    }
    o = RunTool({"--sim=headset-i2c", "i2c", "read", "0xFFFF"});
    ASSERT_EQ(o.status, kExitOk) << o.err;  // the last register itself
    EXPECT_EQ(o.out, "Register: 0xFFFF\nData: 00\n");

    // Missing words, an unknown verb, and numbers just outside their range: register 0x10000,
    // counts 0 and 257, and 256 as a byte value.
    const std::vector<std::vector<std::string>> bad = {
        {"i2c"}, {"i2c", "read"}, {"i2c", "read", "0x10000"}, {"i2c", "read", "1", "0"}, {"i2c", "read", "1", "257"},
        {"i2c", "write", "1"}, {"i2c", "write", "1", "256"}, {"i2c", "peek", "1"}, {"i2c", "read", "1", "--address"},
    };
    for (const auto& args : bad) {
        std::vector<std::string> full = {"--sim=headset-i2c"};
        full.insert(full.end(), args.begin(), args.end());
        EXPECT_EQ(RunTool(full).status, kExitUsage) << args.back();
    }
}

TEST_F(I2cTool, PatchIsWrittenVerifiedAndKeptInTheStateFolder) {
    std::string text;
    // Ten records of 60 bytes lie end to end from 0x500 to 0x757, which gives the 600 payload
    // bytes expected below.
    for (std::uint32_t at = 0; at < 600; at += 60) {
        std::vector<std::uint8_t> data(60);
        // The cast keeps the low byte: the last one is 540 + 177 = 717, stored as 205. Each record
        // starts with a different value, so a record written to the wrong place would not verify.
        for (std::uint32_t i = 0; i < 60; ++i) data[i] = static_cast<std::uint8_t>(at + i * 3);
        text += testing_support::S3Record(0x500 + at, data) + "\n";
    }
    const std::string file = (dir / "chip.s37").string();
    // The unnamed stream closes at the end of this statement, so the whole file is on disk before
    // the tool opens it.
    std::ofstream(file) << text << "S70500000000FA\n";

    EXPECT_EQ(OnState({"patch-i2c", "verify", file}).status, kExitDeviceFailure);  // not written yet
    const Outcome written = OnState({"patch-i2c", "write", file});
    ASSERT_EQ(written.status, kExitOk) << written.out << written.err;
    EXPECT_NE(written.out.find("Result: written and verified"), std::string::npos);
    EXPECT_NE(written.err.find("100%"), std::string::npos) << written.err;
    const Outcome verified = OnState({"--json", "patch-i2c", "verify", file});
    EXPECT_EQ(verified.status, kExitOk);
    EXPECT_EQ(verified.out, "{\"result\":\"verified\",\"payloadBytes\":600}\n");
    EXPECT_EQ(verified.err, "");

    // A headset without the chip: not found.
    const Outcome none = RunTool({"--sim", "patch-i2c", "write", file});
    EXPECT_EQ(none.status, kExitDeviceFailure);
    EXPECT_NE(none.err.find("error 3"), std::string::npos) << none.err;
}

}  // namespace
}  // namespace quillon::cli
