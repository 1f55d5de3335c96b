// The tool as whole processes, as a user runs it: `quillon sfs info` on a 16 MiB image and
// `quillon --sim info` against `quillon --help` (start-up, the library's load, a few lines of
// output). The three commands run in turn, 41 times each (after 3 warm-up rounds, so the image is
// in the page cache), started with posix_spawn (no shell) and waited for; prints the median wall
// times and the ratios (targets: sfs info <= 3x, --sim info <= 2x).
//   bench_tool_process [--rounds=N]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/sfs_builder.h"
#include "formats/sfs_image.h"
#include "ratio_reporter.h"

extern char** environ;

namespace {

using namespace quillon;

// Wall time of one run of the tool with `args`, its output to /dev/null; negative on failure.
double RunOnce(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string tool = QUILLON_TOOL;
    argv.push_back(tool.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 41;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
            rounds = std::max(1, std::atoi(argv[i] + 9));
        } else {
            std::fprintf(stderr, "usage: %s [--rounds=N]\n", argv[0]);
            return 2;
        }
    }
    // The image of the parser's benchmark: one partition filling a 4096-block file system.
    SfsBuildOptions o;
    o.headers = 1;
    o.full = true;
    o.sfsSize = 4096;
    o.imageBlocks = 4086;
    std::vector<std::uint8_t> bytes;
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("quillon_bench_tool_" + std::to_string(::getpid()) + ".sfs");
    const std::u16string wide = file.u16string();
    if (BuildSfsImage(o, &bytes) != kOk || WriteSfsImageFile(wide.c_str(), bytes) != kOk) {
        std::fprintf(stderr, "cannot build or write the image\n");
        return 1;
    }
    const struct {
        const char* name;
        std::vector<std::string> args;
    } commands[] = {{"--help", {"--help"}},
                    {"sfs info (16 MiB)", {"sfs", "info", file.string()}},
                    {"--sim info", {"--sim", "info"}}};
    std::vector<double> times[3];
    bool failed = false;
    for (int round = -3; round < rounds && !failed; ++round) {
        for (int c = 0; c < 3; ++c) {
            const double ms = RunOnce(commands[c].args);
            if (ms < 0) {
                std::fprintf(stderr, "quillon %s failed\n", commands[c].name);
                failed = true;
                break;
            }
            if (round >= 0) times[c].push_back(ms);
        }
    }
    std::filesystem::remove(file);
    if (failed) return 1;
    double median[3];
    for (int c = 0; c < 3; ++c) {
        median[c] = bench::MedianOf(times[c]);
        std::printf("quillon %-18s median %.2f ms over %d runs\n", commands[c].name, median[c], rounds);
    }
    const double info = median[1] / median[0], sim = median[2] / median[0];
    std::printf("ratio sfs info (16 MiB) / --help: %.2f (target <= 3) %s\n", info, info <= 3 ? "PASS" : "FAIL");
    std::printf("ratio --sim info / --help: %.2f (target <= 2) %s\n", sim, sim <= 2 ? "PASS" : "FAIL");
    return 0;
}
