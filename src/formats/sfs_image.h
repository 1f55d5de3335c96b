// SPDX-License-Identifier: MIT
// SFS image files: the serial-flash file system of the VA20805's SPI flash, block for block, as the
// chip vendor's tools write it. The parser checks an image, classifies it, records where each
// kind of item lies in each of its (at most two) partitions and verifies the partitions' CRC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/result_codes.h"

namespace quillon {

inline constexpr std::uint32_t kSfsBlockSize = 4096;
inline constexpr std::uint32_t kSfsMaxBlocks = 4096;  // block indexes 0..4095 can be read
inline constexpr std::uint32_t kSfsHeaderCopySize = 64;
inline constexpr std::uint32_t kSfsPartitionedVersion = 0x00030000;  // from here on: partitioned layout

// Block tags: "SFS" and a type letter, read as a little-endian word.
inline constexpr std::uint32_t kSfsTagHeader = 0x45534653;         // "SFSE"
inline constexpr std::uint32_t kSfsTagFile = 0x46534653;           // "SFSF"
inline constexpr std::uint32_t kSfsTagChunk = 0x48534653;          // "SFSH"
inline constexpr std::uint32_t kSfsTagImage = 0x4A534653;          // "SFSJ"
inline constexpr std::uint32_t kSfsTagPadding = 0x4B534653;        // "SFSK"
inline constexpr std::uint32_t kSfsTagBoot = 0x4C534653;           // "SFSL"
inline constexpr std::uint32_t kSfsTagEncapsulation = 0x4D534653;  // "SFSM"
inline constexpr std::uint32_t kSfsTagEnd = 0x4F534653;            // "SFSO"
inline constexpr std::uint32_t kSfsTagTempHudson = 0x40534653;     // "SFS@"
inline constexpr std::uint32_t kSfsTagTempReno = 0x41534653;       // "SFSA"
inline constexpr std::uint32_t kSfsTagG = 0x47534653;              // "SFSG"
inline constexpr std::uint32_t kSfsTagNew = 0x4E534653;            // "SFSN"

// The partition CRC: preset, and the register value every valid partition ends at ("CRCS").
inline constexpr std::uint32_t kSfsCrcPreset = 0x12345678;
inline constexpr std::uint32_t kSfsCrcResidue = 0x53435243;

// Header fields (byte offsets into a HEADER block).
inline constexpr std::uint32_t kSfsHeaderSfsSize = 6;
inline constexpr std::uint32_t kSfsHeaderFirstBlock = 44;  // first block of the partition area
inline constexpr std::uint32_t kSfsHeaderLastBlock = 46;   // last block of the partition area

// Condensed header, filled from a header block's first 64 bytes.
struct SfsHeaderInfo {
    std::uint32_t version = 0;
    std::uint32_t isHudson = 0;
    std::uint32_t isReno = 0;
    // Reno: the words at 12, 14, 16, 18, 20, 22, 24, 26; Hudson: 12, 10, 24, 26 and four zeros.
    std::uint16_t words[8] = {};
};
inline constexpr int kSfsHeaderWordUart = 2;  // index in words[]: UART bootloader block
inline constexpr int kSfsHeaderWordI2c = 3;   // I2C bootloader block

// Where one item lies; a start of 0 means "not found" (block 0 is always the header).
struct SfsItemRange {
    std::uint16_t start = 0;
    std::uint16_t length = 0;
};

struct SfsPartitionLayout {
    std::uint8_t header[kSfsHeaderCopySize] = {};  // first 64 bytes of the partition's header block
    SfsItemRange rom;
    SfsItemRange image;
    SfsItemRange chunk;
    SfsItemRange uart;
    SfsItemRange i2c;
    SfsItemRange encapsulation;
    SfsItemRange padding;
    std::uint16_t endBlock = 0;
    std::uint16_t endPresent = 0;  // 1 once the END block was found
    std::uint32_t fileCount = 0;
};

// Flag bits of SfsImageInfo::flags. Exactly one of complete/partial/full once the header is accepted.
inline constexpr std::uint32_t kSfsImageComplete = 0x01;
inline constexpr std::uint32_t kSfsImagePartial = 0x02;
inline constexpr std::uint32_t kSfsImageFull = 0x04;
inline constexpr std::uint32_t kSfsImageHudson = 0x08;
inline constexpr std::uint32_t kSfsImageReno = 0x10;

struct SfsImageInfo {
    std::uint32_t flags = 0;
    std::uint32_t version = 0;         // firmware version from header 0
    std::uint32_t partitionCount = 0;  // 0 below the partitioned version, else the header count
    std::uint32_t headerCount = 0;     // how many of blocks 0 and 1 carry the HEADER tag
    std::uint16_t partitionSize = 0;   // blocks
    std::uint16_t sfsSize = 0;         // blocks of the whole file system (header 0, offset 6)
    SfsPartitionLayout partitions[2];
    SfsHeaderInfo headerInfo;          // of header 0
    std::uint16_t firstProtectedFileBlock = 0;
    std::uint16_t protectedFileBlocks = 0;  // sum of the protected FILE items' lengths
    std::uint32_t protectedFileCount = 0;
};

// Parses the image at `path` into `info` (may be null). `info` receives what was found also when
// the parse fails. Codes: 31 bad file size, 26 open, 5 memory, 27 read, 12 more than 4096 blocks,
// 49 invalid image, 29 close.
ResultCode HandleImageFile(const char16_t* path, SfsImageInfo* info);

// Reads block `block` (0..4095) of an open image into `buffer` (at least 4096 bytes). 0, 12 or 27.
ResultCode ReadImageFileBlock(std::FILE* stream, std::uint16_t block, void* buffer, std::uint32_t bufferSize);

// Classifies a header block's first 64 bytes (Reno before Hudson) and fills `info`. 0, 12 or 49.
ResultCode ExtractSfsHeaderInfo(const void* header, SfsHeaderInfo* info);

// Checks partition `partition`'s CRC over the image held in memory: its header block, then up to
// `blockCount` blocks from `firstBlock`, ending after the first 8 bytes of a PADDING block.
// 0 when the register ends at "CRCS"; 49 when it does not or the range leaves the file's bytes;
// 12 for a null image or a partition other than 0 and 1.
ResultCode CheckSfsPartitionCrc(std::uint32_t partition, std::uint16_t firstBlock, std::uint16_t blockCount,
                                const std::uint8_t* file, std::size_t fileBytes);

// Size in bytes of the file (opened "rb" through the platform layer), 0 when it cannot be opened
// or sized; sizes beyond 32 bits read as 0xFFFFFFFF.
std::uint32_t GetImageFileSize(const char16_t* path);

}  // namespace quillon
