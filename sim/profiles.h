// SPDX-License-Identifier: MIT
// Named machine profiles: `headset` (the default) and whatever else models register. A profile
// fills an empty machine with its devices; MakeMachine then loads the devices' state from the
// state directory (if given), and the machine saves it there when it is destroyed.
//
// Register from a static initializer in the profile's own source file:
//     static const bool registered = quillon::sim::RegisterProfile("headset", &AddHeadset);
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/machine.h"

namespace quillon::sim {

inline constexpr const char* kDefaultProfile = "headset";

using ProfileFactory = std::function<void(Machine& machine)>;

// false when the name is taken already (the first registration stays).
bool RegisterProfile(const std::string& name, ProfileFactory factory);
std::vector<std::string> ProfileNames();  // sorted
// Null when the profile is unknown or the state folder cannot be held or loaded (`problem` then
// says why; empty for an unknown profile). An empty stateDir: no persistence.
std::unique_ptr<Machine> MakeMachine(const std::string& profileName, const std::filesystem::path& stateDir = {},
                                     StateProblem* problem = nullptr,
                                     std::chrono::milliseconds lockWait = kStateLockWait);

}  // namespace quillon::sim
