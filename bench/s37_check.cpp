// SPDX-License-Identifier: MIT
// `quillon s37 check` as a whole process against srec_cat reading the same S37 file and writing
// it as a binary (the peer's cheapest full read), on about 16 MiB of payload; and chunk mode
// (`--chunks`) on a 200 KiB payload against the same reference. Both files are written by
// srec_cat from random bytes. Each round runs both (bench/process.h); prints min / median / max
// of srec_cat's time over quillon's (goal: at least 5).
//   bench_s37_check [--rounds=N]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "process.h"
#include "ratio_reporter.h"

namespace {

namespace fs = std::filesystem;

// Owns a temporary directory named after the process id, so that concurrent runs don't share
// files. The destructor removes the whole directory, including the .out files that the srec_cat
// benchmarks write beside their inputs.
struct Files {
    fs::path dir = fs::temp_directory_path() / ("quillon_bench_s37_" + std::to_string(::getpid()));
    std::string large, small;

    Files() {
        fs::create_directories(dir);
        large = Make("large", 16u << 20);
        small = Make("small", 200u << 10);
    }
    ~Files() { fs::remove_all(dir); }

    // The size also seeds the generator, so a given size yields the same payload on every run.
    std::string Make(const std::string& name, std::size_t bytes) const {
        const fs::path bin = dir / (name + ".bin"), s37 = dir / (name + ".s37");
        std::mt19937_64 random(bytes);
        std::string data(bytes, '\0');
        for (char& c : data) c = static_cast<char>(random());
        // The temporary stream is closed at the end of this statement, so the bytes are on file
        // before srec_cat opens it.
        std::ofstream(bin, std::ios::binary) << data;
        // With 32 data bytes per record, the 200 KiB payload becomes 204800 / 32 = 6400 data
        // records.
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

}  // namespace

int main(int argc, char** argv) {
    const std::optional<quillon::bench::BenchOptions> options = quillon::bench::ParseBenchOptions(argc, argv, 11, {});
    if (!options) return 2;
    const int rounds = options->rounds;
    const std::string srecCat = "/usr/bin/srec_cat";
    Files files;
    struct Pair {
        const char* what;
        std::vector<std::string> quillon;
        std::vector<std::string> peer;
    };
    const Pair pairs[] = {
        {"s37 check, 16 MiB payload", {"s37", "check", files.large},
         {files.large, "-motorola", "-o", files.large + ".out", "-binary"}},
        {"s37 check --chunks, 200 KiB payload", {"s37", "check", files.small, "--chunks"},
         {files.small, "-motorola", "-o", files.small + ".out", "-binary"}},
    };
    for (const Pair& p : pairs) {
        std::vector<double> ratios;
        for (int round = -1; round < rounds; ++round) {
            const quillon::bench::ProcessRun ours = quillon::bench::RunProcess(QUILLON_TOOL, p.quillon);
            const quillon::bench::ProcessRun peer = quillon::bench::RunProcess(srecCat, p.peer);
            if (!ours.ok || !peer.ok) {
                std::fprintf(stderr, "%s: %s failed\n", p.what, ours.ok ? "srec_cat" : "quillon");
                return 1;
            }
            if (round >= 0) ratios.push_back(peer.wallMs / ours.wallMs);
        }
        const std::string title = std::string("srec_cat / quillon, ") + p.what;
        quillon::bench::PrintFigure(title.c_str(), quillon::bench::SpreadOf(ratios), "", false, 5);
    }
    return 0;
}
