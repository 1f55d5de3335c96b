// SPDX-License-Identifier: MIT
#include "formats/sfs_builder.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "base/bytes.h"
#include "formats/crc.h"
#include "formats/sfs_image.h"
#include "os/os.h"

namespace quillon {
namespace {

constexpr std::uint16_t kFirstBlock = 2;  // blocks 0 and 1 are the headers
constexpr std::size_t kCrcBytesOffset = kSfsBlockSize - 4;  // last four bytes of a block
constexpr std::uint8_t kErased = 0xFF;   // what unwritten flash reads as


class SplitMix {
public:
    explicit SplitMix(std::uint64_t seed) : state_(seed) {}
    std::uint8_t Byte() {
        if (left_ == 0) {
            std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            word_ = z ^ (z >> 31);
            left_ = 8;
        }
        --left_;
        std::uint8_t b = static_cast<std::uint8_t>(word_);
        word_ >>= 8;
        return b;
    }

private:
    std::uint64_t state_;
    std::uint64_t word_ = 0;
    int left_ = 0;
};

bool EncodeFileId(const std::string& text, std::uint32_t* id) {
    if (text.size() != 4) return false;
    *id = 0;
    for (int i = 0; i < 4; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c > 0x5F) return false;
        *id |= static_cast<std::uint32_t>(c - 0x20) << (8 + 6 * i);
    }
    return true;
}

std::uint32_t FileBlocks(const SfsBuildFile& f) {
    std::uint64_t bytes = 12 + (f.contents.empty() ? f.size : f.contents.size());
    return static_cast<std::uint32_t>((bytes + kSfsBlockSize - 1) / kSfsBlockSize);
}

// The CRC range as the parser takes it: from header field 44 minus 1, at most the partition size
// blocks, ending after the first 8 bytes of a PADDING block. False when it leaves the file.
bool CrcRange(const std::vector<std::uint8_t>& image, std::size_t* begin, std::size_t* end) {
    const std::uint8_t* h0 = image.data();
    std::uint32_t headers = (Load32(h0) == kSfsTagHeader) + (Load32(h0 + kSfsBlockSize) == kSfsTagHeader);
    std::uint32_t version = Load32(h0 + 28) != 0xFFFFFFFFu && Load32(h0 + 32) != 0xFFFFFFFFu ? Load32(h0 + 28) : Load32(h0 + 16);
    std::uint16_t firstField = Load16(h0 + kSfsHeaderFirstBlock);
    std::uint16_t count = Load16(h0 + kSfsHeaderSfsSize);
    if (version >= kSfsPartitionedVersion) {
        std::uint16_t span = static_cast<std::uint16_t>(Load16(h0 + kSfsHeaderLastBlock) - firstField);
        count = static_cast<std::uint16_t>((span + 1u) / headers);
    }
    std::uint32_t first = static_cast<std::uint16_t>(firstField - 1);
    std::size_t blocks = image.size() / kSfsBlockSize;
    *begin = static_cast<std::size_t>(first) * kSfsBlockSize;
    for (std::uint32_t b = first; b < first + count; ++b) {
        if (b >= blocks) return false;
        if (Load32(image.data() + static_cast<std::size_t>(b) * kSfsBlockSize) == kSfsTagPadding) {
            *end = static_cast<std::size_t>(b) * kSfsBlockSize + 8;
            return true;
        }
    }
    *end = static_cast<std::size_t>(first + count) * kSfsBlockSize;
    return true;
}

// Chooses the four bytes at `patch` (inside the range or header block p) so that the register over
// header block p followed by the range ends at "CRCS": the register before them comes from the
// front, the one needed after them from running the register backwards over the rest.
void ForcePartition(std::vector<std::uint8_t>& image, std::uint32_t p, std::size_t rangeBegin, std::size_t rangeEnd,
                    std::size_t patch) {
    const std::uint8_t* header = image.data() + p * kSfsBlockSize;
    const std::uint8_t* range = image.data() + rangeBegin;
    const std::size_t rangeBytes = rangeEnd - rangeBegin;
    std::uint32_t before, after;
    if (patch >= rangeBegin && patch + 4 <= rangeEnd) {
        std::size_t at = patch - rangeBegin;
        before = Crc32Update(Crc32Update(kSfsCrcPreset, header, kSfsBlockSize), range, at);
        after = Crc32Unupdate(kSfsCrcResidue, range + at + 4, rangeBytes - at - 4);
    } else {
        std::size_t at = patch - p * kSfsBlockSize;
        before = Crc32Update(kSfsCrcPreset, header, at);
        after = Crc32Unupdate(Crc32Unupdate(kSfsCrcResidue, range, rangeBytes), header + at + 4, kSfsBlockSize - at - 4);
    }
    Store32(image.data() + patch, Crc32Bridge(before, after));
}

class Builder {
public:
    Builder(const SfsBuildOptions& o, std::vector<std::uint8_t>& image, SfsBuildLayout& layout)
        : o_(o), image_(image), layout_(layout), random_(o.seed) {}

    ResultCode Build() {
        const bool partitioned = o_.version >= kSfsPartitionedVersion;
        if (o_.headers < 1 || o_.headers > 2 || (o_.headers == 2 && !partitioned) || o_.imageBlocks == 0)
            return kInvalidParameter;
        if (o_.version == 0xFFFFFFFFu) return kInvalidParameter;  // reads as "no header" in both variants

        // Partition content, as offsets from its first block.
        std::uint32_t content = o_.bootloaders ? 3 : 0;
        content += o_.imageBlocks + o_.chunkBlocks;
        std::uint32_t filesBlocks = 0;
        for (const SfsBuildFile& f : o_.files) filesBlocks += FileBlocks(f);
        content += 1 + filesBlocks;  // ENCAPSULATION block and the files it announces
        std::uint32_t storageBlocks = 0;
        for (const SfsBuildFile& f : o_.storageFiles) storageBlocks += FileBlocks(f);

        std::uint32_t ps = o_.partitionSize ? o_.partitionSize : content + 2;
        if (ps < content + 1) return kInvalidParameter;  // no room for the padding
        std::uint32_t partitionsEnd = kFirstBlock + o_.headers * ps;
        // A partial image carries only the first block of its padding (the parser steps over it by
        // one); every other image carries the partitions whole.
        const bool partial = partitioned && !o_.full;
        std::uint32_t natural = (partial ? kFirstBlock + content + 1 : partitionsEnd) + storageBlocks + 1;
        std::uint32_t sfs = o_.sfsSize;
        if (sfs == 0) {
            sfs = o_.full ? natural : partitionsEnd + storageBlocks + 1;
            if (!o_.full && sfs <= natural) sfs = natural + 1;
        }
        std::uint32_t fileBlocks = o_.full ? sfs : natural;
        if (fileBlocks < natural || fileBlocks > kSfsMaxBlocks || sfs > 0xFFFF) return kInvalidParameter;
        // The parser calls an image full when its file system is exactly as long as the file.
        if (!o_.full && sfs == fileBlocks) return kInvalidParameter;

        image_.assign(static_cast<std::size_t>(fileBlocks) * kSfsBlockSize, kErased);
        layout_ = SfsBuildLayout{};
        layout_.fileBlocks = static_cast<std::uint16_t>(fileBlocks);
        layout_.sfsSize = static_cast<std::uint16_t>(sfs);
        layout_.partitionSize = static_cast<std::uint16_t>(ps);
        layout_.firstBlock = kFirstBlock;
        layout_.lastBlock = static_cast<std::uint16_t>(partitionsEnd - 1);

        ResultCode rc = WritePartition(kFirstBlock, ps, content, true);
        if (rc != kOk) return rc;
        std::uint32_t next = kFirstBlock + content + 1;  // after the padding's first block
        if (!partial) {
            for (std::uint32_t p = 1; p < o_.headers; ++p)
                std::memcpy(Block(kFirstBlock + p * ps), Block(kFirstBlock), static_cast<std::size_t>(ps) * kSfsBlockSize);
            next = partitionsEnd;
        }
        for (const SfsBuildFile& f : o_.storageFiles) {
            std::uint16_t length = 0;
            if ((rc = WriteFile(next, f, &length)) != kOk) return rc;
            layout_.storageFiles.push_back(static_cast<std::uint16_t>(next));
            layout_.storageFileLengths.push_back(length);
            next += length;
        }
        Store32(Block(next), kSfsTagEnd);
        Store16(Block(next) + 4, 1);
        layout_.end = static_cast<std::uint16_t>(next);

        WriteHeader(0);
        if (o_.headers == 2) {
            // Header 1 describes its own partition: from its first block to the end of the area.
            // Read from the flash, it then gives the partition size as it is, as header 0 gives
            // it halved.
            std::memcpy(Block(1), Block(0), kSfsBlockSize);
            Store16(Block(1) + kSfsHeaderFirstBlock, static_cast<std::uint16_t>(kFirstBlock + ps));
        }
        return ForceSfsImageCrc(&image_);
    }

private:
    std::uint8_t* Block(std::uint32_t index) { return image_.data() + static_cast<std::size_t>(index) * kSfsBlockSize; }

    void WriteHeader(std::uint32_t index) {
        std::uint8_t* h = Block(index);
        Store32(h, kSfsTagHeader);
        Store16(h + 4, 1);
        Store16(h + kSfsHeaderSfsSize, layout_.sfsSize);
        Store16(h + 8, 0);
        const std::uint16_t uart = o_.bootloaders ? layout_.uart : 0xFFFF;
        const std::uint16_t i2c = o_.bootloaders ? layout_.i2c : 0xFFFF;
        const std::uint32_t build = static_cast<std::uint32_t>(o_.seed) & 0x7FFFFFFFu;
        if (o_.variant == SfsVariant::kReno) {
            Store16(h + 12, 0x0001);
            Store16(h + 14, 0x0000);
            Store16(h + 16, uart);
            Store16(h + 18, i2c);
            Store16(h + 20, 0x0000);
            Store16(h + 22, 0x0000);
            Store32(h + 28, o_.version);
            Store32(h + 32, build);
        } else {
            Store16(h + 10, 0x0000);
            Store16(h + 12, 0x0001);
            Store32(h + 16, o_.version);
            Store32(h + 20, build);
            Store16(h + 24, uart);
            Store16(h + 26, i2c);
        }
        Store16(h + kSfsHeaderFirstBlock, layout_.firstBlock);
        Store16(h + kSfsHeaderLastBlock, layout_.lastBlock);
    }

    // A tagged block and `blocks - 1` more of seeded payload.
    void WriteItem(std::uint32_t at, std::uint32_t tag, std::uint32_t blocks) {
        std::uint8_t* p = Block(at);
        Store32(p, tag);
        Store16(p + 4, static_cast<std::uint16_t>(blocks));
        Fill(p + 8, static_cast<std::size_t>(blocks) * kSfsBlockSize - 8);
        for (std::uint32_t b = 1; b < blocks; ++b) KeepUntagged(Block(at + b));
    }

    void Fill(std::uint8_t* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) p[i] = random_.Byte();
    }

    // Payload blocks never start like a structural block: a padding tag there would end the CRC range.
    static void KeepUntagged(std::uint8_t* block) {
        if (block[0] == 'S' && block[1] == 'F' && block[2] == 'S') block[0] ^= 0x80;
    }

    ResultCode WriteFile(std::uint32_t at, const SfsBuildFile& f, std::uint16_t* length) {
        std::uint32_t id = 0;
        if (!EncodeFileId(f.id, &id)) return kInvalidParameter;
        std::uint32_t blocks = FileBlocks(f);
        std::uint8_t* p = Block(at);
        Store32(p, kSfsTagFile);
        Store16(p + 4, static_cast<std::uint16_t>(blocks));
        Store16(p + 6, 0);
        Store32(p + 8, id);
        if (f.contents.empty()) {
            Fill(p + 12, f.size);
            for (std::uint32_t b = 1; b < blocks; ++b) KeepUntagged(Block(at + b));
        } else {
            std::memcpy(p + 12, f.contents.data(), f.contents.size());
            for (std::uint32_t b = 1; b < blocks; ++b)
                if (Load32(Block(at + b)) == kSfsTagPadding) return kInvalidParameter;
        }
        *length = static_cast<std::uint16_t>(blocks);
        return kOk;
    }

    ResultCode WritePartition(std::uint32_t base, std::uint32_t ps, std::uint32_t content, bool record) {
        std::uint32_t at = base;
        if (o_.bootloaders) {
            WriteItem(at, kSfsTagBoot, 1);
            WriteItem(at + 1, kSfsTagBoot, 1);
            WriteItem(at + 2, kSfsTagBoot, 1);
            if (record) {
                layout_.rom = static_cast<std::uint16_t>(at);
                layout_.uart = static_cast<std::uint16_t>(at + 1);
                layout_.i2c = static_cast<std::uint16_t>(at + 2);
            }
            at += 3;
        }
        WriteItem(at, kSfsTagImage, o_.imageBlocks);
        if (record) layout_.image = static_cast<std::uint16_t>(at);
        at += o_.imageBlocks;
        if (o_.chunkBlocks) {
            WriteItem(at, kSfsTagChunk, o_.chunkBlocks);
            if (record) layout_.chunk = static_cast<std::uint16_t>(at);
            at += o_.chunkBlocks;
        }
        std::uint32_t area = 1;
        for (const SfsBuildFile& f : o_.files) area += FileBlocks(f);
        Store32(Block(at), kSfsTagEncapsulation);
        Store16(Block(at) + 4, static_cast<std::uint16_t>(area));
        if (record) layout_.encapsulation = static_cast<std::uint16_t>(at);
        ++at;
        for (const SfsBuildFile& f : o_.files) {
            std::uint16_t length = 0;
            ResultCode rc = WriteFile(at, f, &length);
            if (rc != kOk) return rc;
            if (record) {
                layout_.files.push_back(static_cast<std::uint16_t>(at));
                layout_.fileLengths.push_back(length);
            }
            at += length;
        }
        const std::uint16_t paddingLength = static_cast<std::uint16_t>(ps - content);
        Store32(Block(at), kSfsTagPadding);
        Store16(Block(at) + 4, paddingLength);
        Store16(Block(at) + 6, 0);
        if (record) {
            layout_.padding = static_cast<std::uint16_t>(at);
            layout_.paddingLength = paddingLength;
        }
        return kOk;
    }

    const SfsBuildOptions& o_;
    std::vector<std::uint8_t>& image_;
    SfsBuildLayout& layout_;
    SplitMix random_;
};

}  // namespace

ResultCode BuildSfsImage(const SfsBuildOptions& options, std::vector<std::uint8_t>* image, SfsBuildLayout* layout) {
    if (image == nullptr) return kInvalidParameter;
    try {
        SfsBuildLayout scratch;
        return Builder(options, *image, layout ? *layout : scratch).Build();
    } catch (const std::bad_alloc&) {
        return kInsufficientMemory;
    }
}

ResultCode ForceSfsImageCrc(std::vector<std::uint8_t>* image) {
    if (image == nullptr || image->size() < 3 * kSfsBlockSize || image->size() % kSfsBlockSize != 0)
        return kInvalidParameter;
    const std::uint8_t* h0 = image->data();
    const bool reno = Load32(h0 + 28) != 0xFFFFFFFFu && Load32(h0 + 32) != 0xFFFFFFFFu;
    const bool hudson = Load32(h0 + 16) != 0xFFFFFFFFu && Load32(h0 + 20) != 0xFFFFFFFFu;
    if (Load32(h0) != kSfsTagHeader || !(reno || hudson)) return kCapeInvalidImage;
    std::size_t begin = 0, end = 0;
    if (!CrcRange(*image, &begin, &end)) return kCapeInvalidImage;
    // Partition 1's bytes sit in the ENCAPSULATION block, covered by both ranges; partition 0's in
    // header block 0, covered by its range only, so solving 1 first leaves it undisturbed. Both
    // checks passing makes the two header blocks leave the register alike, so each partition also
    // checks as header p twice and then its own blocks, which is how it sits in the flash. The
    // ENCAPSULATION block is rewritten by every upgrade, while two-partition upgrades keep the
    // blocks before it: bytes solved there would go stale in the flash. Without such a block,
    // block 2 takes them.
    if (begin != kSfsBlockSize) return kInvalidParameter;
    std::size_t sharedBlock = 2;
    for (std::size_t b = 2; b * kSfsBlockSize < end; ++b)
        if (Load32(image->data() + b * kSfsBlockSize) == kSfsTagEncapsulation) {
            sharedBlock = b;
            break;
        }
    const std::size_t shared = sharedBlock * kSfsBlockSize + kCrcBytesOffset;
    if (end < shared + 4) return kInvalidParameter;
    ForcePartition(*image, 1, begin, end, shared);
    ForcePartition(*image, 0, begin, end, kCrcBytesOffset);
    // A full image carries partition 1 as a copy of partition 0 (outside the file's CRC ranges):
    // it gets the same solution, so that it checks in the flash too.
    const bool fullWithTwo = Load32(h0 + kSfsBlockSize) == kSfsTagHeader &&
                             Load16(h0 + kSfsHeaderSfsSize) == image->size() / kSfsBlockSize;
    if (fullWithTwo) {
        const std::uint16_t span =
            static_cast<std::uint16_t>(Load16(h0 + kSfsHeaderLastBlock) - Load16(h0 + kSfsHeaderFirstBlock) + 1);
        const std::size_t mirror = sharedBlock + span / 2;
        if (span / 2 != 0 && (mirror + 1) * kSfsBlockSize <= image->size() &&
            Load32(image->data() + mirror * kSfsBlockSize) == Load32(image->data() + sharedBlock * kSfsBlockSize))
            std::memcpy(image->data() + mirror * kSfsBlockSize + kCrcBytesOffset, image->data() + shared, 4);
    }
    return kOk;
}

ResultCode WriteSfsImageFile(const char16_t* path, const std::vector<std::uint8_t>& image) {
    if (path == nullptr) return kInvalidParameter;
    std::FILE* f = os::Current().OpenFile(path, "wb");
    if (f == nullptr) return kFileOpenError;
    ResultCode rc = image.empty() || std::fwrite(image.data(), 1, image.size(), f) == image.size() ? kOk : kFileWriteError;
    if (std::fclose(f) != 0 && rc == kOk) rc = kFileCloseError;
    return rc;
}

}  // namespace quillon
