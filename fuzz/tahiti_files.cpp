// libFuzzer target for the Tahiti part's bootloader and image files: their classification, the
// ROM block and sector arithmetic, and a whole download of them into the simulated part.
//
// Input: byte 0 selects the form, byte 1 where the rest splits into bootloader and image.
//   bits 0-1  erase mode (3 is refused by the download)
//   bit 2     boot select 0 (the part readied with the boot preparation) instead of 1
//   bit 3     every 64 image bytes become the head of one 4096-byte sector (the rest erased)
//   bit 4     the bootloader gets a header the ROM accepts (kind, length, checksum), bit 5 picks
//             the Hudson kind
//   bit 6     the image starts with "EFLC"
// Every input is checked for: no crash, an end (the simulated clock makes waits instant), and
// for the arithmetic that every sector is written once with a length the loader can take.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cape/tahiti_device.h"
#include "cape/va20805.h"
#include "cape/tahiti_download.h"
#include "api/device_factory.h"
#include "hid/discovery.h"
#include "sim/machine.h"
#include "sim/models/cape_headset.h"
#include "sim/models/tahiti_part.h"

using namespace quillon;

namespace {

constexpr std::size_t kSlice = 64;
constexpr std::uint32_t kMaxSectors = 48;

void Require(bool condition) {
    if (!condition) std::abort();
}

std::string TempName(const char* suffix) {
    return "/tmp/quillon_fuzz_tahiti_" + std::to_string(::getpid()) + suffix;
}

bool Write(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

void Store32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t w) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<std::uint8_t>(w >> (8 * i));
}

// What the download does with the files, without the device.
void CheckArithmetic(const std::vector<std::uint8_t>& boot, const std::vector<std::uint8_t>& image) {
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t mode = data[0];
    const std::size_t rest = size - 2;
    const std::size_t split = rest * data[1] / 255;
    std::vector<std::uint8_t> boot(data + 2, data + 2 + split);
    const std::uint8_t* source = data + 2 + split;
    const std::size_t sourceSize = rest - split;

    std::vector<std::uint8_t> image;
    if (mode & 0x08) {
        std::size_t sectors = std::min<std::size_t>((sourceSize + kSlice - 1) / kSlice, kMaxSectors);
        image.assign(sectors * tahiti::kSectorBytes, 0xFF);
        for (std::size_t s = 0; s < sectors; ++s)
            for (std::size_t i = 0; i < kSlice && s * kSlice + i < sourceSize; ++i)
                image[s * tahiti::kSectorBytes + i] = source[s * kSlice + i];
    } else {
        image.assign(source, source + sourceSize);
    }
    if ((mode & 0x40) && image.size() >= 4) Store32(image, 0, tahiti::kImageWordEflc);
    if ((mode & 0x10) && boot.size() >= 12) {
        boot.resize(boot.size() & ~std::size_t{3});
        Store32(boot, 0, (mode & 0x20) ? tahiti::kHudsonLoaderWord : tahiti::kTahitiLoaderWord);
        Store32(boot, 4, static_cast<std::uint32_t>(boot.size()));
        Store32(boot, 8, sim::TahitiFletcher32(boot.data() + 12, boot.size() - 12));
    }

    CheckArithmetic(boot, image);

    const std::string bootFile = TempName(".bin"), imageFile = TempName(".img");
    if (!Write(bootFile, boot) || !Write(imageFile, image)) return 0;
    {
        sim::Machine machine;
        os::ScopedInstall install(machine);
        sim::Headset headset = sim::AddHeadset(machine);
        ResultCode code = kOk;
        IDoDudurEreVoz* device = Connect(CreateDeviceObject, kDeviceTypeVA20805, 0, 0, &code);
        Require(device != nullptr && code == kOk);
        const std::u16string bootPath(bootFile.begin(), bootFile.end()), imagePath(imageFile.begin(), imageFile.end());
        const ResultCode rc = device->EepromPatchI2C(bootPath.c_str(), imagePath.c_str(), mode & 3, (mode & 4) ? 0 : 1);
        // A download reports success only when the part verified and started the image.
        sim::TahitiPart* part = sim::FindTahitiPart(*headset.model);
        Require(part != nullptr);
        if (rc == kOk) Require(part->bootCount() == 1);
        device->Release();
        device->Release();
    }
    std::remove(bootFile.c_str());
    std::remove(imageFile.c_str());
    return 0;
}
