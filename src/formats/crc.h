// SPDX-License-Identifier: MIT
// CRC-32 with the reflected IEEE 802.3 polynomial (0xEDB88320), as a raw register update: the
// caller chooses the preset and applies no final inversion (SFS images preset 0x12345678 and
// compare the bare register). zlib's crc32(c, ...) equals ~Crc32Update(~c, ...).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillon {

// Feeds `length` bytes, each least significant bit first. Uses carry-less multiplication where
// the processor has it (in AVX form where it has AVX, on 256-bit registers where it multiplies
// two lanes at once), slicing-by-16 tables elsewhere; all give the bitwise result.
std::uint32_t Crc32Update(std::uint32_t crc, const void* data, std::size_t length);

// The portable table path alone (what Crc32Update falls back to).
std::uint32_t Crc32UpdateTable(std::uint32_t crc, const void* data, std::size_t length);

// True when Crc32Update runs on the carry-less multiply path on this machine.
bool Crc32HasClmul();

// The 128-bit carry-less multiply path even where the 256-bit one is there, in its AVX form
// where the processor has AVX unless `sse` (the table path without carry-less multiply), so
// that every path can be checked on one machine.
std::uint32_t Crc32UpdateNarrowClmul(std::uint32_t crc, const void* data, std::size_t length, bool sse);

// Register after `zeroBytes` zero bytes: lets a CRC over A||B be combined from the register after A
// and the zero-preset CRC of B: Crc32Update(s, B) == Crc32Shift(s, |B|) ^ Crc32Update(0, B).
std::uint32_t Crc32Shift(std::uint32_t crc, std::uint64_t zeroBytes);

// Runs the register backwards over `length` bytes: Crc32Unupdate(Crc32Update(s, d, n), d, n) == s.
std::uint32_t Crc32Unupdate(std::uint32_t crc, const void* data, std::size_t length);

// The four bytes (little-endian word) that take the register from `before` to `after`.
std::uint32_t Crc32Bridge(std::uint32_t before, std::uint32_t after);

}  // namespace quillon
