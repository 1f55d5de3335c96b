#include "cape/cape_protocol.h"

#include <atomic>
#include <cstring>

#include "api/log.h"

namespace quillon::cape {

void Frame::ToBytes(std::uint8_t* out) const {
    for (std::uint32_t i = 0; i < kFrameWords; ++i) {
        std::uint32_t v = words[i];
        out[4 * i + 0] = static_cast<std::uint8_t>(v);
        out[4 * i + 1] = static_cast<std::uint8_t>(v >> 8);
        out[4 * i + 2] = static_cast<std::uint8_t>(v >> 16);
        out[4 * i + 3] = static_cast<std::uint8_t>(v >> 24);
    }
}

Frame Frame::FromBytes(const std::uint8_t* in) {
    Frame f;
    for (std::uint32_t i = 0; i < kFrameWords; ++i)
        f.words[i] = static_cast<std::uint32_t>(in[4 * i]) | static_cast<std::uint32_t>(in[4 * i + 1]) << 8 |
                     static_cast<std::uint32_t>(in[4 * i + 2]) << 16 | static_cast<std::uint32_t>(in[4 * i + 3]) << 24;
    return f;
}

Frame Frame::Make(std::uint32_t header, std::uint32_t module, std::initializer_list<std::uint32_t> payload) {
    Frame f;
    f.SetHeader(header);
    f.words[1] = module;
    std::uint32_t i = 2;
    for (std::uint32_t v : payload) {
        if (i == kFrameWords) break;
        f.words[i++] = v;
    }
    return f;
}

ResultCode WriteFrames(ReportLink& link, const void* data, std::uint32_t length) {
    if (data == nullptr) return kNullBuffer;
    if (length == 0) return kZeroBufferSize;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::uint32_t done = 0; done < length; done += kFrameBytes) {
        std::uint8_t report[kReportLength] = {};
        report[0] = kCommandReportId;
        std::uint32_t piece = length - done < kFrameBytes ? length - done : kFrameBytes;
        std::memcpy(report + 2, bytes + done, piece);
        ResultCode rc = link.LinkWriteOutputReport(report, kReportLength, nullptr);
        if (rc != kOk) return rc;
    }
    return kOk;
}

ResultCode ReadFrame(ReportLink& link, void* buffer, std::uint32_t length) {
    ResultCode rc = FirstFailure({{buffer == nullptr, kNullBuffer},
                                  {length == 0, kZeroBufferSize},
                                  {length < kFrameBytes, kBufferTooSmall}});
    if (rc != kOk) return rc;
    std::uint8_t report[kReportLength] = {};
    report[0] = kCommandReportId;
    if (link.LinkGetInputReport(report, kReportLength) != kOk) return kDeviceReadError;
    std::memcpy(buffer, report + 2, kFrameBytes);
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
    const std::int64_t ticks = frequency * 1000 / 1000000;
    std::int64_t start = 0, now = 0;
    if (!sys.QueryPerformanceCounter(&start)) return;
    do {
        if (!sys.QueryPerformanceCounter(&now)) return;  // a counter that fails cannot end the wait
    } while (now - start < ticks);
}

ResultCode SendCommand(ReportLink& link, const void* command, void* reply, std::int32_t* status) {
    std::uint8_t response[kFrameBytes] = {};
    std::int32_t statusValue = 0;
    std::uint32_t attempts = 0;
    bool answered = false;
    ResultCode rc = kOk;

    if (command == nullptr) {
        rc = kInvalidParameter;
    } else if ((rc = WriteFrames(link, command, kFrameBytes)) == kOk) {
        while (!answered && attempts < kMaxPolls) {
            rc = ReadFrame(link, response, kFrameBytes);
            if (rc != kOk) {
                ++attempts;
                break;
            }
            if (response[3] & 0x80) {  // bit 31 of word 0
                answered = true;
            } else {
                BusyWaitOneMillisecond();
            }
            ++attempts;
        }
        if (rc == kOk) {
            Frame frame = Frame::FromBytes(response);
            if (!answered) {
                LogMessage(LOG_ERROR, "DoDudurEreVoz20805::SendCommand(no reply)");
                rc = kDeviceReadError;
            } else {
                if (attempts > 10) LogValue(LOG_WARN, "DoDudurEreVoz20805::SendCommand(nTries)", attempts);
                std::int16_t length = frame.length();
                if (length < 0) {
                    LogValue(LOG_ERROR, "DoDudurEreVoz20805::SendCommand(response.command_id)",
                             (frame.header() >> 16) & 0x7FFF);
                    LogValue(LOG_ERROR, "DoDudurEreVoz20805::SendCommand(response.app_module_id)", frame.module());
                    LogValue(LOG_ERROR, "DoDudurEreVoz20805::SendCommand(response.num_32b_words)",
                             static_cast<std::uint32_t>(static_cast<std::int32_t>(length)));
                    rc = kCapeCommandError;
                    statusValue = length;
                }
            }
        }
    }
    if (status != nullptr) *status = statusValue;
    if (reply != nullptr) std::memcpy(reply, response, kFrameBytes);
    return rc;
}

}  // namespace quillon::cape
