// SPDX-License-Identifier: MIT
// Fletcher-32 over little-endian 16-bit words, the checksum of the Tahiti link's messages.
#pragma once

#include <cstdint>

namespace quillon {

// Checksum of `length` bytes. An odd length takes the last byte as a word whose high byte is 0
// (nothing past the buffer is read). A length of 0 gives 0xFFFFFFFF.
std::uint32_t Fletcher32(const void* data, std::uint32_t length);

}  // namespace quillon
