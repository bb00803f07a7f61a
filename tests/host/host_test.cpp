// The test host over real loopback HTTP: the address line, the token, Host and Origin checks,
// replies of each kind, page files and the event stream.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "app/shell/assets.h"
#include "app/state.h"
#include "app/support.h"
#include "host.h"

// posix_spawn is handed this environment, so the child inherits the test's environment variables.
extern char** environ;

namespace kv::host {
namespace {

using namespace std::chrono_literals;

// The real program, started with a private data folder; stdout's first line gives the address.
class RunningHost {
 public:
  // Starts the program named by KV_TEST_HOST, with its data folder inside a temporary directory
  // and any extra switches appended. If the variable is unset, the pipe fails, or the first line
  // does not match, port_ stays 0 and ok() is false.
  explicit RunningHost(std::vector<std::string> extra = {}) {
    const char* bin = std::getenv("KV_TEST_HOST");
    if (!bin) return;
    int out[2];
    if (::pipe(out) != 0) return;
    err_path_ = tmp_ / "stderr";
    std::vector<std::string> args{bin, "--data-dir", tmp_ / "data"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdout goes into the pipe and its stderr into a file, which tests later read to
    // see what reached the router.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // On failure pid_ becomes -1, so the destructor sends no signal.
    if (posix_spawn(&pid_, bin, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // Read the first line, bounded in time.
    auto deadline = std::chrono::steady_clock::now() + 15s;
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    // Reads until a newline arrives, the child's stdout closes, or 15 seconds pass. The parent's
    // write end is already closed, so a child that exits gives end of file rather than an endless
    // wait. A nonblocking read with no data yet returns -1 and leads to a 10 ms sleep.
    while (first_line_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      char c[256];
      ssize_t n = ::read(out[0], c, sizeof c);
      if (n > 0) {
        first_line_.append(c, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    ::close(out[0]);
    // Keeps only the text before the first newline.
    first_line_ = first_line_.substr(0, first_line_.find('\n'));
    std::smatch m;
    // The line must be exactly the address, with a decimal port and 32 lower-case hex digits, as
    // random_token produces.
    static const std::regex address(R"(^http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32})$)");
    if (std::regex_match(first_line_, m, address)) {
      port_ = std::stoi(m[1]);
      token_ = m[2];
    }
  }
  // Sends SIGTERM and reaps the child, so no process outlives the test.
  ~RunningHost() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::string& first_line() const { return first_line_; }
  std::string stderr_text() const { return test::read_text(err_path_); }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    // Ten-second reads and five-second connects keep a stalled host from hanging a test.
    c.set_read_timeout(10, 0);
    c.set_connection_timeout(5, 0);
    return c;
  }
  // The header form of the token, which commands accept.
  httplib::Headers auth() const { return {{"X-Token", token_}}; }

 private:
  test::TempDir tmp_;
  std::string err_path_;
  pid_t pid_ = -1;
  std::string first_line_;
  int port_ = 0;
  std::string token_;
};

TEST(TestHost, PrintsItsAddressAndAnswersACommand) {
  RunningHost host;
  ASSERT_TRUE(host.ok()) << "first line: " << host.first_line();
  auto cli = host.client();
  auto res = cli.Post("/ipc/log_from_webview", host.auth(), R"({"level":"info","message":"over loopback"})",
                      "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  // log_from_webview answers JSON null and writes its message to the host's stderr, tagged with
  // its level.
  EXPECT_EQ(res->body, "null");
  EXPECT_NE(host.stderr_text().find(" ms [webview:info] over loopback\n"), std::string::npos)
      << host.stderr_text();

  // The token may also come in the query.
  res = cli.Post(("/ipc/log_from_webview?token=" + host.token()).c_str(), R"({"level":"a","message":"b"})",
                 "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(TestHost, FailuresAreMessagesWithStatus400) {
  RunningHost host;
  ASSERT_TRUE(host.ok()) << host.first_line();
  auto cli = host.client();
  struct Case {
    std::string path, body, message;
  } cases[] = {
      {"/ipc/log_from_webview", R"({"level":"warn"})",
       "command log_from_webview missing required key message"},
      {"/ipc/About", "{}", "command About not found"},
      {"/ipc/about%20", "{}", "command about  not found"},
  };
  // Router failures come back as status 400 with the router's message as plain text. Command names
  // are case-sensitive, and the path is percent-decoded, so "about%20" looks up "about " with a
  // trailing space.
  for (const auto& c : cases) {
    auto res = cli.Post(c.path.c_str(), host.auth(), c.body, "application/json");
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 400) << c.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8") << c.path;
    EXPECT_EQ(res->body, c.message) << c.path;
  }
}

// Each case posts the same command and varies the token, Host or Origin; "short token" is refused
// on length alone.
TEST(TestHost, RefusesWithoutTheTokenOrFromAnotherSite) {
  RunningHost host;
  ASSERT_TRUE(host.ok()) << host.first_line();
  auto cli = host.client();
  std::string self = fmt::format("127.0.0.1:{}", host.port());
  struct Case {
    const char* label;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"no token", {}, 403},
      {"wrong token", {{"X-Token", std::string(32, '0')}}, 403},
      {"short token", {{"X-Token", host.token().substr(0, 31)}}, 403},
      {"foreign host",
       {{"X-Token", host.token()}, {"Host", "attacker.example:" + std::to_string(host.port())}},
       403},
      {"foreign origin", {{"X-Token", host.token()}, {"Origin", "http://attacker.example"}}, 403},
      {"opaque origin", {{"X-Token", host.token()}, {"Origin", "null"}}, 403},
      {"other port", {{"X-Token", host.token()}, {"Origin", "http://127.0.0.1:1"}}, 403},
      {"own origin", {{"X-Token", host.token()}, {"Origin", "http://" + self}}, 200},
      {"localhost", {{"X-Token", host.token()}, {"Host", "localhost:" + std::to_string(host.port())}}, 200},
  };
  // Only "own origin" and "localhost" pass every check.
  for (const auto& c : cases) {
    auto res =
        cli.Post("/ipc/log_from_webview", c.headers, R"({"level":"t","message":"m"})", "application/json");
    ASSERT_TRUE(res) << c.label;
    EXPECT_EQ(res->status, c.status) << c.label;
  }
  // Nothing refused reached the router.
  std::string err = host.stderr_text();
  // Each accepted log_from_webview call writes one stderr line, so two lines mean that the seven
  // refused requests never reached the router.
  size_t lines = std::count(err.begin(), err.end(), '\n');
  EXPECT_EQ(lines, 2u) << err;
}

TEST(TestHost, ServesThePageBehindTheToken) {
  // Skipped when the build carries no page files.
  if (!app::asset_bytes("/index.html")) GTEST_SKIP() << "this build has no page files";
  RunningHost host;
  ASSERT_TRUE(host.ok()) << host.first_line();
  auto cli = host.client();
  auto res = cli.Get(("/?token=" + host.token()).c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // rfind at position 0 tests that Content-Type begins with "text/html".
  EXPECT_EQ(res->get_header_value("Content-Type").rfind("text/html", 0), 0u);
  EXPECT_EQ(res->get_header_value("Content-Security-Policy"), app::page_csp);
  // The cookie's "kv_token=<token>" part, before the first ';', is sent back below.
  std::string cookie = res->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_EQ(res->body, *app::asset_bytes("/index.html"));

  // Without a query, header or cookie token, the page is refused; a well-formed cookie with the
  // wrong value is refused as well.
  EXPECT_EQ(cli.Get("/")->status, 403);
  EXPECT_EQ(cli.Get("/index.html", {{"Cookie", "kv_token=" + std::string(32, 'f')}})->status, 403);
  auto again = cli.Get("/index.html", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
  EXPECT_EQ(again->status, 200);
  // The cookie opens page files only, never commands.
  EXPECT_EQ(cli.Post("/ipc/log_from_webview", {{"Cookie", cookie.substr(0, cookie.find(';'))}},
                     R"({"level":"t","message":"m"})", "application/json")
                ->status,
            403);
  // With a valid token, a missing file answers 404 rather than 403.
  EXPECT_EQ(cli.Get(("/no-such-file?token=" + host.token()).c_str())->status, 404);
}

TEST(TestHost, TakesProgramSwitchesAndAPort) {
  int port = 0;
  {
    RunningHost probe;
    ASSERT_TRUE(probe.ok());
    // The first host reveals a free port, and the second host is then asked to bind that same
    // port.
    port = probe.port();  // free again once that host has ended
  }
  RunningHost host({"--port", std::to_string(port), "--theme", "dark", "--mft"});
  ASSERT_TRUE(host.ok()) << host.first_line();
  EXPECT_EQ(host.port(), port);
  // The reply is compared as exact text, so key order and the nulls for unset options are part of
  // what is checked.
  auto res = host.client().Post("/ipc/launch_options", host.auth(), "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The host's own switches are not program switches.
  EXPECT_EQ(res->body, R"({"scan":null,"theme":"dark","onboarding":null,"simulateNetwork":false,)"
                       R"("moveBase":null,"exportDir":null,"mft":true})");
}

TEST(EventStream, RecordsSplitLinesIntoDataLines) {
  EXPECT_EQ(sse_record("scan-progress", R"({"scanId":1})"), "event: scan-progress\ndata: {\"scanId\":1}\n\n");
  // A line break inside the data splits into two data lines under one event.
  EXPECT_EQ(sse_record("x", "a\nb"), "event: x\ndata: a\ndata: b\n\n");
}

TEST(EventStream, CommandEventsReachAnOpenStream) {
  app::AppState state;
  EventHub hub;
  app::AppHandle handle;
  handle.events = &hub;
  // An in-process router whose events go to the hub, so a command's emit reaches the /events
  // streams of this Host.
  app::Router router(state, handle, {2, 2});
  // A stand-in body that only emits, to follow the plumbing from a command to the stream.
  ASSERT_TRUE(app::register_command(router, "cancel_scan", [](const app::Args&, app::CommandContext& ctx) {
    ctx.app.events->emit("scan-progress", R"({"scanId":3})");
    return app::reply_null();
  }));
  // The token is 32 hex digits, and two calls give different tokens.
  std::string token = random_token();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_NE(token, random_token());
  Host host(router, hub, token);
  // Port 0 lets the server choose a free port.
  auto port = host.bind(0);
  ASSERT_TRUE(port) << port.error();
  std::thread server([&] { host.serve(); });

  httplib::Client stream("127.0.0.1", *port);
  stream.set_read_timeout(10, 0);
  std::string got;
  std::promise<void> connected;
  bool signalled = false;
  // The reader thread holds the stream open. Its receiver returns false once the expected record
  // has arrived, which ends the GET.
  std::thread reader([&] {
    stream.Get(("/events?token=" + token).c_str(), [&](const char* data, size_t len) {
      got.append(data, len);
      if (!signalled && got.find(": connected") != std::string::npos) {
        signalled = true;
        // The command is posted only after this signal, since emit reaches only the subscribers
        // that exist at that moment.
        connected.set_value();
      }
      return got.find("data: {\"scanId\":3}\n\n") == std::string::npos;
    });
    // Set here too when the stream ended without the greeting, so the wait below returns at once
    // instead of sitting out its ten seconds.
    if (!signalled) connected.set_value();
  });
  ASSERT_EQ(connected.get_future().wait_for(10s), std::future_status::ready);
  httplib::Client cli("127.0.0.1", *port);
  // The token comes in the header; the registered body runs and emits the event.
  auto res = cli.Post("/ipc/cancel_scan", {{"X-Token", token}}, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  reader.join();
  EXPECT_NE(got.find("event: scan-progress\ndata: {\"scanId\":3}\n\n"), std::string::npos) << got;
  // Without a token, /events is refused.
  EXPECT_EQ(httplib::Client("127.0.0.1", *port).Get("/events")->status, 403);
  // stop closes the hub's streams and the server, so serve returns and the thread can be joined.
  host.stop();
  server.join();
}

}  // namespace
}  // namespace kv::host
