// SPDX-License-Identifier: MIT
#include "api/open_device.h"

#include "api/device_factory.h"
#include "hid/device.h"
#include "hid/discovery.h"

namespace quillon {
namespace {

struct OpenDeviceState {
    IDoDudurEreVoz* current = nullptr;
    IDoDudurEreVoz* discovery = nullptr;  // the discovery layer's reference
    HidInterfaceInfo record;

    // At unload only the discovery reference goes; a device the host did not close stays alive.
    ~OpenDeviceState() {
        if (discovery) discovery->Release();
    }
};

OpenDeviceState& State() {
    static OpenDeviceState state;
    return state;
}

}  // namespace

IDoDudurEreVoz* CurrentDevice() { return State().current; }
const HidInterfaceInfo& CurrentInterfaceRecord() { return State().record; }

void CloseCurrentDevice() {
    OpenDeviceState& state = State();
    if (IDoDudurEreVoz* device = state.current) {
        state.current = nullptr;
        device->Release();
    }
    if (IDoDudurEreVoz* device = state.discovery) {
        state.discovery = nullptr;
        device->Release();
    }
    // The record's handles belonged to the device: forget them with it.
    state.record = HidInterfaceInfo{};
}

ResultCode OpenCurrentDevice(std::uint16_t vendorId, std::uint16_t productId) {
    CloseCurrentDevice();
    OpenDeviceState& state = State();
    ResultCode code = kOk;
    IDoDudurEreVoz* device = Connect(CreateDeviceObject, kAnyDeviceType, vendorId, productId, &code);
    state.current = device;
    state.discovery = device;
    // A device created before a later failure stays current and usable.
    if (code != kOk) return code;
    if (!device) return kDeviceNotFound;
    return device->GetPrimaryInterfaceInfo(&state.record);
}

}  // namespace quillon
