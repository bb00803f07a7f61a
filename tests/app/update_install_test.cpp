// Downloading and checking an installer against a loopback server, with signatures made by minisign.
#include "app/update_install.h"

#include <gtest/gtest.h>

#include "app/busy.h"
#include "app/router.h"
#include "app/support.h"
#include "app/update_key.h"
#include "fixtures/base64.h"
#include "fixtures/env_var.h"
#include "fixtures/https_server.h"

#include <sys/stat.h>

#include <chrono>
#include <mutex>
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
  // Skips without curl, minisign, a configure-time key or a certificate. /setup reads the file on
  // each request, so tests can rewrite it between fetches.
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
    // Signs tmp_/setup into setup.sig with the given trusted comment. The whole signature file is
    // then base64-encoded, which is the form the offer's signature field carries.
    std::string cmd = "minisign -S -s '" + key + "' -m '" + (tmp_ / "setup") + "' -x '" +
                      (tmp_ / "setup.sig") + "' -t '" + comment + "' >/dev/null 2>&1 </dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return base64(read_text(tmp_ / "setup.sig"));
  }

  std::expected<std::filesystem::path, std::string> fetch(const UpdateInfo& u,
                                                          std::string_view current = "1.0.1") {
    // The current version defaults to 1.0.1, downloads go under tmp_/base, and progress reports
    // are ignored.
    return download_and_verify_installer(u, current, minisign_public_key_text(), tmp_ / "base",
                                         [](uint64_t) {});
  }

  TempDir tmp_;
  test::LoopbackServer server_;
  std::unique_ptr<EnvVar> bundle_;
};

TEST_F(InstallerDownload, AGoodSignatureBoundToTheOfferedVersion) {
  // The trusted comment names the offered version, so verification passes.
  UpdateInfo u{"1.2.0", "", "", server_.url("/setup"), sign("version:1.2.0")};
  auto file = fetch(u);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(read_text(file->string()), read_text(tmp_ / "setup"));
  // The installer is saved under a fixed name in a folder of mode 0700.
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
  // Makes a second key pair without a password (-W) in its own folder, so a signature can be made
  // with a key the app does not hold.
  ASSERT_EQ(std::system(("minisign -G -W -p '" + (other / "k.pub") + "' -s '" + (other / "k.key") +
                         "' >/dev/null 2>&1")
                            .c_str()),
            0);
  // The cases are: a 1.2.0 signature offered as 9.9.9, a comment without a version, another key,
  // bad base64, a version not newer than 1.0.1, and an http address.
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
  // The changed file under the earlier signature fails verification.
  EXPECT_EQ(fetch({"1.2.0", "", "", server_.url("/setup"), good}).error(), "更新檔的簽章不符");
  size_t files = 0;
  // After every refusal, no regular file may be left anywhere under base.
  for (auto& e : std::filesystem::recursive_directory_iterator(tmp_ / "base")) files += e.is_regular_file();
  EXPECT_EQ(files, 0u);
}

// With nothing pending, update_install fails at once. helper_command_args puts the flag, the
// download, the target and -- before the program's own arguments. Two calls to make_download_dir
// must give two different folders.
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

// Records the "update-progress" payloads.
struct ProgressEvents : EventSink {
  std::mutex lock;
  std::vector<std::string> payloads;
  // Keeps only update-progress payloads, under lock so that concurrent emits cannot race on the
  // vector.
  void emit(std::string_view event, std::string_view json) override {
    std::lock_guard g(lock);
    if (event == "update-progress") payloads.emplace_back(json);
  }
};

// The download reports its total from the probe, or null when the server sends no length. The
// signature names another file, so the install stops after the download and hands nothing over.
TEST_F(InstallerDownload, ProgressEventsWithAndWithoutALength) {
  // Serves the file in 4 KiB chunks with no Content-Length, so the size probe finds nothing.
  server_.routes().Get("/chunked", [this](const httplib::Request&, httplib::Response& res) {
    std::string body = read_text(tmp_ / "setup");
    res.set_chunked_content_provider(
        "application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
          if (offset >= body.size()) {
            sink.done();
            return true;
          }
          return sink.write(body.data() + offset, std::min<size_t>(4096, body.size() - offset));
        });
  });
  // The signature covers the script, and then the file becomes 20000 bytes, so every download
  // completes and then fails verification.
  std::string sig = sign("version:1.2.0");
  write_text(tmp_ / "setup", std::string(20000, 'x'));
  // Redirects the temporary folder into the test's own folder.
  EnvVar tmpdir("TMPDIR", tmp_.path());
  for (auto [route, total] :
       {std::pair{"/setup", std::string("20000")}, std::pair{"/chunked", std::string("null")}}) {
    ProgressEvents events;
    AppHandle app{&events, {}};
    pending_update_set(UpdateInfo{"1.2.0", "", "", server_.url(route), sig});
    auto r = update_install(app);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("更新檔的簽章不符"), std::string::npos) << r.error();
    ASSERT_FALSE(events.payloads.empty()) << route;
    // The last event reports all 20000 bytes done, with a total of 20000 from the probe, or null
    // when no length was sent.
    EXPECT_EQ(events.payloads.back(), R"({"done":20000,"total":)" + total + "}") << route;
  }
  pending_update_set(std::nullopt);
}

// A running move, deletion, merge or compression refuses the update before anything is fetched.
TEST_F(InstallerDownload, RefusedWhileAJobChangesFiles) {
  int requests = 0;
  server_.routes().Get("/counted", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("x", "application/octet-stream");
  });
  pending_update_set(UpdateInfo{"1.2.0", "", "", server_.url("/counted"), sign("version:1.2.0")});
  AppHandle app;
  {
    // While this mark is held, update_install refuses before requesting anything, so the counted
    // route stays at zero.
    BusyMark job(BusyKind::Move);
    EXPECT_EQ(update_install(app).error(),
              "下載更新失敗：搬移資料夾還在進行，請等它完成再更新。目前的版本照常使用，之後會再試。");
  }
  EXPECT_EQ(requests, 0);
  pending_update_set(std::nullopt);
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
  // The signature is made over the relaunch script that the host will receive.
  std::string sig = sign("version:1.2.0");
  std::string manifest = R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":")" +
                         server_.url("/setup") + R"(","signature":")" + sig + R"("}}})";
  server_.routes().Get("/m.json", [manifest](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest, "application/json");
  });
  write_text(tmp_ / "install/update-source.txt", server_.url("/m.json"));
  // The host's temporary files go under tmp_/tmp, which is created before the host starts.
  EnvVar tmpdir("TMPDIR", tmp_ / "tmp");
  std::filesystem::create_directories(tmp_ / "tmp");
  test::HostCopy host(KV_TEST_HOST_BIN, tmp_ / "install", tmp_ / "data");
  // The host copy is then given mode 0751 so the test can check that the helper keeps it.
  ASSERT_TRUE(host.ok());
  ::chmod(host.binary().c_str(), 0751);
  EXPECT_NE(host.call("update_check").find("\"version\":\"1.2.0\""), std::string::npos);
  // update_install answers null, and the host then exits with 0 after handing over to the helper.
  EXPECT_EQ(host.call("update_install"), "null");
  EXPECT_EQ(host.wait_exit(), 0) << "the host exits after the hand-over";
  // Waits up to 5 s, 100 times 50 ms, for the relaunched program, then 100 ms more for its write
  // to finish.
  for (int i = 0; i < 100 && !std::filesystem::exists(tmp_ / "relaunched"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(read_text(host.binary()), read_text(tmp_ / "setup"));
  struct stat st;
  ASSERT_EQ(::stat(host.binary().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  // The relaunched program receives the host's --data-dir and its value.
  EXPECT_EQ(read_text(tmp_ / "relaunched"), "--data-dir\n" + (tmp_ / "data") + "\n");
  std::string log = read_text(host.stderr_file());
  EXPECT_NE(log.find("[update] verified "), std::string::npos) << log;
  EXPECT_NE(log.find("; starting installer\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[update] helper "), std::string::npos) << log;
#endif
}

// As an ordinary user who cannot write the program's folder: the download is checked, then refused
// before any hand-over, the attempt folder is gone and the host keeps running.
TEST_F(InstallerDownload, AnUnwritableProgramFolderRefusesBeforeTheHandOver) {
#ifndef KV_TEST_HOST_BIN
  GTEST_SKIP() << "no test host";
#else
  // Needs root to drop to user 65534 through setpriv, and skips otherwise.
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "needs root and setpriv";
  std::string sig = sign("version:1.2.0");
  std::string manifest = R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":")" +
                         server_.url("/setup") + R"(","signature":")" + sig + R"("}}})";
  server_.routes().Get("/m.json", [manifest](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest, "application/json");
  });
  // Everything the host reads is open to nobody; only the program folder stays root's.
  ::chmod(tmp_.path().c_str(), 0755);
  // tmp_ was opened with 0755 so the unprivileged host can reach inside it. install stays
  // root-owned and cannot be written by that user.
  std::filesystem::create_directories(tmp_ / "install");
  write_text(tmp_ / "install/update-source.txt", server_.url("/m.json"));
  std::filesystem::create_directories(tmp_ / "data");
  // The data folder belongs to user and group 65534, the ids the host runs as.
  ASSERT_EQ(::chown((tmp_ / "data").c_str(), 65534, 65534), 0);
  // The 01777 mode makes tmp sticky and writable by all, so the unprivileged host can create its
  // download folder there.
  std::filesystem::create_directories(tmp_ / "tmp");
  ::chmod((tmp_ / "tmp").c_str(), 01777);
  // Copies the certificate to a readable 0644 file for the unprivileged curl.
  std::filesystem::copy_file(test::test_certificate().cert, tmp_ / "cert.pem");
  ::chmod((tmp_ / "cert.pem").c_str(), 0644);
  EnvVar bundle("CURL_CA_BUNDLE", tmp_ / "cert.pem");
  EnvVar tmpdir("TMPDIR", tmp_ / "tmp");
  test::HostCopy host(KV_TEST_HOST_BIN, tmp_ / "install", tmp_ / "data",
                      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  ASSERT_TRUE(host.ok()) << read_text(host.stderr_file());
  EXPECT_NE(host.call("update_check").find("\"version\":\"1.2.0\""), std::string::npos);
  std::string reply = host.call("update_install");
  // The download and the check succeed, but preparing the hand-over fails because the program
  // folder cannot be written.
  EXPECT_TRUE(reply.starts_with("無法準備更新：")) << reply;
  EXPECT_NE(host.call("about").find("\"version\""), std::string::npos) << "the host keeps running";
  size_t left = 0;
  std::error_code ec;
  // The error_code overload keeps the walk from throwing. No regular file may remain in tmp.
  for (auto& e : std::filesystem::recursive_directory_iterator(tmp_ / "tmp", ec)) left += e.is_regular_file();
  EXPECT_EQ(left, 0u);
  EXPECT_NE(read_text(host.stderr_file()).find("[update] verified "), std::string::npos);
#endif
}

}  // namespace
}  // namespace kv::app
