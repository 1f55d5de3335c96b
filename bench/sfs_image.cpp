// Parsing a 16 MiB SFS image (whole-file CRC of both partitions, then the block scan) against
// zlib's crc32 over the same bytes, the yardstick for reading an image at all. Prints the ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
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

    Fixture() {
        // One partition filling the whole file system: the CRC covers nearly every byte of the file.
        SfsBuildOptions o;
        o.headers = 1;
        o.full = true;
        o.sfsSize = 4096;
        o.imageBlocks = 4086;
        if (BuildSfsImage(o, &bytes) != kOk || bytes.size() != 16u << 20) {
            std::fprintf(stderr, "cannot build the image\n");
            std::exit(1);
        }
        file = std::filesystem::temp_directory_path() / ("quillon_bench_" + std::to_string(::getpid()) + ".sfs");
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

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Fixture fixture;
    g_fixture = &fixture;
    quillon::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double parse = reporter.Median("BM_HandleImageFile"), zlib = reporter.Median("BM_ZlibCrc32");
    if (parse > 0 && zlib > 0)
        std::printf("ratio HandleImageFile(16 MiB) / zlib crc32(16 MiB): %.3f (target <= 1.0)\n", parse / zlib);
    benchmark::Shutdown();
    return 0;
}
