// SPDX-License-Identifier: MIT
// The input form shared by the Tahiti fuzz targets (tahiti_files, tahiti_download), so that
// their corpora are interchangeable.
//
// Byte 0 selects the form, byte 1 where the rest splits into bootloader and image.
//   bits 0-1  erase mode (3 is refused by the download)
//   bit 2     boot select 0 (the part readied with the boot preparation) instead of 1
//   bit 3     every 64 image bytes become the head of one 4096-byte sector (the rest erased)
//   bit 4     the bootloader gets a header the ROM accepts (kind, length, checksum), bit 5 picks
//             the Hudson kind
//   bit 6     the image starts with "EFLC"
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "cape/tahiti_download.h"
#include "sim/models/tahiti_part.h"

namespace quillon::fuzz {

struct TahitiInput {
    std::uint8_t mode = 0;
    std::vector<std::uint8_t> boot, image;
};

// False for inputs too short to carry the two selector bytes.
inline bool DecodeTahitiInput(const std::uint8_t* data, std::size_t size, TahitiInput* in) {
    constexpr std::size_t kSlice = 64;
    constexpr std::uint32_t kMaxSectors = 48;
    if (size < 2) return false;
    in->mode = data[0];
    const std::size_t rest = size - 2;
    const std::size_t split = rest * data[1] / 255;
    in->boot.assign(data + 2, data + 2 + split);
    const std::uint8_t* source = data + 2 + split;
    const std::size_t sourceSize = rest - split;
    std::vector<std::uint8_t>& image = in->image;
    if (in->mode & 0x08) {
        std::size_t sectors = std::min<std::size_t>((sourceSize + kSlice - 1) / kSlice, kMaxSectors);
        image.assign(sectors * tahiti::kSectorBytes, 0xFF);
        for (std::size_t s = 0; s < sectors; ++s)
            for (std::size_t i = 0; i < kSlice && s * kSlice + i < sourceSize; ++i)
                image[s * tahiti::kSectorBytes + i] = source[s * kSlice + i];
    } else {
        image.assign(source, source + sourceSize);
    }
    if ((in->mode & 0x40) && image.size() >= 4) Store32(image.data(), tahiti::kImageWordEflc);
    std::vector<std::uint8_t>& boot = in->boot;
    if ((in->mode & 0x10) && boot.size() >= 12) {
        boot.resize(boot.size() & ~std::size_t{3});
        Store32(boot.data(), (in->mode & 0x20) ? tahiti::kHudsonLoaderWord : tahiti::kTahitiLoaderWord);
        Store32(boot.data() + 4, static_cast<std::uint32_t>(boot.size()));
        Store32(boot.data() + 8, sim::TahitiFletcher32(boot.data() + 12, boot.size() - 12));
    }
    return true;
}

}  // namespace quillon::fuzz
