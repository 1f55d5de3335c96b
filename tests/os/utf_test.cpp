// SPDX-License-Identifier: MIT
#include "os/utf.h"

#include <gtest/gtest.h>

#include <string>

namespace quillon::os {
namespace {

TEST(Utf, RoundTripsEveryPlane) {
    // The literal is split after \x9F because a hex escape would otherwise swallow the following
    // 'e'.
    const char text[] = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9D\x84\x9E";  // Grüße € 𝄞
    const std::u16string wide = u"Gr\u00FC\u00DFe \u20AC \U0001D11E";
    // The length leaves out the terminator; the way back gets just a pointer, so it has to find
    // the terminating zero itself.
    EXPECT_EQ(Utf16FromUtf8(text, sizeof text - 1), wide);
    EXPECT_EQ(Utf8FromUtf16(wide.c_str()), std::string(text));
}

TEST(Utf, EachMaximalInvalidPartBecomesOneReplacement) {
    struct Case { std::string in; std::u16string out; };
    const Case cases[] = {
        {"a\x80" "b", u"a\uFFFDb"},               // stray continuation byte
        {"\xC0\xAF", u"\uFFFD\uFFFD"},             // overlong '/'
        {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},   // overlong '/' in three bytes
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},   // encoded surrogate
        {"\xE2\x82", u"\uFFFD"},                   // truncated sequence
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
        {"\xE2\x82x", u"\uFFFDx"},
        {"\xFF" "a", u"\uFFFDa"},
    };
    for (const Case& c : cases) EXPECT_EQ(Utf16FromUtf8(c.in.data(), c.in.size()), c.out) << c.in;
}

TEST(Utf, UnpairedSurrogateBecomesReplacement) {
    // 0xD800 lacks a low half after it and 0xDC00 a high half before it.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
    EXPECT_EQ(Utf8FromUtf16(lone), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quillon::os
