// SPDX-License-Identifier: MIT
// quillon flash info draws the flash file system above its table: headers, partitions (the
// active one in capitals) and storage, and the picture follows an upgrade.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "temp_name.h"
#include "run_tool.h"

namespace quillon::cli {
namespace {

std::string MapLine(const std::string& stateDir) {
    Outcome o = RunTool({"--sim-dir", stateDir, "flash", "info"});
    EXPECT_EQ(o.status, kExitOk) << o.err;
    return o.out.substr(0, o.out.find('\n'));
}

TEST(FlashMap, ShowsTheActivePartitionBeforeAndAfterAnUpgrade) {
    const std::filesystem::path dir = quillon::testing::UniqueTempPath("quillon-flash-map-");
    const std::string state = (dir / "state").string(), image = (dir / "fw.sfs").string();
    std::filesystem::create_directories(dir);
    // The simulated headset: 68 blocks, headers in 0 and 1, partitions of 16 blocks, storage after them.
    const auto expected = [&](const char* headers, char a, char b) {
        return "Flash map: [" + std::string(headers) + std::string(16, a) + std::string(16, b) + std::string(34, 's') + "]";
    };
    EXPECT_EQ(MapLine(state), expected("Hh", 'A', 'b'));
    ASSERT_EQ(RunTool({"sfs", "build", image, "headset", "version=0x30001", "seed=5"}).status, kExitOk);
    ASSERT_EQ(RunTool({"--sim-dir", state, "upgrade", image}).status, kExitOk);
    EXPECT_EQ(MapLine(state), expected("hH", 'a', 'B'));
    // The JSON document stays the table's.
    EXPECT_EQ(RunTool({"--sim-dir", state, "--json", "flash", "info"}).out.find("Flash map"), std::string::npos);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillon::cli
