/*
 * Tables the parsing rules of parse_version and the ordering given by is_newer_version and
 * compare_versions. Each parse case gives the text, whether it parses, and the expected numbers
 * and pre-release identifiers. Zero defaults and an empty list keep the failing rows short. The
 * ordering test walks a chain in which each entry must be newer than the one before it and never
 * the reverse, then checks edge cases.
 */
#include "core/version/version.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(Version, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre = {};
  };
  // Only a lowercase v is accepted as a prefix, and only once. Exactly three numeric parts are
  // required, with no leading zeros, and UINT64_MAX fits while one more fails. Text after + is
  // dropped whatever it holds. Pre-release ids split on dots and may contain hyphens, but empty
  // ids, leading zeros in numeric ids and underscores are rejected.
  const Case cases[] = {
      {"1.2.3", true, 1, 2, 3},
      {"v1.2.3", true, 1, 2, 3},
      {"V1.2.3", false},
      {"vv1.2.3", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"1.2.3.", false},
      {"01.2.3", false},
      {"1.2.03", false},
      {"0.0.0", true, 0, 0, 0},
      {"18446744073709551615.0.0", true, UINT64_MAX, 0, 0},
      {"18446744073709551616.0.0", false},
      {"1.2.3+", true, 1, 2, 3},
      {"1.2.3+any text!", true, 1, 2, 3},
      {"1.2.3-0", true, 1, 2, 3, {"0"}},
      {"1.2.3--x", true, 1, 2, 3, {"-x"}},
      {"1.2.3-rc.1+b-7", true, 1, 2, 3, {"rc", "1"}},
      {"1.2.3+b-7", true, 1, 2, 3},
      {"1.2.3-", false},
      {"1.2.3-rc..1", false},
      {"1.2.3-rc.01", false},
      {"1.2.3-rc_1", false},
      {" \t1.2.3\xE3\x80\x80", true, 1, 2, 3},  // Unicode white space trimmed
  };
  for (const auto& c : cases) {
    auto v = parse_version(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (!v) continue;
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre, c.pre) << c.text;
  }
}

TEST(Version, Precedence) {
  const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                         "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                         "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                         "1.1.0",       "2.0.0"};
  // Compares adjacent pairs only. For example, beta.2 precedes beta.11 because numeric ids compare
  // as numbers.
  for (size_t i = 0; i + 1 < std::size(chain); ++i) {
    EXPECT_TRUE(is_newer_version(chain[i + 1], chain[i])) << chain[i + 1] << " > " << chain[i];
    EXPECT_FALSE(is_newer_version(chain[i], chain[i + 1])) << chain[i] << " < " << chain[i + 1];
  }
  // A numeric id ranks below an alphanumeric one.
  EXPECT_TRUE(is_newer_version("1.0.0-a", "1.0.0-1"));
  EXPECT_TRUE(is_newer_version("1.0.0-alpha", "1.0.0-RC.1"));  // ASCII order: capitals first
  // Build text is ignored, so neither side is newer and the two compare equal.
  EXPECT_FALSE(is_newer_version("1.0.0", "1.0.0+7"));
  EXPECT_FALSE(is_newer_version("1.0.0+7", "1.0.0"));
  EXPECT_EQ(compare_versions(*parse_version("1.0.0+7"), *parse_version("1.0.0")),
            std::strong_ordering::equal);
  EXPECT_FALSE(is_newer_version("1.0.0-rc.1", "1.0.0"));
  // If either side does not parse, the result is not newer.
  EXPECT_FALSE(is_newer_version("2.0.0", "not a version"));
  EXPECT_FALSE(is_newer_version("junk", "1.0.0"));
  EXPECT_TRUE(is_newer_version(" 1.2.0 ", "1.1.9"));
}

}  // namespace
}  // namespace kv
