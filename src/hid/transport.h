// SPDX-License-Identifier: MIT
// Report transport shared by every device class: bounded overlapped writes and reads of HID
// reports, the class driver's input-report request, the device lock and the registry switch
// that makes Windows ignore the accessory's USB serial number.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/result_codes.h"
#include "hid/records.h"

namespace quillon {

// Per-device settings, fixed at construction.
struct TransportSettings {
    std::uint32_t maxReadAttempts = 1000;  // reports with a wrong id tolerated by a read
    std::uint32_t readTimeoutMs = 100;
    std::uint32_t writeTimeoutMs = 100;
    std::uint32_t maxWriteAttempts = 20;  // completions failed with ERROR_GEN_FAILURE
    std::uint32_t writeRetryDelayMs = 1;
};

// Bounds on repeats that the device alone could otherwise make endless (see transport.cpp).
inline constexpr std::uint32_t kMaxWriteWaitTimeouts = 20;    // writes not taken within writeTimeoutMs
inline constexpr std::uint32_t kMaxReadCompletionErrors = 20;  // reads completed with an unexpected error
inline constexpr std::uint32_t kLockTimeoutMs = 5000;

// Completion events of one device's requests, kept from one request to the next. Every request
// in flight needs an event of its own: the system resets a request's event when the request
// starts, so two requests on one event (a write in one host thread, a read or another write in
// a second one) would wake each other and lose their completions. A few slots cover the host
// threads that use a device at the same time; a request that finds every slot taken gets an
// event for its own life. The events are made on first use and closed by Close (or with the
// object), on the current backend, as the interface records' handles are.
class RequestEvents {
public:
    static constexpr int kSlots = 4;

    RequestEvents() = default;
    ~RequestEvents() { Close(); }
    RequestEvents(const RequestEvents&) = delete;
    RequestEvents& operator=(const RequestEvents&) = delete;

    // A free slot, now taken, or -1 when every slot is taken. Its event (kInvalidHandle until
    // the taker makes it) belongs to the taker until it gives the slot back.
    int Take() {
        for (int i = 0; i < kSlots; ++i)
            if (!taken_[i].load(std::memory_order_relaxed) && !taken_[i].exchange(true, std::memory_order_acquire))
                return i;
        return -1;
    }
    os::Handle& Event(int slot) { return events_[slot]; }
    void Give(int slot) { taken_[slot].store(false, std::memory_order_release); }
    // Closes the events made; no request may be in flight.
    void Close();

private:
    std::atomic<bool> taken_[kSlots] = {};
    os::Handle events_[kSlots] = {os::kInvalidHandle, os::kInvalidHandle, os::kInvalidHandle, os::kInvalidHandle};
};

// The device's interface records as the transport sees them (record 0 is the primary one).
struct TransportView {
    const HidInterfaceInfo* records;  // kMaxInterfaces entries
    const TransportSettings& settings;
    RequestEvents* events = nullptr;  // none: each request makes and closes an event of its own
};

// Writes one output report through the primary interface: 0 or 25. A report shorter than the
// interface's output report length goes out padded with zeros; a longer one gives 12, unsent.
ResultCode WriteReport(const TransportView& device, const void* buffer, std::uint16_t length,
                       std::uint32_t* written, std::uint32_t delayMs);

namespace detail {
// WriteFile failed at once: its log line and 25.
ResultCode WriteRefused();
// The rest of a write whose first attempt did not complete in time or completed with an error:
// the request is reaped, then written again as far as the bounds allow.
ResultCode WriteContinued(os::Os& os, os::Handle file, const TransportSettings& settings, const void* buffer,
                          std::uint16_t length, std::uint32_t delayMs, os::Overlapped& request, bool timedOut,
                          std::uint32_t* transferred);

// One report of the collection's length through `file`, its request signalling `event`. The
// usual course (written or pending at once, completed within the timeout) is here; the rest in
// WriteContinued.
inline ResultCode WriteWith(os::Os& os, os::Handle file, os::Handle event, const TransportSettings& settings,
                            const void* buffer, std::uint16_t length, std::uint32_t delayMs,
                            std::uint32_t* transferred) {
    os::Overlapped request;
    request.event = event;
    if (!os.WriteFile(file, buffer, length, nullptr, &request) && os.GetLastError() != os::err::kIoPending)
        return WriteRefused();
    if (delayMs != 0) os.Sleep(delayMs);
    const bool signalled = os.WaitForSingleObject(event, settings.writeTimeoutMs) == os::kWaitObject0;
    if (signalled && os.GetOverlappedResult(file, &request, transferred, false)) return kOk;
    return WriteContinued(os, file, settings, buffer, length, delayMs, request, !signalled, transferred);
}
}  // namespace detail

// Writes and reads of reports from one thread for a series of exchanges (a memory transfer's, a
// flash transfer's): the request event and the backend are taken once for the series instead of
// once per report. Write is WriteReport without a byte count, Read is ReadInputReport, each going
// as it would on its own.
class ReportSession {
public:
    explicit ReportSession(const TransportView& device);
    ~ReportSession();
    ReportSession(const ReportSession&) = delete;
    ReportSession& operator=(const ReportSession&) = delete;

    ResultCode Write(const void* buffer, std::uint16_t length, std::uint32_t delayMs = 0) {
        if (!direct_ || buffer == nullptr || length != length_)
            return WriteReport(device_, buffer, length, nullptr, delayMs);
        std::uint32_t transferred = 0;
        return detail::WriteWith(os_, file_, event_, device_.settings, buffer, length, delayMs, &transferred);
    }
    ResultCode Read(std::uint32_t index, std::uint8_t reportId, void* buffer, std::uint16_t length,
                    std::uint32_t* read = nullptr);

private:
    TransportView device_;
    os::Os& os_;
    os::Handle file_;
    std::uint16_t length_;
    int slot_ = -1;
    os::Handle event_ = os::kInvalidHandle;
    bool direct_ = false;  // an event and a write handle: a report of the collection's length goes straight out
};

// Reads input reports of interface `index` until one with `reportId` arrives: 0 or 24.
ResultCode ReadInputReport(const TransportView& device, std::uint32_t index, std::uint8_t reportId, void* buffer,
                           std::uint16_t length, std::uint32_t* read);
// The class driver's get-input-report request; buffer[0] carries the report id: 0, 11 or 24.
ResultCode GetInputReport(os::Handle handle, void* buffer, std::uint16_t length);
// The device's cross-call mutex (record 0), waits of at most 5000 ms: 0 or 2.
ResultCode LockDevice(const HidInterfaceInfo& primary);
ResultCode UnlockDevice(const HidInterfaceInfo& primary);
// Sets (remove 0) or removes (remove 1) the IgnoreHWSerNum registry value for the device.
ResultCode SetIgnoreHWSerNum(const HidInterfaceInfo& primary, std::int32_t remove);

// Drops the input reports already waiting on the primary read handle, without waiting: an answer
// that came after its read had timed out would otherwise be taken for the answer to the next
// command. A failure changes nothing for the exchange, whose own calls report what is wrong.
void DropWaitingInput(const HidInterfaceInfo& primary);

// Holds the device lock for one exchange (a scope). Reports left waiting by an earlier exchange
// are dropped before the first command goes out.
class DeviceLock {
public:
    explicit DeviceLock(const HidInterfaceInfo& primary) : primary_(primary), code_(LockDevice(primary)) {
        if (code_ == kOk) DropWaitingInput(primary);
    }
    ~DeviceLock() {
        if (code_ == kOk) UnlockDevice(primary_);
    }
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;
    ResultCode code() const { return code_; }

private:
    const HidInterfaceInfo& primary_;
    ResultCode code_;
};

}  // namespace quillon
