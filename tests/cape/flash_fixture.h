// SPDX-License-Identifier: MIT
// The simulated headset with its SPI flash, opened through discovery, and helpers that pick the
// flash commands out of the HID trace.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "temp_name.h"
#include "cape/headset_fixture.h"
#include "sim/models/cape_spi_flash.h"

namespace quillon::testing {

class FlashTest : public HeadsetTest {
protected:
    sim::CapeSpiFlash& flash = sim::AddSpiFlash(*headset.model);

    // Frames sent since the mark whose command id is `id`.
    std::vector<SentFrame> Commands(std::uint32_t id) const {
        std::vector<SentFrame> out;
        for (const SentFrame& f : Frames())
            if (f.commandId() == id) out.push_back(f);
        return out;
    }
    std::vector<std::uint32_t> Headers() const {
        std::vector<std::uint32_t> out;
        for (const SentFrame& f : Frames()) out.push_back(f.header);
        return out;
    }
};

// A file in a fresh temporary folder, removed with the object.
class TempFile {
public:
    explicit TempFile(const std::string& name) {
        dir_ = quillon::testing::UniqueTempPath("quillon-upgrade-");
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / name).string();
    }
    ~TempFile() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::string& narrow() const { return path_; }
    std::u16string wide() const { return std::u16string(path_.begin(), path_.end()); }

private:
    std::filesystem::path dir_;
    std::string path_;
};

inline std::uint32_t Le32(const std::vector<std::uint8_t>& v, std::size_t at) {
    return static_cast<std::uint32_t>(v[at]) | v[at + 1] << 8 | v[at + 2] << 16 | static_cast<std::uint32_t>(v[at + 3]) << 24;
}

}  // namespace quillon::testing
