// SPDX-License-Identifier: MIT
// Shared helpers of the Win32 backend tests: they run against the real system (Wine in CI) and
// set up their fixtures (pipes, registry keys) with the system's own calls.
#pragma once

#include "os/os.h"
#include "os/win32/windows_api.h"

#include <gtest/gtest.h>

#include <string>

namespace quillon::os::testing {

inline Os& Backend() { return Native(); }

// A name no other test process uses at the same time.
inline std::string UniqueName(const char* stem) {
    static unsigned counter = 0;
    return std::string(stem) + "-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter);
}

inline std::u16string Utf16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

inline std::string WindowsDirectory() {
    char buffer[MAX_PATH + 1] = {};
    const UINT n = ::GetWindowsDirectoryA(buffer, sizeof(buffer));
    return std::string(buffer, n < sizeof(buffer) ? n : 0);
}

}  // namespace quillon::os::testing
