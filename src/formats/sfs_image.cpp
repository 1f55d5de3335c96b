// SPDX-License-Identifier: MIT
#include "formats/sfs_image.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "base/bytes.h"
#include "base/log.h"
#include "formats/crc.h"
#include "os/os.h"

namespace quillon {
namespace {

constexpr std::uint32_t kLogSfs = LOG_SFS;
constexpr std::uint32_t kLogSfsError = LOG_SFS | LOG_ERROR;
constexpr std::uint32_t kLogSfsKeep = LOG_SFS | LOG_ERROR | LOG_KEEP_ERROR;

// The CRC pass reads the file in runs of this many blocks: large enough for few system calls,
// small enough to stay in the processor's cache between the read and the CRC, and below the
// size at which an allocator maps fresh pages for every buffer (64 KiB).
constexpr std::uint32_t kCrcRunBlocks = 16;

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};

template <typename T>
std::unique_ptr<T[]> TryAllocate(std::size_t count) {
    return std::unique_ptr<T[]>(new (std::nothrow) T[count]);
}

// A read buffer on a page boundary. The kernel copies file data into a buffer at the start of a
// page several times faster than into one at a small offset, which is where a large allocation of
// the C library lands (just past its bookkeeping at the start of a fresh mapping).
struct PageAlignedFree {
    void operator()(std::uint8_t* p) const { ::operator delete[](p, std::align_val_t{4096}); }
};
using PageAlignedBuffer = std::unique_ptr<std::uint8_t[], PageAlignedFree>;
PageAlignedBuffer AllocatePageAligned(std::size_t bytes) {
    return PageAlignedBuffer(static_cast<std::uint8_t*>(::operator new[](bytes, std::align_val_t{4096}, std::nothrow)));
}

enum class Variant { kNone, kHudson, kReno };

// Reno first: a header whose Reno words are valid is Reno even when its Hudson words are too.
Variant ClassifyHeader(const std::uint8_t* h) {
    if (Load32(h + 28) != 0xFFFFFFFFu && Load32(h + 32) != 0xFFFFFFFFu) return Variant::kReno;
    if (Load32(h + 16) != 0xFFFFFFFFu && Load32(h + 20) != 0xFFFFFFFFu) return Variant::kHudson;
    return Variant::kNone;
}

// Behaves as `count` ReadImageFileBlock calls for consecutive blocks (same log lines, same codes,
// same failing block) with one seek and one read; no seek when the stream is known to stand at
// `first` already (the previous run of a pass read up to it), which saves a system call per run.
ResultCode ReadImageFileBlocks(std::FILE* stream, std::uint32_t first, std::uint32_t count, std::uint8_t* buffer,
                               bool positioned = false) {
    if (count == 0) return kOk;
    if (first >= kSfsMaxBlocks) return kInvalidParameter;
    std::uint32_t readable = std::min(count, kSfsMaxBlocks - first);
    if (!positioned &&
        std::fseek(stream, static_cast<long>(first) * static_cast<long>(kSfsBlockSize), SEEK_SET) != 0) {
        LogValueChange(kLogSfs, "Reading block at offset", first, first * kSfsBlockSize);
        LogMessage(kLogSfsKeep, "ReadImageFileBlock::fseek");
        return kFileReadError;
    }
    std::size_t got = std::fread(buffer, 1, static_cast<std::size_t>(readable) * kSfsBlockSize, stream);
    std::uint32_t whole = static_cast<std::uint32_t>(got / kSfsBlockSize);
    if (LogWanted(kLogSfs))
        for (std::uint32_t i = 0; i < whole; ++i)
            LogValueChange(kLogSfs, "Reading block at offset", first + i, (first + i) * kSfsBlockSize);
    if (whole < readable) {
        LogValueChange(kLogSfs, "Reading block at offset", first + whole, (first + whole) * kSfsBlockSize);
        LogValue(kLogSfsKeep, "ReadImageFileBlock::fread bytes read",
                 static_cast<std::uint32_t>(got - static_cast<std::size_t>(whole) * kSfsBlockSize));
        return kFileReadError;
    }
    return readable < count ? kInvalidParameter : kOk;
}

// The data part of a partition's CRC range, accumulated block by block from a zero register so that
// both partitions, which share it, combine it with their own header block.
class CrcRange {
public:
    CrcRange(std::uint16_t firstBlock, std::uint16_t blockCount)
        : next_(firstBlock), end_(static_cast<std::uint32_t>(firstBlock) + blockCount) {}

    // Blocks [block, block + count) of the file, consecutive calls in file order.
    void Feed(std::uint32_t block, const std::uint8_t* data, std::uint32_t count) {
        std::uint32_t stop = block + count;
        if (ended_ || next_ >= end_ || stop <= next_ || block > next_) return;
        std::uint32_t b = next_;
        std::uint32_t runStart = b;
        for (; b < stop && b < end_; ++b) {
            const std::uint8_t* p = data + static_cast<std::size_t>(b - block) * kSfsBlockSize;
            if (Load32(p + 0) == kSfsTagPadding) {
                Add(data + static_cast<std::size_t>(runStart - block) * kSfsBlockSize,
                    static_cast<std::size_t>(b - runStart) * kSfsBlockSize);
                Add(p, 8);
                ended_ = true;
                next_ = b + 1;
                return;
            }
        }
        Add(data + static_cast<std::size_t>(runStart - block) * kSfsBlockSize,
            static_cast<std::size_t>(b - runStart) * kSfsBlockSize);
        next_ = b;
    }

    // False when the range still wanted blocks after the file's last one.
    bool InsideFile() const { return ended_ || next_ >= end_; }

    bool Passes(std::uint32_t headerRegister) const {
        return (Crc32Shift(headerRegister, length_) ^ crc_) == kSfsCrcResidue;
    }

private:
    void Add(const std::uint8_t* p, std::size_t n) {
        crc_ = Crc32Update(crc_, p, n);
        length_ += n;
    }

    std::uint32_t next_;
    std::uint32_t end_;
    bool ended_ = false;
    std::uint32_t crc_ = 0;
    std::uint64_t length_ = 0;
};

// Reads every block of the file once (as the whole-file read would) and checks partition 0, then
// partition 1, over header block p and the shared range.
ResultCode CheckImageCrc(std::FILE* stream, std::uint32_t fileBlocks, std::uint16_t firstBlock,
                         std::uint16_t blockCount) {
    // A small file needs no more than its own size.
    const std::uint32_t runBlocks = std::min(kCrcRunBlocks, fileBlocks);
    PageAlignedBuffer run = AllocatePageAligned(static_cast<std::size_t>(runBlocks) * kSfsBlockSize);
    if (!run) return kInsufficientMemory;
    CrcRange range(firstBlock, blockCount);
    std::uint32_t headerRegister[2] = {kSfsCrcPreset, kSfsCrcPreset};
    for (std::uint32_t b = 0; b < fileBlocks; b += runBlocks) {
        std::uint32_t count = std::min(runBlocks, fileBlocks - b);
        ResultCode rc = ReadImageFileBlocks(stream, b, count, run.get(), b != 0);
        if (rc != kOk) return rc;
        for (std::uint32_t p = 0; p < 2; ++p)
            if (p >= b && p < b + count)
                headerRegister[p] = Crc32Update(kSfsCrcPreset, run.get() + (p - b) * kSfsBlockSize, kSfsBlockSize);
        range.Feed(b, run.get(), count);
    }
    // Header block 1 always exists here: a one-block file fails reading block 1 first.
    if (!range.InsideFile()) return kCapeInvalidImage;
    for (std::uint32_t p = 0; p < 2; ++p)
        if (!range.Passes(headerRegister[p])) return kCapeInvalidImage;
    return kOk;
}

// The FILE ID: four 6-bit codes in bits 8-13, 14-19, 20-25, 26-31, each plus 0x20.
void FileIdText(std::uint32_t id, char (&text)[5]) {
    for (int i = 0; i < 4; ++i) text[i] = static_cast<char>(((id >> (8 + 6 * i)) & 0x3F) + 0x20);
    text[4] = '\0';
}

// The file's size as GetImageFileSize gives it, and the error of its open when it could not be
// opened (0 otherwise).
std::uint32_t ImageFileSize(const char16_t* path, std::uint32_t* openError) {
    *openError = 0;
    if (path == nullptr) {
        *openError = os::err::kInvalidParameter;
        return 0;
    }
    std::unique_ptr<std::FILE, FileCloser> f(os::Current().OpenFile(path, "rb"));
    if (!f) {
        *openError = os::Current().GetLastError();
        if (*openError == 0) *openError = os::err::kGenFailure;
        return 0;
    }
    if (std::fseek(f.get(), 0, SEEK_END) != 0) return 0;
    long end = std::ftell(f.get());
    if (end < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) return 0;
    if (static_cast<unsigned long long>(end) > 0xFFFFFFFFull) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(end);
}

class Parser {
public:
    explicit Parser(SfsImageInfo& info) : info_(info) {}

    ResultCode Run(const char16_t* path) {
        std::uint32_t openError = 0;
        std::uint32_t size = ImageFileSize(path, &openError);
        std::uint64_t blocks64 = (static_cast<std::uint64_t>(size) + kSfsBlockSize - 1) / kSfsBlockSize;
        fileBlocks_ = static_cast<std::uint16_t>(blocks64);
        LogValue(kLogSfs, "HandleImageFile: file size", size);
        LogValue(kLogSfs, "HandleImageFile: # of blocks", fileBlocks_);
        // 31 for every file that is no whole number of blocks, as callers expect; the log says why.
        if (size == 0 || size % kSfsBlockSize != 0) {
            if (openError != 0) {
                os::Current().SetLastError(openError);
                LogMessage(kLogSfsKeep, openError == os::err::kFileNotFound || openError == os::err::kPathNotFound
                                            ? "HandleImageFile: no such image file"
                                        : openError == os::err::kAccessDenied
                                            ? "HandleImageFile: cannot open the image file (not a regular file, or no access)"
                                            : "HandleImageFile: cannot open the image file");
            } else if (size == 0) {
                LogMessage(kLogSfsError, "HandleImageFile: empty image file");
            } else if (size == 0xFFFFFFFFu) {  // the size query stops there
                LogMessage(kLogSfsError, "HandleImageFile: image file of 4 GiB or more");
            } else {
                LogValue(kLogSfsError, "HandleImageFile: image truncated at (bytes)", size);
            }
            return kPatchConflictsEepromSize;
        }
        // Only blocks 0 to 4095 can be read: a larger image is refused before any of it is read.
        if (blocks64 > kSfsMaxBlocks) {
            LogValue(kLogSfsError, "HandleImageFile: image larger than 4096 blocks (blocks)", static_cast<std::uint32_t>(blocks64));
            return kInvalidParameter;
        }

        LogMessage(kLogSfs, "HandleImageFile: ====== opening file =========");
        std::FILE* raw = os::Current().OpenFile(path, "rb");
        if (!raw) {
            LogMessage(kLogSfsKeep, "HandleImageFile::fopen");
            return kFileOpenError;
        }
        ResultCode rc = Parse(raw, static_cast<std::uint32_t>(blocks64));
        if (std::fclose(raw) != 0) {
            LogMessage(kLogSfsKeep, "HandleImageFile::fclose");
            rc = kFileCloseError;
        }
        return rc;
    }

private:
    ResultCode Parse(std::FILE* f, std::uint32_t wholeBlocks) {
        block_ = TryAllocate<std::uint8_t>(kSfsBlockSize);
        if (!block_) {
            LogMessage(kLogSfsKeep, "HandleImageFile::malloc(SFS_BLOCKSIZE)");
            return kInsufficientMemory;
        }
        for (std::uint16_t b = 0; b < 2; ++b) {
            ResultCode rc = ReadImageFileBlock(f, b, block_.get(), kSfsBlockSize);
            if (rc != kOk) return rc;
            if (Load32(block_.get()) == kSfsTagHeader) {
                LogMessage(kLogSfs, "HandleImageFile: HEADER block");
                std::memcpy(info_.partitions[b].header, block_.get(), kSfsHeaderCopySize);
                ++info_.headerCount;
            }
        }
        const std::uint8_t* h0 = info_.partitions[0].header;
        if (ExtractSfsHeaderInfo(h0, &info_.headerInfo) != kOk) return kCapeInvalidImage;
        info_.version = info_.headerInfo.version;

        info_.flags |= info_.headerInfo.isReno ? kSfsImageReno : kSfsImageHudson;
        info_.sfsSize = Load16(h0 + kSfsHeaderSfsSize);
        partitioned_ = info_.version >= kSfsPartitionedVersion;
        if (info_.sfsSize == fileBlocks_)
            info_.flags |= kSfsImageFull;
        else if (partitioned_)
            info_.flags |= kSfsImagePartial;
        else
            info_.flags |= kSfsImageComplete;

        if (partitioned_) {
            info_.partitionCount = info_.headerCount;
            std::uint16_t span = static_cast<std::uint16_t>(Load16(h0 + kSfsHeaderLastBlock) - Load16(h0 + kSfsHeaderFirstBlock));
            info_.partitionSize = static_cast<std::uint16_t>((span + 1u) / info_.headerCount);
        } else {
            info_.partitionCount = 0;
            info_.partitionSize = info_.sfsSize;
        }

        ResultCode rc = CheckImageCrc(f, wholeBlocks, static_cast<std::uint16_t>(Load16(h0 + kSfsHeaderFirstBlock) - 1),
                                      info_.partitionSize);
        LogValue(kLogSfs, "HandleImageFile: version", info_.version);
        LogValue(kLogSfs, "HandleImageFile: SFS size", info_.sfsSize);
        LogValue(kLogSfs, "HandleImageFile: # of partitions", info_.headerCount);
        LogValue(kLogSfs, "HandleImageFile: partition size", info_.partitionSize);
        LogValue(kLogSfs, "HandleImageFile: is full", (info_.flags & kSfsImageFull) ? 1 : 0);
        LogValue(kLogSfs, "HandleImageFile: is complete", (info_.flags & kSfsImageComplete) ? 1 : 0);
        LogValue(kLogSfs, "HandleImageFile: is partial", (info_.flags & kSfsImagePartial) ? 1 : 0);
        if (rc != kOk) return rc;
        return Scan(f);
    }

    ResultCode Scan(std::FILE* f) {
        ResultCode result = kOk;
        const std::uint8_t* h0 = info_.partitions[0].header;
        std::uint32_t current = 0;
        // 32 bits: an item length can never wrap the index back into the file.
        std::uint32_t index = 2;
        while (!std::feof(f) && index < fileBlocks_) {
            ResultCode rc = ReadImageFileBlock(f, static_cast<std::uint16_t>(index), block_.get(), kSfsBlockSize);
            if (rc != kOk) return rc;
            const std::uint8_t* b = block_.get();
            const std::uint16_t length = Load16(b + 4);
            const std::uint16_t at = static_cast<std::uint16_t>(index);
            SfsPartitionLayout& part = info_.partitions[current];
            std::uint32_t advance = length;  // most items are skipped whole
            switch (const std::uint32_t tag = Load32(b + 0)) {
                case kSfsTagHeader:
                    LogMessage(kLogSfs, "HandleImageFile: HEADER block");
                    LogValue(kLogSfsError, "HandleImageFile: More than 2 headers found", length);
                    break;
                case kSfsTagFile: {
                    if (!partitioned_) {
                        LogValue(kLogSfs, "  HandleImageFile: FILE block", length);
                        ++part.fileCount;
                    } else {
                        std::uint32_t q = (info_.flags & kSfsImageFull) ? info_.headerCount - 1 : 0;
                        if (info_.partitions[q].padding.start != 0) {
                            LogValue(kLogSfs, "  HandleImageFile: Protected FILE block", length);
                            ++info_.protectedFileCount;
                            if (info_.firstProtectedFileBlock == 0) info_.firstProtectedFileBlock = at;
                            info_.protectedFileBlocks = static_cast<std::uint16_t>(info_.protectedFileBlocks + length);
                        } else {
                            LogValue(kLogSfs, "  HandleImageFile: Encapsulated FILE block", length);
                            ++part.fileCount;
                        }
                    }
                    char id[5];
                    FileIdText(Load32(b + 8), id);
                    LogText(kLogSfs, "  HandleImageFile: FILE ID", id);
                    break;
                }
                case kSfsTagChunk:
                    LogValue(kLogSfs, "  HandleImageFile: CHUNK block", length);
                    part.chunk = {at, length};
                    break;
                case kSfsTagImage:
                    LogValue(kLogSfs, "  HandleImageFile: IMAGE block", length);
                    part.image = {at, length};
                    break;
                case kSfsTagPadding:
                    LogValue(kLogSfs, "  HandleImageFile: PADDING block", length);
                    part.padding = {at, length};
                    // A partial image carries only the padding's first block.
                    if (info_.flags & kSfsImagePartial) advance = 1;
                    current = 1;
                    break;
                case kSfsTagBoot:
                    LogValue(kLogSfs, "  HandleImageFile: BOOT block", length);
                    RecordBootloader(part, at, length, h0);
                    break;
                case kSfsTagEncapsulation:
                    LogValue(kLogSfs, "  HandleImageFile: ENCAPSULATION block", length);
                    part.encapsulation = {at, length};
                    part.fileCount = 0;
                    advance = 1;  // the encapsulated blocks follow and are scanned one by one
                    break;
                case kSfsTagEnd:
                    LogMessage(kLogSfs, "  HandleImageFile: END block");
                    part.endBlock = at;
                    part.endPresent = 1;
                    if (current == 1) {
                        info_.partitions[0].endBlock = at;
                        info_.partitions[0].endPresent = 1;
                    }
                    advance = 1;
                    break;
                case kSfsTagTempHudson:
                case kSfsTagTempReno:
                case kSfsTagG:
                case kSfsTagNew: {
                    LogValue(kLogSfsError, "HandleImageFile: Unexpected header found", length);
                    const char magic[5] = {static_cast<char>(tag), static_cast<char>(tag >> 8),
                                           static_cast<char>(tag >> 16), static_cast<char>(tag >> 24), '\0'};
                    LogText(kLogSfs, "  HandleImageFile: MAGIC", magic);
                    break;
                }
                default:
                    advance = 1;
                    break;
            }
            // An item of no length, or one reaching past the last block index, cannot be the vendor's:
            // step over its block, report the image invalid, and let the scan end by itself.
            if (advance == 0 || index + advance > 0xFFFFu) {
                LogValue(kLogSfsError, "HandleImageFile: invalid item length", length);
                result = kCapeInvalidImage;
                advance = std::max<std::uint32_t>(advance, 1);
            }
            index += advance;
        }
        return result;
    }

    void RecordBootloader(SfsPartitionLayout& part, std::uint16_t at, std::uint16_t length, const std::uint8_t* h0) {
        const bool reno = info_.headerInfo.isReno != 0;
        const std::uint16_t i2cBlock = Load16(h0 + (reno ? 18 : 26));
        const std::uint16_t uartBlock = Load16(h0 + (reno ? 16 : 24));
        if (at == i2cBlock) {
            LogMessage(kLogSfs, "  HandleImageFile: I2C bootloader");
            part.i2c = {at, length};
        } else if (at == uartBlock) {
            LogMessage(kLogSfs, "  HandleImageFile: UART bootloader");
            part.uart = {at, length};
        } else if (!reno) {
            LogMessage(kLogSfs, "  HandleImageFile: ROM bootloader");
            part.rom = {at, length};
        } else {
            LogMessage(kLogSfs, "  HandleImageFile: Other Reno bootloader");
        }
    }

    SfsImageInfo& info_;
    std::unique_ptr<std::uint8_t[]> block_;
    std::uint16_t fileBlocks_ = 0;
    bool partitioned_ = false;
};

// Without a full image the file holds one partition's content; the second partition lies the
// partition size further on, every start moved whether or not partition 0 has the item: a start
// left at 0 would send partition 1's blocks onto partition 0 (the header is block 0).
void DeriveSecondPartition(SfsImageInfo& info) {
    if (info.headerCount != 2 || (info.flags & kSfsImageFull)) return;
    const SfsPartitionLayout& p0 = info.partitions[0];
    SfsPartitionLayout& p1 = info.partitions[1];
    auto move = [&](const SfsItemRange& from, SfsItemRange& to) {
        to.start = static_cast<std::uint16_t>(from.start + info.partitionSize);
        to.length = from.length;
    };
    move(p0.rom, p1.rom);
    move(p0.image, p1.image);
    move(p0.chunk, p1.chunk);
    move(p0.uart, p1.uart);
    move(p0.i2c, p1.i2c);
    move(p0.encapsulation, p1.encapsulation);
    move(p0.padding, p1.padding);
    p1.fileCount = p0.fileCount;
}

}  // namespace

ResultCode ReadImageFileBlock(std::FILE* stream, std::uint16_t block, void* buffer, std::uint32_t bufferSize) {
    if (stream == nullptr || buffer == nullptr || block >= kSfsMaxBlocks || bufferSize < kSfsBlockSize)
        return kInvalidParameter;
    const std::uint32_t offset = static_cast<std::uint32_t>(block) * kSfsBlockSize;
    LogValueChange(kLogSfs, "Reading block at offset", block, offset);
    if (std::fseek(stream, static_cast<long>(offset), SEEK_SET) != 0) {
        LogMessage(kLogSfsKeep, "ReadImageFileBlock::fseek");
        return kFileReadError;
    }
    std::size_t got = std::fread(buffer, 1, kSfsBlockSize, stream);
    if (got < kSfsBlockSize) {
        LogValue(kLogSfsKeep, "ReadImageFileBlock::fread bytes read", static_cast<std::uint32_t>(got));
        return kFileReadError;
    }
    return kOk;
}

ResultCode ExtractSfsHeaderInfo(const void* header, SfsHeaderInfo* info) {
    if (header == nullptr || info == nullptr) return kInvalidParameter;
    *info = SfsHeaderInfo{};
    const auto* h = static_cast<const std::uint8_t*>(header);
    if (Load32(h + 0) != kSfsTagHeader) return kCapeInvalidImage;
    switch (ClassifyHeader(h)) {
        case Variant::kReno:
            LogMessage(kLogSfs, "  HandleImageFile: Reno SFS");
            info->version = Load32(h + 28);
            info->isReno = 1;
            for (int i = 0; i < 8; ++i) info->words[i] = Load16(h + 12 + 2 * i);
            return kOk;
        case Variant::kHudson: {
            LogMessage(kLogSfs, "  HandleImageFile: Hudson SFS");
            info->version = Load32(h + 16);
            info->isHudson = 1;
            static constexpr std::size_t kHudsonWords[4] = {12, 10, 24, 26};
            for (int i = 0; i < 4; ++i) info->words[i] = Load16(h + kHudsonWords[i]);
            return kOk;
        }
        case Variant::kNone:
            break;
    }
    return kCapeInvalidImage;
}

ResultCode CheckSfsPartitionCrc(std::uint32_t partition, std::uint16_t firstBlock, std::uint16_t blockCount,
                                const std::uint8_t* file, std::size_t fileBytes) {
    if (file == nullptr || partition > 1) return kInvalidParameter;
    const std::size_t blocks = fileBytes / kSfsBlockSize;
    if (partition >= blocks) return kCapeInvalidImage;
    const std::uint32_t header = Crc32Update(kSfsCrcPreset, file + partition * kSfsBlockSize, kSfsBlockSize);
    CrcRange range(firstBlock, blockCount);
    if (firstBlock < blocks)
        range.Feed(firstBlock, file + static_cast<std::size_t>(firstBlock) * kSfsBlockSize,
                   static_cast<std::uint32_t>(blocks - firstBlock));
    if (!range.InsideFile() || !range.Passes(header)) return kCapeInvalidImage;
    return kOk;
}

std::uint32_t GetImageFileSize(const char16_t* path) {
    std::uint32_t openError = 0;
    return ImageFileSize(path, &openError);
}

ResultCode HandleImageFile(const char16_t* path, SfsImageInfo* info) {
    // The parse fills its own record; the caller's gets a copy whatever happened.
    SfsImageInfo work;
    ResultCode rc = Parser(work).Run(path);
    DeriveSecondPartition(work);
    if (info) *info = work;
    return rc;
}

}  // namespace quillon
