// The update's curl transfers against a loopback HTTPS server, with the real curl program.
#include "app/update_curl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <sys/stat.h>

#include "app/support.h"
#include "fixtures/env_var.h"
#include "fixtures/https_server.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;

class CurlTransfers : public ::testing::Test {
 protected:
  // The routes cover a small body, bodies exactly at and one byte over 1 MiB, a 404, redirects to
  // http and to https, unannounced chunked streams, a slow announced stream and a dropped
  // connection.
  void SetUp() override {
    if (!test::find_on_path_for_test("curl")) GTEST_SKIP() << "curl is not installed";
    if (!server_.ok()) GTEST_SKIP() << "no test certificate (openssl missing)";
    auto& r = server_.routes();
    r.Get("/ok",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("manifest", "text/plain"); });
    r.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1048576, 'x'), "application/octet-stream");
    });
    r.Get("/over", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1048577, 'x'), "application/octet-stream");
    });
    r.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    r.Get("/to-http", [this](const httplib::Request&, httplib::Response& res) {
      // The redirect goes to another loopback address on the same port, with an http scheme.
      res.set_redirect("http://127.0.0.2:" + std::to_string(server_.port()) + "/ok");
    });
    r.Get("/to-https",
          [this](const httplib::Request&, httplib::Response& res) { res.set_redirect(server_.url("/ok")); });
    // 2 MiB without an announced length, paced so that what was served can be counted.
    for (auto [route, pause] : {std::pair{"/chunked", 5ms}, std::pair{"/chunked-slow", 30ms}}) {
      // Each chunk is 64 KiB, so 2 MiB takes 32 chunks. At 30 ms apart, /chunked-slow needs about
      // a second to send everything.
      r.Get(route, [this, pause](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [this, pause](size_t offset, httplib::DataSink& sink) {
                                           // 2u << 20 is 2 MiB. Once the offset reaches it, the
                                           // stream is closed.
                                           if (offset >= (2u << 20)) {
                                             sink.done();
                                             return true;
                                           }
                                           std::string piece(64 << 10, 'c');
                                           // A failed write means the client has gone. Returning
                                           // false ends the stream, and served_ keeps only what
                                           // was delivered.
                                           if (!sink.write(piece.data(), piece.size())) return false;
                                           served_ += piece.size();
                                           std::this_thread::sleep_for(pause);
                                           return true;
                                         });
      });
    }
    // 512 KiB announced, sent over about a second.
    r.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      // Eight pieces of 64 KiB, each sent after 120 ms, take about 960 ms. min cuts each piece to
      // what remains of the 512 KiB.
      res.set_content_provider(512 << 10, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(120ms);
                                 std::string piece(std::min<size_t>(64 << 10, (512 << 10) - offset), 's');
                                 return sink.write(piece.data(), piece.size());
                               });
    });
    // Announces 1 MiB, sends half, then drops the connection.
    r.Get("/drop", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1 << 20, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 // Past 512 KiB of the announced 1 MiB, the provider returns
                                 // false, so the body ends short of its length.
                                 if (offset >= (512 << 10)) return false;
                                 std::string piece(64 << 10, 'd');
                                 return sink.write(piece.data(), piece.size());
                               });
    });
    ASSERT_TRUE(server_.start());
    bundle_ = std::make_unique<test::EnvVar>("CURL_CA_BUNDLE", test::test_certificate().cert);
  }

  // Fetches into memory with a 10-second limit and a 1 MiB default cap, with no file and no
  // progress callback.
  std::expected<std::string, std::string> fetch(const std::string& path, uint64_t cap = 1048576) {
    return curl_fetch(server_.url(path), 10, cap, std::nullopt, nullptr);
  }

  test::LoopbackServer server_;
  std::unique_ptr<test::EnvVar> bundle_;
  std::atomic<size_t> served_{0};
  test::TempDir dir_;
};

// The URL is trimmed and its scheme is matched without regard to case. The expected program name
// is curl.exe.
TEST(CurlCommand, SharedArguments) {
  auto c = curl_command("  HTTPS://Example.com/u.json ", 10, 1048576);
  EXPECT_EQ(c.program, "curl.exe");
  EXPECT_EQ(c.args, (std::vector<std::string>{"-sSfL", "--proto", "=https", "--proto-redir", "=https",
                                              "--max-redirs", "5", "--connect-timeout", "5", "--max-time",
                                              "10", "--max-filesize", "1048576"}));
  // For an http source, the protocol restriction becomes =http.
  EXPECT_EQ(curl_command("http://localhost:8080/u", 600, 209715200).args[2], "=http");
}

// Header names match without regard to case, spaces may surround the colon, and a leading + is
// accepted. Negative, empty and too-large values such as 2^64 are skipped in favour of the next
// valid one. The first valid length wins, so a redirect's 0 hides the final 500. No such header
// gives nullopt.
TEST(CurlCommand, ContentLengthProbeLines) {
  struct Case {
    const char* headers;
    std::optional<uint64_t> size;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 123\r\n\r\n", 123},
      {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH:+5\r\n", 5},
      {"  content-length  :  77  \n", 77},
      {"Content-Length: -5\nContent-Length: \nContent-Length: 18446744073709551616\nContent-Length: 9\n", 9},
      {"HTTP/1.1 302 Found\r\nContent-Length: 0\r\nLocation: x\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: "
       "500\r\n",
       0},
      {"X-Content-Length: 5\nno colon here\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(content_length_from_headers(c.headers), c.size) << c.headers;
}

TEST_F(CurlTransfers, TheExactArgumentVector) {
  // A wrapper named curl first on PATH records what it was given, then runs the real one.
  std::string real = *test::find_on_path_for_test("curl");
  test::write_text(dir_ / "curl",
                   "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (dir_ / "argv") + "\nexec " + real + " \"$@\"\n");
  ::chmod((dir_ / "curl").c_str(), 0755);
  // Puts the temp folder first on PATH so the wrapper is found ahead of the real curl, which it
  // then runs by full path.
  test::EnvVar path("PATH", dir_.path() + ":" + std::getenv("PATH"));
  std::string url = server_.url("/ok");
  // The URL is passed with a leading space and a trailing newline and must reach curl trimmed,
  // after --, so curl cannot take it for an option.
  auto r = curl_fetch("  " + url + "\n", 10, 1048576, std::nullopt, nullptr);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "manifest");
  EXPECT_EQ(
      test::read_text(dir_ / "argv"),
      "-sSfL\n--proto\n=https\n--proto-redir\n=https\n--max-redirs\n5\n--connect-timeout\n5\n--max-time\n10\n"
      "--max-filesize\n1048576\n--\n" +
          url + "\n");
}

TEST_F(CurlTransfers, RedirectsAndErrors) {
  auto to_http = fetch("/to-http");
  ASSERT_FALSE(to_http);
  // Exit code 1 is curl's unsupported-protocol error, raised here by the https-only redirect rule.
  EXPECT_TRUE(to_http.error().starts_with("連不上更新伺服器（curl: (1) ")) << to_http.error();
  auto to_https = fetch("/to-https");
  ASSERT_TRUE(to_https) << to_https.error();
  EXPECT_EQ(*to_https, "manifest");
  // -f turns the 404 into exit code 22, and curl's own text is carried inside the message.
  EXPECT_EQ(fetch("/missing").error(),
            "連不上更新伺服器（curl: (22) The requested URL returned error: 404）");
  // An http source gives the https-only message rather than a curl error.
  EXPECT_EQ(curl_fetch("http://example.com/u", 10, 10, std::nullopt, nullptr).error(),
            "更新來源必須是 https 網址");

  // With PATH holding only the temp folder, which has no curl in this test, starting curl fails
  // with ENOENT and the OS error text is reported.
  test::EnvVar path("PATH", dir_.path());
  EXPECT_EQ(fetch("/ok").error(), "無法執行 curl.exe（No such file or directory (os error 2)）");
}

// A body of exactly 1048576 bytes fits the cap, and one more byte is refused. The two oversize
// cases give different messages: one has an announced length, the other is a stream with no
// length.
TEST_F(CurlTransfers, SizeCapInMemory) {
  auto exact = fetch("/exact");
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size(), 1048576u);
  EXPECT_EQ(fetch("/over").error(), "更新檔比允許的大小還大，已停止下載");
  EXPECT_EQ(fetch("/chunked").error(), "更新資訊太大");
  // 3 << 19 is 1.5 MiB. The server must have sent less than that, so reading stopped soon after
  // the 1 MiB cap rather than draining all 2 MiB.
  EXPECT_LT(served_.load(), size_t{3} << 19) << "reading went on far past the cap";
}

TEST_F(CurlTransfers, DownloadToFileWithProgress) {
  std::vector<uint64_t> reports;
  std::vector<std::optional<uint64_t>> totals;
  CurlProgress progress{[&](uint64_t done, std::optional<uint64_t> total) {
                          reports.push_back(done);
                          totals.push_back(total);
                        },
                        512u << 10};
  std::filesystem::path file = dir_ / "setup.bin";
  // With a target file the body goes to disk, and the returned string is empty.
  auto r = curl_fetch(server_.url("/slow"), 600, 209715200, file, &progress);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), 0u);
  EXPECT_EQ(std::filesystem::file_size(file), 512u << 10);
  // The reports start at 0, end at the full 512 KiB and never decrease, and every total equals the
  // announced length.
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front(), 0u);
  EXPECT_EQ(reports.back(), 512u << 10);
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
  for (const auto& t : totals) EXPECT_EQ(t, 512u << 10);
}

TEST_F(CurlTransfers, FailedDownloadsLeaveNoFile) {
  CurlProgress progress{[](uint64_t, std::optional<uint64_t>) {}, std::nullopt};
  std::filesystem::path dropped = dir_ / "dropped.bin";
  auto r = curl_fetch(server_.url("/drop"), 600, 209715200, dropped, &progress);
  ASSERT_FALSE(r);
  // Exit code 18 is curl's partial-transfer error, from the dropped connection. The partial file
  // must not remain.
  EXPECT_TRUE(r.error().starts_with("連不上更新伺服器（curl: (18) ")) << r.error();
  EXPECT_FALSE(std::filesystem::exists(dropped));

  std::filesystem::path big = dir_ / "big.bin";
  // The 100000-byte cap is hit on a stream with no announced length. The file must not remain, and
  // served_ under 2 MiB shows the transfer did not run to the end.
  r = curl_fetch(server_.url("/chunked-slow"), 600, 100000, big, &progress);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "更新檔比允許的大小還大，已停止下載");
  EXPECT_FALSE(std::filesystem::exists(big));
  EXPECT_LT(served_.load(), size_t{2} << 20) << "curl was not stopped";

  // An announced size over the cap: curl's own check (exit code 63).
  r = curl_fetch(server_.url("/exact"), 600, 1000, big, &progress);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "更新檔比允許的大小還大，已停止下載");
  EXPECT_FALSE(std::filesystem::exists(big));
}

// Gives the announced length of the exact route, and nullopt for a 404 or an http address.
TEST_F(CurlTransfers, SizeProbe) {
  EXPECT_EQ(probe_download_size(server_.url("/exact")), 1048576u);
  EXPECT_EQ(probe_download_size(server_.url("/missing")), std::nullopt);
  EXPECT_EQ(probe_download_size("http://example.com/x"), std::nullopt);
}

}  // namespace
}  // namespace kv::app
