// SPDX-License-Identifier: MIT
// A firmware port of the simulated headset, ahead of the SPI flash's, that sends the process
// SIGINT at the 300th command (deep in the flash writes of an upgrade), so that the signal lands
// at the same point on every run; it may hold that command until the power is gone.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <thread>

#include "sim/machine.h"
#include "sim/models/cape_firmware.h"

namespace quillon::cli {

class SignalAtCommand : public sim::CapeCommandPort {
public:
    // `signals` says, when the command comes, how many to send in a row; `holdAfter`: from how
    // many on the command waits (at most 5 s) for the headset to lose its power.
    SignalAtCommand(sim::Machine& machine, sim::InterfaceId command, std::function<int()> signals, int holdAfter)
        : machine_(machine), command_(command), signals_(std::move(signals)), holdAfter_(holdAfter) {}

    std::optional<sim::CapeAnswer> Handle(const sim::CapeRequest&) override {
        if (++seen_ != 300) return std::nullopt;
        const int n = signals_();
        for (int i = 0; i < n; ++i) std::raise(SIGINT);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (n >= holdAfter_ && machine_.IsPresent(command_) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::nullopt;
    }

private:
    sim::Machine& machine_;
    sim::InterfaceId command_;
    std::function<int()> signals_;
    int holdAfter_;
    int seen_ = 0;
};

}  // namespace quillon::cli
