// SPDX-License-Identifier: MIT
#include "os/linux/hid_descriptor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon::os {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Vendor collection of the CAPE headset: report 1 carries 61 data bytes each way.
const Bytes kHeadset = {
    0x06, 0x53, 0xFF,  // Usage Page (0xFF53)
    0x09, 0x01,        // Usage (1)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x01,        //   Report ID (1)
    0x15, 0x00, 0x26, 0xFF, 0x00,  // Logical 0..255
    0x75, 0x08, 0x95, 0x3D,        //   8 bits x 61
    0x09, 0x01, 0x81, 0x02,        //   Input (Data, Var, Abs)
    0x09, 0x01, 0x91, 0x02,        //   Output (Data, Var, Abs)
    0xC0,
};

// Vendor collection with the memory-access reports: `in` data bytes in report `inId`, `out` in `outId`.
Bytes VendorMemoryCollection(std::uint8_t inId, std::uint8_t in, std::uint8_t outId, std::uint8_t out) {
    // Both reports share one collection. Report Size 8 and the logical range are global items, so
    // they are set once and still hold for the output report, while Report ID and Report Count are
    // set anew for each. The usage is a local item that every main item clears, so it is repeated
    // before Input and before Output.
    return {0x06, 0x53, 0xFF, 0x09, 0x01, 0xA1, 0x01,
            0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
            0x85, inId, 0x95, in, 0x09, 0x01, 0x81, 0x02,
            0x85, outId, 0x95, out, 0x09, 0x01, 0x91, 0x02,
            0xC0};
}

// Consumer control: volume up/down bits and padding in report 1, ahead of the vendor collection.
const Bytes kConsumerCollection = {
    0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01,
    0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x02,
    0x09, 0xE9, 0x09, 0xEA, 0x81, 0x02,  // two buttons, listed usages
    0x95, 0x06, 0x81, 0x03,              // padding
    0xC0,
};

// Boot keyboard without report ids.
const Bytes kKeyboard = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01,
    0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02,
    0x95, 0x01, 0x75, 0x08, 0x81, 0x01,
    0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02,
    0x95, 0x01, 0x75, 0x03, 0x91, 0x01,
    0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00,
    0xC0,
};

// Mouse: buttons, two listed values, a physical collection inside, a long item and push/pop.
const Bytes kMouse = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00,
    0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02,
    0xA4,                    // Push (report size 1)
    0x95, 0x01, 0x75, 0x05, 0x81, 0x03,
    0xB4,                    // Pop: report size 1, count 3 again
    0xFE, 0x02, 0x10, 0xAA, 0xBB,  // long item, skipped
    0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x02, 0x81, 0x06,
    0xC0, 0xC0,
};

Bytes Concat(const Bytes& a, const Bytes& b) {
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

HidDescriptorInfo ParseOk(const Bytes& d) {
    HidDescriptorInfo info;
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. After a failed
    // parse the caller still gets an info, so each caller asserts the number of collections before
    // it indexes into them.
    const HidDescriptorError e = ParseHidReportDescriptor(d.data(), d.size(), &info);
    EXPECT_EQ(e, HidDescriptorError::kOk) << HidDescriptorErrorText(e);
    return info;
}

TEST(HidDescriptor, HeadsetVendorCollectionGives62ByteReports) {
    const HidDescriptorInfo info = ParseOk(kHeadset);
    ASSERT_EQ(info.collections.size(), 1u);
    const HidCollectionCaps& c = info.collections[0];
    EXPECT_EQ(c.usagePage, 0xFF53);
    EXPECT_EQ(c.usage, 1);
    // 0x3D is 61 data bytes, and the length counts the report id byte too: 61 + 1 = 62.
    EXPECT_EQ(c.inputReportByteLength, 62);
    EXPECT_EQ(c.outputReportByteLength, 62);
    EXPECT_EQ(c.featureReportByteLength, 0);
    EXPECT_EQ(c.numberLinkCollectionNodes, 1);
    EXPECT_EQ(c.numberInputValueCaps, 1);
    EXPECT_EQ(c.numberInputButtonCaps, 0);
    EXPECT_EQ(c.numberOutputValueCaps, 1);
    // The field repeats 61 times under a single usage, so it counts as one value and one data
    // index, not 61.
    EXPECT_EQ(c.numberInputDataIndices, 1);
    EXPECT_EQ(c.reportIds, std::vector<std::uint8_t>{1});
    EXPECT_TRUE(info.usesReportIds);
}

TEST(HidDescriptor, OlderFamilyReportLengths) {
    struct Case { std::uint8_t inId, in, outId, out; std::uint16_t inLength, outLength; };
    // The expected lengths are the data bytes plus one for the id: 2 gives 3, 5 gives 6, 32 gives
    // 33, 38 gives 39.
    const Case cases[] = {
        {9, 2, 8, 5, 3, 6},     // map A families
        {5, 32, 4, 36, 33, 37}, // map B/C families
        {5, 34, 4, 38, 35, 39},
    };
    for (const Case& k : cases) {
        const HidDescriptorInfo info = ParseOk(VendorMemoryCollection(k.inId, k.in, k.outId, k.out));
        ASSERT_EQ(info.collections.size(), 1u);
        EXPECT_EQ(info.collections[0].inputReportByteLength, k.inLength);
        EXPECT_EQ(info.collections[0].outputReportByteLength, k.outLength);
        EXPECT_EQ(info.collections[0].featureReportByteLength, 0);
        // The output id is expected first although the descriptor declares the input report first.
        // In each case it is the smaller of the two (8 before 9, 4 before 5), so the list is
        // checked to be in ascending order, not in order of appearance.
        EXPECT_EQ(info.collections[0].reportIds, (std::vector<std::uint8_t>{k.outId, k.inId}));
    }
}

TEST(HidDescriptor, EachTopLevelCollectionHasItsOwnCaps) {
    // The ids of the two collections must differ (1 here, 4 and 5 there), since an id used in two
    // collections is refused. The vendor part sets its own sizes, so the one-bit fields before it
    // do not leak into its lengths.
    const HidDescriptorInfo info = ParseOk(Concat(kConsumerCollection, VendorMemoryCollection(5, 34, 4, 38)));
    ASSERT_EQ(info.collections.size(), 2u);
    const HidCollectionCaps& consumer = info.collections[0];
    EXPECT_EQ(consumer.usagePage, 0x000C);
    EXPECT_EQ(consumer.usage, 1);
    EXPECT_EQ(consumer.inputReportByteLength, 2);  // 8 bits + id
    EXPECT_EQ(consumer.outputReportByteLength, 0);
    EXPECT_EQ(consumer.numberInputButtonCaps, 2);  // one per listed usage; padding has none
    EXPECT_EQ(consumer.numberInputDataIndices, 2);
    EXPECT_EQ(consumer.reportIds, std::vector<std::uint8_t>{1});
    EXPECT_EQ(info.collections[1].usagePage, 0xFF53);
    EXPECT_EQ(info.collections[1].inputReportByteLength, 35);
    EXPECT_EQ(info.collections[1].outputReportByteLength, 39);
}

TEST(HidDescriptor, ReportsWithoutIdsStillCountTheIdByte) {
    const HidDescriptorInfo info = ParseOk(kKeyboard);
    ASSERT_EQ(info.collections.size(), 1u);
    const HidCollectionCaps& c = info.collections[0];
    EXPECT_FALSE(info.usesReportIds);
    EXPECT_EQ(c.usagePage, 1);
    EXPECT_EQ(c.usage, 6);
    // Input is 8 modifier bits, 8 constant bits and 6 keys of 8 bits: 64 bits or 8 bytes, plus one
    // byte for the id that the descriptor does not have. Output is 5 LED bits and 3 of padding: 1
    // byte, plus one again.
    EXPECT_EQ(c.inputReportByteLength, 9);
    EXPECT_EQ(c.outputReportByteLength, 2);
    EXPECT_EQ(c.numberInputButtonCaps, 2);      // modifier range and key array
    EXPECT_EQ(c.numberInputValueCaps, 0);
    // The modifiers 0xE0 to 0xE7 give 8 indices. The key array gives one for each usage it can
    // report, 0x00 to 0x65, which is 0x66, and not one for each of its 6 slots.
    EXPECT_EQ(c.numberInputDataIndices, 8 + 0x66);
    EXPECT_EQ(c.numberOutputButtonCaps, 1);
    EXPECT_EQ(c.numberOutputDataIndices, 5);
    EXPECT_TRUE(c.reportIds.empty());
}

TEST(HidDescriptor, NestedCollectionsPushPopAndLongItems) {
    const HidDescriptorInfo info = ParseOk(kMouse);
    ASSERT_EQ(info.collections.size(), 1u);
    const HidCollectionCaps& c = info.collections[0];
    EXPECT_EQ(c.usage, 2);
    // The application collection and the physical one nested in it. Only the outer one is a
    // top-level collection, so the info has a single entry.
    EXPECT_EQ(c.numberLinkCollectionNodes, 2);
    EXPECT_EQ(c.inputReportByteLength, 4);  // 3 + 5 + 16 bits, id byte
    EXPECT_EQ(c.numberInputButtonCaps, 1);
    EXPECT_EQ(c.numberInputValueCaps, 2);
    // Three buttons from one usage range, which is why they make a single button cap, and two
    // values with a listed usage each, which make two value caps.
    EXPECT_EQ(c.numberInputDataIndices, 3 + 2);
}

TEST(HidDescriptor, FeatureReportsAndExtendedUsage) {
    // A four-byte usage carries its page in the upper 16 bits. Stored little-endian, 02 00 53 FF
    // reads as 0xFF530002: page 0xFF53, usage 2. No Usage Page item is needed for it.
    const Bytes d = {0x0B, 0x02, 0x00, 0x53, 0xFF,  // Usage (0xFF53:0002), page in the item
                     0xA1, 0x01, 0x85, 0x02, 0x75, 0x08, 0x95, 0x14, 0x09, 0x03, 0xB1, 0x02,
                     0x85, 0x03, 0x95, 0x04, 0x09, 0x04, 0xB1, 0x02, 0xC0};
    const HidDescriptorInfo info = ParseOk(d);
    ASSERT_EQ(info.collections.size(), 1u);
    EXPECT_EQ(info.collections[0].usagePage, 0xFF53);
    EXPECT_EQ(info.collections[0].usage, 2);
    // Report 2 has 0x14 = 20 data bytes and report 3 has 4. Lengths are taken per report id and
    // the largest wins, 20 + 1 = 21; the two are not added up.
    EXPECT_EQ(info.collections[0].featureReportByteLength, 21);  // the longer of the two, plus id
    EXPECT_EQ(info.collections[0].inputReportByteLength, 0);
    EXPECT_EQ(info.collections[0].numberFeatureValueCaps, 2);
}

TEST(HidDescriptor, RefusesMalformedDescriptors) {
    struct Case { const char* name; Bytes bytes; HidDescriptorError error; };
    Bytes deep;
    // 65 collections opened inside each other and none closed. The expected error is the depth,
    // not the missing ends, so the limit has to be noticed while parsing and not at the end.
    for (int i = 0; i < 65; ++i) deep.insert(deep.end(), {0xA1, 0x00});
    // Each entry is cut down to one fault, so that the error it expects is the first the parser
    // can meet. In the case of an id in two collections the second one sets no id at all: Report
    // ID is a global item, so id 1 carries over from the first. The report that is too long asks
    // for 255 x 65535 bits.
    const Case cases[] = {
        {"empty", {}, HidDescriptorError::kNoCollection},
        {"only globals", {0x05, 0x01, 0x75, 0x08}, HidDescriptorError::kNoCollection},
        {"truncated short item", {0x06, 0x53}, HidDescriptorError::kTruncatedItem},
        {"truncated four-byte item", {0x09, 0x01, 0xA1, 0x01, 0x27, 0xFF, 0xFF}, HidDescriptorError::kTruncatedItem},
        {"truncated long item", {0xFE, 0x05, 0x10, 0x00}, HidDescriptorError::kTruncatedItem},
        {"reserved item type", {0x0D, 0x00}, HidDescriptorError::kReservedItemType},
        {"end without collection", {0xC0}, HidDescriptorError::kUnbalancedCollection},
        {"collection left open", {0x09, 0x01, 0xA1, 0x01, 0x75, 0x08}, HidDescriptorError::kUnbalancedCollection},
        {"input outside collection", {0x75, 0x08, 0x95, 0x01, 0x81, 0x02}, HidDescriptorError::kMainItemOutsideCollection},
        {"report id 0", {0xA1, 0x01, 0x85, 0x00, 0xC0}, HidDescriptorError::kBadReportId},
        {"report id 256", {0xA1, 0x01, 0x86, 0x00, 0x01, 0xC0}, HidDescriptorError::kBadReportId},
        {"mixed report ids",
         {0xA1, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0x85, 0x02, 0x81, 0x02, 0xC0},
         HidDescriptorError::kMixedReportIds},
        {"report id in two collections",
         {0xA1, 0x01, 0x85, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xC0,
          0xA1, 0x01, 0x91, 0x02, 0xC0},
         HidDescriptorError::kReportIdInTwoCollections},
        {"report too long", {0xA1, 0x01, 0x75, 0xFF, 0x96, 0xFF, 0xFF, 0x81, 0x02, 0xC0}, HidDescriptorError::kReportTooLong},
        {"pop without push", {0xB4}, HidDescriptorError::kBadPushPop},
        {"usage range reversed", {0xA1, 0x01, 0x19, 0x05, 0x29, 0x01, 0x81, 0x02, 0xC0}, HidDescriptorError::kBadUsageRange},
        {"delimiter opened twice", {0xA9, 0x01, 0xA9, 0x01}, HidDescriptorError::kBadDelimiter},
        {"delimiter closed unopened", {0xA9, 0x00}, HidDescriptorError::kBadDelimiter},
        {"main item inside delimiter", {0xA9, 0x01, 0xA1, 0x01}, HidDescriptorError::kBadDelimiter},
        {"nesting too deep", deep, HidDescriptorError::kNestingTooDeep},
    };
    for (const Case& c : cases) {
        HidDescriptorInfo info;
        // Filled beforehand, so that the check for an empty list proves that a failed parse clears
        // what the caller passed in and leaves no partly parsed collections.
        info.collections.resize(3);
        EXPECT_EQ(ParseHidReportDescriptor(c.bytes.data(), c.bytes.size(), &info), c.error) << c.name;
        EXPECT_TRUE(info.collections.empty()) << c.name;
    }
}

TEST(HidDescriptor, PushDepthIsBounded) {
    // The limit is probed from both sides: the 33rd push fails, while 32 pushes followed by a good
    // descriptor pass, though none of them is ever popped. The info pointer is null here, which
    // the parser accepts when the caller wants the verdict alone.
    Bytes d(33, 0xA4);
    EXPECT_EQ(ParseHidReportDescriptor(d.data(), d.size(), nullptr), HidDescriptorError::kBadPushPop);
    d.resize(32);
    d.insert(d.end(), kHeadset.begin(), kHeadset.end());
    EXPECT_EQ(ParseHidReportDescriptor(d.data(), d.size(), nullptr), HidDescriptorError::kOk);
}

}  // namespace
}  // namespace quillon::os
