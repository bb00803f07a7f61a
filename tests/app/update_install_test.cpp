// Downloading and checking an installer against a loopback server, with signatures made by minisign.
#include "app/update_install.h"

#include <gtest/gtest.h>

#include "app/router.h"
#include "app/support.h"
#include "app/update_key.h"
#include "fixtures/base64.h"
#include "fixtures/env_var.h"
#include "fixtures/https_server.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace kv::app {
namespace {

using test::EnvVar;
using test::read_text;
using test::TempDir;
using test::write_text;

using test::base64;

class InstallerDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::find_on_path_for_test("curl") || !test::find_on_path_for_test("minisign"))
      GTEST_SKIP() << "curl or minisign is not installed";
    if (minisign_public_key_text().empty()) GTEST_SKIP() << "no test key was made at configure time";
    if (!server_.ok()) GTEST_SKIP() << "no test certificate";
    server_.routes().Get("/setup", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(read_text(tmp_ / "setup"), "application/octet-stream");
    });
    ASSERT_TRUE(server_.start());
    bundle_ = std::make_unique<EnvVar>("CURL_CA_BUNDLE", test::test_certificate().cert);
    write_text(tmp_ / "setup", "#!/bin/sh\necho new\n");
  }

  // Signs the served file with the configure-time test key (or another key) and this comment.
  std::string sign(const std::string& comment, const std::string& key = KV_TEST_UPDATE_KEY_DIR "/test.key") {
    std::string cmd = "minisign -S -s '" + key + "' -m '" + (tmp_ / "setup") + "' -x '" +
                      (tmp_ / "setup.sig") + "' -t '" + comment + "' >/dev/null 2>&1 </dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return base64(read_text(tmp_ / "setup.sig"));
  }

  std::expected<std::filesystem::path, std::string> fetch(const UpdateInfo& u,
                                                          std::string_view current = "1.0.1") {
    return download_and_verify_installer(u, current, minisign_public_key_text(), tmp_ / "base",
                                         [](uint64_t) {});
  }

  TempDir tmp_;
  test::LoopbackServer server_;
  std::unique_ptr<EnvVar> bundle_;
};

TEST_F(InstallerDownload, AGoodSignatureBoundToTheOfferedVersion) {
  UpdateInfo u{"1.2.0", "", "", server_.url("/setup"), sign("version:1.2.0")};
  auto file = fetch(u);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(read_text(file->string()), read_text(tmp_ / "setup"));
  EXPECT_EQ(file->filename(), "Korvelund-setup");
  struct stat st;
  ASSERT_EQ(::stat(file->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(InstallerDownload, RefusalsLeaveNoFile) {
  std::string good = sign("version:1.2.0");
  struct Case {
    UpdateInfo update;
    std::string message;
  };
  TempDir other;
  ASSERT_EQ(std::system(("minisign -G -W -p '" + (other / "k.pub") + "' -s '" + (other / "k.key") +
                         "' >/dev/null 2>&1")
                            .c_str()),
            0);
  const Case cases[] = {
      {{"9.9.9", "", "", server_.url("/setup"), good}, "更新檔的簽章不符"},  // an old file offered as newer
      {{"1.2.0", "", "", server_.url("/setup"), sign("no version here")}, "更新檔的簽章不符"},
      {{"1.2.0", "", "", server_.url("/setup"), sign("version:1.2.0", other / "k.key")}, "更新檔的簽章不符"},
      {{"1.2.0", "", "", server_.url("/setup"), "a-b_"}, "簽章資料不是正確的 base64"},
      {{"1.0.0", "", "", server_.url("/setup"), good}, "1.0.0 不比目前的 1.0.1 新，不會安裝"},
      {{"1.2.0", "", "", "http://example.com/setup", good}, "更新來源必須是 https 網址"},
  };
  for (const auto& c : cases) {
    auto r = fetch(c.update);
    ASSERT_FALSE(r) << c.update.version;
    EXPECT_EQ(r.error(), c.message);
  }
  // A tampered file under a good signature.
  write_text(tmp_ / "setup", "#!/bin/sh\necho evil\n");
  EXPECT_EQ(fetch({"1.2.0", "", "", server_.url("/setup"), good}).error(), "更新檔的簽章不符");
  size_t files = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(tmp_ / "base")) files += e.is_regular_file();
  EXPECT_EQ(files, 0u);
}

TEST(UpdateInstall, NothingPendingAndHelperArguments) {
  pending_update_set(std::nullopt);
  AppHandle app;
  EXPECT_EQ(update_install(app).error(), "沒有可以安裝的更新");
  EXPECT_EQ(
      helper_command_args("/t/setup", "/opt/k", {"--scan", "/x y"}),
      (std::vector<std::string>{"--korvelund-update-helper", "/t/setup", "/opt/k", "--", "--scan", "/x y"}));
  TempDir base;
  auto a = make_download_dir(base.path());
  auto b = make_download_dir(base.path());
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace kv::app

#include "app/host_copy.h"

namespace kv::app {
namespace {

// The whole road through a copy of the test host: check, download with events, verify, hand over to
// the helper copy, exit; the helper puts the signed file in place of the host copy and starts it.
TEST_F(InstallerDownload, ThroughTheTestHost) {
#ifndef KV_TEST_HOST_BIN
  GTEST_SKIP() << "no test host";
#else
  // The "new program": a script that records the arguments it is started with.
  write_text(tmp_ / "setup", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (tmp_ / "relaunched") + "\n");
  std::string sig = sign("version:1.2.0");
  std::string manifest = R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":")" +
                         server_.url("/setup") + R"(","signature":")" + sig + R"("}}})";
  server_.routes().Get("/m.json", [manifest](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest, "application/json");
  });
  write_text(tmp_ / "install/update-source.txt", server_.url("/m.json"));
  EnvVar tmpdir("TMPDIR", tmp_ / "tmp");
  std::filesystem::create_directories(tmp_ / "tmp");
  test::HostCopy host(KV_TEST_HOST_BIN, tmp_ / "install", tmp_ / "data");
  ASSERT_TRUE(host.ok());
  ::chmod(host.binary().c_str(), 0751);
  EXPECT_NE(host.call("update_check").find("\"version\":\"1.2.0\""), std::string::npos);
  EXPECT_EQ(host.call("update_install"), "null");
  EXPECT_EQ(host.wait_exit(), 0) << "the host exits after the hand-over";
  for (int i = 0; i < 100 && !std::filesystem::exists(tmp_ / "relaunched"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(read_text(host.binary()), read_text(tmp_ / "setup"));
  struct stat st;
  ASSERT_EQ(::stat(host.binary().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(read_text(tmp_ / "relaunched"), "--data-dir\n" + (tmp_ / "data") + "\n");
  std::string log = read_text(host.stderr_file());
  EXPECT_NE(log.find("[update] verified "), std::string::npos) << log;
  EXPECT_NE(log.find("; starting installer\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[update] helper "), std::string::npos) << log;
#endif
}

}  // namespace
}  // namespace kv::app
