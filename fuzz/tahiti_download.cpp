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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::PreferMemoryTemp();
    static fuzz::TahitiInput in;
    if (!fuzz::DecodeTahitiInput(data, size, &in)) return 0;
    const std::string bootFile = "memory:loader.bin", imageFile = "memory:image.img";
    sim::Machine machine;
    machine.SetMemoryFile(bootFile, in.boot);
    machine.SetMemoryFile(imageFile, in.image);
    os::ScopedInstall install(machine);
    sim::Headset headset = sim::AddHeadset(machine);
    ResultCode code = kOk;
    IDoDudurEreVoz* device = Connect(CreateDeviceObject, kDeviceTypeVA20805, 0, 0, &code);
    if (device == nullptr || code != kOk) std::abort();
    const std::u16string bootPath(bootFile.begin(), bootFile.end()), imagePath(imageFile.begin(), imageFile.end());
    const ResultCode rc = device->EepromPatchI2C(bootPath.c_str(), imagePath.c_str(), in.mode & 3, (in.mode & 4) ? 0 : 1);
    sim::TahitiPart* part = sim::FindTahitiPart(*headset.model);
    if (part == nullptr || (rc == kOk && part->bootCount() != 1)) std::abort();
    device->Release();
    device->Release();
    return 0;
}
