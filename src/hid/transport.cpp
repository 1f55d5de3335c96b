// SPDX-License-Identifier: MIT
#include "hid/transport.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "base/log.h"

namespace quillon {

// Bounds that the device's own behaviour would otherwise leave open:
//
// kMaxWriteWaitTimeouts (20): a write that the device does not take within writeTimeoutMs is
// cancelled and written again. Twenty tries of 100 ms give a busy device two seconds (long enough
// to ride out a flash sector erase) while the caller, who usually holds the device lock, still
// lets go well inside the 5000 ms that other threads wait for that lock.
//
// kMaxReadCompletionErrors (20): a read that completes with an error other than the two that mean
// "device gone" (cancelled by someone else, a short or overrun report, ...) is issued again. The
// same allowance as for failed writes; an error that persists for twenty reads in a row is not
// transient, and the caller's own retry rules take over from there.

namespace {

constexpr std::uint32_t kIoFailure = LOG_IO | LOG_ERROR | LOG_KEEP_ERROR;  // 11
constexpr std::uint32_t kIoWarning = LOG_IO | LOG_ERROR;                   // 9

// Outcome of one overlapped request once it has finished.
struct Completion {
    bool ok = false;
    bool timedOut = false;
    std::uint32_t bytes = 0;
    std::uint32_t error = 0;
};

// The slow end of a request: it failed or is still in flight after the wait. One still in
// flight is cancelled and reaped here. A request that completed just before the cancel reached
// it counts as completed.
Completion Reap(os::Os& os, os::Handle file, os::Overlapped& request, bool timedOut) {
    Completion c;
    c.timedOut = timedOut;
    if (!timedOut) {
        c.error = os.GetLastError();
        if (c.error != os::err::kIoIncomplete) return c;
    }
    os.CancelIoEx(file, &request);
    std::uint32_t bytes = 0;
    if (os.GetOverlappedResult(file, &request, &bytes, true)) {
        c.ok = true;
        c.timedOut = false;
        c.bytes = bytes;
        return c;
    }
    c.bytes = 0;
    if (!c.timedOut) os.SetLastError(c.error);  // the log line shows the completion's own error
    return c;
}

// The completion event of one request: one of the device's kept events, or one made for the
// request when they are all in use (or the view has none). Manual reset, as the system expects
// of an overlapped request's event. Given back (or closed) by Return.
struct RequestEvent {
    int slot = -1;
    os::Handle event = os::kInvalidHandle;

    RequestEvent(int taken, os::Handle made) : slot(taken), event(made) {}
    RequestEvent(os::Os& os, RequestEvents* kept) {
        if (kept != nullptr && (slot = kept->Take()) >= 0) {
            os::Handle& made = kept->Event(slot);
            if (made == os::kInvalidHandle) made = os.CreateEvent(true, false);
            event = made;
        } else {
            event = os.CreateEvent(true, false);
        }
        if (event == os::kInvalidHandle) LogMessage(kIoFailure, "CreateEvent");
    }
    void Return(os::Os& os, RequestEvents* kept) const {
        if (slot >= 0) kept->Give(slot);
        else if (event != os::kInvalidHandle) os.CloseHandle(event);
    }
};

// Waits for the request and collects its outcome; on return it is finished in every case, so
// the request record and buffer may be reused or dropped.
inline Completion Finish(os::Os& os, os::Handle file, os::Overlapped& request, std::uint32_t timeoutMs) {
    if (os.WaitForSingleObject(request.event, timeoutMs) != os::kWaitObject0) return Reap(os, file, request, true);
    Completion c;
    if (os.GetOverlappedResult(file, &request, &c.bytes, false)) {
        c.ok = true;
        return c;
    }
    return Reap(os, file, request, false);
}

// Reads of one interface with the request's event until a report with `reportId` arrives.
ResultCode ReadLoop(os::Os& os, const HidInterfaceInfo& record, os::Handle event, const TransportSettings& settings,
                    std::uint8_t reportId, std::uint8_t* buffer, std::uint16_t length, std::uint32_t* lastCount) {
    os::Overlapped request;
    request.event = event;
    request.offset = 0;
    std::uint32_t received = 0;
    std::uint32_t failedCompletions = 0;
    for (;;) {
        *lastCount = 0;
        if (!os.ReadFile(record.readHandle, buffer, length, nullptr, &request) &&
            os.GetLastError() != os::err::kIoPending) {
            LogMessage(kIoFailure, "ReadFile");
            return kDeviceReadError;
        }
        Completion c = Finish(os, record.readHandle, request, settings.readTimeoutMs);
        if (c.timedOut) return kDeviceReadError;  // the caller decides whether to ask again
        if (!c.ok) {
            LogMessage(kIoFailure, "GetOverlappedResult::ReadFile");
            if (c.error == os::err::kDeviceNotConnected || c.error == os::err::kGenFailure) return kDeviceReadError;
            if (++failedCompletions >= kMaxReadCompletionErrors) {
                LogValue(kIoWarning, "ReadInputReport: Exceeded allowed read errors", failedCompletions);
                return kDeviceReadError;
            }
            continue;
        }
        *lastCount = c.bytes;
        ++received;
        if (c.bytes > 0 && buffer[0] == reportId) return kOk;
        if (received > settings.maxReadAttempts) {
            LogValue(kIoWarning, "ReadInputReport: Exceeded allowed read attempts", received);
            return kDeviceReadError;
        }
        LogValue(kIoWarning, "ReadInputReport: Got unexpected report", c.bytes > 0 ? buffer[0] : 0);
    }
}

}  // namespace

void RequestEvents::Close() {
    for (os::Handle& event : events_) {
        if (event != os::kInvalidHandle) os::Current().CloseHandle(event);
        event = os::kInvalidHandle;
    }
}

namespace detail {

ResultCode WriteRefused() {
    LogMessage(kIoFailure, "WriteFile");
    return kDeviceWriteError;
}

ResultCode WriteContinued(os::Os& os, os::Handle file, const TransportSettings& settings, const void* buffer,
                          std::uint16_t length, std::uint32_t delayMs, os::Overlapped& request, bool timedOut,
                          std::uint32_t* transferred) {
    *transferred = 0;
    std::uint32_t failedCompletions = 0;
    std::uint32_t waitTimeouts = 0;
    for (Completion c = Reap(os, file, request, timedOut);; c = Finish(os, file, request, settings.writeTimeoutMs)) {
        if (c.ok) {
            *transferred = c.bytes;
            return kOk;
        }
        if (c.timedOut) {
            // Not taken in time: the same report goes out again.
            if (++waitTimeouts >= kMaxWriteWaitTimeouts) {
                LogValue(kIoWarning, "WriteReport: Exceeded allowed write attempts", waitTimeouts);
                return kDeviceWriteError;
            }
        } else {
            ++failedCompletions;
            if (failedCompletions >= settings.maxWriteAttempts || c.error != os::err::kGenFailure) {
                LogMessage(kIoFailure, "GetOverlappedResult::WriteFile");
                return kDeviceWriteError;
            }
            LogValue(kIoFailure, "GetOverlappedResult::RetryWrite", failedCompletions);
            os.Sleep(settings.writeRetryDelayMs);
        }
        if (!os.WriteFile(file, buffer, length, nullptr, &request) && os.GetLastError() != os::err::kIoPending)
            return WriteRefused();
        if (delayMs != 0) os.Sleep(delayMs);
    }
}

}  // namespace detail

namespace {

// WriteReport for a report of the collection's length.
[[gnu::always_inline]] inline ResultCode WriteWhole(const TransportView& device, const void* buffer,
                                                    std::uint16_t length, std::uint32_t* written,
                                                    std::uint32_t delayMs) {
    const HidInterfaceInfo& primary = device.records[0];
    std::uint32_t transferred = 0;
    ResultCode rc = kDeviceWriteError;
    if (primary.writeHandle != os::kInvalidHandle && buffer != nullptr) {
        os::Os& os = os::Current();
        const RequestEvent event(os, device.events);
        if (event.event != os::kInvalidHandle)
            rc = detail::WriteWith(os, primary.writeHandle, event.event, device.settings, buffer, length, delayMs,
                                   &transferred);
        event.Return(os, device.events);
    }
    if (written) *written = rc == kOk ? transferred : 0;
    return rc;
}

// A report of another length than the collection's: padded with zeros, or refused when longer.
[[gnu::noinline]] ResultCode WritePadded(const TransportView& device, const void* buffer, std::uint16_t length,
                                         std::uint32_t* written, std::uint32_t delayMs) {
    if (written) *written = 0;
    const std::uint16_t reportLength = device.records[0].outputReportLength;
    if (length > reportLength) return kInvalidParameter;
    std::uint8_t small[64];
    std::unique_ptr<std::uint8_t[]> large;
    std::uint8_t* padded = small;
    if (reportLength > sizeof small) {
        large.reset(new (std::nothrow) std::uint8_t[reportLength]);
        if (!large) return kDeviceWriteError;
        padded = large.get();
    }
    std::memcpy(padded, buffer, length);
    std::memset(padded + length, 0, reportLength - length);
    return WriteWhole(device, padded, reportLength, written, delayMs);
}

}  // namespace

ResultCode WriteReport(const TransportView& device, const void* buffer, std::uint16_t length,
                       std::uint32_t* written, std::uint32_t delayMs) {
    // The system takes exactly one output report of the collection's length: a shorter report is
    // sent padded with zeros, a longer one is refused before anything goes out.
    const std::uint16_t reportLength = device.records[0].outputReportLength;
    if (buffer != nullptr && reportLength != 0 && length != reportLength) [[unlikely]]
        return WritePadded(device, buffer, length, written, delayMs);
    return WriteWhole(device, buffer, length, written, delayMs);
}

ReportSession::ReportSession(const TransportView& device)
    : device_(device), os_(os::Current()), file_(device.records[0].writeHandle),
      length_(device.records[0].outputReportLength) {
    // Without a handle every call fails as WriteReport's or ReadInputReport's does.
    if (file_ == os::kInvalidHandle && device.records[0].readHandle == os::kInvalidHandle) return;
    const RequestEvent event(os_, device.events);
    slot_ = event.slot;
    event_ = event.event;
    direct_ = event_ != os::kInvalidHandle && file_ != os::kInvalidHandle;
}

ReportSession::~ReportSession() { RequestEvent{slot_, event_}.Return(os_, device_.events); }

ResultCode ReportSession::Read(std::uint32_t index, std::uint8_t reportId, void* buffer, std::uint16_t length,
                               std::uint32_t* read) {
    if (event_ == os::kInvalidHandle) return ReadInputReport(device_, index, reportId, buffer, length, read);
    std::uint32_t lastCount = 0;
    ResultCode rc = kDeviceReadError;
    if (index < static_cast<std::uint32_t>(kMaxInterfaces) && device_.records[index].readHandle != os::kInvalidHandle &&
        buffer != nullptr && length != 0)
        rc = ReadLoop(os_, device_.records[index], event_, device_.settings, reportId,
                      static_cast<std::uint8_t*>(buffer), length, &lastCount);
    if (read) *read = lastCount;
    return rc;
}

ResultCode ReadInputReport(const TransportView& device, std::uint32_t index, std::uint8_t reportId, void* buffer,
                           std::uint16_t length, std::uint32_t* read) {
    std::uint32_t lastCount = 0;
    ResultCode rc = kDeviceReadError;
    if (index < static_cast<std::uint32_t>(kMaxInterfaces) &&
        device.records[index].readHandle != os::kInvalidHandle && buffer != nullptr && length != 0) {
        os::Os& os = os::Current();
        const RequestEvent event(os, device.events);
        if (event.event != os::kInvalidHandle)
            rc = ReadLoop(os, device.records[index], event.event, device.settings, reportId,
                          static_cast<std::uint8_t*>(buffer), length, &lastCount);
        event.Return(os, device.events);
    }
    if (read) *read = lastCount;
    return rc;
}

ResultCode GetInputReport(os::Handle handle, void* buffer, std::uint16_t length) {
    if (handle == os::kInvalidHandle || buffer == nullptr || length == 0) return kInvalidOperation;
    if (!os::Current().HidD_GetInputReport(handle, buffer, length)) {
        LogMessage(kIoFailure, "HidD_GetInputReport");
        return kDeviceReadError;
    }
    return kOk;
}

void DropWaitingInput(const HidInterfaceInfo& primary) {
    if (primary.readHandle != os::kInvalidHandle) os::Current().HidD_FlushQueue(primary.readHandle);
}

ResultCode LockDevice(const HidInterfaceInfo& primary) {
    if (primary.mutex == os::kInvalidHandle) return kSystemError;
    os::Os& os = os::Current();
    std::uint32_t wait = os.WaitForSingleObject(primary.mutex, kLockTimeoutMs);
    if (wait == os::kWaitObject0) return kOk;
    if (wait == os::kWaitFailed) {
        LogMessage(kIoFailure, "WaitForSingleObject(MUTEX, WAIT_FAILED)");
    } else if (wait == os::kWaitTimeout) {
        LogMessage(kIoFailure, "WaitForSingleObject(MUTEX, WAIT_TIMEOUT)");
    } else {
        LogMessage(kIoFailure, "WaitForSingleObject(MUTEX)");
        // An abandoned mutex is ours now; give it back so that refusing this call does not
        // lock every later caller out of the device.
        if (wait == os::kWaitAbandoned) os.ReleaseMutex(primary.mutex);
    }
    return kSystemError;
}

ResultCode UnlockDevice(const HidInterfaceInfo& primary) {
    if (primary.mutex == os::kInvalidHandle) return kOk;
    if (!os::Current().ReleaseMutex(primary.mutex)) {
        LogMessage(kIoFailure, "ReleaseMutex");
        return kSystemError;
    }
    return kOk;
}

ResultCode SetIgnoreHWSerNum(const HidInterfaceInfo& primary, std::int32_t remove) {
    os::Os& os = os::Current();
    char keyName[96];
    char valueName[48];
    os::OsVersion version;
    if (os.GetVersionEx(&version) && version.platformId == os::kVerPlatformWin32Nt && version.major == 5) {
        std::snprintf(keyName, sizeof keyName, "SYSTEM\\CurrentControlSet\\Control\\usbflags");
        std::snprintf(valueName, sizeof valueName, "IgnoreHWSerNum%04X%04X", primary.vendorId, primary.productId);
    } else {
        std::snprintf(keyName, sizeof keyName, "SYSTEM\\CurrentControlSet\\Control\\usbflags\\%04X%04X%04X",
                      primary.vendorId, primary.productId, primary.versionNumber);
        std::snprintf(valueName, sizeof valueName, "IgnoreHWSerNum");
    }

    os::Handle key = os::kInvalidHandle;
    if (os.RegOpenKeyEx(os::kHKeyLocalMachine, keyName, os::kKeyAllAccess, &key) != os::err::kSuccess) return kOk;

    std::uint8_t data[260] = {};
    std::uint32_t type = os::kRegBinary;
    std::uint32_t size = sizeof data;
    std::uint32_t status = os.RegQueryValueEx(key, valueName, &type, data, &size);
    // A missing value counts as 0; a value that cannot be read is left alone.
    bool known = status == os::err::kSuccess || status == os::err::kFileNotFound;
    std::uint8_t current = (status == os::err::kSuccess && size > 0) ? data[0] : 0;
    if (known) {
        if (current == 0 && remove == 0) {
            const std::uint8_t one = 0x01;
            os.RegSetValueEx(key, valueName, os::kRegBinary, &one, 1);
        } else if (current == 1 && remove == 1) {
            os.RegDeleteValue(key, valueName);
        }
    }
    os.RegCloseKey(key);
    return kOk;
}

}  // namespace quillon
