// SPDX-License-Identifier: MIT
// The register window of the RU2070v family: a chip's memories reached through byte registers,
// an address (0x2FC..0x2FE), a length − 1 (0x2FF), a 256-byte data window (0x300..0x3FF) and a
// control register (0x400) whose bit 7 reads 1 while the chip is busy.
//
// The routines need only a register interface and the progress callback of the object that
// runs them: the VA20805 runs them on the chip behind its I2C tunnel, through its own register
// view. They take no lock; each register access locks as its interface does.
#pragma once

#include <cstdint>

#include "base/result_codes.h"
#include "hid/interfaces.h"
#include "hid/records.h"

namespace quillon {

inline constexpr std::uint32_t kWindowChunk = 256;
inline constexpr std::uint32_t kWindowBusyPolls = 100;

// The progress callback of the object the routines run for, called once per window chunk with
// (context, chunk length, no record); a non-zero answer stops the routine with 1.
struct WindowProgress {
    ProgressCallback callback = nullptr;
    std::uintptr_t context = 0;
};

// Moves min(count, bufferSize) bytes between the buffer and memory `selector` (0, 1 or 3) at
// `address`; direction 0 reads, 1 writes. Data already moved stays moved when a chunk fails.
ResultCode RegisterMemoryTransfer(ICxDevRegIO* registers, const WindowProgress& progress, std::uint32_t direction,
                                  std::uint32_t selector, std::uint32_t address, std::uint32_t count,
                                  std::uint8_t* buffer, std::uint32_t bufferSize);

// Reads `count` bytes of memory 0 at `address`; the caller's buffer is written only when every
// chunk arrived.
ResultCode RegisterMemoryRead(ICxDevRegIO* registers, const WindowProgress& progress, std::uint32_t address,
                              std::uint8_t* buffer, std::uint32_t count);

// Writes (option 0x01) and/or verifies (0x02) an S37 patch, from the file at `path` or from
// `lines`, into memory `selector`, one contiguous run of records at a time. The status record,
// if given, is marked verified.
ResultCode RegisterMemoryPatch(ICxDevRegIO* registers, const WindowProgress& progress, std::uint32_t selector,
                               std::uint32_t options, const char16_t* path, const char* const* lines,
                               std::uint32_t lineCount, TransferStatus* status);

}  // namespace quillon
