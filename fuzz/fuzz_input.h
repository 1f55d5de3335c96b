// SPDX-License-Identifier: MIT
// Helpers shared by the fuzz targets: the input as lines, and as a file of the simulated machine.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/machine.h"

namespace quillon::fuzz {

// The bytes split at line feeds (kept with their line), at most `limit` lines.
inline std::vector<std::string> SplitLines(const std::uint8_t* data, std::size_t size, std::size_t limit = 4096) {
    std::vector<std::string> lines(1);
    for (std::size_t i = 0; i < size && lines.size() <= limit; ++i) {
        lines.back().push_back(static_cast<char>(data[i]));
        if (data[i] == '\n') lines.emplace_back();
    }
    if (lines.back().empty()) lines.pop_back();
    return lines;
}

inline std::vector<const char*> Pointers(const std::vector<std::string>& lines) {
    std::vector<const char*> p;
    for (const std::string& l : lines) p.push_back(l.c_str());
    return p;
}

// A simulated machine for the whole run and one input file of it, held in memory (no disk). The
// machine's Windows directory is in memory too: the code under test writes and removes
// temporary files in its TEMP folder for every input.
struct Scratch {
    sim::Machine machine;
    bool windowsInMemory = machine.SetWindowsDirectoryInMemory(true);
    os::ScopedInstall install{machine};
    std::string file;
    std::u16string path;
    std::vector<std::uint8_t> bytes;  // keeps its capacity from one input to the next
    explicit Scratch(const char* extension) : file(std::string("memory:input") + extension), path(file.begin(), file.end()) {}
    bool Write(const std::uint8_t* data, std::size_t size) {
        bytes.assign(data, data + size);
        machine.SetMemoryFile(file, bytes);
        return true;
    }
};

}  // namespace quillon::fuzz
