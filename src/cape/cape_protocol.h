// SPDX-License-Identifier: MIT
// CAPE command protocol of the VA20805 firmware: 60-byte frames of fifteen little-endian words
// carried in output report 1, answers polled with the get-input-report request for report 1.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "base/result_codes.h"
#include "os/os.h"

namespace quillon::cape {

inline constexpr std::uint32_t kFrameWords = 15;
inline constexpr std::uint32_t kFrameBytes = 60;
inline constexpr std::uint32_t kPayloadWords = 13;
inline constexpr std::uint16_t kReportLength = 62;  // id, one padding byte, the frame
inline constexpr std::uint32_t kFrameAt = 2;        // the frame's offset in a report
inline constexpr std::uint8_t kCommandReportId = 1;
inline constexpr std::uint32_t kMaxPolls = 3000;
inline constexpr std::uint32_t kReplyFlag = 0x80000000u;

// Firmware modules.
inline constexpr std::uint32_t kSystemModule = 0xB32D2300;
inline constexpr std::uint32_t kAudioModule = 0x8E4A6800;
inline constexpr std::uint32_t kTahitiModule = 0x7ADB5C00;
inline constexpr std::uint32_t kTahitiLoaderModule = 0x7ADB5C02;
inline constexpr std::uint32_t kStreamerModule = 0xB72D3300;
// Modules of the device-specific feature operations.
inline constexpr std::uint32_t kPairModule = 0xD308632C;
inline constexpr std::uint32_t kSettingModule = 0xE32B6600;
inline constexpr std::uint32_t kRecordModule = 0xB2C86D00;
inline constexpr std::uint32_t kSwitchModule = 0xD3086322;
inline constexpr std::uint32_t kModeModule = 0xAE2B302F;

// Firmware error values (negative num_32b_words) that callers interpret.
inline constexpr std::int32_t kErrCommandExists = -1058;  // probe: the command is there
inline constexpr std::int32_t kErrNotAvailable = -1051;   // second indexed word missing
inline constexpr std::int32_t kErrBufferTooLarge = -1049; // SPI buffer size refused
inline constexpr std::int32_t kErrEraseFailed = -62;      // SPI erase reported failure

// Header word: command id in bits 30-16, payload word count in bits 15-0.
constexpr std::uint32_t Header(std::uint32_t commandId, std::uint32_t payloadWords) {
    return (commandId & 0x7FFF) << 16 | (payloadWords & 0xFFFF);
}

// A frame in host order; ToBytes/FromBytes give the wire form.
struct Frame {
    std::array<std::uint32_t, kFrameWords> words{};

    std::uint32_t& header() { return words[0]; }
    std::uint32_t header() const { return words[0]; }
    std::uint32_t module() const { return words[1]; }
    // Payload word n (frame word n + 2); in a reply, "reply word n".
    std::uint32_t payload(std::uint32_t n) const { return words[2 + n]; }
    // Signed num_32b_words of a reply.
    std::int16_t length() const { return static_cast<std::int16_t>(words[0] & 0xFFFF); }
    bool answered() const { return (words[0] & kReplyFlag) != 0; }

    void ToBytes(std::uint8_t* out) const;
    static Frame FromBytes(const std::uint8_t* in);

    // A zero-filled request. A header rebuilt this way keeps bit 31 as it was.
    static Frame Make(std::uint32_t header, std::uint32_t module, std::initializer_list<std::uint32_t> payload);
    void SetHeader(std::uint32_t header) { words[0] = (words[0] & kReplyFlag) | (header & ~kReplyFlag); }
};

// How frames reach the device: the device object's output-report write (operation 80) and
// its get-input-report request (operation 83) on the query handle of interface record 0.
class ReportLink {
public:
    virtual ResultCode LinkWriteOutputReport(const void* buffer, std::uint16_t length, std::uint32_t* written) = 0;
    virtual ResultCode LinkGetInputReport(void* buffer, std::uint16_t length) = 0;

protected:
    ~ReportLink() = default;
};

// `Write` of the raw I/O interface: consecutive output reports of 60 data bytes each.
ResultCode WriteFrames(ReportLink& link, const void* data, std::uint32_t length);
// `Read` of the raw I/O interface: one get-input-report for id 1, 60 frame bytes copied.
ResultCode ReadFrame(ReportLink& link, void* buffer, std::uint32_t length);

// The 1 ms busy-wait of the poll loop on the performance counter (frequency read once per process).
void BusyWaitOneMillisecond();

namespace detail {
inline constexpr std::uint8_t kNoReply[kFrameBytes] = {};
// The end of an exchange that did not go the usual way (no reply, a reply after more than ten
// polls, a firmware error): its log lines, its result and status.
ResultCode ExamineReply(const std::uint8_t* response, bool answered, std::uint32_t attempts, std::int32_t* status);
}  // namespace detail

// The report buffers an exchange polls into. Polls take turns between the two, so a failed one
// cannot spoil the response held.
struct PollReports {
    std::uint8_t report[2][kReportLength];
};

// One command exchange for a command already laid out in its output report (kReportLength bytes,
// the frame at kFrameAt): write it, poll for the reply flag, examine the reply. `*response` is
// then the frame of the latest successful poll (in `polls`, zeros before one); status optional,
// as for SendCommand. `Link` is a ReportLink or a class that implements one (called directly,
// without the virtual call, on the command path of the device object).
template <class Link>
[[gnu::always_inline]] inline ResultCode ExchangeCommandReport(Link& link, const std::uint8_t* report,
                                                               PollReports& polls, const std::uint8_t** response,
                                                               std::int32_t* status) {
    *response = detail::kNoReply;
    std::int32_t statusValue = 0;
    ResultCode rc = link.LinkWriteOutputReport(report, kReportLength, nullptr);
    if (rc == kOk) {
        std::uint32_t attempts = 0;
        std::uint8_t* poll = polls.report[0];
        std::uint8_t* other = polls.report[1];
        bool answered = false;
        while (!answered && attempts < kMaxPolls) {
            std::memset(poll, 0, kReportLength);
            poll[0] = kCommandReportId;
            ++attempts;
            if (link.LinkGetInputReport(poll, kReportLength) != kOk) {
                rc = kDeviceReadError;
                break;
            }
            *response = poll + kFrameAt;
            std::swap(poll, other);
            answered = ((*response)[3] & 0x80) != 0;  // bit 31 of word 0
            if (!answered) BusyWaitOneMillisecond();
        }
        // A negative num_32b_words (the low half of word 0) is a firmware error.
        if (rc == kOk && (!answered || attempts > 10 || ((*response)[1] & 0x80) != 0))
            rc = detail::ExamineReply(*response, answered, attempts, &statusValue);
    }
    if (status != nullptr) *status = statusValue;
    return rc;
}

// The same with the reply (optional) copied out.
template <class Link>
[[gnu::always_inline]] inline ResultCode SendCommandReport(Link& link, const std::uint8_t* report, void* reply,
                                                           std::int32_t* status) {
    PollReports polls;
    const std::uint8_t* response = nullptr;
    const ResultCode rc = ExchangeCommandReport(link, report, polls, &response, status);
    if (reply != nullptr) std::memcpy(reply, response, kFrameBytes);
    return rc;
}

// One command exchange: write, poll for the reply flag, examine the reply.
template <class Link>
ResultCode SendCommand(Link& link, const void* command, void* reply, std::int32_t* status) {
    if (command == nullptr) {
        if (status != nullptr) *status = 0;
        if (reply != nullptr) std::memcpy(reply, detail::kNoReply, kFrameBytes);
        return kInvalidParameter;
    }
    std::uint8_t report[kReportLength];
    report[0] = kCommandReportId;
    report[1] = 0;
    std::memcpy(report + kFrameAt, command, kFrameBytes);
    return SendCommandReport(link, report, reply, status);
}

}  // namespace quillon::cape
