// SPDX-License-Identifier: MIT
// libFuzzer target for the analysis pass of the patch engine on an object connected to nothing:
// the input (after its first byte) is the patch's lines; the first byte picks the memory type
// (bit 0: 5, else 0), the clearing option (bit 1) and the ignore table (bit 2), and bit 3 sets
// the test-mark protection.
#include <cstdint>

#include "fuzz_input.h"
#include "hid/device_base.h"
#include "hid/patch_state.h"

using namespace quillon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::Scratch scratch(".s37");
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    const std::vector<std::string> lines = fuzz::SplitLines(data + 1, size - 1);
    const std::vector<const char*> pointers = fuzz::Pointers(lines);
    ProcessPatchState().testMarkProtection = (mode & 8) ? 1 : 0;
    const std::uint32_t options = ((mode & 2) ? kPatchClearState : 0) | ((mode & 4) ? kPatchHonourIgnoreRanges : 0);
    auto* device = new DoDudurEreVozice();
    S37FileStats stats;
    device->ApplyPatch((mode & 1) ? 5 : 0, options, nullptr, pointers.data(), static_cast<std::uint32_t>(pointers.size()),
                       &stats);
    device->Destroy(kDestroyDelete);
    return 0;
}
