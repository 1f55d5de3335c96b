// SPDX-License-Identifier: MIT
#include "os/linux/hid_descriptor.h"

#include <algorithm>
#include <array>
#include <map>

namespace quillon::os {
namespace {

// Walks a HID report descriptor item by item and adds up, for each top-level collection, report
// sizes in bits and capability counts. Global items change a state that lasts until changed again,
// local items gather usages for the next main item, and main items consume both. Input, Output and
// Feature items add to the most recent top-level collection, the one still open at that point. The
// first broken rule ends the parse with its error; the caller's structure is filled in only after
// the whole descriptor was accepted.
constexpr int kMaxCollectionDepth = 64;
// Push items store a copy of the globals each, so this bounds what a descriptor full of Push items
// can make the parser allocate.
constexpr int kMaxPushDepth = 32;
constexpr std::uint64_t kMaxReportBits = 65534ull * 8;  // a length byte count must fit 16 bits with the id byte

// The values form the upper part of the reportBits key, so map order is input, output, feature,
// each by ascending report id.
enum MainKind { kInput = 0, kOutput = 1, kFeature = 2 };

// Kept in one struct so that Push and Pop save and restore the whole state by a plain copy.
struct Globals {
    std::uint32_t usagePage = 0;
    std::uint32_t reportSize = 0;
    std::uint32_t reportCount = 0;
    std::uint32_t reportId = 0;
};

// Valid for one main item only; the parser replaces it with a fresh one after each of them,
// collections included.
struct Locals {
    std::vector<std::uint32_t> usages;  // extended usages: page << 16 | id
    bool hasMin = false, hasMax = false;
    std::uint32_t usageMin = 0, usageMax = 0;
    int delimiterDepth = 0;
    bool delimiterTaken = false;  // a delimited set contributes its first usage only
};

// Bits are kept per report while parsing because several main items, even far apart, may add to
// the same report; bytes are worked out only at the end.
struct CollectionState {
    HidCollectionCaps caps;
    std::map<std::uint32_t, std::uint64_t> reportBits;  // (kind << 8 | report id) → bits
};

// A four-byte usage brings its own page, a shorter one takes the current page: page 0x01 with the
// one-byte usage 0x30 gives 0x00010030, while the four-byte 0x00090001 is kept as it is.
std::uint32_t Extend(std::uint32_t value, unsigned dataSize, std::uint32_t page) {
    return dataSize == 4 ? value : (page << 16) | (value & 0xFFFF);
}

// Stops at 65535 instead of wrapping, so a huge usage range cannot come out as a small count. The
// sum is formed in 64 bits before the comparison.
void Add(std::uint16_t& counter, std::uint64_t amount) {
    counter = static_cast<std::uint16_t>(std::min<std::uint64_t>(0xFFFF, counter + amount));
}

}  // namespace

// The switch has no default, which lets a compiler warn when a new error has no text; the last
// return serves values outside the enumeration.
const char* HidDescriptorErrorText(HidDescriptorError error) {
    switch (error) {
    case HidDescriptorError::kOk: return "ok";
    case HidDescriptorError::kTruncatedItem: return "item runs past the end of the descriptor";
    case HidDescriptorError::kReservedItemType: return "reserved item type";
    case HidDescriptorError::kUnbalancedCollection: return "unbalanced collection";
    case HidDescriptorError::kMainItemOutsideCollection: return "main item outside a collection";
    case HidDescriptorError::kNestingTooDeep: return "collections nested too deep";
    case HidDescriptorError::kBadReportId: return "report id 0 or above 255";
    case HidDescriptorError::kMixedReportIds: return "reports with and without report ids";
    case HidDescriptorError::kReportIdInTwoCollections: return "report id used in two top-level collections";
    case HidDescriptorError::kReportTooLong: return "report too long";
    case HidDescriptorError::kBadPushPop: return "unbalanced push/pop";
    case HidDescriptorError::kBadUsageRange: return "usage minimum above maximum";
    case HidDescriptorError::kBadDelimiter: return "unbalanced delimiter";
    case HidDescriptorError::kNoCollection: return "no top-level collection";
    }
    return "unknown";
}

// A null info is allowed and makes this a check only. After an error info is empty, never half
// filled, since it is reset first and written last.
HidDescriptorError ParseHidReportDescriptor(const std::uint8_t* data, std::size_t size, HidDescriptorInfo* info) {
    if (info) *info = {};
    if (!data && size) return HidDescriptorError::kTruncatedItem;

    Globals globals;
    std::vector<Globals> pushed;
    Locals locals;
    std::vector<CollectionState> collections;
    int depth = 0;
    bool withId = false, withoutId = false;
    // Which collection first used each report id, -1 for none yet. Slot 0 stands for reports
    // without an id, so two top-level collections cannot both have those either.
    std::array<int, 256> idOwner;
    idOwner.fill(-1);

    std::size_t pos = 0;
    while (pos < size) {
        const std::uint8_t prefix = data[pos];
        if (prefix == 0xFE) {  // long item: size, tag, data; carries nothing we use
            if (size - pos < 3) return HidDescriptorError::kTruncatedItem;
            const std::size_t longSize = data[pos + 1];
            // Compares against what is left rather than adding to pos, so the sum cannot pass the
            // end. The three header bytes are known to be there from the check above.
            if (size - pos - 3 < longSize) return HidDescriptorError::kTruncatedItem;
            pos += 3 + longSize;
            continue;
        }
        // The low two bits give the data size, where 3 means four bytes. Prefix 0x95 is 1001 01 01
        // in binary: tag 9, type 1, one data byte, which is a report count.
        const unsigned dataSize = (prefix & 3) == 3 ? 4u : (prefix & 3u);
        const unsigned type = (prefix >> 2) & 3u;
        const unsigned tag = prefix >> 4;
        if (size - pos - 1 < dataSize) return HidDescriptorError::kTruncatedItem;
        std::uint32_t value = 0;
        // Little-endian and unsigned; an item without data gives 0.
        for (unsigned i = 0; i < dataSize; ++i) value |= static_cast<std::uint32_t>(data[pos + 1 + i]) << (8 * i);
        pos += 1 + dataSize;

        if (type == 3) return HidDescriptorError::kReservedItemType;

        if (type == 1) {  // global
            switch (tag) {
            case 0x0: globals.usagePage = value & 0xFFFF; break;
            case 0x7: globals.reportSize = value; break;
            case 0x8:
                if (value == 0 || value > 255) return HidDescriptorError::kBadReportId;
                globals.reportId = value;
                break;
            case 0x9: globals.reportCount = value; break;
            case 0xA:
                if (pushed.size() >= kMaxPushDepth) return HidDescriptorError::kBadPushPop;
                pushed.push_back(globals);
                break;
            case 0xB:
                if (pushed.empty()) return HidDescriptorError::kBadPushPop;
                globals = pushed.back();
                pushed.pop_back();
                break;
            default: break;  // logical/physical extents, units: no effect on the numbers we report
            }
            continue;
        }

        if (type == 2) {  // local
            // Within a delimited set the usages are alternatives for the same control, so counting
            // more than the first would raise the capability numbers.
            const bool ignored = locals.delimiterDepth > 0 && locals.delimiterTaken;
            switch (tag) {
            case 0x0:
                if (!ignored) locals.usages.push_back(Extend(value, dataSize, globals.usagePage));
                if (locals.delimiterDepth > 0) locals.delimiterTaken = true;
                break;
            case 0x1:
                // A minimum alone does not mark the set as taken, since its maximum still has to
                // be accepted.
                if (!ignored) { locals.hasMin = true; locals.usageMin = Extend(value, dataSize, globals.usagePage); }
                break;
            case 0x2:
                if (!ignored) { locals.hasMax = true; locals.usageMax = Extend(value, dataSize, globals.usagePage); }
                if (locals.delimiterDepth > 0) locals.delimiterTaken = true;
                break;
            case 0xA:
                if (value == 1) {
                    if (locals.delimiterDepth > 0) return HidDescriptorError::kBadDelimiter;
                    locals.delimiterDepth = 1;
                    locals.delimiterTaken = false;
                } else if (value == 0) {
                    if (locals.delimiterDepth == 0) return HidDescriptorError::kBadDelimiter;
                    locals.delimiterDepth = 0;
                } else {
                    return HidDescriptorError::kBadDelimiter;
                }
                break;
            default: break;  // designators and strings
            }
            continue;
        }

        // main items
        if (locals.delimiterDepth > 0) return HidDescriptorError::kBadDelimiter;
        const bool range = locals.hasMin && locals.hasMax;
        if (range && locals.usageMin > locals.usageMax) return HidDescriptorError::kBadUsageRange;
        std::uint64_t usageCount = locals.usages.size();
        // Both ends count: usages 1 to 8 give 8. The 64-bit sum also holds the full 32-bit range,
        // whose size would wrap to 0 in 32 bits.
        if (range) usageCount += static_cast<std::uint64_t>(locals.usageMax) - locals.usageMin + 1;
        else if (locals.hasMin || locals.hasMax) usageCount += 1;

        switch (tag) {
        case 0xA: {  // Collection
            if (depth >= kMaxCollectionDepth) return HidDescriptorError::kNestingTooDeep;
            if (depth == 0) {
                CollectionState state;
                // With no usage given, the collection gets the current page and usage 0. Otherwise
                // the first listed usage wins over a range's minimum.
                std::uint32_t usage = globals.usagePage << 16;
                if (!locals.usages.empty()) usage = locals.usages.front();
                else if (locals.hasMin) usage = locals.usageMin;
                state.caps.usagePage = static_cast<std::uint16_t>(usage >> 16);
                state.caps.usage = static_cast<std::uint16_t>(usage & 0xFFFF);
                collections.push_back(std::move(state));
            }
            // Nested collections add to the top-level one around them, so one with two inside it
            // reports 3.
            Add(collections.back().caps.numberLinkCollectionNodes, 1);
            ++depth;
            break;
        }
        case 0xC:  // End Collection
            if (depth == 0) return HidDescriptorError::kUnbalancedCollection;
            --depth;
            break;
        case 0x8: case 0x9: case 0xB: {  // Input, Output, Feature
            if (depth == 0) return HidDescriptorError::kMainItemOutsideCollection;
            const MainKind kind = tag == 0x8 ? kInput : tag == 0x9 ? kOutput : kFeature;
            const std::uint32_t id = globals.reportId;
            (id ? withId : withoutId) = true;
            // Tested at each data item, so the mix is found whichever sort of report comes first.
            if (withId && withoutId) return HidDescriptorError::kMixedReportIds;
            const int owner = static_cast<int>(collections.size()) - 1;
            if (idOwner[id] == -1) idOwner[id] = owner;
            else if (idOwner[id] != owner) return HidDescriptorError::kReportIdInTwoCollections;

            CollectionState& state = collections.back();
            std::uint64_t& bits = state.reportBits[(static_cast<std::uint32_t>(kind) << 8) | id];
            // Cannot wrap: the product of two 32-bit values is at most 2^64 - 2^33 + 1, and bits
            // was held to 524272 by the check after each earlier addition.
            bits += static_cast<std::uint64_t>(globals.reportSize) * globals.reportCount;
            if (bits > kMaxReportBits) return HidDescriptorError::kReportTooLong;

            // Constant fields are padding: they lengthen the report, as added above, but offer no
            // capability.
            const bool constant = value & 0x01;
            if (!constant && globals.reportSize && globals.reportCount) {
                const bool array = !(value & 0x02);
                const bool button = array || globals.reportSize == 1;
                // One capability per listed usage and one for a range, as the Windows parser
                // groups them; data indices: one per usage a control can report.
                const std::uint64_t caps = std::max<std::uint64_t>(
                    1, locals.usages.size() + ((locals.hasMin || locals.hasMax) ? 1 : 0));
                // An array can report any of its usages whatever its field count: six fields with
                // usages 0 to 101 give 102 indices. A variable item has one control per field, so
                // eight one-bit fields with usages 1 to 8 give 8 and never more than reportCount.
                std::uint64_t indices = std::max<std::uint64_t>(1, usageCount);
                if (!array) indices = std::min<std::uint64_t>(indices, globals.reportCount);
                HidCollectionCaps& c = state.caps;
                std::uint16_t& capsCounter = kind == kInput    ? (button ? c.numberInputButtonCaps : c.numberInputValueCaps)
                                             : kind == kOutput ? (button ? c.numberOutputButtonCaps : c.numberOutputValueCaps)
                                                               : (button ? c.numberFeatureButtonCaps : c.numberFeatureValueCaps);
                std::uint16_t& indexCounter = kind == kInput    ? c.numberInputDataIndices
                                              : kind == kOutput ? c.numberOutputDataIndices
                                                                : c.numberFeatureDataIndices;
                Add(capsCounter, caps);
                Add(indexCounter, indices);
            }
            break;
        }
        default: break;  // reserved main tags carry nothing
        }
        // Reached by each accepted main item, so usages given before a Collection do not leak into
        // the first field inside it.
        locals = Locals{};
    }

    if (depth != 0) return HidDescriptorError::kUnbalancedCollection;
    if (collections.empty()) return HidDescriptorError::kNoCollection;

    if (info) {
        info->usesReportIds = withId;
        for (CollectionState& state : collections) {
            for (const auto& [key, bits] : state.reportBits) {
                const auto id = static_cast<std::uint8_t>(key & 0xFF);
                // The same id may occur as input, output and feature, three keys here, but is
                // listed once.
                if (id && std::find(state.caps.reportIds.begin(), state.caps.reportIds.end(), id) == state.caps.reportIds.end())
                    state.caps.reportIds.push_back(id);
                // A report with no bits keeps its id in the list but gives its kind no length.
                if (bits == 0) continue;
                // Rounds up to whole bytes and adds the id byte: 504 bits give 63 + 1 = 64, and 12
                // bits give 2 + 1 = 3. The largest accepted report, 65534 bytes, gives 65535 and
                // still fits.
                const auto bytes = static_cast<std::uint16_t>((bits + 7) / 8 + 1);
                std::uint16_t& length = (key >> 8) == kInput    ? state.caps.inputReportByteLength
                                        : (key >> 8) == kOutput ? state.caps.outputReportByteLength
                                                                : state.caps.featureReportByteLength;
                length = std::max(length, bytes);
            }
            // The Linux backend looks ids up with a binary search, which needs this order.
            std::sort(state.caps.reportIds.begin(), state.caps.reportIds.end());
            info->collections.push_back(state.caps);
        }
    }
    return HidDescriptorError::kOk;
}

}  // namespace quillon::os
