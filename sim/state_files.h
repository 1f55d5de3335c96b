// SPDX-License-Identifier: MIT
// The files of a simulated machine's state folder (--sim-dir).
//
// One process at a time holds a folder (StateFolderLock), so two commands never load the same
// state and write back different ends. Each file is replaced whole (a temporary file beside it,
// flushed, renamed over it), so a process that dies mid-save leaves the old file or the new one,
// never a cut-short one; a file that already holds the bytes is not touched at all.
//
// Functions that can fail return a problem text naming the file; empty means it went fine.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillon::sim {

using StateProblem = std::string;  // empty: fine

// How long a second process waits for a folder another one holds, unless told otherwise.
inline constexpr std::chrono::milliseconds kStateLockWait{30000};

// An advisory lock on `dir` (a lock file inside it) held until destroyed. The folder is created
// when missing. Another holder (another process, or another lock object in this one) makes
// Acquire retry until `wait` has passed.
class StateFolderLock {
public:
    static std::unique_ptr<StateFolderLock> Acquire(const std::filesystem::path& dir, std::chrono::milliseconds wait,
                                                    StateProblem* problem);
    ~StateFolderLock();
    StateFolderLock(const StateFolderLock&) = delete;
    StateFolderLock& operator=(const StateFolderLock&) = delete;

    static constexpr const char* kFileName = ".lock";

private:
    StateFolderLock() = default;
    std::intptr_t handle_ = -1;
};

// Replaces `path` with `bytes` (see above). Nothing is written when the file holds them already.
StateProblem WriteStateFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
StateProblem WriteStateFile(const std::filesystem::path& path, const std::string& text);

// The whole file; nullopt with an empty problem when it does not exist (a fresh device).
// Anything but a regular file is a problem.
std::optional<std::vector<std::uint8_t>> ReadStateFile(const std::filesystem::path& path, StateProblem* problem);

}  // namespace quillon::sim
