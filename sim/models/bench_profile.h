// SPDX-License-Identifier: MIT
// The `bench` profile: a box of accessories that a support desk plugs in and out, one after the
// other, in virtual time, for `quillon --sim=bench station --image fw.sfs`. Every headset
// reboots when reset (it leaves the bus and comes back 1.5 s later) and keeps its state in a
// folder named by its serial number; the box is over once the last one is unplugged (the
// device-change notifications then report the end). The image that suits the box is
//     quillon sfs build fw.sfs headset version=0x30002
// What each accessory does, in the order they come:
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillon::sim {

inline constexpr std::uint32_t kBenchImageVersion = 0x00030002;

struct BenchAccessory {
    enum class Fate {
        Upgrades,      // an older headset: upgraded, reset, confirmed
        UpToDate,      // a headset that already runs kBenchImageVersion
        LosesPower,    // loses power 3 s into its upgrade (and stays without)
        UnpluggedEarly,  // unplugged 3 s into its upgrade
        OtherFamily,   // a DE2089z, which an SFS image does not suit
    };
    std::string serialNumber;
    Fate fate;
    std::uint32_t version;  // of the firmware in its flash (headsets)
    double plugSeconds;     // virtual time of its arrival
    double unplugSeconds;   // and of its removal (or power loss)
};

// In the order of their arrival. The fifth and sixth are plugged in at once: the sixth waits
// while the fifth is upgraded.
const std::vector<BenchAccessory>& BenchBox();

}  // namespace quillon::sim
