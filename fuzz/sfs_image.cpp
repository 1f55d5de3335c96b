// SPDX-License-Identifier: MIT
// libFuzzer target for the SFS image parser. The first input byte picks the form:
//   bit 0 set: the remaining bytes are the file, as they are;
//   bit 0 clear: every 64 input bytes become the head of one 4096-byte block (the rest erased),
//   so small inputs make many-block images; with bit 1 set the partition CRCs are then solved,
//   which lets the fuzzer past the CRC into the block scan. At most 256 blocks (1 MiB): every
//   index, length and partition size comes from the blocks' fields, not from the file's size,
//   and a larger image would only make each input's CRCs longer.
// The parse reads the image through the platform layer from a memory file of the simulated
// machine (no disk), then the CRC check of the partition that bit 2 picks runs on the same bytes
// with the range the parse found.
#include <algorithm>
#include <cstdint>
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
    std::string file = "memory:image.sfs";
    std::u16string path = std::u16string(file.begin(), file.end());
};

// Into `image`, whose capacity stays from one input to the next (large images would otherwise
// be mapped and unmapped for every input). Outside the slices the image is erased; it stays so
// between inputs, so only the previous input's slices are erased again (the whole image only
// after a CRC solve, which may have written anywhere).
void MakeImage(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& image) {
    static bool dirty = true;  // beyond the slices
    const std::uint8_t mode = data[0];
    ++data;
    --size;
    if (mode & 1) {
        image.assign(data, data + size);
        dirty = true;
        return;
    }
    constexpr std::size_t kSlice = 64;
    constexpr std::size_t kMaxBlocks = 256;
    std::size_t blocks = (size + kSlice - 1) / kSlice;
    if (blocks > kMaxBlocks) blocks = kMaxBlocks;
    if (dirty) {
        image.assign(image.size(), 0xFF);
        dirty = false;
    } else {
        for (std::size_t at = 0; at < image.size(); at += kSfsBlockSize)
            std::fill_n(image.begin() + at, kSlice, 0xFF);
    }
    image.resize(blocks * kSfsBlockSize, 0xFF);
    for (std::size_t b = 0; b < blocks; ++b) {
        std::size_t n = std::min(kSlice, size - b * kSlice);
        std::copy(data + b * kSlice, data + b * kSlice + n, image.begin() + b * kSfsBlockSize);
    }
    if (mode & 2) {
        ForceSfsImageCrc(&image);
        dirty = true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Setup setup;
    if (size == 0) return 0;
    static std::vector<std::uint8_t> image;
    MakeImage(data, size, image);
    setup.machine.SetMemoryFile(setup.file, image);

    SfsImageInfo info;
    HandleImageFile(setup.path.c_str(), &info);
    // The parse without a record to fill takes the same path: a small image is enough for it.
    if (image.size() <= 16 * kSfsBlockSize) HandleImageFile(setup.path.c_str(), nullptr);

    const std::uint16_t first = image.size() >= 48 ? static_cast<std::uint16_t>((image[44] | image[45] << 8) - 1) : 0;
    const std::uint32_t partition = (data[0] >> 2) & 1;
    CheckSfsPartitionCrc(partition, first, info.partitionSize, image.data(), image.size());
    return 0;
}
