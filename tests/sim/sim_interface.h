// SPDX-License-Identifier: MIT
// A vendor HID interface of the simulated machine for the machine's own tests: one collection of
// a device behind `model`, with 62-byte reports and the usual strings.
#pragma once

#include <memory>
#include <string>

#include "sim/machine.h"

namespace quillon::sim {

inline SimHidInterface MakeInterface(const std::u16string& path, std::shared_ptr<DeviceModel> model,
                                     std::uint32_t collection) {
    SimHidInterface i;
    i.devicePath = path;
    i.attributes = {0x1209, 0x0001, 0x0100};
    i.caps.usagePage = 0xFF53;
    i.caps.usage = 1;
    i.caps.inputReportByteLength = 62;
    i.caps.outputReportByteLength = 62;
    i.manufacturer = u"Divovare";
    i.product = u"Quillon Headset";
    i.indexedStrings[41] = u"CAPE_1.2.3";
    i.model = std::move(model);
    i.collection = collection;
    return i;
}

}  // namespace quillon::sim
