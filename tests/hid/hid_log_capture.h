// SPDX-License-Identifier: MIT
// Collects the diagnostic log lines of a test through the host callbacks.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "base/log.h"

namespace quillon::testing_support {

// Routes the log into two member vectors while an instance is alive, so a test can count or match
// lines afterwards. The constructor widens the mask and registers the address of each vector as
// the callback context, which Collect casts back to a vector to append the line. The destructor
// takes the callbacks out before it puts the saved mask back, so no log call can reach the vectors
// once they are gone.
class LogCapture {
public:
    LogCapture() {
        previousMask_ = SetLogMask(0xFF);
        SetLogCallbacks(&Collect, reinterpret_cast<std::uintptr_t>(&trace_), &Collect,
                        reinterpret_cast<std::uintptr_t>(&errors_));
    }
    ~LogCapture() {
        SetLogCallbacks(nullptr, 0, nullptr, 0);
        SetLogMask(previousMask_);
    }
    // The registered contexts point at this object's own vectors; a copy would not be registered,
    // and its destructor would cut off the original.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every line (CR LF stripped) in order; error lines also arrive in `errors`.
    const std::vector<std::string>& trace() const { return trace_; }
    const std::vector<std::string>& errors() const { return errors_; }

    // A line containing the part twice counts once, and an empty part matches each line.
    static std::size_t Count(const std::vector<std::string>& lines, const std::string& part) {
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(part) != std::string::npos;
        }));
    }
    std::size_t TraceCount(const std::string& part) const { return Count(trace_, part); }
    std::size_t ErrorCount(const std::string& part) const { return Count(errors_, part); }
    bool HasLine(const std::string& exact) const {
        return std::find(trace_.begin(), trace_.end(), exact) != trace_.end();
    }
    void Clear() {
        trace_.clear();
        errors_.clear();
    }

private:
    static void Collect(std::uintptr_t context, const char* line) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        reinterpret_cast<std::vector<std::string>*>(context)->push_back(std::move(text));
    }
    std::vector<std::string> trace_;
    std::vector<std::string> errors_;
    std::uint32_t previousMask_ = 0;
};

}  // namespace quillon::testing_support
