// libFuzzer target for the SFS image parser. The first input byte picks the form:
//   bit 0 set: the remaining bytes are the file, as they are;
//   bit 0 clear: every 64 input bytes become the head of one 4096-byte block (the rest erased),
//   so small inputs make many-block images; with bit 1 set the partition CRCs are then solved,
//   which lets the fuzzer past the CRC into the block scan.
// The parse runs on a temporary file through the platform layer, then the CRC check runs on the
// same bytes in memory with the range the parse found.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "formats/sfs_builder.h"
#include "formats/sfs_image.h"
#include "sim/machine.h"

using namespace quillon;

namespace {

struct Setup {
    sim::Machine machine;
    os::ScopedInstall install{machine};
    std::string file = "/tmp/quillon_fuzz_sfs_" + std::to_string(::getpid()) + ".sfs";
    std::u16string path = std::u16string(file.begin(), file.end());
    ~Setup() { std::remove(file.c_str()); }
};

std::vector<std::uint8_t> MakeImage(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t mode = data[0];
    ++data;
    --size;
    if (mode & 1) return std::vector<std::uint8_t>(data, data + size);
    constexpr std::size_t kSlice = 64;
    std::size_t blocks = (size + kSlice - 1) / kSlice;
    if (blocks > kSfsMaxBlocks + 2) blocks = kSfsMaxBlocks + 2;
    std::vector<std::uint8_t> image(blocks * kSfsBlockSize, 0xFF);
    for (std::size_t b = 0; b < blocks; ++b) {
        std::size_t n = std::min(kSlice, size - b * kSlice);
        std::copy(data + b * kSlice, data + b * kSlice + n, image.begin() + b * kSfsBlockSize);
    }
    if (mode & 2) ForceSfsImageCrc(&image);
    return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Setup setup;
    if (size == 0) return 0;
    const std::vector<std::uint8_t> image = MakeImage(data, size);
    if (WriteSfsImageFile(setup.path.c_str(), image) != kOk) return 0;

    SfsImageInfo info;
    HandleImageFile(setup.path.c_str(), &info);
    HandleImageFile(setup.path.c_str(), nullptr);

    const std::uint16_t first = image.size() >= 48 ? static_cast<std::uint16_t>((image[44] | image[45] << 8) - 1) : 0;
    for (std::uint32_t p = 0; p < 2; ++p) CheckSfsPartitionCrc(p, first, info.partitionSize, image.data(), image.size());
    return 0;
}
