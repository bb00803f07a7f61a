#include "core/ops/junctions.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/temp_tree.h"
#include "platform/fs.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

TEST(JunctionBuffer, LayoutAndReadBack) {
  const std::u16string target = u"D:\\Korvelund 搬過來的資料夾\\Photos";
  auto b = junction_buffer_encode(target);
  const size_t s = target.size() + 4, p = target.size();
  ASSERT_EQ(b.size(), 2 * s + 2 * p + 20);  // 20 bytes more than the two names
  struct Field {
    size_t at;
    uint16_t value;
  };
  const Field fields[] = {{0, 0x0003},
                          {2, 0xA000},
                          {4, static_cast<uint16_t>(2 * s + 2 * p + 12)},
                          {6, 0},
                          {8, 0},
                          {10, static_cast<uint16_t>(2 * s)},
                          {12, static_cast<uint16_t>(2 * s + 2)},
                          {14, static_cast<uint16_t>(2 * p)}};
  for (const Field& f : fields) EXPECT_EQ(b[f.at] | (b[f.at + 1] << 8), f.value) << f.at;
  EXPECT_EQ(b[16], '\\');
  EXPECT_EQ(b[18], '?');
  EXPECT_EQ(b[16 + 2 * s] | b[17 + 2 * s], 0);  // terminator
  EXPECT_EQ(junction_buffer_decode(b), "D:\\Korvelund 搬過來的資料夾\\Photos");

  // Another tool's buffer with an empty print name: the substitute name without "\??\".
  auto empty_print = b;
  empty_print[14] = empty_print[15] = 0;
  EXPECT_EQ(junction_buffer_decode(empty_print), "D:\\Korvelund 搬過來的資料夾\\Photos");

  auto other_tag = b;
  other_tag[0] = 0x0C;
  EXPECT_FALSE(junction_buffer_decode(other_tag));
  // Truncated buffers answer none (or, once the print name is whole, still the target).
  for (size_t n = 0; n < b.size(); ++n) {
    auto cut = junction_buffer_decode(std::span(b.data(), n));
    if (n < 18 + 2 * s + 2 * p) {
      EXPECT_FALSE(cut) << n;
    } else {
      EXPECT_EQ(cut, "D:\\Korvelund 搬過來的資料夾\\Photos") << n;
    }
  }
  // A name offset far past the read limit.
  auto far = b;
  far[12] = 0xFF, far[13] = 0x7F;
  EXPECT_FALSE(junction_buffer_decode(far));
  // An odd length rounds down; an unpaired surrogate becomes U+FFFD.
  auto lone = junction_buffer_encode(std::u16string(u"\xD800x\U0001F600"));
  EXPECT_EQ(junction_buffer_decode(lone), "\xEF\xBF\xBDx\xF0\x9F\x98\x80");
}

TEST(CreateJunction, ReadsBackExactlyAndNeverReplaces) {
  test::TempDir d;
  fs::create_directory(d.path() / "far folder");
  test::write_text(d.path() / "existing/keep.txt", "keep");
  const std::string target = (d.path() / "far folder").string();

  ASSERT_TRUE(create_junction((d.path() / "link").string(), target + "/"));
  EXPECT_EQ(junction_target((d.path() / "link").string()), target);

  auto again = create_junction((d.path() / "existing").string(), target);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, EEXIST);
  EXPECT_EQ(test::read_text(d.path() / "existing/keep.txt"), "keep");
  EXPECT_FALSE(create_junction((d.path() / "empty").string(), ""));
  EXPECT_FALSE(fs::exists(fs::symlink_status(d.path() / "empty")));

  // A relative target is taken from the current folder; a missing target is allowed.
  std::string cwd = fs::current_path();
  fs::current_path(d.path());
  auto rel = create_junction("rel", "not-yet");
  fs::current_path(cwd);
  ASSERT_TRUE(rel);
  EXPECT_EQ(junction_target((d.path() / "rel").string()), (d.path() / "not-yet").string());
  EXPECT_FALSE(create_junction((d.path() / "no-parent/x").string(), target));
}

}  // namespace
}  // namespace kv
