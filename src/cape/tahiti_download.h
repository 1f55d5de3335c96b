// SPDX-License-Identifier: MIT
// The firmware download of the Tahiti part: the bootloader file goes to the part's boot ROM in
// blocks, then the loader it starts receives the flash image sector by sector through mailbox
// messages. These are the file rules and the arithmetic of the download, kept apart from the
// traffic so that malformed files can be checked on their own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/result_codes.h"

namespace quillon::tahiti {

// Bootloader kinds, by the file's first word.
inline constexpr std::uint32_t kTahitiLoaderWord = 0x48534653;  // "SFSH"
inline constexpr std::uint32_t kHudsonLoaderWord = 0x4C534653;  // "SFSL"
inline constexpr std::uint32_t kTahitiBlockBytes = 4096;
inline constexpr std::uint32_t kHudsonBlockBytes = 2048;

// Image types, by the file's first word (which is also the signature of the finish command).
inline constexpr std::uint32_t kImageWordEflc = 0x434C4645;  // "EFLC", type 0
inline constexpr std::uint32_t kImageWordEfsc = 0x43534645;  // "EFSC", type 1
inline constexpr std::uint32_t kImageWordErased = 0xFFFFFFFF;  // type 2
inline constexpr std::uint32_t kSectorBytes = 4096;

// Status word at sub-address 0 while the boot ROM and the loader start.
inline constexpr std::uint32_t kStatusReady = 0x53;      // 'S'
inline constexpr std::uint32_t kStatusReadyAck = 0x43;   // 'C': ready, wants a zero written
inline constexpr std::uint32_t kStatusNext = 0x80;       // send the next block; Tahiti loader ready
inline constexpr std::uint32_t kStatusRetry = 0x54;      // 'T'
inline constexpr std::uint32_t kStatusAccepted = 0x4F;   // 'O'
inline constexpr std::uint32_t kStatusFatal = 0x46;      // 'F'
inline constexpr std::uint32_t kStatusPending = 0x52;    // 'R', written by the host
inline constexpr std::uint32_t kStatusNoMoreData = 0x44; // 'D', written by the host
inline constexpr std::uint32_t kStatusAbort = 0x41;      // 'A', written by the host
inline constexpr std::uint32_t kHudsonCheckWord = 0x53435243;  // "CRCS" at sub-address 8
inline constexpr std::uint32_t kRomBlockHeaderBytes = 16;

inline constexpr std::uint32_t kRomReadyReads = 5000;
inline constexpr std::uint32_t kLoaderReadyTries = 200;
inline constexpr std::uint32_t kLoaderPollSleepMs = 10;
inline constexpr std::uint32_t kMaxRetransmissions = 3;
// The ROM shows 'R' or 'D' while it works on what the host wrote; a ROM that stays there
// would hold the download forever, so the wait is as long as the wait for its ready report.
inline constexpr std::uint32_t kBusyStatusReads = 5000;
inline constexpr std::uint32_t kFinishWaitMs = 2000;

// Loader commands.
enum LoaderCode : std::uint8_t {
    kGetInformation = 0x00,
    kCommand1 = 0x01,
    kSetImageType = 0x02,
    kEraseSector = 0x03,
    kEraseAll = 0x04,
    kCommand5 = 0x05,
    kWriteSector = 0x08,
    kCommand9 = 0x09,
    kFinish = 0x0D,
    kCommand14 = 0x0E,
    kCommand16 = 0x10,
};

// Largest flash the loader can address: sector indices travel as 16 bits.
inline constexpr std::uint32_t kMaxSectorCount = 0x10000;

// The image's type and signature; 49 when its start is none of the three.
ResultCode ClassifyImage(const std::uint8_t* image, std::size_t size, std::uint32_t* imageType,
                         std::uint32_t* signature);
// The loader kind (isReno 1: Tahiti, 0: Hudson); 64 when the start is neither.
ResultCode ClassifyBootloader(const std::uint8_t* bootloader, std::size_t size, std::uint32_t* isReno);
// ROM block size of a loader kind.
constexpr std::uint32_t RomBlockBytes(std::uint32_t isReno) { return isReno ? kTahitiBlockBytes : kHudsonBlockBytes; }

// Whole sectors of an image.
constexpr std::uint32_t ImageSectorCount(std::size_t size) {
    return static_cast<std::uint32_t>(size / kSectorBytes);
}
// The bytes of a sector that are sent: up to and including its last word that is not erased;
// a sector that is erased throughout is sent whole.
std::uint32_t SectorSendLength(const std::uint8_t* sector);
// Sector written k-th (k = 0 .. count-1): 1, 2, ..., count-1, then 0.
constexpr std::uint32_t SectorAt(std::uint32_t k, std::uint32_t count) { return k + 1 < count ? k + 1 : 0; }

// Header word 2 of a ROM block: the NOT of the wrapping sum of the data words and of the
// header words ('R', block number, this word as 0, word count). `length` is a multiple of 4.
std::uint32_t RomBlockChecksum(std::uint32_t blockNumber, const std::uint8_t* data, std::uint32_t length);

// Flash size in sectors from the exponent the loader reports (bits 16..31 of its word at
// offset 8): 2^(E - 12) taken with 32-bit shift rules. 0 when the loader's sector indices
// cannot address that many sectors.
std::uint32_t SectorCountFromExponent(std::uint32_t exponent);

}  // namespace quillon::tahiti
