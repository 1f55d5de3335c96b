// SPDX-License-Identifier: MIT
// An EEPROM patch of a simulated RU2070v (memory map B: 32-byte chunks, each written and read
// back) through the exports, against a bare loop that sends the very same reports (recorded
// from the library's own run) to the same simulated chip through the platform layer, with
// nothing in between (bench/replay.h):
//  - the CPU time per report of both, each with the simulator's, for comparison only (the
//    library's own share is counted by bench/instructions.sh with `--instructions`);
//  - the chip's EEPROM after the library's run holds the patch, and the bare loop's replies
//    are the library's, so both did the same work.
//   bench_patch [--rounds=N] [--trace=FILE] [--instructions]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/open_device.h"
#include "os/trace_os.h"
#include "quillon/quillon.h"
#include "ratio_reporter.h"
#include "replay.h"
#include "sim/machine.h"
#include "sim/models/ru2070v_family.h"

namespace {

using namespace quillon;

constexpr std::uint32_t kPatchEnd = 0x800;     // the patch covers 0 .. kPatchEnd - 1
constexpr std::uint32_t kSignatureAt = 0x7F0;  // the device-type record: "CX" and the family's '2'

const sim::MemberSpec& Ru2070v() {
    for (const sim::MemberSpec& s : sim::Ru2070vFamilyMembers())
        if (s.profile == "ru2070v") return s;
    std::fprintf(stderr, "no ru2070v member\n");
    std::exit(1);
}

std::string S3Record(std::uint32_t address, const std::uint8_t* data, std::uint32_t length) {
    char text[16];
    std::uint32_t sum = length + 5;
    for (int shift = 0; shift < 32; shift += 8) sum += (address >> shift) & 0xFF;
    std::snprintf(text, sizeof text, "S3%02X%08X", length + 5, address);
    std::string line = text;
    for (std::uint32_t i = 0; i < length; ++i) {
        std::snprintf(text, sizeof text, "%02X", data[i]);
        line += text;
        sum += data[i];
    }
    std::snprintf(text, sizeof text, "%02X\n", static_cast<std::uint8_t>(~sum));
    return line + text;
}

// The factory layout (patch version 4.5.6) with a code area that differs from the chip's, as
// 32-byte S3 records, the signature record last.
std::vector<std::uint8_t> PatchImage() {
    std::vector<std::uint8_t> image = sim::Ru2070vFactoryEeprom(Ru2070v());
    image.resize(kPatchEnd);
    image[34] = 4;
    image[35] = 5;
    image[36] = 6;
    for (std::uint32_t a = 0x200; a < kSignatureAt; ++a) image[a] = static_cast<std::uint8_t>(0x40 + a);
    return image;
}

std::string PatchText(const std::vector<std::uint8_t>& image) {
    std::string text;
    for (std::uint32_t a = 0; a < kSignatureAt; a += 32)
        text += S3Record(a, image.data() + a, std::min<std::uint32_t>(32, kSignatureAt - a));
    const std::uint8_t signature[3] = {'C', 'X', '2'};
    return text + S3Record(kSignatureAt, signature, 3) + "S70500000000FA\n";
}

struct Chip {
    std::shared_ptr<sim::Ru2070vFamilyModel> model = std::make_shared<sim::Ru2070vFamilyModel>(Ru2070v());
    sim::Machine machine;
    Chip() { machine.AddInterface(sim::Ru2070vFamilyInterface(model)); }
};

// The measured library call, out of line so that callgrind (--toggle-collect) counts it apart.
// (The volatile result keeps the call from becoming a tail call.)
[[gnu::noinline]] std::uint32_t LibraryPatch(const std::string& path) {
    volatile std::uint32_t rc = UpgradeFirmware(path.c_str());
    return rc;
}

struct Run {
    double cpu = 0;
    std::size_t failures = 0;
    std::uint64_t micros = 0;
};

template <bool kCheck>
Run BareLoop(const std::vector<bench::Report>& reports) {
    Chip c;
    os::ScopedInstall installed(c.machine);
    Run run;
    if (openDevice(0, 0) != 0) return Run{0, 1, 0};
    const HidInterfaceInfo& record = CurrentInterfaceRecord();
    if (record.inputReportLength > bench::kMaxReportBytes) return Run{0, 1, 0};
    const std::uint64_t t0 = c.machine.NowMicros();
    const double start = bench::CpuSeconds();
    run.failures = bench::SendRecordedReports<kCheck>(os::Current(), record, reports);
    run.cpu = bench::CpuSeconds() - start;
    run.micros = c.machine.NowMicros() - t0;
    closeDevice();
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<bench::BenchOptions> options = bench::ParseBenchOptions(argc, argv, 21, {"trace", "instructions"});
    if (!options) return 2;
    const int rounds = options->rounds;
    const bool instructions = options->instructions;
    const std::string& traceFile = options->trace;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("quillon-bench-patch-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "ru2070v.ptc").string();
    const std::vector<std::uint8_t> image = PatchImage();
    std::ofstream(path) << PatchText(image);
    auto finish = [&](int status) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        return status;
    };

    // The library's run, traced, to record its reports; the chip must hold the patch after it.
    std::vector<bench::Report> reports;
    std::uint64_t libraryMicros = 0;
    {
        Chip c;
        std::ostringstream text;
        os::TraceOs trace(c.machine, text, [&] { return c.machine.NowMicros(); });
        os::ScopedInstall installed(trace);
        if (openDevice(0, 0) != 0) return finish((std::printf("openDevice failed\n"), 1));
        const std::size_t mark = text.str().size();
        const std::uint64_t t0 = c.machine.NowMicros();
        const std::uint32_t rc = UpgradeFirmware(path.c_str());  // not LibraryPatch: callgrind counts only the untraced run
        libraryMicros = c.machine.NowMicros() - t0;
        reports = bench::ParseTrace(text.str().substr(mark));
        closeDevice();
        if (!traceFile.empty()) std::ofstream(traceFile) << text.str().substr(mark);
        const std::vector<std::uint8_t>& eeprom = c.model->eeprom();
        const bool patched = std::equal(image.begin() + 0x200, image.begin() + kSignatureAt, eeprom.begin() + 0x200);
        if (rc != 0 || !patched) return finish((std::printf("patch result %u, EEPROM %s\n", rc, patched ? "patched" : "not patched"), 1));
    }

    if (instructions) {
        {
            Chip c;
            os::ScopedInstall installed(c.machine);
            openDevice(0, 0);
            const std::uint32_t result = LibraryPatch(path);
            closeDevice();
            if (result != 0) return finish((std::printf("patch result %u\n", result), 1));
        }
        const Run run = BareLoop<false>(reports);
        std::printf("reports %zu failures %zu\n", reports.size(), run.failures);
        return finish(run.failures == 0 ? 0 : 1);
    }

    const Run checked = BareLoop<true>(reports);
    std::vector<double> libraryNs, bareNs;
    std::size_t failures = checked.failures;
    for (int round = 0; round < rounds; ++round) {
        {
            Chip c;
            os::ScopedInstall installed(c.machine);
            openDevice(0, 0);
            const double c0 = bench::CpuSeconds();
            failures += LibraryPatch(path) != 0;
            libraryNs.push_back((bench::CpuSeconds() - c0) / static_cast<double>(reports.size()) * 1e9);
            closeDevice();
        }
        const Run run = BareLoop<false>(reports);
        bareNs.push_back(run.cpu / static_cast<double>(reports.size()) * 1e9);
        failures += run.failures;
    }
    std::printf("EEPROM patch of a simulated RU2070v (map B, 32-byte chunks): %zu reports; library %.0f ns/report, "
                "bare loop %.0f ns/report, both with the simulator's (%zu failed or different, virtual %.3f s against "
                "the library's %.3f s%s); the library's own: bench/instructions.sh\n",
                reports.size(), bench::MedianOf(libraryNs), bench::MedianOf(bareNs), failures,
                static_cast<double>(checked.micros) / 1e6, static_cast<double>(libraryMicros) / 1e6,
                failures == 0 ? "" : ": NOT THE SAME WORK");
    return finish(0);
}
