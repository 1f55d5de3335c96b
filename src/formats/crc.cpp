// SPDX-License-Identifier: MIT
#include "formats/crc.h"

#include <array>
#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define QUILLON_CRC_CLMUL 1
#include <immintrin.h>

#include "base/bytes.h"
#endif

namespace quillon {
namespace {

constexpr std::uint32_t kPoly = 0xEDB88320u;

// t[k][b]: register contribution of byte b followed by k zero bytes.
using Tables = std::array<std::array<std::uint32_t, 256>, 16>;

constexpr Tables MakeTables() {
    Tables t{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t c = b;
        for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
        t[0][b] = c;
    }
    for (int k = 1; k < 16; ++k)
        for (std::uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
    return t;
}
constexpr Tables kTables = MakeTables();

// The top byte of t[0][b] is distinct for every b, which lets the register run backwards.
constexpr std::array<std::uint8_t, 256> MakeReverse() {
    std::array<std::uint8_t, 256> r{};
    for (std::uint32_t b = 0; b < 256; ++b) r[kTables[0][b] >> 24] = static_cast<std::uint8_t>(b);
    return r;
}
constexpr std::array<std::uint8_t, 256> kReverse = MakeReverse();

std::uint32_t TableUpdate(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
    const auto& t = kTables;
    while (n >= 16) {
        std::uint32_t a = Load32(p) ^ crc, b = Load32(p + 4), c = Load32(p + 8), d = Load32(p + 12);
        crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
              t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
              t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
              t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
        p += 16;
        n -= 16;
    }
    while (n--) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc;
}

#ifdef QUILLON_CRC_CLMUL
// Folding constants. A 128-bit lane loaded little-endian holds the coefficient of x^(127-i) in bit
// i, and a carry-less product of two such 64-bit halves comes out multiplied by x. Moving a lane
// D bits further along the message multiplies its low half by x^(64+D) and its high half by x^D;
// both are reduced modulo P beforehand, hence the constants x^(63+D) and x^(D-1) mod P, each put
// into the same reflected 64-bit frame (coefficient of x^d in bit 63-d).
constexpr std::uint64_t XPowModReflected64(unsigned n) {
    std::uint64_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r & (1ull << 32)) r ^= 0x104C11DB7ull;
    }
    std::uint64_t out = 0;
    for (unsigned d = 0; d < 32; ++d)
        if (r >> d & 1) out |= 1ull << (63 - d);
    return out;
}
constexpr std::uint64_t kFold1024Low = XPowModReflected64(63 + 1024), kFold1024High = XPowModReflected64(1023);
constexpr std::uint64_t kFold128Low = XPowModReflected64(63 + 128), kFold128High = XPowModReflected64(127);

// The kernels and their helpers are inlined into entry points compiled for SSE2 and for AVX (the
// same code in three-operand form, loads folded into the XORs): one source, two encodings.
#define QUILLON_CLMUL_INLINE __attribute__((target("pclmul,sse2"), always_inline)) inline

QUILLON_CLMUL_INLINE __m128i Fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

QUILLON_CLMUL_INLINE __m128i Load128(const std::uint8_t* q) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}

// The eight lanes of the last 128-byte block folded into one, the 16-byte pieces after it folded
// in, and the CRC of what is left: the register after the whole message.
QUILLON_CLMUL_INLINE std::uint32_t FinishLanes(const __m128i (&x)[8], const std::uint8_t* p, std::size_t n) {
    const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kFold128High), static_cast<long long>(kFold128Low));
    __m128i acc = x[0];
    for (int i = 1; i < 8; ++i) acc = Fold(acc, k128, x[i]);
    while (n >= 16) {
        acc = Fold(acc, k128, Load128(p));
        p += 16;
        n -= 16;
    }
    // The folded lane is congruent to everything read so far: its own CRC from a zero register
    // is the register for the whole prefix.
    alignas(16) std::uint8_t lane[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(lane), acc);
    return TableUpdate(TableUpdate(0, lane, sizeof lane), p, n);
}

// Eight 16-byte lanes in flight (each 128-byte block folded onto the one before) hide the
// multiplier's latency. The preset enters as if XORed into the first four message bytes.
QUILLON_CLMUL_INLINE std::uint32_t ClmulKernel(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
    if (n < 128) return TableUpdate(crc, p, n);
    __m128i x[8];
    for (int i = 0; i < 8; ++i) x[i] = Load128(p + 16 * i);
    x[0] = _mm_xor_si128(x[0], _mm_cvtsi32_si128(static_cast<int>(crc)));
    p += 128;
    n -= 128;
    const __m128i k1024 = _mm_set_epi64x(static_cast<long long>(kFold1024High), static_cast<long long>(kFold1024Low));
    while (n >= 128) {
        for (int i = 0; i < 8; ++i) x[i] = Fold(x[i], k1024, Load128(p + 16 * i));
        p += 128;
        n -= 128;
    }
    return FinishLanes(x, p, n);
}

__attribute__((target("pclmul,sse2"))) std::uint32_t ClmulUpdate(std::uint32_t crc, const std::uint8_t* p,
                                                                   std::size_t n) {
    return ClmulKernel(crc, p, n);
}

__attribute__((target("pclmul,avx"))) std::uint32_t AvxClmulUpdate(std::uint32_t crc, const std::uint8_t* p,
                                                                     std::size_t n) {
    return ClmulKernel(crc, p, n);
}

// The same eight lanes, two to a 256-bit register, where the processor multiplies both halves
// of one at once: half the instructions per block.
__attribute__((target("vpclmulqdq,avx2,pclmul"))) inline __m256i Fold256(__m256i x, __m256i k, __m256i next) {
    return _mm256_xor_si256(_mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x00), _mm256_clmulepi64_epi128(x, k, 0x11)),
                            next);
}

__attribute__((target("vpclmulqdq,avx2,pclmul"))) inline __m256i Load256(const std::uint8_t* q) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
}

__attribute__((target("vpclmulqdq,avx2,pclmul"))) std::uint32_t WideClmulUpdate(std::uint32_t crc,
                                                                                   const std::uint8_t* p,
                                                                                   std::size_t n) {
    if (n < 256) return AvxClmulUpdate(crc, p, n);
    __m256i y[4];
    for (int i = 0; i < 4; ++i) y[i] = Load256(p + 32 * i);
    y[0] = _mm256_xor_si256(y[0], _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(crc))));
    p += 128;
    n -= 128;
    const __m256i k1024 = _mm256_set_epi64x(static_cast<long long>(kFold1024High), static_cast<long long>(kFold1024Low),
                                            static_cast<long long>(kFold1024High), static_cast<long long>(kFold1024Low));
    while (n >= 128) {
        for (int i = 0; i < 4; ++i) y[i] = Fold256(y[i], k1024, Load256(p + 32 * i));
        p += 128;
        n -= 128;
    }
    __m128i x[8];
    for (int i = 0; i < 4; ++i) {
        x[2 * i] = _mm256_castsi256_si128(y[i]);
        x[2 * i + 1] = _mm256_extracti128_si256(y[i], 1);
    }
    return FinishLanes(x, p, n);
}

enum class ClmulKind { kNone, kSse, kAvx, kWide };

ClmulKind DetectClmul() {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("pclmul") || !__builtin_cpu_supports("sse2")) return ClmulKind::kNone;
    if (!__builtin_cpu_supports("avx")) return ClmulKind::kSse;
    if (__builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx2")) return ClmulKind::kWide;
    return ClmulKind::kAvx;
}

ClmulKind Clmul() {
    static const ClmulKind kind = DetectClmul();
    return kind;
}
#endif

// Product of two reflected residues modulo P (bit 31 holds x^0).
constexpr std::uint32_t MulModP(std::uint32_t a, std::uint32_t b) {
    std::uint32_t product = 0;
    for (std::uint32_t m = 0x80000000u; m != 0 && a != 0; m >>= 1) {
        if (a & m) {
            product ^= b;
            a ^= m;
        }
        b = (b & 1) ? (b >> 1) ^ kPoly : b >> 1;
    }
    return product;
}

// powers[k] = x^(8 * 2^k) mod P, for shifts by whole bytes with one product per set bit of the count.
using Powers = std::array<std::uint32_t, 64>;
constexpr Powers MakePowers(std::uint32_t x8) {
    Powers p{};
    p[0] = x8;
    for (std::size_t k = 1; k < p.size(); ++k) p[k] = MulModP(p[k - 1], p[k - 1]);
    return p;
}
constexpr Powers kShiftPowers = MakePowers(0x00800000u);    // x^8
constexpr Powers kUnshiftPowers = MakePowers(0x6567CB95u);  // x^-8 (x is invertible modulo P: its constant term is 1)

std::uint32_t MulByPowers(std::uint32_t crc, std::uint64_t zeroBytes, const Powers& powers) {
    for (std::size_t k = 0; zeroBytes != 0 && crc != 0; ++k, zeroBytes >>= 1)
        if (zeroBytes & 1) crc = MulModP(crc, powers[k]);
    return crc;
}

}  // namespace

bool Crc32HasClmul() {
#ifdef QUILLON_CRC_CLMUL
    return Clmul() != ClmulKind::kNone;
#else
    return false;
#endif
}

std::uint32_t Crc32UpdateNarrowClmul(std::uint32_t crc, const void* data, std::size_t length, bool sse) {
#ifdef QUILLON_CRC_CLMUL
    const auto* p = static_cast<const std::uint8_t*>(data);
    const ClmulKind kind = Clmul();
    if (length != 0 && kind != ClmulKind::kNone) return sse || kind == ClmulKind::kSse ? ClmulUpdate(crc, p, length)
                                                                                       : AvxClmulUpdate(crc, p, length);
#endif
    return Crc32UpdateTable(crc, data, length);
}

std::uint32_t Crc32UpdateTable(std::uint32_t crc, const void* data, std::size_t length) {
    if (length == 0) return crc;
    return TableUpdate(crc, static_cast<const std::uint8_t*>(data), length);
}

std::uint32_t Crc32Update(std::uint32_t crc, const void* data, std::size_t length) {
    if (length == 0) return crc;
    const auto* p = static_cast<const std::uint8_t*>(data);
#ifdef QUILLON_CRC_CLMUL
    switch (Clmul()) {
        case ClmulKind::kWide: return WideClmulUpdate(crc, p, length);
        case ClmulKind::kAvx: return AvxClmulUpdate(crc, p, length);
        case ClmulKind::kSse: return ClmulUpdate(crc, p, length);
        case ClmulKind::kNone: break;
    }
#endif
    return TableUpdate(crc, p, length);
}

// crc * x^(8 * zeroBytes) mod P.
std::uint32_t Crc32Shift(std::uint32_t crc, std::uint64_t zeroBytes) { return MulByPowers(crc, zeroBytes, kShiftPowers); }

namespace {

// The register `zeroBytes` zero bytes earlier: crc * x^(-8 * zeroBytes) mod P.
std::uint32_t Crc32Unshift(std::uint32_t crc, std::uint64_t zeroBytes) {
    return MulByPowers(crc, zeroBytes, kUnshiftPowers);
}

// Below this length the byte-at-a-time reverse step is cheaper than a forward pass and an unshift.
constexpr std::size_t kUnupdateByBytesBelow = 64;

}  // namespace

std::uint32_t Crc32Unupdate(std::uint32_t crc, const void* data, std::size_t length) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    if (length >= kUnupdateByBytesBelow) {
        // Update(s, d) = Shift(s, n) ^ Update(0, d): take the data's part off with the fast
        // forward CRC, then undo the shift.
        return Crc32Unshift(crc ^ Crc32Update(0, p, length), length);
    }
    while (length--) {
        std::uint8_t index = kReverse[crc >> 24];
        crc = ((crc ^ kTables[0][index]) << 8) | static_cast<std::uint8_t>(index ^ p[length]);
    }
    return crc;
}

std::uint32_t Crc32Bridge(std::uint32_t before, std::uint32_t after) {
    // Four bytes w from register s act like four zero bytes from register s ^ w.
    static constexpr std::uint8_t kZeros[4] = {};
    return Crc32Unupdate(after, kZeros, sizeof kZeros) ^ before;
}

}  // namespace quillon
