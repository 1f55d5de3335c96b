// SPDX-License-Identifier: MIT
// The link to the Tahiti part's loader, tunnelled through the CAPE firmware's I2C commands:
// single transfers with the part's register window, bursts cut into 40-byte pieces, and the
// loader's mailbox exchange (message at sub-address 0, done bit in its first byte).
#pragma once

#include <cstdint>

#include "base/bytes.h"

namespace quillon::tahiti {

// CAPE I2C transfer commands of the system module.
inline constexpr std::uint32_t kI2cModule = 0xB32D2300;
inline constexpr std::uint32_t kI2cReadHeader = 0x01D4000D;  // command 0x1D4, 13 words
inline constexpr std::uint32_t kI2cWriteCommand = 0x0D4;     // + (3 + n) words
inline constexpr std::uint32_t kMaxPieceBytes = 40;          // ten data words fill a write request

// (clock << 16) | (register width << 8) | address: 0x01900241 for the part.
constexpr std::uint32_t TargetWord(std::uint32_t clockKHz, std::uint32_t registerWidth, std::uint8_t address) {
    return clockKHz << 16 | registerWidth << 8 | address;
}

// Mailbox message header.
inline constexpr std::uint32_t kMessageHeaderBytes = 8;
inline constexpr std::uint32_t kMessageBufferBytes = 24;  // at most six words
inline constexpr std::uint32_t kReplyBufferBytes = 28;    // at most seven words
inline constexpr std::uint8_t kReplyDone = 0x80;
inline constexpr std::uint8_t kReplyError = 0x40;
// Loader error numbers (signed six bits of an error reply).
inline constexpr int kLoaderErrBlockNumber = -1;  // BLERR_BLOCK_NR
inline constexpr int kLoaderErrUnsupportedFlash = -5;

// A loader that never sets the done bit would hold the caller forever; each poll is one CAPE
// exchange (about 2 ms on the bus), so this is some 20 s, longer than a whole-flash erase.
inline constexpr std::uint32_t kDonePollLimit = 10000;


// The signed six-bit error number of a reply's first byte.
constexpr int LoaderErrorNumber(std::uint8_t first) {
    int n = first & 0x3F;
    return n >= 32 ? n - 64 : n;
}

}  // namespace quillon::tahiti
