/*
 * Checks protect_data and unprotect_data, which seal and open text under a 32-byte key file,
 * korvelund/secret.key below XDG_CONFIG_HOME. Pointing that variable at temporary folders gives
 * each test its own key: protect_data creates the key and its 0700 folder when absent,
 * unprotect_data never does. A key file with another mode, owner or size, or reached through a
 * link, is refused by both calls.
 */
#include "platform/protect.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures/env_var.h"
#include "fixtures/temp_tree.h"

namespace kv {
namespace {

TEST(Protect, RoundTripUnderAPrivateKey) {
  test::TempDir dir;
  test::EnvVar config("XDG_CONFIG_HOME", (dir.path() / "config").string());
  EXPECT_EQ(unprotect_data(std::string(60, 'x')), std::nullopt);  // no key yet, none made by reading
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config" / "korvelund" / "secret.key"));

  auto blob = protect_data("secret text");
  ASSERT_TRUE(blob.has_value()) << blob.error();
  // 11 bytes of text give a 51-byte blob, 24 + 16 + 11, so the added length is a fixed 40 bytes.
  EXPECT_EQ(blob->size(), 24u + 16u + 11u);
  EXPECT_EQ(blob->find("secret"), std::string::npos);
  EXPECT_EQ(unprotect_data(*blob), "secret text");

  struct stat st;
  ASSERT_EQ(::stat(protect_key_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat((dir.path() / "config" / "korvelund").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string tampered = *blob;
  // Flipping one bit of the last byte must make opening fail rather than give altered text.
  tampered.back() ^= 1;
  EXPECT_EQ(unprotect_data(tampered), std::nullopt);

  // Another account's configuration has another key.
  test::EnvVar other("XDG_CONFIG_HOME", (dir.path() / "other").string());
  EXPECT_EQ(unprotect_data(*blob), std::nullopt);
}

TEST(Protect, UnusableKeyFilesAreNeverUsed) {
  test::TempDir dir;
  test::EnvVar config("XDG_CONFIG_HOME", dir.str());
  auto blob = protect_data("x");
  ASSERT_TRUE(blob.has_value());
  std::string key = protect_key_path();
  std::string saved = test::read_text(key);

  auto expect_unusable = [&](const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(unprotect_data(*blob), std::nullopt);
    auto again = protect_data("y");
    ASSERT_FALSE(again.has_value());
    // Every refusal of the key file gives this one fixed error text.
    EXPECT_EQ(again.error(), "DPAPI failed");
  };
  ::chmod(key.c_str(), 0644);
  expect_unusable("open to others");
  ::chmod(key.c_str(), 0600);
  ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
  expect_unusable("another user's");
  ASSERT_EQ(::chown(key.c_str(), ::geteuid(), ::getegid()), 0);
  // Appending one byte makes the key 33 bytes, one too many.
  test::write_text(key, saved + "z");
  expect_unusable("33 bytes");
  std::filesystem::remove(key);
  test::write_text(dir.path() / "elsewhere", saved);
  ::chmod((dir.path() / "elsewhere").c_str(), 0600);
  // The target has the right mode and content, so only the link itself is what gets refused.
  std::filesystem::create_symlink(dir.path() / "elsewhere", key);
  expect_unusable("a link");
}

}  // namespace
}  // namespace kv
