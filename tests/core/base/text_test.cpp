#include "core/base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Text, LossyUtf8ReplacesEachMaximalInvalidSubsequence) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE6\x96\x87 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE6\x96\x87 \xF0\x9F\x98\x80"},
      {"a\xED\xA0\x80z", "a" + R + R + R + "z"},  // encoded surrogate
      {"\xED\xBF\xBF", R + R + R},
      {"\xE2\x82", R},                      // cut 3-byte sequence: one replacement
      {"\xE2\x82x", R + "x"},               // the byte that breaks it starts over
      {"\xF0\x9F\x98", R},                  // cut 4-byte sequence
      {"\xC0\x80", R + R},                  // overlong lead is never valid
      {"\xE0\x80\x80", R + R + R},          // overlong 3-byte
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\x80\xBF", R + R},                  // stray continuation bytes
      {"\xFF\xFE", R + R},
      {"\xC3", R},
      {"\xC3\xA9\xC3", "\xC3\xA9" + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.want) << testing::PrintToString(c.in);
  }
}

TEST(Text, LowerCaseIsFullUnicodeMapping) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"README.TXT", "readme.txt"},
      {"Program Files (x86)", "program files (x86)"},
      {"\xC3\x80\xC3\x89", "\xC3\xA0\xC3\xA9"},                                  // ÀÉ -> àé
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ ends in final sigma
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                  // ΣΑ: sigma not final
      {"\xC4\xB0", "i\xCC\x87"},                                                 // İ -> i + combining dot
      {"\xE1\xBA\x9E", "\xC3\x9F"},                                              // ẞ -> ß
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                                          // fullwidth A
      {"A\xED\xA0\x80", "a" + R + R + R},  // lowered after lossy decoding
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(Text, SplitPathComponentsDropsEmptyPieces) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_path_components("/home//user/", '/'), (V{"home", "user"}));
  EXPECT_EQ(split_path_components("c:\\windows\\temp", '\\'), (V{"c:", "windows", "temp"}));
  EXPECT_EQ(split_path_components("", '/'), V{});
  EXPECT_EQ(split_path_components("///", '/'), V{});
  EXPECT_EQ(split_path_components("a", '/'), V{"a"});
}

}  // namespace
}  // namespace kv
