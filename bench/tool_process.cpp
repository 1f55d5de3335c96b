// SPDX-License-Identifier: MIT
// The tool as whole processes, as a user runs it, each started with posix_spawn (no shell).
// First the peak memory (the kernel's maximum resident set of the process) of `quillon --sim
// upgrade` with an 8 MiB image whose files fill both partitions, so that the upgrade writes and
// verifies nearly all of it: the simulated headset's own partitions are 16 blocks, and this image's
// are 1022, so the plan rewrites both partitions in the image's layout (target: under 30 MB).
// Then `quillon sfs info` on a 16 MiB image and `quillon --sim info` against `quillon --help`
// (start-up, the library's load, a few lines of output): the three commands in turn, 41 times
// each after 3 warm-up rounds (the image is then in the page cache); prints the median wall times
// and the ratios (targets: sfs info <= 3x, --sim info <= 2x).
//   bench_tool_process [--rounds=N]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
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
// `maxResidentKiB` (optional) receives the process's peak resident set.
double RunOnce(const std::vector<std::string>& args, long* maxResidentKiB = nullptr) {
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
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    if (maxResidentKiB != nullptr) *maxResidentKiB = usage.ru_maxrss;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

long ResidentKiB() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::atol(line + 6);
    std::fclose(f);
    return kib;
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
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("quillon_bench_tool_" + std::to_string(::getpid()) + ".sfs");
    const std::u16string wide = file.u16string();
    // 8 MiB: two partitions of 1022 blocks, each nearly filled by one encapsulated file.
    SfsBuildOptions big;
    big.headers = 2;
    big.full = true;
    big.sfsSize = 2048;
    big.partitionSize = 1022;
    big.imageBlocks = 8;
    big.files = {{"DATA", {}, 1006u * 4096u}};
    std::size_t bigBytes = 0;
    {
        std::vector<std::uint8_t> image;
        if (BuildSfsImage(big, &image) != kOk || WriteSfsImageFile(wide.c_str(), image) != kOk) {
            std::fprintf(stderr, "cannot build or write the 8 MiB image\n");
            std::filesystem::remove(file);
            return 1;
        }
        bigBytes = image.size();
    }
    // The kernel counts the spawning process's resident set at the child's start into the child's
    // peak, so this process must be smaller than what is measured: it is, and it is shown.
    const long ownKiB = ResidentKiB();
    long peak[3] = {};
    double wall[3] = {};
    bool failed = false;
    for (int run = 0; run < 3 && !failed; ++run) {
        wall[run] = RunOnce({"--sim", "upgrade", file.string()}, &peak[run]);
        failed = wall[run] < 0;
    }
    if (failed) {
        std::fprintf(stderr, "quillon --sim upgrade of the 8 MiB image failed\n");
        std::filesystem::remove(file);
        return 1;
    }
    std::sort(peak, peak + 3);
    std::sort(wall, wall + 3);
    const double mb = static_cast<double>(peak[1]) * 1024.0 / 1e6;
    std::printf("quillon --sim upgrade, 8 MiB image (%zu bytes, partitions of %u blocks): peak memory %.1f MB "
                "(median of 3; %.2f s wall; this process %.1f MB at the start) (target < 30 MB) %s\n",
                bigBytes, static_cast<unsigned>(big.partitionSize), mb, wall[1] / 1000.0,
                static_cast<double>(ownKiB) * 1024.0 / 1e6, mb < 30 ? "PASS" : "FAIL");

    // The image of the parser's benchmark: one partition filling a 4096-block file system.
    SfsBuildOptions o;
    o.headers = 1;
    o.full = true;
    o.sfsSize = 4096;
    o.imageBlocks = 4086;
    std::vector<std::uint8_t> bytes;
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
