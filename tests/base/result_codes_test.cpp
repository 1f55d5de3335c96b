// SPDX-License-Identifier: MIT
#include "base/result_codes.h"

#include <gtest/gtest.h>

#include <string>

namespace quillon {
namespace {

TEST(ResultCodes, NarrowAndWideTablesHaveIdenticalWording) {
    for (ResultCode code = 0; code < kResultCodeCount; ++code) {
        const std::string narrow = kResultMessages[code];
        const std::u16string wide = kResultMessagesWide[code];
        ASSERT_FALSE(narrow.empty()) << code;
        // Lengths are compared first because the loop below indexes both texts by the narrow one's
        // length.
        ASSERT_EQ(narrow.size(), wide.size()) << code;
        for (std::size_t i = 0; i < narrow.size(); ++i) ASSERT_EQ(char16_t(narrow[i]), wide[i]) << code;
    }
}

TEST(ResultCodes, SpotChecksOfTheCatalogue) {
    EXPECT_STREQ(ResultMessage(0), "OK");
    EXPECT_STREQ(ResultMessage(kDeviceNotFound), "Device not found");
    EXPECT_STREQ(ResultMessage(kBufferTooSmall), "Insufficient (too small) buffer size");
    EXPECT_STREQ(ResultMessage(kCapeCommandError), "CAPE: Firmware command returned with error");
    EXPECT_STREQ(ResultMessage(kCapeFileAlreadyOpen), "CAPE: file is already open");
    EXPECT_STREQ(ResultMessage(74), "No more data left");
    EXPECT_STREQ(ResultMessage(75), "Unknown result code");
}

TEST(ResultCodes, FirstFailingConditionWins) {
    EXPECT_EQ(FirstFailure({}), kOk);
    // The entry with 12 is skipped because its condition is false; 15 is the first true one, so 16
    // no longer counts.
    EXPECT_EQ(FirstFailure({{false, 12}, {true, 15}, {true, 16}}), 15u);
}

TEST(ResultCodes, BufferCheck) {
    unsigned char buf[4] = {1, 2, 3, 4};
    EXPECT_EQ(CheckBuffer(nullptr, 0, 3), kNullBuffer);  // null wins over size 0
    EXPECT_EQ(CheckBuffer(buf, 0, 3), kZeroBufferSize);
    EXPECT_EQ(CheckBuffer(buf, 2, 3), kBufferTooSmall);
    EXPECT_EQ(buf[0], 1);  // a refused buffer is left untouched
    // A size of 4 covers the 3 bytes required, and success clears all 4, not just the required
    // ones.
    EXPECT_EQ(CheckBuffer(buf, 4, 3), kOk);
    for (unsigned char b : buf) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace quillon
