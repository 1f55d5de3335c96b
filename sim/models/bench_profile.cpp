// SPDX-License-Identifier: MIT
#include "sim/models/bench_profile.h"

#include <memory>

#include "sim/models/cape_headset.h"
#include "sim/models/cape_spi_flash.h"
#include "sim/models/ru2070v_family.h"
#include "sim/profiles.h"

namespace quillon::sim {

// Fills a simulated machine with a fixed box of accessories and registers that set-up as the
// "bench" profile. When the profile is applied, AddBench walks the table, has AddAccessory build a
// device model for each row, takes the device off the bus and schedules its arrival and its
// removal. The fate in a row picks the kind of device and the kind of removal; what happens in
// between follows from the firmware version and the times. The table is built on the first call
// and shared afterwards.
const std::vector<BenchAccessory>& BenchBox() {
    using Fate = BenchAccessory::Fate;
    static const std::vector<BenchAccessory> box = {
        {"QB-0001", Fate::Upgrades, 0x00030000, 1, 60},
        {"QB-0002", Fate::UpToDate, kBenchImageVersion, 70, 80},
        {"QB-0003", Fate::LosesPower, 0x00030001, 90, 93},
        {"QB-0004", Fate::UnpluggedEarly, 0x00030000, 100, 103},
        {"QB-0005", Fate::Upgrades, 0x00030001, 110, 170},
        {"QB-0006", Fate::Upgrades, 0x00030000, 110, 230},
        {"QB-0007", Fate::OtherFamily, 0, 240, 250},
    };
    return box;
}

namespace {

constexpr std::uint64_t kRebootMicros = 1'500'000;

// Turns seconds into whole microseconds and drops any fraction: 60 becomes 60'000'000.
std::uint64_t Micros(double seconds) { return static_cast<std::uint64_t>(seconds * 1e6); }

// Returns the model that AddBench needs for scheduling, or null when the family list has no member
// with the wanted profile.
std::shared_ptr<DeviceModel> AddAccessory(Machine& machine, const BenchAccessory& a, std::size_t index) {
    if (a.fate == BenchAccessory::Fate::OtherFamily) {
        for (const MemberSpec& spec : Ru2070vFamilyMembers()) {
            if (spec.profile != "de2089z") continue;
            auto model = std::make_shared<Ru2070vFamilyModel>(spec);
            SimHidInterface hid = Ru2070vFamilyInterface(model);
            // Each char is widened by itself, which is correct for the plain ASCII serial numbers
            // of the table.
            hid.serialNumber = std::u16string(a.serialNumber.begin(), a.serialNumber.end());
            machine.AddInterface(std::move(hid));
            return model;
        }
        return nullptr;
    }
    HeadsetOptions options;
    options.serialNumber = std::u16string(a.serialNumber.begin(), a.serialNumber.end());
    // The index keeps the instance names distinct: the first accessory gets "7&5e11c01&0".
    options.instance = "7&5e11c0" + std::to_string(index) + "&0";
    options.stateFolder = a.serialNumber;
    options.rebootMicros = kRebootMicros;
    Headset h = AddHeadset(machine, options);
    AddSpiFlash(*h.model).StartWithFactoryImage(a.version, static_cast<std::uint8_t>(index));
    return h.model;
}

void AddBench(Machine& machine) {
    std::size_t index = 0;
    for (const BenchAccessory& a : BenchBox()) {
        // The index is raised before use, so numbering starts at 1, and a skipped accessory still
        // uses up its number.
        std::shared_ptr<DeviceModel> model = AddAccessory(machine, a, ++index);
        if (!model) continue;
        machine.UnplugDevice(*model);  // in the box until its turn
        // Both changes are scheduled up front. The third accessory arrives at 90'000'000 and
        // suffers a PowerCut at 93'000'000, where the others get a plain Unplug.
        machine.ScheduleDeviceChange(*model, Micros(a.plugSeconds), Machine::DeviceChange::Plug);
        machine.ScheduleDeviceChange(*model, Micros(a.unplugSeconds),
                                     a.fate == BenchAccessory::Fate::LosesPower ? Machine::DeviceChange::PowerCut
                                                                                : Machine::DeviceChange::Unplug);
    }
    machine.SetDeviceChangesEnd(true);
}

// Initialising this constant performs the registration; AddBench itself runs later, when the
// profile is applied.
const bool registered = RegisterProfile("bench", &AddBench);

}  // namespace
}  // namespace quillon::sim
