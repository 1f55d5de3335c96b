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

// ApplyPatch on the EEPROM (memory type 0) with `options`. `honourRanges`: the ranges the
// analysis recorded are kept (option 0x20 is passed); otherwise none of them counts. With
// option 0x01 byte 0 is left out besides (the ignore table is as before afterwards), and
// `patchByte` receives the byte the patch would have written there, if it would have.
ResultCode ApplyPatchHoldingHeader(IDoDudurEreVoz& device, std::uint32_t options, bool honourRanges,
                                   const char16_t* path, void* record, std::optional<std::uint8_t>* patchByte);

}  // namespace quillon
