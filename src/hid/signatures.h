// The nine device signatures that discovery matches HID interfaces against, one per chip
// family, and the families' memory maps.
#pragma once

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

}  // namespace quillon
