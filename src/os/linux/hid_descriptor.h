// SPDX-License-Identifier: MIT
// A HID report-descriptor parser of our own: from the descriptor bytes a device gives (hidraw's
// HIDIOCGRDESC, or a simulated device) it derives what the Windows HID parser reports for each
// top-level collection: usage page and usage, the three report byte lengths and the capability
// counts. Portable; no platform header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "os/os.h"

namespace quillon::os {

// One top-level (application) collection, with the numbers HidP_GetCaps gives for it. Report
// lengths are the longest report of each kind in bytes plus the report id byte (Windows counts
// that byte even when the device uses no report ids); 0 when the collection has no report of the
// kind. The link-collection count covers the collection itself and every nested one.
struct HidCollectionCaps : HidCaps {
    std::vector<std::uint8_t> reportIds;  // ids of the collection's reports, ascending; empty without ids
};

struct HidDescriptorInfo {
    std::vector<HidCollectionCaps> collections;  // in descriptor order; never empty after success
    bool usesReportIds = false;
};

// Why a descriptor was refused; kOk on success.
enum class HidDescriptorError {
    kOk,
    kTruncatedItem,         // an item's data runs past the end
    kReservedItemType,      // item type 3 (reserved) with a short item
    kUnbalancedCollection,  // End Collection without Collection, or a collection left open
    kMainItemOutsideCollection,
    kNestingTooDeep,
    kBadReportId,           // report id 0 or above 255
    kMixedReportIds,        // reports with and without report ids in one descriptor
    kReportIdInTwoCollections,
    kReportTooLong,         // a report longer than 65534 bytes
    kBadPushPop,            // Pop without Push, or Push nested too deep
    kBadUsageRange,         // Usage Minimum above Usage Maximum, or too many usages
    kBadDelimiter,
    kNoCollection,          // no top-level collection at all
};

const char* HidDescriptorErrorText(HidDescriptorError error);

HidDescriptorError ParseHidReportDescriptor(const std::uint8_t* data, std::size_t size, HidDescriptorInfo* info);

}  // namespace quillon::os
