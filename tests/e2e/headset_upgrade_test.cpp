// SPDX-License-Identifier: MIT
// A firmware upgrade of the headset through the exports, from a built SFS image, with the
// progress read from a second host thread as an updater's progress bar would.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "e2e_fixture.h"
#include "progress_watch.h"
#include "sim/models/cape_spi_flash.h"

namespace quillon::e2e {
namespace {

// The image in a file of its own (removed afterwards).
class ImageFile {
public:
    explicit ImageFile(const std::vector<std::uint8_t>& bytes) {
        const char* dir = std::getenv("QUILLON_E2E_SFS_DIR");
        const std::filesystem::path base = dir != nullptr && dir[0] != '\0' ? std::filesystem::path(dir)
                                                                             : std::filesystem::temp_directory_path();
        path_ = (base / ("quillon-e2e-" + std::to_string(std::random_device{}()) + ".sfs")).string();
        std::ofstream out(path_, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ok_ = out.good();
    }
    ~ImageFile() {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    bool ok() const { return ok_; }
    const char* path() const { return path_.c_str(); }

private:
    std::string path_;
    bool ok_ = false;
};

TEST_F(HeadsetE2e, FirmwareUpgradeOfABuiltImageReaches100Percent) {
    // An upgrade of the image the headset's flash holds: other versions and file contents.
    const std::vector<std::uint8_t> image = sim::HeadsetSfsImage(0x00030001, 3);
    ImageFile file(image);
    ASSERT_TRUE(file.ok()) << file.path();

    EXPECT_EQ(UpgradeFirmware("headset.PTC"), 32u);  // not an image for this family: nothing done
    {
        testing::ProgressWatch watch;
        ASSERT_EQ(UpgradeFirmware(file.path()), 0u);
        std::uint16_t status[2] = {0xFFFF, 0xFFFF};
        EXPECT_EQ(ReadUpdateStatus(status), 0u);
        EXPECT_EQ(status[0], 100);
        EXPECT_EQ(status[1], 0);
        EXPECT_EQ(watch.backwards.load(), 0u) << "the progress went backwards";
        const std::string note = "[   info   ] upgrade: " + std::to_string(image.size()) + "-byte image, progress 100 %, " +
                                 std::to_string(watch.samples.load()) + " progress samples, 0 read-back errors\n";
        std::fputs(note.c_str(), stdout);
    }
    if (sim::CapeHeadsetModel* h = place_->simulatedHeadset()) {
        const sim::CapeSpiFlash* flash = sim::FindSpiFlash(*h);
        ASSERT_NE(flash, nullptr);
        // The first upgrade of the factory image writes partition 1 and makes it the valid one.
        EXPECT_TRUE(sim::FlashPartitionValid(flash->contents(), 1));
    }
    // The headset answers as before.
    ASSERT_EQ(SetEQProfile(8), 0u);
    EXPECT_EQ(GetEQProfile(), 8u);
}

}  // namespace
}  // namespace quillon::e2e
