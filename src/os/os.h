// SPDX-License-Identifier: MIT
// The platform layer. Every operating-system service the library uses is one function of `Os`,
// shaped like the Win32 call it stands for: the same arguments that matter, the same points of
// success and failure, and the failing call's error number left in the calling thread's
// `GetLastError()`. Backends: win32/ (the real Windows services), linux/ (hidraw, sysfs, usbfs)
// and the simulated machine that tests and `quillon --sim` install.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace quillon::os {

// Opaque handle of the backend. One invalid value for every kind of handle.
using Handle = std::uintptr_t;
inline constexpr Handle kInvalidHandle = ~static_cast<Handle>(0);

// Win32 error numbers: the error vocabulary of every backend.
namespace err {
inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kInvalidFunction = 1;
inline constexpr std::uint32_t kFileNotFound = 2;
inline constexpr std::uint32_t kPathNotFound = 3;
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kInvalidHandle = 6;
inline constexpr std::uint32_t kNotEnoughMemory = 8;
inline constexpr std::uint32_t kBadLength = 24;
inline constexpr std::uint32_t kGenFailure = 31;
inline constexpr std::uint32_t kHandleEof = 38;
inline constexpr std::uint32_t kNotSupported = 50;
inline constexpr std::uint32_t kFileExists = 80;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kInsufficientBuffer = 122;
inline constexpr std::uint32_t kAlreadyExists = 183;
inline constexpr std::uint32_t kMoreData = 234;
inline constexpr std::uint32_t kNoMoreItems = 259;
inline constexpr std::uint32_t kNotOwner = 288;
inline constexpr std::uint32_t kOperationAborted = 995;
inline constexpr std::uint32_t kIoIncomplete = 996;
inline constexpr std::uint32_t kIoPending = 997;
inline constexpr std::uint32_t kDeviceNotConnected = 1167;
inline constexpr std::uint32_t kNotFound = 1168;
inline constexpr std::uint32_t kTimeout = 1460;
inline constexpr std::uint32_t kInvalidUserBuffer = 1784;  // a HID report buffer of the wrong length
}  // namespace err

// Desired access and sharing of CreateFile (Win32 values).
inline constexpr std::uint32_t kAccessNone = 0;
inline constexpr std::uint32_t kGenericRead = 0x80000000u;
inline constexpr std::uint32_t kGenericWrite = 0x40000000u;
inline constexpr std::uint32_t kShareRead = 1;
inline constexpr std::uint32_t kShareWrite = 2;

// WaitForSingleObject outcomes and the infinite timeout.
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;
inline constexpr std::uint32_t kWaitObject0 = 0;
inline constexpr std::uint32_t kWaitAbandoned = 0x80;
inline constexpr std::uint32_t kWaitTimeout = 0x102;
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFFu;

// Registry: the one root the library uses, the access it asks for, the value type it writes.
inline constexpr std::uintptr_t kHKeyLocalMachine = 0x80000002u;
inline constexpr std::uint32_t kKeyAllAccess = 0xF003F;
inline constexpr std::uint32_t kRegBinary = 3;

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::uint8_t data4[8] = {};
    friend bool operator==(const Guid&, const Guid&) = default;
};

// SP_DEVICE_INTERFACE_DATA: identifies one member of a device information set.
struct DeviceInterfaceData {
    Guid interfaceClass;
    std::uint32_t flags = 0;
    std::uintptr_t reserved = 0;  // backend's own reference to the member
};

struct HidAttributes {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t versionNumber = 0;
};

// HIDP_CAPS, the fields the library reads, in the Windows order.
struct HidCaps {
    std::uint16_t usage = 0;
    std::uint16_t usagePage = 0;
    std::uint16_t inputReportByteLength = 0;
    std::uint16_t outputReportByteLength = 0;
    std::uint16_t featureReportByteLength = 0;
    std::uint16_t numberLinkCollectionNodes = 0;
    std::uint16_t numberInputButtonCaps = 0;
    std::uint16_t numberInputValueCaps = 0;
    std::uint16_t numberInputDataIndices = 0;
    std::uint16_t numberOutputButtonCaps = 0;
    std::uint16_t numberOutputValueCaps = 0;
    std::uint16_t numberOutputDataIndices = 0;
    std::uint16_t numberFeatureButtonCaps = 0;
    std::uint16_t numberFeatureValueCaps = 0;
    std::uint16_t numberFeatureDataIndices = 0;
};

// OVERLAPPED: the caller owns it for the life of the request; `event` is signalled at
// completion. The backend keeps its own state of the request in `internal`.
struct Overlapped {
    Handle event = kInvalidHandle;
    std::uint64_t offset = 0;
    std::uintptr_t internal[4] = {};
};

struct OsVersion {
    std::uint32_t platformId = 0;  // 2: NT platform
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
};
inline constexpr std::uint32_t kVerPlatformWin32Nt = 2;

// One render endpoint of the audio system, as far as the library reads it. An absent property
// is an empty optional-like pair (hasX false).
struct AudioEndpoint {
    bool hasDeviceIdText = false;
    std::u16string deviceIdText;  // the endpoint's device-id text property ("...vid_xxxx&pid_xxxx...")
    bool hasFormFactor = false;
    std::uint32_t formFactor = 0;  // 1 speakers, 2 line, 3 headphones, 4 microphone, 5 headset, 6 handset
};

using ThreadProc = std::uint32_t (*)(void* argument);

// One device interface that arrived (became usable) or went, as a device-change notification
// names it: its path is the one enumeration gives (SetupDiGetDeviceInterfaceDetail).
struct DeviceInterfaceChange {
    bool arrival = false;  // false: removal
    std::u16string path;
};

class Os {
public:
    virtual ~Os() = default;

    // --- thread's last error ---------------------------------------------------------------
    virtual std::uint32_t GetLastError() = 0;
    virtual void SetLastError(std::uint32_t error) = 0;

    // --- SetupAPI: the HID device interface class ------------------------------------------
    virtual Guid HidD_GetHidGuid() = 0;
    // Present devices with device interfaces of `classGuid`; kInvalidHandle on failure.
    virtual Handle SetupDiGetClassDevs(const Guid& classGuid) = 0;
    // Member `index` of the set; false with kNoMoreItems past the last one.
    virtual bool SetupDiEnumDeviceInterfaces(Handle set, const Guid& classGuid, std::uint32_t index,
                                             DeviceInterfaceData* data) = 0;
    // Two-call protocol: with a null or too small buffer the call fails with kInsufficientBuffer
    // and stores the size in bytes (path and terminator) in *requiredBytes; a large enough buffer
    // receives the device path as a NUL-terminated UTF-16 text.
    virtual bool SetupDiGetDeviceInterfaceDetail(Handle set, const DeviceInterfaceData& data, char16_t* path,
                                                 std::uint32_t pathBytes, std::uint32_t* requiredBytes) = 0;
    virtual bool SetupDiDestroyDeviceInfoList(Handle set) = 0;

    // --- arrival and removal of device interfaces (CM_Register_Notification) ----------------
    // Watches the interfaces of `classGuid` from this call on: each one that arrives or goes
    // is queued on the returned handle, in order, and `event` (one of this layer's events) is
    // set whenever the queue gains one. Interfaces present at the call are not reported.
    // kInvalidHandle on failure (kNotSupported for a class the backend cannot watch).
    virtual Handle RegisterDeviceInterfaceNotification(const Guid& classGuid, Handle event) = 0;
    // Takes the oldest queued change. False with kNoMoreItems when none is queued (wait on the
    // event for the next one), with kHandleEof when none can come any more (a simulated
    // session whose schedule has ended).
    virtual bool GetDeviceInterfaceChange(Handle notification, DeviceInterfaceChange* change) = 0;
    // CM_Unregister_Notification: nothing is queued or signalled afterwards; the handle is gone.
    virtual bool UnregisterDeviceInterfaceNotification(Handle notification) = 0;

    // --- files on device paths (OPEN_EXISTING) ---------------------------------------------
    virtual Handle CreateFile(const char16_t* path, std::uint32_t access, std::uint32_t share, bool overlapped) = 0;
    // Closes any handle of this layer: files, events, mutexes, threads, device information sets
    // are closed by their own functions.
    virtual bool CloseHandle(Handle handle) = 0;

    // --- HID class driver ------------------------------------------------------------------
    virtual bool HidD_GetAttributes(Handle file, HidAttributes* attributes) = 0;
    virtual bool HidD_GetPreparsedData(Handle file, Handle* preparsed) = 0;
    virtual bool HidP_GetCaps(Handle preparsed, HidCaps* caps) = 0;  // false: status other than success
    virtual bool HidD_FreePreparsedData(Handle preparsed) = 0;
    // String queries write at most `bytes` bytes of UTF-16 text, NUL-terminated when it fits.
    virtual bool HidD_GetManufacturerString(Handle file, void* buffer, std::uint32_t bytes) = 0;
    virtual bool HidD_GetProductString(Handle file, void* buffer, std::uint32_t bytes) = 0;
    virtual bool HidD_GetSerialNumberString(Handle file, void* buffer, std::uint32_t bytes) = 0;
    virtual bool HidD_GetIndexedString(Handle file, std::uint32_t index, void* buffer, std::uint32_t bytes) = 0;
    // buffer[0] carries the report id wanted; the report replaces the buffer's bytes.
    virtual bool HidD_GetInputReport(Handle file, void* buffer, std::uint32_t bytes) = 0;
    virtual bool HidD_SetFeature(Handle file, const void* buffer, std::uint32_t bytes) = 0;
    virtual bool HidD_GetFeature(Handle file, void* buffer, std::uint32_t bytes) = 0;
    // Drops the input reports waiting in the handle's input buffer (the class driver keeps one
    // per handle), without waiting for any.
    virtual bool HidD_FlushQueue(Handle file) = 0;

    // --- reports: overlapped or synchronous file I/O ----------------------------------------
    // With `overlapped` on a handle opened overlapped: true when done at once, false with
    // kIoPending while in flight (the buffer must stay valid until completion or cancel).
    virtual bool WriteFile(Handle file, const void* buffer, std::uint32_t bytes, std::uint32_t* written,
                           Overlapped* overlapped) = 0;
    virtual bool ReadFile(Handle file, void* buffer, std::uint32_t bytes, std::uint32_t* read,
                          Overlapped* overlapped) = 0;
    // Result of a request; with wait false a request still in flight fails with kIoIncomplete.
    virtual bool GetOverlappedResult(Handle file, Overlapped* overlapped, std::uint32_t* transferred, bool wait) = 0;
    // CancelIo: the calling thread's requests on the handle; CancelIoEx: the given request (or all
    // of the handle's when null) from any thread. Cancelled requests complete with kOperationAborted.
    virtual bool CancelIo(Handle file) = 0;
    virtual bool CancelIoEx(Handle file, Overlapped* overlapped) = 0;

    // --- synchronisation -------------------------------------------------------------------
    virtual Handle CreateEvent(bool manualReset, bool initialState) = 0;  // unnamed; kInvalidHandle on failure
    virtual bool SetEvent(Handle event) = 0;
    virtual bool ResetEvent(Handle event) = 0;
    virtual Handle CreateMutex(bool initialOwner) = 0;  // unnamed; kInvalidHandle on failure
    virtual bool ReleaseMutex(Handle mutex) = 0;
    // Events, mutexes and threads; returns kWaitObject0, kWaitAbandoned, kWaitTimeout or kWaitFailed.
    virtual std::uint32_t WaitForSingleObject(Handle object, std::uint32_t timeoutMs) = 0;

    // --- time ------------------------------------------------------------------------------
    virtual void Sleep(std::uint32_t ms) = 0;
    virtual bool QueryPerformanceCounter(std::int64_t* count) = 0;
    virtual bool QueryPerformanceFrequency(std::int64_t* frequency) = 0;

    // --- threads ---------------------------------------------------------------------------
    // Starts `proc(argument)`; the handle is waitable and closed with CloseHandle.
    virtual Handle CreateThread(std::uint32_t stackSize, ThreadProc proc, void* argument, std::uint32_t* threadId) = 0;

    // --- system ----------------------------------------------------------------------------
    virtual bool GetVersionEx(OsVersion* version) = 0;
    // Copies the Windows directory (no trailing separator) into buffer; returns its length, or
    // the size needed when the buffer is too small, or 0 on failure.
    virtual std::uint32_t GetWindowsDirectory(char* buffer, std::uint32_t size) = 0;
    virtual bool CreateDirectory(const char* path) = 0;  // fails with kAlreadyExists when present
    // ANSI code page of the calling thread to UTF-16. srcLength −1: NUL-terminated (the count then
    // includes the terminator). dstUnits 0: returns the units needed. 0 on failure.
    virtual int MultiByteToWideChar(const char* src, int srcLength, char16_t* dst, int dstUnits) = 0;

    // --- registry (status results are Win32 error numbers, 0 on success) --------------------
    virtual std::uint32_t RegOpenKeyEx(std::uintptr_t root, const char* subKey, std::uint32_t access, Handle* key) = 0;
    virtual std::uint32_t RegQueryValueEx(Handle key, const char* name, std::uint32_t* type, std::uint8_t* data,
                                          std::uint32_t* size) = 0;
    virtual std::uint32_t RegSetValueEx(Handle key, const char* name, std::uint32_t type, const std::uint8_t* data,
                                        std::uint32_t size) = 0;
    virtual std::uint32_t RegDeleteValue(Handle key, const char* name) = 0;
    virtual std::uint32_t RegCloseKey(Handle key) = 0;

    // --- audio endpoints --------------------------------------------------------------------
    // All render endpoints in every state, in the system's order. false when the enumerator
    // cannot be created or the enumeration fails. COM is initialised for the call only.
    virtual bool EnumerateRenderEndpoints(std::vector<AudioEndpoint>* endpoints) = 0;

    // --- files of the standard library -------------------------------------------------------
    // _wfopen: UTF-16 path (image and patch files); fopen: narrow path in the ANSI code page.
    virtual std::FILE* OpenFile(const char16_t* path, const char* mode) = 0;
    virtual std::FILE* OpenFileNarrow(const char* path, const char* mode) = 0;
    // A new file opened for writing text: CreateFile with CREATE_NEW, readable by its owner only
    // where the system can say so. Fails with kFileExists when anything already has the name, so
    // a file (or link) planted under it is never opened.
    virtual std::FILE* CreateNewFile(const char16_t* path) = 0;
    virtual bool DeleteFile(const char16_t* path) = 0;
};

// The process-wide current backend: the native one unless a test or `--sim` installed another.
Os& Current();
// Makes `os` current (nullptr: the native backend again) and returns the previous one.
Os* Install(Os* os);
// The native backend of this build (win32 on Windows, linux elsewhere).
Os& Native();

// Installs a backend for a scope and puts the previous one back at its end.
class ScopedInstall {
public:
    explicit ScopedInstall(Os& os) : previous_(Install(&os)) {}
    ~ScopedInstall() { Install(previous_); }
    ScopedInstall(const ScopedInstall&) = delete;
    ScopedInstall& operator=(const ScopedInstall&) = delete;

private:
    Os* previous_;
};

}  // namespace quillon::os
