// SPDX-License-Identifier: MIT
#include "sim/models/cape_spi_flash.h"

#include <algorithm>
#include <cstring>
#include <memory>


namespace quillon::sim {

namespace {

// Simulates a SPI flash as a byte array behind firmware commands. A read opens the flash with a
// buffer size, copies a window into the read buffer and drains it word by word; a write fills the
// write buffer and then programs it, which can only clear bits, so an erase must come first where
// ones are needed. Erase and write protection work without an open. The ".hid" update commands
// only record what arrives and leave the array alone.
CapeAnswer Ok() { return CapeAnswer{}; }

}  // namespace

// Only the size is noted here; the bytes are allocated when Contents() is first called.
CapeSpiFlash::CapeSpiFlash(std::uint32_t bytes, std::uint32_t jedecId) : size_(bytes), jedecId_(jedecId) {}

// Fills the array on first use, even from const callers. The factory settings are read only while
// made_ is false, so they must be in place before the first access.
std::vector<std::uint8_t>& CapeSpiFlash::Contents() const {
    if (!made_) {
        made_ = true;
        bytes_.assign(size_, 0xFF);
        if (factoryImage_) {
            const std::vector<std::uint8_t> image = HeadsetSfsImage(factoryVersion_, factorySeed_);
            // A shorter image leaves the rest erased at 0xFF, and a longer one is cut at the flash
            // size.
            std::memcpy(bytes_.data(), image.data(), std::min(image.size(), bytes_.size()));
        }
    }
    return bytes_;
}

void CapeSpiFlash::Install(const std::vector<std::uint8_t>& image) {
    // Marks the contents as made, or the next Contents() call would overwrite the image with the
    // initial contents.
    made_ = true;
    bytes_.assign(size_, 0xFF);
    std::memcpy(bytes_.data(), image.data(), std::min(image.size(), bytes_.size()));
}

// With skip 1 and times 2 the first erase passes, the second and third report failure and the
// fourth passes again. `erased` chooses whether a failing erase wipes the block all the same.
void CapeSpiFlash::InjectEraseFailure(bool erased, std::uint32_t skip, std::uint32_t times) {
    eraseFailErases_ = erased;
    eraseFailSkip_ = skip;
    eraseFailTimes_ = times;
}

std::optional<CapeAnswer> CapeSpiFlash::Handle(const CapeRequest& r) {
    if (r.moduleId != kCapeSystemModule) return std::nullopt;
    const auto& p = r.payload;
    const std::size_t size = size_;
    switch (r.commandId) {
        case 0x00C: {  // open with a buffer size, or close with size 0
            // Any other length, such as the probe without payload, is left to the firmware.
            if (r.wordCount != 5) return std::nullopt;
            const std::uint32_t want = p[2];
            // The buffers are emptied before the size is checked, so even a refused open loses
            // buffered data, while the earlier open state and buffer size stay.
            readBuffer_.clear();
            readCursor_ = 0;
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
            // Comparing with size - address avoids a 32-bit wrap: address 0xFFFFFFF0 plus length
            // 0x20 would come out as 0x10 and pass.
            if (length > bufferSize_ || address > size || length > size - address) return CapeAnswer::Error(kFlashErrRange);
            // Rounded up to whole words, as answers carry words: a length of 5 gives 8 bytes, the
            // last three zero.
            readBuffer_.assign((length + 3) & ~3u, 0);
            std::memcpy(readBuffer_.data(), Contents().data() + address, length);
            // Weak cells read back inverted in the buffer only; the stored flash bytes stay as
            // they are.
            for (auto it = weakCells_.lower_bound(address); it != weakCells_.end() && *it < address + length; ++it)
                readBuffer_[*it - address] ^= 0xFF;
            readCursor_ = 0;
            return Ok();
        }
        case 0x10D: {  // next words of the read window
            if (!open_) return CapeAnswer::Error(kFlashErrNotOpen);
            CapeAnswer a;
            const std::size_t left = readCursor_ < readBuffer_.size() ? readBuffer_.size() - readCursor_ : 0;
            // A 256-byte window takes four answers of 13 words and one of 12; after that the
            // answer is a success with no words.
            const std::size_t words = std::min<std::size_t>(kCapePayloadWords, left / 4);
            for (std::size_t i = 0; i < words; ++i) a.words[i] = CapeLoad32(readBuffer_.data() + readCursor_ + 4 * i);
            a.wordCount = static_cast<std::uint32_t>(words);
            readCursor_ += 4 * words;
            return a;
        }
        case 0x00D: {  // append words to the write buffer
            if (!open_) return CapeAnswer::Error(kFlashErrNotOpen);
            // A count of 0 must be refused here, since the subtraction below would wrap.
            if (r.wordCount < 1 || r.wordCount > kCapePayloadWords) return CapeAnswer::Error(kFlashErrRange);
            // The first payload word is not data, so one command carries at most 12 words, or 48
            // bytes.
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
            if (address > size || length > size - address) {
                // Once the flash is open, each way out of this command empties the write buffer,
                // so the host must send the data again after an error.
                writeBuffer_.clear();
                return CapeAnswer::Error(kFlashErrRange);
            }
            if (protected_) {
                writeBuffer_.clear();
                return CapeAnswer::Error(kFlashErrProtected);
            }
            // The host sends whole words only: a window's last 1 to 3 bytes never arrive and
            // those flash bytes keep what they hold.
            const std::size_t programmed = std::min<std::size_t>(length, writeBuffer_.size());
            std::uint8_t* flash = Contents().data() + address;
            // Programming can turn ones into zeros but not back: 0xF0 written over 0x3C leaves
            // 0x30.
            for (std::size_t i = 0; i < programmed; ++i) flash[i] &= writeBuffer_[i];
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
                // The mask needs a block size that is a power of two, and the memset a flash size
                // of whole blocks. With 4096-byte blocks, address 0x1234 would erase from 0x1000.
                const std::size_t start = address & ~(kFlashBlockBytes - 1);
                std::memset(Contents().data() + start, 0xFF, kFlashBlockBytes);
                // Counts blocks really wiped, including those whose erase then reports a failure.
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
            // A new start discards the earlier record, even one not yet finished.
            hid_ = HidUpdateRecord{};
            hid_.started = true;
            for (std::size_t i = 0; i < 5; ++i) hid_.start[i] = p[i];
            return Ok();
        case 0x0C9: {  // ".hid" update: data words
            if (!hid_.started || hid_.finished) return CapeAnswer::Error(kCapeErrBadArgument);
            // Here each counted payload word is data, unlike the write buffer command, which skips
            // the first.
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

// Going through Contents() means that a flash nobody has touched is saved with its initial
// contents.
StateProblem CapeSpiFlash::Save(const std::filesystem::path& dir) { return WriteStateFile(dir / kStateFile, Contents()); }

StateProblem CapeSpiFlash::Load(const std::filesystem::path& dir) {
    StateProblem problem;
    std::optional<std::vector<std::uint8_t>> data = ReadStateFile(dir / kStateFile, &problem);
    if (!data) return problem;  // none yet: the factory contents
    // A flash chip has one size: a shorter or longer file is not this flash.
    if (data->size() != size_)
        return "cannot load " + (dir / kStateFile).string() + ": " + std::to_string(data->size()) +
               " bytes, the flash holds " + std::to_string(size_);
    bytes_ = std::move(*data);
    // Keeps Contents() from replacing the loaded bytes on the next access.
    made_ = true;
    return {};
}

CapeSpiFlash* FindSpiFlash(const CapeHeadsetModel& headset) { return headset.FindPart<CapeSpiFlash>(); }

CapeSpiFlash& AddSpiFlash(CapeHeadsetModel& headset, std::uint32_t bytes, std::uint32_t jedecId) {
    auto flash = std::make_shared<CapeSpiFlash>(bytes, jedecId);
    // A flash too small for the factory image is not given one.
    if (bytes >= kHeadsetFlashBytes) flash->StartWithFactoryImage();
    headset.firmware().AttachPort(flash.get());
    headset.firmware().SetSpiFlashPresent(true);
    // The firmware holds only a raw pointer to the port; this shared ownership keeps the flash,
    // and the returned reference, valid as long as the headset model holds the part.
    headset.AddPart(flash);
    return *flash;
}

}  // namespace quillon::sim
