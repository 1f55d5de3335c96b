// SPDX-License-Identifier: MIT
// The Windows SDK headers the Win32 backend needs, included in one place. The SDK's A/W macros
// share names with members of `os::Os` (CreateFile, CreateEvent, RegOpenKeyEx, ...), so they are
// removed here and the backend calls the W or A function by its full name. Include this after
// "os/os.h" and before any other header that may pull in <windows.h>.
#pragma once

#ifndef _WIN32
#  error "windows_api.h is for Windows builds only"
#endif

#ifndef NOMINMAX
#  define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif

#include <windows.h>
#include <objbase.h>
#include <setupapi.h>
#include <cfgmgr32.h>
#include <mmdeviceapi.h>
#include <propidl.h>
#include <propsys.h>
// The HID headers carry no C++ linkage block of their own.
extern "C" {
#include <hidsdi.h>
}

#undef CreateFile
#undef CreateEvent
#undef CreateMutex
#undef CreateDirectory
#undef DeleteFile
#undef GetVersionEx
#undef GetWindowsDirectory
#undef RegOpenKeyEx
#undef RegQueryValueEx
#undef RegSetValueEx
#undef RegDeleteValue
#undef SetupDiGetClassDevs
#undef SetupDiGetDeviceInterfaceDetail
