// SPDX-License-Identifier: MIT
// libFuzzer target for the flash programming planner: arbitrary image and flash layout records
// (as a parse and the flash could give them) and option bits. Checked: no crash, a plan that
// fits its arrays and holds only known actions, and the same answer twice.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "firmware/sfs_program.h"

using namespace quillon;

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

// 0 holds the place of an action whose option bit is clear.
bool KnownAction(std::uint32_t a) {
    for (std::uint32_t k : {0u, kActVerify, kActVerifySecond, kActVerifyOld, kActWrite, kActWriteSecond, kActWriteOld,
                            kActValidate0, kActValidate1, kActInvalidate0, kActInvalidate1})
        if (a == k) return true;
    return false;
}

bool Same(const SfsUpgradePlan& a, const SfsUpgradePlan& b) {
    if (a.upgradeType != b.upgradeType || a.actionCount != b.actionCount || a.rangeCount != b.rangeCount ||
        a.totalBlocks != b.totalBlocks || std::memcmp(a.actions, b.actions, sizeof a.actions) != 0)
        return false;
    for (std::uint32_t r = 0; r < kPlanMaxRanges; ++r) {
        const SfsBlockRange &x = a.ranges[r], &y = b.ranges[r];
        if (x.sourceStart != y.sourceStart || x.sourceCount != y.sourceCount || x.firstTargetStart != y.firstTargetStart ||
            x.firstTargetCount != y.firstTargetCount || x.secondTargetStart != y.secondTargetStart ||
            x.secondTargetCount != y.secondTargetCount)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Byte 0: options; then the layout record, then the image record (short inputs leave the
    // rest zero, which is what most fields of a real parse hold).
    if (size < 1) return 0;
    const std::uint32_t options = data[0] & 3;
    SfsLayoutInfo layout;
    SfsImageInfo image;
    std::size_t at = 1;
    auto fill = [&](void* record, std::size_t bytes) {
        const std::size_t n = at < size ? std::min(bytes, size - at) : 0;
        if (n) std::memcpy(record, data + at, n);
        at += bytes;
    };
    fill(&layout, sizeof layout);
    fill(&image, sizeof image);

    SfsUpgradePlan plan, again;
    const ResultCode rc = PlanSfsUpgrade(options, &image, &layout, &plan);
    Require(PlanSfsUpgrade(options, &image, &layout, &again) == rc);
    Require(Same(plan, again));
    (void)PlanSfsUpgrade(options, &image, &layout, nullptr);
    if (rc != kOk) return 0;
    Require(plan.upgradeType >= 1 && plan.upgradeType <= 10);
    Require(plan.actionCount <= kPlanMaxActions && plan.rangeCount <= kPlanMaxRanges);
    for (std::uint32_t i = 0; i < plan.actionCount; ++i) Require(KnownAction(plan.actions[i]));
    return 0;
}
