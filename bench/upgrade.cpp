// SPDX-License-Identifier: MIT
// A whole firmware upgrade of the simulated headset through the exports, measured four ways:
//  1. the library's CPU time per HID report against a bare loop that sends the very same
//     reports (recorded from the library's own run) to the same simulated device through the
//     platform layer, with nothing in between (bench/replay.h). Both times include the
//     simulator's, which is most of them, so their ratio says little about the library; its
//     target is on instructions, the simulator's taken apart: bench/instructions.sh counts
//     them with `--instructions`. Shown here for comparison only;
//  2. the upgrade's virtual duration against its report count x the bus latency + the 3000 ms
//     pause before programming (goal: within 0.1 %);
//  3. the peak memory of a 16 MiB image upgrade, as the rise of the process's resident high-water
//     mark during UpgradeFirmware (goal: at most 2 x the image + 8 MiB);
//  4. a firmware that answers late, as a real part does while its flash is busy: every flash
//     program and erase is answered only after N more polls. Reports the CPU time of one busy-wait
//     poll (the late run's CPU less the prompt run's, per extra poll) and the virtual duration
//     against reports x the latency + busy polls x 1 ms (the wait between polls) + the pause
//     (goal: within 0.1 %).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/open_device.h"
#include "formats/sfs_builder.h"
#include "os/trace_os.h"
#include "quillon/quillon.h"
#include "ratio_reporter.h"
#include "replay.h"
#include "sim/machine.h"
#include "sim/models/cape_headset.h"
#include "sim/models/cape_spi_flash.h"

namespace {

using namespace quillon;
using bench::CpuSeconds;
using bench::Report;

std::filesystem::path g_dir;

std::string WriteFile(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::string path = (g_dir / name).string();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

std::vector<std::uint8_t> g_flashImage;

struct Headset {
    // `first` (optional) sees the firmware's requests before the flash does.
    explicit Headset(std::uint32_t flashBytes = sim::kHeadsetFlashBytes, std::uint32_t id = sim::kHeadsetFlashId,
                     sim::CapeCommandPort* first = nullptr)
        : flash(Flash(flashBytes, id, first)) {
        if (!g_flashImage.empty()) flash.Install(g_flashImage);
    }
    sim::Machine machine;
    sim::Headset headset = sim::AddHeadset(machine);
    sim::CapeSpiFlash& flash;

private:
    sim::CapeSpiFlash& Flash(std::uint32_t flashBytes, std::uint32_t id, sim::CapeCommandPort* first) {
        if (first != nullptr) headset.model->firmware().AttachPort(first);
        return sim::AddSpiFlash(*headset.model, flashBytes, id);
    }
};

// Makes the firmware hold back the answer of every flash program (0x00E) and erase (0x00F) for
// `polls` polls, and every other answer for none; it sees each request before the flash does,
// and the firmware reads the number of polls when the request has been worked on.
class LateFlash : public sim::CapeCommandPort {
public:
    explicit LateFlash(std::uint32_t polls) : polls_(polls) {}
    sim::CapeFirmware* firmware = nullptr;
    std::uint64_t lateCommands = 0;
    std::optional<sim::CapeAnswer> Handle(const sim::CapeRequest& r) override {
        const bool busy = r.moduleId == sim::kCapeSystemModule && (r.commandId == 0x00E || r.commandId == 0x00F);
        if (firmware != nullptr) firmware->SetPollsBeforeReply(busy ? polls_ : 0);
        if (busy) ++lateCommands;
        return std::nullopt;
    }

private:
    std::uint32_t polls_;
};

struct BareRun {
    double cpu = -1;
    std::uint64_t micros = 0;  // virtual duration
    std::size_t failures = 0;
};

template <bool kCheck>
BareRun BareLoop(const std::vector<Report>& reports) {
    Headset h;
    os::ScopedInstall installed(h.machine);
    BareRun run;
    if (openDevice(0, 0) != 0) return run;
    const HidInterfaceInfo& record = CurrentInterfaceRecord();
    const std::uint64_t t0 = h.machine.NowMicros();
    const double start = CpuSeconds();
    run.failures = bench::SendRecordedReports<kCheck>(os::Current(), record, reports);
    run.cpu = CpuSeconds() - start;
    run.micros = h.machine.NowMicros() - t0;
    closeDevice();
    return run;
}

std::size_t HighWaterKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
}
std::size_t ResidentKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
}
bool ResetHighWater() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    return static_cast<bool>(out);
}

// 3: the 16 MiB image, its files filling the encapsulated area so that the upgrade moves most of it.
void PeakMemory() {
    SfsBuildOptions o;
    o.headers = 2;
    o.full = true;
    o.sfsSize = 4096;
    o.partitionSize = 2046;
    o.imageBlocks = 8;
    o.files = {{"DATA", {}, 2030u * 4096u}};
    std::vector<std::uint8_t> before, update;
    o.seed = 1;
    if (BuildSfsImage(o, &before) != kOk) return (void)std::printf("cannot build the 16 MiB image\n");
    o.seed = 2;
    BuildSfsImage(o, &update);
    const std::size_t imageBytes = update.size();
    const std::string path = WriteFile("big.sfs", update);
    update = {};
    update.shrink_to_fit();

    Headset h(16u << 20, 0xEF4018);  // not in the identification table: the size comes from the header
    h.flash.Install(before);
    before = {};
    before.shrink_to_fit();
    os::ScopedInstall installed(h.machine);
    if (openDevice(0, 0) != 0) return (void)std::printf("openDevice failed\n");
    const std::size_t base = ResidentKiB();
    // The resident size sampled every 200 us from a second thread (the kernel's high-water mark
    // is not kept up to date for a running process on every system).
    std::atomic<bool> done{false};
    std::atomic<std::size_t> sampled{base};
    std::thread sampler([&] {
        while (!done.load()) {
            sampled.store(std::max(sampled.load(), ResidentKiB()));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const bool reset = ResetHighWater();
    const std::uint64_t t0 = h.machine.NowMicros();
    const std::uint32_t rc = UpgradeFirmware(path.c_str());
    const std::uint64_t micros = h.machine.NowMicros() - t0;
    done.store(true);
    sampler.join();
    const std::size_t peak = std::max(sampled.load(), reset ? HighWaterKiB() : 0);
    closeDevice();
    const double riseMiB = static_cast<double>(peak > base ? peak - base : 0) / 1024.0;
    const double limitMiB = 2.0 * static_cast<double>(imageBytes) / (1 << 20) + 8.0;
    std::printf("[3] 16 MiB image upgrade: result %u, virtual %.1f s; peak memory rise %.1f MiB (limit %.1f MiB)%s -> %s\n",
                rc, static_cast<double>(micros) / 1e6, riseMiB, limitMiB,
                reset ? "" : " [high-water mark not resettable: sampled only]", riseMiB <= limitMiB ? "PASS" : "FAIL");
}

// The measured library call of parts 1 and 2, out of line for the same reason as SendRecordedReports.
// (The volatile result keeps the call from becoming a tail call, so that it shows in stack samples.)
[[gnu::noinline]] std::uint32_t LibraryUpgrade(const std::string& image) {
    volatile std::uint32_t rc = UpgradeFirmware(image.c_str());
    return rc;
}

}  // namespace

// Options (for profiling): --rounds=N (default 9), --skip-memory (no part 3), --trace=FILE (the
// recorded reports of the library's run), --instructions (one untimed library run and one bare
// loop, for bench/instructions.sh to count their instructions under callgrind).
int main(int argc, char** argv) {
    const std::optional<bench::BenchOptions> options =
        bench::ParseBenchOptions(argc, argv, 9, {"skip-memory", "trace", "instructions"});
    if (!options) return 2;
    const int rounds = options->rounds;
    const bool instructions = options->instructions, memory = !options->skipMemory && !instructions;
    const std::string& traceFile = options->trace;
    g_dir = std::filesystem::temp_directory_path() / ("quillon-bench-upgrade-" + std::to_string(getpid()));
    std::filesystem::create_directories(g_dir);
    // A 1 MiB flash image whose files fill most of each partition: about 70 000 reports.
    SfsBuildOptions o;
    o.headers = 2;
    o.full = true;
    o.sfsSize = 256;
    o.partitionSize = 126;
    o.files = {{"DATA", {}, 100u * 4096u}};
    std::vector<std::uint8_t> flashImage, updateImage;
    BuildSfsImage(o, &flashImage);
    g_flashImage = flashImage;
    o.seed = 2;
    BuildSfsImage(o, &updateImage);
    const std::string image = WriteFile("update.sfs", updateImage);

    if (memory) PeakMemory();  // first, while the process is small

    // The library's run, traced, to record its reports.
    std::vector<Report> reports;
    {
        Headset h;
        std::ostringstream text;
        os::TraceOs trace(h.machine, text, [&] { return h.machine.NowMicros(); });
        os::ScopedInstall installed(trace);
        openDevice(0, 0);
        const std::size_t mark = text.str().size();
        UpgradeFirmware(image.c_str());
        reports = bench::ParseTrace(text.str().substr(mark));
        closeDevice();
        if (!traceFile.empty()) std::ofstream(traceFile) << text.str().substr(mark);
    }

    if (instructions) {
        {
            Headset h;
            os::ScopedInstall installed(h.machine);
            openDevice(0, 0);
            const std::uint32_t result = LibraryUpgrade(image);
            closeDevice();
            if (result != 0) return std::printf("upgrade result %u\n", result), 1;
        }
        const BareRun run = BareLoop<false>(reports);
        std::printf("reports %zu failures %zu\n", reports.size(), run.failures);
        std::error_code ec;
        std::filesystem::remove_all(g_dir, ec);
        return run.failures == 0 ? 0 : 1;
    }

    // 1 and 2: untraced runs of the library, each followed by a bare loop. Once untimed with every
    // reply compared: the bare loop drives the device through the same exchanges, answers and
    // virtual time as the library did.
    const BareRun checked = BareLoop<true>(reports);
    std::vector<double> libraryNs, bareNs, durations;
    std::uint64_t exchanges = 0, micros = 0;
    std::uint32_t rc = 0;
    std::size_t failures = checked.failures;
    for (int round = 0; round < rounds; ++round) {
        {
            Headset h;
            os::ScopedInstall installed(h.machine);
            openDevice(0, 0);
            const std::uint64_t e0 = h.machine.ExchangeCount(), t0 = h.machine.NowMicros();
            const double c0 = CpuSeconds();
            rc = LibraryUpgrade(image);
            libraryNs.push_back((CpuSeconds() - c0) / static_cast<double>(reports.size()) * 1e9);
            exchanges = h.machine.ExchangeCount() - e0;
            micros = h.machine.NowMicros() - t0;
            closeDevice();
        }
        durations.push_back(static_cast<double>(micros) / (static_cast<double>(exchanges) * 1000.0 + 3'000'000.0));
        const BareRun run = BareLoop<false>(reports);
        bareNs.push_back(run.cpu / static_cast<double>(reports.size()) * 1e9);
        failures += run.failures;
    }
    // The comparison means something only when the bare loop did the same device-side work.
    const double perLibrary = bench::MedianOf(libraryNs), perBare = bench::MedianOf(bareNs);
    std::printf("[1] upgrade result %u, %zu reports (%llu exchanges); library %.0f ns/report, bare loop %.0f ns/report, "
                "both with the simulator's (%zu failed or different, virtual %.3f s against the library's %.3f s%s); "
                "the library's own: bench/instructions.sh\n",
                rc, reports.size(), static_cast<unsigned long long>(exchanges), perLibrary, perBare, failures,
                static_cast<double>(checked.micros) / 1e6, static_cast<double>(micros) / 1e6,
                failures == 0 && checked.micros == micros ? "" : ": NOT THE SAME WORK");
    bench::PrintFigureWithin("[2] virtual duration / (exchanges x 1 ms + 3 s)", bench::SpreadOf(durations), 1, 0.001);

    // 4: the same upgrade, each flash program and erase answered three polls late.
    constexpr std::uint32_t kLatePolls = 3;
    struct LateRun {
        double cpu = 1e9;
        std::uint64_t exchanges = 0, micros = 0, polls = 0, late = 0;
        std::uint32_t rc = 0;
    };
    auto runWith = [&](std::uint32_t polls) {
        LateRun best;
        for (int round = 0; round < rounds; ++round) {
            LateFlash port(polls);
            Headset h(sim::kHeadsetFlashBytes, sim::kHeadsetFlashId, &port);
            port.firmware = &h.headset.model->firmware();
            os::ScopedInstall installed(h.machine);
            openDevice(0, 0);
            const std::uint64_t e0 = h.machine.ExchangeCount(), t0 = h.machine.NowMicros();
            const std::uint64_t p0 = h.headset.model->firmware().polls(), l0 = port.lateCommands;
            const double c0 = CpuSeconds();
            best.rc = LibraryUpgrade(image);
            best.cpu = std::min(best.cpu, CpuSeconds() - c0);
            best.exchanges = h.machine.ExchangeCount() - e0;
            best.micros = h.machine.NowMicros() - t0;
            best.polls = h.headset.model->firmware().polls() - p0;
            best.late = port.lateCommands - l0;
            closeDevice();
        }
        return best;
    };
    const LateRun prompt = runWith(0), late = runWith(kLatePolls);
    const std::uint64_t busy = late.polls - prompt.polls;
    const double perPoll = busy != 0 ? (late.cpu - prompt.cpu) / static_cast<double>(busy) * 1e6 : 0;
    const double lateExpected = static_cast<double>(late.exchanges) * 1000.0 + static_cast<double>(busy) * 1000.0 + 3'000'000.0;
    const double lateRatio = static_cast<double>(late.micros) / lateExpected;
    std::printf("[4] late flash answers (%u polls): result %u, %llu programs and erases, %llu busy polls "
                "(%llu expected); CPU %.1f us per busy poll; virtual %.3f s against %llu x 1 ms + %llu x 1 ms + 3 s "
                "= %.3f s -> ratio %.5f (target within 0.1%%) %s\n",
                kLatePolls, late.rc, static_cast<unsigned long long>(late.late), static_cast<unsigned long long>(busy),
                static_cast<unsigned long long>(late.late * kLatePolls), perPoll, static_cast<double>(late.micros) / 1e6,
                static_cast<unsigned long long>(late.exchanges), static_cast<unsigned long long>(busy), lateExpected / 1e6,
                lateRatio, late.rc == 0 && lateRatio >= 0.999 && lateRatio <= 1.001 ? "PASS" : "FAIL");
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    return 0;
}
