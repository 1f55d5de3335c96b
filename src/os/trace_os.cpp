// SPDX-License-Identifier: MIT
#include "os/trace_os.h"

#include <algorithm>
#include <chrono>

namespace quillon::os {
namespace {

TraceOs::Clock MonotonicSinceNow() {
    const auto start = std::chrono::steady_clock::now();
    return [start] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    };
}

std::u16string LowerPath(const char16_t* path) {
    std::u16string p;
    for (; *path != 0; ++path) {
        char16_t c = *path;
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        p += c;
    }
    return p;
}

}  // namespace

TraceOs::TraceOs(Os& inner, std::FILE* sink, Clock clock)
    : inner_(inner), file_(sink), clock_(clock ? std::move(clock) : MonotonicSinceNow()) {
    WriteLine("# quillon-trace 1");
}

TraceOs::TraceOs(Os& inner, std::ostream& sink, Clock clock)
    : inner_(inner), stream_(&sink), clock_(clock ? std::move(clock) : MonotonicSinceNow()) {
    WriteLine("# quillon-trace 1");
}

TraceOs::~TraceOs() {
    std::lock_guard lk(mutex_);
    if (file_ != nullptr) std::fflush(file_);
    if (stream_ != nullptr) stream_->flush();
}

void TraceOs::WriteLine(const std::string& line) {
    if (file_ != nullptr) {
        std::fputs(line.c_str(), file_);
        std::fputc('\n', file_);
    }
    if (stream_ != nullptr) *stream_ << line << '\n';
}

// Called with the lock held.
int TraceOs::InterfaceOf(Handle file) {
    auto h = filePath_.find(file);
    if (h == filePath_.end()) {
        // Opened before the decorator was installed: the path is unknown, so the handle gets a
        // number of its own, the next free one.
        auto u = unknownIndex_.find(file);
        if (u != unknownIndex_.end()) return u->second;
        return unknownIndex_.emplace(file, nextIndex_++).first->second;
    }
    auto p = pathIndex_.find(h->second);
    if (p != pathIndex_.end()) return p->second;
    // A report on a handle of a path never opened for reading or writing: number it now.
    return pathIndex_.emplace(h->second, nextIndex_++).first->second;
}

void TraceOs::Report(Handle file, const char* dir, const void* data, std::uint32_t bytes) {
    static const char kHex[] = "0123456789abcdef";
    const std::uint64_t t = clock_();
    std::lock_guard lk(mutex_);
    const int index = InterfaceOf(file);
    if (index < 0) return;
    std::string line = std::to_string(t) + ' ' + std::to_string(index) + ' ' + dir + ' ';
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::uint32_t i = 0; i < bytes; ++i) {
        line += kHex[p[i] >> 4];
        line += kHex[p[i] & 15];
    }
    WriteLine(line);
}

void TraceOs::Failure(Handle file, const char* dir, std::uint32_t error) {
    const std::uint64_t t = clock_();
    std::lock_guard lk(mutex_);
    const int index = InterfaceOf(file);
    if (index < 0) return;
    WriteLine(std::to_string(t) + ' ' + std::to_string(index) + " ERR " + dir + ' ' + std::to_string(error));
}

// --- plain forwarding ------------------------------------------------------------------------------
std::uint32_t TraceOs::GetLastError() { return inner_.GetLastError(); }
void TraceOs::SetLastError(std::uint32_t error) { inner_.SetLastError(error); }
Guid TraceOs::HidD_GetHidGuid() { return inner_.HidD_GetHidGuid(); }
Handle TraceOs::SetupDiGetClassDevs(const Guid& classGuid) { return inner_.SetupDiGetClassDevs(classGuid); }
bool TraceOs::SetupDiEnumDeviceInterfaces(Handle set, const Guid& classGuid, std::uint32_t index,
                                          DeviceInterfaceData* data) {
    return inner_.SetupDiEnumDeviceInterfaces(set, classGuid, index, data);
}
bool TraceOs::SetupDiGetDeviceInterfaceDetail(Handle set, const DeviceInterfaceData& data, char16_t* path,
                                              std::uint32_t pathBytes, std::uint32_t* requiredBytes) {
    return inner_.SetupDiGetDeviceInterfaceDetail(set, data, path, pathBytes, requiredBytes);
}
bool TraceOs::SetupDiDestroyDeviceInfoList(Handle set) { return inner_.SetupDiDestroyDeviceInfoList(set); }

Handle TraceOs::CreateFile(const char16_t* path, std::uint32_t access, std::uint32_t share, bool overlapped) {
    const Handle h = inner_.CreateFile(path, access, share, overlapped);
    if (h == kInvalidHandle || path == nullptr) return h;
    const std::uint32_t saved = inner_.GetLastError();
    {
        std::lock_guard lk(mutex_);
        std::u16string key = LowerPath(path);
        if ((access & (kGenericRead | kGenericWrite)) != 0 && pathIndex_.count(key) == 0) {
            pathIndex_.emplace(key, nextIndex_++);
        }
        filePath_[h] = std::move(key);
    }
    inner_.SetLastError(saved);
    return h;
}

bool TraceOs::CloseHandle(Handle handle) {
    const bool ok = inner_.CloseHandle(handle);
    if (ok) {
        std::lock_guard lk(mutex_);
        filePath_.erase(handle);
        unknownIndex_.erase(handle);
        for (auto it = pending_.begin(); it != pending_.end();) {
            it = it->second.file == handle ? pending_.erase(it) : std::next(it);
        }
    }
    return ok;
}

bool TraceOs::HidD_GetAttributes(Handle file, HidAttributes* attributes) { return inner_.HidD_GetAttributes(file, attributes); }
bool TraceOs::HidD_GetPreparsedData(Handle file, Handle* preparsed) { return inner_.HidD_GetPreparsedData(file, preparsed); }
bool TraceOs::HidP_GetCaps(Handle preparsed, HidCaps* caps) { return inner_.HidP_GetCaps(preparsed, caps); }
bool TraceOs::HidD_FreePreparsedData(Handle preparsed) { return inner_.HidD_FreePreparsedData(preparsed); }
bool TraceOs::HidD_GetManufacturerString(Handle file, void* buffer, std::uint32_t bytes) {
    return inner_.HidD_GetManufacturerString(file, buffer, bytes);
}
bool TraceOs::HidD_GetProductString(Handle file, void* buffer, std::uint32_t bytes) {
    return inner_.HidD_GetProductString(file, buffer, bytes);
}
bool TraceOs::HidD_GetSerialNumberString(Handle file, void* buffer, std::uint32_t bytes) {
    return inner_.HidD_GetSerialNumberString(file, buffer, bytes);
}
bool TraceOs::HidD_GetIndexedString(Handle file, std::uint32_t index, void* buffer, std::uint32_t bytes) {
    return inner_.HidD_GetIndexedString(file, index, buffer, bytes);
}

// --- reports --------------------------------------------------------------------------------------------
// Each traced call keeps the caller's last error intact across the trace bookkeeping.
bool TraceOs::Exchange(bool ok, Handle file, const char* dir, const void* buffer, std::uint32_t bytes) {
    const std::uint32_t e = inner_.GetLastError();
    if (ok)
        Report(file, dir, buffer, bytes);
    else
        Failure(file, dir, e);
    inner_.SetLastError(e);
    return ok;
}

bool TraceOs::HidD_GetInputReport(Handle file, void* buffer, std::uint32_t bytes) {
    return Exchange(inner_.HidD_GetInputReport(file, buffer, bytes), file, "GET", buffer, bytes);
}

bool TraceOs::HidD_SetFeature(Handle file, const void* buffer, std::uint32_t bytes) {
    return Exchange(inner_.HidD_SetFeature(file, buffer, bytes), file, "FEAT", buffer, bytes);
}

bool TraceOs::HidD_GetFeature(Handle file, void* buffer, std::uint32_t bytes) {
    return Exchange(inner_.HidD_GetFeature(file, buffer, bytes), file, "FEAT", buffer, bytes);
}

bool TraceOs::HidD_FlushQueue(Handle file) { return inner_.HidD_FlushQueue(file); }

bool TraceOs::WriteFile(Handle file, const void* buffer, std::uint32_t bytes, std::uint32_t* written,
                        Overlapped* overlapped) {
    std::vector<std::uint8_t> copy;
    if (buffer != nullptr) copy.assign(static_cast<const std::uint8_t*>(buffer), static_cast<const std::uint8_t*>(buffer) + bytes);
    std::uint32_t done = 0;
    const bool ok = inner_.WriteFile(file, buffer, bytes, &done, overlapped);
    const std::uint32_t e = inner_.GetLastError();
    if (written != nullptr) *written = done;
    if (ok) {
        Report(file, "OUT", copy.data(), done);
    } else if (e == err::kIoPending && overlapped != nullptr) {
        std::lock_guard lk(mutex_);
        pending_[overlapped] = PendingIo{file, false, nullptr, std::move(copy)};
    } else {
        Failure(file, "OUT", e);
    }
    inner_.SetLastError(e);
    return ok;
}

bool TraceOs::ReadFile(Handle file, void* buffer, std::uint32_t bytes, std::uint32_t* read, Overlapped* overlapped) {
    std::uint32_t done = 0;
    const bool ok = inner_.ReadFile(file, buffer, bytes, &done, overlapped);
    const std::uint32_t e = inner_.GetLastError();
    if (read != nullptr) *read = done;
    if (ok) {
        Report(file, "IN", buffer, done);
    } else if (e == err::kIoPending && overlapped != nullptr) {
        std::lock_guard lk(mutex_);
        pending_[overlapped] = PendingIo{file, true, static_cast<const std::uint8_t*>(buffer), {}};
    } else {
        Failure(file, "IN", e);
    }
    inner_.SetLastError(e);
    return ok;
}

bool TraceOs::GetOverlappedResult(Handle file, Overlapped* overlapped, std::uint32_t* transferred, bool wait) {
    std::uint32_t done = 0;
    const bool ok = inner_.GetOverlappedResult(file, overlapped, &done, wait);
    const std::uint32_t e = inner_.GetLastError();
    if (transferred != nullptr) *transferred = done;
    if (ok || e != err::kIoIncomplete) {
        PendingIo io;
        bool known = false;
        {
            std::lock_guard lk(mutex_);
            auto it = pending_.find(overlapped);
            if (it != pending_.end()) {
                io = std::move(it->second);
                pending_.erase(it);
                known = true;
            }
        }
        if (known) {
            const char* dir = io.isRead ? "IN" : "OUT";
            if (!ok) {
                Failure(io.file, dir, e);
            } else if (io.isRead) {
                Report(io.file, dir, io.readBuffer, done);
            } else {
                Report(io.file, dir, io.written.data(), std::min<std::uint32_t>(done, static_cast<std::uint32_t>(io.written.size())));
            }
        }
    }
    inner_.SetLastError(e);
    return ok;
}

bool TraceOs::CancelIo(Handle file) { return inner_.CancelIo(file); }
bool TraceOs::CancelIoEx(Handle file, Overlapped* overlapped) { return inner_.CancelIoEx(file, overlapped); }

// --- the rest: forwarded -------------------------------------------------------------------------------------
Handle TraceOs::CreateEvent(bool manualReset, bool initialState) { return inner_.CreateEvent(manualReset, initialState); }
bool TraceOs::SetEvent(Handle event) { return inner_.SetEvent(event); }
bool TraceOs::ResetEvent(Handle event) { return inner_.ResetEvent(event); }
Handle TraceOs::CreateMutex(bool initialOwner) { return inner_.CreateMutex(initialOwner); }
bool TraceOs::ReleaseMutex(Handle mutex) { return inner_.ReleaseMutex(mutex); }
std::uint32_t TraceOs::WaitForSingleObject(Handle object, std::uint32_t timeoutMs) {
    return inner_.WaitForSingleObject(object, timeoutMs);
}
void TraceOs::Sleep(std::uint32_t ms) { inner_.Sleep(ms); }
bool TraceOs::QueryPerformanceCounter(std::int64_t* count) { return inner_.QueryPerformanceCounter(count); }
bool TraceOs::QueryPerformanceFrequency(std::int64_t* frequency) { return inner_.QueryPerformanceFrequency(frequency); }
Handle TraceOs::CreateThread(std::uint32_t stackSize, ThreadProc proc, void* argument, std::uint32_t* threadId) {
    return inner_.CreateThread(stackSize, proc, argument, threadId);
}
bool TraceOs::GetVersionEx(OsVersion* version) { return inner_.GetVersionEx(version); }
std::uint32_t TraceOs::GetWindowsDirectory(char* buffer, std::uint32_t size) { return inner_.GetWindowsDirectory(buffer, size); }
bool TraceOs::CreateDirectory(const char* path) { return inner_.CreateDirectory(path); }
int TraceOs::MultiByteToWideChar(const char* src, int srcLength, char16_t* dst, int dstUnits) {
    return inner_.MultiByteToWideChar(src, srcLength, dst, dstUnits);
}
std::uint32_t TraceOs::RegOpenKeyEx(std::uintptr_t root, const char* subKey, std::uint32_t access, Handle* key) {
    return inner_.RegOpenKeyEx(root, subKey, access, key);
}
std::uint32_t TraceOs::RegQueryValueEx(Handle key, const char* name, std::uint32_t* type, std::uint8_t* data,
                                       std::uint32_t* size) {
    return inner_.RegQueryValueEx(key, name, type, data, size);
}
std::uint32_t TraceOs::RegSetValueEx(Handle key, const char* name, std::uint32_t type, const std::uint8_t* data,
                                     std::uint32_t size) {
    return inner_.RegSetValueEx(key, name, type, data, size);
}
std::uint32_t TraceOs::RegDeleteValue(Handle key, const char* name) { return inner_.RegDeleteValue(key, name); }
std::uint32_t TraceOs::RegCloseKey(Handle key) { return inner_.RegCloseKey(key); }
bool TraceOs::EnumerateRenderEndpoints(std::vector<AudioEndpoint>* endpoints) {
    return inner_.EnumerateRenderEndpoints(endpoints);
}
std::FILE* TraceOs::OpenFile(const char16_t* path, const char* mode) { return inner_.OpenFile(path, mode); }
std::FILE* TraceOs::OpenFileNarrow(const char* path, const char* mode) { return inner_.OpenFileNarrow(path, mode); }
std::FILE* TraceOs::CreateNewFile(const char16_t* path) { return inner_.CreateNewFile(path); }
bool TraceOs::DeleteFile(const char16_t* path) { return inner_.DeleteFile(path); }

}  // namespace quillon::os
