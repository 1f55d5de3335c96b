// SPDX-License-Identifier: MIT
// libFuzzer target for the ".hid" firmware path: an arbitrary file (a memory file of the
// simulated machine) streamed by the headset's EepromPatch to the simulated firmware's update
// commands. Checked: no crash and an end.
// One machine and one connected headset serve every input: the path keeps no state in the device
// object, and the firmware starts its update record afresh with the start command each input
// sends first, so an input runs as it would on a fresh device.
// fuzz-options: -max_len=4096
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/device_factory.h"
#include "hid/device.h"
#include "hid/discovery.h"
#include "sim/machine.h"
#include "sim/models/cape_headset.h"

using namespace quillon;

namespace {

struct Setup {
    const std::string file = "memory:firmware.hid";
    const std::u16string path = std::u16string(file.begin(), file.end());
    sim::Machine machine;
    os::ScopedInstall install{machine};
    IDoDudurEreVoz* device = nullptr;
    Setup() {
        sim::AddHeadset(machine);
        ResultCode code = kOk;
        device = Connect(CreateDeviceObject, kDeviceTypeVA20805, 0, 0, &code);
        if (device == nullptr || code != kOk) std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Setup* setup = new Setup;  // kept to the end of the process
    static std::vector<std::uint8_t> bytes;
    bytes.assign(data, data + size);
    setup->machine.SetMemoryFile(setup->file, bytes);
    (void)setup->device->EepromPatch(0, setup->path.c_str(), nullptr);
    return 0;
}
