// libFuzzer target for the ".hid" firmware path: an arbitrary file (a memory file of the
// simulated machine) streamed by the headset's EepromPatch to the simulated firmware's update
// commands. Checked: no crash and an end.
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string file = "memory:firmware.hid";
    static const std::u16string path(file.begin(), file.end());
    sim::Machine machine;
    machine.SetMemoryFile(file, std::vector<std::uint8_t>(data, data + size));
    os::ScopedInstall install(machine);
    sim::AddHeadset(machine);
    ResultCode code = kOk;
    IDoDudurEreVoz* device = Connect(CreateDeviceObject, kDeviceTypeVA20805, 0, 0, &code);
    if (device == nullptr || code != kOk) std::abort();
    (void)device->EepromPatch(0, path.c_str(), nullptr);
    device->Release();
    device->Release();
    return 0;
}
