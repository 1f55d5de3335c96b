// SPDX-License-Identifier: MIT
// A backend that hands every call to another one unchanged: the base of decorators that change
// or watch a few calls (the HID trace, a view of the machine that shows one accessory only).
// The inner backend must outlive the decorator.
#pragma once

#include "os/os.h"

namespace quillon::os {

// Wraps one Os inside another: each override passes its arguments to the same method of the
// wrapped backend and returns what that gives, with no state beyond the reference. A subclass
// overrides the calls it wants to change or watch and reaches the real work through inner_ or the
// base method. Handles, Overlapped pointers and buffers pass through untranslated, so they mean
// the same to the decorator and to the inner backend. Calls that the inner backend makes on itself
// do not come back through the decorator.
class ForwardingOs : public Os {
public:
    // Takes a reference, so there is no null state and nothing is owned. Decorators can be stacked
    // by passing one ForwardingOs as the inner backend of another.
    explicit ForwardingOs(Os& inner) : inner_(inner) {}
    Os& Inner() { return inner_; }

    // The error is read from the inner backend, which is the one that set it. An override that
    // makes further inner calls after a failed one may change what its caller reads here, unless
    // it puts the earlier value back with SetLastError.
    std::uint32_t GetLastError() override { return inner_.GetLastError(); }
    void SetLastError(std::uint32_t error) override { inner_.SetLastError(error); }
    Guid HidD_GetHidGuid() override { return inner_.HidD_GetHidGuid(); }
    Handle SetupDiGetClassDevs(const Guid& classGuid) override { return inner_.SetupDiGetClassDevs(classGuid); }
    // Callers walk index upwards from 0 until this returns false. A decorator that hides
    // interfaces has to renumber index here, yet keep the data as the inner backend filled it in,
    // because the detail call hands it back.
    bool SetupDiEnumDeviceInterfaces(Handle set, const Guid& classGuid, std::uint32_t index,
                                     DeviceInterfaceData* data) override {
        return inner_.SetupDiEnumDeviceInterfaces(set, classGuid, index, data);
    }
    bool SetupDiGetDeviceInterfaceDetail(Handle set, const DeviceInterfaceData& data, char16_t* path,
                                         std::uint32_t pathBytes, std::uint32_t* requiredBytes) override {
        return inner_.SetupDiGetDeviceInterfaceDetail(set, data, path, pathBytes, requiredBytes);
    }
    bool SetupDiDestroyDeviceInfoList(Handle set) override { return inner_.SetupDiDestroyDeviceInfoList(set); }
    Handle RegisterDeviceInterfaceNotification(const Guid& classGuid, Handle event) override {
        return inner_.RegisterDeviceInterfaceNotification(classGuid, event);
    }
    bool GetDeviceInterfaceChange(Handle notification, DeviceInterfaceChange* change) override {
        return inner_.GetDeviceInterfaceChange(notification, change);
    }
    bool UnregisterDeviceInterfaceNotification(Handle notification) override {
        return inner_.UnregisterDeviceInterfaceNotification(notification);
    }
    // The handle made here comes back in later calls, CloseHandle among them. An override that
    // returns a handle of its own must also override the calls that take it, since the inner
    // backend can look up only handles it gave out.
    Handle CreateFile(const char16_t* path, std::uint32_t access, std::uint32_t share, bool overlapped) override {
        return inner_.CreateFile(path, access, share, overlapped);
    }
    bool CloseHandle(Handle handle) override { return inner_.CloseHandle(handle); }
    bool HidD_GetAttributes(Handle file, HidAttributes* attributes) override {
        return inner_.HidD_GetAttributes(file, attributes);
    }
    bool HidD_GetPreparsedData(Handle file, Handle* preparsed) override {
        return inner_.HidD_GetPreparsedData(file, preparsed);
    }
    bool HidP_GetCaps(Handle preparsed, HidCaps* caps) override { return inner_.HidP_GetCaps(preparsed, caps); }
    bool HidD_FreePreparsedData(Handle preparsed) override { return inner_.HidD_FreePreparsedData(preparsed); }
    bool HidD_GetManufacturerString(Handle file, void* buffer, std::uint32_t bytes) override {
        return inner_.HidD_GetManufacturerString(file, buffer, bytes);
    }
    bool HidD_GetProductString(Handle file, void* buffer, std::uint32_t bytes) override {
        return inner_.HidD_GetProductString(file, buffer, bytes);
    }
    bool HidD_GetSerialNumberString(Handle file, void* buffer, std::uint32_t bytes) override {
        return inner_.HidD_GetSerialNumberString(file, buffer, bytes);
    }
    bool HidD_GetIndexedString(Handle file, std::uint32_t index, void* buffer, std::uint32_t bytes) override {
        return inner_.HidD_GetIndexedString(file, index, buffer, bytes);
    }
    bool HidD_GetInputReport(Handle file, void* buffer, std::uint32_t bytes) override {
        return inner_.HidD_GetInputReport(file, buffer, bytes);
    }
    bool HidD_SetFeature(Handle file, const void* buffer, std::uint32_t bytes) override {
        return inner_.HidD_SetFeature(file, buffer, bytes);
    }
    bool HidD_GetFeature(Handle file, void* buffer, std::uint32_t bytes) override {
        return inner_.HidD_GetFeature(file, buffer, bytes);
    }
    bool HidD_FlushQueue(Handle file) override { return inner_.HidD_FlushQueue(file); }
    bool WriteFile(Handle file, const void* buffer, std::uint32_t bytes, std::uint32_t* written,
                   Overlapped* overlapped) override {
        return inner_.WriteFile(file, buffer, bytes, written, overlapped);
    }
    // With the Linux backend the buffer may be filled after this has returned: false with
    // kIoPending leaves the read in flight. An override must then not substitute a buffer or an
    // Overlapped from its own stack frame, and it can look at the data only once the read has
    // completed.
    bool ReadFile(Handle file, void* buffer, std::uint32_t bytes, std::uint32_t* read,
                  Overlapped* overlapped) override {
        return inner_.ReadFile(file, buffer, bytes, read, overlapped);
    }
    bool GetOverlappedResult(Handle file, Overlapped* overlapped, std::uint32_t* transferred, bool wait) override {
        return inner_.GetOverlappedResult(file, overlapped, transferred, wait);
    }
    bool CancelIo(Handle file) override { return inner_.CancelIo(file); }
    bool CancelIoEx(Handle file, Overlapped* overlapped) override { return inner_.CancelIoEx(file, overlapped); }
    Handle CreateEvent(bool manualReset, bool initialState) override {
        return inner_.CreateEvent(manualReset, initialState);
    }
    bool SetEvent(Handle event) override { return inner_.SetEvent(event); }
    bool ResetEvent(Handle event) override { return inner_.ResetEvent(event); }
    Handle CreateMutex(bool initialOwner) override { return inner_.CreateMutex(initialOwner); }
    bool ReleaseMutex(Handle mutex) override { return inner_.ReleaseMutex(mutex); }
    // A wait can also finish I/O: the Linux backend fetches the reports of reads bound to an event
    // while it waits for that event.
    std::uint32_t WaitForSingleObject(Handle object, std::uint32_t timeoutMs) override {
        return inner_.WaitForSingleObject(object, timeoutMs);
    }
    void Sleep(std::uint32_t ms) override { inner_.Sleep(ms); }
    bool QueryPerformanceCounter(std::int64_t* count) override { return inner_.QueryPerformanceCounter(count); }
    bool QueryPerformanceFrequency(std::int64_t* frequency) override {
        return inner_.QueryPerformanceFrequency(frequency);
    }
    // Both proc and argument go through unwrapped, so the new thread uses whichever backend the
    // argument leads it to, not necessarily the decorator.
    Handle CreateThread(std::uint32_t stackSize, ThreadProc proc, void* argument, std::uint32_t* threadId) override {
        return inner_.CreateThread(stackSize, proc, argument, threadId);
    }
    bool GetVersionEx(OsVersion* version) override { return inner_.GetVersionEx(version); }
    std::uint32_t GetWindowsDirectory(char* buffer, std::uint32_t size) override {
        return inner_.GetWindowsDirectory(buffer, size);
    }
    bool CreateDirectory(const char* path) override { return inner_.CreateDirectory(path); }
    int MultiByteToWideChar(const char* src, int srcLength, char16_t* dst, int dstUnits) override {
        return inner_.MultiByteToWideChar(src, srcLength, dst, dstUnits);
    }
    std::uint32_t RegOpenKeyEx(std::uintptr_t root, const char* subKey, std::uint32_t access, Handle* key) override {
        return inner_.RegOpenKeyEx(root, subKey, access, key);
    }
    std::uint32_t RegQueryValueEx(Handle key, const char* name, std::uint32_t* type, std::uint8_t* data,
                                  std::uint32_t* size) override {
        return inner_.RegQueryValueEx(key, name, type, data, size);
    }
    std::uint32_t RegSetValueEx(Handle key, const char* name, std::uint32_t type, const std::uint8_t* data,
                                std::uint32_t size) override {
        return inner_.RegSetValueEx(key, name, type, data, size);
    }
    std::uint32_t RegDeleteValue(Handle key, const char* name) override { return inner_.RegDeleteValue(key, name); }
    std::uint32_t RegCloseKey(Handle key) override { return inner_.RegCloseKey(key); }
    bool EnumerateRenderEndpoints(std::vector<AudioEndpoint>* endpoints) override {
        return inner_.EnumerateRenderEndpoints(endpoints);
    }
    // The Linux backend's OpenFile continues in its own OpenFileNarrow, not in the override below,
    // so a decorator that wants to see each opened file has to override both.
    std::FILE* OpenFile(const char16_t* path, const char* mode) override { return inner_.OpenFile(path, mode); }
    std::FILE* OpenFileNarrow(const char* path, const char* mode) override {
        return inner_.OpenFileNarrow(path, mode);
    }
    std::FILE* CreateNewFile(const char16_t* path) override { return inner_.CreateNewFile(path); }
    bool DeleteFile(const char16_t* path) override { return inner_.DeleteFile(path); }

protected:
    // Protected so that an override can call the wrapped backend directly; calling its own virtual
    // method instead would recurse without end.
    Os& inner_;
};

}  // namespace quillon::os
