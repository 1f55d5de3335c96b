// SPDX-License-Identifier: MIT
// Programming an SFS image into the VA20805's SPI flash: the planner that decides which image
// blocks go to which flash blocks and in what order the two partition headers are invalidated,
// written, verified and validated. `EepromPatch` of the VA20805 (sfs_program.cpp) runs the plan.
#pragma once

#include <cstdint>

#include "base/result_codes.h"
#include "hid/interfaces.h"
#include "hid/patch_state.h"
#include "formats/sfs_image.h"

namespace quillon {


// Action codes: bits 8-11 the kind, bits 4-7 the header or target (1: header 1 / second targets).
inline constexpr std::uint32_t kActVerify = 0x100;
inline constexpr std::uint32_t kActVerifySecond = 0x110;
inline constexpr std::uint32_t kActVerifyOld = 0x120;
inline constexpr std::uint32_t kActWrite = 0x200;
inline constexpr std::uint32_t kActWriteSecond = 0x210;
inline constexpr std::uint32_t kActWriteOld = 0x220;
inline constexpr std::uint32_t kActValidate0 = 0x300;
inline constexpr std::uint32_t kActValidate1 = 0x310;
inline constexpr std::uint32_t kActInvalidate0 = 0x400;
inline constexpr std::uint32_t kActInvalidate1 = 0x410;

inline constexpr std::uint32_t kPlanMaxActions = 20;
inline constexpr std::uint32_t kPlanMaxRanges = 8;

// Image blocks [sourceStart, +sourceCount) go to one or two flash targets (count 0: unused).
struct SfsBlockRange {
    std::uint16_t sourceStart = 0;
    std::uint16_t sourceCount = 0;
    std::uint16_t firstTargetStart = 0;
    std::uint16_t firstTargetCount = 0;
    std::uint16_t secondTargetStart = 0;
    std::uint16_t secondTargetCount = 0;
};

struct SfsUpgradePlan {
    std::uint32_t upgradeType = 0;  // 1..10
    std::uint32_t actionCount = 0;
    std::uint32_t actions[kPlanMaxActions] = {};
    std::uint32_t rangeCount = 0;
    SfsBlockRange ranges[kPlanMaxRanges] = {};
    std::uint16_t totalBlocks = 0;  // block transfers reported as progress
};

// Upgrade type from the image's and the flash's layouts, and (with a plan) the actions and
// ranges for `options`. 0, or 50 for missing records or more than two headers/partitions.
ResultCode PlanSfsUpgrade(std::uint32_t options, const SfsImageInfo* image, const SfsLayoutInfo* layout,
                          SfsUpgradePlan* plan);

// Header tag of a partition being written: "SFSA" for a Reno image, "SFS@" otherwise.
std::uint32_t SfsTemporaryTag(const SfsImageInfo& image);

// An image the caller has just parsed, handed to the next EepromPatch of the same path on this
// thread, so that the patch does not read and check the whole file a second time (the upgrade
// parses it first to size its progress display). Taken at most once, dropped with the scope.
// The patch takes it only while the file still has the parsed size and header blocks (another
// image put in its place parses again); a file changed in its data still fails the partition
// check of the blocks actually sent, before a header turns valid.
class ScopedParsedSfsImage {
public:
    ScopedParsedSfsImage(const char16_t* path, const SfsImageInfo& image, std::uint32_t fileBytes);
    ~ScopedParsedSfsImage();
    ScopedParsedSfsImage(const ScopedParsedSfsImage&) = delete;
    ScopedParsedSfsImage& operator=(const ScopedParsedSfsImage&) = delete;
};

// EepromPatch's parse: the handed image when one is waiting for `path`, else HandleImageFile.
ResultCode ParseSfsImageOnce(const char16_t* path, SfsImageInfo* image);

}  // namespace quillon
