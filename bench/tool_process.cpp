// SPDX-License-Identifier: MIT
// The tool as whole processes, as a user runs it (bench/process.h), each figure against its
// reference in the same run:
//  - the peak memory (the kernel's maximum resident set) of `quillon --sim upgrade` with an 8 MiB
//    image whose files fill both partitions, so that the upgrade writes and verifies nearly all of
//    it: the simulated headset's own partitions are 16 blocks, this image's 1022, so the plan
//    rewrites both partitions in the image's layout (goal: under 30 MB);
//  - `quillon sfs info` of a 16 MiB image against bench_crc_stream, a C program that streams the
//    same file through libdeflate's CRC-32 (goal: at most 1.15 times its time);
//  - `quillon --sim info` against `quillon --help`: start-up, the simulated machine, the library's
//    discovery and a few commands (goal: at most 1.3 times);
//  - the wall time less the CPU time of `quillon --sim info`: what the process waits for besides
//    its own work, such as a thread to end (goal: at most 0.5 ms); that of `--help`, which starts
//    no thread, is shown beside it as what a process start and reaping cost anyway.
// The commands run in turn, 41 rounds after 3 warm-up rounds (the image is then in the page
// cache); each ratio is taken within a round, and its min / median / max over the rounds shown.
//   bench_tool_process [--rounds=N]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/sfs_builder.h"
#include "formats/sfs_image.h"
#include "process.h"
#include "ratio_reporter.h"

namespace {

using namespace quillon;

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

bool WriteImage(const SfsBuildOptions& o, const std::filesystem::path& file, std::size_t* bytes) {
    std::vector<std::uint8_t> image;
    if (BuildSfsImage(o, &image) != kOk || WriteSfsImageFile(file.u16string().c_str(), image) != kOk) return false;
    *bytes = image.size();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<bench::BenchOptions> options = bench::ParseBenchOptions(argc, argv, 41, {});
    if (!options) return 2;
    const int rounds = options->rounds;
    const std::string tool = QUILLON_TOOL;
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("quillon_bench_tool_" + std::to_string(::getpid()) + ".sfs");

    // 8 MiB: two partitions of 1022 blocks, each nearly filled by one encapsulated file.
    SfsBuildOptions big;
    big.headers = 2;
    big.full = true;
    big.sfsSize = 2048;
    big.partitionSize = 1022;
    big.imageBlocks = 8;
    big.files = {{"DATA", {}, 1006u * 4096u}};
    std::size_t bigBytes = 0;
    if (!WriteImage(big, file, &bigBytes)) {
        std::fprintf(stderr, "cannot build or write the 8 MiB image\n");
        std::filesystem::remove(file);
        return 1;
    }
    // The kernel counts the spawning process's resident set at the child's start into the child's
    // peak, so this process must be smaller than what is measured: it is, and it is shown.
    const long ownKiB = ResidentKiB();
    std::vector<double> peakMb, upgradeWall;
    for (int run = 0; run < 3; ++run) {
        const bench::ProcessRun r = bench::RunProcess(tool, {"--sim", "upgrade", file.string()});
        if (!r.ok) {
            std::fprintf(stderr, "quillon --sim upgrade of the 8 MiB image failed\n");
            std::filesystem::remove(file);
            return 1;
        }
        peakMb.push_back(static_cast<double>(r.maxResidentKiB) * 1024.0 / 1e6);
        upgradeWall.push_back(r.wallMs / 1000.0);
    }
    std::printf("quillon --sim upgrade, 8 MiB image (%zu bytes, partitions of %u blocks): %.2f s wall; this process "
                "%.1f MB at the start\n",
                bigBytes, static_cast<unsigned>(big.partitionSize), bench::MedianOf(upgradeWall),
                static_cast<double>(ownKiB) * 1024.0 / 1e6);
    bool met = bench::PrintFigure("peak memory of an 8 MiB --sim upgrade", bench::SpreadOf(peakMb), " MB", true, 30);

    // The image of the parser's benchmark: one partition filling a 4096-block file system.
    SfsBuildOptions o;
    o.headers = 1;
    o.full = true;
    o.sfsSize = 4096;
    o.imageBlocks = 4086;
    std::size_t bytes = 0;
    if (!WriteImage(o, file, &bytes)) {
        std::fprintf(stderr, "cannot build or write the image\n");
        std::filesystem::remove(file);
        return 1;
    }
    struct Command {
        const char* name;
        std::string program;
        std::vector<std::string> args;
    };
    const Command commands[] = {{"bench_crc_stream (16 MiB)", QUILLON_CRC_STREAM, {file.string()}},
                                {"quillon sfs info (16 MiB)", tool, {"sfs", "info", file.string()}},
                                {"quillon --help", tool, {"--help"}},
                                {"quillon --sim info", tool, {"--sim", "info"}}};
    constexpr int kCommands = sizeof commands / sizeof commands[0];
    std::vector<double> wall[kCommands], idle[kCommands];
    std::vector<double> info, sim;
    bool failed = false;
    for (int round = -3; round < rounds && !failed; ++round) {
        double ms[kCommands] = {};
        for (int c = 0; c < kCommands; ++c) {
            const bench::ProcessRun r = bench::RunProcess(commands[c].program, commands[c].args);
            if (!r.ok) {
                std::fprintf(stderr, "%s failed\n", commands[c].name);
                failed = true;
                break;
            }
            ms[c] = r.wallMs;
            if (round >= 0) {
                wall[c].push_back(r.wallMs);
                idle[c].push_back(r.wallMs - r.cpuMs);
            }
        }
        if (!failed && round >= 0) {
            info.push_back(ms[1] / ms[0]);
            sim.push_back(ms[3] / ms[2]);
        }
    }
    std::filesystem::remove(file);
    if (failed) return 1;
    for (int c = 0; c < kCommands; ++c)
        std::printf("%-26s median %.3f ms wall, %.3f ms of it not on a CPU, over %d rounds\n", commands[c].name,
                    bench::MedianOf(wall[c]), bench::MedianOf(idle[c]), rounds);
    met &= bench::PrintFigure("quillon sfs info (16 MiB) / bench_crc_stream", bench::SpreadOf(info), "", true, 1.15);
    met &= bench::PrintFigure("quillon --sim info / quillon --help", bench::SpreadOf(sim), "", true, 1.3);
    const bench::Spread floor = bench::SpreadOf(idle[2]);
    std::printf("wall - CPU of quillon --help (no thread, for comparison): min %.3f ms / median %.3f ms / max %.3f ms\n",
                floor.min, floor.median, floor.max);
    met &= bench::PrintFigure("wall - CPU of quillon --sim info", bench::SpreadOf(idle[3]), " ms", true, 0.5);
    std::printf("%s\n", met ? "every goal met" : "a goal not met");
    return 0;
}
