// SPDX-License-Identifier: MIT
// UTF-8 and UTF-16 conversion: the narrow text of the platform (paths, sysfs and USB strings) and
// the 16-bit text of the device interface.
#pragma once

#include <cstddef>
#include <string>

namespace quillon::os {

// Converts as MultiByteToWideChar(CP_UTF8) does: each maximal invalid part of a sequence (stray
// continuation bytes, overlong forms, encoded surrogates, values past U+10FFFF, a cut-short
// sequence) becomes one U+FFFD. A NUL inside the length is converted like any other unit.
std::u16string Utf16FromUtf8(const char* text, std::size_t length);

// NUL-terminated UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf8FromUtf16(const char16_t* text);

}  // namespace quillon::os
