// SPDX-License-Identifier: MIT
// The bare loop of the report benchmarks: the reports a library run sent, recorded from its HID
// trace, sent again to the same simulated device through the platform layer with nothing in
// between, as the reference for the library's own cost per report.
#pragma once

#include <time.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "hid/records.h"
#include "hid/transport.h"
#include "os/os.h"

namespace quillon::bench {

inline double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

enum class Direction { kOut, kIn, kGet };

struct Report {
    Direction direction;
    std::vector<std::uint8_t> bytes;  // for IN and GET, what the library received
    std::uint32_t pauseMs = 0;        // the library's wait (a Sleep) before this report
};

inline constexpr std::uint64_t kLatencyMicros = 1000;  // the simulated bus's default exchange latency
inline constexpr std::size_t kMaxReportBytes = 256;     // the longest report the benches replay

// The reports of a trace (OUT, IN and GET lines of interface 0). Each report takes one bus
// latency; a longer gap since the previous one is a wait of the library's own (the pause before
// programming), which the bare loop makes too.
inline std::vector<Report> ParseTrace(const std::string& text) {
    std::vector<Report> reports;
    std::istringstream in(text);
    std::string line;
    std::uint64_t previous = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream f(line);
        std::uint64_t t = 0;
        int index = -1;
        std::string dir, hex;
        f >> t >> index >> dir >> hex;
        if (index != 0 || (dir != "OUT" && dir != "IN" && dir != "GET")) continue;
        Report r{dir == "OUT" ? Direction::kOut : dir == "IN" ? Direction::kIn : Direction::kGet, {}};
        if (previous != 0 && t > previous + kLatencyMicros)
            r.pauseMs = static_cast<std::uint32_t>((t - previous - kLatencyMicros) / 1000);
        previous = t;
        for (std::size_t i = 0; i + 1 < hex.size() && r.bytes.size() < kMaxReportBytes; i += 2)
            r.bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        reports.push_back(std::move(r));
    }
    return reports;
}

// Only the platform calls a report needs: the overlapped write or read and its completion
// (waited for with the library's timeouts), or the get-input-report request; and the library's
// own waits where it made them. The backend is reached through the platform layer's interface,
// as the library reaches it. Kept out of line so that callgrind (--toggle-collect) can count its
// instructions apart from the setup. With kCheck (an untimed run), each report received is
// compared with the one the library received, to show that the device did the same work.
template <bool kCheck>
[[gnu::noinline]] std::size_t SendRecordedReports(os::Os& os, const HidInterfaceInfo& record,
                                                  const std::vector<Report>& reports) {
    const TransportSettings settings;
    std::uint8_t buffer[kMaxReportBytes];
    std::size_t failures = 0;
    for (const Report& r : reports) {
        if (r.pauseMs != 0) os.Sleep(r.pauseMs);
        const auto length = static_cast<std::uint32_t>(r.bytes.size());
        if (r.direction == Direction::kOut) {
            os::Overlapped request;
            request.event = record.event;
            std::uint32_t bytes = 0;
            os.WriteFile(record.writeHandle, r.bytes.data(), length, nullptr, &request);
            if (os.WaitForSingleObject(request.event, settings.writeTimeoutMs) != os::kWaitObject0 ||
                !os.GetOverlappedResult(record.writeHandle, &request, &bytes, false))
                ++failures;
            continue;
        }
        if (kCheck) std::memset(buffer, 0, sizeof buffer);
        if (r.direction == Direction::kGet) {
            buffer[0] = r.bytes[0];
            if (!os.HidD_GetInputReport(record.queryHandle, buffer, length)) ++failures;
        } else {
            os::Overlapped request;
            request.event = record.event;
            std::uint32_t bytes = 0;
            os.ReadFile(record.readHandle, buffer, record.inputReportLength, nullptr, &request);
            if (os.WaitForSingleObject(request.event, settings.readTimeoutMs) != os::kWaitObject0 ||
                !os.GetOverlappedResult(record.readHandle, &request, &bytes, false))
                ++failures;
        }
        if (kCheck && std::memcmp(buffer, r.bytes.data(), length) != 0) ++failures;
    }
    return failures;
}

}  // namespace quillon::bench
