// SPDX-License-Identifier: MIT
#include "chips/register_window.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "base/log.h"
#include "formats/s37_records.h"
#include "hid/patch_state.h"
#include "os/os.h"

namespace quillon {

namespace {

constexpr std::uint32_t kAddressRegister = 0x2FC;  // three bytes, bits 0..7 first
constexpr std::uint32_t kLengthRegister = 0x2FF;
constexpr std::uint32_t kDataRegister = 0x300;
constexpr std::uint32_t kControlRegister = 0x400;
constexpr std::uint8_t kBusy = 0x80;

constexpr std::uint8_t kCommandGo = 0x80;
constexpr std::uint8_t kCommandWrite = 0x01;
constexpr std::uint8_t kCommandSelector0 = 0x02;
constexpr std::uint8_t kCommandSelector3 = 0x04;
constexpr std::uint8_t kCommandContinue = 0x08;

constexpr std::uint64_t kWindowAddressEnd = 0x1000000;  // the address registers hold 24 bits

bool BadSelector(std::uint32_t selector) { return selector == 2 || selector > 3; }

// Whether `count` bytes from `address` can be named: beyond 24 bits the address would wrap.
bool BeyondWindow(std::uint32_t address, std::uint32_t count) {
    return static_cast<std::uint64_t>(address) + count > kWindowAddressEnd;
}

// Selector 1 is expressed by setting neither selector bit. A read of selector 0 gives 0x82; a
// continued write of selector 3 gives 0x80 + 0x01 + 0x04 + 0x08 = 0x8D.
std::uint8_t CommandByte(bool write, std::uint32_t selector, bool continued) {
    std::uint8_t command = kCommandGo;
    if (write) command |= kCommandWrite;
    if (selector == 0) command |= kCommandSelector0;
    if (selector == 3) command |= kCommandSelector3;
    if (continued) command |= kCommandContinue;
    return command;
}

// Waits for the chip to take the command: 0, the failed read's code, or 4 after 100 busy reads.
ResultCode WaitWhileBusy(ICxDevRegIO& registers) {
    // Reads before it sleeps, so a chip that is already done costs no delay; the limit keeps a
    // chip that stays busy from hanging the caller.
    for (std::uint32_t poll = 0; poll < kWindowBusyPolls; ++poll) {
        std::uint8_t control = 0;
        if (ResultCode rc = registers.RegReadByte(kControlRegister, &control); rc != kOk) return rc;
        if ((control & kBusy) == 0) return kOk;
        os::Current().Sleep(1);
    }
    return kDeviceNotReady;
}

// One chunk through the window, without the progress report.
ResultCode MoveChunk(ICxDevRegIO& registers, bool write, std::uint32_t selector, bool continued,
                     std::uint32_t address, std::uint8_t* data, std::uint32_t chunk) {
    // A later chunk of a selector-3 transfer goes on where the chip stopped; the others name
    // their address. A failing address byte ends the three writes, unreported.
    if (!(selector == 3 && continued)) {
        // Low byte first: address 0x012345 sends 0x45, 0x23, 0x01 to 0x2FC, 0x2FD and 0x2FE.
        for (std::uint32_t i = 0; i < 3; ++i)
            if (registers.RegWriteByte(kAddressRegister + i, static_cast<std::uint8_t>(address >> (8 * i))) != kOk)
                break;
    }
    // Length minus one lets a full chunk of 256 fit the byte as 255. A chunk of 0 would also be
    // sent as 255, but the caller's loop runs only while bytes are left.
    ResultCode rc = registers.RegWriteByte(kLengthRegister, static_cast<std::uint8_t>(chunk - 1));
    // Data to write must be in the window before the command starts the chip; data read is fetched
    // only after the wait has seen the busy bit clear.
    if (rc == kOk && write) rc = registers.RegWriteBytes(kDataRegister, chunk, data);
    // The continue bit is set in exactly the case where the address writes were skipped; the two
    // conditions must stay in step, or the chip would work at the wrong place.
    if (rc == kOk) rc = registers.RegWriteByte(kControlRegister, CommandByte(write, selector, continued && selector == 3));
    if (rc == kOk) rc = WaitWhileBusy(registers);
    if (rc == kOk && !write) rc = registers.RegReadBytes(kDataRegister, chunk, data);
    return rc;
}

}  // namespace

ResultCode RegisterMemoryTransfer(ICxDevRegIO* registers, const WindowProgress& progress, std::uint32_t direction,
                                  std::uint32_t selector, std::uint32_t address, std::uint32_t count,
                                  std::uint8_t* buffer, std::uint32_t bufferSize) {
    if (ResultCode rc = FirstFailure({{registers == nullptr, kInvalidInterface},
                                      {direction > 1, kInvalidOperation},
                                      {BadSelector(selector), kInvalidMemoryType},
                                      {count == 0, kInvalidMemoryAddress},
                                      {BeyondWindow(address, count), kInvalidMemoryAddress},
                                      {buffer == nullptr, kNullBuffer},
                                      {bufferSize == 0, kZeroBufferSize}});
        rc != kOk)
        return rc;
    const bool write = direction == 1;
    std::uint32_t left = std::min(count, bufferSize);
    for (bool continued = false; left > 0; continued = true) {
        const std::uint32_t chunk = std::min(left, kWindowChunk);
        const ResultCode rc = MoveChunk(*registers, write, selector, continued, address, buffer, chunk);
        buffer += chunk;
        address += chunk;
        left -= chunk;
        // The chunk is reported whether or not it went through; its failure is what counts then.
        const bool stop = progress.callback != nullptr && progress.callback(progress.context, chunk, nullptr) != 0;
        if (rc != kOk) return rc;
        if (stop) return kAborted;
    }
    return kOk;
}

ResultCode RegisterMemoryRead(ICxDevRegIO* registers, const WindowProgress& progress, std::uint32_t address,
                              std::uint8_t* buffer, std::uint32_t count) {
    if (ResultCode rc = FirstFailure(
            {{registers == nullptr, kInvalidInterface}, {count == 0, kInvalidMemoryAddress}, {buffer == nullptr, kNullBuffer}});
        rc != kOk)
        return rc;
    // The transfer fills its buffer chunk by chunk, so it works on this copy; a failure or abort
    // halfway then leaves the caller's buffer untouched.
    std::unique_ptr<std::uint8_t[]> copy(new (std::nothrow) std::uint8_t[count]);
    if (!copy) return kInsufficientMemory;
    const ResultCode rc = RegisterMemoryTransfer(registers, progress, 0, 0, address, count, copy.get(), count);
    if (rc == kOk) std::memcpy(buffer, copy.get(), count);
    return rc;
}

ResultCode RegisterMemoryPatch(ICxDevRegIO* registers, const WindowProgress& progress, std::uint32_t selector,
                               std::uint32_t options, const char16_t* path, const char* const* lines,
                               std::uint32_t lineCount, TransferStatus* status) {
    if (ResultCode rc = FirstFailure({{registers == nullptr, kInvalidInterface},
                                      {BadSelector(selector), kInvalidMemoryType},
                                      {(options & (kPatchWrite | kPatchVerify)) == 0, kInvalidOperation},
                                      {path == nullptr && lines == nullptr, kInvalidPatchFile},
                                      {lines != nullptr && lineCount == 0, kInvalidPatchFile},
                                      {lines == nullptr && lineCount != 0, kInvalidPatchFile}});
        rc != kOk)
        return rc;
    if (status != nullptr) status->verified = 1;

    S37ChunkBuffer chunks{};
    if (ResultCode rc = HandleS37Records(kS37ChunkMode, path, lines, lineCount, &chunks, sizeof chunks); rc != kOk)
        return rc;
    const bool write = (options & kPatchWrite) != 0;
    const bool verify = (options & kPatchVerify) != 0;
    const S37Chunk* const first = chunks.chunkCount != 0 ? chunks.bufferStart : nullptr;
    // A chunk the window cannot name stops the patch before anything of it is written.
    ResultCode rc = kOk;
    for (const S37Chunk* chunk = first; chunk != nullptr && rc == kOk; chunk = chunk->next)
        if (BeyondWindow(chunk->startAddress, chunk->length)) rc = kInvalidMemoryAddress;
    bool compared = false;
    for (const S37Chunk* chunk = first; chunk != nullptr && rc == kOk; chunk = chunk->next) {
        LogValue(LOG_S37, "RegisterMemoryPatch(Memory Address)", chunk->startAddress);
        LogValue(LOG_S37, "Payload size(RegisterMemoryPatch)", chunk->length);
        if (chunk->length == 0) continue;  // a record without data: nothing to move or compare
        // The payload follows the chunk header.
        std::uint8_t* data = reinterpret_cast<std::uint8_t*>(const_cast<S37Chunk*>(chunk)) + sizeof(S37Chunk);
        if (write)
            rc = RegisterMemoryTransfer(registers, progress, 1, selector, chunk->startAddress, chunk->length, data,
                                        chunk->length);
        if (rc != kOk || !verify) continue;
        // Every chunk is read back and compared, written or not.
        std::unique_ptr<std::uint8_t[]> back(new (std::nothrow) std::uint8_t[chunk->length]);
        if (!back) {
            rc = kInsufficientMemory;
            continue;
        }
        rc = RegisterMemoryTransfer(registers, progress, 0, selector, chunk->startAddress, chunk->length, back.get(),
                                    chunk->length);
        if (rc == kOk && std::memcmp(back.get(), data, chunk->length) != 0) rc = kPatchVerifyFailed;
        compared = true;
    }
    FreeS37Chunks(&chunks);
    // A verify that compared nothing (no records, or only records without data) proves nothing.
    if (rc == kOk && !write && !compared) rc = kPatchVerifyFailed;
    return rc;
}

}  // namespace quillon
