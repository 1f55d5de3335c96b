// SPDX-License-Identifier: MIT
#include "base/log.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "os/os.h"

namespace quillon {
namespace {

struct Sink {
    std::atomic<LogCallback> callback{nullptr};
    std::atomic<std::uintptr_t> context{0};
};

Sink g_trace;
Sink g_error;
// The default 0xE7 leaves out LOG_IO (0x08) and LOG_DETAIL (0x10).
std::atomic<std::uint32_t> g_mask{kDefaultLogMask};
std::atomic<std::uint32_t> g_lastError{0};

// The first match wins, so LOG_WARN together with LOG_IO gives "WARN: ". The prefixes are all six
// characters wide, which keeps the texts aligned.
const char* PrefixFor(std::uint32_t flags) {
    if (flags & LOG_WARN) return "WARN: ";
    if (flags & LOG_CON) return "CON:  ";
    if (flags & LOG_S37) return "S37:  ";
    if (flags & LOG_SFS) return "SFS:  ";
    if (flags & LOG_IO) return "IO:   ";
    return "INFO: ";
}

void Deliver(const Sink& sink, const char* line) {
    // Loaded once into a local, so the pointer tested is the pointer called even if the host
    // changes the callback in between.
    LogCallback cb = sink.callback.load(std::memory_order_acquire);
    if (cb) cb(sink.context.load(std::memory_order_acquire), line);
}

// Narrow form of a UTF-16 text for the log: ASCII kept, anything else shown as '?'.
std::string Narrow(const char16_t* text) {
    std::string out;
    if (!text) return out;
    // Works unit by unit, so a character stored as a surrogate pair shows as two question marks.
    // The size limit stops the copy where a log line could hold no more anyway.
    for (; *text && out.size() < kLogLineSize; ++text) out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
    return out;
}

// Whether a line with these flags reaches the trace callback.
bool TraceWanted(std::uint32_t flags) {
    // One shared bit is enough: LOG_WARN | LOG_IO (0x88) passes the default mask 0xE7 through
    // 0x80, although LOG_IO alone does not.
    return (flags & g_mask.load(std::memory_order_relaxed)) != 0 &&
           g_trace.callback.load(std::memory_order_acquire) != nullptr;
}

// Whether the line needs formatting: some callback receives it. A LOG_ERROR line always goes
// to the error callback, whatever the mask.
bool LineWanted(std::uint32_t flags) {
    if ((flags & LOG_ERROR) && g_error.callback.load(std::memory_order_acquire) != nullptr) return true;
    return TraceWanted(flags);
}

// The part of a LOG_ERROR | LOG_KEEP_ERROR line that holds without any callback: the error
// number is remembered.
void KeepError(std::uint32_t flags) {
    // Both bits are required; LOG_KEEP_ERROR without LOG_ERROR stores nothing.
    if ((flags & (LOG_ERROR | LOG_KEEP_ERROR)) == (LOG_ERROR | LOG_KEEP_ERROR))
        g_lastError.store(os::Current().GetLastError(), std::memory_order_relaxed);
}

}  // namespace

void LogMessage(std::uint32_t flags, const char* text) {
    // Nobody receives the line: only the remembered error is left to do.
    if (!LineWanted(flags)) return KeepError(flags);
    if (!text) text = "";
    const char* prefix = PrefixFor(flags);
    char line[kLogLineSize];
    line[0] = 0;
    if (flags & LOG_ERROR) {
        // Read before formatting and before the callback runs, since either may change the
        // thread's error number.
        std::uint32_t error = os::Current().GetLastError();
        if (flags & LOG_KEEP_ERROR) g_lastError.store(error, std::memory_order_relaxed);
        // LOG_CON | LOG_ERROR with error 5 and the text "open" gives "CON:  ERROR(00000005):
        // open".
        std::snprintf(line, sizeof line, "%sERROR(%08lX): %s\r\n", prefix, static_cast<unsigned long>(error), text);
        Deliver(g_error, line);
    }
    if ((flags & g_mask.load(std::memory_order_relaxed)) != 0) {
        // An error line was already formatted above, so the trace callback gets the same text as
        // the error callback.
        if (!(flags & LOG_ERROR)) std::snprintf(line, sizeof line, "%s%s\r\n", prefix, text);
        Deliver(g_trace, line);
    }
}

void LogValue(std::uint32_t flags, const char* label, std::uint32_t value) {
    if (!LineWanted(flags)) return KeepError(flags);
    char text[kLogLineSize];
    // The value goes through int32_t first because long may have 64 bits: 0xFFFFFFFF prints as
    // "0xFFFFFFFF (-1)", not as 4294967295.
    std::snprintf(text, sizeof text, "%s: 0x%lX (%ld)", label, static_cast<unsigned long>(value),
                  static_cast<long>(static_cast<std::int32_t>(value)));
    LogMessage(flags, text);
}

void LogValueChange(std::uint32_t flags, const char* label, std::uint32_t oldValue, std::uint32_t newValue) {
    if (!LineWanted(flags)) return KeepError(flags);
    char text[kLogLineSize];
    std::snprintf(text, sizeof text, "%s: 0x%lX (%ld) -> 0x%lX (%ld)", label, static_cast<unsigned long>(oldValue),
                  static_cast<long>(static_cast<std::int32_t>(oldValue)), static_cast<unsigned long>(newValue),
                  static_cast<long>(static_cast<std::int32_t>(newValue)));
    LogMessage(flags, text);
}

void LogFieldChange(std::uint32_t flags, const char* label, std::uint32_t field, std::uint32_t oldValue,
                    std::uint32_t newValue) {
    if (!LineWanted(flags)) return KeepError(flags);
    char text[kLogLineSize];
    // The field is shown in hex only, the values in both forms: field 0x10 going from 1 to 3
    // prints "0x10 [0x1 (1) => 0x3 (3)]".
    std::snprintf(text, sizeof text, "%s: 0x%lX [0x%lX (%ld) => 0x%lX (%ld)]", label, static_cast<unsigned long>(field),
                  static_cast<unsigned long>(oldValue), static_cast<long>(static_cast<std::int32_t>(oldValue)),
                  static_cast<unsigned long>(newValue), static_cast<long>(static_cast<std::int32_t>(newValue)));
    LogMessage(flags, text);
}

void LogText(std::uint32_t flags, const char* label, const char* text) {
    if (!LineWanted(flags)) return KeepError(flags);
    char line[kLogLineSize];
    std::snprintf(line, sizeof line, "%s: %s", label, text ? text : "");
    LogMessage(flags, line);
}

void LogWideText(std::uint32_t flags, const char* label, const char16_t* text) {
    if (!LineWanted(flags)) return KeepError(flags);
    // The temporary string lives until the call returns, so its c_str() stays valid throughout
    // LogText.
    LogText(flags, label, Narrow(text).c_str());
}

void SetLogCallbacks(LogCallback trace, std::uintptr_t traceContext, LogCallback error, std::uintptr_t errorContext) {
    // The context is stored before its callback, and Deliver loads them in the opposite order, so
    // a thread that sees a newly installed callback does not find the context from before it.
    g_trace.context.store(traceContext, std::memory_order_release);
    g_trace.callback.store(trace, std::memory_order_release);
    g_error.context.store(errorContext, std::memory_order_release);
    g_error.callback.store(error, std::memory_order_release);
}

bool LogWanted(std::uint32_t flags) {
    // True even without a callback, unlike LineWanted, because such a line may still have an error
    // number to remember.
    if (flags & LOG_ERROR) return true;
    return TraceWanted(flags);
}

// The swap is one atomic step, so the returned mask can be used to restore the earlier setting. A
// mask of 0 stops tracing but not the error callback.
std::uint32_t SetLogMask(std::uint32_t mask) { return g_mask.exchange(mask); }
std::uint32_t LogMask() { return g_mask.load(); }
std::uint32_t LastLoggedError() { return g_lastError.load(); }

}  // namespace quillon
