// Reads ReadUpdateStatus from a second thread while an upgrade runs, as a host's progress bar
// would, and remembers what it saw.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "quillon/quillon.h"

namespace quillon::testing {

struct ProgressWatch {
    std::atomic<bool> stop{false};
    std::atomic<std::uint32_t> highest{0}, backwards{0}, samples{0};
    std::thread reader{[this] {
        std::uint16_t last = 0;
        while (!stop.load()) {
            std::uint16_t status[2] = {};
            ReadUpdateStatus(status);
            if (status[0] < last) backwards.fetch_add(1);
            last = status[0];
            if (status[0] > highest.load()) highest.store(status[0]);
            samples.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }};
    ~ProgressWatch() {
        stop.store(true);
        reader.join();
    }
};

}  // namespace quillon::testing
