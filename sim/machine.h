// SPDX-License-Identifier: MIT
// The simulated machine: an implementation of the platform layer with simulated HID accessories,
// a handle table, events, mutexes, threads, a registry, a Windows directory, audio endpoints and
// a virtual clock. It is implemented by one file per system service (sim/machine_hid.cpp,
// machine_reports.cpp, machine_sync.cpp, machine_system.cpp, machine_files.cpp, and
// machine_changes.cpp for the device-change notifications) over the inside
// that sim/machine_state.h declares; this header is its one face.
//
// Virtual time (microseconds since the machine started, `NowMicros`):
// - `Sleep` advances the clock at once. Each performance-counter read (10 MHz) moves it on by a
//   small step, so busy-waits end.
// - Each report exchange (write completion, read completion, get-input-report, feature report)
//   costs a latency (default 1000 us: USB full speed, one interrupt report per millisecond).
//   An interface's OUT and IN endpoints each carry one report at a time. Overlapped requests
//   complete at their virtual due time; a model's replies are readable once the report that
//   caused them has completed.
// - A finite wait that the machine's own schedule (I/O completions, timed replugs) can satisfy
//   within its timeout advances the clock to that moment; otherwise it returns WAIT_TIMEOUT at
//   once with the clock advanced by exactly the timeout. It never blocks in real time.
// - An INFINITE wait (and a synchronous read) blocks in real time until satisfied: another thread
//   may set the event, release the mutex, queue the report or cancel the request.
//
// Input reports are queued per interface (collection) and shared by its handles; a read takes the
// oldest one. As on Windows, a read buffer shorter than the collection's input report length
// fails at once with ERROR_INVALID_USER_BUFFER, and CancelIo/CancelIoEx do not reach requests on
// a synchronous handle. Writes of any length reach the model. The ANSI code page of the machine is UTF-8.
// Device paths compare case-insensitively (ASCII), as Windows device paths do.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/os.h"
#include "sim/device_model.h"
#include "sim/state_files.h"

namespace quillon::sim {

using InterfaceId = std::uint32_t;

// One HID interface (top-level collection) of a simulated USB device.
struct SimHidInterface {
    std::u16string devicePath;
    os::HidAttributes attributes;
    os::HidCaps caps;
    // USB strings; an absent one makes its HidD_ query fail with ERROR_GEN_FAILURE.
    std::optional<std::u16string> manufacturer;
    std::optional<std::u16string> product;
    std::optional<std::u16string> serialNumber;
    std::map<std::uint32_t, std::u16string> indexedStrings;  // HidD_GetIndexedString, e.g. index 41
    // Shared by the interfaces of one USB device. Without a model, output reports vanish and
    // get-input-report and feature requests fail with ERROR_GEN_FAILURE.
    std::shared_ptr<DeviceModel> model;
    std::uint32_t collection = 0;        // collection number the model sees
};

// Platform calls whose failure a test can inject (FailCall).
enum class Call {
    SetupDiGetClassDevs, SetupDiEnumDeviceInterfaces, SetupDiGetDeviceInterfaceDetail,
    SetupDiDestroyDeviceInfoList, CreateFile, CloseHandle, HidD_GetAttributes, HidD_GetPreparsedData,
    HidP_GetCaps, HidD_FreePreparsedData, HidD_GetManufacturerString, HidD_GetProductString,
    HidD_GetSerialNumberString, HidD_GetIndexedString, HidD_GetInputReport, HidD_SetFeature,
    HidD_GetFeature, HidD_FlushQueue, WriteFile, ReadFile, GetOverlappedResult, CancelIo, CancelIoEx, CreateEvent,
    SetEvent, ResetEvent, CreateMutex, ReleaseMutex, WaitForSingleObject, CreateThread, GetVersionEx,
    GetWindowsDirectory, CreateDirectory, MultiByteToWideChar, RegOpenKeyEx, RegQueryValueEx,
    RegSetValueEx, RegDeleteValue, RegCloseKey, EnumerateRenderEndpoints, OpenFile, OpenFileNarrow,
    CreateNewFile, DeleteFile, RegisterDeviceInterfaceNotification,
};

enum class HandleKind { File, Event, Mutex, Thread, DeviceInfoSet, PreparsedData, RegistryKey, Notification };

struct RegistryValue {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

class Machine final : public os::Os {
public:
    Machine();
    // Unplugs every device, ends blocked waits, joins the machine's threads, saves the models'
    // state (if a state directory is set) and removes the Windows directory.
    ~Machine() override;
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // --- devices -------------------------------------------------------------------------------
    InterfaceId AddInterface(SimHidInterface hidInterface);  // present at once, enumerated in insertion order
    void Unplug(InterfaceId id);                 // one interface; the model is told when its last interface goes
    void Replug(InterfaceId id);
    void UnplugDevice(const DeviceModel& model); // every interface of the model
    void ReplugDevice(const DeviceModel& model);
    bool IsPresent(InterfaceId id) const;
    const SimHidInterface& Interface(InterfaceId id) const;  // id must come from AddInterface
    std::vector<InterfaceId> Interfaces() const;
    // From now on the interfaces' Windows device paths (\\?\hid#...) read as the Linux backend's:
    // /dev/hidrawN for each device (interfaces sharing a model are one device, in the order they
    // were added), /dev/hidrawN&colMM for its further collections. Call before anything is opened.
    void UseHidrawPaths();

    // --- accessories plugged in and out over virtual time (a bench) ----------------------------
    // Every presence change (an unplug, a replug, a power cut, a device leaving by itself) is
    // reported to the device-change notifications as a removal or an arrival of each interface.
    enum class DeviceChange { Plug, Unplug, PowerCut };
    // At virtual time `atMicros` (since the machine started) every interface of the model arrives
    // or goes; a power cut is an unplug the model is not told of. Waits on a notification's event
    // see the change coming, as they see a request's completion.
    void ScheduleDeviceChange(const DeviceModel& model, std::uint64_t atMicros, DeviceChange change);
    // Once no plug or unplug is left on the schedule, notifications report the end (kHandleEof)
    // instead of waiting for changes, and their events are set: a session that ends with its
    // schedule. Off by default: a test may plug devices from another thread at any time.
    void SetDeviceChangesEnd(bool ends);

    // --- virtual clock and bus timing ----------------------------------------------------------
    std::uint64_t NowMicros() const;
    void AdvanceMicros(std::uint64_t micros);  // runs whatever falls due
    void SetExchangeLatencyMicros(std::uint64_t micros);  // default 1000
    void SetCounterStepMicros(std::uint64_t micros);      // default 1
    // Off by default: a read takes one queued report. On: a read whose buffer holds several of
    // the collection's input reports takes the ones queued behind the first, as many as fit
    // whole, each padded to the input report length (as the HID class driver may complete it).
    void SetPackedReads(bool packed);
    std::uint64_t ExchangeCount() const;  // report exchanges so far (writes, reads that got a report, control requests)
    std::uint64_t WriteCount() const;     // output reports written so far, bus faults included

    // --- fault injection (n counts from the call: 1 is the next one) -------------------------
    // Write faults are bus faults: the report does not reach the model.
    void FailWriteCompletion(std::uint64_t nthWrite, std::uint32_t error);
    void DropWriteCompletion(std::uint64_t nthWrite);  // the write never completes
    // The device of the nth exchange leaves the bus when that exchange has completed; the model is told.
    void UnplugAfterExchanges(std::uint64_t n);
    // The device loses power once the nth report exchange has completed: everything pending
    // then fails with ERROR_DEVICE_NOT_CONNECTED, replies not yet read are lost, and the model is
    // not told (it keeps exactly the state it reached). ReplugDevice powers it up (OnPlugged).
    void PowerCutAfterReports(std::uint64_t n);
    // Every device loses power now, as above (for a process told to stop mid-command).
    void CutPower();
    // The call fails with `error` after `skip` successful calls, `count` times; with an interface,
    // only calls that concern it (its path, handles or enumeration entry) are counted. A failing
    // release (CloseHandle, HidD_FreePreparsedData, SetupDiDestroyDeviceInfoList, RegCloseKey)
    // still releases the object, so leak checks stay meaningful.
    void FailCall(Call call, std::uint32_t error, std::uint32_t skip = 0, std::uint32_t count = 1,
                  std::optional<InterfaceId> onInterface = std::nullopt);
    void ClearFaults();

    // --- inspection --------------------------------------------------------------------------
    std::size_t OpenHandleCount() const;
    std::size_t OpenHandleCount(HandleKind kind) const;

    // --- system --------------------------------------------------------------------------------
    void SetOsVersion(const os::OsVersion& version);  // default NT platform 10.0 build 19045
    // A folder of the machine's own, "PID-NUMBER" in UserFolder(), made on first use (this call or
    // GetWindowsDirectory) and removed with the machine; empty when none could be made.
    const std::filesystem::path& WindowsDirectory() const;
    // The machines' Windows directories live in one folder per user under the system's temporary
    // folder (made on first use; empty when it cannot be). A process killed before its machines
    // went leaves theirs behind: the first machine of every process removes those of processes
    // that have ended (RemoveFoldersOfEndedProcesses).
    static std::filesystem::path UserFolder();
    static void RemoveFoldersOfEndedProcesses(const std::filesystem::path& folder);
    void SetAudioEndpoints(std::vector<os::AudioEndpoint> endpoints);
    void SetAudioEnumerationFails(bool fails);
    // Registry under HKEY_LOCAL_MACHINE; key paths use backslashes and compare case-insensitively.
    void CreateRegistryKey(const std::string& path);
    bool RegistryKeyExists(const std::string& path) const;
    std::optional<RegistryValue> GetRegistryValue(const std::string& path, const std::string& name) const;
    void SetRegistryValue(const std::string& path, const std::string& name, RegistryValue value);  // creates the key

    // --- persistence -----------------------------------------------------------------------------
    // Takes the folder's lock (waiting at most `lockWait` for another holder; it is kept until the
    // machine goes or another folder is set), then the models load their state from it; they save
    // it there at SaveState and at destruction. Returns the first problem (naming the folder or
    // file), empty on success. An empty `dir`: no persistence.
    StateProblem SetStateDirectory(const std::filesystem::path& dir,
                                   std::chrono::milliseconds lockWait = kStateLockWait);
    StateProblem SaveState();  // also a problem when no state folder is set
    // Saves the state also whenever the host closes its last handle on a device (for hosts that
    // may end without unloading the machine: a process killed by its own signal after closing).
    void SaveStateWhenDevicesClose(bool on);

    // --- files ----------------------------------------------------------------------------------
    // A file that exists only in memory: OpenFile/OpenFileNarrow of exactly this (UTF-8) path
    // open these bytes for reading (opening one for writing fails), without touching the
    // disk: fuzz targets feed parsers so.
    // The bytes must not be replaced while such a file is open.
    void SetMemoryFile(const std::string& path, const std::vector<std::uint8_t>& bytes);
    // The same, sharing `bytes` (which must stay unchanged while the machine may read them):
    // large files given to many machines are not copied for each.
    void ShareMemoryFile(const std::string& path, std::shared_ptr<const std::vector<std::uint8_t>> bytes);
    // Folders and files under the Windows directory (as GetWindowsDirectory names it) live in
    // memory from now on: CreateDirectory, CreateNewFile, OpenFile in every mode and DeleteFile
    // work on them with the same errors as on disk, and the host folder is left untouched.
    // For code that writes and removes temporary files there at a high rate (fuzz targets).
    // False, and nothing changes, where the C library cannot open streams over memory (Windows).
    bool SetWindowsDirectoryInMemory(bool inMemory);

    // --- os::Os --------------------------------------------------------------------------------
    std::uint32_t GetLastError() override;
    void SetLastError(std::uint32_t error) override;
    os::Guid HidD_GetHidGuid() override;
    os::Handle SetupDiGetClassDevs(const os::Guid& classGuid) override;
    bool SetupDiEnumDeviceInterfaces(os::Handle set, const os::Guid& classGuid, std::uint32_t index,
                                     os::DeviceInterfaceData* data) override;
    bool SetupDiGetDeviceInterfaceDetail(os::Handle set, const os::DeviceInterfaceData& data, char16_t* path,
                                         std::uint32_t pathBytes, std::uint32_t* requiredBytes) override;
    bool SetupDiDestroyDeviceInfoList(os::Handle set) override;
    os::Handle RegisterDeviceInterfaceNotification(const os::Guid& classGuid, os::Handle event) override;
    bool GetDeviceInterfaceChange(os::Handle notification, os::DeviceInterfaceChange* change) override;
    bool UnregisterDeviceInterfaceNotification(os::Handle notification) override;
    os::Handle CreateFile(const char16_t* path, std::uint32_t access, std::uint32_t share, bool overlapped) override;
    bool CloseHandle(os::Handle handle) override;
    bool HidD_GetAttributes(os::Handle file, os::HidAttributes* attributes) override;
    bool HidD_GetPreparsedData(os::Handle file, os::Handle* preparsed) override;
    bool HidP_GetCaps(os::Handle preparsed, os::HidCaps* caps) override;
    bool HidD_FreePreparsedData(os::Handle preparsed) override;
    bool HidD_GetManufacturerString(os::Handle file, void* buffer, std::uint32_t bytes) override;
    bool HidD_GetProductString(os::Handle file, void* buffer, std::uint32_t bytes) override;
    bool HidD_GetSerialNumberString(os::Handle file, void* buffer, std::uint32_t bytes) override;
    bool HidD_GetIndexedString(os::Handle file, std::uint32_t index, void* buffer, std::uint32_t bytes) override;
    bool HidD_GetInputReport(os::Handle file, void* buffer, std::uint32_t bytes) override;
    bool HidD_SetFeature(os::Handle file, const void* buffer, std::uint32_t bytes) override;
    bool HidD_GetFeature(os::Handle file, void* buffer, std::uint32_t bytes) override;
    // Drops the reports queued on the handle's interface that have reached the host (those of an
    // exchange still on the bus stay). The machine keeps one queue per interface, so this drops
    // what any handle of the interface would have read next.
    bool HidD_FlushQueue(os::Handle file) override;
    bool WriteFile(os::Handle file, const void* buffer, std::uint32_t bytes, std::uint32_t* written,
                   os::Overlapped* overlapped) override;
    bool ReadFile(os::Handle file, void* buffer, std::uint32_t bytes, std::uint32_t* read,
                  os::Overlapped* overlapped) override;
    bool GetOverlappedResult(os::Handle file, os::Overlapped* overlapped, std::uint32_t* transferred, bool wait) override;
    bool CancelIo(os::Handle file) override;
    bool CancelIoEx(os::Handle file, os::Overlapped* overlapped) override;
    os::Handle CreateEvent(bool manualReset, bool initialState) override;
    bool SetEvent(os::Handle event) override;
    bool ResetEvent(os::Handle event) override;
    os::Handle CreateMutex(bool initialOwner) override;
    bool ReleaseMutex(os::Handle mutex) override;
    std::uint32_t WaitForSingleObject(os::Handle object, std::uint32_t timeoutMs) override;
    void Sleep(std::uint32_t ms) override;
    bool QueryPerformanceCounter(std::int64_t* count) override;
    bool QueryPerformanceFrequency(std::int64_t* frequency) override;
    os::Handle CreateThread(std::uint32_t stackSize, os::ThreadProc proc, void* argument, std::uint32_t* threadId) override;
    bool GetVersionEx(os::OsVersion* version) override;
    std::uint32_t GetWindowsDirectory(char* buffer, std::uint32_t size) override;
    bool CreateDirectory(const char* path) override;
    int MultiByteToWideChar(const char* src, int srcLength, char16_t* dst, int dstUnits) override;
    std::uint32_t RegOpenKeyEx(std::uintptr_t root, const char* subKey, std::uint32_t access, os::Handle* key) override;
    std::uint32_t RegQueryValueEx(os::Handle key, const char* name, std::uint32_t* type, std::uint8_t* data,
                                  std::uint32_t* size) override;
    std::uint32_t RegSetValueEx(os::Handle key, const char* name, std::uint32_t type, const std::uint8_t* data,
                                std::uint32_t size) override;
    std::uint32_t RegDeleteValue(os::Handle key, const char* name) override;
    std::uint32_t RegCloseKey(os::Handle key) override;
    bool EnumerateRenderEndpoints(std::vector<os::AudioEndpoint>* endpoints) override;
    std::FILE* OpenFile(const char16_t* path, const char* mode) override;
    std::FILE* CreateNewFile(const char16_t* path) override;
    bool DeleteFile(const char16_t* path) override;
    std::FILE* OpenFileNarrow(const char* path, const char* mode) override;

    static constexpr std::int64_t kCounterFrequency = 10'000'000;  // 10 MHz

    struct State;  // the machine's inside (machine_state.h)

private:
    // nullopt: no memory file of that name; null: one that cannot be opened so (writing).
    std::optional<std::FILE*> OpenMemoryFile(const char* path, const char* mode);
    // The host form of `path` when it names something under the Windows directory and that
    // directory is held in memory; nullopt otherwise.
    std::optional<std::string> InMemoryWindowsPath(const char* path) const;
    std::FILE* OpenWindowsFile(const std::string& path, const char* mode, bool exclusive);

    std::unique_ptr<State> state_;
    // Most commands never use the Windows directory, and making and removing a folder costs a
    // short command more than its own work: it is made when first wanted.
    mutable std::once_flag windowsDirOnce_;
    mutable std::atomic<bool> windowsDirMade_{false};
    mutable std::filesystem::path windowsDir_;
};

}  // namespace quillon::sim
