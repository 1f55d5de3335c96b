// SPDX-License-Identifier: MIT
// `quillon s37 check` as a whole process against srec_cat reading the same S37 file and writing
// it as a binary (the peer's cheapest full read), on about 16 MiB of payload; and chunk mode
// (`--chunks`) on a 200 KiB payload against the same reference. Both files are written by
// srec_cat from random bytes. Prints the two ratios (target: srec_cat at least 5 times slower).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "ratio_reporter.h"

namespace {

namespace fs = std::filesystem;

struct Files {
    fs::path dir = fs::temp_directory_path() / ("quillon_bench_s37_" + std::to_string(::getpid()));
    std::string large, small;

    Files() {
        fs::create_directories(dir);
        large = Make("large", 16u << 20);
        small = Make("small", 200u << 10);
    }
    ~Files() { fs::remove_all(dir); }

    std::string Make(const std::string& name, std::size_t bytes) const {
        const fs::path bin = dir / (name + ".bin"), s37 = dir / (name + ".s37");
        std::mt19937_64 random(bytes);
        std::string data(bytes, '\0');
        for (char& c : data) c = static_cast<char>(random());
        std::ofstream(bin, std::ios::binary) << data;
        const std::string command = "srec_cat '" + bin.string() + "' -binary -offset 0x10000 -o '" + s37.string() +
                                    "' -motorola -address-length=4 -obs=32 -disable=header -disable=data-count "
                                    "-execution-start-address=0";
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "srec_cat failed or is missing (Debian package srecord)\n");
            std::exit(1);
        }
        return s37.string();
    }
};

Files* g_files = nullptr;

void Run(benchmark::State& state, const std::string& command) {
    for (auto _ : state)
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) state.SkipWithError(command.c_str());
}

void BM_QuillonCheck16MiB(benchmark::State& s) { Run(s, std::string(QUILLON_TOOL) + " s37 check '" + g_files->large + "'"); }
void BM_SrecCat16MiB(benchmark::State& s) {
    Run(s, "srec_cat '" + g_files->large + "' -motorola -o '" + g_files->large + ".out' -binary");
}
void BM_QuillonChunks200KiB(benchmark::State& s) {
    Run(s, std::string(QUILLON_TOOL) + " s37 check '" + g_files->small + "' --chunks");
}
void BM_SrecCat200KiB(benchmark::State& s) {
    Run(s, "srec_cat '" + g_files->small + "' -motorola -o '" + g_files->small + ".out' -binary");
}
BENCHMARK(BM_QuillonCheck16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SrecCat16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuillonChunks200KiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SrecCat200KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Files files;
    g_files = &files;
    quillon::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* peer, const char* ours, const char* what) {
        const double p = reporter.Median(peer), q = reporter.Median(ours);
        if (p > 0 && q > 0) std::printf("ratio srec_cat / quillon, %s: %.1f (target >= 5)\n", what, p / q);
    };
    ratio("BM_SrecCat16MiB", "BM_QuillonCheck16MiB", "s37 check, 16 MiB payload");
    ratio("BM_SrecCat200KiB", "BM_QuillonChunks200KiB", "s37 check --chunks, 200 KiB payload");
    benchmark::Shutdown();
    return 0;
}
