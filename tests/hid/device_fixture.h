// SPDX-License-Identifier: MIT
// A base-class device object on a simulated memory chip, opened the way discovery opens one:
// query, write and read handles, the event and the mutex, a heap copy of the path.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "hid/device_base.h"
#include "sim/machine.h"
#include "sim/models/memory_chip.h"

namespace quillon::testing {

// The base class with its state open to the tests.
class TestDevice : public DoDudurEreVozice {
public:
    using DoDudurEreVozice::deviceReady;
    using DoDudurEreVozice::eepromMagic;
    using DoDudurEreVozice::eepromSizeCode;
    using DoDudurEreVozice::eepromHeader;
    using DoDudurEreVozice::eepromSize;
    using DoDudurEreVozice::interfaceCount;
    using DoDudurEreVozice::layoutValues;
    using DoDudurEreVozice::storageOffset;
    using DoDudurEreVozice::storageSize;
};

class DeviceOnChip : public ::testing::Test {
protected:
    // A device of `type` (0..7) on a chip of the same family; `adjust` may change the interface
    // (its USB strings, say) before it is plugged in.
    void Open(DeviceType type, const std::function<void(sim::SimHidInterface&)>& adjust = {}) {
        model = std::make_shared<sim::MemoryChipModel>(type);
        sim::MemoryChipIdentity identity;
        sim::SimHidInterface plugged = sim::MemoryChipInterface(model, identity);
        if (adjust) adjust(plugged);
        id = machine.AddInterface(std::move(plugged));
        const sim::SimHidInterface& hid = machine.Interface(id);
        baselineHandles = machine.OpenHandleCount();

        HidInterfaceInfo record;
        record.deviceType = type;
        record.vendorId = hid.attributes.vendorId;
        record.productId = hid.attributes.productId;
        record.versionNumber = hid.attributes.versionNumber;
        record.usagePage = hid.caps.usagePage;
        record.usage = hid.caps.usage;
        record.inputReportLength = hid.caps.inputReportByteLength;
        record.outputReportLength = hid.caps.outputReportByteLength;
        record.devicePath = new char16_t[hid.devicePath.size() + 1];
        std::memcpy(record.devicePath, hid.devicePath.c_str(), (hid.devicePath.size() + 1) * sizeof(char16_t));
        const std::uint32_t share = os::kShareRead | os::kShareWrite;
        record.queryHandle = machine.CreateFile(hid.devicePath.c_str(), os::kAccessNone, share, false);
        record.writeHandle = machine.CreateFile(hid.devicePath.c_str(), os::kGenericWrite, share, true);
        record.readHandle = machine.CreateFile(hid.devicePath.c_str(), os::kGenericRead, share, true);
        record.event = machine.CreateEvent(true, true);
        record.mutex = machine.CreateMutex(false);
        ASSERT_NE(record.readHandle, os::kInvalidHandle);
        ASSERT_NE(record.writeHandle, os::kInvalidHandle);

        device = new TestDevice();
        ASSERT_EQ(device->InitFromInterfaceInfo(type, 0, record), kOk);
    }
    // An EEPROM of known size, as auto-configuration would leave it.
    void OpenWithEeprom(DeviceType type) {
        Open(type);
        device->eepromSize = static_cast<std::int32_t>(eeprom().size());
    }
    void TearDown() override {
        if (device) device->Destroy(kDestroyDelete);
    }

    std::vector<std::uint8_t>& eeprom() { return model->chip().Memory(sim::ChipSpace::Eeprom); }
    std::vector<std::uint8_t>& registers() { return model->chip().Memory(sim::ChipSpace::Data); }
    std::size_t reportsReceived() { return model->chip().Received().size(); }
    void Put(std::uint32_t address, std::initializer_list<std::uint8_t> bytes) {
        for (std::uint8_t b : bytes) eeprom()[address++] = b;
    }

    sim::Machine machine;
    os::ScopedInstall installed{machine};
    std::shared_ptr<sim::MemoryChipModel> model;
    sim::InterfaceId id = 0;
    std::size_t baselineHandles = 0;
    TestDevice* device = nullptr;
};

}  // namespace quillon::testing
