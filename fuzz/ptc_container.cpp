// SPDX-License-Identifier: MIT
// libFuzzer target for the PTC container: the input (after its first byte) is a container file,
// split into the simulated machine's TEMP folder and analysed. The first byte: bit 0 asks for
// the output path (and so consults the device, which is connected to nothing), bit 1 sets the
// option that takes both partitions.
#include <cstdint>

#include "firmware/ptc_container.h"
#include "fuzz_input.h"
#include "hid/device_base.h"
#include "hid/patch_state.h"

using namespace quillon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::Scratch scratch(".xptc");
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    if (!scratch.Write(data + 1, size - 1)) return 0;
    auto* device = new DoDudurEreVozice();
    {
        ScopedTemporaryPatchFiles temporaries;
        char16_t split[kPatchPathUnits] = {};
        SplitPtcContainer(*device, scratch.path.c_str(), split, (mode & 2) ? 0x80 : 0, (mode & 1) != 0);
        S37FileStats stats;
        char16_t output[kPatchPathUnits] = {};
        device->ReadPatchFileInfo(scratch.path.c_str(), &stats, 0, (mode & 1) ? output : nullptr);
    }
    if (!ProcessPatchState().temporaryFiles.empty()) __builtin_trap();  // every split file removed
    device->Destroy(kDestroyDelete);
    return 0;
}
