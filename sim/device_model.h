// SPDX-License-Identifier: MIT
// The device side of the simulated machine. A model stands for one USB accessory: it receives the
// output and feature reports the host sends, answers get-input-report requests, and sends input
// reports through the port the machine gives it. One model may sit behind several HID interfaces
// (top-level collections) of the same USB device; each interface names its collection number.
//
// Threading: the machine serialises every call into a model (one model call at a time per
// machine), and never holds its own lock during such a call, so a model may call its port from
// inside a callback. A model's own threads may call the port at any time. The port never calls
// back into the model; OnUnplugged/OnPlugged come later from a machine call of the host.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "os/os.h"
#include "sim/state_files.h"

namespace quillon::sim {

using Report = std::vector<std::uint8_t>;

// What the machine offers a model. Valid from Attach until the model is destroyed or detached.
class DevicePort {
public:
    virtual ~DevicePort() = default;

    // Queues an input report (report id first) on the model's interface with this collection
    // number. Thread-safe. Reports queued inside a model callback become readable when the
    // exchange that caused them has completed on the bus. Dropped while the device is unplugged.
    virtual void QueueInputReport(std::uint32_t collection, const std::uint8_t* data, std::size_t length) = 0;
    void QueueInputReport(std::uint32_t collection, const Report& report) {
        QueueInputReport(collection, report.data(), report.size());
    }
    // The same, the report reaching the host `delayMicros` of virtual time later than it would
    // (an answer the device sends late); it keeps its place in the queue. A port without a
    // clock of its own sends it at once.
    virtual void QueueInputReportAfter(std::uint32_t collection, const std::uint8_t* data, std::size_t length,
                                       std::uint64_t delayMicros) {
        (void)delayMicros;
        QueueInputReport(collection, data, length);
    }

    // Virtual time of the machine, microseconds since its start.
    virtual std::uint64_t NowMicros() const = 0;

    // The device leaves the bus by itself (a reboot, a firmware switch): pending requests end
    // with ERROR_DEVICE_NOT_CONNECTED, open handles die. The model is not told (it asked).
    virtual void Disconnect() = 0;
    // The device comes back after `delayMicros` of virtual time (0: at once). Old handles stay
    // dead; the host must enumerate and open it again.
    virtual void Reconnect(std::uint64_t delayMicros) = 0;
};

// Outcome of an output report for its write completion.
struct WriteOutcome {
    std::uint32_t error = os::err::kSuccess;  // Win32 error of the completion, 0: success
    bool complete = true;                     // false: the completion never comes (the host's wait times out)
};

class DeviceModel {
public:
    virtual ~DeviceModel() = default;

    // Called by the machine when the model is first added; the port outlives the model's use.
    virtual void Attach(DevicePort& port) { port_.store(&port); }
    // Called when the machine goes away; the port is gone afterwards.
    virtual void Detach() { port_.store(nullptr); }

    // An output report (report id first) written to `collection`.
    virtual WriteOutcome OnOutputReport(std::uint32_t collection, const std::uint8_t* report, std::size_t length) = 0;

    // Get-input-report request: buffer[0] holds the wanted report id on entry; the model fills
    // up to `length` bytes. Returns 0 or the Win32 error of the request.
    virtual std::uint32_t OnGetInputReport(std::uint32_t collection, std::uint8_t* buffer, std::size_t length) {
        (void)collection; (void)buffer; (void)length;
        return os::err::kGenFailure;
    }
    // Feature reports, report id first (for GetFeature buffer[0] holds the wanted id).
    virtual std::uint32_t OnSetFeature(std::uint32_t collection, const std::uint8_t* report, std::size_t length) {
        (void)collection; (void)report; (void)length;
        return os::err::kGenFailure;
    }
    virtual std::uint32_t OnGetFeature(std::uint32_t collection, std::uint8_t* buffer, std::size_t length) {
        (void)collection; (void)buffer; (void)length;
        return os::err::kGenFailure;
    }

    // The machine unplugged the device (a test pulled the cable) or plugged it in again. Not
    // called for a power cut: the model keeps exactly the state it reached.
    virtual void OnUnplugged() {}
    virtual void OnPlugged() {}

    // Persistent state (flash, EEPROM, settings) in a state directory, written and read with the
    // helpers of sim/state_files.h. Models of one profile use distinct file names. A file that
    // is missing leaves the model as it is; one that cannot be written, or is damaged or of the
    // wrong size, gives a problem that names it.
    virtual StateProblem Save(const std::filesystem::path& dir) { (void)dir; return {}; }
    virtual StateProblem Load(const std::filesystem::path& dir) { (void)dir; return {}; }

protected:
    // Null until attached.
    DevicePort* port() const { return port_.load(); }

private:
    std::atomic<DevicePort*> port_{nullptr};
};

}  // namespace quillon::sim
