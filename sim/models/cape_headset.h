// SPDX-License-Identifier: MIT
// The simulated VA20805 headset: the CAPE firmware behind two HID collections of one USB device.
// Collection 0 is the command collection (output and input report 1, 62 bytes, vendor report
// 0x30); collection 1 is a second top-level collection that sends unsolicited input reports
// with id 2 (buttons, status changes) whenever a test asks for one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/device_model.h"
#include "sim/machine.h"
#include "sim/models/cape_firmware.h"

namespace quillon::sim {

inline constexpr std::uint32_t kCapeCommandCollection = 0;
inline constexpr std::uint32_t kCapeEventCollection = 1;

// A part of the headset that lives in its own file (the SPI flash, the Tahiti part): kept alive
// by the headset model and saved and loaded with its state.
class HeadsetPart {
public:
    virtual ~HeadsetPart() = default;
    virtual StateProblem Save(const std::filesystem::path& dir) { (void)dir; return {}; }
    virtual StateProblem Load(const std::filesystem::path& dir) { (void)dir; return {}; }
};

class CapeHeadsetModel final : public DeviceModel {
public:
    CapeFirmware& firmware() { return firmware_; }

    void AddPart(std::shared_ptr<HeadsetPart> part) { parts_.push_back(std::move(part)); }
    template <typename T>
    T* FindPart() const {
        for (const auto& p : parts_)
            if (T* t = dynamic_cast<T*>(p.get())) return t;
        return nullptr;
    }

    // Sends input report 2 (`payload` after the id) on the second collection.
    void SendEvent(const std::vector<std::uint8_t>& payload);

    WriteOutcome OnOutputReport(std::uint32_t collection, const std::uint8_t* report, std::size_t length) override;
    std::uint32_t OnGetInputReport(std::uint32_t collection, std::uint8_t* buffer, std::size_t length) override;
    StateProblem Save(const std::filesystem::path& dir) override;
    StateProblem Load(const std::filesystem::path& dir) override;

    // The state in a folder of its own under the state directory (several headsets on one
    // machine); empty: in the state directory itself.
    void SetStateFolder(std::string folder) { stateFolder_ = std::move(folder); }
    // Called (from inside the model) each time the firmware has taken a reset command.
    void SetResetHandler(std::function<void()> handler) { onReset_ = std::move(handler); }

    static constexpr const char* kStateFile = "cape_firmware.txt";

private:
    CapeFirmware firmware_;
    std::vector<std::shared_ptr<HeadsetPart>> parts_;
    std::string stateFolder_;
    std::function<void()> onReset_;
};

struct HeadsetOptions {
    std::uint16_t vendorId = 0x1209;
    std::uint16_t productId = 0x0001;
    std::uint16_t versionNumber = 0x0100;
    std::u16string manufacturer = u"Divovare";
    std::u16string product = u"Quillon Headset";
    std::u16string serialNumber = u"QH-000001";
    std::u16string firmwareName = u"CAPE VA20805 headset";  // USB string 41
    bool eventCollection = true;                            // add collection 1
    std::string instance = "7&2c4e1a9b&0";  // the device-instance part of its paths: one per headset
    std::string stateFolder;                // see CapeHeadsetModel::SetStateFolder
    // 0: a reset leaves the headset on the bus. Otherwise it reboots as a real one does: it
    // leaves the bus just after answering the reset and comes back this long after.
    std::uint64_t rebootMicros = 0;
};

struct Headset {
    std::shared_ptr<CapeHeadsetModel> model;
    InterfaceId command = 0;
    InterfaceId events = 0;  // valid when the options asked for it
};

// Adds a headset to the machine, runs the registered extensions on it (SPI flash, Tahiti part)
// and returns it.
Headset AddHeadset(Machine& machine, const HeadsetOptions& options = {});

// Models that live in their own files (the SPI flash, the Tahiti part) hook into every headset
// that AddHeadset creates. Register from a static initializer; false when the name is taken.
using HeadsetExtension = std::function<void(Machine& machine, CapeHeadsetModel& headset)>;
bool RegisterHeadsetExtension(const std::string& name, HeadsetExtension extension);

// The headset model of a machine built from a profile, or none.
std::shared_ptr<CapeHeadsetModel> FindHeadset(const Machine& machine);

}  // namespace quillon::sim
