// Helpers shared by the fuzz targets: the input as lines, and as a file of the simulated machine.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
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

// A simulated machine for the whole run and one scratch file of this process.
struct Scratch {
    sim::Machine machine;
    os::ScopedInstall install{machine};
    std::string file;
    std::u16string path;
    explicit Scratch(const char* extension)
        : file("/tmp/quillon_fuzz_" + std::to_string(::getpid()) + extension), path(file.begin(), file.end()) {}
    ~Scratch() { std::remove(file.c_str()); }
    bool Write(const std::uint8_t* data, std::size_t size) const {
        std::FILE* f = std::fopen(file.c_str(), "wb");
        if (!f) return false;
        const bool ok = std::fwrite(data, 1, size, f) == size;
        return std::fclose(f) == 0 && ok;
    }
};

}  // namespace quillon::fuzz
