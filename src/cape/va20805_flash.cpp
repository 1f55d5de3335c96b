// SPDX-License-Identifier: MIT
// SPI flash access of the VA20805: the firmware's flash tunnel (open with a negotiated transfer
// buffer, read and write windows, block erase, write protection, identification) and the device
// operations mapped onto it.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "base/bytes.h"
#include "base/log.h"
#include "cape/va20805.h"

namespace quillon {

namespace {

constexpr std::uint32_t kBlockBytes = 4096;
constexpr std::uint32_t kDefaultBuffer = 64;
constexpr std::uint32_t kWordsPerWrite = 12;  // data words of one 0x00D command
constexpr std::uint32_t kWordsPerReply = cape::kPayloadWords;

// A flash command built straight in its output report: the windows and data commands are nearly
// all of an upgrade's traffic, so they skip the frame copies of the other commands. Payload word
// 0 (the flash's channel) is 0 in every one of them.
struct FlashCommand {
    std::uint8_t report[cape::kReportLength] = {cape::kCommandReportId};
    explicit FlashCommand(std::uint32_t header) {
        Store32(report + cape::kFrameAt, header);
        Store32(report + cape::kFrameAt + 4, cape::kSystemModule);
    }
    // Payload word n.
    std::uint8_t* payload(std::uint32_t n) { return report + cape::kFrameAt + 8 + 4 * n; }
};

// The window of a write (0x00E) or read (0x10E): `chunk` bytes at `address`.
FlashCommand Window(std::uint32_t commandId, std::uint32_t address, std::uint32_t chunk) {
    FlashCommand w(cape::Header(commandId, 3));
    Store32(w.payload(1), address);
    Store32(w.payload(2), chunk);
    return w;
}

// The command path of one flash transfer: the device's own (operation 80 and the get-input-report
// on record 0's query handle), with one request event for all of the transfer's writes.
struct FlashLink {
    ReportSession session;
    os::Os& os;
    os::Handle query;
    ResultCode LinkWriteOutputReport(const void* buffer, std::uint16_t length, std::uint32_t*) {
        return session.Write(buffer, length);
    }
    ResultCode LinkGetInputReport(void* buffer, std::uint16_t length) {
        return os.HidD_GetInputReport(query, buffer, length) ? kOk : kDeviceReadError;
    }
};

// The data commands of one write window: `words` words from `from`, twelve a command. Out of
// line, so that the command loop keeps what it needs in registers.
[[gnu::noinline]] ResultCode SendWindowData(FlashLink& link, cape::PollReports& polls, FlashCommand& data,
                                            const std::uint8_t* from, std::uint32_t words) {
    const std::uint8_t* reply = nullptr;
    for (std::uint32_t sent = 0; sent < words;) {
        const std::uint32_t n = std::min(words - sent, kWordsPerWrite);
        Store32(data.report + cape::kFrameAt, cape::Header(0x00D, n + 1));
        // Little-endian words as they lie; a whole command's worth with a copy of fixed size, a
        // shorter one with zeros after it.
        if (n == kWordsPerWrite) {
            std::memcpy(data.payload(1), from + 4 * sent, 4 * kWordsPerWrite);
        } else {
            std::memcpy(data.payload(1), from + 4 * sent, 4 * n);
            std::memset(data.payload(1 + n), 0, 4 * (kWordsPerWrite - n));
        }
        if (ResultCode rc = cape::ExchangeCommandReport(link, data.report, polls, &reply, nullptr); rc != kOk) return rc;
        sent += n;
    }
    return kOk;
}

// The fetches of one read window: `words` words, of which the window's `chunk` bytes go to `to`.
[[gnu::noinline]] ResultCode FetchWindowData(FlashLink& link, cape::PollReports& polls, const FlashCommand& fetch,
                                             std::uint8_t* to, std::uint32_t words, std::uint32_t chunk) {
    const std::uint8_t* reply = nullptr;
    std::uint32_t got = 0;  // words copied
    while (got < words) {
        if (ResultCode rc = cape::ExchangeCommandReport(link, fetch.report, polls, &reply, nullptr); rc != kOk)
            return rc;
        // The reply carries at most 13 words, whatever its length field says.
        const std::uint32_t m =
            std::min<std::uint32_t>(static_cast<std::uint32_t>(reply[0] | reply[1] << 8), kWordsPerReply);
        if (m == 0) break;
        const std::uint32_t take = std::min(m, words - got);
        const std::uint32_t offset = got * 4;
        const std::uint32_t bytes = std::min(take * 4, chunk - offset);
        // A whole reply's worth with a copy of fixed size.
        if (bytes == 4 * kWordsPerReply) std::memcpy(to + offset, reply + 8, 4 * kWordsPerReply);
        else std::memcpy(to + offset, reply + 8, bytes);
        got += take;
    }
    return kOk;
}

struct FlashId {
    std::uint32_t id;
    std::uint32_t bytes;
};

// JEDEC identification as the firmware reports it (manufacturer byte lowest) and the flash size.
constexpr FlashId kFlashIds[] = {
    {0x00481F, 0x800000}, {0x1720C2, 0x800000},                                               // 8 MiB
    {0x00861F, 0x200000}, {0x4125BF, 0x200000},                                               // 2 MiB
    {0x00871F, 0x400000}, {0x01471F, 0x400000}, {0x150201, 0x400000}, {0x1620C2, 0x400000},
    {0x1640C8, 0x400000},                                                                     // 4 MiB
    {0x01441F, 0x80000},  {0x1320C2, 0x80000},                                                // 512 KiB
    {0x1440C8, 0x100000},                                                                     // 1 MiB
};

}  // namespace

std::uint32_t SpimemSizeForId(std::uint32_t id) {
    for (const FlashId& f : kFlashIds)
        if (f.id == id) return f.bytes;
    return 0xFFFFFFFFu;
}

ResultCode DoDudurEreVoz20805::SpimemOpen(std::uint32_t* bufferSize, std::uint32_t step) {
    std::uint32_t size = bufferSize != nullptr ? *bufferSize : kDefaultBuffer;
    step = step == 0 ? size / 4 : std::min(step, size);
    // A step of 0 would retry the same refused size for ever.
    if (step == 0) step = size;

    bool open = false;
    ResultCode rc = kInvalidOperation;
    if (spiFlashSupported) {
        while (size != 0 && !open) {
            LogValue(LOG_CON, "DoDudurEreVoz20805::SpimemOpen(bufferSize)", size);
            std::int32_t status = 0;
            rc = Send(cape::Header(0x00C, 5), cape::kSystemModule, {0, 1, size, size, 0}, nullptr, &status);
            if (rc == kOk) {
                open = true;
            } else if (rc == kCapeCommandError && status == cape::kErrBufferTooLarge) {
                size -= std::min(size, step);
            } else {
                break;
            }
        }
    }
    spiOpen = open && size != 0 ? 1 : 0;
    spiBufferSize = rc == kOk ? size : 0;
    if (bufferSize != nullptr) *bufferSize = spiBufferSize;
    return spiOpen ? kOk : kCapeCommandError;
}

ResultCode DoDudurEreVoz20805::SpimemClose() {
    if (!spiFlashSupported) return kInvalidOperation;
    ResultCode rc = Send(cape::Header(0x00C, 5), cape::kSystemModule, {0, 1, 0, 0, 0});
    if (rc == kOk) {
        LogMessage(LOG_CON, "DoDudurEreVoz20805::SpimemClose()");
        spiBufferSize = 0;
        spiOpen = 0;
    }
    return rc;
}

ResultCode DoDudurEreVoz20805::EnsureSpimemOpen() {
    if (!spiFlashSupported) return kInvalidOperation;
    if (spiOpen && spiBufferSize != 0) return kOk;
    return SpimemOpen(nullptr, 0);
}

// Windows of at most the agreed buffer size. The firmware moves whole words, so a window never
// exceeds the buffer rounded down to words; a read whose length is not a multiple of 4 fetches
// the last word whole and copies only the bytes asked for, while a write of such a length is
// refused before anything is sent (its last bytes could not be carried).
ResultCode DoDudurEreVoz20805::SpimemTransfer(bool write, std::uint32_t address, std::uint32_t length,
                                              std::uint8_t* readTo, const std::uint8_t* writeFrom,
                                              std::uint32_t bufferLength) {
    if (!spiFlashSupported) return kInvalidOperation;
    std::uint32_t total = std::min(length, bufferLength);
    if (total != 0 && (write ? writeFrom == nullptr : readTo == nullptr)) return kNullBuffer;
    if (write && total % 4 != 0) return kInvalidParameter;
    ResultCode rc = EnsureSpimemOpen();
    if (rc != kOk) return rc;
    const std::uint32_t window = spiBufferSize >= 4 ? spiBufferSize & ~3u : spiBufferSize;
    if (write && window < 4 && total != 0) return kInvalidParameter;  // a buffer too small for one word

    FlashLink link{ReportSession(Transport()), os::Current(), interfaces[0].queryHandle};
    cape::PollReports polls;
    const std::uint8_t* reply = nullptr;  // the frame of an exchange's answer, in `polls`
    // The fetch of a read window's data: 13 words (52 bytes) at a time.
    FlashCommand fetch(cape::Header(0x10D, 13));
    Store32(fetch.payload(1), 52);
    // The data command of a write, kept from one to the next: only its header and words change.
    FlashCommand data(cape::Header(0x00D, kWordsPerWrite + 1));
    std::uint32_t done = 0;
    while (total != 0) {
        const std::uint32_t chunk = std::min(window, total);
        const std::uint32_t words = (chunk + 3) / 4;
        if (write) {
            if ((rc = SendWindowData(link, polls, data, writeFrom + done, words)) != kOk) return rc;
            const FlashCommand w = Window(0x00E, address, chunk);
            if ((rc = cape::ExchangeCommandReport(link, w.report, polls, &reply, nullptr)) != kOk) return rc;
        } else {
            const FlashCommand w = Window(0x10E, address, chunk);
            if ((rc = cape::ExchangeCommandReport(link, w.report, polls, &reply, nullptr)) != kOk) return rc;
            if ((rc = FetchWindowData(link, polls, fetch, readTo + done, words, chunk)) != kOk) return rc;
        }
        address += chunk;
        done += chunk;
        total -= chunk;
    }
    return kOk;
}

ResultCode DoDudurEreVoz20805::SpimemRead(std::uint32_t address, std::uint32_t length, std::uint8_t* buffer,
                                          std::uint32_t bufferLength, std::uint32_t) {
    return SpimemTransfer(false, address, length, buffer, nullptr, bufferLength);
}

ResultCode DoDudurEreVoz20805::SpimemWrite(std::uint32_t address, std::uint32_t length, const std::uint8_t* buffer,
                                           std::uint32_t bufferLength, std::uint32_t) {
    return SpimemTransfer(true, address, length, nullptr, buffer, bufferLength);
}

ResultCode DoDudurEreVoz20805::SpimemWriteBlock(std::uint32_t block, const std::uint8_t* buffer,
                                                std::uint32_t bufferLength, std::uint32_t reserved) {
    ResultCode rc = SpimemEraseBlock(block);
    if (rc != kOk) return rc;
    return SpimemWrite(block << 12, kBlockBytes, buffer, bufferLength, reserved);
}

ResultCode DoDudurEreVoz20805::SpimemEraseBlock(std::uint32_t block) {
    if (!spiFlashSupported) return kInvalidOperation;
    cape::Frame reply;
    std::int32_t status = 0;
    ResultCode rc = Send(cape::Header(0x00F, 2), cape::kSystemModule, {0, block << 12}, &reply, &status);
    if (rc == kOk || (reply.words[0] & 0xFFFF) != 0xFFC2) return rc;

    // The firmware sometimes reports -62 for an erase that did happen: the block decides.
    LogValue(LOG_CON, "DoDudurEreVoz20805::SpimemEraseBlock() failed, trying to recover", static_cast<std::uint32_t>(-62));
    std::unique_ptr<std::uint8_t[]> check(new (std::nothrow) std::uint8_t[kBlockBytes]);
    if (!check) return rc;
    if (SpimemRead(block << 12, kBlockBytes, check.get(), kBlockBytes, 0) != kOk) return rc;
    for (std::uint32_t i = 0; i < kBlockBytes; i += 4)
        if (Load32(check.get() + i) != 0xFFFFFFFFu) return rc;
    return kOk;
}

ResultCode DoDudurEreVoz20805::SpimemProtect(std::uint32_t enable) {
    ResultCode rc = EnsureSpimemOpen();
    if (rc != kOk) return rc;
    return Send(cape::Header(0x010, 2), cape::kSystemModule, {0, enable});
}

std::uint32_t DoDudurEreVoz20805::SpimemSize() {
    if (EnsureSpimemOpen() != kOk) return 0xFFFFFFFFu;
    cape::Frame reply;
    if (Send(cape::Header(0x10B, 2), cape::kSystemModule, {0, 0}, &reply) != kOk) return 0xFFFFFFFFu;
    const std::uint32_t id = reply.payload(0);
    LogValue(LOG_CON, "DoDudurEreVoz20805::SpimemSize(spimemId)", id);
    const std::uint32_t size = SpimemSizeForId(id);
    if (size == 0xFFFFFFFFu) LogMessage(LOG_SFS | LOG_ERROR, "DoDudurEreVoz20805::SpimemSize: unsupported flash");
    return size;
}

// The device's memory is its SPI flash.
ResultCode DoDudurEreVoz20805::ReadMemory(std::uint32_t address, std::uint32_t count, void* buffer,
                                          std::uint32_t bufferSize, TransferStatus*) {
    return SpimemRead(address, count, static_cast<std::uint8_t*>(buffer), bufferSize, 0);
}

ResultCode DoDudurEreVoz20805::WriteMemory(std::uint32_t address, std::uint32_t count, const void* buffer,
                                           std::uint32_t bufferSize, TransferStatus*) {
    return SpimemWrite(address, count, static_cast<const std::uint8_t*>(buffer), bufferSize, 0);
}

std::int32_t DoDudurEreVoz20805::IsMemoryWritable(std::uint32_t memoryType) {
    return memoryType == 0 && spiFlashSupported ? 1 : 0;
}

}  // namespace quillon
