// SPDX-License-Identifier: MIT
// libFuzzer target: a whole download of fuzzed Tahiti bootloader and image files (input form:
// tahiti_input.h) into the simulated part behind the simulated headset. The files are memory
// files of the machine. Checked: no crash, an end (the simulated clock makes waits instant), and
// success only when the part verified and started the image.
// fuzz-options: -max_len=8192
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/device_factory.h"
#include "cape/tahiti_device.h"
#include "cape/va20805.h"
#include "hid/discovery.h"
#include "sim/machine.h"
#include "sim/models/cape_headset.h"
#include "sim/models/tahiti_part.h"
#include "fuzz_input.h"
#include "tahiti_input.h"

using namespace quillon;

namespace {

// One machine, headset and connected device serve every input, as a host that downloads again
// and again: each download resets the part into its boot ROM first, so its ROM, loader and
// message state start afresh; its flash keeps what earlier downloads wrote where this one does
// not erase, as a real part's does, and the check (success only with a verified, started image)
// holds whatever it holds. The busy-wait millisecond of the command polls is one counter read.
struct Setup {
    const std::string bootFile = "memory:loader.bin", imageFile = "memory:image.img";
    const std::u16string bootPath = std::u16string(bootFile.begin(), bootFile.end());
    const std::u16string imagePath = std::u16string(imageFile.begin(), imageFile.end());
    sim::Machine machine;
    os::ScopedInstall install{machine};
    sim::TahitiPart* part = nullptr;
    IDoDudurEreVoz* device = nullptr;
    Setup() {
        machine.SetCounterStepMicros(1000);
        sim::Headset headset = sim::AddHeadset(machine);
        part = sim::FindTahitiPart(*headset.model);
        ResultCode code = kOk;
        device = Connect(CreateDeviceObject, kDeviceTypeVA20805, 0, 0, &code);
        if (part == nullptr || device == nullptr || code != kOk) std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Setup* setup = new Setup;  // kept to the end of the process
    static fuzz::TahitiInput in;
    if (!fuzz::DecodeTahitiInput(data, size, &in)) return 0;
    setup->machine.SetMemoryFile(setup->bootFile, in.boot);
    setup->machine.SetMemoryFile(setup->imageFile, in.image);
    const std::uint32_t boots = setup->part->bootCount();
    const ResultCode rc =
        setup->device->EepromPatchI2C(setup->bootPath.c_str(), setup->imagePath.c_str(), in.mode & 3, (in.mode & 4) ? 0 : 1);
    if (rc == kOk && setup->part->bootCount() != boots + 1) std::abort();
    // Run the clock past whatever the download left pending, so that it ends with this input.
    setup->machine.AdvanceMicros(1000000);
    return 0;
}
