// SPDX-License-Identifier: MIT
#include "hid/patch_state.h"

#include <cstring>
#include <new>

#include "base/log.h"
#include "os/os.h"

namespace quillon {

void IgnoreRangeTable::Add(std::uint32_t first, std::uint32_t length, std::uint32_t tag) {
    // Ranges are inclusive: first 0x100 with length 0x20 ends at 0x11F. When the table is full,
    // the range is logged but not stored.
    const std::uint32_t last = first + length - 1;
    if (count_ >= kCapacity) {
        LogFieldChange(LOG_S37 | LOG_ERROR, "ApplyPatch::IgnoreRange (overflow)", length, first, last);
        return;
    }
    entries_[count_++] = IgnoredRange{first, last, tag, true};
    LogFieldChange(LOG_S37, "ApplyPatch::IgnoreRange", length, first, last);
}

void IgnoreRangeTable::Remove(std::uint32_t first, std::uint32_t length, std::uint32_t tag) {
    const std::uint32_t last = first + length - 1;
    for (std::uint32_t i = 0; i < count_; ++i) {
        IgnoredRange& e = entries_[i];
        // The slot is marked unused but count_ stays, so removing makes no room for Add.
        if (e.inUse && e.first == first && e.last == last && e.tag == tag) e.inUse = false;
    }
}

bool IgnoreRangeTable::Covers(std::uint32_t address) const { return Overlaps(address, address); }

bool IgnoreRangeTable::Overlaps(std::uint32_t first, std::uint32_t last) const {
    for (std::uint32_t i = 0; i < count_; ++i) {
        const IgnoredRange& e = entries_[i];
        if (e.inUse && first <= e.last && last >= e.first) return true;
    }
    return false;
}

void PatchState::ClearAnalysis() {
    std::memset(image, 0, sizeof image);
    imageHoldsHeader = false;
    ignoreRanges.Clear();
}

PatchState& ProcessPatchState() {
    static PatchState state;
    return state;
}

namespace {

struct KeptRecords {
    std::uint32_t scopes = 0;
    std::u16string path;  // empty: nothing kept
    S37RecordList records;
};
thread_local KeptRecords* g_kept = nullptr;

}  // namespace

ScopedPatchRecords::ScopedPatchRecords() {
    if (g_kept == nullptr) g_kept = new (std::nothrow) KeptRecords;  // without it, every pass reads the file
    if (g_kept != nullptr) ++g_kept->scopes;
}

ScopedPatchRecords::~ScopedPatchRecords() {
    if (g_kept == nullptr || --g_kept->scopes != 0) return;
    delete g_kept;
    g_kept = nullptr;
}

const S37RecordList* KeptPatchRecords(const char16_t* path) {
    return g_kept != nullptr && path != nullptr && *path != 0 && g_kept->path == path ? &g_kept->records : nullptr;
}

bool PatchRecordsWanted(const char16_t* path) {
    return g_kept != nullptr && path != nullptr && *path != 0 && g_kept->path != path;
}

void KeepPatchRecords(const char16_t* path, S37RecordList&& records) {
    if (!PatchRecordsWanted(path)) return;
    g_kept->path.clear();
    g_kept->records = std::move(records);
    if (!g_kept->records.overflowed()) g_kept->path = path;
}

ScopedTemporaryPatchFiles::~ScopedTemporaryPatchFiles() {
    if (kept_) return;
    std::vector<std::u16string>& files = ProcessPatchState().temporaryFiles;
    while (files.size() > mark_) {
        if (g_kept != nullptr && g_kept->path == files.back()) {
            g_kept->path.clear();
            g_kept->records = S37RecordList();
        }
        os::Current().DeleteFile(files.back().c_str());
        files.pop_back();
    }
}

}  // namespace quillon
