// SPDX-License-Identifier: MIT
// The one place that knows every device class: creation of the object of the chip family that
// discovery matched (it is discovery's DeviceFactory).
#pragma once

#include <cstdint>

#include "hid/records.h"

namespace quillon {

class IDoDudurEreVoz;

// Creates the object of the class for `type` (refCount 1), which takes over the record's handles
// and path. Returns none when the object cannot be created (the record is then still the caller's).
IDoDudurEreVoz* CreateDeviceObject(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record);

}  // namespace quillon
