// SPDX-License-Identifier: MIT
// The headset's factory flash image, written by the model itself: a Reno file system of two
// partitions with bootloader, image, chunk and file items, a storage file after the partitions
// and the END marker, each partition's CRC brought to "CRCS" by four free bytes. And the check of
// a partition as it sits in the flash, with the model's own plain CRC.
#include <cstring>
#include <string>

#include "sim/models/cape_spi_flash.h"

namespace quillon::sim {

namespace {

constexpr std::uint32_t kBlock = kFlashBlockBytes;
constexpr std::uint32_t kTagHeader = 0x45534653;         // "SFSE"
constexpr std::uint32_t kTagFile = 0x46534653;           // "SFSF"
constexpr std::uint32_t kTagChunk = 0x48534653;          // "SFSH"
constexpr std::uint32_t kTagImage = 0x4A534653;          // "SFSJ"
constexpr std::uint32_t kTagPadding = 0x4B534653;        // "SFSK"
constexpr std::uint32_t kTagBoot = 0x4C534653;           // "SFSL"
constexpr std::uint32_t kTagEncapsulation = 0x4D534653;  // "SFSM"
constexpr std::uint32_t kTagEnd = 0x4F534653;            // "SFSO"
constexpr std::uint32_t kCrcPreset = 0x12345678;
constexpr std::uint32_t kCrcResidue = 0x53435243;  // "CRCS"
constexpr std::uint32_t kCrcPolynomial = 0xEDB88320;
constexpr std::uint32_t kCrcBytes = kBlock - 4;  // the solved bytes: the last four of a block

// CRC-32 of IEEE 802.3 (reflected), bit by bit, no final inversion.
std::uint32_t PlainCrc(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (kCrcPolynomial & (0u - (crc & 1u)));
    }
    return crc;
}

// The same register run backwards over the bytes.
std::uint32_t PlainCrcBack(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = n; i-- > 0;) {
        for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? ((crc ^ kCrcPolynomial) << 1) | 1u : crc << 1;
        crc ^= p[i];
    }
    return crc;
}

// The factory layout: headers in blocks 0 and 1, partition 0 from block 2, partition 1 a copy of
// it one partition size on, then the storage file and the END marker, then free blocks.
constexpr std::uint16_t kFirst = 2;
constexpr std::uint16_t kRom = 2, kUart = 3, kI2c = 4, kImage = 5, kImageBlocks = 4, kChunk = 9;
constexpr std::uint16_t kEncapsulation = 10;
constexpr std::uint16_t kPartitionSize = 16;
constexpr std::uint16_t kStorage = kFirst + 2 * kPartitionSize;
constexpr std::uint16_t kEnd = kStorage + 1;
constexpr std::uint16_t kSfsSize = kEnd + 1 + 32;  // room after the END marker for files made on the device

class FactoryImage {
public:
    FactoryImage() : bytes_(static_cast<std::size_t>(kSfsSize) * kBlock, 0xFF) {}

    std::uint8_t* Block(std::uint32_t index) { return bytes_.data() + static_cast<std::size_t>(index) * kBlock; }

    // A tagged item and its untagged payload blocks; the payload depends on the block only, so
    // every image keeps the same blocks outside its headers and encapsulated areas.
    void Item(std::uint16_t at, std::uint32_t tag, std::uint16_t blocks) {
        for (std::uint32_t b = at; b < at + blocks; ++b)
            for (std::uint32_t i = 0; i < kBlock; ++i) Block(b)[i] = static_cast<std::uint8_t>(b * 37 + i * 13 + (i >> 8));
        for (std::uint32_t b = at + 1; b < at + blocks; ++b) Block(b)[0] = 0;  // never a tag
        Tag(at, tag, blocks);
    }

    // A FILE item: id in 6-bit codes from bit 8 on, the bytes from offset 12; returns its length.
    std::uint16_t File(std::uint16_t at, const char* id, std::size_t size, std::uint8_t salt) {
        const std::uint16_t blocks = static_cast<std::uint16_t>((12 + size + kBlock - 1) / kBlock);
        Tag(at, kTagFile, blocks);
        CapeStore16(Block(at) + 6, 0);
        std::uint32_t code = 0;
        for (int i = 0; i < 4; ++i) code |= static_cast<std::uint32_t>(id[i] - 0x20) << (8 + 6 * i);
        CapeStore32(Block(at) + 8, code);
        std::uint8_t* p = Block(at) + 12;
        for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + salt);
        return blocks;
    }

    void Tag(std::uint16_t at, std::uint32_t tag, std::uint16_t length) {
        CapeStore32(Block(at), tag);
        CapeStore16(Block(at) + 4, length);
    }

    // Chooses the four bytes at `patch` so that the register over header block p and then the
    // range [begin, end) ends at "CRCS".
    void Solve(std::uint32_t p, std::size_t begin, std::size_t end, std::size_t patch) {
        const std::uint8_t* header = Block(p);
        std::uint32_t before, after;
        const std::uint8_t zeros[4] = {};
        if (patch >= begin && patch + 4 <= end) {
            before = PlainCrc(PlainCrc(kCrcPreset, header, kBlock), bytes_.data() + begin, patch - begin);
            after = PlainCrcBack(kCrcResidue, bytes_.data() + patch + 4, end - patch - 4);
        } else {
            const std::size_t at = patch - static_cast<std::size_t>(p) * kBlock;
            before = PlainCrc(kCrcPreset, header, at);
            after = PlainCrcBack(PlainCrcBack(kCrcResidue, bytes_.data() + begin, end - begin), header + at + 4,
                                 kBlock - at - 4);
        }
        // Four bytes xor into the register at once: w = before ^ (register 32 steps before `after`).
        CapeStore32(bytes_.data() + patch, before ^ PlainCrcBack(after, zeros, 4));
    }

    std::vector<std::uint8_t> bytes_;
};

}  // namespace

std::vector<std::uint8_t> HeadsetSfsImage(std::uint32_t version, std::uint8_t fileSeed) {
    FactoryImage f;
    f.Item(kRom, kTagBoot, 1);
    f.Item(kUart, kTagBoot, 1);
    f.Item(kI2c, kTagBoot, 1);
    f.Item(kImage, kTagImage, kImageBlocks);
    f.Item(kChunk, kTagChunk, 1);
    const std::uint8_t salt = static_cast<std::uint8_t>(fileSeed * 31);
    std::uint16_t at = kEncapsulation + 1;
    at = static_cast<std::uint16_t>(at + f.File(at, "CONF", 6000, static_cast<std::uint8_t>(1 + salt)));
    at = static_cast<std::uint16_t>(at + f.File(at, "VOIC", 9000, static_cast<std::uint8_t>(2 + salt)));
    f.Tag(kEncapsulation, kTagEncapsulation, static_cast<std::uint16_t>(at - kEncapsulation));
    const std::uint16_t padding = at;
    f.Tag(padding, kTagPadding, static_cast<std::uint16_t>(kFirst + kPartitionSize - padding));
    CapeStore16(f.Block(padding) + 6, 0);
    f.File(kStorage, "USER", 100, 3);
    f.Tag(kEnd, kTagEnd, 1);

    std::uint8_t* h = f.Block(0);
    f.Tag(0, kTagHeader, 1);
    CapeStore16(h + 6, kSfsSize);
    CapeStore16(h + 8, 0);
    CapeStore16(h + 12, 1);
    CapeStore16(h + 14, 0);
    CapeStore16(h + 16, kUart);
    CapeStore16(h + 18, kI2c);
    CapeStore16(h + 20, 0);
    CapeStore16(h + 22, 0);
    CapeStore32(h + 28, version);
    CapeStore32(h + 32, 1);  // build word
    CapeStore16(h + 44, kFirst);
    CapeStore16(h + 46, kFirst + 2 * kPartitionSize - 1);
    // Header 1 describes its own partition.
    std::memcpy(f.Block(1), h, kBlock);
    CapeStore16(f.Block(1) + 44, kFirst + kPartitionSize);

    // Each partition's range in the file: block 1 up to the padding's first 8 bytes. Partition
    // 1's bytes go in the ENCAPSULATION block (in both ranges, rewritten by every upgrade),
    // partition 0's in header 0 (in its range only), so solving 1 first keeps it solved.
    const std::size_t begin = kBlock, end = static_cast<std::size_t>(padding) * kBlock + 8;
    f.Solve(1, begin, end, static_cast<std::size_t>(kEncapsulation) * kBlock + kCrcBytes);
    f.Solve(0, begin, end, kCrcBytes);
    std::memcpy(f.Block(kFirst + kPartitionSize), f.Block(kFirst), static_cast<std::size_t>(kPartitionSize) * kBlock);
    return std::move(f.bytes_);
}

// Partition p as it sits in the flash: header block p (the first header that reads "SFSE" is the
// active one), its CRC over the header, then the range the image format gives it: the block
// before its first block, which in the image is header 1 and in the flash the partition's own
// header (a valid image gives both headers the same register), and its blocks up to the
// padding's first 8 bytes or the partition's end. Header 0's area spans both partitions, header
// 1's its own.
bool FlashPartitionValid(const std::vector<std::uint8_t>& flash, std::uint32_t p) {
    if (p > 1 || flash.size() < 2 * kBlock) return false;
    const std::uint8_t* h = flash.data() + static_cast<std::size_t>(p) * kBlock;
    if (CapeLoad32(h) != kTagHeader) return false;
    const std::uint16_t first = CapeLoad16(h + 44), last = CapeLoad16(h + 46);
    const std::uint32_t span = static_cast<std::uint16_t>(last - first + 1);
    const std::uint32_t size = p == 0 ? span / 2 : span;
    std::uint32_t crc = PlainCrc(PlainCrc(kCrcPreset, h, kBlock), h, kBlock);
    for (std::uint32_t i = 1; i < size; ++i) {
        const std::size_t at = (static_cast<std::size_t>(first) + i - 1) * kBlock;
        if (at + kBlock > flash.size()) return false;
        if (CapeLoad32(flash.data() + at) == kTagPadding) {
            crc = PlainCrc(crc, flash.data() + at, 8);
            break;
        }
        crc = PlainCrc(crc, flash.data() + at, kBlock);
    }
    return crc == kCrcResidue;
}

}  // namespace quillon::sim
