// open_item, reveal_item, reveal_path and open_system_tool with the launches recorded, and the
// file manager asked over a private session bus (a GDBus stand-in for FileManager1); copy_path,
// copy_paths and start_drag against a stand-in clipboard and window.
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/commands/refresh.h"
#include "app/commands/registry.h"
#include "app/router.h"
#include "app/state.h"
#include "app/support.h"
#include "core/model/edit.h"
#include "core/model/tree.h"
#include "platform/clipboard.h"
#include "platform/launch.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Dispatches the named command with its arguments serialized to JSON text, then blocks until the
// router's callback hands back the Reply. The callback may run on another thread. Capturing the
// promise by reference holds because this function never returns before the future has a value:
// after a 30 s timeout the expectation fails, but f.get() still waits.
Reply call_command(Router& router, std::string_view name, const json& args) {
  std::promise<Reply> p;
  auto f = p.get_future();
  router.dispatch(name, args.dump(), [&](Reply r) { p.set_value(std::move(r)); });
  EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
  return f.get();
}

class OpenCommands : public ::testing::Test {
 protected:
  // The hook variables send launches and reveals to launch.log and reveal.log inside tmp, which
  // are the files the tests read back. KORVELUND_DATA_DIR keeps app data under tmp as well.
  void SetUp() override {
    env.set("KORVELUND_TEST_HOOKS", "1");
    env.set("KORVELUND_TEST_LAUNCH_LOG", tmp / "launch.log");
    env.set("KORVELUND_TEST_REVEAL_LOG", tmp / "reveal.log");
    env.set("KORVELUND_DATA_DIR", tmp / "data");
    register_all_commands(router);
  }
  Reply call(std::string_view name, json args) { return call_command(router, name, args); }
  // Declared before state and router, so the router is destroyed first, and only then is the
  // environment restored and the folder removed.
  test::TempDir tmp;
  test::EnvGuard env;
  AppState state;
  Router router{state, AppHandle{}, RouterThreads{2, 2}};
};

// Each case pairs the arguments with the reply body and the stderr line the command prints. The
// drive letter of "e:" is kept as "/d e", while "é", "&x" and a missing drive all fall back to C.
// A null drive leaves protection with an empty argument. Kind matching is case-sensitive, so
// "Cleanmgr" gets a different refusal and prints no line.
TEST_F(OpenCommands, SystemToolsTable) {
  struct Case {
    json args;
    std::string reply, line;
  };
  const Case cases[] = {
      {{{"kind", "cleanmgr"}}, "無法開啟系統的設定", "[system-tool] open cleanmgr.exe /d C\n"},
      {{{"kind", "cleanmgr"}, {"drive", "e:"}},
       "無法開啟系統的設定",
       "[system-tool] open cleanmgr.exe /d e\n"},
      {{{"kind", "cleanmgr"}, {"drive", "é"}},
       "無法開啟系統的設定",
       "[system-tool] open cleanmgr.exe /d C\n"},
      {{{"kind", "cleanmgr"}, {"drive", "&x"}},
       "無法開啟系統的設定",
       "[system-tool] open cleanmgr.exe /d C\n"},
      {{{"kind", "protection"}, {"drive", nullptr}},
       "無法開啟系統的設定",
       "[system-tool] open SystemPropertiesProtection.exe \n"},
      {{{"kind", "storagesense"}}, "null", "[system-tool] open ms-settings:storagesense \n"},
      {{{"kind", "Cleanmgr"}}, "不支援的工具", ""},
  };
  for (const Case& c : cases) {
    // Captured per case, so each search sees only that case's output.
    test::StderrCapture err;
    EXPECT_EQ(call("open_system_tool", c.args).body, c.reply) << c.args.dump();
    std::string text = err.text();
    if (c.line.empty()) {
      EXPECT_EQ(text.find("[system-tool]"), std::string::npos);
    } else {
      EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
  }
  EXPECT_EQ(test::read_text(tmp / "launch.log"), "open trash:///\n");
}

TEST_F(OpenCommands, ItemsGoOutAsOneEncodedAddress) {
  EXPECT_EQ(call("open_item", {{"id", 0}}).body, "尚未掃描");
  EXPECT_EQ(call("reveal_item", {{"id", 0}}).body, "尚未掃描");
  test::write_text(tmp / "root/a b\n-c\xff.txt", "x");
  auto fresh = scan_folder_with_rules(tmp / "root");
  ASSERT_TRUE(fresh);
  // take_scan_id gives the next id for this state, and install_scan makes this scan the one the
  // commands read.
  install_scan(state, {fresh->shared, take_scan_id(state)});
  uint32_t id = 0;
  {
    // Read under the tree lock; root node 0 has the written file as its only child, so first_child
    // is that file's id.
    std::lock_guard l(fresh->shared->tree_lock);
    id = fresh->shared->tree.nodes[0].first_child;
  }
  // 9999 is far past the end of this two-node tree and is refused with the id in the text.
  EXPECT_EQ(call("open_item", {{"id", 9999}}).body, "節點 9999 不存在");
  EXPECT_EQ(call("open_item", {{"id", id}}).body, "null");
  EXPECT_EQ(call("reveal_item", {{"id", id}}).body, "null");
  const std::string uri = "file://" + tmp.path() + "/root/a%20b%0A-c%FF.txt";
  EXPECT_EQ(test::read_text(tmp / "launch.log"), "open " + uri + "\n");
  EXPECT_EQ(test::read_text(tmp / "reveal.log"), "reveal " + uri + "\n");
  EXPECT_EQ(call("reveal_path", {{"path", "relative/x"}}).body, "無法開啟這個項目");
  // The length argument keeps the embedded NUL, which a conversion from the bare literal would
  // stop at. Such a path gets an error reply, while an absolute path needs no scan and replies
  // "null".
  EXPECT_EQ(call("reveal_path", {{"path", std::string("/a\0b", 4)}}).kind, Reply::Kind::Error);
  EXPECT_EQ(call("reveal_path", {{"path", "/no scan/needed"}}).body, "null");
}

// The file manager's interface on a connection of its own, answered on a thread of its own.
struct FakeFileManager {
  // A context of its own, made thread-default on the fake's thread, so the connection created
  // there dispatches ShowItems calls on that thread and not on the test thread.
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* conn = nullptr;
  std::thread thread;
  // Guards uris, which are appended on the fake's thread and read by the test.
  std::mutex lock;
  // Every URI from every ShowItems call, in arrival order.
  std::vector<std::string> uris;

  // Connects as a message-bus client, exports ShowItems at the FileManager1 object path and asks
  // the bus for the org.freedesktop.FileManager1 name. Only then does it release the constructor,
  // so a reveal made right after construction can find the name. The loop then runs until the
  // destructor quits it. The promise is captured by reference, which holds because the constructor
  // waits on it before returning.
  explicit FakeFileManager(const std::string& address) {
    std::promise<void> ready;
    thread = std::thread([&, address] {
      g_main_context_push_thread_default(context);
      GError* err = nullptr;
      conn = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      static const char* xml =
          "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
          "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>";
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
             GDBusMethodInvocation* inv, gpointer self) {
            auto* fm = static_cast<FakeFileManager*>(self);
            GVariantIter* it = nullptr;
            const gchar* startup = nullptr;
            // as yields an iterator over the URI array, and &s borrows the startup id without
            // copying. Each borrowed URI is copied into uris under the lock, and an empty reply
            // ends the call.
            g_variant_get(params, "(as&s)", &it, &startup);
            const gchar* u = nullptr;
            while (g_variant_iter_next(it, "&s", &u)) {
              std::lock_guard g(fm->lock);
              fm->uris.emplace_back(u);
            }
            g_variant_iter_free(it);
            g_dbus_method_invocation_return_value(inv, nullptr);
          },
          nullptr,
          nullptr,
          {}};
      // With no connection nothing is registered, so the test later finds no URIs; the error is
      // only freed.
      if (conn) {
        g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable,
                                          this, nullptr, nullptr);
        // Flags 0 and a 5000 ms timeout; the reply is released without being checked.
        GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.FileManager1", 0u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (r) g_variant_unref(r);
      }
      g_dbus_node_info_unref(info);
      if (err) g_error_free(err);
      ready.set_value();
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
    ready.get_future().wait();
  }
  // Quits the loop from the test thread, then joins before releasing the connection, loop and
  // context, so the handler thread no longer uses them.
  ~FakeFileManager() {
    g_main_loop_quit(loop);
    thread.join();
    if (conn) g_object_unref(conn);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

// Starts a private session bus and points DBUS_SESSION_BUS_ADDRESS at it. The reveal log is
// cleared so reveal_in_file_manager goes to the bus. Each of four awkward names must reach the
// fake as one URI that g_filename_from_uri turns back into the exact path bytes.
TEST(RevealOverTheBus, TheFileManagerGetsTheExactBytesElseTheParentOpens) {
  test::TempDir tmp;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The child's stdout is the pipe, where --print-address=1 writes the bus address; if exec fails
  // the child exits with 127.
  pid_t daemon = ::fork();
  if (daemon == 0) {
    ::dup2(out[1], 1);
    ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  // Because the parent closed its write end, the read stops at the first newline, or at EOF if the
  // child ends without printing. In that case address stays empty and the test is skipped.
  std::string address;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
  if (address.empty()) GTEST_SKIP() << "no dbus-daemon here";
  test::EnvGuard env;
  env.set("DBUS_SESSION_BUS_ADDRESS", address);
  env.set("KORVELUND_TEST_HOOKS", "1");
  env.set("KORVELUND_TEST_LAUNCH_LOG", tmp / "launch.log");
  env.set("KORVELUND_TEST_REVEAL_LOG", std::nullopt);
  {
    FakeFileManager fm(address);
    const std::string names[] = {"with space", "new\nline", "-dash", "bad\xff"};
    for (const std::string& n : names) EXPECT_TRUE(reveal_in_file_manager(tmp / n));
    std::lock_guard g(fm.lock);
    ASSERT_EQ(fm.uris.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      gchar* back = g_filename_from_uri(fm.uris[i].c_str(), nullptr, nullptr);
      ASSERT_NE(back, nullptr) << fm.uris[i];
      EXPECT_EQ(std::string(back), tmp / names[i]);
      g_free(back);
    }
  }
  // The name is gone from the bus with the fake's connection: the parent folder opens instead.
  std::this_thread::sleep_for(200ms);
  // Success is still reported although x was never created on disk, and the launch log gets x's
  // file_uri.
  EXPECT_TRUE(reveal_in_file_manager(tmp / "x/item"));
  EXPECT_EQ(test::read_text(tmp / "launch.log"), "open " + file_uri(tmp / "x") + "\n");
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
}

// A clipboard and a window that only remember what they were given.
class ClipboardAndDrag : public ::testing::Test {
 protected:
  // Hooks are cleared, so the commands go through the drag function and clipboard writer set here.
  // Both lambdas take lock, and while busy is set the writer fails with its own text and leaves
  // clipboard untouched.
  void SetUp() override {
    env.set("KORVELUND_TEST_HOOKS", std::nullopt);
    desktop.start_file_drag = [this](std::vector<std::string> paths) -> std::expected<void, std::string> {
      std::lock_guard g(lock);
      drags.push_back(std::move(paths));
      return {};
    };
    set_clipboard_writer([this](std::string_view text) -> std::expected<void, std::string> {
      std::lock_guard g(lock);
      if (busy) return std::unexpected("剪貼簿正被其他程式使用");
      clipboard = text;
      return {};
    });
    register_all_commands(router);
  }
  // The global writer captures this fixture, so it is cleared before the fixture is destroyed.
  void TearDown() override { set_clipboard_writer({}); }
  Reply call(std::string_view name, json args) { return call_command(router, name, args); }
  // Scans root with the files a, b and an astral-plane name; answers their ids by name.
  std::map<std::string, uint32_t> load() {
    // Each file holds its own name as content. Root's children sit at contiguous ids, from
    // first_child up to first_child + child_count - 1, which is how the loop below finds all
    // three.
    for (const char* name : {"a", "b", "\xF0\x9F\x93\x81.txt"})
      test::write_text(tmp / ("root/" + std::string(name)), name);
    auto fresh = scan_folder_with_rules(tmp / "root");
    EXPECT_TRUE(fresh);
    install_scan(state, {fresh->shared, take_scan_id(state)});
    // Kept so tests can edit the tree under its lock.
    shared = fresh->shared;
    std::map<std::string, uint32_t> ids;
    std::lock_guard l(shared->tree_lock);
    const Tree& t = shared->tree;
    for (uint32_t c = t.nodes[0].first_child, i = 0; i < t.nodes[0].child_count; ++i)
      ids[node_name(t, c + i)] = c + i;
    return ids;
  }
  std::string root() const { return tmp / "root"; }

  test::TempDir tmp;
  test::EnvGuard env;
  std::mutex lock;
  // While it still reads "before", no write has reached the clipboard.
  std::string clipboard = "before";
  bool busy = false;
  std::vector<std::vector<std::string>> drags;
  DesktopServices desktop;
  AppState state;
  // The router holds a pointer to desktop, which is declared earlier and so outlives it.
  Router router{state, AppHandle{nullptr, {}, &desktop}, RouterThreads{2, 2}};
  std::shared_ptr<ScanShared> shared;
};

TEST_F(ClipboardAndDrag, NoScanLoaded) {
  // With no scan, all three commands refuse with the same text and nothing is written.
  EXPECT_EQ(call("copy_path", {{"id", 0}}).body, "尚未掃描");
  EXPECT_EQ(call("copy_paths", {{"ids", {0}}}).body, "尚未掃描");
  EXPECT_EQ(call("start_drag", {{"ids", {0}}}).body, "尚未掃描");
  EXPECT_EQ(clipboard, "before");
}

TEST_F(ClipboardAndDrag, CopiesPathsJoinedWithCrLf) {
  auto ids = load();
  const std::string astral = root() + "/\xF0\x9F\x93\x81.txt";
  // copy_path replies with the path as a JSON string, while the clipboard gets the raw path.
  EXPECT_EQ(call("copy_path", {{"id", ids["\xF0\x9F\x93\x81.txt"]}}).body, json(astral).dump());
  EXPECT_EQ(clipboard, astral);

  // A removed node still has its path.
  {
    std::lock_guard l(shared->tree_lock);
    remove_node(shared->tree, ids["b"]);
  }
  // b was removed from the tree but is still copied. The reply is the count, 3, and the paths are
  // joined with CR LF with none after the last.
  Reply r = call("copy_paths", {{"ids", {ids["a"], ids["b"], ids["\xF0\x9F\x93\x81.txt"]}}});
  EXPECT_EQ(r.body, "3");
  EXPECT_EQ(clipboard, root() + "/a\r\n" + root() + "/b\r\n" + astral);

  // An empty list still writes: the reply is 0 and the clipboard is set to empty.
  EXPECT_EQ(call("copy_paths", {{"ids", json::array()}}).body, "0");
  EXPECT_EQ(clipboard, "");
}

TEST_F(ClipboardAndDrag, FailuresLeaveTheClipboard) {
  auto ids = load();
  // One unknown id among valid ones fails the whole call before anything is written.
  EXPECT_EQ(call("copy_paths", {{"ids", {ids["a"], 9999, ids["b"]}}}).body, "節點 9999 不存在");
  EXPECT_EQ(call("copy_path", {{"id", 9999}}).body, "節點 9999 不存在");
  EXPECT_EQ(clipboard, "before");
  busy = true;
  // The writer's error text comes back as the reply.
  EXPECT_EQ(call("copy_path", {{"id", ids["a"]}}).body, "剪貼簿正被其他程式使用");
  EXPECT_EQ(call("copy_paths", {{"ids", {ids["a"]}}}).body, "剪貼簿正被其他程式使用");
  EXPECT_EQ(clipboard, "before");
  set_clipboard_writer({});
  // With no writer set, the command answers with a fallback text of its own.
  EXPECT_EQ(call("copy_path", {{"id", ids["a"]}}).body, "無法寫入剪貼簿");
}

TEST_F(ClipboardAndDrag, DragsOnlyNodesStillThereInOrder) {
  auto ids = load();
  {
    std::lock_guard l(shared->tree_lock);
    remove_node(shared->tree, ids["b"]);
  }
  // The removed b and the unknown 9999 are skipped. With nothing left, the reply is still "null"
  // but no drag starts.
  EXPECT_EQ(call("start_drag", {{"ids", {ids["b"], 9999}}}).body, "null");
  EXPECT_TRUE(drags.empty());
  EXPECT_EQ(call("start_drag", {{"ids", {ids["\xF0\x9F\x93\x81.txt"], 9999, ids["b"], ids["a"]}}}).body,
            "null");
  ASSERT_EQ(drags.size(), 1u);
  // Only the astral file and a remain, in the order they were given.
  EXPECT_EQ(drags[0], (std::vector<std::string>{root() + "/\xF0\x9F\x93\x81.txt", root() + "/a"}));

  desktop.start_file_drag = nullptr;
  // Without start_file_drag, the command fails with its own text.
  EXPECT_EQ(call("start_drag", {{"ids", {ids["a"]}}}).body, "找不到視窗");
}

}  // namespace
}  // namespace kv::app
