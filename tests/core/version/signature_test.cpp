/*
 * Checks verify_minisign and verify_minisign_file against keys and signatures made on the spot by
 * the installed minisign tool, and checks base64_decode_text on its own. The Minisign fixture
 * creates two password-less key pairs, a and b, and a payload in a temporary folder. sign rewrites
 * payload.minisig on each call and returns its raw text. The tests base64-encode that text because
 * both verifiers take the signature and the key as base64. When the tool is absent, every fixture
 * test is skipped.
 */
#include "core/version/signature.h"

#include <gtest/gtest.h>

#include "fixtures/base64.h"
#include "fixtures/temp_tree.h"

namespace kv {
namespace {

// Probes for the tool by the exit status of its version flag; any nonzero status counts as
// missing.
bool have_minisign() {
  int st = -1;
  test::run_command("minisign -v >/dev/null 2>&1", &st);
  return st == 0;
}

using test::base64;

// Keys and signatures made by the real tool in a private folder.
class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_minisign()) GTEST_SKIP() << "minisign is not installed";
    make_key("a");
    make_key("b");
    test::write_text(dir_.path() / "payload.bin", payload_);
  }

  // -G makes a pair, -W leaves the secret key without a password, and -f overwrites earlier files,
  // so keys a and b are new on each run.
  void make_key(const std::string& name) {
    int st = -1;
    std::string out = test::run_command(
        "minisign -G -W -f -p " + path(name + ".pub") + " -s " + path(name + ".key") + " 2>&1", &st);
    ASSERT_EQ(st, 0) << out;
  }

  // Signs payload.bin; extra is "-l" for the legacy kind.
  std::string sign(const std::string& key, const std::string& extra, const std::string& comment) {
    int st = -1;
    // Stdin comes from /dev/null so the tool cannot sit waiting on a prompt, and -t sets the
    // trusted comment, quoted for the shell.
    std::string out = test::run_command("minisign -S " + extra + " -s " + path(key + ".key") + " -m " +
                                            path("payload.bin") + " -x " + path("payload.minisig") + " -t " +
                                            test::shell_quote(comment) + " 2>&1 </dev/null",
                                        &st);
    EXPECT_EQ(st, 0) << out;
    return test::read_text(dir_.path() / "payload.minisig");
  }

  // The key is the whole .pub file, comment line included, encoded as base64.
  std::string pub(const std::string& key) { return base64(test::read_text(dir_.path() / (key + ".pub"))); }
  std::string path(const std::string& name) { return (dir_.path() / name).string(); }

  test::TempDir dir_;
  std::string payload_ = std::string("installer bytes \x01\x02\xff", 19);
};

TEST_F(Minisign, BothKindsVerifyAndHandBackTheTrustedComment) {
  // The empty string gives the default signature kind and -l the legacy one. Both must hand back
  // the exact trusted comment, from memory and from the file.
  for (const char* kind : {"", "-l"}) {
    std::string sig = base64(sign("a", kind, "version:1.2.0"));
    auto r = verify_minisign(payload_, sig, pub("a"));
    ASSERT_TRUE(r) << kind << " " << r.error();
    EXPECT_EQ(*r, "version:1.2.0");
    auto f = verify_minisign_file(dir_.path() / "payload.bin", sig, pub("a"));
    ASSERT_TRUE(f) << kind << " " << f.error();
    EXPECT_EQ(*f, "version:1.2.0");
  }
}

TEST_F(Minisign, ForgeriesAreRefused) {
  // Every forgery below yields this one message, whatever its cause.
  const std::string mismatch = "更新檔的簽章不符";
  std::string sig_text = sign("a", "", "version:1.2.0");
  EXPECT_EQ(verify_minisign(payload_, base64(sig_text), pub("b")).error(), mismatch);  // another key

  std::string flipped = payload_;
  // Flips the lowest bit of the fourth payload byte.
  flipped[3] ^= 1;
  EXPECT_EQ(verify_minisign(flipped, base64(sig_text), pub("a")).error(), mismatch);
  for (const char* kind : {"", "-l"}) {
    std::string s = sign("a", kind, "version:1.2.0");
    size_t at = s.find("version:1.2.0");
    ASSERT_NE(at, std::string::npos);
    // 13 is the length of version:1.2.0, so only the comment text changes while its signature
    // stays the old one.
    s.replace(at, 13, "version:9.9.9");  // a tampered trusted comment
    EXPECT_EQ(verify_minisign(payload_, base64(s), pub("a")).error(), mismatch) << kind;
  }
  EXPECT_TRUE(verify_minisign_file(dir_.path() / "missing", base64(sig_text), pub("a"))
                  .error()
                  .starts_with("無法讀取更新檔（No such file or directory (os error 2)）"));
}

TEST_F(Minisign, EncodingAndFormatFaults) {
  std::string sig_text = sign("a", "", "t");
  std::string clean = base64(sig_text);

  // Line breaks, blanks and missing padding decode the same.
  std::string loose;
  // After every tenth character a CR LF and a space are inserted, and trailing padding is
  // stripped.
  for (size_t i = 0; i < clean.size(); ++i) loose += clean[i] + std::string(i % 10 == 9 ? "\r\n " : "");
  while (loose.ends_with("=")) loose.pop_back();
  EXPECT_TRUE(verify_minisign(payload_, loose, pub("a")));

  std::string url_safe = clean;
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // Only checked when the encoding held a + or a /, since otherwise the swap changes nothing.
  if (url_safe != clean) {
    EXPECT_EQ(verify_minisign(payload_, url_safe, pub("a")).error(), "簽章資料不是正確的 base64");
  }
  EXPECT_EQ(verify_minisign(payload_, "a-b_", pub("a")).error(), "簽章資料不是正確的 base64");
  EXPECT_EQ(verify_minisign(payload_, base64("\xff\xfe"), pub("a")).error(), "簽章資料不是文字");
  // A key that decodes but is not a key and an empty key give the same key error.
  EXPECT_EQ(verify_minisign(payload_, clean, base64("not a key")).error(), "內建的公鑰無法讀取");
  EXPECT_EQ(verify_minisign(payload_, clean, "").error(), "內建的公鑰無法讀取");
  EXPECT_EQ(verify_minisign(payload_, base64("garbage\nlines\n"), pub("a")).error(), "更新檔的簽章格式不對");
  // Drops everything from the last trusted comment line on.
  std::string cut = sig_text.substr(0, sig_text.rfind("trusted comment"));
  EXPECT_EQ(verify_minisign(payload_, base64(cut), pub("a")).error(), "更新檔的簽章格式不對");
}

TEST(Base64DecodeText, Rules) {
  // Padding is optional, blanks are skipped, anything after the padding is ignored, and an empty
  // input is an empty text.
  EXPECT_EQ(base64_decode_text("aGVsbG8=").value(), "hello");
  EXPECT_EQ(base64_decode_text("aGVs bG8").value(), "hello");
  EXPECT_EQ(base64_decode_text("aGVsbG8=!!! ignored").value(), "hello");
  EXPECT_EQ(base64_decode_text("").value(), "");
  EXPECT_EQ(base64_decode_text("aGVsbG8*").error(), "簽章資料不是正確的 base64");
  EXPECT_EQ(base64_decode_text("/w==").error(), "簽章資料不是文字");
}

}  // namespace
}  // namespace kv
