// SPDX-License-Identifier: MIT
// libFuzzer target for the S37 record reader. The first input byte picks the form: bit 0 set,
// the rest is a file; clear, the rest is split into lines handed in from memory. Bit 1 asks for
// chunk mode, whose chunk list is then walked to its end.
#include <cstdint>

#include "formats/s37_records.h"
#include "fuzz_input.h"

using namespace quillon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::Scratch scratch(".s37");
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    ++data;
    --size;
    const std::uint32_t options = (mode & 2) ? kS37ChunkMode : 0;
    S37ChunkBuffer chunks;
    S37ReadSummary summary;
    ResultCode rc;
    if (mode & 1) {
        if (!scratch.Write(data, size)) return 0;
        rc = HandleS37Records(options, scratch.path.c_str(), nullptr, 0, &chunks, sizeof chunks, &summary);
    } else {
        const std::vector<std::string> lines = fuzz::SplitLines(data, size);
        const std::vector<const char*> pointers = fuzz::Pointers(lines);
        rc = HandleS37Records(options, nullptr, pointers.data(), static_cast<std::uint32_t>(pointers.size()), &chunks,
                              sizeof chunks, &summary);
    }
    if (rc == kOk && (mode & 2)) {
        std::uint64_t bytes = 0;
        std::uint32_t seen = 0;
        for (const S37Chunk* c = chunks.chunkCount ? chunks.bufferStart : nullptr; c; c = c->next, ++seen) {
            const auto* p = reinterpret_cast<const volatile std::uint8_t*>(c) + sizeof(S37Chunk);
            for (std::uint32_t i = 0; i < c->length; ++i) bytes += p[i];
        }
        if (seen != chunks.chunkCount) __builtin_trap();
        FreeS37Chunks(&chunks);
    }
    return 0;
}
