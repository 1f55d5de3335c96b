// SPDX-License-Identifier: MIT
#include "os/os.h"

#include <atomic>

namespace quillon::os {
namespace {
std::atomic<Os*> g_installed{nullptr};
}

Os& Current() {
    Os* os = g_installed.load(std::memory_order_acquire);
    return os ? *os : Native();
}

// Release publishes `*os` to Current's acquire load; `os` must outlive its installation.
Os* Install(Os* os) { return g_installed.exchange(os, std::memory_order_acq_rel); }

}  // namespace quillon::os
