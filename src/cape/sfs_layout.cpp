// SPDX-License-Identifier: MIT
// The flash file system of the VA20805 as the host sees it: the layout record condensed from the
// SFS header in flash block 0 or 1 (`SpimemInfo`), and a small table of open files over the
// tagged items of the file and storage areas (`IDoDudurEreVozSfs`).
//
// File format of this interface. A file is an item whose first block starts with a 12-byte file
// header (tag, length in blocks as u16, 0 as u16, FILE ID as u32); its data follows the header,
// so a file of n blocks holds n * 4096 - 12 bytes. `SfsCreate` writes the new file with the tag
// "SFSN" (not yet a file: scans treat it as free space); `SfsWrite` appends at the slot's
// position, erasing each block the first time the data reaches it; `SfsClose` commits the file by
// turning its tag into "SFSF" and then marks the version it replaces "SFS@" (free). Both tag
// changes only clear bits of the tag byte (N 0x4E -> F 0x46 -> @ 0x40), so they are written in
// place without an erase, and a file interrupted before its close stays invisible. Files found by
// `SfsOpen` are read-only: their write capacity is 0, so `SfsWrite` answers 63.
#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/log.h"
#include "cape/va20805.h"
#include "formats/sfs_image.h"

namespace quillon {

namespace {

constexpr std::uint32_t kBlockBytes = 4096;
constexpr std::uint32_t kFileHeaderBytes = 12;
constexpr std::uint32_t kSlots = 8;

// One slot of the open-file table (process-wide, like the device's own table).
struct OpenFile {
    std::uint32_t index = 0;
    std::uint32_t fileId = 0;
    std::uint32_t inUse = 0;
    std::uint32_t position = 0;
    std::uint32_t capacity = 0;  // bytes that may be written; 0 for files opened to read
    std::uint16_t firstBlock = 0;
    std::uint16_t length = 0;
    std::uint16_t replacedBlock = 0;
    std::uint16_t replacedLength = 0;
    bool created = false;  // written as "SFSN" by SfsCreate, committed by SfsClose
};

OpenFile g_files[kSlots];

bool IdOpen(std::uint32_t id) {
    for (const OpenFile& f : g_files)
        if (f.inUse && f.fileId == id) return true;
    return false;
}

OpenFile* FreeSlot() {
    for (std::uint32_t i = 0; i < kSlots; ++i)
        if (!g_files[i].inUse) return &g_files[i];
    return nullptr;
}

bool BlockOpen(std::uint16_t block) {
    for (const OpenFile& f : g_files)
        if (f.inUse && f.firstBlock == block) return true;
    return false;
}

// How far a scan moves past an item: by its length for the tags that carry one, else one block;
// never by nothing, so a damaged length cannot stall the scan.
std::uint32_t Step(std::uint32_t tag, std::uint16_t length) {
    switch (tag) {
        case kSfsTagFile: case kSfsTagTempHudson: case kSfsTagNew: case kSfsTagPadding:
        case kSfsTagHeader: case kSfsTagTempReno: case kSfsTagG: case kSfsTagChunk:
        case kSfsTagImage: case kSfsTagBoot:
            return length == 0 ? 1 : length;
        default:
            return 1;
    }
}

}  // namespace

ResultCode DoDudurEreVoz20805::SpimemInfo(SfsLayoutInfo* out) {
    ResultCode rc = kOk;
    if (!spiFlashSupported) {
        rc = kInvalidOperation;
    } else if (sfsLayoutValid) {
        if (out != nullptr) *out = sfsLayoutCache;
    } else {
        std::uint8_t h[2][64] = {};
        rc = SpimemRead(0, 64, h[0], 64, 0);
        if (rc == kOk) rc = SpimemRead(kBlockBytes, 64, h[1], 64, 0);
        std::uint32_t active = 0;
        if (rc == kOk) {
            if (Load32(h[0]) == kSfsTagHeader) active = 0;
            else if (Load32(h[1]) == kSfsTagHeader) active = 1;
            else rc = kCapeCorruptedFileSystem;
        }
        SpimemClose();
        SfsHeaderInfo info;
        if (rc == kOk) rc = ExtractSfsHeaderInfo(h[active], &info);
        SfsLayoutInfo r;
        if (rc == kOk) {
            const std::uint8_t* a = h[active];
            const bool partitioned = info.version >= kSfsPartitionedVersion;
            const std::uint16_t first = Load16(a + kSfsHeaderFirstBlock);
            const std::uint16_t last = Load16(a + kSfsHeaderLastBlock);
            r.version = info.version;
            r.layout = partitioned ? 2 : 0;
            r.sfsSize = Load16(a + kSfsHeaderSfsSize);
            r.activePartition = active;
            if (partitioned) {
                r.partitionCount = 2;
                std::uint16_t span = static_cast<std::uint16_t>(last - first + 1);
                // Header 0's area holds both partitions; header 1's starts at its own partition.
                r.partitionSize = active == 0 ? static_cast<std::uint16_t>(span / 2) : span;
                r.populatedStart = first;
                r.storageStart = last;
                r.storageSize = static_cast<std::uint16_t>(r.sfsSize - last - 1);
            } else {
                r.partitionCount = Load16(h[0] + 8) == 1 ? 2 : 1;
                r.partitionSize = r.sfsSize;
                r.populatedStart = 2;
                r.storageStart = 0xFFFF;
                r.storageSize = 0;
            }
            r.populatedSize = 0xFFFF;
            r.filesSize = 0xFFFF;
            // Files follow the last item the header names (bootloaders and the like).
            std::uint16_t b = r.populatedStart;
            for (std::uint16_t w : info.words)
                if (w >= 1 && w <= 0xFFFE) b = std::max(b, w);
            std::uint8_t item[8] = {};
            rc = SpimemRead(static_cast<std::uint32_t>(b) * kBlockBytes, sizeof item, item, sizeof item, 0);
            if (rc == kOk) r.filesStart = static_cast<std::uint16_t>(b + Load16(item + 4));
        }
        if (rc == kOk) {
            sfsLayoutCache = r;
            sfsLayoutValid = 1;
            if (out != nullptr) *out = r;
        }
    }
    const SfsLayoutInfo& c = sfsLayoutCache;
    LogValue(LOG_SFS, "SpimemInfo: version", c.version);
    LogValue(LOG_SFS, "SpimemInfo: SFS size", c.sfsSize);
    LogValue(LOG_SFS, "SpimemInfo: # of partitions", c.partitionCount);
    LogValue(LOG_SFS, "SpimemInfo: active partition", c.activePartition);
    LogValue(LOG_SFS, "SpimemInfo: partition size", c.partitionSize);
    LogValue(LOG_SFS, "SpimemInfo: Populated start", c.populatedStart);
    LogValue(LOG_SFS, "SpimemInfo: Populated size", c.populatedSize);
    LogValue(LOG_SFS, "SpimemInfo: Files start", c.filesStart);
    LogValue(LOG_SFS, "SpimemInfo: Files size", c.filesSize);
    LogValue(LOG_SFS, "SpimemInfo: Storage start", c.storageStart);
    LogValue(LOG_SFS, "SpimemInfo: Storage size", c.storageSize);
    return rc;
}

// --- the file interface --------------------------------------------------------------------------

ResultCode DoDudurEreVoz20805::SfsProgram(std::uint32_t address, const std::uint8_t* data, std::uint32_t length,
                                          bool eraseFirst) {
    ResultCode rc = SpimemProtect(0);
    if (rc == kOk && eraseFirst) rc = SpimemEraseBlock(address / kBlockBytes);
    if (rc == kOk && length != 0) rc = SpimemWrite(address, length, data, length, 0);
    SpimemProtect(1);
    return rc;
}

ResultCode DoDudurEreVoz20805::SfsCreate(std::uint32_t flags, std::uint32_t id, std::uint32_t blocks,
                                         std::uint32_t* out) {
    ResultCode rc = FirstFailure({{!spiFlashSupported, kInvalidOperation},
                                  {(flags & 3) == 0, kCapeInvalidFileLocation},
                                  {(flags & 3) == 3, kCapeInvalidFileLocation},
                                  {id == 0, kCapeInvalidFileName},
                                  {blocks == 0, kCapeInvalidFileSize},
                                  {out == nullptr, kCapeInvalidFileIndex},
                                  {IdOpen(id), kCapeFileAlreadyOpen},
                                  {FreeSlot() == nullptr, kCapeFileTableFull}});
    if (rc != kOk) return rc;
    SfsLayoutInfo layout;
    if ((rc = SpimemInfo(&layout)) != kOk) return rc;
    if ((flags & 2) && layout.storageStart == 0xFFFF) return kCapeInvalidFileLocation;
    if (blocks > 0xFFFF) return kCapeInvalidFileSize;

    std::uint32_t b = (flags & 1) ? layout.filesStart : layout.storageStart;
    std::uint16_t replacedBlock = 0, replacedLength = 0;
    std::uint32_t area = 0, areaLength = 0;  // chosen free area (0: none)
    std::uint32_t endTag = 0, endBlock = 0, endLength = 0;
    while (b < layout.sfsSize && endTag == 0) {
        std::uint8_t head[kFileHeaderBytes] = {};
        if ((rc = SpimemRead(b * kBlockBytes, sizeof head, head, sizeof head, 0)) != kOk) return rc;
        const std::uint32_t tag = Load32(head);
        const std::uint16_t length = Load16(head + 4);
        if (tag == kSfsTagFile && Load32(head + 8) == id) {
            replacedBlock = static_cast<std::uint16_t>(b);
            replacedLength = length;
        } else if ((tag == kSfsTagTempHudson || tag == kSfsTagNew) && length >= blocks && !BlockOpen(static_cast<std::uint16_t>(b))) {
            if (area == 0 || (length == blocks && areaLength > blocks)) {
                area = b;
                areaLength = length;
            }
        } else if (tag == kSfsTagPadding || tag == kSfsTagEnd) {
            endTag = tag;
            endBlock = b;
            endLength = length;
            break;
        }
        b += Step(tag, length);
    }

    // Where the file goes, and the marker that keeps the rest of the space described.
    std::uint32_t g = 0, markerBlock = 0, markerTag = 0, markerLength = 0;
    if (area != 0) {
        g = area;
        if (areaLength > blocks) {  // the rest of the area stays free
            markerBlock = g + blocks;
            markerTag = kSfsTagTempHudson;
            markerLength = areaLength - blocks;
        }
    } else if (endTag == kSfsTagEnd) {
        g = endBlock;
        if (!(endBlock + blocks < layout.sfsSize)) return kCapeFileSystemFull;
        markerBlock = g + blocks;
        markerTag = kSfsTagEnd;
    } else if (endTag == kSfsTagPadding) {
        // The file takes the front of the padding, which moves on behind it.
        g = endBlock;
        if (!(endLength > blocks)) return kCapeFileSystemFull;
        markerBlock = g + blocks;
        markerTag = kSfsTagPadding;
        markerLength = endLength - blocks;
    } else {
        return kCapeFileSystemFull;  // neither free space nor an end marker before the end
    }

    // The marker first: until the file header is written the old description still holds.
    if (markerTag != 0) {
        std::uint8_t marker[8] = {};
        Store32(marker, markerTag);
        Store16(marker + 4, static_cast<std::uint16_t>(markerLength));
        rc = SfsProgram(markerBlock * kBlockBytes, marker, markerTag == kSfsTagEnd ? 4 : 8, true);
        if (rc != kOk) return rc;
    }
    std::uint8_t header[kFileHeaderBytes] = {};
    Store32(header, kSfsTagNew);
    Store16(header + 4, static_cast<std::uint16_t>(blocks));
    Store32(header + 8, id);
    if ((rc = SfsProgram(g * kBlockBytes, header, sizeof header, true)) != kOk) return rc;

    OpenFile* f = FreeSlot();
    *f = OpenFile{};
    f->index = static_cast<std::uint32_t>(f - g_files);
    f->fileId = id;
    f->inUse = 1;
    f->capacity = blocks * kBlockBytes - kFileHeaderBytes;
    f->firstBlock = static_cast<std::uint16_t>(g);
    f->length = static_cast<std::uint16_t>(blocks);
    f->replacedBlock = replacedBlock;
    f->replacedLength = replacedLength;
    f->created = true;
    *out = f->index;
    return kOk;
}

ResultCode DoDudurEreVoz20805::SfsOpen(std::uint32_t flags, std::uint32_t id, std::uint32_t* out) {
    ResultCode rc = FirstFailure({{!spiFlashSupported, kInvalidOperation},
                                  {(flags & 3) == 0, kCapeInvalidFileLocation},
                                  {(flags & 3) == 3, kCapeInvalidFileLocation},
                                  {id == 0, kCapeInvalidFileName},
                                  {out == nullptr, kCapeInvalidFileIndex},
                                  {IdOpen(id), kCapeFileAlreadyOpen},
                                  {FreeSlot() == nullptr, kCapeFileTableFull}});
    if (rc != kOk) return rc;
    SfsLayoutInfo layout;
    if (SpimemInfo(&layout) != kOk) return kCapeFileNotFound;
    std::uint32_t b = (flags & 1) ? layout.filesStart : layout.storageStart;
    while (b < layout.sfsSize) {
        std::uint8_t head[kFileHeaderBytes] = {};
        if (SpimemRead(b * kBlockBytes, sizeof head, head, sizeof head, 0) != kOk) return kCapeFileNotFound;
        const std::uint32_t tag = Load32(head);
        const std::uint16_t length = Load16(head + 4);
        if (tag == kSfsTagFile && Load32(head + 8) == id) {
            OpenFile* f = FreeSlot();
            *f = OpenFile{};
            f->index = static_cast<std::uint32_t>(f - g_files);
            f->fileId = id;
            f->inUse = 1;
            f->firstBlock = static_cast<std::uint16_t>(b);
            f->length = length;
            *out = f->index;
            return kOk;
        }
        if (tag == kSfsTagPadding || tag == kSfsTagEnd) break;
        b += Step(tag, length);
    }
    return kCapeFileNotFound;
}

namespace {
ResultCode TransferChecks(bool supported, std::uint32_t index, const void* data, std::uint32_t length,
                          const std::uint32_t* out) {
    return FirstFailure({{!supported, kInvalidOperation},
                         {index >= kSlots, kCapeInvalidFileIndex},
                         {index < kSlots && !g_files[index].inUse, kCapeInvalidFileIndex},
                         {data == nullptr, kNullBuffer},
                         {length == 0, kZeroBufferSize},
                         {out == nullptr, kInvalidParameter}});
}
}  // namespace

ResultCode DoDudurEreVoz20805::SfsWrite(std::uint32_t index, const void* data, std::uint32_t length,
                                        std::uint32_t* written) {
    ResultCode rc = TransferChecks(spiFlashSupported != 0, index, data, length, written);
    if (rc != kOk) return rc;
    *written = 0;
    OpenFile& f = g_files[index];
    const std::uint32_t n = std::min(length, f.capacity - std::min(f.capacity, f.position));
    if (n == 0) return kCapeBeyondFile;

    const std::uint32_t start = kFileHeaderBytes + f.position;  // byte offset inside the file
    const std::uint32_t base = static_cast<std::uint32_t>(f.firstBlock) * kBlockBytes;
    // Blocks the data reaches for the first time are erased; the header block was erased at create.
    for (std::uint32_t k = (start + kBlockBytes - 1) / kBlockBytes; k <= (start + n - 1) / kBlockBytes; ++k) {
        if ((rc = SfsProgram(base + k * kBlockBytes, nullptr, 0, true)) != kOk) return rc;
    }
    // The flash takes whole words: the tail is padded with 0xFF, which leaves erased bytes erased
    // for the next write to fill.
    std::vector<std::uint8_t> bytes(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + n);
    bytes.resize((n + 3) & ~3u, 0xFF);
    if ((rc = SfsProgram(base + start, bytes.data(), static_cast<std::uint32_t>(bytes.size()), false)) != kOk) return rc;
    f.position += n;
    *written = n;
    return kOk;
}

ResultCode DoDudurEreVoz20805::SfsRead(std::uint32_t index, void* buffer, std::uint32_t length, std::uint32_t* read) {
    ResultCode rc = TransferChecks(spiFlashSupported != 0, index, buffer, length, read);
    if (rc != kOk) return rc;
    *read = 0;
    OpenFile& f = g_files[index];
    const std::uint32_t size = static_cast<std::uint32_t>(f.length) * kBlockBytes - kFileHeaderBytes;
    const std::uint32_t n = std::min(length, size - std::min(size, f.position));
    if (n == 0) return kCapeBeyondFile;
    const std::uint32_t address = static_cast<std::uint32_t>(f.firstBlock) * kBlockBytes + kFileHeaderBytes + f.position;
    if ((rc = SpimemRead(address, n, static_cast<std::uint8_t*>(buffer), n, 0)) != kOk) return rc;
    f.position += n;
    *read = n;
    return kOk;
}

ResultCode DoDudurEreVoz20805::SfsReserved1() { return kInvalidOperation; }
ResultCode DoDudurEreVoz20805::SfsReserved2() { return kInvalidOperation; }
ResultCode DoDudurEreVoz20805::SfsReserved3() { return kInvalidOperation; }

ResultCode DoDudurEreVoz20805::SfsClose(std::uint32_t index) {
    ResultCode rc = FirstFailure({{!spiFlashSupported, kInvalidOperation},
                                  {index >= kSlots, kCapeInvalidFileIndex},
                                  {index < kSlots && !g_files[index].inUse, kCapeInvalidFileIndex}});
    if (rc != kOk) return rc;
    OpenFile& f = g_files[index];
    std::uint8_t tag[4];
    if (f.created) {
        Store32(tag, kSfsTagFile);
        if ((rc = SfsProgram(static_cast<std::uint32_t>(f.firstBlock) * kBlockBytes, tag, 4, false)) != kOk) return rc;
        f.created = false;  // committed: a retry of the close only frees the old version
    }
    if (f.replacedBlock != 0) {
        Store32(tag, kSfsTagTempHudson);
        if ((rc = SfsProgram(static_cast<std::uint32_t>(f.replacedBlock) * kBlockBytes, tag, 4, false)) != kOk) return rc;
    }
    f = OpenFile{};
    return kOk;
}

}  // namespace quillon
