// SPDX-License-Identifier: MIT
// Report transport shared by every device class: bounded overlapped writes and reads of HID
// reports, the class driver's input-report request, the device lock and the registry switch
// that makes Windows ignore the accessory's USB serial number.
#pragma once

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

// The device's interface records as the transport sees them (record 0 is the primary one).
struct TransportView {
    const HidInterfaceInfo* records;  // kMaxInterfaces entries
    const TransportSettings& settings;
};

// Writes one output report through the primary interface: 0 or 25. A report shorter than the
// interface's output report length goes out padded with zeros; a longer one gives 12, unsent.
ResultCode WriteReport(const TransportView& device, const void* buffer, std::uint16_t length,
                       std::uint32_t* written, std::uint32_t delayMs);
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

// Holds the device lock for a scope.
class DeviceLock {
public:
    explicit DeviceLock(const HidInterfaceInfo& primary) : primary_(primary), code_(LockDevice(primary)) {}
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
