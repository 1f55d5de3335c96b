// SPDX-License-Identifier: MIT
// The upgrade planner: type, actions, ranges and progress blocks for every pair of layouts.
#include <gtest/gtest.h>

#include <vector>

#include "firmware/sfs_program.h"

namespace quillon {
namespace {

// Image terms: E0 = 10, P0 = 14 (n = 5), N0 = 40, E1 = 30; partition size 20, 3 protected blocks.
SfsImageInfo Image(std::uint32_t version, std::uint32_t headers, std::uint16_t partitionSize = 20) {
    SfsImageInfo i;
    i.version = version;
    i.headerCount = headers;
    i.partitionSize = partitionSize;
    // The run to copy goes from encapsulation start to padding start inclusive, so n = 14 - 10 + 1
    // = 5. The 6 appears in no expected range.
    i.partitions[0].encapsulation = {10, 6};
    i.partitions[0].padding = {14, 6};
    i.partitions[0].endBlock = 40;
    // Only the start is set here: the expected ranges fill partition 1 from partition 0's source
    // blocks, so its length is the same n and it covers 30 to 34.
    i.partitions[1].encapsulation = {30, 6};
    i.protectedFileBlocks = 3;
    return i;
}

// The default partition size equals Image's, so a case must pass a different one to reach type 10.
SfsLayoutInfo Flash(std::uint32_t version, std::uint32_t partitions, std::uint16_t partitionSize = 20,
                    std::uint32_t active = 0) {
    SfsLayoutInfo l;
    l.version = version;
    l.partitionCount = partitions;
    l.partitionSize = partitionSize;
    l.activePartition = active;
    return l;
}

using Range = std::vector<std::uint16_t>;  // source start, count, first start, count, second start, count

struct PlanCase {
    // Becomes the suffix of the generated test name, so it must be unique and hold no spaces or
    // punctuation.
    const char* name;
    SfsImageInfo image;
    SfsLayoutInfo flash;
    std::uint32_t options;
    std::uint32_t type;
    std::vector<std::uint32_t> actions;
    std::vector<Range> ranges;
    // Blocks counted once per pass: a case that both writes and verifies expects twice the sum of
    // its source counts, a case with one of the two expects the sum itself.
    std::uint16_t total;
};

constexpr std::uint32_t kOld = 0x00020000, kNew = 0x00030000;
// S for one header: 1 * 20 + 2 + 3 = 25; for two: 45.
const std::vector<std::uint32_t> kWhole = {0x400, 0x220, 0x120, 0x300};
const std::vector<std::uint32_t> kOne = {0x400, 0x200, 0x100, 0x300};
// The steps with 0x10 set come first, matching BothRanges, where the second-target ranges precede
// the first-target ones.
const std::vector<std::uint32_t> kBoth = {0x410, 0x210, 0x110, 0x310, 0x400, 0x200, 0x100, 0x300};
// Blocks 0 to N0 inclusive are 40 + 1 = 41, and they already include the END block, so no End
// range follows. Written and verified, that gives 82.
const std::vector<Range> kWholeRanges = {{0, 41, 0, 41, 0, 0}};
// The source is N0 in the image, but the target is S, which depends on the image's header count
// and not on the flash: T3 has two flash partitions and still expects 25.
Range End(std::uint16_t s) { return {40, 1, s, 1, 0, 0}; }
// Blocks 0 to P0 are one run of 14 + 1 = 15 that stays in place. With END that is 16 blocks, or 32
// over two passes.
std::vector<Range> OneRanges(std::uint16_t s) { return {{0, 15, 0, 15, 0, 0}, End(s)}; }
// Both targets read the same source blocks 10 to 14. The sum is 1 + 5 + 1 + 5 + 1 = 13 blocks, or
// 26 over two passes.
std::vector<Range> BothRanges(std::uint16_t s) {
    return {{1, 1, 0, 0, 1, 1}, {10, 5, 0, 0, 30, 5}, {0, 1, 0, 1, 0, 0}, {10, 5, 10, 5, 0, 0}, End(s)};
}

class PlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanTest, TypeActionsRangesAndTotal) {
    const PlanCase& c = GetParam();
    SfsUpgradePlan plan;
    ASSERT_EQ(PlanSfsUpgrade(c.options, &c.image, &c.flash, &plan), kOk);
    EXPECT_EQ(plan.upgradeType, c.type);
    // A skipped step stays in the list as 0 and is still counted by actionCount, so the zeros in
    // the expected lists matter.
    EXPECT_EQ(std::vector<std::uint32_t>(plan.actions, plan.actions + plan.actionCount), c.actions);
    std::vector<Range> ranges;
    for (std::uint32_t i = 0; i < plan.rangeCount; ++i) {
        const SfsBlockRange& r = plan.ranges[i];
        ranges.push_back({r.sourceStart, r.sourceCount, r.firstTargetStart, r.firstTargetCount, r.secondTargetStart,
                          r.secondTargetCount});
    }
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_EQ(plan.totalBlocks, c.total);
}

// Types 1 to 3 have an old image, 4 to 6 a new one with one header, 7 to 9 a new one with two.
// Within each three the flash is old, then new with one partition, then new with two. Type 10 is
// type 9 with differing partition sizes, and its S of 45 shows that the image's 20 is used, not
// the flash's 24. For type 9 the active partition decides the target: writing goes to the other
// one, verifying alone reads the active one, and an active index of 2 yields an empty plan with
// kOk.
INSTANTIATE_TEST_SUITE_P(
    AllTypes, PlanTest,
    ::testing::Values(
        PlanCase{"T1", Image(kOld, 1), Flash(kOld, 1), 3, 1, kWhole, kWholeRanges, 82},
        PlanCase{"T2", Image(kOld, 1), Flash(kNew, 1), 3, 2, kOne, OneRanges(25), 32},
        PlanCase{"T3", Image(kOld, 1), Flash(kNew, 2), 3, 3, kBoth, BothRanges(25), 26},
        PlanCase{"T4", Image(kNew, 1), Flash(kOld, 1), 3, 4, kWhole, kWholeRanges, 82},
        PlanCase{"T5", Image(kNew, 1), Flash(kNew, 1), 3, 5, kOne, OneRanges(25), 32},
        PlanCase{"T6", Image(kNew, 1), Flash(kNew, 2), 3, 6, kBoth, BothRanges(25), 26},
        PlanCase{"T7", Image(kNew, 2), Flash(kOld, 1), 3, 7, kWhole, kWholeRanges, 82},
        PlanCase{"T8", Image(kNew, 2), Flash(kNew, 1), 3, 8, kOne, OneRanges(45), 32},
        PlanCase{"T9WriteToSecond", Image(kNew, 2), Flash(kNew, 2, 20, 0), 3, 9,
                 {0x410, 0x210, 0x110, 0x310, 0x400}, {{1, 1, 0, 0, 1, 1}, {10, 5, 0, 0, 30, 5}}, 12},
        PlanCase{"T9WriteToFirst", Image(kNew, 2), Flash(kNew, 2, 20, 1), 3, 9,
                 {0x400, 0x200, 0x100, 0x300, 0x410}, {{0, 1, 0, 1, 0, 0}, {10, 5, 10, 5, 0, 0}}, 12},
        PlanCase{"T9VerifyActive0", Image(kNew, 2), Flash(kNew, 2, 20, 0), 2, 9, {0, 0, 0x100, 0, 0},
                 {{0, 1, 0, 1, 0, 0}, {10, 5, 10, 5, 0, 0}}, 6},
        PlanCase{"T9VerifyActive1", Image(kNew, 2), Flash(kNew, 2, 20, 1), 2, 9, {0, 0, 0x110, 0, 0},
                 {{1, 1, 0, 0, 1, 1}, {10, 5, 0, 0, 30, 5}}, 6},
        PlanCase{"T9Nothing", Image(kNew, 2), Flash(kNew, 2, 20, 0), 0, 9, {}, {}, 0},
        PlanCase{"T9BadActive", Image(kNew, 2), Flash(kNew, 2, 20, 2), 3, 9, {}, {}, 0},
        PlanCase{"T10", Image(kNew, 2, 20), Flash(kNew, 2, 24), 3, 10, kBoth, BothRanges(45), 26},
        PlanCase{"WriteOnlyZeroesVerify", Image(kNew, 1), Flash(kNew, 1), 1, 5, {0x400, 0x200, 0, 0x300},
                 OneRanges(25), 16}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlanRejects, MissingRecordsAndTooManyHeaders) {
    SfsImageInfo image = Image(kNew, 2);
    SfsLayoutInfo flash = Flash(kNew, 2);
    SfsUpgradePlan plan;
    EXPECT_EQ(PlanSfsUpgrade(3, nullptr, &flash, &plan), kCapeInvalidUpgradeType);
    EXPECT_EQ(PlanSfsUpgrade(3, &image, nullptr, &plan), kCapeInvalidUpgradeType);
    EXPECT_EQ(PlanSfsUpgrade(3, &image, &flash, nullptr), kOk);  // the type alone
    image.headerCount = 3;
    EXPECT_EQ(PlanSfsUpgrade(3, &image, &flash, &plan), kCapeInvalidUpgradeType);
    image = Image(kOld, 3);  // below the partitioned version the header count does not count
    EXPECT_EQ(PlanSfsUpgrade(3, &image, &flash, &plan), kOk);
    // The image is still the old one just accepted, so the refusal can only come from the flash's
    // partition count.
    flash.partitionCount = 3;
    EXPECT_EQ(PlanSfsUpgrade(3, &image, &flash, &plan), kCapeInvalidUpgradeType);
}

}  // namespace
}  // namespace quillon
