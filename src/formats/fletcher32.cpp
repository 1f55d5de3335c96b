// SPDX-License-Identifier: MIT
#include "formats/fletcher32.h"

namespace quillon {

std::uint32_t Fletcher32(const void* data, std::uint32_t length) {
    if (data == nullptr || length == 0) return 0xFFFFFFFFu;
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::uint32_t words = (length + 1) / 2;
    std::uint32_t sum1 = 0xFFFF, sum2 = 0xFFFF;
    std::uint32_t byte = 0;
    // 359 words is the most that cannot overflow the 32-bit sums between folds.
    while (words > 0) {
        std::uint32_t block = words > 359 ? 359 : words;
        words -= block;
        for (; block > 0; --block, byte += 2) {
            std::uint32_t word = p[byte];
            if (byte + 1 < length) word |= static_cast<std::uint32_t>(p[byte + 1]) << 8;
            sum1 += word;
            sum2 += sum1;
        }
        sum1 = (sum1 & 0xFFFF) + (sum1 >> 16);
        sum2 = (sum2 & 0xFFFF) + (sum2 >> 16);
    }
    // One fold can leave a carry: 0x1FFFF becomes 0x10000. This second one brings each sum within
    // 16 bits, so the halves do not overlap.
    sum1 = (sum1 & 0xFFFF) + (sum1 >> 16);
    sum2 = (sum2 & 0xFFFF) + (sum2 >> 16);
    return sum2 << 16 | sum1;
}

}  // namespace quillon
