// SPDX-License-Identifier: MIT
// The upgrade's progress counters as the callback keeps them and ReadUpdateStatus reports them.
#include <gtest/gtest.h>

#include "firmware/upgrade.h"
#include "quillon/quillon.h"

namespace quillon {
namespace {

// Returns the percentage that ReadUpdateStatus puts in the first of its two words. The tests set a
// total with ResetUpgradeProgress, report positions through UpgradeProgressCallback and read the
// shared counters back, so each one starts with a reset.
std::uint32_t Percent() {
    std::uint16_t status[2] = {};
    ReadUpdateStatus(status);
    return status[0];
}

// Falling from 100 to 20 adds 100 to this and later positions, so the percentage may pass 100:
// 120, then 160.
TEST(UpgradeProgress, PositionsThatGoBackContinueFromTheFirstWrap) {
    ResetUpgradeProgress(100);
    std::vector<std::uint32_t> seen;
    for (std::uint32_t position : {40u, 100u, 20u, 60u}) {
        EXPECT_EQ(UpgradeProgressCallback(0, position, nullptr), 0);
        seen.push_back(Percent());
    }
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{40, 100, 120, 160}));
    EXPECT_EQ(UpgradeProgressSnapshot().wrapOffset, 100u);
}

TEST(UpgradeProgress, EmptyTotalDoesNotDivide) {
    ResetUpgradeProgress(0);
    UpgradeProgressCallback(0, 0, nullptr);
    EXPECT_EQ(Percent(), 0u);
    UpgradeProgressCallback(0, 4096, nullptr);
    EXPECT_EQ(Percent(), 100u);
}

// In 32 bits the product would wrap and give 18 instead of 50.
TEST(UpgradeProgress, LargeTotalsDoNotWrapThePercentage) {
    ResetUpgradeProgress(0x08000000);  // 128 MiB: position x 100 passes 32 bits
    UpgradeProgressCallback(0, 0x04000000, nullptr);
    EXPECT_EQ(Percent(), 50u);
}

// A record with verified at 0 leaves the count alone, whatever its mismatches say. The full count
// is the return value.
TEST(UpgradeProgress, OnlyVerifiedRecordsCountMismatches) {
    ResetUpgradeProgress(100);
    TransferStatus record;
    record.mismatches = 7;
    record.verified = 0;
    UpgradeProgressCallback(0, 10, &record);
    EXPECT_EQ(ReadUpdateStatus(nullptr), 0u);
    record.verified = 1;
    record.mismatches = 65537;
    UpgradeProgressCallback(0, 20, &record);
    std::uint16_t status[2] = {0xAAAA, 0xAAAA};
    EXPECT_EQ(ReadUpdateStatus(status), 65537u);
    EXPECT_EQ(status[1], 1u);  // the low 16 bits
    EXPECT_EQ(status[0], 20u);
}

}  // namespace
}  // namespace quillon
