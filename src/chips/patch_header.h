// SPDX-License-Identifier: MIT
// The EEPROM header's first byte during a patch write. A patch image carries its own header, and
// written in passing it would make a half-written EEPROM read as a valid layout; so the byte is
// held back while the patch is written and the family's patch writes it last.
#pragma once

#include <cstdint>
#include <optional>

#include "base/result_codes.h"
#include "hid/device.h"

namespace quillon {

// What the patch holds for the header's first byte.
struct PatchHeaderByte {
    std::optional<std::uint8_t> byte;  // the patch's own byte for address 0, if it has one
    bool kept = false;                 // the honoured ranges keep address 0 as the EEPROM has it
};

// ApplyPatch on the EEPROM (memory type 0) with `options`. `honourRanges`: the ranges the
// analysis recorded are kept (option 0x20 is passed); otherwise none of them counts. With
// option 0x01 byte 0 is left out besides (the ignore table is as before afterwards), and
// `header` (when given) tells what the patch holds for it.
ResultCode ApplyPatchHoldingHeader(IDoDudurEreVoz& device, std::uint32_t options, bool honourRanges,
                                   const char16_t* path, void* record, PatchHeaderByte* header);

}  // namespace quillon
