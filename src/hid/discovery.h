// SPDX-License-Identifier: MIT
// Discovery of the accessory among the machine's HID interfaces: matching against the signature
// table, opening the matched interface and the further interfaces of the same USB device, and
// creating the device object of the matching chip family.
#pragma once

#include <cstdint>

#include "base/result_codes.h"
#include "hid/records.h"
#include "quillon/quillon_version.h"

namespace quillon {

class IDoDudurEreVoz;

// Makes the device object of the chip family that discovery matched (refCount 1), taking over the
// record's handles and path; none when it cannot, and the record is then still the caller's.
using DeviceFactory = IDoDudurEreVoz* (*)(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record);

// Version of this library as the discovery log line shows it.
inline constexpr const char* kLibraryVersionText = QUILLON_VERSION_STRING;  // project() in CMakeLists.txt

// `create` makes the object of the matched family. typeFilter: -1 any family, 0..8 only that DeviceType; vendorId/productId: 0 accepts any.
// Returns the device object with two references (one for the discovery layer, one for the
// caller), or none. *code is 0 when a device was created and nothing failed afterwards; a device
// created before a later failure (a seventh interface: 5; the enumeration clean-up: 2) is
// returned together with that code.
IDoDudurEreVoz* Connect(DeviceFactory create, std::int32_t typeFilter, std::uint16_t vendorId, std::uint16_t productId,
                        ResultCode* code);

}  // namespace quillon
