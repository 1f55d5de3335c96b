// SPDX-License-Identifier: MIT
#include "cape/tahiti_link.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "cape/tahiti_device.h"
#include "formats/fletcher32.h"

namespace quillon {
namespace {

constexpr const char* kNotAligned = "I2C read address is NOT 4 bytes aligned";

// Bytes of a reply's payload, from payload word 0 on.
void CopyPayload(const cape::Frame& reply, std::uint8_t* out, std::uint32_t bytes) {
    // The last word is cut to what is left, so a length that is no multiple of 4 does not run past
    // the buffer: 6 bytes copy 4, then 2.
    for (std::uint32_t i = 0; i < bytes; i += 4) {
        std::uint8_t word[4];
        Store32(word, reply.payload(i / 4));
        std::memcpy(out + i, word, std::min<std::uint32_t>(4, bytes - i));
    }
}

}  // namespace

// One exchange of at most ten words. A count of 0 still sends a request and still needs a non-null
// out, whereas i2c_sub_write accepts null for an empty write.
ResultCode DoDudurEreVozTahiti::i2c_sub_read(std::uint32_t subAddress, std::uint32_t* out, std::uint32_t wordCount) {
    if (subAddress % 4 != 0) {
        LogText(LOG_CON, "DoDudurEreVozTahiti::i2c_sub_read", kNotAligned);
        return kI2cAddressNotAligned;
    }
    // Compared as words: a huge count times 4 would wrap past the limit.
    if (wordCount > tahiti::kMaxPieceBytes / 4 || out == nullptr) return kInvalidParameter;
    cape::Frame reply;
    const ResultCode rc = Send(tahiti::kI2cReadHeader, tahiti::kI2cModule,
                               {tahiti::TargetWord(i2cClockKHz, i2cRegisterWidth, i2cAddress),
                                subAddress & 0x00FFFFFF, wordCount * 4},
                               &reply);
    // The words are taken whatever the command answered, as the callers expect.
    for (std::uint32_t i = 0; i < wordCount; ++i) out[i] = reply.payload(i);
    return rc;
}

ResultCode DoDudurEreVozTahiti::i2c_sub_write(std::uint32_t subAddress, const std::uint32_t* in,
                                              std::uint32_t wordCount) {
    if (subAddress % 4 != 0) {
        // The write reports its misalignment with the read's wording.
        LogText(LOG_CON, "DoDudurEreVozTahiti::i2c_sub_write", kNotAligned);
        return kI2cAddressNotAligned;
    }
    if (wordCount > tahiti::kMaxPieceBytes / 4 || (in == nullptr && wordCount != 0)) return kInvalidParameter;
    // The header counts target, sub-address and byte length besides the data, so ten data words
    // give 13.
    cape::Frame command = cape::Frame::Make(cape::Header(tahiti::kI2cWriteCommand, 3 + wordCount), tahiti::kI2cModule,
                                            {tahiti::TargetWord(i2cClockKHz, i2cRegisterWidth, i2cAddress),
                                             subAddress, wordCount * 4});
    // Data starts at frame word 5, behind header, module and the three words set above.
    for (std::uint32_t i = 0; i < wordCount; ++i) command.words[5 + i] = in[i];
    cape::Frame reply;
    return SendFrame(command, &reply, nullptr);
}

// Splits the read into pieces, 100 bytes going as 40, 40 and 20. Both the length and the piece
// limit are multiples of 4, so each following sub-address stays aligned. A length of 0 succeeds
// without traffic. A failed piece ends the read with kI2cError, and the pieces before it are
// already in out.
ResultCode DoDudurEreVozTahiti::i2c_burst_read(std::uint32_t subAddress, std::uint32_t byteCount, std::uint8_t* out) {
    if (byteCount % 4 != 0) return kI2cDataNotAligned;
    if (subAddress % 4 != 0) return kI2cAddressNotAligned;
    if (byteCount != 0 && out == nullptr) return kNullPointer;
    // Clock 400, width 2 and address 0x41 give 0x01900241.
    const std::uint32_t target = tahiti::TargetWord(i2cClockKHz, i2cRegisterWidth, i2cAddress);
    while (byteCount > 0) {
        const std::uint32_t piece = std::min(byteCount, tahiti::kMaxPieceBytes);
        cape::Frame reply;
        if (Send(tahiti::kI2cReadHeader, tahiti::kI2cModule, {target, subAddress & 0x00FFFFFF, piece}, &reply) != kOk)
            return kI2cError;
        CopyPayload(reply, out, piece);
        subAddress += piece;
        out += piece;
        byteCount -= piece;
    }
    return kOk;
}

// Same cutting as the burst read. Nothing is undone on failure: pieces sent before the failing one
// stay written.
ResultCode DoDudurEreVozTahiti::i2c_burst_write(std::uint32_t subAddress, std::uint32_t byteCount,
                                                const std::uint8_t* in) {
    if (byteCount % 4 != 0) return kI2cDataNotAligned;
    if (subAddress % 4 != 0) return kI2cAddressNotAligned;
    if (byteCount != 0 && in == nullptr) return kNullPointer;
    const std::uint32_t target = tahiti::TargetWord(i2cClockKHz, i2cRegisterWidth, i2cAddress);
    while (byteCount > 0) {
        const std::uint32_t piece = std::min(byteCount, tahiti::kMaxPieceBytes);
        cape::Frame command = cape::Frame::Make(cape::Header(tahiti::kI2cWriteCommand, 3 + piece / 4),
                                                tahiti::kI2cModule, {target, subAddress, piece});
        for (std::uint32_t i = 0; i < piece / 4; ++i) command.words[5 + i] = Load32(in + 4 * i);
        cape::Frame reply;
        if (SendFrame(command, &reply, nullptr) != kOk) return kI2cError;
        subAddress += piece;
        in += piece;
        byteCount -= piece;
    }
    return kOk;
}

ResultCode DoDudurEreVozTahiti::i2c_send(std::uint8_t* message, std::uint32_t messageLength, std::uint8_t* reply,
                                         std::uint32_t replyLength, const std::uint8_t* data,
                                         std::uint32_t dataLength, std::uint8_t* extra, std::uint32_t extraLength) {
    // The buffers are checked before the header is written into the message; the reply buffer
    // receives the polled word, so it must be there too.
    if ((messageLength != 0 && message == nullptr) || (dataLength != 0 && data == nullptr) || reply == nullptr ||
        (extraLength != 0 && extra == nullptr))
        return kNullPointer;
    // A message shorter than its header has no room for sequence, length and checksum.
    if (messageLength < tahiti::kMessageHeaderBytes || messageLength > 0xFFFF) return kInvalidParameter;

    // Byte 0 stays as the caller set it. Only the low byte of the sequence travels, and the
    // length, low byte first, leaves out the separate data.
    message[1] = static_cast<std::uint8_t>(messageSequence);
    message[2] = static_cast<std::uint8_t>(messageLength);
    message[3] = static_cast<std::uint8_t>(messageLength >> 8);
    // The checksum covers its own field, which must therefore be zero while the sum is taken.
    Store32(message + 4, 0);
    Store32(message + 4, Fletcher32(message, messageLength));

    // Data behind the message, then the body, and the first word last: writing it hands the
    // message to the loader.
    if (ResultCode rc = i2c_burst_write(messageLength, dataLength, data); rc != kOk) return rc;
    if (ResultCode rc = i2c_burst_write(4, messageLength - 4, message + 4); rc != kOk) return rc;
    if (ResultCode rc = i2c_burst_write(0, 4, message); rc != kOk) return rc;

    std::uint32_t first = 0;
    bool done = false;
    // Every poll stores four bytes in reply, so the buffer must hold them even when replyLength is
    // 0.
    for (std::uint32_t poll = 0; poll < tahiti::kDonePollLimit && !done; ++poll) {
        if (i2c_sub_read(0, &first, 1) != kOk) return kI2cError;
        Store32(reply, first);
        done = (reply[0] & tahiti::kReplyDone) != 0;
    }
    if (!done) {
        LogText(LOG_CON, "DoDudurEreVozTahiti::i2c_send", "aborting. timeout waiting for the loader's done bit");
        return kCapeI2cTimeout;
    }
    // Reached only once the loader has answered, error replies included. After a failed write, a
    // failed poll or a timeout the next message carries the same number.
    ++messageSequence;

    if (reply[0] & tahiti::kReplyError) {
        // With done and error bits set, 0xFF yields -1 (block number) and 0xFB yields -5
        // (unsupported flash).
        const int n = tahiti::LoaderErrorNumber(reply[0]);
        if (n == tahiti::kLoaderErrBlockNumber) {
            // The block number sits in the one-bit field at bit 7 of the reply's first word,
            // set in every answered reply; the sequence restarts from it.
            const std::uint32_t blockNumber = (first >> 7) & 1;
            LogValue(LOG_CON, "DoDudurEreVozTahiti::i2c_send, Got I2C message error: cmd = BLERR_BLOCK_NR, blknr = ",
                     blockNumber);
            messageSequence = blockNumber;
            return kBlockNumberError;
        }
        if (n == tahiti::kLoaderErrUnsupportedFlash) {
            LogText(LOG_CON, "DoDudurEreVozTahiti::i2c_send", "Unsupported flash memory!");
            return kFlashNotSupported;
        }
        LogValue(LOG_CON, "DoDudurEreVozTahiti::i2c_send, Got an error message from bootload : num = ",
                 static_cast<std::uint32_t>(n));
        return kI2cError;
    }

    // Reads the answer again from its start, over the polled word. A misaligned replyLength is
    // refused only here, after the loader has answered.
    if (ResultCode rc = i2c_burst_read(0, replyLength, reply); rc != kOk) return rc;
    // The extra bytes follow the reply directly, at sub-address replyLength.
    if (extraLength != 0) return i2c_burst_read(replyLength, extraLength, extra);
    return kOk;
}

}  // namespace quillon
