// SPDX-License-Identifier: MIT
#include "cape/cape_protocol.h"

#include <atomic>
#include <bit>
#include <cstring>

#include "base/bytes.h"
#include "base/log.h"

namespace quillon::cape {

// On a little-endian host the wire form is the words as they lie in memory.
void Frame::ToBytes(std::uint8_t* out) const {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, words.data(), kFrameBytes);
        return;
    }
    for (std::uint32_t i = 0; i < kFrameWords; ++i) {
        std::uint32_t v = words[i];
        // Lowest byte first: the word 0x80010002 goes out as 02 00 01 80.
        out[4 * i + 0] = static_cast<std::uint8_t>(v);
        out[4 * i + 1] = static_cast<std::uint8_t>(v >> 8);
        out[4 * i + 2] = static_cast<std::uint8_t>(v >> 16);
        out[4 * i + 3] = static_cast<std::uint8_t>(v >> 24);
    }
}

Frame Frame::FromBytes(const std::uint8_t* in) {
    Frame f;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(f.words.data(), in, kFrameBytes);
        return f;
    }
    // Each byte is widened to unsigned before the shift; as a promoted int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    for (std::uint32_t i = 0; i < kFrameWords; ++i)
        f.words[i] = static_cast<std::uint32_t>(in[4 * i]) | static_cast<std::uint32_t>(in[4 * i + 1]) << 8 |
                     static_cast<std::uint32_t>(in[4 * i + 2]) << 16 | static_cast<std::uint32_t>(in[4 * i + 3]) << 24;
    return f;
}

Frame Frame::Make(std::uint32_t header, std::uint32_t module, std::initializer_list<std::uint32_t> payload) {
    Frame f;
    // The new frame is all zeros, so SetHeader leaves bit 31 clear even if the argument has it
    // set, and a request cannot look like a reply.
    f.SetHeader(header);
    f.words[1] = module;
    std::uint32_t i = 2;
    for (std::uint32_t v : payload) {
        // Payload values after the thirteenth are dropped silently, and the count in the header is
        // not compared with the list.
        if (i == kFrameWords) break;
        f.words[i++] = v;
    }
    return f;
}

ResultCode WriteFrames(ReportLink& link, const void* data, std::uint32_t length) {
    if (data == nullptr) return kNullBuffer;
    if (length == 0) return kZeroBufferSize;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::uint8_t report[kReportLength];
    report[0] = kCommandReportId;
    report[1] = 0;
    // A length of 130 gives three reports: 60 bytes, 60 bytes, then 10 bytes and 50 zeros. An
    // error stops the loop, but reports already sent stay sent.
    for (std::uint32_t done = 0; done < length; done += kFrameBytes) {
        if (length - done >= kFrameBytes) {
            std::memcpy(report + 2, bytes + done, kFrameBytes);
        } else {
            // The last, short piece: the rest of the frame goes out as zeros.
            const std::uint32_t piece = length - done;
            std::memcpy(report + 2, bytes + done, piece);
            std::memset(report + 2 + piece, 0, kFrameBytes - piece);
        }
        ResultCode rc = link.LinkWriteOutputReport(report, kReportLength, nullptr);
        if (rc != kOk) return rc;
    }
    return kOk;
}

namespace {
// One get-input-report request for report 1 into a whole report buffer; the frame is at report + 2.
ResultCode PollReport(ReportLink& link, std::uint8_t (&report)[kReportLength]) {
    std::memset(report, 0, sizeof report);
    report[0] = kCommandReportId;
    return link.LinkGetInputReport(report, kReportLength) == kOk ? kOk : kDeviceReadError;
}
}  // namespace

ResultCode ReadFrame(ReportLink& link, void* buffer, std::uint32_t length) {
    ResultCode rc = FirstFailure({{buffer == nullptr, kNullBuffer},
                                  {length == 0, kZeroBufferSize},
                                  {length < kFrameBytes, kBufferTooSmall}});
    if (rc != kOk) return rc;
    std::uint8_t report[kReportLength];
    if ((rc = PollReport(link, report)) != kOk) return rc;
    std::memcpy(buffer, report + kFrameAt, kFrameBytes);
    return kOk;
}

namespace {
// Performance-counter frequency, read once per process; 0 until then. Two threads that both
// find it unset store the same value.
std::atomic<std::int64_t> g_counterFrequency{0};
}  // namespace

void BusyWaitOneMillisecond() {
    os::Os& sys = os::Current();
    std::int64_t frequency = g_counterFrequency.load(std::memory_order_relaxed);
    if (frequency == 0) {
        if (!sys.QueryPerformanceFrequency(&frequency) || frequency <= 0) return;
        g_counterFrequency.store(frequency, std::memory_order_relaxed);
    }
    // Multiplying first keeps the precision: 3579545 Hz gives 3579 ticks, where dividing first
    // would give 3000.
    const std::int64_t ticks = frequency * 1000 / 1000000;
    std::int64_t start = 0, now = 0;
    if (!sys.QueryPerformanceCounter(&start)) return;
    do {
        if (!sys.QueryPerformanceCounter(&now)) return;  // a counter that fails cannot end the wait
    } while (now - start < ticks);
}

namespace detail {

ResultCode ExamineReply(const std::uint8_t* response, bool answered, std::uint32_t attempts, std::int32_t* status) {
    if (!answered) {
        LogMessage(LOG_ERROR, "DoDudurEreVoz20805::SendCommand(no reply)");
        return kDeviceReadError;
    }
    if (attempts > 10) LogValue(LOG_WARN, "DoDudurEreVoz20805::SendCommand(nTries)", attempts);
    const std::uint32_t header = Load32(response);
    const auto length = static_cast<std::int16_t>(header & 0xFFFF);
    if (length >= 0) return kOk;
    LogValue(LOG_ERROR, "DoDudurEreVoz20805::SendCommand(response.command_id)", (header >> 16) & 0x7FFF);
    LogValue(LOG_ERROR, "DoDudurEreVoz20805::SendCommand(response.app_module_id)", Load32(response + 4));
    LogValue(LOG_ERROR, "DoDudurEreVoz20805::SendCommand(response.num_32b_words)",
             static_cast<std::uint32_t>(static_cast<std::int32_t>(length)));
    *status = length;
    return kCapeCommandError;
}

}  // namespace detail

}  // namespace quillon::cape
