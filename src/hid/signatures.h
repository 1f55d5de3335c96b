// SPDX-License-Identifier: MIT
// The nine device signatures that discovery matches HID interfaces against, one per chip
// family, and the families' memory maps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hid/records.h"

namespace quillon {

inline constexpr int kDeviceSignatureCount = 9;

// Tested in index order; the index is the DeviceType.
extern const DeviceSignature kDeviceSignatures[kDeviceSignatureCount];

// USB string index that carries the firmware name prefix.
inline constexpr std::uint32_t kFirmwareNameStringIndex = 41;

// Usage page that every row also accepts in place of its own (consumer control).
inline constexpr std::uint16_t kConsumerUsagePage = 0x000C;

// Row of a DeviceType, or none outside 0..8.
const DeviceSignature* FindSignature(DeviceType type);

// The interface's capabilities fit the row: its usage page (or the consumer page), usage and the
// three report lengths.
bool SignatureCapsMatch(const DeviceSignature& row, const os::HidCaps& caps);
// The firmware name fits the row: `name` (USB string 41, NUL-terminated, at most `units` units)
// begins with the row's prefix, case-sensitive; with no name (null) only a row that does not
// require one fits.
bool SignatureNameMatch(const DeviceSignature& row, const char16_t* name, std::size_t units);

}  // namespace quillon
