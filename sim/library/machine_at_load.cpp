// SPDX-License-Identifier: MIT
// libquillon_sim.so / Quillon_sim.dll: the library's exports over the simulated machine, made and
// installed when the library loads, so that a host's own tests run against a simulated headset
// without a change to the host (LD_PRELOAD on Linux; the DLL copied beside the program as
// Quillon.dll on Windows).
//   QUILLON_SIM      profile name (default: headset)
//   QUILLON_SIM_DIR  folder keeping the devices' state between runs (default: none)
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#ifdef _WIN32
#  ifndef NOMINMAX
#    define NOMINMAX
#  endif
#  include <windows.h>
#endif

#include "os/os.h"
#include "quillon/quillon.h"
#include "sim/profiles.h"

namespace quillon::sim {
namespace {

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string ProfileList() {
    std::string names;
    for (const std::string& name : ProfileNames()) names += (names.empty() ? "" : ", ") + name;
    return names;
}

class MachineAtLoad {
public:
    MachineAtLoad() {
        // The open-device state is made on first use; making it now, before this object is
        // complete, has it destroyed after this object, so the destructor below can close a
        // device the host left open.
        closeDevice();
        std::string profile = Environment("QUILLON_SIM");
        if (profile.empty()) profile = kDefaultProfile;
        const std::string stateDir = Environment("QUILLON_SIM_DIR");
        StateProblem problem;
        machine_ = MakeMachine(profile, stateDir, &problem);
        if (!machine_) {
            // Never fall back to the real devices: a host's test would touch the hardware.
            if (!problem.empty())
                std::fprintf(stderr, "quillon_sim: %s; no device present\n", problem.c_str());
            else
                std::fprintf(stderr, "quillon_sim: cannot start the simulated profile '%s' (profiles: %s); no device present\n",
                             profile.c_str(), ProfileList().c_str());
            machine_ = std::make_unique<Machine>();
        }
        // A host may never unload the library (a Python interpreter that Ctrl-C ends kills itself
        // with the signal): what the devices got is saved whenever the host closes them.
        machine_->SaveStateWhenDevicesClose(true);
        os::Install(machine_.get());
    }

    ~MachineAtLoad() {
        // The host is on its way out: an interpreter that has shut down, or a context its
        // callbacks used that is gone. Closing the device logs, and those lines must reach none
        // of its callbacks, so they are removed first.
        QuillonSetLogCallbacks(nullptr, 0, nullptr, 0);
        // Close while the machine still runs, so that its saved state is the device's last one.
        closeDevice();
        os::Install(nullptr);
    }

    MachineAtLoad(const MachineAtLoad&) = delete;
    MachineAtLoad& operator=(const MachineAtLoad&) = delete;

private:
    std::unique_ptr<Machine> machine_;
};

#ifndef _WIN32
// Linked after the library's and the simulator's objects, and ELF runs a library's initializers
// in link order: the profiles have registered themselves by the time this runs.
MachineAtLoad g_machineAtLoad;
#endif

}  // namespace
}  // namespace quillon::sim

#ifdef _WIN32
// The DLL's entry runs after all of its static initializers (the profiles' registrations
// included), and on unload before its static destructors.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    static std::optional<quillon::sim::MachineAtLoad> machine;
    if (reason == DLL_PROCESS_ATTACH) machine.emplace();
    if (reason == DLL_PROCESS_DETACH) machine.reset();
    return TRUE;
}
#endif
