// SPDX-License-Identifier: MIT
// Synthetic SFS images: valid files of either header variant, one or two partitions, with
// bootloader, image, chunk and file items, padding and the end marker, and each partition's CRC
// brought to "CRCS" by four free bytes. For tests, demos and host developers without a vendor image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result_codes.h"

namespace quillon {

enum class SfsVariant : std::uint8_t { kHudson, kReno };

struct SfsBuildFile {
    std::string id = "FILE";  // four characters from ' ' to '_' (the FILE ID holds 6-bit codes)
    std::vector<std::uint8_t> contents;  // the file's bytes; when empty, `size` seeded bytes
    std::uint32_t size = 0;
};

struct SfsBuildOptions {
    SfsVariant variant = SfsVariant::kReno;
    std::uint32_t version = 0x00030000;  // from 0x00030000 on: partitioned layout
    std::uint32_t headers = 2;           // header blocks (1 or 2; 2 needs the partitioned layout)
    bool full = false;                   // the file holds the whole file system: every partition, SFS size blocks
    bool bootloaders = true;             // ROM, UART and I2C bootloader items of one block each
    std::uint16_t imageBlocks = 4;       // IMAGE item (at least 1)
    std::uint16_t chunkBlocks = 1;       // CHUNK item (0: none)
    std::vector<SfsBuildFile> files;     // files in each partition's encapsulated area
    std::vector<SfsBuildFile> storageFiles;  // files after the partitions, kept by upgrades
    std::uint16_t partitionSize = 0;     // blocks; 0: the content plus two blocks of padding
    std::uint16_t sfsSize = 0;           // blocks of the file system; 0: just large enough
    std::uint64_t seed = 1;              // payload bytes come from this seed
};

// Where the builder put things (block indexes; partition 0 of the file).
struct SfsBuildLayout {
    std::uint16_t fileBlocks = 0;
    std::uint16_t sfsSize = 0;
    std::uint16_t partitionSize = 0;
    std::uint16_t firstBlock = 0;  // header field at 44
    std::uint16_t lastBlock = 0;   // header field at 46
    std::uint16_t rom = 0, uart = 0, i2c = 0;  // 0 without bootloaders
    std::uint16_t image = 0, chunk = 0, encapsulation = 0, padding = 0, end = 0;
    std::uint16_t paddingLength = 0;
    std::vector<std::uint16_t> files;         // tagged blocks of `files`, partition 0
    std::vector<std::uint16_t> fileLengths;
    std::vector<std::uint16_t> storageFiles;  // tagged blocks of `storageFiles`
    std::vector<std::uint16_t> storageFileLengths;
};

// Builds the image into `image`. 12 for options that cannot make a valid image (sizes past 4096
// blocks, a bad FILE ID, a partial image as long as its file system, ...), 5 without memory.
ResultCode BuildSfsImage(const SfsBuildOptions& options, std::vector<std::uint8_t>* image,
                         SfsBuildLayout* layout = nullptr);

// Solves the four CRC bytes of both partitions again (after a test edited the image): the last
// four bytes of header block 0 and of the ENCAPSULATION block (block 2 without one; a full
// image's copy of partition 1 gets the same). 12 when the image's CRC range does not start at
// block 1 or has no room for them, 49 when its header is not valid.
ResultCode ForceSfsImageCrc(std::vector<std::uint8_t>* image);

// Writes the bytes to a file through the platform layer. 26 open, 28 write, 29 close.
ResultCode WriteSfsImageFile(const char16_t* path, const std::vector<std::uint8_t>& image);

}  // namespace quillon
