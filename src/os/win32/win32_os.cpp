// SPDX-License-Identifier: MIT
// Native backend for Windows: every function of `os::Os` is the Win32 call it is named after,
// with the handles of this layer being the system's own handle values. The error of a failing
// call is the thread's real last error.
#ifndef _CRT_SECURE_NO_WARNINGS
#  define _CRT_SECURE_NO_WARNINGS  // fopen and _wfopen are meant: they open shared, as the library expects
#endif
#include "os/os.h"
#include "os/win32/windows_api.h"
#include "os/win32/win32_audio.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace quillon::os {
namespace {

// Text pointers are reinterpreted, not converted, so both unit types must have the same size. A
// build with a 4-byte wchar_t stops here.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 text is passed to the system as wchar_t");
// Handles make the round trip through H and FromHandle by value, and a narrower type would cut
// them off.
static_assert(sizeof(HANDLE) == sizeof(Handle), "system handles are stored in os::Handle");
// The system's OVERLAPPED lives inside os::Overlapped::internal for the request's whole life, so
// the address the kernel completes into is the caller's own storage.
static_assert(sizeof(OVERLAPPED) <= sizeof(Overlapped::internal), "OVERLAPPED must fit into os::Overlapped");
// BeginRequest constructs an OVERLAPPED directly in the caller's storage, which therefore has to
// be aligned for it.
static_assert(alignof(OVERLAPPED) <= alignof(std::uintptr_t), "OVERLAPPED alignment");

// NTSTATUS of a request the kernel has not completed yet (kept in OVERLAPPED::Internal).
constexpr ULONG_PTR kStatusPending = 0x103;

// kInvalidHandle equals INVALID_HANDLE_VALUE, which the system also reads as the current-process
// pseudo-handle: a wait on it would never end and a close of it would "succeed". Every call
// that takes a handle therefore refuses the invalid one first.
bool Refuse(Handle h) {
    // True means refused: the last error is already set and the caller just returns its own
    // failure value.
    if (h != kInvalidHandle) return false;
    ::SetLastError(ERROR_INVALID_HANDLE);
    return true;
}

// Changes the type and nothing else: no ownership moves and the value is not checked, which is why
// callers run Refuse first.
HANDLE H(Handle h) { return reinterpret_cast<HANDLE>(h); }
// For calls that report failure with INVALID_HANDLE_VALUE. A null handle would pass through as if
// it were valid, so calls that fail with null need FromNullableHandle.
Handle FromHandle(HANDLE h) { return reinterpret_cast<Handle>(h); }
// Functions that report failure with a null handle (events, mutexes, threads).
Handle FromNullableHandle(HANDLE h) { return h ? reinterpret_cast<Handle>(h) : kInvalidHandle; }

// Borrows the caller's text without copying, so the result lives no longer than the argument.
const wchar_t* W(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

// Copies member by member, so the layout of Guid need not match the system's GUID. FromGuid is the
// inverse, and a new member would have to be added to both.
GUID ToGuid(const Guid& g) {
    GUID out{};
    out.Data1 = g.data1;
    out.Data2 = g.data2;
    out.Data3 = g.data3;
    std::memcpy(out.Data4, g.data4, sizeof(out.Data4));
    return out;
}

Guid FromGuid(const GUID& g) {
    Guid out;
    out.data1 = g.Data1;
    out.data2 = g.Data2;
    out.data3 = g.Data3;
    std::memcpy(out.data4, g.Data4, sizeof(out.data4));
    return out;
}

// Rebuilds the system structure from what SetupDiEnumDeviceInterfaces stored. The reserved value
// belongs to the system and must go back exactly as it was received, and cbSize has to be set or
// SetupAPI rejects the structure.
SP_DEVICE_INTERFACE_DATA ToInterfaceData(const DeviceInterfaceData& d) {
    SP_DEVICE_INTERFACE_DATA out{};
    out.cbSize = sizeof(out);
    out.InterfaceClassGuid = ToGuid(d.interfaceClass);
    out.Flags = d.flags;
    out.Reserved = d.reserved;
    return out;
}

// The predefined registry roots are sign-extended 32-bit values on 64-bit Windows; os.h carries
// them as their 32-bit numbers.
HKEY ToKey(std::uintptr_t key) {
    // On 64-bit Windows 0x80000002 becomes 0xFFFFFFFF80000002: the cast to LONG makes it negative
    // and the widening copies the sign. Values outside this range are taken as opened keys and
    // pass unchanged.
    if (key >= 0x80000000u && key <= 0x80000006u) {
        return reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(static_cast<std::uint32_t>(key))));
    }
    return reinterpret_cast<HKEY>(key);
}

// The storage is declared as something other than OVERLAPPED, so std::launder is needed to reach
// the object that BeginRequest placed there. Null stays null, which the callers use to mean that
// no particular request is named.
OVERLAPPED* SystemOverlapped(Overlapped* o) {
    return o ? std::launder(reinterpret_cast<OVERLAPPED*>(o->internal)) : nullptr;
}

// Starts a request with `o`. A caller that reuses an os::Overlapped whose earlier request is
// still in the kernel's hands (a timed-out write written again after CancelIo) has abandoned
// that request: it is cancelled and drained first, so its late completion can neither land in
// the new request's OVERLAPPED nor signal the event on its behalf.
OVERLAPPED* BeginRequest(HANDLE file, Overlapped* o) {
    if (!o) return nullptr;
    OVERLAPPED* previous = SystemOverlapped(o);
    // This must be read before the placement new below clears it. It also means that the storage
    // must be initialised before its first use, and that a reused one must come back with the same
    // file handle, since the cancel names that handle.
    if (previous->Internal == kStatusPending) {
        DWORD ignored = 0;
        ::CancelIoEx(file, previous);
        ::GetOverlappedResult(file, previous, &ignored, TRUE);
    }
    // A fresh object clears the status and byte count of the previous request. The 64-bit offset
    // is then split in two: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
    OVERLAPPED* ov = new (o->internal) OVERLAPPED{};
    ov->Offset = static_cast<DWORD>(o->offset & 0xFFFFFFFFu);
    ov->OffsetHigh = static_cast<DWORD>(o->offset >> 32);
    // Without an event the system signals the file handle itself on completion, which cannot tell
    // apart several requests running on the same file.
    ov->hEvent = o->event == kInvalidHandle ? nullptr : H(o->event);
    return ov;
}

// CreateThread's entry has the system's calling convention; ours is a plain function.
struct ThreadStart {
    ThreadProc proc;
    void* argument;
};

DWORD WINAPI ThreadEntry(LPVOID parameter) {
    // The start block is copied and freed before the thread's function runs, so it is not leaked
    // if that function ends the thread without returning. The function's result becomes the
    // thread's exit code.
    ThreadStart start = *static_cast<ThreadStart*>(parameter);
    delete static_cast<ThreadStart*>(parameter);
    return start.proc(start.argument);
}

// --- arrival and removal of device interfaces -------------------------------------------------
// A notification is a thread that enumerates the class's present interfaces and reports the
// difference to the last look. It looks at least every kPollMs (a bounded poll, which is all a
// system without CM_Register_Notification offers); where the call exists (Windows 8 on), its
// callback wakes the thread at once and the poll only covers a missed callback.
constexpr DWORD kPollMs = 500;
constexpr DWORD kPollWithCallbackMs = 5000;

using CmRegisterNotification = CONFIGRET(WINAPI*)(PCM_NOTIFY_FILTER, PVOID, PCM_NOTIFY_CALLBACK, PHCMNOTIFICATION);
using CmUnregisterNotification = CONFIGRET(WINAPI*)(HCMNOTIFICATION);

struct Notification {
    GUID classGuid{};
    HANDLE event = nullptr;  // the caller's
    HANDLE wake = nullptr;   // auto-reset: the callback, or the end of the watch
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::deque<DeviceInterfaceChange> changes;
    std::map<std::u16string, std::u16string> present;  // by lower-case path: the path as enumerated
    HCMNOTIFICATION cm = nullptr;
    std::thread thread;
};

std::u16string LowerPath(const std::u16string& path) {
    std::u16string lower(path);
    for (char16_t& c : lower)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return lower;
}

// The present interfaces of the class, by lower-case path (device paths compare without case).
bool PresentInterfaces(const GUID& classGuid, std::map<std::u16string, std::u16string>* paths) {
    GUID g = classGuid;
    HDEVINFO set = ::SetupDiGetClassDevsW(&g, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return false;
    paths->clear();
    SP_DEVICE_INTERFACE_DATA d{};
    d.cbSize = sizeof(d);
    for (DWORD i = 0; ::SetupDiEnumDeviceInterfaces(set, nullptr, &g, i, &d); ++i) {
        DWORD required = 0;
        ::SetupDiGetDeviceInterfaceDetailW(set, &d, nullptr, 0, &required, nullptr);
        if (required <= offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) continue;
        std::vector<std::uint64_t> storage((required + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!::SetupDiGetDeviceInterfaceDetailW(set, &d, detail, required, nullptr, nullptr)) continue;
        const std::u16string path(reinterpret_cast<const char16_t*>(detail->DevicePath));
        (*paths)[LowerPath(path)] = path;
    }
    ::SetupDiDestroyDeviceInfoList(set);
    return true;
}

DWORD CALLBACK OnCmNotification(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION, PCM_NOTIFY_EVENT_DATA, DWORD) {
    ::SetEvent(static_cast<Notification*>(context)->wake);
    return ERROR_SUCCESS;
}

// Stops the callback first (the unregistration waits for a callback in progress), then the thread.
void End(Notification* n) {
    if (n->cm) {
        if (HMODULE cfgmgr = ::GetModuleHandleW(L"cfgmgr32.dll"))
            if (auto unregisterCall = reinterpret_cast<CmUnregisterNotification>(
                    reinterpret_cast<void (*)()>(::GetProcAddress(cfgmgr, "CM_Unregister_Notification"))))
                unregisterCall(n->cm);
    }
    n->stop.store(true);
    ::SetEvent(n->wake);
    if (n->thread.joinable()) n->thread.join();
    ::CloseHandle(n->wake);
    delete n;
}

void WatchInterfaces(Notification& n) {
    const DWORD period = n.cm ? kPollWithCallbackMs : kPollMs;
    while (!n.stop.load()) {
        ::WaitForSingleObject(n.wake, period);
        if (n.stop.load()) return;
        std::map<std::u16string, std::u16string> now;
        if (!PresentInterfaces(n.classGuid, &now)) continue;
        std::vector<DeviceInterfaceChange> found;
        for (const auto& [key, path] : n.present)
            if (now.count(key) == 0) found.push_back({false, path});
        for (const auto& [key, path] : now)
            if (n.present.count(key) == 0) found.push_back({true, path});
        n.present = std::move(now);
        if (found.empty()) continue;
        {
            std::lock_guard hold(n.lock);
            n.changes.insert(n.changes.end(), found.begin(), found.end());
        }
        ::SetEvent(n.event);
    }
}

class Win32Os final : public Os {
public:
    std::uint32_t GetLastError() override { return ::GetLastError(); }
    void SetLastError(std::uint32_t error) override { ::SetLastError(error); }

    // --- SetupAPI ---------------------------------------------------------------------------
    Guid HidD_GetHidGuid() override {
        GUID g{};
        ::HidD_GetHidGuid(&g);
        return FromGuid(g);
    }

    // Lists just the interfaces of devices now present. The returned set belongs to the caller and
    // is released with SetupDiDestroyDeviceInfoList, not CloseHandle.
    Handle SetupDiGetClassDevs(const Guid& classGuid) override {
        GUID g = ToGuid(classGuid);
        HDEVINFO set = ::SetupDiGetClassDevsW(&g, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        return set == INVALID_HANDLE_VALUE ? kInvalidHandle : FromHandle(set);
    }

    bool SetupDiEnumDeviceInterfaces(Handle set, const Guid& classGuid, std::uint32_t index,
                                     DeviceInterfaceData* data) override {
        if (Refuse(set)) return false;
        if (!data) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        GUID g = ToGuid(classGuid);
        SP_DEVICE_INTERFACE_DATA d{};
        d.cbSize = sizeof(d);
        // Callers count index up from 0 until this fails. The end of the list is reported as
        // ERROR_NO_MORE_ITEMS in the last error, and data is left untouched on failure.
        if (!::SetupDiEnumDeviceInterfaces(H(set), nullptr, &g, index, &d)) return false;
        data->interfaceClass = FromGuid(d.InterfaceClassGuid);
        data->flags = d.Flags;
        data->reserved = d.Reserved;
        return true;
    }

    // The system hands out the path inside a SP_DEVICE_INTERFACE_DETAIL_DATA_W whose size counts
    // a small header; callers of this layer see the path alone and its size in bytes.
    bool SetupDiGetDeviceInterfaceDetail(Handle set, const DeviceInterfaceData& data, char16_t* path,
                                         std::uint32_t pathBytes, std::uint32_t* requiredBytes) override {
        if (Refuse(set)) return false;
        // Bytes before the path in the system's structure, subtracted from sizes going out to the
        // caller but kept in sizes passed to the system.
        constexpr DWORD kHeader = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
        SP_DEVICE_INTERFACE_DATA d = ToInterfaceData(data);
        DWORD required = 0;
        if (::SetupDiGetDeviceInterfaceDetailW(H(set), &d, nullptr, 0, &required, nullptr)) return true;
        // The call above passes no buffer, so this error is the expected answer and carries the
        // size. Another error is real and goes to the caller as it is.
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
        // With a 4-byte header, 204 required bytes mean 200 bytes of path, or 100 units including
        // the terminator. The guard keeps the unsigned subtraction from wrapping.
        const std::uint32_t needed = required > kHeader ? required - kHeader : 0;
        // Stored before the buffer is checked, so a caller can pass a null path first to learn the
        // size and then call again.
        if (requiredBytes) *requiredBytes = needed;
        if (!path || pathBytes < needed || needed < sizeof(char16_t)) {
            ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return false;
        }
        // 8-byte aligned storage for the header and the path.
        std::vector<std::uint64_t> storage;
        try {
            // Rounds up to whole 8-byte words: 204 bytes need 26 words, which is 208 bytes.
            storage.resize((required + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
        } catch (const std::bad_alloc&) {
            ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
        // The system expects the size of the fixed structure here, not of the whole buffer. The
        // buffer's size goes in as the separate argument.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!::SetupDiGetDeviceInterfaceDetailW(H(set), &d, detail, required, nullptr, nullptr)) return false;
        std::memcpy(path, detail->DevicePath, needed);
        // Ends the text at the last copied unit whatever the system returned. The earlier check
        // that needed holds at least one unit keeps this index from wrapping below zero.
        path[needed / sizeof(char16_t) - 1] = u'\0';
        return true;
    }

    bool SetupDiDestroyDeviceInfoList(Handle set) override {
        if (Refuse(set)) return false;
        return ::SetupDiDestroyDeviceInfoList(H(set)) != FALSE;
    }

    // --- arrival and removal (see Notification above) ----------------------------------------
    // The handle is the notification's own record; only the functions below take it.
    Handle RegisterDeviceInterfaceNotification(const Guid& classGuid, Handle event) override {
        if (Refuse(event)) return kInvalidHandle;
        auto* n = new (std::nothrow) Notification;
        if (!n) {
            ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return kInvalidHandle;
        }
        n->classGuid = ToGuid(classGuid);
        n->event = H(event);
        n->wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!n->wake || !PresentInterfaces(n->classGuid, &n->present)) {
            const DWORD error = ::GetLastError();
            if (n->wake) ::CloseHandle(n->wake);
            delete n;
            ::SetLastError(error);
            return kInvalidHandle;
        }
        if (HMODULE cfgmgr = ::LoadLibraryW(L"cfgmgr32.dll")) {
            auto registerCall = reinterpret_cast<CmRegisterNotification>(
                reinterpret_cast<void (*)()>(::GetProcAddress(cfgmgr, "CM_Register_Notification")));
            CM_NOTIFY_FILTER filter{};
            filter.cbSize = sizeof(filter);
            filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
            filter.u.DeviceInterface.ClassGuid = n->classGuid;
            if (!registerCall || registerCall(&filter, n, &OnCmNotification, &n->cm) != CR_SUCCESS) n->cm = nullptr;
        }
        try {
            n->thread = std::thread([n] { WatchInterfaces(*n); });
        } catch (const std::system_error&) {
            End(n);
            ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return kInvalidHandle;
        }
        return reinterpret_cast<Handle>(n);
    }

    bool GetDeviceInterfaceChange(Handle notification, DeviceInterfaceChange* change) override {
        if (Refuse(notification)) return false;
        if (!change) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        auto* n = reinterpret_cast<Notification*>(notification);
        std::lock_guard hold(n->lock);
        if (n->changes.empty()) {
            ::SetLastError(ERROR_NO_MORE_ITEMS);
            return false;
        }
        *change = std::move(n->changes.front());
        n->changes.pop_front();
        return true;
    }

    bool UnregisterDeviceInterfaceNotification(Handle notification) override {
        if (Refuse(notification)) return false;
        End(reinterpret_cast<Notification*>(notification));
        return true;
    }

    // --- files ---------------------------------------------------------------------------------
    Handle CreateFile(const char16_t* path, std::uint32_t access, std::uint32_t share, bool overlapped) override {
        if (!path) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return kInvalidHandle;
        }
        // Opens what exists and never creates. A handle opened with overlapped set needs an
        // os::Overlapped on each read and write, since the system requires one for such handles.
        HANDLE h = ::CreateFileW(W(path), access, share, nullptr, OPEN_EXISTING,
                                 overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
        return h == INVALID_HANDLE_VALUE ? kInvalidHandle : FromHandle(h);
    }

    // For kernel objects: files, events, mutexes and threads. Device sets, preparsed data and
    // registry keys are also carried as Handle but have release calls of their own.
    bool CloseHandle(Handle handle) override {
        if (Refuse(handle)) return false;
        return ::CloseHandle(H(handle)) != FALSE;
    }

    // --- HID class driver ----------------------------------------------------------------------
    bool HidD_GetAttributes(Handle file, HidAttributes* attributes) override {
        if (Refuse(file)) return false;
        HIDD_ATTRIBUTES a{};
        // The driver checks this size, so it must be set before the call.
        a.Size = sizeof(a);
        if (!::HidD_GetAttributes(H(file), &a)) return false;
        if (attributes) *attributes = {a.VendorID, a.ProductID, a.VersionNumber};
        return true;
    }

    // On success the caller owns the preparsed data and gives it back through
    // HidD_FreePreparsedData. It is a block of memory carried in a Handle, not a kernel handle, so
    // it must not go to CloseHandle.
    bool HidD_GetPreparsedData(Handle file, Handle* preparsed) override {
        if (Refuse(file)) return false;
        PHIDP_PREPARSED_DATA data = nullptr;
        if (!::HidD_GetPreparsedData(H(file), &data)) return false;
        // With nowhere to store the result nobody could release it later, so it is freed at once
        // and the call still counts as a success.
        if (preparsed) {
            *preparsed = reinterpret_cast<Handle>(data);
        } else {
            ::HidD_FreePreparsedData(data);
        }
        return true;
    }

    bool HidP_GetCaps(Handle preparsed, HidCaps* caps) override {
        if (Refuse(preparsed)) return false;
        HIDP_CAPS c{};
        // HIDP_STATUS_SUCCESS is not zero, so the status has to be compared with it by name; a
        // test for zero would turn success into failure.
        if (::HidP_GetCaps(reinterpret_cast<PHIDP_PREPARSED_DATA>(preparsed), &c) != HIDP_STATUS_SUCCESS) {
            // The status is no Win32 error; its one failure is preparsed data the driver rejects.
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        if (caps) {
            caps->usage = c.Usage;
            caps->usagePage = c.UsagePage;
            // The three report lengths are in bytes and count the leading report ID, so they are
            // the sizes to use for read and write buffers.
            caps->inputReportByteLength = c.InputReportByteLength;
            caps->outputReportByteLength = c.OutputReportByteLength;
            caps->featureReportByteLength = c.FeatureReportByteLength;
            caps->numberLinkCollectionNodes = c.NumberLinkCollectionNodes;
            caps->numberInputButtonCaps = c.NumberInputButtonCaps;
            caps->numberInputValueCaps = c.NumberInputValueCaps;
            caps->numberInputDataIndices = c.NumberInputDataIndices;
            caps->numberOutputButtonCaps = c.NumberOutputButtonCaps;
            caps->numberOutputValueCaps = c.NumberOutputValueCaps;
            caps->numberOutputDataIndices = c.NumberOutputDataIndices;
            caps->numberFeatureButtonCaps = c.NumberFeatureButtonCaps;
            caps->numberFeatureValueCaps = c.NumberFeatureValueCaps;
            caps->numberFeatureDataIndices = c.NumberFeatureDataIndices;
        }
        return true;
    }

    bool HidD_FreePreparsedData(Handle preparsed) override {
        if (Refuse(preparsed)) return false;
        return ::HidD_FreePreparsedData(reinterpret_cast<PHIDP_PREPARSED_DATA>(preparsed)) != FALSE;
    }

    bool HidD_GetManufacturerString(Handle file, void* buffer, std::uint32_t bytes) override {
        if (Refuse(file)) return false;
        return ::HidD_GetManufacturerString(H(file), buffer, bytes) != FALSE;
    }
    bool HidD_GetProductString(Handle file, void* buffer, std::uint32_t bytes) override {
        if (Refuse(file)) return false;
        return ::HidD_GetProductString(H(file), buffer, bytes) != FALSE;
    }
    bool HidD_GetSerialNumberString(Handle file, void* buffer, std::uint32_t bytes) override {
        if (Refuse(file)) return false;
        return ::HidD_GetSerialNumberString(H(file), buffer, bytes) != FALSE;
    }
    bool HidD_GetIndexedString(Handle file, std::uint32_t index, void* buffer, std::uint32_t bytes) override {
        if (Refuse(file)) return false;
        return ::HidD_GetIndexedString(H(file), index, buffer, bytes) != FALSE;
    }
    bool HidD_GetInputReport(Handle file, void* buffer, std::uint32_t bytes) override {
        if (Refuse(file)) return false;
        return ::HidD_GetInputReport(H(file), buffer, bytes) != FALSE;
    }
    // The driver only reads the report; its prototype is not const.
    bool HidD_SetFeature(Handle file, const void* buffer, std::uint32_t bytes) override {
        if (Refuse(file)) return false;
        return ::HidD_SetFeature(H(file), const_cast<void*>(buffer), bytes) != FALSE;
    }
    bool HidD_GetFeature(Handle file, void* buffer, std::uint32_t bytes) override {
        if (Refuse(file)) return false;
        return ::HidD_GetFeature(H(file), buffer, bytes) != FALSE;
    }
    bool HidD_FlushQueue(Handle file) override {
        if (Refuse(file)) return false;
        return ::HidD_FlushQueue(H(file)) != FALSE;
    }

    // --- reports ----------------------------------------------------------------------------------
    bool WriteFile(Handle file, const void* buffer, std::uint32_t bytes, std::uint32_t* written,
                   Overlapped* overlapped) override {
        // Checked before BeginRequest, so a refused call leaves the caller's Overlapped and any
        // request still running on it untouched.
        if (Refuse(file)) return false;
        DWORD n = 0;
        OVERLAPPED* ov = BeginRequest(H(file), overlapped);
        // For an overlapped request the count pointer is null, because a count taken at the start
        // may be wrong. A false result with ERROR_IO_PENDING means the write is under way: buffer
        // and overlapped must then stay alive and unmoved until it completes.
        const BOOL ok = ::WriteFile(H(file), buffer, bytes, ov ? nullptr : &n, ov);
        // The request finished at once, so its byte count is already in the OVERLAPPED. Otherwise
        // n stays 0 and the real count comes from GetOverlappedResult.
        if (ok && ov) n = static_cast<DWORD>(ov->InternalHigh);
        if (written) *written = n;
        return ok != FALSE;
    }

    // Follows the same protocol as WriteFile. While a read is pending the kernel may write into
    // buffer at any moment, so its contents mean nothing until GetOverlappedResult succeeds.
    bool ReadFile(Handle file, void* buffer, std::uint32_t bytes, std::uint32_t* read,
                  Overlapped* overlapped) override {
        if (Refuse(file)) return false;
        DWORD n = 0;
        OVERLAPPED* ov = BeginRequest(H(file), overlapped);
        const BOOL ok = ::ReadFile(H(file), buffer, bytes, ov ? nullptr : &n, ov);
        if (ok && ov) n = static_cast<DWORD>(ov->InternalHigh);
        if (read) *read = n;
        return ok != FALSE;
    }

    bool GetOverlappedResult(Handle file, Overlapped* overlapped, std::uint32_t* transferred, bool wait) override {
        if (Refuse(file)) return false;
        if (!overlapped) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        DWORD n = 0;
        // Without wait, an unfinished request gives false with ERROR_IO_INCOMPLETE, which is no
        // failure of the transfer. The file must be the one the request was started on.
        const BOOL ok = ::GetOverlappedResult(H(file), SystemOverlapped(overlapped), &n, wait ? TRUE : FALSE);
        if (transferred) *transferred = n;
        return ok != FALSE;
    }

    // Cancels what the calling thread started on this file and does not wait for it to end. The
    // storage of such a request stays in use until it is drained, by GetOverlappedResult with wait
    // or by BeginRequest on reuse.
    bool CancelIo(Handle file) override {
        if (Refuse(file)) return false;
        return ::CancelIo(H(file)) != FALSE;
    }

    // A request cancelled by name is also drained here: when this returns the kernel no longer
    // writes into the caller's os::Overlapped, which it may reuse or free at once.
    bool CancelIoEx(Handle file, Overlapped* overlapped) override {
        if (Refuse(file)) return false;
        OVERLAPPED* ov = SystemOverlapped(overlapped);
        // False with ERROR_NOT_FOUND means there was nothing left to cancel, for example because
        // the request had already completed.
        if (!::CancelIoEx(H(file), ov)) return false;
        // A null overlapped cancels all requests on the file, and with none named there is nothing
        // to drain here. For a named one the wait normally ends in ERROR_OPERATION_ABORTED, so the
        // last error is cleared to match the true result.
        if (ov) {
            DWORD ignored = 0;
            ::GetOverlappedResult(H(file), ov, &ignored, TRUE);
            ::SetLastError(ERROR_SUCCESS);
        }
        return true;
    }

    // --- synchronisation ---------------------------------------------------------------------------
    Handle CreateEvent(bool manualReset, bool initialState) override {
        // The event is unnamed and not inherited by child processes. CreateEventW fails with null
        // rather than INVALID_HANDLE_VALUE, hence the nullable conversion.
        return FromNullableHandle(::CreateEventW(nullptr, manualReset, initialState, nullptr));
    }
    bool SetEvent(Handle event) override {
        if (Refuse(event)) return false;
        return ::SetEvent(H(event)) != FALSE;
    }
    bool ResetEvent(Handle event) override {
        if (Refuse(event)) return false;
        return ::ResetEvent(H(event)) != FALSE;
    }
    Handle CreateMutex(bool initialOwner) override {
        return FromNullableHandle(::CreateMutexW(nullptr, initialOwner, nullptr));
    }
    // Succeeds just for the thread that owns the mutex, once for each time it acquired it.
    bool ReleaseMutex(Handle mutex) override {
        if (Refuse(mutex)) return false;
        return ::ReleaseMutex(H(mutex)) != FALSE;
    }
    std::uint32_t WaitForSingleObject(Handle object, std::uint32_t timeoutMs) override {
        // The failure value here is a wait code, not false. Other results are the system's own
        // codes, passed on unchanged.
        if (Refuse(object)) return kWaitFailed;
        return ::WaitForSingleObject(H(object), timeoutMs);
    }

    // --- time ----------------------------------------------------------------------------------------
    void Sleep(std::uint32_t ms) override { ::Sleep(ms); }
    // The count is in ticks and needs QueryPerformanceFrequency to become time: 5,000,000 ticks at
    // 10,000,000 per second are half a second.
    bool QueryPerformanceCounter(std::int64_t* count) override {
        LARGE_INTEGER v{};
        if (!::QueryPerformanceCounter(&v)) return false;
        if (count) *count = v.QuadPart;
        return true;
    }
    bool QueryPerformanceFrequency(std::int64_t* frequency) override {
        LARGE_INTEGER v{};
        if (!::QueryPerformanceFrequency(&v)) return false;
        if (frequency) *frequency = v.QuadPart;
        return true;
    }

    // --- threads ---------------------------------------------------------------------------------
    Handle CreateThread(std::uint32_t stackSize, ThreadProc proc, void* argument, std::uint32_t* threadId) override {
        if (!proc) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return kInvalidHandle;
        }
        // Allocated on the heap because the new thread may read it after this method has returned.
        // The nothrow form turns a lack of memory into an error code instead of an exception.
        auto* start = new (std::nothrow) ThreadStart{proc, argument};
        if (!start) {
            ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return kInvalidHandle;
        }
        DWORD id = 0;
        HANDLE h = ::CreateThread(nullptr, stackSize, &ThreadEntry, start, 0, &id);
        // No thread was started, so the block is still ours to free. After a success it belongs to
        // ThreadEntry, which may already have deleted it, so it must not be touched below.
        if (!h) {
            // Saved first, because freeing the block could overwrite the thread's last error.
            const DWORD error = ::GetLastError();
            delete start;
            ::SetLastError(error);
            return kInvalidHandle;
        }
        // The new thread may already be running at this point, so it must not count on finding its
        // id stored here.
        if (threadId) *threadId = id;
        // The caller owns this handle. Closing it does not stop the thread.
        return FromHandle(h);
    }

    // --- system ----------------------------------------------------------------------------------
    // RtlGetVersion reports the true version; GetVersionExW would answer what the manifest claims.
    bool GetVersionEx(OsVersion* version) override {
        if (!version) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        using RtlGetVersionFn = LONG(WINAPI*)(RTL_OSVERSIONINFOW*);
        // Takes no reference on the module, so there is nothing to release. ntdll is loaded in
        // every Windows process.
        HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        FARPROC entry = ntdll ? ::GetProcAddress(ntdll, "RtlGetVersion") : nullptr;
        if (!entry) return false;  // the loader's error stays the thread's last error
        RTL_OSVERSIONINFOW info{};
        info.dwOSVersionInfoSize = sizeof(info);
        // The step through a plain function pointer keeps compilers from warning about a cast
        // between unrelated function types.
        const LONG status = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void (*)()>(entry))(&info);
        // The result is an NTSTATUS and the call sets no last error, so a general failure is
        // recorded. The caller's version is left unwritten.
        if (status != 0) {
            ::SetLastError(ERROR_GEN_FAILURE);
            return false;
        }
        version->platformId = info.dwPlatformId;
        version->major = info.dwMajorVersion;
        version->minor = info.dwMinorVersion;
        version->build = info.dwBuildNumber;
        return true;
    }

    // Returns the length without the terminator, or the size needed with it when the buffer is too
    // small. A result of size or more therefore means the buffer holds no usable path.
    std::uint32_t GetWindowsDirectory(char* buffer, std::uint32_t size) override {
        return ::GetWindowsDirectoryA(buffer, size);
    }

    bool CreateDirectory(const char* path) override {
        if (!path) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        // Creates the last folder of the path alone, so its parents must exist. A folder that is
        // already there gives false with ERROR_ALREADY_EXISTS.
        return ::CreateDirectoryA(path, nullptr) != FALSE;
    }

    int MultiByteToWideChar(const char* src, int srcLength, char16_t* dst, int dstUnits) override {
        // Uses the ANSI code page of the thread, not UTF-8, so the result can differ from
        // Utf16FromUtf8 for anything beyond ASCII. A dstUnits of 0 asks for the number of units
        // needed.
        return ::MultiByteToWideChar(CP_THREAD_ACP, 0, src, srcLength, reinterpret_cast<wchar_t*>(dst), dstUnits);
    }

    // --- registry ----------------------------------------------------------------------------------
    std::uint32_t RegOpenKeyEx(std::uintptr_t root, const char* subKey, std::uint32_t access, Handle* key) override {
        // The registry calls return their error code instead of leaving it in the last error, so
        // they check arguments themselves and do not use Refuse.
        if (!key) return ERROR_INVALID_PARAMETER;
        HKEY opened = nullptr;
        const LONG status = ::RegOpenKeyExA(ToKey(root), subKey, 0, access, &opened);
        // Written on success alone, so the caller's handle keeps its old value when the key cannot
        // be opened. An opened key is released with RegCloseKey.
        if (status == ERROR_SUCCESS) *key = reinterpret_cast<Handle>(opened);
        return static_cast<std::uint32_t>(status);
    }
    std::uint32_t RegQueryValueEx(Handle key, const char* name, std::uint32_t* type, std::uint8_t* data,
                                  std::uint32_t* size) override {
        if (key == kInvalidHandle) return ERROR_INVALID_HANDLE;
        DWORD t = 0;
        // On the way in this is the room in data, on the way out the size of the value. If the
        // room is too small the status is ERROR_MORE_DATA and the size tells how much to provide.
        DWORD s = size ? *size : 0;
        const LONG status = ::RegQueryValueExA(ToKey(key), name, nullptr, &t, data, size ? &s : nullptr);
        if (type) *type = t;
        if (size) *size = s;
        return static_cast<std::uint32_t>(status);
    }
    std::uint32_t RegSetValueEx(Handle key, const char* name, std::uint32_t type, const std::uint8_t* data,
                                std::uint32_t size) override {
        // The size is in bytes, and for text values it has to include the terminating NUL.
        if (key == kInvalidHandle) return ERROR_INVALID_HANDLE;
        return static_cast<std::uint32_t>(::RegSetValueExA(ToKey(key), name, 0, type, data, size));
    }
    std::uint32_t RegDeleteValue(Handle key, const char* name) override {
        if (key == kInvalidHandle) return ERROR_INVALID_HANDLE;
        return static_cast<std::uint32_t>(::RegDeleteValueA(ToKey(key), name));
    }
    std::uint32_t RegCloseKey(Handle key) override {
        if (key == kInvalidHandle) return ERROR_INVALID_HANDLE;
        return static_cast<std::uint32_t>(::RegCloseKey(ToKey(key)));
    }

    // --- audio endpoints -------------------------------------------------------------------------
    bool EnumerateRenderEndpoints(std::vector<AudioEndpoint>* endpoints) override {
        // The namespace is needed: the bare name would find this method and recurse.
        return win32::EnumerateRenderEndpoints(endpoints);
    }

    // --- files of the standard library -------------------------------------------------------------
    std::FILE* OpenFile(const char16_t* path, const char* mode) override {
        if (!path || !mode) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        // Modes are short ASCII texts ("rb", "w", "r+b", "wt, ccs=UTF-8" is not used).
        wchar_t wideMode[16] = {};
        std::size_t i = 0;
        // Leaves the last element zero as terminator, so a mode may have up to 15 characters.
        for (; mode[i] && i + 1 < sizeof(wideMode) / sizeof(wideMode[0]); ++i) {
            wideMode[i] = static_cast<unsigned char>(mode[i]);
        }
        // Text is left over, so the mode was too long. It is refused rather than cut short, since
        // a shortened mode could open the file differently.
        if (mode[i]) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        return OnlyDiskFile(::_wfopen(W(path), wideMode));
    }

    std::FILE* OpenFileNarrow(const char* path, const char* mode) override {
        if (!path || !mode) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        return OnlyDiskFile(std::fopen(path, mode));
    }

private:
    // A pipe or a device (CON, COM1, \\.\pipe\...) given as an image would block the reads.
    static std::FILE* OnlyDiskFile(std::FILE* file) {
        // Takes over the stream: it is either handed back or closed here. A null from a failed
        // open passes straight through, with the error of that open left in place.
        if (file && ::GetFileType(reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)))) != FILE_TYPE_DISK) {
            std::fclose(file);
            ::SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        return file;
    }

    std::FILE* CreateNewFile(const char16_t* path) override {
        if (!path) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        // CREATE_NEW never opens what is already there (file or link); the default security of
        // a file in its folder applies.
        HANDLE h = ::CreateFileW(W(path), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        // A file that already exists ends up here too, with ERROR_FILE_EXISTS as the last error.
        if (h == INVALID_HANDLE_VALUE) return nullptr;
        // Ownership moves up one layer at a time: on success the descriptor owns the handle, and
        // later the stream owns the descriptor. Each failure path therefore closes just the
        // outermost owner, since closing the handle as well would close it twice.
        const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(h), _O_WRONLY | _O_TEXT);
        if (fd < 0) {
            ::CloseHandle(h);
            ::SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        std::FILE* file = ::_fdopen(fd, "w");
        if (!file) {
            ::_close(fd);
            ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        }
        return file;
    }

    bool DeleteFile(const char16_t* path) override {
        if (!path) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        return ::DeleteFileW(W(path)) != FALSE;
    }
};

}  // namespace

Os& Native() {
    // Built on the first call, with initialisation that is safe across threads, and kept until the
    // program ends. Callers share this one object and must not delete it.
    static Win32Os os;
    return os;
}

}  // namespace quillon::os
