// SPDX-License-Identifier: MIT
// libFuzzer target for the Tahiti part's bootloader and image files: their classification and
// the ROM block and sector arithmetic of the download, without a device (input form:
// tahiti_input.h; tahiti_download.cpp runs the same inputs through a simulated download).
// Every input is checked for: no crash, and that every sector is written once with a length the
// loader can take.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tahiti_input.h"

using namespace quillon;

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::TahitiInput in;
    if (!fuzz::DecodeTahitiInput(data, size, &in)) return 0;
    const std::vector<std::uint8_t>& boot = in.boot;
    const std::vector<std::uint8_t>& image = in.image;

    std::uint32_t type = 0, signature = 0, isReno = 0;
    if (tahiti::ClassifyImage(image.data(), image.size(), &type, &signature) == kOk) {
        Require(type <= 2);
        const std::uint32_t n = tahiti::ImageSectorCount(image.size());
        std::vector<bool> seen(n, false);
        for (std::uint32_t k = 0; k < n; ++k) {
            const std::uint32_t s = tahiti::SectorAt(k, n);
            Require(s < n && !seen[s]);
            seen[s] = true;
            const std::uint32_t length = tahiti::SectorSendLength(image.data() + std::size_t{s} * tahiti::kSectorBytes);
            Require(length % 4 == 0 && length >= 4 && length <= tahiti::kSectorBytes);
        }
        if (n > 0) Require(tahiti::SectorAt(n - 1, n) == 0);
    }
    if (tahiti::ClassifyBootloader(boot.data(), boot.size(), &isReno) == kOk) {
        const std::uint32_t block = tahiti::RomBlockBytes(isReno);
        for (std::size_t at = 0; at < boot.size(); at += block) {
            const std::uint32_t length = static_cast<std::uint32_t>(std::min<std::size_t>(block, boot.size() - at));
            if (length % 4 != 0) break;  // the download stops there with 66
            (void)tahiti::RomBlockChecksum(static_cast<std::uint32_t>(at / block), boot.data() + at, length);
        }
    }
    return 0;
}
