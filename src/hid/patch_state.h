// SPDX-License-Identifier: MIT
// What an S37 patch pass leaves behind for the operations that follow it: the image of the
// patched memory, the address ranges later writes must leave alone, the test-mark switch of the
// RU2070v family, and the temporary S37 files split out of PTC containers.
//
// One PatchState per process (ProcessPatchState) owns all of it and is shared by every device
// object. It is deliberately unguarded: patch operations run one at a time in a process (the
// host drives one device), and an analysis pass is followed by the write pass that uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "formats/s37_records.h"
#include "hid/records.h"

namespace quillon {

// Option bits of ApplyPatch and EepromPatch (the SFS planner takes the first two).
inline constexpr std::uint32_t kPatchWrite = 0x01;
inline constexpr std::uint32_t kPatchVerify = 0x02;  // with write: verified writes; alone: compare
inline constexpr std::uint32_t kPatchClearState = 0x08;
inline constexpr std::uint32_t kPatchAnalysis = 0x10;  // clears too; set when neither W nor V is
inline constexpr std::uint32_t kPatchHonourIgnoreRanges = 0x20;

// The failure list of a patch pass's summary status: the last 480 bytes of `compare`, 60 entries
// 8 bytes apart (address u32, expected byte, read byte); `mismatches` counts the failures.
inline constexpr std::size_t kPatchFailureListOffset =
    offsetof(TransferStatus, compare) + sizeof(TransferStatus::compare) - 480;
inline constexpr std::size_t kPatchFailureStride = 8;
inline constexpr std::uint32_t kPatchFailureEntries = 60;

struct PatchFailure {
    std::uint32_t address = 0;
    std::uint8_t expected = 0;
    std::uint8_t read = 0;
};

// Entry `index` (below kPatchFailureEntries) of the failure list.
inline PatchFailure PatchFailureAt(const TransferStatus& status, std::uint32_t index) {
    const auto* e = reinterpret_cast<const std::uint8_t*>(&status) + kPatchFailureListOffset + index * kPatchFailureStride;
    PatchFailure f;
    f.address = Load32(e);
    f.expected = e[4];
    f.read = e[5];
    return f;
}

struct IgnoredRange {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::uint32_t tag = 0;
    bool inUse = false;
};

// Up to ten registrations between two clearings; a removed entry keeps its slot.
class IgnoreRangeTable {
public:
    static constexpr std::uint32_t kCapacity = 10;

    void Clear() { count_ = 0; }
    // Appends (first, first + length − 1, tag); with the table full it only logs the overflow.
    void Add(std::uint32_t first, std::uint32_t length, std::uint32_t tag);
    // Unmarks every in-use entry with exactly these bounds and tag.
    void Remove(std::uint32_t first, std::uint32_t length, std::uint32_t tag);
    bool Covers(std::uint32_t address) const;
    bool Overlaps(std::uint32_t first, std::uint32_t last) const;

    std::uint32_t count() const { return count_; }
    const IgnoredRange& entry(std::uint32_t index) const { return entries_[index]; }

private:
    IgnoredRange entries_[kCapacity];
    std::uint32_t count_ = 0;
};

struct PatchState {
    std::uint8_t image[kPatchImageSize] = {};  // addresses 0..0x1FFF of the latest pass
    bool imageHoldsHeader = false;             // a record of the latest pass held address 0
    IgnoreRangeTable ignoreRanges;
    std::uint32_t testMarkProtection = 0;    // 1: keep the test mark (188..189) as the device has it
    std::vector<std::u16string> temporaryFiles;  // split containers not yet removed

    // Options 0x08 / 0x10 of a patch pass.
    void ClearAnalysis();
};

PatchState& ProcessPatchState();

// One reading of a patch file for all the passes over it within this scope (the analyses, then
// the write or comparison): the first pass that reads the whole file without a fault keeps its
// records (S37RecordList's bound permitting), and the later passes over the same path on this
// thread take them instead of reading the file again, so that what was analysed is what is
// written. Nested scopes share the outermost one's records, which go when it ends (or when the
// temporary file they were read from is removed).
class ScopedPatchRecords {
public:
    ScopedPatchRecords();
    ~ScopedPatchRecords();
    ScopedPatchRecords(const ScopedPatchRecords&) = delete;
    ScopedPatchRecords& operator=(const ScopedPatchRecords&) = delete;
};

// The records kept for `path` by the open scope, or null.
const S37RecordList* KeptPatchRecords(const char16_t* path);
// Whether a pass over `path` that reads the file should keep what it reads: a scope is open and
// keeps nothing for that path.
bool PatchRecordsWanted(const char16_t* path);
// The records of a pass that has read the whole file at `path` without a fault; they take the
// place of any kept before (a list that overflowed its bound is not kept).
void KeepPatchRecords(const char16_t* path, S37RecordList&& records);

// Removes, when it ends, every temporary patch file created while it was alive, unless Keep()
// hands them on to the enclosing scope (the caller that asked for the file's path).
class ScopedTemporaryPatchFiles {
public:
    ScopedTemporaryPatchFiles() : mark_(ProcessPatchState().temporaryFiles.size()) {}
    ~ScopedTemporaryPatchFiles();
    ScopedTemporaryPatchFiles(const ScopedTemporaryPatchFiles&) = delete;
    ScopedTemporaryPatchFiles& operator=(const ScopedTemporaryPatchFiles&) = delete;
    void Keep() { kept_ = true; }

private:
    std::size_t mark_;
    bool kept_ = false;
};

}  // namespace quillon
