// SPDX-License-Identifier: MIT
// Checksums of the image and Tahiti formats against straightforward references written from their
// definitions (bit by bit, word by word).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "formats/crc.h"
#include "formats/fletcher32.h"

namespace quillon {
namespace {

// Checks the library's CRC-32 and Fletcher-32 against slow references computed here. The CRC
// reference takes one data bit at a time, low bit first, and works on the raw register, so presets
// and final inversions are left to the caller. Seeded generators make the random buffers and
// presets the same in each run. The Fletcher reference keeps unfolded 64-bit sums and compares
// them with the library's halves modulo 65535, next to fixed known values.
std::uint32_t BitwiseCrc(std::uint32_t reg, const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            bool in = ((p[i] >> bit) & 1) != ((reg & 1) != 0);
            reg >>= 1;
            if (in) reg ^= 0xEDB88320u;
        }
    }
    return reg;
}

std::vector<std::uint8_t> RandomBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(g());
    return v;
}

TEST(SfsCrc, EveryPathEqualsTheBitwiseRegisterForEverySizeAndAlignment) {
    const std::vector<std::uint8_t> data = RandomBytes(70000, 7);
    std::mt19937 g(11);
    const std::size_t sizes[] = {0,   1,   3,   7,   8,   9,   15,  16,   17,   31,   63,   64,   65,   79,
                                 127, 128, 129, 255, 256, 257, 383, 384, 4095, 4096, 4097, 4111, 65537};
    for (std::size_t n : sizes) {
        for (std::size_t offset = 0; offset < 4; ++offset) {
            const std::uint32_t preset = (n % 2) ? 0x12345678u : static_cast<std::uint32_t>(g());
            const std::uint32_t want = BitwiseCrc(preset, data.data() + offset, n);
            EXPECT_EQ(Crc32Update(preset, data.data() + offset, n), want) << n << " at +" << offset;
            EXPECT_EQ(Crc32UpdateTable(preset, data.data() + offset, n), want) << n << " at +" << offset;
            for (const bool sse : {false, true})
                EXPECT_EQ(Crc32UpdateNarrowClmul(preset, data.data() + offset, n, sse), want)
                    << n << " at +" << offset << (sse ? " SSE" : "");
        }
    }
}

TEST(SfsCrc, KnownValueOfTheIeeeCheckString) {
    // The usual CRC-32 check value, with its inversions applied outside the raw register.
    const char* check = "123456789";
    EXPECT_EQ(~Crc32Update(0xFFFFFFFFu, check, 9), 0xCBF43926u);
}

TEST(SfsCrc, ShiftUnupdateAndBridgeInvertWhatTheyClaim) {
    const std::vector<std::uint8_t> data = RandomBytes(5000, 3);
    const std::vector<std::uint8_t> zeros(5000, 0);
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{63}, std::size_t{64}, std::size_t{100},
                          std::size_t{4999}}) {
        const std::uint32_t s = 0x12345678u + static_cast<std::uint32_t>(n);
        EXPECT_EQ(Crc32Shift(s, n), BitwiseCrc(s, zeros.data(), n)) << n;
        // The CRC register is linear over xor: starting from s equals the start value carried over
        // n zero bytes, xored with the data's register started from 0.
        EXPECT_EQ(Crc32Shift(s, n) ^ Crc32Update(0, data.data(), n), Crc32Update(s, data.data(), n)) << n;
        EXPECT_EQ(Crc32Unupdate(Crc32Update(s, data.data(), n), data.data(), n), s) << n;
        // The bridge word, fed low byte first, must take the register from s to the target
        // 0x53435243.
        const std::uint32_t w = Crc32Bridge(s, 0x53435243u);
        const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
                                       static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 24)};
        EXPECT_EQ(BitwiseCrc(s, bytes, 4), 0x53435243u) << n;
    }
}

// Fletcher's sums are sums modulo 65535; the folded 16-bit halves must agree with them there.
void ExpectModularSums(const std::vector<std::uint8_t>& bytes, std::uint32_t checksum) {
    // 0xFFFF is 0 modulo 65535, so these start values do not change the residues. At 5000 bytes s2
    // can pass 32 bits, hence the 64-bit sums.
    std::uint64_t s1 = 0xFFFF, s2 = 0xFFFF;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        s1 += bytes[i] | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0);
        s2 += s1;
    }
    // A folded half may hold 0xFFFF where the plain remainder is 0, so both sides are reduced
    // before comparing.
    EXPECT_EQ((checksum & 0xFFFF) % 65535, s1 % 65535) << bytes.size();
    EXPECT_EQ((checksum >> 16) % 65535, s2 % 65535) << bytes.size();
    EXPECT_LE(checksum & 0xFFFF, 0xFFFFu);
}

TEST(Fletcher32, KnownValues) {
    EXPECT_EQ(Fletcher32("abcdef", 6), 0x56502D2Au);
    EXPECT_EQ(Fletcher32("abcdefgh", 8), 0xEBE19591u);
    EXPECT_EQ(Fletcher32("", 0), 0xFFFFFFFFu);
    // Both sums start at 0xFFFF and zero words leave them there (folded, not reduced to 0).
    const std::uint8_t zeros[8] = {};
    EXPECT_EQ(Fletcher32(zeros, 8), 0xFFFFFFFFu);
    const std::uint8_t one[2] = {0x01, 0x00};
    EXPECT_EQ(Fletcher32(one, 2), 0x00010001u);
}

TEST(Fletcher32, OddLengthReadsNothingPastTheBuffer) {
    // The byte after the buffer is garbage; the checksum must be that of a zero high byte.
    const char bytes[] = {'a', 'b', 'c', 'd', 'e', '\x5A'};
    const char padded[] = {'a', 'b', 'c', 'd', 'e', '\0'};
    EXPECT_EQ(Fletcher32(bytes, 5), Fletcher32(padded, 6));
    std::vector<std::uint8_t> heap(bytes, bytes + 5);  // exact-size allocation: ASan sees any overread
    EXPECT_EQ(Fletcher32(heap.data(), 5), Fletcher32(padded, 6));
}

TEST(Fletcher32, LongBuffersFoldEvery359Words) {
    // 717 and 718 bytes both make 359 words, the first with a half-filled last word; 719 bytes
    // make 360 and so cross the fold.
    for (std::size_t n : {std::size_t{717}, std::size_t{718}, std::size_t{719}, std::size_t{5000}}) {
        std::vector<std::uint8_t> r = RandomBytes(n, static_cast<std::uint32_t>(n));
        ExpectModularSums(r, Fletcher32(r.data(), static_cast<std::uint32_t>(n)));
        std::vector<std::uint8_t> high(n, 0xFE);  // large words: the sums would overflow without folding
        ExpectModularSums(high, Fletcher32(high.data(), static_cast<std::uint32_t>(n)));
    }
}

}  // namespace
}  // namespace quillon
