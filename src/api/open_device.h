// SPDX-License-Identifier: MIT
// The single open-device state of the process behind the exports: the current device, a copy of
// its primary interface record, and the discovery layer's own reference to the same object.
// Plain process-wide state without a lock: the host serialises openDevice/closeDevice with all
// other calls.
#pragma once

#include <cstdint>

#include "base/result_codes.h"
#include "hid/records.h"

namespace quillon {

class IDoDudurEreVoz;

// The device the last successful discovery produced, or none.
IDoDudurEreVoz* CurrentDevice();
// Copy of the current device's primary record (deviceType −1 while no device was opened).
const HidInterfaceInfo& CurrentInterfaceRecord();

// openDevice: closes an open device first, discovers anew and makes the result current.
ResultCode OpenCurrentDevice(std::uint16_t vendorId, std::uint16_t productId);
// closeDevice: releases both references; the device is destroyed by the second.
void CloseCurrentDevice();

}  // namespace quillon
