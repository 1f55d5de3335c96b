// SPDX-License-Identifier: MIT
// A host application in miniature: loads Quillon.dll with LoadLibrary, resolves every export of
// include/quillon/quillon.h by name and calls each with no device open. Names the DLL does not
// export yet are listed and skipped; any other difference fails the run.
//   quillon_host.exe [path\to\Quillon.dll]
#ifndef NOMINMAX
#  define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quillon/quillon.h"

namespace {

int g_passed = 0;
int g_failed = 0;
// Export names that GetProcAddress did not find. They are printed at the end but never counted in
// g_failed, so the run can still exit 0 with names in this list.
std::vector<std::string> g_missing;

// Records the outcome and returns either way; a failed check does not end the run. Code after a
// Check must therefore guard its own pointers, as CheckVersionResource does with hasFixed and
// hasText.
void Check(bool ok, const char* name, const char* what) {
    if (ok) {
        ++g_passed;
    } else {
        ++g_failed;
        std::printf("FAIL %s: %s\n", name, what);
    }
}

HMODULE g_dll = nullptr;

// Looks a name up in g_dll, which main must have loaded first. A null result is already listed in
// g_missing, so callers just skip their checks and report nothing themselves.
template <typename Fn>
Fn Resolve(const char* name) {
    FARPROC p = ::GetProcAddress(g_dll, name);
    if (!p) {
        g_missing.push_back(name);
        std::printf("skip %s: not exported\n", name);
        return nullptr;
    }
    std::printf("call %s\n", name);
    // The detour through void (*)() is the form GCC accepts for a cast between unrelated function
    // types without a -Wcast-function-type warning.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(p));
}
// decltype only inspects the header's declaration and does not use the function, so the program
// needs no import library. The pointer type follows the header: a changed signature there changes
// the type of the call here too.
#define QUILLON_RESOLVE(name) Resolve<decltype(&name)>(#name)

std::vector<std::string> g_trace;
std::vector<std::string> g_errors;
// The number 1 here, and 2 in OnError, must match the contexts main registers. A library that
// mixes up or drops the context has its line ignored, and the Logged checks then fail.
void OnTrace(uintptr_t context, const char* line) {
    if (context == 1) g_trace.emplace_back(line);
}
void OnError(uintptr_t context, const char* line) {
    if (context == 2) g_errors.emplace_back(line);
}
// Searches both channels for a substring, so a check built on it proves that a line was written,
// not whether it came as a trace or as an error.
bool Logged(const char* text) {
    for (const std::string& line : g_trace) {
        if (line.find(text) != std::string::npos) return true;
    }
    for (const std::string& line : g_errors) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// A text reader with no device must answer non-zero and leave the buffer as it was.
void CheckReader(const char* name, uint32_t (*reader)(quillon_char16*, int32_t)) {
    if (!reader) return;
    quillon_char16 buffer[64];
    // A non-zero filler makes even a lone terminator written to buffer[0] show up as a change.
    for (quillon_char16& c : buffer) c = 0x2A;
    Check(reader(buffer, 64) == 3, name, "expected 3 with no device open");
    bool untouched = true;
    for (quillon_char16 c : buffer) untouched = untouched && c == 0x2A;
    Check(untouched, name, "buffer written with no device open");
}

// Carries the function pointer into the second thread and its answers back out. It lives on main's
// stack.
struct StatusProbe {
    uint32_t (*read)(uint16_t*);
    uint16_t status[2];
    uint32_t total;
    uint32_t totalWithoutStatus;
};

// Calls the status reader from a thread that has made no other library call, so an answer tied to
// the calling thread would show. The second call passes null to show that the returned total does
// not depend on the array.
DWORD WINAPI ReadStatusElsewhere(LPVOID p) {
    auto* probe = static_cast<StatusProbe*>(p);
    probe->total = probe->read(probe->status);
    probe->totalWithoutStatus = probe->read(nullptr);
    return 0;
}

// The DLL's own version resource: "1.0.60.63" in the fixed part and in the strings.
void CheckVersionResource(const wchar_t* path) {
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path, &ignored);
    Check(size > 0, "version resource", "no version information");
    if (!size) return;
    std::vector<unsigned char> info(size);
    if (!::GetFileVersionInfoW(path, 0, size, info.data())) {
        Check(false, "version resource", "GetFileVersionInfoW failed");
        return;
    }
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    const bool hasFixed = ::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize) && fixed;
    // Each 32-bit half packs two numbers, the first in the high word: 1.0 is 0x00010000 and 60.63
    // is 0x003C003F. hasFixed comes first because fixed may be null.
    Check(hasFixed && fixed->dwFileVersionMS == ((1u << 16) | 0u) && fixed->dwFileVersionLS == ((60u << 16) | 63u),
          "version resource", "file version is not 1.0.60.63");
    wchar_t* text = nullptr;
    UINT textSize = 0;
    // The path names one language and code page block; the same string stored under another block
    // would not be found. The returned pointer points into info, so info has to outlive its use.
    const bool hasText = ::VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\FileVersion",
                                          reinterpret_cast<void**>(&text), &textSize) && text;
    Check(hasText && std::wstring(text) == L"1.0.60.63", "version resource", "FileVersion text is not 1.0.60.63");
}

}  // namespace

int main(int argc, char** argv) {
    std::wstring path = L"Quillon.dll";
    if (argc > 1) {
        path.assign(argv[1], argv[1] + std::strlen(argv[1]));
    } else {
        wchar_t self[MAX_PATH] = {};
        const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring dir(self, n);
        const size_t slash = dir.find_last_of(L"\\/");
        if (slash != std::wstring::npos) path = dir.substr(0, slash + 1) + L"Quillon.dll";
    }
    g_dll = ::LoadLibraryW(path.c_str());
    if (!g_dll) {
        std::printf("FAIL LoadLibrary: error %lu\n", ::GetLastError());
        return 1;
    }
    CheckVersionResource(path.c_str());

    const auto setLogCallbacks = QUILLON_RESOLVE(QuillonSetLogCallbacks);
    const auto setLogMask = QUILLON_RESOLVE(QuillonSetLogMask);
    if (setLogCallbacks) setLogCallbacks(&OnTrace, 1, &OnError, 2);
    if (setLogMask) {
        Check(setLogMask(0xFF) == 0xE7, "QuillonSetLogMask", "default mask is not 0xE7");
        Check(setLogMask(0xFF) == 0xFF, "QuillonSetLogMask", "mask not kept");
    }

    // The DLL's own version text is the header's, and the version resource's.
    if (const auto version = QUILLON_RESOLVE(QuillonGetVersion))
        Check(version() && std::strcmp(version(), QUILLON_VERSION_STRING) == 0, "QuillonGetVersion",
              "not the header's QUILLON_VERSION_STRING");

    if (const auto message = QUILLON_RESOLVE(QuillonResultMessage))
        Check(std::strcmp(message(12), "Invalid parameter") == 0, "QuillonResultMessage", "wrong text for 12");

    // Discovery on a machine without the headset.
    if (const auto open = QUILLON_RESOLVE(openDevice)) {
        Check(open(0, 0) == 3, "openDevice", "expected 3 (device not found)");
        if (setLogCallbacks) {
            Check(Logged("Requested Divovare HID Audio device is not found"), "openDevice",
                  "no \"Requested Divovare HID Audio device is not found\" line");
            Check(Logged("====== Lib Version: 1.0.60.63"), "openDevice", "no library version line");
        }
        Check(open(0x1209, 0x0001) == 3, "openDevice", "expected 3 for a given vendor and product");
    }
    const auto close = QUILLON_RESOLVE(closeDevice);
    if (close) Check(close() == 0, "closeDevice", "expected 0");

    CheckReader("ReadManufacturer", QUILLON_RESOLVE(ReadManufacturer));
    CheckReader("ReadProductString", QUILLON_RESOLVE(ReadProductString));
    CheckReader("ReadDeviceSN", QUILLON_RESOLVE(ReadDeviceSN));
    CheckReader("ReadUSBVersion", QUILLON_RESOLVE(ReadUSBVersion));
    CheckReader("ReadFirmwareVersion", QUILLON_RESOLVE(ReadFirmwareVersion));

    if (const auto f = QUILLON_RESOLVE(SetANCStatus)) Check(f(1) == 3, "SetANCStatus", "expected 3");
    if (const auto f = QUILLON_RESOLVE(SetAFStatus)) Check(f(1) == 3, "SetAFStatus", "expected 3");
    if (const auto f = QUILLON_RESOLVE(SetEQProfile)) Check(f(1) == 3, "SetEQProfile", "expected 3");
    if (const auto f = QUILLON_RESOLVE(GetEQProfile)) Check(f() == 0, "GetEQProfile", "expected 0");
    if (const auto f = QUILLON_RESOLVE(SetANC)) Check(f(1) == 3, "SetANC", "expected 3");
    if (const auto f = QUILLON_RESOLVE(GetANC)) Check(f() == 0, "GetANC", "expected 0");
    if (const auto f = QUILLON_RESOLVE(SetSideTone)) Check(f(1) == 3, "SetSideTone", "expected 3");
    if (const auto f = QUILLON_RESOLVE(GetSideTone)) Check(f() == 0, "GetSideTone", "expected 0");
    if (const auto f = QUILLON_RESOLVE(SetVoicePrompt)) Check(f(1) == 3, "SetVoicePrompt", "expected 3");
    if (const auto f = QUILLON_RESOLVE(GetVoicePrompt)) Check(f() == 0, "GetVoicePrompt", "expected 0");
    if (const auto f = QUILLON_RESOLVE(ResetDevice)) Check(f() == 3, "ResetDevice", "expected 3");
    // With no device current nothing is upgraded: "Device not found" (3), not a success.
    if (const auto f = QUILLON_RESOLVE(UpgradeFirmware)) Check(f("C:\\no-such\\fw.sfs") == 3, "UpgradeFirmware", "expected 3");

    if (const auto read = QUILLON_RESOLVE(ReadUpdateStatus)) {
        StatusProbe probe{read, {0xFFFF, 0xFFFF}, 0xFFFFFFFFu, 0xFFFFFFFFu};
        HANDLE thread = ::CreateThread(nullptr, 0, &ReadStatusElsewhere, &probe, 0, nullptr);
        Check(thread != nullptr, "ReadUpdateStatus", "no second thread");
        if (thread) {
            Check(::WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0, "ReadUpdateStatus", "thread did not end");
            ::CloseHandle(thread);
            Check(probe.total == 0 && probe.status[0] == 0 && probe.status[1] == 0, "ReadUpdateStatus",
                  "expected 0 % and 0 errors before any upgrade");
            Check(probe.totalWithoutStatus == 0, "ReadUpdateStatus", "null status changed the answer");
        }
    }

    if (close) {
        Check(close() == 0, "closeDevice", "second close not 0");
    }
    if (setLogCallbacks) setLogCallbacks(nullptr, 0, nullptr, 0);
    Check(::FreeLibrary(g_dll) != FALSE, "FreeLibrary", "unload failed");

    if (!g_missing.empty()) {
        std::printf("not exported yet (%zu):", g_missing.size());
        for (const std::string& name : g_missing) std::printf(" %s", name.c_str());
        std::printf("\n");
    }
    std::printf("host: %d passed, %d failed, %zu skipped\n", g_passed, g_failed, g_missing.size());
    return g_failed == 0 ? 0 : 1;
}
