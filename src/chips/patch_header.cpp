// SPDX-License-Identifier: MIT
#include "chips/patch_header.h"

#include "hid/patch_state.h"

namespace quillon {

ResultCode ApplyPatchHoldingHeader(IDoDudurEreVoz& device, std::uint32_t options, bool honourRanges,
                                   const char16_t* path, void* record, std::optional<std::uint8_t>* patchByte) {
    constexpr std::uint32_t kHeaderAddress = 0;
    PatchState& state = ProcessPatchState();
    IgnoreRangeTable& ranges = state.ignoreRanges;
    const IgnoreRangeTable analysed = ranges;
    const bool write = (options & kPatchWrite) != 0;
    std::uint32_t patchOptions = options | (honourRanges ? kPatchHonourIgnoreRanges : 0);
    if (write) {
        if (!honourRanges) ranges.Clear();
        if (!ranges.Covers(kHeaderAddress)) ranges.Add(kHeaderAddress, 1, 0);
        patchOptions |= kPatchHonourIgnoreRanges;
    }
    const ResultCode rc = device.ApplyPatch(0, patchOptions, path, nullptr, 0, record);
    if (write) {
        ranges = analysed;
        const bool keptAnyway = honourRanges && analysed.Covers(kHeaderAddress);
        if (patchByte) *patchByte = state.imageHoldsHeader && !keptAnyway ? std::optional(state.image[0]) : std::nullopt;
    }
    return rc;
}

}  // namespace quillon
