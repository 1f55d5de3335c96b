// Native backend for Linux. Until the hidraw backend is complete it only keeps the thread's last
// error and refuses every other service with ERROR_NOT_SUPPORTED, so discovery finds no device.
#include "os/os.h"

namespace quillon::os {
namespace {

thread_local std::uint32_t t_lastError = 0;

class UnsupportedOs final : public Os {
    bool Fail() { t_lastError = err::kNotSupported; return false; }
    Handle FailHandle() { t_lastError = err::kNotSupported; return kInvalidHandle; }

public:
    std::uint32_t GetLastError() override { return t_lastError; }
    void SetLastError(std::uint32_t e) override { t_lastError = e; }
    Guid HidD_GetHidGuid() override { return {}; }
    Handle SetupDiGetClassDevs(const Guid&) override { return FailHandle(); }
    bool SetupDiEnumDeviceInterfaces(Handle, const Guid&, std::uint32_t, DeviceInterfaceData*) override { return Fail(); }
    bool SetupDiGetDeviceInterfaceDetail(Handle, const DeviceInterfaceData&, char16_t*, std::uint32_t, std::uint32_t*) override { return Fail(); }
    bool SetupDiDestroyDeviceInfoList(Handle) override { return Fail(); }
    Handle CreateFile(const char16_t*, std::uint32_t, std::uint32_t, bool) override { return FailHandle(); }
    bool CloseHandle(Handle) override { return Fail(); }
    bool HidD_GetAttributes(Handle, HidAttributes*) override { return Fail(); }
    bool HidD_GetPreparsedData(Handle, Handle*) override { return Fail(); }
    bool HidP_GetCaps(Handle, HidCaps*) override { return Fail(); }
    bool HidD_FreePreparsedData(Handle) override { return Fail(); }
    bool HidD_GetManufacturerString(Handle, void*, std::uint32_t) override { return Fail(); }
    bool HidD_GetProductString(Handle, void*, std::uint32_t) override { return Fail(); }
    bool HidD_GetSerialNumberString(Handle, void*, std::uint32_t) override { return Fail(); }
    bool HidD_GetIndexedString(Handle, std::uint32_t, void*, std::uint32_t) override { return Fail(); }
    bool HidD_GetInputReport(Handle, void*, std::uint32_t) override { return Fail(); }
    bool HidD_SetFeature(Handle, const void*, std::uint32_t) override { return Fail(); }
    bool HidD_GetFeature(Handle, void*, std::uint32_t) override { return Fail(); }
    bool WriteFile(Handle, const void*, std::uint32_t, std::uint32_t*, Overlapped*) override { return Fail(); }
    bool ReadFile(Handle, void*, std::uint32_t, std::uint32_t*, Overlapped*) override { return Fail(); }
    bool GetOverlappedResult(Handle, Overlapped*, std::uint32_t*, bool) override { return Fail(); }
    bool CancelIo(Handle) override { return Fail(); }
    bool CancelIoEx(Handle, Overlapped*) override { return Fail(); }
    Handle CreateEvent(bool, bool) override { return FailHandle(); }
    bool SetEvent(Handle) override { return Fail(); }
    bool ResetEvent(Handle) override { return Fail(); }
    Handle CreateMutex(bool) override { return FailHandle(); }
    bool ReleaseMutex(Handle) override { return Fail(); }
    std::uint32_t WaitForSingleObject(Handle, std::uint32_t) override { Fail(); return kWaitFailed; }
    void Sleep(std::uint32_t) override {}
    bool QueryPerformanceCounter(std::int64_t*) override { return Fail(); }
    bool QueryPerformanceFrequency(std::int64_t*) override { return Fail(); }
    Handle CreateThread(std::uint32_t, ThreadProc, void*, std::uint32_t*) override { return FailHandle(); }
    bool GetVersionEx(OsVersion*) override { return Fail(); }
    std::uint32_t GetWindowsDirectory(char*, std::uint32_t) override { Fail(); return 0; }
    bool CreateDirectory(const char*) override { return Fail(); }
    int MultiByteToWideChar(const char*, int, char16_t*, int) override { Fail(); return 0; }
    std::uint32_t RegOpenKeyEx(std::uintptr_t, const char*, std::uint32_t, Handle*) override { return err::kNotSupported; }
    std::uint32_t RegQueryValueEx(Handle, const char*, std::uint32_t*, std::uint8_t*, std::uint32_t*) override { return err::kNotSupported; }
    std::uint32_t RegSetValueEx(Handle, const char*, std::uint32_t, const std::uint8_t*, std::uint32_t) override { return err::kNotSupported; }
    std::uint32_t RegDeleteValue(Handle, const char*) override { return err::kNotSupported; }
    std::uint32_t RegCloseKey(Handle) override { return err::kNotSupported; }
    bool EnumerateRenderEndpoints(std::vector<AudioEndpoint>*) override { return Fail(); }
    std::FILE* OpenFile(const char16_t*, const char*) override { Fail(); return nullptr; }
    std::FILE* OpenFileNarrow(const char*, const char*) override { Fail(); return nullptr; }
};

}  // namespace

Os& Native() {
    static UnsupportedOs os;
    return os;
}

}  // namespace quillon::os
