// SPDX-License-Identifier: MIT
// The upgrade entry on a device of an older chip family: only ".PTC" files; the patch is
// analysed on an object connected to nothing, its payload sizes the progress, and the device's
// own patch operation does the rest (here it refuses the patch, which is made for no RU2070v: 32).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "firmware/upgrade.h"
#include "os/os.h"
#include "quillon/quillon.h"
#include "sim/models/memory_chip.h"
#include "sim/profiles.h"

namespace quillon::testing {
namespace {

class UpgradeOlderFamily : public ::testing::Test {
protected:
    void SetUp() override {
        sim::RegisterMemoryChipProfiles();
        machine = sim::MakeMachine("legacy");
        ASSERT_NE(machine, nullptr);
        installed = std::make_unique<os::ScopedInstall>(*machine);
        ASSERT_EQ(openDevice(0, 0), 0u);
        dir = std::filesystem::temp_directory_path() / ("quillon_upgrade_family_" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir / "patches.ptc");
    }
    void TearDown() override {
        closeDevice();
        std::filesystem::remove_all(dir);
    }
    std::string Write(const std::string& name, const std::string& text) {
        std::ofstream(dir / name) << text;
        return (dir / name).string();
    }
    std::size_t FilesInTemp() const {
        const auto temp = machine->WindowsDirectory() / "TEMP";
        std::error_code ec;
        if (!std::filesystem::exists(temp, ec)) return 0;
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(temp), {}));
    }

    std::unique_ptr<sim::Machine> machine;
    std::unique_ptr<os::ScopedInstall> installed;
    std::filesystem::path dir;
    // Seven payload bytes in two records.
    const std::string records = "S30900001000AABBCCDDD8\nS30800002000010203D1\nS70500000000FA\n";
};

TEST_F(UpgradeOlderFamily, PtcPatchIsAnalysedWithoutTheDevice) {
    const std::string patch = Write("patch.ptc", records);
    ResetUpgradeProgress(1234);
    EXPECT_EQ(UpgradeFirmware(patch.c_str()), 32u);
    EXPECT_EQ(UpgradeProgressSnapshot().totalBytes, 7u);

    // A container (found by the folder's name) is split for the analysis and the split removed.
    const std::string container = Write("patches.ptc/p.xptc", "<Partition1>\n<PTC>\n" + records + "</PTC>\n");
    ResetUpgradeProgress(1234);
    EXPECT_EQ(UpgradeFirmware(container.c_str()), 32u);
    EXPECT_EQ(UpgradeProgressSnapshot().totalBytes, 7u);
    EXPECT_EQ(FilesInTemp(), 0u);
}

TEST_F(UpgradeOlderFamily, RefusedPatchesResetNothing) {
    const std::uint64_t before = machine->ExchangeCount();
    ResetUpgradeProgress(1234);
    EXPECT_EQ(UpgradeFirmware("firmware.sfs"), 32u);
    EXPECT_EQ(UpgradeFirmware(Write("bad.ptc", "S30900001000AABBCCDDEE\n").c_str()), 30u);
    EXPECT_EQ(UpgradeFirmware((dir / "missing.ptc").string().c_str()), 26u);
    const std::string container = Write("patches.ptc/bad.xptc", "<Partition1>\n<PTC>\nS1\n</PTC>\n");
    EXPECT_EQ(UpgradeFirmware(container.c_str()), 30u);
    EXPECT_EQ(FilesInTemp(), 0u);
    EXPECT_EQ(machine->ExchangeCount(), before);
    EXPECT_EQ(UpgradeProgressSnapshot().totalBytes, 1234u);
}

}  // namespace
}  // namespace quillon::testing
