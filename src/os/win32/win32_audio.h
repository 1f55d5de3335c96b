// SPDX-License-Identifier: MIT
// Core Audio part of the Win32 backend.
#pragma once

#include <vector>

#include "os/os.h"

namespace quillon::os::win32 {

// All render endpoints in every state with their device-id text and form factor; COM is
// initialised on the calling thread for the call only.
bool EnumerateRenderEndpoints(std::vector<AudioEndpoint>* endpoints);

}  // namespace quillon::os::win32
