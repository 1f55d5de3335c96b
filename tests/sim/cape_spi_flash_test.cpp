// SPDX-License-Identifier: MIT
// The SPI flash model on its own: the command sequences a host may send it, byte for byte.
#include <gtest/gtest.h>

#include "sim/models/cape_spi_flash.h"

namespace quillon::sim {
namespace {

CapeAnswer Send(CapeSpiFlash& flash, std::uint32_t command, std::uint32_t words,
                std::initializer_list<std::uint32_t> payload) {
    std::optional<CapeAnswer> a = flash.Handle(CapeRequest::Make(kCapeSystemModule, command, words, payload));
    EXPECT_TRUE(a.has_value());
    return a.value_or(CapeAnswer::Error(-999));
}

// A reopen between the fetches of a read window leaves nothing to fetch: the next fetch answers
// no words instead of reading past the emptied buffer.
TEST(CapeSpiFlashModel, ReopenBetweenFetchesLeavesNothingToFetch) {
    CapeSpiFlash flash(1u << 20);
    flash.contents()[0] = 0x11;
    ASSERT_EQ(Send(flash, 0x00C, 5, {0, 1, 64, 64, 0}).error, 0);
    ASSERT_EQ(Send(flash, 0x10E, 3, {0, 0, 64}).error, 0);
    CapeAnswer first = Send(flash, 0x10D, 13, {0, 52});
    ASSERT_EQ(first.wordCount, 13u);
    EXPECT_EQ(first.words[0] & 0xFF, 0x11u);
    ASSERT_EQ(Send(flash, 0x00C, 5, {0, 1, 64, 64, 0}).error, 0);
    EXPECT_EQ(Send(flash, 0x10D, 13, {0, 52}).wordCount, 0u);
    // A new window reads from its start again.
    ASSERT_EQ(Send(flash, 0x10E, 3, {0, 0, 8}).error, 0);
    CapeAnswer again = Send(flash, 0x10D, 13, {0, 52});
    EXPECT_EQ(again.wordCount, 2u);
    EXPECT_EQ(again.words[0] & 0xFF, 0x11u);
}

// A fresh flash takes writes without being unprotected first, and a window whose last 1 to 3
// bytes were not sent as words (the host sends length / 4 words) writes the words that came;
// the bytes after them keep what they hold.
TEST(CapeSpiFlashModel, FreshFlashWritesTheWordsOfAWindowWithARemainder) {
    CapeSpiFlash flash(1u << 20);
    EXPECT_FALSE(flash.isProtected());
    ASSERT_EQ(Send(flash, 0x00C, 5, {0, 1, 64, 64, 0}).error, 0);
    ASSERT_EQ(Send(flash, 0x00D, 2, {0, 0x04030201}).error, 0);
    ASSERT_EQ(Send(flash, 0x00E, 3, {0, 4096, 6}).error, 0);
    const auto& f = flash.contents();
    EXPECT_EQ(std::vector<std::uint8_t>(f.begin() + 4096, f.begin() + 4096 + 7),
              (std::vector<std::uint8_t>{1, 2, 3, 4, 0xFF, 0xFF, 0xFF}));
    // Read back through a window of the same length: the whole words of it.
    ASSERT_EQ(Send(flash, 0x10E, 3, {0, 4096, 6}).error, 0);
    CapeAnswer back = Send(flash, 0x10D, 13, {0, 52});
    ASSERT_GE(back.wordCount, 1u);
    EXPECT_EQ(back.words[0], 0x04030201u);
}

// The factory image passes the model's own partition check in both partitions, and a single
// changed byte inside a partition's range fails it.
TEST(CapeSpiFlashModel, FactoryImagePartitionsCheckAndADamagedByteFails) {
    const std::vector<std::uint8_t> image = HeadsetSfsImage(0x00030005, 2);
    ASSERT_FALSE(image.empty());
    EXPECT_TRUE(FlashPartitionValid(image, 0));
    EXPECT_TRUE(FlashPartitionValid(image, 1));
    std::vector<std::uint8_t> damaged = image;
    damaged[11 * 4096 + 500] ^= 1;  // a file block of partition 0
    EXPECT_FALSE(FlashPartitionValid(damaged, 0));
    EXPECT_TRUE(FlashPartitionValid(damaged, 1));
}

}  // namespace
}  // namespace quillon::sim
