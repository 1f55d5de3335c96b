// The upgrade entry on a device of an older chip family: only ".PTC" files, whose reading the
// base class does not implement yet (6, passed on), and nothing touched otherwise.
#include <gtest/gtest.h>

#include "firmware/upgrade.h"
#include "os/os.h"
#include "quillon/quillon.h"
#include "sim/models/memory_chip.h"
#include "sim/profiles.h"

namespace quillon::testing {
namespace {

TEST(UpgradeOlderFamily, PtcPathOnly) {
    sim::RegisterMemoryChipProfiles();
    std::unique_ptr<sim::Machine> machine = sim::MakeMachine("legacy");
    ASSERT_NE(machine, nullptr);
    os::ScopedInstall installed(*machine);
    ASSERT_EQ(openDevice(0, 0), 0u);
    ResetUpgradeProgress(1234);
    const std::uint64_t before = machine->ExchangeCount();
    EXPECT_EQ(UpgradeFirmware("firmware.sfs"), 32u);
    EXPECT_EQ(UpgradeFirmware("patch.ptc"), 6u);
    EXPECT_EQ(machine->ExchangeCount(), before);
    EXPECT_EQ(UpgradeProgressSnapshot().totalBytes, 1234u);  // a refused patch resets nothing
    closeDevice();
}

}  // namespace
}  // namespace quillon::testing
