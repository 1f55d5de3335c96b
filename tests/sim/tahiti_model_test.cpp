// SPDX-License-Identifier: MIT
// The simulated Tahiti part on its own: the requests it receives, the answers it gives.
#include <gtest/gtest.h>

#include "sim/models/cape_tahiti.h"

namespace quillon::sim {
namespace {

// `words` is passed apart from the payload, so a request can state 13 words and supply just one,
// as the reads below do.
CapeRequest Request(std::uint32_t command, std::uint32_t words, std::initializer_list<std::uint32_t> payload) {
    return CapeRequest::Make(kCapeTahitiModule, command, words, payload);
}

TEST(TahitiModel, EqWordsOfTheSixteenProfiles) {
    // The top byte follows the profile's hex digit in ASCII: its low five bits times 4, plus 1.
    // '0' (0x30) gives 0x10 * 4 + 1 = 0x41, and 'A' (0x41) gives 1 * 4 + 1 = 0x05, which is why
    // the values drop after profile 9.
    const std::uint32_t words[16] = {0x410C6500, 0x450C6500, 0x490C6500, 0x4D0C6500, 0x510C6500, 0x550C6500,
                                     0x590C6500, 0x5D0C6500, 0x610C6500, 0x650C6500, 0x050C6500, 0x090C6500,
                                     0x0D0C6500, 0x110C6500, 0x150C6500, 0x190C6500};
    CapeTahitiModel part;
    for (std::uint32_t p = 0; p < 16; ++p) {
        ASSERT_EQ(part.Handle(Request(0x409, 1, {words[p]}))->error, 0) << p;
        // Parameter 87 reads back the profile that the EQ word selected, in word 1 of the answer.
        auto a = part.Handle(Request(0x50E, 13, {87}));
        EXPECT_EQ(a->words[1], p);
    }
    EXPECT_EQ(part.Handle(Request(0x409, 1, {0x410C6501}))->error, kCapeErrBadArgument);
    EXPECT_EQ(part.Handle(Request(0x409, 1, {0x690C6500}))->error, kCapeErrBadArgument);  // ':' is no hex digit
}

TEST(TahitiModel, ParametersNeedTheirOwnMaskAndOtherModulesPassBy) {
    CapeTahitiModel part;
    EXPECT_EQ(part.Handle(Request(0x40F, 3, {0x00080000, 27, 1}))->error, 0);
    // The same parameter and value as the accepted call, so the mask alone causes the refusal.
    EXPECT_EQ(part.Handle(Request(0x40F, 3, {0x00400000, 27, 1}))->error, kCapeErrBadArgument);
    EXPECT_EQ(part.Handle(Request(0x40F, 3, {0x00100000, 87, 1}))->error, kCapeErrBadArgument);
    EXPECT_EQ(part.Handle(Request(0x50E, 13, {5}))->error, kCapeErrBadArgument);
    EXPECT_EQ(part.state().parameters[27], 1u);
    // The query and the version stay with the CAPE firmware, as does every other module.
    EXPECT_FALSE(part.Handle(Request(0x508, 2, {0, 0})).has_value());
    EXPECT_FALSE(part.Handle(Request(0x501, 13, {})).has_value());
    // This EQ word is accepted for the Tahiti module, so only the module id differs. No value
    // means the request was not taken, which is not the same as an error answer.
    CapeRequest audio = Request(0x409, 1, {0x410C6500});
    audio.moduleId = kCapeAudioModule;
    EXPECT_FALSE(part.Handle(audio).has_value());
}

TEST(TahitiModel, SerialStoreAnswersByOffset) {
    CapeTahitiModel part;
    std::vector<std::uint8_t> serial(60);
    // Each byte is its offset plus 1, so an answer shows which part of the store it came from.
    for (std::size_t i = 0; i < serial.size(); ++i) serial[i] = static_cast<std::uint8_t>(i + 1);
    part.state().serial = serial;
    auto first = part.Handle(Request(0x538, 13, {0}));
    EXPECT_EQ(first->wordCount, 13u);  // the length and twelve data words
    EXPECT_EQ(first->words[0], 60u);
    EXPECT_EQ(first->words[1], 0x04030201u);
    // The first answer carried 12 * 4 = 48 bytes. The 12 left fill three words, and no length word
    // precedes them at a later offset.
    auto rest = part.Handle(Request(0x538, 13, {48}));
    EXPECT_EQ(rest->wordCount, 3u);
    EXPECT_EQ(rest->words[0], 0x34333231u);  // bytes 48..51
    // Reading exactly at the end gives an empty answer.
    EXPECT_EQ(part.Handle(Request(0x538, 13, {60}))->wordCount, 0u);

    // A write is kept only when every piece arrived and the commit was opened.
    EXPECT_EQ(part.Handle(Request(0x438, 2, {8u << 16, 0x64636261}))->error, 0);
    EXPECT_EQ(part.Handle(Request(0x436, 0, {}))->error, 0);
    EXPECT_EQ(part.Handle(Request(0x439, 0, {}))->error, kCapeErrBadArgument);  // bytes 4..7 missing
    part.Handle(Request(0x437, 0, {}));
    EXPECT_EQ(part.state().serial, serial);
    // The first word holds the total length in its upper half and the offset in its lower half.
    // The next piece, at offset 4, leaves the total at zero.
    EXPECT_EQ(part.Handle(Request(0x438, 2, {8u << 16, 0x64636261}))->error, 0);
    EXPECT_EQ(part.Handle(Request(0x438, 2, {4, 0x68676665}))->error, 0);
    part.Handle(Request(0x436, 0, {}));
    EXPECT_EQ(part.Handle(Request(0x439, 0, {}))->error, 0);
    EXPECT_EQ(part.state().serial, (std::vector<std::uint8_t>{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}));
    EXPECT_EQ(part.Handle(Request(0x438, 2, {200u << 16, 0}))->error, kCapeErrBadArgument);
}

}  // namespace
}  // namespace quillon::sim
