// A platform backend with real files and nothing else, for the image tests, fuzzer and benchmark:
// OpenFile maps the UTF-16 path to UTF-8 and opens it with the C library. Every other service fails.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>

#include "os/os.h"

namespace quillon::testing_os {

// Turns UTF-16 paths into UTF-8 and hands them to fopen, behind the interface that the rest of the
// program uses for its platform calls. OpenFile converts the path, counts successful opens and can
// be told to start failing after a given number. Failed opens and refused handle requests go
// through Fail, which stores an error code for GetLastError. The code is kept per thread and
// shared by every instance of the class.
inline std::string Utf8(const char16_t* path) {
    std::string out;
    // A null path yields an empty string, the same as an empty path.
    for (; path && *path; ++path) {
        char32_t c = *path;
        // Joins a surrogate pair into one code point. Reading path[1] stays in bounds because the
        // current unit is not the terminator, and the increment consumes the second half so the
        // loop does not encode it again. For example 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200
        // = 0x1F600.
        if (c >= 0xD800 && c < 0xDC00 && path[1] >= 0xDC00 && path[1] < 0xE000) c = 0x10000 + ((c - 0xD800) << 10) + (*++path - 0xDC00);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // Two bytes carry 5 + 6 bits: 0xE9 becomes 0xC3 0xA9. The shift binds tighter than the
            // bitwise or, so no parentheses are needed.
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // Three bytes carry 4 + 6 + 6 bits: 0x20AC becomes 0xE2 0x82 0xAC.
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // Four bytes carry 3 + 6 + 6 + 6 bits: 0x1F600 becomes 0xF0 0x9F 0x98 0x80.
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Widens byte by byte without decoding, so the input has to be plain ASCII; the bytes of a
// multi-byte UTF-8 character would each become a unit of their own.
inline std::u16string Utf16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Only the two open calls and the last-error pair do real work. Stubs that return false leave
// their output parameters and the last error as they were.
class FileOnlyOs final : public os::Os {
public:
    std::atomic<int> opens{0};       // successful OpenFile calls
    // Compared with the running total in opens, so on an object already in use the limit is opens
    // plus the number still allowed. Zero fails every OpenFile call.
    std::atomic<int> failOpenAfter{-1};  // >= 0: that many opens succeed, the rest fail

    // The stream belongs to the caller, who closes it with fclose; nothing here keeps track of it.
    std::FILE* OpenFile(const char16_t* path, const char* mode) override {
        // Decided before the disk is touched: with a limit of 2 and two opens done, the third call
        // fails even for an existing file. The different error code tells this refusal from a
        // missing file.
        if (failOpenAfter >= 0 && opens >= failOpenAfter) return Fail<std::FILE*>(os::err::kAccessDenied, nullptr);
        std::FILE* f = std::fopen(Utf8(path).c_str(), mode);
        if (!f) return Fail<std::FILE*>(os::err::kFileNotFound, nullptr);
        ++opens;
        return f;
    }
    // Takes the path as it is, and neither counts towards opens nor obeys failOpenAfter.
    std::FILE* OpenFileNarrow(const char* path, const char* mode) override {
        std::FILE* f = std::fopen(path, mode);
        return f ? f : Fail<std::FILE*>(os::err::kFileNotFound, nullptr);
    }
    // Holds the code of the latest failure on this thread; a successful open does not reset it.
    std::uint32_t GetLastError() override { return lastError_; }
    void SetLastError(std::uint32_t e) override { lastError_ = e; }

    os::Guid HidD_GetHidGuid() override { return {}; }
    // Fails with an invalid handle, so a device search ends here before anything is enumerated.
    os::Handle SetupDiGetClassDevs(const os::Guid&) override { return No(); }
    bool SetupDiEnumDeviceInterfaces(os::Handle, const os::Guid&, std::uint32_t, os::DeviceInterfaceData*) override { return false; }
    bool SetupDiGetDeviceInterfaceDetail(os::Handle, const os::DeviceInterfaceData&, char16_t*, std::uint32_t, std::uint32_t*) override { return false; }
    bool SetupDiDestroyDeviceInfoList(os::Handle) override { return false; }
    os::Handle CreateFile(const char16_t*, std::uint32_t, std::uint32_t, bool) override { return No(); }
    bool CloseHandle(os::Handle) override { return false; }
    bool HidD_GetAttributes(os::Handle, os::HidAttributes*) override { return false; }
    bool HidD_GetPreparsedData(os::Handle, os::Handle*) override { return false; }
    bool HidP_GetCaps(os::Handle, os::HidCaps*) override { return false; }
    bool HidD_FreePreparsedData(os::Handle) override { return false; }
    bool HidD_GetManufacturerString(os::Handle, void*, std::uint32_t) override { return false; }
    bool HidD_GetProductString(os::Handle, void*, std::uint32_t) override { return false; }
    bool HidD_GetSerialNumberString(os::Handle, void*, std::uint32_t) override { return false; }
    bool HidD_GetIndexedString(os::Handle, std::uint32_t, void*, std::uint32_t) override { return false; }
    bool HidD_GetInputReport(os::Handle, void*, std::uint32_t) override { return false; }
    bool HidD_SetFeature(os::Handle, const void*, std::uint32_t) override { return false; }
    bool HidD_GetFeature(os::Handle, void*, std::uint32_t) override { return false; }
    bool WriteFile(os::Handle, const void*, std::uint32_t, std::uint32_t*, os::Overlapped*) override { return false; }
    bool ReadFile(os::Handle, void*, std::uint32_t, std::uint32_t*, os::Overlapped*) override { return false; }
    bool GetOverlappedResult(os::Handle, os::Overlapped*, std::uint32_t*, bool) override { return false; }
    bool CancelIo(os::Handle) override { return false; }
    bool CancelIoEx(os::Handle, os::Overlapped*) override { return false; }
    os::Handle CreateEvent(bool, bool) override { return No(); }
    bool SetEvent(os::Handle) override { return false; }
    bool ResetEvent(os::Handle) override { return false; }
    os::Handle CreateMutex(bool) override { return No(); }
    bool ReleaseMutex(os::Handle) override { return false; }
    // Reports a failed wait at once, whatever the timeout, so no caller blocks here.
    std::uint32_t WaitForSingleObject(os::Handle, std::uint32_t) override { return os::kWaitFailed; }
    // Returns immediately; code that polls with Sleep runs through its rounds without a pause.
    void Sleep(std::uint32_t) override {}
    bool QueryPerformanceCounter(std::int64_t*) override { return false; }
    bool QueryPerformanceFrequency(std::int64_t*) override { return false; }
    os::Handle CreateThread(std::uint32_t, os::ThreadProc, void*, std::uint32_t*) override { return No(); }
    bool GetVersionEx(os::OsVersion*) override { return false; }
    std::uint32_t GetWindowsDirectory(char*, std::uint32_t) override { return 0; }
    bool CreateDirectory(const char*) override { return false; }
    int MultiByteToWideChar(const char*, int, char16_t*, int) override { return 0; }
    // Registry calls return their error code directly instead of through GetLastError, as they do
    // on Windows.
    std::uint32_t RegOpenKeyEx(std::uintptr_t, const char*, std::uint32_t, os::Handle*) override { return os::err::kNotSupported; }
    std::uint32_t RegQueryValueEx(os::Handle, const char*, std::uint32_t*, std::uint8_t*, std::uint32_t*) override { return os::err::kNotSupported; }
    std::uint32_t RegSetValueEx(os::Handle, const char*, std::uint32_t, const std::uint8_t*, std::uint32_t) override { return os::err::kNotSupported; }
    std::uint32_t RegDeleteValue(os::Handle, const char*) override { return os::err::kNotSupported; }
    std::uint32_t RegCloseKey(os::Handle) override { return os::err::kNotSupported; }
    bool EnumerateRenderEndpoints(std::vector<os::AudioEndpoint>*) override { return false; }

private:
    // Records the error and passes the value through, so a failing call fits in one return
    // statement. Callers returning null name the type, because deduction from nullptr would give
    // std::nullptr_t.
    template <typename T>
    T Fail(std::uint32_t error, T value) {
        lastError_ = error;
        return value;
    }
    os::Handle No() { return Fail(os::err::kNotSupported, os::kInvalidHandle); }
    // One copy per thread, so a failure on one thread cannot change the code another thread is
    // about to read.
    static inline thread_local std::uint32_t lastError_ = 0;
};

}  // namespace quillon::testing_os
