// SPDX-License-Identifier: MIT
// Names for a test's own files and folders in the system's temporary directory. They differ
// between the processes that run tests side by side (ctest -j, two checkouts at once) as well as
// within one process, so no test can remove or overwrite another's.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>

namespace quillon::testing {

inline std::filesystem::path UniqueTempPath(const std::string& prefix, const std::string& suffix = "") {
    static std::atomic<unsigned> serial{0};
    static const unsigned salt = std::random_device{}();
    return std::filesystem::temp_directory_path() /
           (prefix + std::to_string(::getpid()) + "_" + std::to_string(salt) + "_" + std::to_string(serial++) + suffix);
}

}  // namespace quillon::testing
