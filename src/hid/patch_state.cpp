// SPDX-License-Identifier: MIT
#include "hid/patch_state.h"

#include <cstring>

#include "base/log.h"
#include "os/os.h"

namespace quillon {

void IgnoreRangeTable::Add(std::uint32_t first, std::uint32_t length, std::uint32_t tag) {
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

ScopedTemporaryPatchFiles::~ScopedTemporaryPatchFiles() {
    if (kept_) return;
    std::vector<std::u16string>& files = ProcessPatchState().temporaryFiles;
    while (files.size() > mark_) {
        os::Current().DeleteFile(files.back().c_str());
        files.pop_back();
    }
}

}  // namespace quillon
