// SPDX-License-Identifier: MIT
// Tracing decorator of the platform layer: forwards every call to another backend and records
// each HID report that crosses it, one text line per report:
//     # quillon-trace 1
//     <t_us> <if> <dir> <hex>
//     <t_us> <if> ERR <dir> <win32-error>
// t_us comes from the clock given (virtual time on the simulated machine, a monotonic clock
// elsewhere); `if` numbers device paths in the order they are first opened for reading or
// writing (discovery opens the primary interface first) and keeps the number across reopenings;
// dir is OUT (write), IN (read), GET (get-input-report) or FEAT (feature report, either way).
// OUT and IN lines are written when the host learns the outcome (a synchronous return or
// GetOverlappedResult), so a cancelled request the host collects shows as ERR ... 995. A handle
// opened before the decorator was installed gets a number of its own at its first report.
// Every other call, the device-change notifications among them, is forwarded unchanged (a flush
// of the input queue too: the reports it drops reach no one, so they get no line).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "os/forwarding_os.h"

namespace quillon::os {

class TraceOs final : public ForwardingOs {
public:
    using Clock = std::function<std::uint64_t()>;  // microseconds

    // The header line is written at once. Without a clock: microseconds of a monotonic clock
    // since construction. The sink must outlive the decorator.
    TraceOs(Os& inner, std::FILE* sink, Clock clock = {});
    TraceOs(Os& inner, std::ostream& sink, Clock clock = {});
    ~TraceOs() override;
    TraceOs(const TraceOs&) = delete;
    TraceOs& operator=(const TraceOs&) = delete;

    // The calls that carry reports or name device paths; the rest are forwarded unchanged.
    Handle CreateFile(const char16_t* path, std::uint32_t access, std::uint32_t share, bool overlapped) override;
    bool CloseHandle(Handle handle) override;
    bool HidD_GetInputReport(Handle file, void* buffer, std::uint32_t bytes) override;
    bool HidD_SetFeature(Handle file, const void* buffer, std::uint32_t bytes) override;
    bool HidD_GetFeature(Handle file, void* buffer, std::uint32_t bytes) override;
    bool WriteFile(Handle file, const void* buffer, std::uint32_t bytes, std::uint32_t* written,
                   Overlapped* overlapped) override;
    bool ReadFile(Handle file, void* buffer, std::uint32_t bytes, std::uint32_t* read,
                  Overlapped* overlapped) override;
    bool GetOverlappedResult(Handle file, Overlapped* overlapped, std::uint32_t* transferred, bool wait) override;

private:
    struct PendingIo {
        Handle file = kInvalidHandle;
        bool isRead = false;
        const std::uint8_t* readBuffer = nullptr;  // reads: where the report lands
        std::vector<std::uint8_t> written;         // writes: the report as sent
    };
    void WriteLine(const std::string& line);
    int InterfaceOf(Handle file);
    void Report(Handle file, const char* dir, const void* data, std::uint32_t bytes);
    void Failure(Handle file, const char* dir, std::uint32_t error);
    // Traces a finished class-driver exchange (its outcome `ok`) and keeps the caller's last error.
    bool Exchange(bool ok, Handle file, const char* dir, const void* buffer, std::uint32_t bytes);

    std::FILE* file_ = nullptr;
    std::ostream* stream_ = nullptr;
    Clock clock_;
    std::mutex mutex_;
    std::map<std::u16string, int> pathIndex_;   // device path (as opened) -> interface index
    std::map<Handle, std::u16string> filePath_; // open file handle -> its path
    std::map<Handle, int> unknownIndex_;        // handles opened before the decorator
    int nextIndex_ = 0;
    std::map<Overlapped*, PendingIo> pending_;
};

}  // namespace quillon::os
