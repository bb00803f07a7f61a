#include "core/base/wtf8.h"

#include <gtest/gtest.h>

#include "core/base/text.h"

namespace kv {
namespace {

TEST(Wtf8, RoundTripKeepsUnpairedSurrogates) {
  std::u16string cases[] = {
      u"plain.txt",
      u"caf\u00e9 \u6587\u4ef6",
      u"emoji \U0001F600",
      std::u16string{u'a', char16_t(0xD800), u'b'},        // unpaired high
      std::u16string{char16_t(0xDC00), u'x'},              // unpaired low first
      std::u16string{char16_t(0xDC01), char16_t(0xD801)},  // a pair in the wrong order
      std::u16string{u'z', char16_t(0xDBFF)},              // high at the very end
      std::u16string{char16_t(0xFFFF), char16_t(0x0080), char16_t(0x07FF), char16_t(0x0800)},
  };
  for (const auto& units : cases) {
    std::string bytes;
    wtf8_push_utf16(bytes, units);
    std::u16string back;
    wtf8_to_utf16(bytes, back);
    EXPECT_EQ(back, units) << testing::PrintToString(bytes);
  }
}

TEST(Wtf8, SurrogateFormsAndDisplayText) {
  std::string bytes;
  wtf8_push_utf16(bytes, std::u16string{u'a', char16_t(0xD800), u'b'});
  EXPECT_EQ(bytes,
            "a\xED\xA0\x80"
            "b");
  EXPECT_EQ(lossy_utf8(bytes),
            "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");

  std::string pair;
  wtf8_push_utf16(pair, std::u16string{char16_t(0xD83D), char16_t(0xDE00)});
  EXPECT_EQ(pair, "\xF0\x9F\x98\x80");  // a valid pair is one 4-byte sequence
}

TEST(Wtf8, CutSequenceDoesNotReadPastTheEnd) {
  // A name cut inside a multi-byte sequence: the tail must not be read past the given length.
  std::string full = "ab\xE6\x96\x87";
  std::u16string out;
  wtf8_to_utf16(std::string_view(full).substr(0, 4), out);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out.substr(0, 2), u"ab");
  for (size_t i = 2; i < out.size(); ++i) EXPECT_EQ(out[i], u'\uFFFD');

  out.clear();
  wtf8_to_utf16("\x80", out);
  EXPECT_EQ(out, u"\uFFFD");
}

}  // namespace
}  // namespace kv
