#include "sim/models/cape_spi_flash.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "formats/crc.h"
#include "formats/sfs_builder.h"
#include "formats/sfs_image.h"

namespace quillon::sim {

namespace {

constexpr std::uint32_t kTagHeader = 0x45534653;   // "SFSE"
constexpr std::uint32_t kTagPadding = 0x4B534653;  // "SFSK"

std::uint16_t Load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

CapeAnswer Ok() { return CapeAnswer{}; }

// Partition p's CRC register: header block p twice (the header and the first block of its range,
// which in the file is header 1, whose register a valid image makes equal to header 0's), then
// its own blocks up to the padding's first 8 bytes or the partition's end. Header 0 spans both
// partitions, header 1 its own only: each names the first block of its partition.
std::uint32_t PartitionCrc(const std::uint8_t* data, std::size_t bytes, std::uint32_t p, bool* inside) {
    const std::uint8_t* h = data + static_cast<std::size_t>(p) * kFlashBlockBytes;
    const std::uint16_t first = Load16(h + 44), last = Load16(h + 46);
    const std::uint32_t span = static_cast<std::uint16_t>(last - first + 1);
    const std::uint32_t ps = p == 0 ? span / 2 : span;
    std::uint32_t crc = Crc32Update(kSfsCrcPreset, h, kFlashBlockBytes);
    crc = Crc32Update(crc, h, kFlashBlockBytes);
    *inside = true;
    for (std::uint32_t i = 1; i < ps; ++i) {
        const std::size_t at = (static_cast<std::size_t>(first) + i - 1) * kFlashBlockBytes;
        if (at + kFlashBlockBytes > bytes) {
            *inside = false;
            return 0;
        }
        if (CapeLoad32(data + at) == kTagPadding) return Crc32Update(crc, data + at, 8);
        crc = Crc32Update(crc, data + at, kFlashBlockBytes);
    }
    return crc;
}

}  // namespace

CapeSpiFlash::CapeSpiFlash(std::uint32_t bytes, std::uint32_t jedecId) : bytes_(bytes, 0xFF), jedecId_(jedecId) {}

void CapeSpiFlash::Install(const std::vector<std::uint8_t>& image) {
    std::fill(bytes_.begin(), bytes_.end(), 0xFF);
    std::memcpy(bytes_.data(), image.data(), std::min(image.size(), bytes_.size()));
}

void CapeSpiFlash::InjectEraseFailure(bool erased, std::uint32_t skip, std::uint32_t times) {
    eraseFailErases_ = erased;
    eraseFailSkip_ = skip;
    eraseFailTimes_ = times;
}

std::optional<CapeAnswer> CapeSpiFlash::Handle(const CapeRequest& r) {
    if (r.moduleId != kCapeSystemModule) return std::nullopt;
    const auto& p = r.payload;
    const std::size_t size = bytes_.size();
    switch (r.commandId) {
        case 0x00C: {  // open with a buffer size, or close with size 0
            if (r.wordCount != 5) return std::nullopt;
            const std::uint32_t want = p[2];
            readBuffer_.clear();
            writeBuffer_.clear();
            if (want == 0) {
                open_ = false;
                bufferSize_ = 0;
                return Ok();
            }
            if (want > maxBuffer_) return CapeAnswer::Error(kFlashErrBufferTooLarge);
            open_ = true;
            bufferSize_ = want;
            return Ok();
        }
        case 0x10E: {  // read window into the firmware's buffer
            if (!open_) return CapeAnswer::Error(kFlashErrNotOpen);
            const std::uint32_t address = p[1], length = p[2];
            if (length > bufferSize_ || address > size || length > size - address) return CapeAnswer::Error(kFlashErrRange);
            readBuffer_.assign((length + 3) & ~3u, 0);
            std::memcpy(readBuffer_.data(), bytes_.data() + address, length);
            readCursor_ = 0;
            return Ok();
        }
        case 0x10D: {  // next words of the read window
            if (!open_) return CapeAnswer::Error(kFlashErrNotOpen);
            CapeAnswer a;
            const std::size_t words = std::min<std::size_t>(kCapePayloadWords, (readBuffer_.size() - readCursor_) / 4);
            for (std::size_t i = 0; i < words; ++i) a.words[i] = CapeLoad32(readBuffer_.data() + readCursor_ + 4 * i);
            a.wordCount = static_cast<std::uint32_t>(words);
            readCursor_ += 4 * words;
            return a;
        }
        case 0x00D: {  // append words to the write buffer
            if (!open_) return CapeAnswer::Error(kFlashErrNotOpen);
            if (r.wordCount < 1 || r.wordCount > kCapePayloadWords) return CapeAnswer::Error(kFlashErrRange);
            const std::uint32_t n = r.wordCount - 1;
            if (writeBuffer_.size() + 4 * n > bufferSize_) return CapeAnswer::Error(kFlashErrRange);
            for (std::uint32_t i = 0; i < n; ++i) {
                std::uint8_t w[4];
                CapeStore32(w, p[1 + i]);
                writeBuffer_.insert(writeBuffer_.end(), w, w + 4);
            }
            return Ok();
        }
        case 0x00E: {  // program the buffered bytes
            if (!open_) return CapeAnswer::Error(kFlashErrNotOpen);
            const std::uint32_t address = p[1], length = p[2];
            if (length > writeBuffer_.size() || address > size || length > size - address) {
                writeBuffer_.clear();
                return CapeAnswer::Error(kFlashErrRange);
            }
            if (protected_) {
                writeBuffer_.clear();
                return CapeAnswer::Error(kFlashErrProtected);
            }
            for (std::uint32_t i = 0; i < length; ++i) bytes_[address + i] &= writeBuffer_[i];
            writeBuffer_.clear();
            return Ok();
        }
        case 0x00F: {  // erase the block holding the address
            const std::uint32_t address = p[1];
            if (address >= size) return CapeAnswer::Error(kFlashErrRange);
            if (protected_) return CapeAnswer::Error(kFlashErrProtected);
            bool fail = false;
            if (eraseFailTimes_ > 0) {
                if (eraseFailSkip_ > 0) {
                    --eraseFailSkip_;
                } else {
                    --eraseFailTimes_;
                    fail = true;
                }
            }
            if (!fail || eraseFailErases_) {
                const std::size_t start = address & ~(kFlashBlockBytes - 1);
                std::fill(bytes_.begin() + static_cast<std::ptrdiff_t>(start),
                          bytes_.begin() + static_cast<std::ptrdiff_t>(start + kFlashBlockBytes), 0xFF);
                ++erases_;
            }
            return fail ? CapeAnswer::Error(kFlashErrEraseFailed) : Ok();
        }
        case 0x010:  // write protection
            protected_ = p[1] != 0;
            return Ok();
        case 0x10B:  // identification
            return CapeAnswer::Words({jedecId_});
        case 0x0C8:  // ".hid" update: start
            hid_ = HidUpdateRecord{};
            hid_.started = true;
            for (std::size_t i = 0; i < 5; ++i) hid_.start[i] = p[i];
            return Ok();
        case 0x0C9: {  // ".hid" update: data words
            if (!hid_.started || hid_.finished) return CapeAnswer::Error(kCapeErrBadArgument);
            for (std::uint32_t i = 0; i < std::min<std::uint32_t>(r.wordCount, kCapePayloadWords); ++i) {
                std::uint8_t w[4];
                CapeStore32(w, p[i]);
                hid_.data.insert(hid_.data.end(), w, w + 4);
            }
            ++hid_.dataCommands;
            return Ok();
        }
        case 0x0CA:  // ".hid" update: finish
            if (!hid_.started) return CapeAnswer::Error(kCapeErrBadArgument);
            hid_.finished = true;
            return Ok();
        default:
            return std::nullopt;
    }
}

StateProblem CapeSpiFlash::Save(const std::filesystem::path& dir) { return WriteStateFile(dir / kStateFile, bytes_); }

StateProblem CapeSpiFlash::Load(const std::filesystem::path& dir) {
    StateProblem problem;
    std::optional<std::vector<std::uint8_t>> data = ReadStateFile(dir / kStateFile, &problem);
    if (!data) return problem;  // none yet: the factory contents
    // A flash chip has one size: a shorter or longer file is not this flash.
    if (data->size() != bytes_.size())
        return "cannot load " + (dir / kStateFile).string() + ": " + std::to_string(data->size()) +
               " bytes, the flash holds " + std::to_string(bytes_.size());
    bytes_ = std::move(*data);
    return {};
}

CapeSpiFlash* FindSpiFlash(const CapeHeadsetModel& headset) { return headset.FindPart<CapeSpiFlash>(); }

std::vector<std::uint8_t> HeadsetSfsImage(std::uint32_t version, std::uint8_t fileSeed) {
    SfsBuildOptions o;
    o.variant = SfsVariant::kReno;
    o.version = version;
    o.headers = 2;
    o.full = true;
    o.imageBlocks = 4;
    o.chunkBlocks = 1;
    auto contents = [](std::size_t n, std::uint8_t salt) {
        std::vector<std::uint8_t> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + salt);
        return v;
    };
    const std::uint8_t salt = static_cast<std::uint8_t>(fileSeed * 31);
    o.files = {{"CONF", contents(6000, static_cast<std::uint8_t>(1 + salt)), 0},
               {"VOIC", contents(9000, static_cast<std::uint8_t>(2 + salt)), 0}};
    o.storageFiles = {{"USER", contents(100, 3), 0}};
    std::vector<std::uint8_t> image;
    SfsBuildLayout layout;
    if (BuildSfsImage(o, &image, &layout) != kOk) return {};
    // Room after the END marker for files created on the device.
    o.sfsSize = static_cast<std::uint16_t>(layout.sfsSize + 32);
    if (BuildSfsImage(o, &image, &layout) != kOk) return {};
    return image;
}

bool FlashPartitionValid(const std::vector<std::uint8_t>& flash, std::uint32_t p) {
    if (p > 1 || flash.size() < 2 * kFlashBlockBytes) return false;
    if (CapeLoad32(flash.data() + p * kFlashBlockBytes) != kTagHeader) return false;
    bool inside = false;
    const std::uint32_t crc = PartitionCrc(flash.data(), flash.size(), p, &inside);
    return inside && crc == kSfsCrcResidue;
}

CapeSpiFlash& AddSpiFlash(CapeHeadsetModel& headset, std::uint32_t bytes, std::uint32_t jedecId) {
    auto flash = std::make_shared<CapeSpiFlash>(bytes, jedecId);
    if (bytes >= kHeadsetFlashBytes) flash->Install(HeadsetSfsImage());
    headset.firmware().AttachPort(flash.get());
    headset.firmware().SetSpiFlashPresent(true);
    headset.AddPart(flash);
    return *flash;
}

}  // namespace quillon::sim
