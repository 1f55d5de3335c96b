// SPDX-License-Identifier: MIT
// Firmware upgrade through the exports on the simulated headset, with the progress read from a
// second thread.
#include <atomic>
#include <cstring>
#include <thread>

#include "formats/sfs_image.h"
#include "progress_watch.h"
#include "upgrade_fixture.h"

namespace quillon::testing {
namespace {

constexpr std::uint32_t kSfse = 0x45534653, kTemporary = 0x41534653;

TEST(UpgradeEndToEnd, TwoUpgradesAlternateThePartitions) {
    UpgradeMachine m;
    const std::vector<std::uint8_t> first = sim::HeadsetSfsImage(0x00030001, 3);
    const std::vector<std::uint8_t> second = sim::HeadsetSfsImage(0x00030002, 4);
    ImageFile a(first, "first.sfs"), b(second, "second.SFS");
    SfsImageInfo info;
    {
        const std::string p(a.path());
        const std::u16string w(p.begin(), p.end());
        ASSERT_EQ(HandleImageFile(w.c_str(), &info), kOk);
    }
    const std::uint32_t e0 = info.partitions[0].encapsulation.start, p0 = info.partitions[0].padding.start;
    const std::uint32_t e1 = info.partitions[1].encapsulation.start;

    ASSERT_EQ(openDevice(0, 0), 0u);
    {
        ProgressWatch watch;
        ASSERT_EQ(UpgradeFirmware(a.path()), 0u);
        std::uint16_t status[2] = {};
        EXPECT_EQ(ReadUpdateStatus(status), 0u);
        EXPECT_EQ(status[0], 100);
        EXPECT_EQ(status[1], 0);
        EXPECT_EQ(watch.backwards.load(), 0u);  // the verify pass continues the write pass
    }
    const auto& f = m.flash.contents();
    EXPECT_EQ(Tag(f, 1), kSfse);
    EXPECT_EQ(Tag(f, 0), kTemporary);
    EXPECT_EQ(0, std::memcmp(f.data() + 4096, first.data() + 4096, 4096));
    for (std::uint32_t blk = e0; blk <= p0; ++blk)
        EXPECT_EQ(0, std::memcmp(f.data() + (e1 + blk - e0) * 4096, first.data() + blk * 4096, 4096)) << blk;
    EXPECT_TRUE(sim::FlashPartitionValid(f, 1));

    // The next upgrade sees partition 1 active and writes partition 0.
    closeDevice();
    ASSERT_EQ(openDevice(0, 0), 0u);
    ASSERT_EQ(UpgradeFirmware(b.path()), 0u);
    EXPECT_EQ(Tag(f, 0), kSfse);
    EXPECT_EQ(Tag(f, 1), kTemporary);
    for (std::uint32_t blk = e0; blk <= p0; ++blk)
        EXPECT_EQ(0, std::memcmp(f.data() + blk * 4096, second.data() + blk * 4096, 4096)) << blk;
    EXPECT_TRUE(sim::FlashPartitionValid(f, 0));
}

// Images straight from the builder: a full one in the flash, then partial updates with other
// files. Each upgrade writes the partition that is not active and leaves it valid in the flash,
// also though the blocks before its encapsulated area are the flash's own.
TEST(UpgradeEndToEnd, BuilderImagesStayValidThroughRepeatedUpgrades) {
    UpgradeMachine m;
    auto build = [](bool full, std::uint32_t version, std::size_t bytes) {
        SfsBuildOptions o;
        o.full = full;
        o.version = version;
        o.partitionSize = 40;
        o.files = {{"CONF", {}, static_cast<std::uint32_t>(bytes)}};
        o.seed = 11;  // the same bootloader, image and chunk items in every version
        std::vector<std::uint8_t> image;
        EXPECT_EQ(BuildSfsImage(o, &image), kOk);
        return image;
    };
    m.flash.Install(build(true, 0x00030000, 5000));
    ASSERT_TRUE(sim::FlashPartitionValid(m.flash.contents(), 0));
    ASSERT_TRUE(sim::FlashPartitionValid(m.flash.contents(), 1));
    const auto& f = m.flash.contents();
    for (std::uint32_t n = 1; n <= 3; ++n) {
        ImageFile update(build(false, 0x00030000 + n, 5000 + 3000 * n), "update.sfs");
        ASSERT_EQ(openDevice(0, 0), 0u);
        ASSERT_EQ(UpgradeFirmware(update.path()), 0u) << n;
        closeDevice();
        const std::uint32_t written = n % 2;  // partition 1 first, then they alternate
        EXPECT_EQ(Tag(f, written), kSfse) << n;
        EXPECT_EQ(Tag(f, 1 - written), kTemporary) << n;
        EXPECT_TRUE(sim::FlashPartitionValid(f, written)) << n;
    }
}

TEST(UpgradeEndToEnd, NoDeviceIsDeviceNotFoundAndLeavesTheProgress) {
    UpgradeMachine m;
    ImageFile a(sim::HeadsetSfsImage(0x00030001, 3));
    ASSERT_EQ(openDevice(0, 0), 0u);
    ASSERT_EQ(UpgradeFirmware(a.path()), 0u);
    closeDevice();
    EXPECT_EQ(UpgradeFirmware(a.path()), 3u);
    std::uint16_t status[2] = {};
    ReadUpdateStatus(status);
    EXPECT_EQ(status[0], 100);       // still the last upgrade's
    EXPECT_EQ(ReadUpdateStatus(nullptr), 0u);  // a null status is not written
}

TEST(UpgradeEndToEnd, PathRulesOnTheHeadset) {
    UpgradeMachine m;
    ASSERT_EQ(openDevice(0, 0), 0u);
    EXPECT_EQ(UpgradeFirmware("fw.PTC"), 32u);
    EXPECT_EQ(UpgradeFirmware(nullptr), 32u);
    // ".sfs" anywhere in the path passes the test; the missing file then fails the patch.
    EXPECT_EQ(UpgradeFirmware("/nonexistent/img.sfs/fw.bin"), 31u);
    EXPECT_EQ(m.flash.erases(), 0u);
}

}  // namespace
}  // namespace quillon::testing
