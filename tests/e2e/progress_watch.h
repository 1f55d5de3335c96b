// SPDX-License-Identifier: MIT
// Reads ReadUpdateStatus from a second thread while an upgrade runs, as a host's progress bar
// would, and remembers what it saw.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "quillon/quillon.h"

namespace quillon::testing {

// The status keeps the previous upgrade's figure until the next one starts, so a watch begun
// after an upgrade in the same process passes the leftover figure: its one drop to the new start
// is no step back.
struct ProgressWatch {
    ProgressWatch() : ProgressWatch(Leftover()) {}
    explicit ProgressWatch(std::uint16_t leftoverPercent) : leftover(leftoverPercent) {
        reader = std::thread([this] { Watch(); });
    }
    ~ProgressWatch() {
        stop.store(true);
        reader.join();
    }

    static std::uint16_t Leftover() {
        std::uint16_t status[2] = {};
        ReadUpdateStatus(status);
        return status[0];
    }

    const std::uint16_t leftover;
    std::atomic<bool> stop{false};
    std::atomic<std::uint32_t> highest{0}, backwards{0}, samples{0};
    std::thread reader;

private:
    void Watch() {
        std::uint16_t last = leftover;
        bool startPending = leftover != 0;
        while (!stop.load()) {
            std::uint16_t status[2] = {};
            ReadUpdateStatus(status);
            if (status[0] < last) {
                if (startPending && last == leftover) startPending = false;
                else backwards.fetch_add(1);
            }
            last = status[0];
            if (status[0] > highest.load()) highest.store(status[0]);
            samples.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
};

}  // namespace quillon::testing
