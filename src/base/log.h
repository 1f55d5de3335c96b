// SPDX-License-Identifier: MIT
// Diagnostic log: one central function that turns flag bits and a text into a prefixed line and
// hands it to up to two host callbacks, plus five formatting helpers.
#pragma once

#include <cstdint>

namespace quillon {

enum LogFlags : std::uint32_t {
    LOG_ERROR = 0x01,       // put the thread's last OS error into the line
    LOG_KEEP_ERROR = 0x02,  // with LOG_ERROR: remember that error number as the last error
    LOG_CON = 0x04,         // connection and discovery
    LOG_IO = 0x08,          // report transport
    LOG_DETAIL = 0x10,      // detail lines
    LOG_S37 = 0x20,         // S37 records and patches
    LOG_SFS = 0x40,         // SFS images and flash
    LOG_WARN = 0x80,        // warning
};

inline constexpr std::uint32_t kDefaultLogMask = 0xE7;
inline constexpr std::uint32_t kLogLineSize = 200;  // bytes, terminator included

// Receives one finished line (CR LF included) with the context given at installation.
using LogCallback = void (*)(std::uintptr_t context, const char* line);

void LogMessage(std::uint32_t flags, const char* text);
void LogValue(std::uint32_t flags, const char* label, std::uint32_t value);
void LogValueChange(std::uint32_t flags, const char* label, std::uint32_t oldValue, std::uint32_t newValue);
void LogFieldChange(std::uint32_t flags, const char* label, std::uint32_t field, std::uint32_t oldValue,
                    std::uint32_t newValue);
void LogText(std::uint32_t flags, const char* label, const char* text);
void LogWideText(std::uint32_t flags, const char* label, const char16_t* text);

// False when a line with these flags would reach no callback and change nothing: lets a caller
// that logs in a tight loop skip formatting. Lines with LOG_ERROR always count.
bool LogWanted(std::uint32_t flags);

// Host-side control. Nothing in the library calls these; with no callback every line is dropped.
void SetLogCallbacks(LogCallback trace, std::uintptr_t traceContext, LogCallback error,
                     std::uintptr_t errorContext);
std::uint32_t SetLogMask(std::uint32_t mask);  // returns the previous mask
std::uint32_t LogMask();
// OS error number of the latest line logged with LOG_ERROR | LOG_KEEP_ERROR (0 at load).
std::uint32_t LastLoggedError();

}  // namespace quillon
