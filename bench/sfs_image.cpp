// SPDX-License-Identifier: MIT
// Parsing a 16 MiB SFS image (whole-file CRC of both partitions, then the block scan) against
// reading the same file through libdeflate's CRC-32 in 64 KiB pieces, the least that reading
// and checking an image costs (goal: at most 1.3 times), warm and in the first call of a fresh
// process (what `quillon sfs info` and every upgrade pay; the process runs itself with
// --first-call=PATH or --first-read=PATH), for two file sizes. Beside them the CRC kernel
// against libdeflate's over the same bytes in memory (goal: at most 1.1 times), and zlib's and
// the table kernel's for comparison.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "formats/crc.h"
#include "formats/sfs_builder.h"
#include "formats/sfs_image.h"
#include "ratio_reporter.h"
#include "sim/machine.h"

namespace {

using namespace quillon;

struct Fixture {
    sim::Machine machine;
    os::ScopedInstall install{machine};
    std::filesystem::path file;
    std::u16string path;
    std::vector<std::uint8_t> bytes;

    explicit Fixture(std::uint16_t blocks = 4096) {
        // One partition filling the whole file system: the CRC covers nearly every byte of the file.
        SfsBuildOptions o;
        o.headers = 1;
        o.full = true;
        o.sfsSize = blocks;
        o.imageBlocks = static_cast<std::uint16_t>(blocks - 10);
        if (BuildSfsImage(o, &bytes) != kOk || bytes.size() != std::size_t{blocks} * kSfsBlockSize) {
            std::fprintf(stderr, "cannot build the image\n");
            std::exit(1);
        }
        file = std::filesystem::temp_directory_path() /
               ("quillon_bench_" + std::to_string(::getpid()) + "_" + std::to_string(blocks) + ".sfs");
        path = file.u16string();
        if (WriteSfsImageFile(path.c_str(), bytes) != kOk || HandleImageFile(path.c_str(), nullptr) != kOk) {
            std::fprintf(stderr, "cannot write or parse the image\n");
            std::exit(1);
        }
    }
    ~Fixture() { std::filesystem::remove(file); }
};

Fixture* g_fixture = nullptr;

void BM_HandleImageFile(benchmark::State& state) {
    SfsImageInfo info;
    for (auto _ : state) {
        ResultCode rc = HandleImageFile(g_fixture->path.c_str(), &info);
        benchmark::DoNotOptimize(rc);
        if (rc != kOk) state.SkipWithError("parse failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(g_fixture->bytes.size()));
}
BENCHMARK(BM_HandleImageFile)->Unit(benchmark::kMillisecond);

// The reference of a parse: every byte of the file read and checked once.
std::uint32_t ReadAndCrc(const std::filesystem::path& file) {
    static std::uint8_t buffer[1 << 16];
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return 0;
    std::uint32_t crc = 0;
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, buffer, n));
    std::fclose(f);
    return crc;
}

void BM_ReadAndCrc(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ReadAndCrc(g_fixture->file));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(g_fixture->bytes.size()));
}
BENCHMARK(BM_ReadAndCrc)->Unit(benchmark::kMillisecond);

void BM_ZlibCrc32(benchmark::State& state) {
    const auto& b = g_fixture->bytes;
    for (auto _ : state) {
        uLong crc = crc32(0L, b.data(), static_cast<uInt>(b.size()));
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(b.size()));
}
BENCHMARK(BM_ZlibCrc32)->Unit(benchmark::kMillisecond);

void BM_LibdeflateCrc32(benchmark::State& state) {
    const auto& b = g_fixture->bytes;
    for (auto _ : state) benchmark::DoNotOptimize(libdeflate_crc32(0, b.data(), b.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(b.size()));
}
BENCHMARK(BM_LibdeflateCrc32)->Unit(benchmark::kMillisecond);

void BM_Crc32Update(benchmark::State& state) {
    const auto& b = g_fixture->bytes;
    for (auto _ : state) benchmark::DoNotOptimize(Crc32Update(kSfsCrcPreset, b.data(), b.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(b.size()));
    state.SetLabel(Crc32HasClmul() ? "carry-less multiply" : "tables");
}
BENCHMARK(BM_Crc32Update)->Unit(benchmark::kMillisecond);

void BM_Crc32UpdateTable(benchmark::State& state) {
    const auto& b = g_fixture->bytes;
    for (auto _ : state) benchmark::DoNotOptimize(Crc32UpdateTable(kSfsCrcPreset, b.data(), b.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(b.size()));
}
BENCHMARK(BM_Crc32UpdateTable)->Unit(benchmark::kMillisecond);

// The child's side: one parse (or the reference's read) in a process that has read nothing yet,
// its wall time in ns on stdout.
int FirstCall(const char* path, bool parse) {
    const std::filesystem::path p(path);
    const auto start = std::chrono::steady_clock::now();
    const ResultCode rc = parse ? HandleImageFile(p.u16string().c_str(), nullptr) : (ReadAndCrc(p), kOk);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    std::printf("%d %lld\n", rc, static_cast<long long>(ns.count()));
    return rc == kOk ? 0 : 1;
}

// The first call's time in ms in a fresh process; 0 when the run fails.
double FirstCallMs(const std::filesystem::path& image, const char* mode) {
    const std::string command = "/proc/" + std::to_string(::getpid()) + "/exe " + mode + image.string();
    std::FILE* child = ::popen(command.c_str(), "r");
    if (!child) return 0;
    int rc = -1;
    long long ns = 0;
    const bool read = std::fscanf(child, "%d %lld", &rc, &ns) == 2;
    if (::pclose(child) != 0 || !read || rc != 0) return 0;
    return static_cast<double>(ns) * 1e-6;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--first-call=", 13) == 0) return FirstCall(argv[i] + 13, true);
        if (std::strncmp(argv[i], "--first-read=", 13) == 0) return FirstCall(argv[i] + 13, false);
    }
    benchmark::Initialize(&argc, argv);
    Fixture fixture;
    g_fixture = &fixture;
    quillon::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double parse = reporter.Median("BM_HandleImageFile"), read = reporter.Median("BM_ReadAndCrc"),
                 ours = reporter.Median("BM_Crc32Update"), deflate = reporter.Median("BM_LibdeflateCrc32"),
                 zlib = reporter.Median("BM_ZlibCrc32");
    if (parse > 0 && read > 0)
        std::printf("HandleImageFile(16 MiB) / the file read through libdeflate crc32: %.3f (goal <= 1.3) %s\n",
                    parse / read, parse / read <= 1.3 ? "PASS" : "FAIL");
    if (ours > 0 && deflate > 0)
        std::printf("Crc32Update / libdeflate crc32, 16 MiB in memory: %.3f (goal <= 1.1) %s\n", ours / deflate,
                    ours / deflate <= 1.1 ? "PASS" : "FAIL");
    if (zlib > 0 && deflate > 0) std::printf("zlib crc32 / libdeflate crc32, in memory: %.3f\n", zlib / deflate);

    // First calls in fresh processes, the parse's and the reference's in turn in each round.
    Fixture small(1024);
    for (const Fixture* f : {&fixture, &small}) {
        std::vector<double> ratios, parseMs, readMs;
        for (int round = 0; round < 21; ++round) {
            const double first = FirstCallMs(f->file, "--first-call="), reference = FirstCallMs(f->file, "--first-read=");
            if (first <= 0 || reference <= 0) break;
            parseMs.push_back(first);
            readMs.push_back(reference);
            ratios.push_back(first / reference);
        }
        char title[160];
        std::snprintf(title, sizeof title,
                      "first call in a fresh process, %zu MiB: HandleImageFile %.3f ms / the file read through "
                      "libdeflate crc32 %.3f ms",
                      f->bytes.size() >> 20, quillon::bench::MedianOf(parseMs), quillon::bench::MedianOf(readMs));
        if (ratios.size() != 21) std::printf("%s: failed\n", title);
        else quillon::bench::PrintFigure(title, quillon::bench::SpreadOf(ratios), "", true, 1.3);
    }
    benchmark::Shutdown();
    return 0;
}
