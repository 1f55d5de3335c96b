// SPDX-License-Identifier: MIT
#include "cape/tahiti_download.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "cape/tahiti_device.h"
#include "cape/tahiti_link.h"
#include "os/os.h"

namespace quillon {
namespace tahiti {

// Maps the first word of the image to type 0, 1 or 2. Either output may be null, which lets
// WriteImage ask for the signature alone, and neither is written when the image is refused.
ResultCode ClassifyImage(const std::uint8_t* image, std::size_t size, std::uint32_t* imageType,
                         std::uint32_t* signature) {
    if (image == nullptr || size < 4) return kCapeInvalidImage;
    const std::uint32_t word = Load32(image);
    std::uint32_t type = 0;
    if (word == kImageWordEflc) {
        type = 0;
    } else if (word == kImageWordEfsc) {
        type = 1;
    } else if (word == kImageWordErased) {
        type = 2;
    } else {
        return kCapeInvalidImage;
    }
    if (imageType) *imageType = type;
    if (signature) *signature = word;
    return kOk;
}

// The first word alone tells the two loaders apart: isReno becomes 1 for the Tahiti word and 0 for
// the Hudson word. That flag later selects the block size, the acceptance check and the status
// WaitForLoader expects.
ResultCode ClassifyBootloader(const std::uint8_t* bootloader, std::size_t size, std::uint32_t* isReno) {
    if (bootloader == nullptr || size < 4) return kCapeInvalidBootloader;
    const std::uint32_t word = Load32(bootloader);
    if (word != kTahitiLoaderWord && word != kHudsonLoaderWord) return kCapeInvalidBootloader;
    if (isReno) *isReno = word == kTahitiLoaderWord ? 1 : 0;
    return kOk;
}

// Scans back from the sector's last word and drops trailing 0xFFFFFFFF words, so with the last
// other word at offset 96 it returns 100. A sector of nothing but 0xFFFFFFFF yields the full
// kSectorBytes, never 0. The scan starts at the end, so all kSectorBytes bytes must be readable.
std::uint32_t SectorSendLength(const std::uint8_t* sector) {
    for (std::uint32_t end = kSectorBytes; end > 0; end -= 4)
        if (Load32(sector + end - 4) != 0xFFFFFFFF) return end;
    return kSectorBytes;
}

// Complement of the 32-bit wrapping sum of the status word, block number, word count and data
// words. Adding the checksum to that sum gives 0xFFFFFFFF. The inputs must match what SendRomBlock
// writes into the header, including kStatusPending as the first word.
std::uint32_t RomBlockChecksum(std::uint32_t blockNumber, const std::uint8_t* data, std::uint32_t length) {
    std::uint32_t sum = kStatusPending + blockNumber + 0 + length / 4;
    for (std::uint32_t i = 0; i + 4 <= length; i += 4) sum += Load32(data + i);
    return ~sum;
}

// Turns a power-of-two flash size into 4 KiB sectors: exponent 20 gives 1 << 8, or 256. The mask
// keeps the shift within 0..31, so an exponent of 11 becomes a shift of 31 instead of a negative
// one. A count above kMaxSectorCount returns 0, which DownloadImage reports as kFlashNotSupported.
std::uint32_t SectorCountFromExponent(std::uint32_t exponent) {
    const std::uint64_t count = std::uint64_t{1} << ((exponent - 12) & 31);
    return count > kMaxSectorCount ? 0 : static_cast<std::uint32_t>(count);
}

}  // namespace tahiti

namespace {

using namespace tahiti;

struct FileCloser {
    void operator()(std::FILE* file) const {
        if (file) std::fclose(file);
    }
};

// Case-sensitive match anywhere in the path, not just at its end; a null path never matches.
bool Contains(const char16_t* path, std::u16string_view part) {
    return path != nullptr && std::u16string_view(path).find(part) != std::u16string_view::npos;
}

// Reads a whole file as raw bytes; the file is closed on every path. 26 when it cannot be
// opened or read whole (`shortReadLine` then goes to the log's error lines).
ResultCode ReadWholeFile(const char16_t* path, std::vector<std::uint8_t>* bytes, const char* shortReadLine) {
    std::unique_ptr<std::FILE, FileCloser> file(os::Current().OpenFile(path, "rb"));
    if (!file) return kFileOpenError;
    if (std::fseek(file.get(), 0, SEEK_END) != 0) return kFileOpenError;
    const long size = std::ftell(file.get());
    // No Tahiti file comes near this (its flash is addressed in 16-bit sectors of 4 KiB); a
    // larger answer is no file at all (a folder reads as LONG_MAX on some systems).
    constexpr long kLargestFile = 256L << 20;
    // A negative size is a failed ftell. The second seek returns to the start, without which fread
    // would begin at the end and read nothing.
    if (size < 0 || size > kLargestFile || std::fseek(file.get(), 0, SEEK_SET) != 0) {
        if (size > kLargestFile) LogMessage(LOG_ERROR | LOG_CON, shortReadLine);
        return kFileOpenError;
    }
    // The allocation may throw for a large file; catching it here keeps the failure a result code
    // like the others.
    try {
        bytes->assign(static_cast<std::size_t>(size), 0);
    } catch (const std::exception&) {
        LogMessage(LOG_ERROR | LOG_CON, shortReadLine);
        return kFileOpenError;
    }
    // An empty file skips the read and succeeds with no bytes; the classifiers later refuse it for
    // being shorter than 4 bytes.
    if (size > 0 && std::fread(bytes->data(), 1, bytes->size(), file.get()) != bytes->size()) {
        LogMessage(LOG_ERROR | LOG_CON, shortReadLine);
        return kFileOpenError;
    }
    return kOk;
}

}  // namespace

// Nothing is sent to the part until both files are read whole and their first words recognised, so
// a wrong path or file leaves the part untouched. After that the first failing stage ends the run
// with its own code.
ResultCode DoDudurEreVozTahiti::EepromPatchI2C(const char16_t* bootPath, const char16_t* imagePath,
                                               std::uint32_t mode, std::uint8_t select) {
    if (!Contains(bootPath, u".bin") || !Contains(imagePath, u".img")) return kInvalidPatchFile;

    std::vector<std::uint8_t> bootloader;
    if (ResultCode rc = ReadWholeFile(bootPath, &bootloader, "failed to read bootloader file"); rc != kOk) return rc;
    std::vector<std::uint8_t> image;
    if (ResultCode rc = ReadWholeFile(imagePath, &image, "read image file size failed."); rc != kOk) return rc;
    // The ROM block and image arithmetic is 32-bit; the loader's 16-bit sector indices reach
    // far less than this anyway.
    if (bootloader.size() > 0xFFFFFFF0u || image.size() > 0xFFFFFFF0u) return kFileOpenError;

    // DownloadImage reads eraseMode and DownloadBootloader reads bootSelect. An erase mode above 2
    // is refused only in DownloadImage, when the loader is already running.
    eraseMode = mode;
    bootSelect = select;

    // Word-aligned message buffers for the run; the fields point at them only while it lasts.
    std::unique_ptr<std::uint32_t[]> message(new (std::nothrow) std::uint32_t[kMessageBufferBytes / 4]);
    std::unique_ptr<std::uint32_t[]> reply(new (std::nothrow) std::uint32_t[kReplyBufferBytes / 4]);
    if (!message || !reply) return kInvalidParameter;
    // Declared after the two arrays and therefore destroyed before them: on every return the
    // fields are cleared first, then the memory is freed.
    struct BufferFields {
        DoDudurEreVozTahiti& self;
        ~BufferFields() {
            self.messageBuffer = nullptr;
            self.replyBuffer = nullptr;
        }
    } fields{*this};
    messageBuffer = reinterpret_cast<std::uint8_t*>(message.get());
    replyBuffer = reinterpret_cast<std::uint8_t*>(reply.get());

    std::uint32_t signature = 0;
    // Fills imageType, sent later with kSetImageType. The image is checked first, so its error
    // wins when both files are unusable.
    if (ResultCode rc = ClassifyImage(image.data(), image.size(), &imageType, &signature); rc != kOk) return rc;
    if (ResultCode rc = ClassifyBootloader(bootloader.data(), bootloader.size(), &isReno); rc != kOk) return rc;

    LogText(LOG_CON, "DoDudurEreVozTahiti::EepromPatchI2C(bootloader isReno)", isReno ? "Tahiti" : "Hudson");
    LogValue(LOG_CON, "DoDudurEreVozTahiti::EepromPatchI2C(bootloader size)",
             static_cast<std::uint32_t>(bootloader.size()));
    LogValue(LOG_CON, "DoDudurEreVozTahiti::EepromPatchI2C(image size)", static_cast<std::uint32_t>(image.size()));

    const auto bootSize = static_cast<std::uint32_t>(bootloader.size());
    const auto imageSize = static_cast<std::uint32_t>(image.size());
    if (ResultCode rc = DownloadBootloader(bootloader.data(), bootSize); rc != kOk) {
        LogText(LOG_CON, "DoDudurEreVozTahiti::EepromPatchI2C", "Downloader transfer failed\n");
        return rc;
    }
    LogText(LOG_CON, "DoDudurEreVozTahiti::EepromPatchI2C", "Downloader transfer completed successfully\n");
    if (ResultCode rc = WaitForLoader(); rc != kOk) return rc;
    if (ResultCode rc = DownloadImage(image.data(), imageSize); rc != kOk) return rc;
    LogText(LOG_CON, "DoDudurEreVozTahiti::EepromPatchI2C", "Image transfer completed successfully!\n");

    // Sent only after the whole image was written and verified; its result is the result of the
    // run, and the wait follows only on success.
    const ResultCode rc = LoaderCommand(kCommand14, 8, {}, 12);
    if (rc == kOk) os::Current().Sleep(kFinishWaitMs);
    return rc;
}

// Waits for the ROM's ready word, which differs by bootSelect: kStatusReadyAck when it is 0,
// kStatusReady otherwise. A failed read does not end the polling; it uses up one of the
// kRomReadyReads tries.
ResultCode DoDudurEreVozTahiti::DownloadBootloader(const std::uint8_t* bootloader, std::uint32_t size) {
    const std::uint32_t ready = bootSelect != 0 ? kStatusReady : kStatusReadyAck;
    std::uint32_t word = 0;
    ResultCode rc = kOk;
    bool found = false;
    for (std::uint32_t i = 0; i < kRomReadyReads && !found; ++i) {
        rc = ReadStatusWord(&word);
        LogValue(LOG_CON, "DoDudurEreVozTahiti::DownloadBootloader(subaddr read)", word);
        found = word == ready;
    }
    if (!found) {
        LogText(LOG_CON, "DoDudurEreVozTahiti::EepromPatchI2C", " aborting. timeout wating for device after 5000 ms");
        return kCapeI2cTimeout;
    }
    // The loop compares the word whatever the read returned, so the result of the matching read
    // still has to be checked.
    if (rc != kOk) return rc;
    // In this mode the ready word is acknowledged with 0 before the first block goes out.
    if (bootSelect == 0)
        if (ResultCode ack = WriteStatusWord(0); ack != kOk) return ack;
    return TransferData(bootloader, size);
}

// Block layout from sub-address 0: status word, block number at 4, checksum at 8, word count at
// 12, and the data at kRomBlockHeaderBytes. The length must be a multiple of 4, as the burst write
// and the word count require.
ResultCode DoDudurEreVozTahiti::SendRomBlock(const std::uint8_t* data, std::uint32_t length,
                                             std::uint32_t blockNumber) {
    if (ResultCode rc = i2c_burst_write(kRomBlockHeaderBytes, length, data); rc != kOk) return rc;
    std::uint8_t header[12];
    Store32(header, blockNumber);
    Store32(header + 4, RomBlockChecksum(blockNumber, data, length));
    Store32(header + 8, length / 4);
    if (ResultCode rc = i2c_burst_write(4, sizeof header, header); rc != kOk) return rc;
    std::uint8_t first[4];
    // The status word goes last, so data and header are in place before it changes. It also
    // overwrites the previous answer, so TransferData cannot take an old "next" for this block's.
    Store32(first, kStatusPending);
    return i2c_burst_write(0, 4, first);
}

// The ROM's status drives the loop, and a block counts as delivered only when the next ready or
// next status arrives. With 2048-byte blocks, 5000 bytes go out as 2048, 2048 and 904, numbered 0
// to 2; the following status moves position to 5000 and ends the transfer.
ResultCode DoDudurEreVozTahiti::TransferData(const std::uint8_t* bootloader, std::uint32_t size) {
    // Hudson blocks go out like Tahiti blocks, 2048 bytes each: a ROM that is sent nothing
    // can never start its loader.
    const std::uint32_t blockBytes = RomBlockBytes(isReno);
    std::uint32_t position = 0;
    std::uint32_t inFlight = 0;  // bytes of the block last sent
    bool started = false;
    std::uint32_t blockNumber = 0;
    std::uint32_t retries = 0;
    std::uint32_t busyReads = 0;

    for (;;) {
        std::uint32_t status = 0;
        if (ResultCode rc = ReadStatusWord(&status); rc != kOk) return rc;
        // Only consecutive busy reads count towards the timeout, so the limit applies to each wait
        // and not to the whole transfer.
        if (status != kStatusPending && status != kStatusNoMoreData) busyReads = 0;

        switch (status) {
            case kStatusReady:
            case kStatusNext: {
                // The first ready status confirms no block, so position and number stay at 0.
                if (started) {
                    position += inFlight;
                    ++blockNumber;
                }
                retries = 0;
                const std::uint32_t remaining = size - position;
                if (remaining == 0) {
                    WriteStatusWord(kStatusNoMoreData);  // the ROM's answer to it is not awaited
                    return kOk;
                }
                inFlight = remaining < blockBytes ? remaining : blockBytes;
                started = true;
                if (ResultCode rc = SendRomBlock(bootloader + position, inFlight, blockNumber); rc != kOk) return rc;
                break;
            }
            case kStatusPending:
            case kStatusNoMoreData:
                if (++busyReads >= kBusyStatusReads) {
                    LogText(LOG_CON, "DoDudurEreVozTahiti::TransferData", "aborting. timeout waiting for the ROM");
                    return kCapeI2cTimeout;
                }
                break;
            case kStatusRetry:
                // Checked before resending: a block is resent at most kMaxRetransmissions times,
                // and one more request aborts. The count restarts with each new block.
                if (retries == kMaxRetransmissions) {
                    LogText(LOG_CON, "DoDudurEreVozTahiti::TransferData", "aborting. exceeded max number of retries.");
                    WriteStatusWord(kStatusAbort);
                    return kLoadImageTimeout;
                }
                if (started) SendRomBlock(bootloader + position, inFlight, blockNumber);  // a failed resend shows in the next status
                ++retries;
                break;
            case kStatusAccepted: {
                // A Tahiti ROM's acceptance is final; for Hudson the word at sub-address 8 must
                // also match.
                if (isReno) return kOk;
                std::uint32_t check = 0;
                if (ResultCode rc = i2c_sub_read(8, &check, 1); rc != kOk) return rc;
                return check == kHudsonCheckWord ? kOk : kCrcVerifyFailed;
            }
            case kStatusFatal:
                LogText(LOG_CON, "DoDudurEreVozTahiti::TransferData", " FATAL error happened. aborting. ");
                return kI2cFatalError;
            default:
                return kI2cFatalError;
        }
    }
}

// Polls for the started loader, which announces itself with kStatusNext on Tahiti and kStatusReady
// on Hudson. A failed read counts as not ready yet and is tried again after the sleep.
ResultCode DoDudurEreVozTahiti::WaitForLoader() {
    const std::uint32_t ready = isReno ? kStatusNext : kStatusReady;
    for (std::uint32_t i = 0; i < kLoaderReadyTries; ++i) {
        std::uint32_t status = 0;
        if (ReadStatusWord(&status) == kOk && status == ready) return kOk;
        os::Current().Sleep(kLoaderPollSleepMs);
    }
    LogText(LOG_CON, "DoDudurEreVozTahiti::WaitForLoader", "aborting. timeout wating for device after 200 ms");
    return kCapeI2cTimeout;
}

// Usable only while EepromPatchI2C has the buffers set. Callers pass a message length of 8 plus 4
// per parameter: 12 for one, 24 for four. Both buffers are cleared on entry, so a reply must be
// read before the next command is issued.
ResultCode DoDudurEreVozTahiti::LoaderCommand(std::uint8_t code, std::uint32_t messageLength,
                                              std::initializer_list<std::uint32_t> params, std::uint32_t replyLength,
                                              const std::uint8_t* data, std::uint32_t dataLength,
                                              std::uint8_t* extra, std::uint32_t extraLength) {
    std::memset(messageBuffer, 0, kMessageBufferBytes);
    std::memset(replyBuffer, 0, kReplyBufferBytes);
    messageBuffer[0] = code;
    std::uint32_t offset = kMessageHeaderBytes;
    for (std::uint32_t p : params) {
        // Parameters that do not fit in messageLength are dropped, not sent.
        if (offset + 4 > messageLength) break;
        Store32(messageBuffer + offset, p);
        offset += 4;
    }
    return i2c_send(messageBuffer, messageLength, replyBuffer, replyLength, data, dataLength, extra, extraLength);
}

ResultCode DoDudurEreVozTahiti::DownloadImage(const std::uint8_t* image, std::uint32_t size) {
    // Message numbering restarts for the freshly started loader.
    messageSequence = 0;

    // Without the flash size nothing below can be placed: a failed query ends the download.
    if (ResultCode rc = LoaderCommand(kGetInformation, 8, {}, 28); rc != kOk) return rc;
    // The size exponent is the upper half of the reply word at byte 8: 0x00140000 gives 20, hence
    // 256 sectors.
    const std::uint32_t exponent = Load32(replyBuffer + 8) >> 16;
    sectorCount = SectorCountFromExponent(exponent);
    if (sectorCount == 0) {
        LogValue(LOG_CON, "DoDudurEreVozTahiti::DownloadImage(flash size exponent)", exponent);
        return kFlashNotSupported;
    }

    // The results of this and the next two commands are ignored; only the last kCommand1 before
    // the switch can stop erase modes 0 and 1.
    LoaderCommand(kSetImageType, 12, {imageType}, 12);
    LoaderCommand(kCommand1, 8, {}, 12);
    std::uint8_t extra[4];
    LoaderCommand(kCommand5, 12, {0x00040000}, 12, nullptr, 0, extra, sizeof extra);
    ResultCode kept = LoaderCommand(kCommand1, 8, {}, 12);

    switch (eraseMode) {
        // Mode 0 erases just the first sector of each quarter of the flash: with 256 sectors these
        // are 0, 64, 128 and 192.
        case 0:
            if (kept != kOk) return kept;
            for (std::uint32_t i = 0; i < 4; ++i)
                if (ResultCode rc = LoaderCommand(kEraseSector, 12, {(i * (sectorCount / 4)) & 0xFFFF}, 12); rc != kOk)
                    return rc;
            break;
        case 1:
            if (kept != kOk) return kept;
            for (std::uint32_t s = 0; s < sectorCount; ++s)
                if (ResultCode rc = LoaderCommand(kEraseSector, 12, {s & 0xFFFF}, 12); rc != kOk) return rc;
            break;
        // One command erases everything; its result replaces the earlier one, which this mode does
        // not look at.
        case 2:
            kept = LoaderCommand(kEraseAll, 8, {}, 12);
            if (kept != kOk) return kept;
            break;
        default:
            return kI2cError;
    }

    LoaderCommand(kCommand16, 16, {1, 0}, 12);
    return WriteImage(image, size);
}

// Writes the image from sector 0, then has the loader verify it against the sector count and
// signature.
ResultCode DoDudurEreVozTahiti::WriteImage(const std::uint8_t* image, std::uint32_t size) {
    const std::uint32_t sectors = ImageSectorCount(size);
    if (ResultCode rc = WriteSectors(0, sectors, image); rc != kOk) return rc;
    // Erases the sector right after the image: an image filling sectors 0 to 9 has sector 10
    // erased.
    if (ResultCode rc = LoaderCommand(kEraseSector, 12, {sectors & 0xFFFF}, 12); rc != kOk) return rc;

    std::uint32_t signature = 0;
    // The result can be ignored because EepromPatchI2C has already classified this same image.
    ClassifyImage(image, size, nullptr, &signature);
    // A finish that was not answered has verified nothing: its failure is not taken for a
    // verification word of 0.
    if (ResultCode rc = LoaderCommand(kFinish, 24, {0, (sectors & 0xFFFF), signature, 0}, 12); rc != kOk) return rc;
    // A nonzero word at byte 8 of the finish reply means the verification failed.
    if (Load32(replyBuffer + 8) != 0) return kCrcVerifyFailed;

    // Neither of these two commands can turn a verified image into a failure.
    LoaderCommand(kCommand9, 12, {1}, 12);
    LoaderCommand(kCommand1, 8, {}, 12);
    return kOk;
}

ResultCode DoDudurEreVozTahiti::WriteSectors(std::uint32_t first, std::uint32_t last, const std::uint8_t* image) {
    const std::uint32_t count = last - first;
    for (std::uint32_t k = 0; k < count; ++k) {
        // SectorAt decides the writing order; k counts the sectors done and is not itself the
        // sector number.
        const std::uint32_t sector = first + SectorAt(k, count);
        const std::uint8_t* bytes = image + static_cast<std::size_t>(sector) * kSectorBytes;
        const std::uint32_t length = SectorSendLength(bytes);
        // One parameter carries both values, length above and sector below: sector 3 with 4096
        // bytes is 0x10000003.
        if (ResultCode rc = LoaderCommand(kWriteSector, 12, {(sector & 0xFFFF) | length << 16}, 12, bytes, length);
            rc != kOk)
            return rc;
        // The callback runs after the sector is written, and a nonzero return stops the download
        // there, leaving the image partly written.
        if (progressCallback != nullptr && progressCallback(callbackContext, (k + 2) * kSectorBytes, nullptr) != 0)
            return kAborted;
    }
    return kOk;
}

}  // namespace quillon
