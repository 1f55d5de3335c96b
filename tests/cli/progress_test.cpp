// SPDX-License-Identifier: MIT
// The upgrade's progress on standard error: a bar that fits the terminal, and plain lines that
// do not flood a log file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "run_tool.h"
#include "temp_name.h"

namespace quillon::cli {
namespace {

TEST(Progress, EveryLineFitsItsWidthAndTheFirstShowsNoEmptyTotal) {
    struct Frame {
        std::uint32_t percent, done, total;
        double elapsed;
    };
    const Frame frames[] = {{0, 0, 0, 0}, {3, 250000, 8388608, 0.4}, {57, 4800000, 8388608, 31.5}, {100, 8388608, 8388608, 99}};
    for (const std::size_t width : {1u, 8u, 20u, 40u, 50u, 60u, 80u, 132u, 300u}) {
        for (const Frame& f : frames) {
            for (const bool bar : {true, false}) {
                const std::string line = ProgressLine(f.percent, f.done, f.total, f.elapsed, bar, width);
                EXPECT_LT(line.size(), std::max<std::size_t>(width, 1)) << width << ": '" << line << "'";
                EXPECT_EQ(line.find('\n'), std::string::npos);
            }
        }
    }
    // A wide terminal gets the whole bar and all the numbers; before the total is known only
    // the percentage shows.
    EXPECT_EQ(ProgressLine(57, 4800000, 8388608, 31.5, true, 120).rfind("[#################.............]  57%  4.6 MiB / 8.0 MiB", 0), 0u);
    EXPECT_EQ(ProgressLine(0, 0, 0, 0, true, 120), "[..............................]   0%");
    EXPECT_EQ(ProgressLine(0, 0, 0, 0, false, 120), "  0%");
    // A narrow one keeps the numbers and a shorter bar, or no bar at all.
    const std::string narrow = ProgressLine(57, 4800000, 8388608, 31.5, true, 70);
    EXPECT_EQ(narrow.front(), '[') << narrow;
    EXPECT_NE(narrow.find(" 57%  4.6 MiB / 8.0 MiB"), std::string::npos) << narrow;
    EXPECT_EQ(ProgressLine(57, 4800000, 8388608, 31.5, true, 50).rfind(" 57%  4.6 MiB", 0), 0u);
}

// Standard error is no terminal here: plain lines, at most one a second while the upgrade runs,
// and the end once.
TEST(Progress, PlainLinesComeAtMostOnceASecond) {
    const std::filesystem::path dir = quillon::testing::UniqueTempPath("quillon-progress-");
    std::filesystem::create_directories(dir);
    const std::string image = (dir / "fw.sfs").string();
    ASSERT_EQ(RunTool({"sfs", "build", image, "headset", "version=0x30001", "seed=5"}).status, kExitOk);
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = RunTool({"--sim", "upgrade", image});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(o.status, kExitOk) << o.err;
    std::vector<std::string> lines;
    std::istringstream in(o.err);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    EXPECT_LE(lines.size(), static_cast<std::size_t>(seconds) + 2) << o.err;
    EXPECT_EQ(lines.back().rfind("100%  ", 0), 0u) << o.err;
    EXPECT_EQ(o.err.find("0 B / 0 B"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find('\r'), std::string::npos);
    std::filesystem::remove_all(dir);
}

// With -v the library's log lines come from the upgrade's worker while the progress comes from
// the tool's own thread: each arrives as a whole line of its own.
TEST(Progress, LogLinesOfTheWorkerAndTheProgressStayWholeLines) {
    const std::filesystem::path dir = quillon::testing::UniqueTempPath("quillon-progress-log-");
    std::filesystem::create_directories(dir);
    const std::string image = (dir / "fw.sfs").string();
    ASSERT_EQ(RunTool({"sfs", "build", image, "headset", "version=0x30001", "seed=5"}).status, kExitOk);
    const Outcome o = RunTool({"-v", "--sim", "upgrade", image});
    ASSERT_EQ(o.status, kExitOk) << o.err;
    std::size_t logLines = 0, progressLines = 0;
    std::istringstream in(o.err);
    for (std::string line; std::getline(in, line);) {
        // A category of capitals and a colon in the six columns of the prefix ("CON:  ", "INFO: ").
        const std::size_t colon = line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
        const bool log = line.size() > 6 && (colon == 3 || colon == 4) && line[colon] == ':';
        const bool progress = line.find('%') == 3;
        const bool ending = line.rfind("upgrade: ", 0) == 0;
        EXPECT_TRUE(log || progress || ending) << "'" << line << "'";
        logLines += log;
        progressLines += progress;
    }
    EXPECT_GT(logLines, 100u);
    EXPECT_GE(progressLines, 1u);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillon::cli
