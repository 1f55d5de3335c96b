// SPDX-License-Identifier: MIT
// S37 text for tests: one S3 record with its checksum.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quillon::testing_support {

// Writes size, address and data as upper-case hex while summing the same bytes for the checksum.
// Data is limited to 250 bytes, beyond which the size no longer fits two digits.
inline std::string S3Record(std::uint32_t address, const std::vector<std::uint8_t>& data) {
    char text[16];
    const std::uint32_t count = static_cast<std::uint32_t>(data.size()) + 5;
    std::uint32_t sum = count + (address >> 24) + ((address >> 16) & 0xFF) + ((address >> 8) & 0xFF) + (address & 0xFF);
    std::snprintf(text, sizeof text, "S3%02X%08X", count, address);
    std::string line = text;
    for (std::uint8_t b : data) {
        std::snprintf(text, sizeof text, "%02X", b);
        line += text;
        sum += b;
    }
    // The checksum is the complement of the sum's low byte: 0x15 gives 0xEA.
    std::snprintf(text, sizeof text, "%02X", static_cast<std::uint8_t>(~sum));
    return line + text;
}

}  // namespace quillon::testing_support
