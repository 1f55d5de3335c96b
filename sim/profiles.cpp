// SPDX-License-Identifier: MIT
#include "sim/profiles.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace quillon::sim {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, ProfileFactory> factories;
};

// Built on first use: profiles register from static initializers of other translation units.
Registry& Profiles() {
    static Registry registry;
    return registry;
}

// A machine with no accessory at all.
[[maybe_unused]] const bool kEmptyRegistered = RegisterProfile("empty", [](Machine&) {});

}  // namespace

bool RegisterProfile(const std::string& name, ProfileFactory factory) {
    Registry& r = Profiles();
    std::lock_guard lk(r.mutex);
    // emplace leaves an existing entry alone and reports false in `second`, so a duplicate name
    // never replaces the first factory.
    return r.factories.emplace(name, std::move(factory)).second;
}

std::vector<std::string> ProfileNames() {
    Registry& r = Profiles();
    std::lock_guard lk(r.mutex);
    std::vector<std::string> names;
    for (const auto& [name, factory] : r.factories) names.push_back(name);
    return names;
}

std::unique_ptr<Machine> MakeMachine(const std::string& profileName, const std::filesystem::path& stateDir,
                                     StateProblem* problem, std::chrono::milliseconds lockWait) {
    StateProblem ignored;
    if (problem == nullptr) problem = &ignored;
    // Cleared up front, so an unknown profile returns null with an empty text even if the caller's
    // string held an older message.
    problem->clear();
    ProfileFactory factory;
    {
        Registry& r = Profiles();
        std::lock_guard lk(r.mutex);
        auto it = r.factories.find(profileName.empty() ? std::string(kDefaultProfile) : profileName);
        if (it == r.factories.end()) return nullptr;
        // Copied so that the factory runs after the lock is released: one that calls
        // RegisterProfile or ProfileNames would otherwise lock the non-recursive mutex twice.
        factory = it->second;
    }
    auto machine = std::make_unique<Machine>();
    factory(*machine);
    if (!stateDir.empty()) {
        *problem = machine->SetStateDirectory(stateDir, lockWait);
        if (!problem->empty()) {
            machine->SetStateDirectory({});  // keep the unreadable state as it is: no save at destruction
            return nullptr;
        }
    }
    return machine;
}

}  // namespace quillon::sim
