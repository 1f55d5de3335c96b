// SPDX-License-Identifier: MIT
// What the uhid and USB/IP hosts share of a model's port: the clock since the start, the
// unplug and replug requests the model makes, and waking the host's loop through an eventfd.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

#include "sim/device_model.h"

namespace quillon::vm {

class BusPort : public sim::DevicePort {
public:
    explicit BusPort(int wakeFd) : wakeFd_(wakeFd) {}

    std::uint64_t NowMicros() const override {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count());
    }
    void Disconnect() override {
        std::lock_guard lock(mutex_);
        OnDisconnectLocked();
        disconnect_ = true;
        Wake();
    }
    void Reconnect(std::uint64_t delayMicros) override {
        std::lock_guard lock(mutex_);
        reconnectAt_ = NowMicros() + delayMicros;
        reconnect_ = true;
        Wake();
    }

    // For the loop: an unplug the model asked for, and a replug whose delay has passed.
    bool TakeDisconnect() {
        std::lock_guard lock(mutex_);
        return std::exchange(disconnect_, false);
    }
    bool TakeReconnectDue() {
        std::lock_guard lock(mutex_);
        if (!reconnect_ || NowMicros() < reconnectAt_) return false;
        reconnect_ = false;
        OnReconnectLocked();
        return true;
    }

protected:
    using Clock = std::chrono::steady_clock;

    // Bus-specific bookkeeping, called with mutex_ held.
    virtual void OnDisconnectLocked() {}
    virtual void OnReconnectLocked() {}

    void Wake() {
        const std::uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
    }

    std::mutex mutex_;

private:
    const int wakeFd_;
    const Clock::time_point start_ = Clock::now();
    bool disconnect_ = false;
    bool reconnect_ = false;
    std::uint64_t reconnectAt_ = 0;
};

}  // namespace quillon::vm
