// SPDX-License-Identifier: MIT
#include "chips/patch_header.h"

#include "hid/patch_state.h"

namespace quillon {

ResultCode ApplyPatchHoldingHeader(IDoDudurEreVoz& device, std::uint32_t options, bool honourRanges,
                                   const char16_t* path, void* record, PatchHeaderByte* header) {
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
        if (header) {
            header->byte = state.imageHoldsHeader ? std::optional(state.image[0]) : std::nullopt;
            header->kept = honourRanges && analysed.Covers(kHeaderAddress);
        }
    }
    return rc;
}

}  // namespace quillon
