// SPDX-License-Identifier: MIT
// Parsing a 16 MiB SFS image (whole-file CRC of both partitions, then the block scan) against the
// CRC-32 of zlib and of libdeflate over the same bytes in memory, the yardsticks for reading an
// image at all. Besides the warm calls it times the first call of a fresh process (what
// `quillon sfs info` and every upgrade pay), for two file sizes, by running itself with
// --first-call=PATH. Prints the ratios.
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

// The child's side: one parse in a process that has read nothing yet, its wall time in ns on stdout.
int FirstCall(const char* path) {
    const std::filesystem::path p(path);
    const auto start = std::chrono::steady_clock::now();
    const ResultCode rc = HandleImageFile(p.u16string().c_str(), nullptr);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    std::printf("%d %lld\n", rc, static_cast<long long>(ns.count()));
    return rc == kOk ? 0 : 1;
}

// Median of the first call over `runs` fresh processes, in ms; 0 when a run fails.
double FirstCallMs(const std::filesystem::path& image, int runs) {
    std::vector<double> ms;
    const std::string command = "/proc/" + std::to_string(::getpid()) + "/exe --first-call=" + image.string();
    for (int i = 0; i < runs; ++i) {
        std::FILE* child = ::popen(command.c_str(), "r");
        if (!child) return 0;
        int rc = -1;
        long long ns = 0;
        const bool read = std::fscanf(child, "%d %lld", &rc, &ns) == 2;
        if (::pclose(child) != 0 || !read || rc != 0) return 0;
        ms.push_back(static_cast<double>(ns) * 1e-6);
    }
    return quillon::bench::MedianOf(ms);
}

// libdeflate's CRC over bytes already in memory, median of warm runs, in ms.
double LibdeflateMs(const std::vector<std::uint8_t>& bytes, int runs) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(libdeflate_crc32(0, bytes.data(), bytes.size()));
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return quillon::bench::MedianOf(ms);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--first-call=", 13) == 0) return FirstCall(argv[i] + 13);
    benchmark::Initialize(&argc, argv);
    Fixture fixture;
    g_fixture = &fixture;
    quillon::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double parse = reporter.Median("BM_HandleImageFile"), zlib = reporter.Median("BM_ZlibCrc32"),
                 deflate = reporter.Median("BM_LibdeflateCrc32");
    if (parse > 0 && zlib > 0)
        std::printf("ratio HandleImageFile(16 MiB) / zlib crc32(16 MiB): %.3f (target <= 1.0)\n", parse / zlib);
    if (parse > 0 && deflate > 0)
        std::printf("ratio HandleImageFile(16 MiB) / libdeflate crc32(16 MiB): %.3f\n", parse / deflate);

    // First calls in fresh processes, against libdeflate over the same bytes in memory.
    Fixture small(1024);
    for (const Fixture* f : {&fixture, &small}) {
        const double first = FirstCallMs(f->file, 21), reference = LibdeflateMs(f->bytes, 21);
        if (first <= 0 || reference <= 0) {
            std::printf("first call (%zu MiB): failed\n", f->bytes.size() >> 20);
            continue;
        }
        std::printf("first call of HandleImageFile (%zu MiB, fresh process): %.3f ms; libdeflate crc32 in memory "
                    "%.3f ms -> ratio %.3f (target <= 1.3)\n",
                    f->bytes.size() >> 20, first, reference, first / reference);
    }
    benchmark::Shutdown();
    return 0;
}
