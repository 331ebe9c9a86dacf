/*
 * Checks text conversion between UTF-8, UTF-16 and the ANSI code page, above all that malformed
 * input is replaced by U+FFFD instead of being dropped or rejected.
 */
#include "rtl/Encoding.h"

#include <gtest/gtest.h>

namespace {

struct Utf8Case {
  const char* what;
  std::string utf8;
  std::u16string utf16;
};

TEST(Encoding, Utf8ToUtf16) {
  // The literal "a\x80" "b" is split because a hex escape would otherwise swallow the b as another
  // digit.
  const Utf8Case cases[] = {
      {"empty", "", u""},
      {"ascii", "cmd", u"cmd"},
      {"two-byte", "\xC3\xA9", u"\u00E9"},
      {"three-byte", "\xE2\x82\xAC", u"\u20AC"},
      {"four-byte becomes a surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"lone continuation byte",
       "a\x80"
       "b",
       u"a\uFFFDb"},
      {"truncated sequence at the end", "a\xE2\x82", u"a\uFFFD"},
      {"overlong encoding", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"encoded surrogate is not accepted", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
  }
}

TEST(Encoding, Utf16ToUtf8RoundTripsAndReplacesLoneSurrogates) {
  const std::u16string text = u"a\u00E9\u20AC\U0001F600z";
  EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(text)), text);
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(Encoding, AnsiKeepsAsciiAndLatin1) {
  EXPECT_EQ(Utf16ToAnsi(u"CORP.jdoe.zb19"), "CORP.jdoe.zb19");
  EXPECT_EQ(Utf16ToAnsi(u"\u00E9"), "\xE9");
  EXPECT_EQ(Utf16ToAnsi(u"\u20AC"), "\x80");
}

}  // namespace
