// SPDX-License-Identifier: MIT
// Upgrades that must not leave the headset without valid firmware: a plan that would write into
// the active partition, an image file that changes while it is written, and upgrades one after
// the other on the same open device.
#include <fstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/log.h"
#include "formats/sfs_image.h"
#include "upgrade_fixture.h"

namespace quillon::testing {
namespace {

constexpr std::uint32_t kBlock = 4096;

std::uint16_t FlashPartitionSize(const std::vector<std::uint8_t>& flash) {
    return static_cast<std::uint16_t>((Load16(flash.data() + 46) - Load16(flash.data() + 44) + 1) / 2);
}

// A two-header partial update for the headset's flash whose ENCAPSULATION tag was turned into
// plain data, the CRC solved again: still a valid image, but partition 0 has no encapsulated area.
std::vector<std::uint8_t> ImageWithoutEncapsulation(std::uint16_t partitionSize) {
    SfsBuildOptions o;
    o.headers = 2;
    o.partitionSize = partitionSize;
    o.files = {{"CONF", {}, 5000}};
    std::vector<std::uint8_t> image;
    SfsBuildLayout L;
    EXPECT_EQ(BuildSfsImage(o, &image, &L), kOk);
    EXPECT_NE(L.encapsulation, 0);
    Store32(image.data() + L.encapsulation * kBlock, 0x41544144);  // "DATA"
    EXPECT_EQ(ForceSfsImageCrc(&image), kOk);
    return image;
}

TEST(UpgradeGuard, PlanThatWouldWriteTheActivePartitionIsRefusedBeforeAnyWrite) {
    UpgradeMachine m;
    const std::vector<std::uint8_t> before = m.flash.contents();
    ImageFile file(ImageWithoutEncapsulation(FlashPartitionSize(before)));
    ASSERT_EQ(openDevice(0, 0), 0u);
    EXPECT_EQ(UpgradeFirmware(file.path()), 52u);
    EXPECT_EQ(m.flash.erases(), 0u);
    EXPECT_TRUE(m.flash.contents() == before);
}

// The same image with the power going after every report of its run: the partition that was
// active keeps its valid header and its CRC.
TEST(UpgradeGuard, PlanRefusalSurvivesAPowerCutAtEveryReport) {
    std::uint64_t total = 0;
    {
        UpgradeMachine m;
        ImageFile file(ImageWithoutEncapsulation(FlashPartitionSize(m.flash.contents())));
        ASSERT_EQ(openDevice(0, 0), 0u);
        const std::uint64_t start = m.machine.ExchangeCount();
        ASSERT_EQ(UpgradeFirmware(file.path()), 52u);
        total = m.machine.ExchangeCount() - start;
    }
    ASSERT_GT(total, 10u);
    for (std::uint64_t n = 1; n <= total; ++n) {
        UpgradeMachine m;
        ImageFile file(ImageWithoutEncapsulation(FlashPartitionSize(m.flash.contents())));
        ASSERT_EQ(openDevice(0, 0), 0u);
        m.machine.PowerCutAfterReports(n);
        UpgradeFirmware(file.path());
        closeDevice();
        EXPECT_EQ(Tag(m.flash.contents(), 0), kSfsTagHeader) << "cut after report " << n;
        EXPECT_TRUE(sim::FlashPartitionValid(m.flash.contents(), 0)) << "cut after report " << n;
    }
}

// Rewrites one byte of a block of the image file when the first header erase arrives, that is
// after the parse checked the file and before the blocks are read for writing.
class FileChanger : public sim::CapeCommandPort {
public:
    std::optional<sim::CapeAnswer> Handle(const sim::CapeRequest& r) override {
        if (path != nullptr && !changed && r.moduleId == sim::kCapeSystemModule && r.commandId == 0x00F &&
            r.payload[1] < 2 * kBlock) {
            std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(static_cast<std::streamoff>(block) * kBlock + 100);
            f.put('\x5A');
            changed = f.good();
        }
        return std::nullopt;
    }
    const char* path = nullptr;
    std::uint32_t block = 0;
    bool changed = false;
};

TEST(UpgradeGuard, ImageChangedWhileWrittenStopsBeforeItsHeaderTurnsValid) {
    FileChanger changer;
    UpgradeMachine m(&changer);
    const std::vector<std::uint8_t> update = sim::HeadsetSfsImage(0x00030001, 7);
    ImageFile file(update);
    std::uint32_t encapsulation = 2;
    while (Tag(update, encapsulation) != kSfsTagEncapsulation) ASSERT_LT(++encapsulation, update.size() / kBlock);
    changer.path = file.path();
    changer.block = encapsulation + 1;  // an encapsulated block the plan writes
    ASSERT_EQ(openDevice(0, 0), 0u);
    EXPECT_EQ(UpgradeFirmware(file.path()), 49u);
    ASSERT_TRUE(changer.changed);
    const auto& f = m.flash.contents();
    EXPECT_EQ(Tag(f, 0), kSfsTagHeader);
    EXPECT_TRUE(sim::FlashPartitionValid(f, 0));
    EXPECT_NE(Tag(f, 1), kSfsTagHeader);  // left temporary
}

// Makes a byte of the first data block the upgrade programs (beyond the two header blocks) read
// back wrong from then on: the block was written, its read-back differs.
class WeakBlock : public sim::CapeCommandPort {
public:
    std::optional<sim::CapeAnswer> Handle(const sim::CapeRequest& r) override {
        if (flash != nullptr && address == 0 && r.moduleId == sim::kCapeSystemModule && r.commandId == 0x00E &&
            r.payload[1] >= 2 * kBlock) {
            address = r.payload[1] + 100;
            flash->InjectReadBackDifference(address);
        }
        return std::nullopt;
    }
    sim::CapeSpiFlash* flash = nullptr;
    std::uint32_t address = 0;
};

TEST(UpgradeGuard, BlockThatReadsBackWrongFailsTheVerifyAndItsHeaderStaysInvalid) {
    WeakBlock weak;
    UpgradeMachine m(&weak);
    weak.flash = &m.flash;
    ImageFile file(sim::HeadsetSfsImage(0x00030001, 7));
    ASSERT_EQ(openDevice(0, 0), 0u);
    EXPECT_EQ(UpgradeFirmware(file.path()), 35u);
    ASSERT_NE(weak.address, 0u);
    const auto& f = m.flash.contents();
    EXPECT_EQ(Tag(f, 0), kSfsTagHeader);
    EXPECT_TRUE(sim::FlashPartitionValid(f, 0));
    EXPECT_NE(Tag(f, 1), kSfsTagHeader);  // the partition written is not made valid
}

// The log lines of the image parser during one upgrade.
class ParseCounter {
public:
    ParseCounter() { SetLogCallbacks(&OnLine, reinterpret_cast<std::uintptr_t>(this), nullptr, 0); }
    ~ParseCounter() { SetLogCallbacks(nullptr, 0, nullptr, 0); }
    int parses = 0;

private:
    static void OnLine(std::uintptr_t context, const char* line) {
        if (std::string(line).find("HandleImageFile: ====== opening file") != std::string::npos)
            ++reinterpret_cast<ParseCounter*>(context)->parses;
    }
};

// The upgrade parses the image to size its progress and hands the result to the patch.
TEST(UpgradeGuard, UpgradeParsesTheImageOnce) {
    UpgradeMachine m;
    ImageFile file(sim::HeadsetSfsImage(0x00030001, 4));
    ASSERT_EQ(openDevice(0, 0), 0u);
    ParseCounter counter;
    ASSERT_EQ(UpgradeFirmware(file.path()), 0u);
    EXPECT_EQ(counter.parses, 1);
    EXPECT_EQ(Load32(m.flash.contents().data() + kBlock + 28), 0x00030001u);
}

// Puts another image in the file's place at the first firmware command it sees, that is after
// the upgrade's parse and before the patch reads the file.
class FileReplacer : public sim::CapeCommandPort {
public:
    std::optional<sim::CapeAnswer> Handle(const sim::CapeRequest&) override {
        if (path != nullptr && !replaced) {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            replaced = out.good();
        }
        return std::nullopt;
    }
    const char* path = nullptr;
    std::vector<std::uint8_t> bytes;
    bool replaced = false;
};

TEST(UpgradeGuard, ImageReplacedAfterTheUpgradeParsedItIsParsedAgain) {
    FileReplacer replacer;
    UpgradeMachine m(&replacer);
    ImageFile file(sim::HeadsetSfsImage(0x00030001, 4));
    replacer.bytes = sim::HeadsetSfsImage(0x00030002, 5);
    ASSERT_EQ(openDevice(0, 0), 0u);
    replacer.path = file.path();
    ParseCounter counter;
    ASSERT_EQ(UpgradeFirmware(file.path()), 0u);
    ASSERT_TRUE(replacer.replaced);
    EXPECT_EQ(counter.parses, 2);
    const auto& f = m.flash.contents();
    EXPECT_EQ(Tag(f, 1), kSfsTagHeader);
    EXPECT_TRUE(sim::FlashPartitionValid(f, 1));
    EXPECT_EQ(Load32(f.data() + kBlock + 28), 0x00030002u);  // the image that was written
}

// Each upgrade writes the partition that is not active and makes it the active one; the cached
// layout must follow, on the same open device and after reopening.
TEST(UpgradeGuard, UpgradesInARowAlternateThePartitions) {
    UpgradeMachine m;
    ASSERT_EQ(openDevice(0, 0), 0u);
    const struct {
        std::uint32_t version;
        std::uint32_t active;
        bool reopen;
    } runs[] = {{0x00030001, 1, false}, {0x00030002, 0, false}, {0x00030003, 1, true}};
    for (const auto& run : runs) {
        if (run.reopen) {
            closeDevice();
            ASSERT_EQ(openDevice(0, 0), 0u);
        }
        ImageFile file(sim::HeadsetSfsImage(run.version, static_cast<std::uint8_t>(run.version)));
        ASSERT_EQ(UpgradeFirmware(file.path()), 0u) << std::hex << run.version;
        const auto& f = m.flash.contents();
        EXPECT_EQ(Tag(f, run.active), kSfsTagHeader) << std::hex << run.version;
        EXPECT_NE(Tag(f, 1 - run.active), kSfsTagHeader) << std::hex << run.version;
        EXPECT_TRUE(sim::FlashPartitionValid(f, run.active)) << std::hex << run.version;
        EXPECT_EQ(Load32(f.data() + run.active * kBlock + 28), run.version);  // Reno version word
    }
}

}  // namespace
}  // namespace quillon::testing
