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
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "os/os.h"

namespace quillon::os {

class TraceOs final : public Os {
public:
    using Clock = std::function<std::uint64_t()>;  // microseconds

    // The header line is written at once. Without a clock: microseconds of a monotonic clock
    // since construction. The sink must outlive the decorator.
    TraceOs(Os& inner, std::FILE* sink, Clock clock = {});
    TraceOs(Os& inner, std::ostream& sink, Clock clock = {});
    ~TraceOs() override;
    TraceOs(const TraceOs&) = delete;
    TraceOs& operator=(const TraceOs&) = delete;

    Os& Inner() { return inner_; }

    std::uint32_t GetLastError() override;
    void SetLastError(std::uint32_t error) override;
    Guid HidD_GetHidGuid() override;
    Handle SetupDiGetClassDevs(const Guid& classGuid) override;
    bool SetupDiEnumDeviceInterfaces(Handle set, const Guid& classGuid, std::uint32_t index,
                                     DeviceInterfaceData* data) override;
    bool SetupDiGetDeviceInterfaceDetail(Handle set, const DeviceInterfaceData& data, char16_t* path,
                                         std::uint32_t pathBytes, std::uint32_t* requiredBytes) override;
    bool SetupDiDestroyDeviceInfoList(Handle set) override;
    Handle CreateFile(const char16_t* path, std::uint32_t access, std::uint32_t share, bool overlapped) override;
    bool CloseHandle(Handle handle) override;
    bool HidD_GetAttributes(Handle file, HidAttributes* attributes) override;
    bool HidD_GetPreparsedData(Handle file, Handle* preparsed) override;
    bool HidP_GetCaps(Handle preparsed, HidCaps* caps) override;
    bool HidD_FreePreparsedData(Handle preparsed) override;
    bool HidD_GetManufacturerString(Handle file, void* buffer, std::uint32_t bytes) override;
    bool HidD_GetProductString(Handle file, void* buffer, std::uint32_t bytes) override;
    bool HidD_GetSerialNumberString(Handle file, void* buffer, std::uint32_t bytes) override;
    bool HidD_GetIndexedString(Handle file, std::uint32_t index, void* buffer, std::uint32_t bytes) override;
    bool HidD_GetInputReport(Handle file, void* buffer, std::uint32_t bytes) override;
    bool HidD_SetFeature(Handle file, const void* buffer, std::uint32_t bytes) override;
    bool HidD_GetFeature(Handle file, void* buffer, std::uint32_t bytes) override;
    bool HidD_FlushQueue(Handle file) override;  // no line: the dropped reports reach no one
    bool WriteFile(Handle file, const void* buffer, std::uint32_t bytes, std::uint32_t* written,
                   Overlapped* overlapped) override;
    bool ReadFile(Handle file, void* buffer, std::uint32_t bytes, std::uint32_t* read,
                  Overlapped* overlapped) override;
    bool GetOverlappedResult(Handle file, Overlapped* overlapped, std::uint32_t* transferred, bool wait) override;
    bool CancelIo(Handle file) override;
    bool CancelIoEx(Handle file, Overlapped* overlapped) override;
    Handle CreateEvent(bool manualReset, bool initialState) override;
    bool SetEvent(Handle event) override;
    bool ResetEvent(Handle event) override;
    Handle CreateMutex(bool initialOwner) override;
    bool ReleaseMutex(Handle mutex) override;
    std::uint32_t WaitForSingleObject(Handle object, std::uint32_t timeoutMs) override;
    void Sleep(std::uint32_t ms) override;
    bool QueryPerformanceCounter(std::int64_t* count) override;
    bool QueryPerformanceFrequency(std::int64_t* frequency) override;
    Handle CreateThread(std::uint32_t stackSize, ThreadProc proc, void* argument, std::uint32_t* threadId) override;
    bool GetVersionEx(OsVersion* version) override;
    std::uint32_t GetWindowsDirectory(char* buffer, std::uint32_t size) override;
    bool CreateDirectory(const char* path) override;
    int MultiByteToWideChar(const char* src, int srcLength, char16_t* dst, int dstUnits) override;
    std::uint32_t RegOpenKeyEx(std::uintptr_t root, const char* subKey, std::uint32_t access, Handle* key) override;
    std::uint32_t RegQueryValueEx(Handle key, const char* name, std::uint32_t* type, std::uint8_t* data,
                                  std::uint32_t* size) override;
    std::uint32_t RegSetValueEx(Handle key, const char* name, std::uint32_t type, const std::uint8_t* data,
                                std::uint32_t size) override;
    std::uint32_t RegDeleteValue(Handle key, const char* name) override;
    std::uint32_t RegCloseKey(Handle key) override;
    bool EnumerateRenderEndpoints(std::vector<AudioEndpoint>* endpoints) override;
    std::FILE* OpenFile(const char16_t* path, const char* mode) override;
    std::FILE* OpenFileNarrow(const char* path, const char* mode) override;
    std::FILE* CreateNewFile(const char16_t* path) override;
    bool DeleteFile(const char16_t* path) override;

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

    Os& inner_;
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
