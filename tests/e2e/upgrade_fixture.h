// SPDX-License-Identifier: MIT
// A machine with the simulated headset and its flash, installed as the platform, and an image
// file for the exports to upgrade it with.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "formats/sfs_builder.h"
#include "os/os.h"
#include "quillon/quillon.h"
#include "sim/machine.h"
#include "sim/models/cape_headset.h"
#include "sim/models/cape_spi_flash.h"
#include "temp_name.h"

namespace quillon::testing {

class UpgradeMachine {
public:
    // `first` (optional) sees the firmware's requests before the flash does.
    explicit UpgradeMachine(sim::CapeCommandPort* first = nullptr) : flash(Flash(first)) {}
    ~UpgradeMachine() { closeDevice(); }

    sim::Machine machine;
    os::ScopedInstall installed{machine};
    sim::Headset headset = sim::AddHeadset(machine);
    sim::CapeSpiFlash& flash;

private:
    sim::CapeSpiFlash& Flash(sim::CapeCommandPort* first) {
        if (first != nullptr) headset.model->firmware().AttachPort(first);
        return sim::AddSpiFlash(*headset.model);
    }
};

// An image file in a temporary folder of its own.
class ImageFile {
public:
    ImageFile(const std::vector<std::uint8_t>& bytes, const std::string& name = "headset.sfs") {
        dir_ = quillon::testing::UniqueTempPath("quillon-e2e-");
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / name).string();
        std::ofstream out(path_, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        EXPECT_TRUE(out.good());
    }
    ~ImageFile() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const char* path() const { return path_.c_str(); }

private:
    std::filesystem::path dir_;
    std::string path_;
};

inline std::uint32_t Tag(const std::vector<std::uint8_t>& flash, std::uint32_t block) {
    const std::uint8_t* p = flash.data() + block * 4096;
    return static_cast<std::uint32_t>(p[0]) | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace quillon::testing
