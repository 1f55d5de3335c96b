// SPDX-License-Identifier: MIT
// The layout-aware EEPROM patch of the 3/6-byte-report families (VU20562, ZO2076v): the patch
// analysed, checked against the EEPROM's size and the family, the serial number protected or the
// layout fields initialised by what the EEPROM and the patch carry, and the header held at 0xFF
// while the patch is written.
#pragma once

#include <cstdint>

#include "base/result_codes.h"
#include "hid/device.h"

namespace quillon {

// Where the two families differ.
struct LayoutPatchRules {
    std::uint32_t deviceType;         // the patch's device type the family takes
    std::uint32_t eepromLastAddress;  // `lastAddress` of the device's EEPROM memory type
    bool prepareBeforeWrite;          // EepromPrepareForPatch before the size checks of a write
    bool protectNeedsSealBit;         // bit 0 of the application status takes part in protection
    bool protectComparesProduct;      // the product ID takes part as well as the vendor ID
    bool writeSizeCode;               // byte 1 gets the current EEPROM size's code after the patch
};

// EepromPatch by those rules: options 0 analyse (statistics into `record`), bit 0 write, bit 1
// verify (alone: compare only). `record` is an S37FileStats for options 0, else a TransferStatus.
ResultCode LayoutAwareEepromPatch(IDoDudurEreVoz& device, const LayoutPatchRules& rules, std::uint32_t options,
                                  const char16_t* path, void* record);

}  // namespace quillon
