// SPDX-License-Identifier: MIT
// The headset profile with a state directory: an upgrade survives the machine, as the flash of a
// real headset survives unplugging it.
#include <filesystem>

#include "sim/profiles.h"
#include "temp_name.h"
#include "upgrade_fixture.h"

namespace quillon::testing {
namespace {

TEST(UpgradeState, FlashIsSavedAndLoadedWithTheStateDirectory) {
    const auto dir = quillon::testing::UniqueTempPath("quillon-upgrade-state-");
    std::filesystem::remove_all(dir);
    ImageFile image(sim::HeadsetSfsImage(0x00030001, 2));
    {
        std::unique_ptr<sim::Machine> machine = sim::MakeMachine("headset", dir);
        ASSERT_NE(machine, nullptr);
        sim::CapeSpiFlash* flash = sim::FindSpiFlash(*sim::FindHeadset(*machine));
        ASSERT_NE(flash, nullptr);
        EXPECT_TRUE(sim::FlashPartitionValid(flash->contents(), 0));  // the factory image
        os::ScopedInstall installed(*machine);
        ASSERT_EQ(openDevice(0, 0), 0u);
        ASSERT_EQ(UpgradeFirmware(image.path()), 0u);
        closeDevice();
    }  // saved here
    {
        std::unique_ptr<sim::Machine> machine = sim::MakeMachine("headset", dir);
        ASSERT_NE(machine, nullptr);
        const auto& f = sim::FindSpiFlash(*sim::FindHeadset(*machine))->contents();
        EXPECT_TRUE(sim::FlashPartitionValid(f, 1));
        EXPECT_EQ(Tag(f, 0), 0x41534653u);  // "SFSA": the old partition's header stays temporary
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillon::testing
