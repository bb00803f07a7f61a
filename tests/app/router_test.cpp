/*
 * Tests the command router: the fixed command table, exact name lookup, handler registration,
 * argument decoding errors, body limits, thread pools and the JSON object writer that handlers use
 * for replies. Each command is dispatched as a name plus a JSON body, and its reply comes back
 * through a callback, which the `call` helper turns into a future. RouterTest gives each test a
 * fresh AppState and a Router built with RouterThreads{4, 4}. Handlers are registered per test
 * into slots named by command_table. A table name with no handler gets an error saying it is not
 * available yet.
 */
#include "app/router.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <map>

#include "app/state.h"
#include "app/support.h"
#include "core/model/order.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;

// Dispatches and waits for the one reply.
Reply call(Router& r, std::string_view name, std::string body) {
  // The promise carries the reply from whichever thread runs the callback, and the ten-second wait
  // keeps a lost reply from hanging the test.
  std::promise<Reply> p;
  auto f = p.get_future();
  // Counts callback runs, so a router that answers one dispatch twice fails the check below.
  int calls = 0;
  r.dispatch(name, std::move(body), [&](Reply reply) {
    ++calls;
    p.set_value(std::move(reply));
  });
  EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
  Reply reply = f.get();
  EXPECT_EQ(calls, 1);
  return reply;
}

class RouterTest : public ::testing::Test {
 protected:
  AppState state;
  Router router{state, AppHandle{}, RouterThreads{4, 4}};
};

// A strict less-than between neighbours proves the table is sorted and has no duplicate names.
// find_command must return the entry's own address, not a copy. The kind counts add up to the
// size: 47 + 12 + 6 + 4 + 4 + 37 + 5 = 115.
TEST(CommandTable, HoldsEveryCommandOnceWithItsReplyKind) {
  auto table = command_table();
  EXPECT_EQ(table.size(), 115u);
  std::map<ReplyKind, int> kinds;
  for (size_t i = 0; i < table.size(); ++i) {
    ++kinds[table[i].reply];
    if (i) {
      EXPECT_LT(table[i - 1].name, table[i].name);
    }
    EXPECT_EQ(find_command(table[i].name), &table[i]);
  }
  EXPECT_EQ(kinds[ReplyKind::Object], 47);
  EXPECT_EQ(kinds[ReplyKind::List], 12);
  EXPECT_EQ(kinds[ReplyKind::Number], 6);
  EXPECT_EQ(kinds[ReplyKind::Text], 4);
  EXPECT_EQ(kinds[ReplyKind::Bytes], 4);
  EXPECT_EQ(kinds[ReplyKind::Null], 37);
  EXPECT_EQ(kinds[ReplyKind::TextOrNull] + kinds[ReplyKind::NumberOrNull] + kinds[ReplyKind::ObjectOrNull],
            5);
  // Keys are separated by spaces. metric, the one key children_echo_local reads with opt, carries
  // a trailing ?.
  EXPECT_EQ(find_command("children")->keys, "id sort desc offset limit metric?");
}

// Lookup is exact, so case, surrounding spaces, prefixes and extensions all miss. dispatch returns
// false for an unknown name and has already called the callback with an Error reply by the time it
// returns.
TEST_F(RouterTest, NamesMatchExactly) {
  EXPECT_NE(find_command("about"), nullptr);
  for (const char* name : {"About", "about ", " about", "", "abou", "aboutt"}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
    Reply reply;
    EXPECT_FALSE(router.dispatch(name, "{}", [&](Reply r) { reply = std::move(r); })) << name;
    EXPECT_EQ(reply.kind, Reply::Kind::Error);
  }
  // A name that is in the table but has no registered handler is not treated as unknown; it gets
  // this error reply.
  Reply reply = call(router, "about", "{}");
  EXPECT_EQ(reply.kind, Reply::Kind::Error);
  EXPECT_EQ(reply.body, "command about is not available yet");
}

// register_command takes only names from command_table, and each name only once per router.
// log_from_webview is refused even though later tests dispatch it, so it already has a handler.
TEST_F(RouterTest, OnlyTableNamesCanBeRegisteredOnce) {
  auto h = [](const Args&, CommandContext&) { return reply_null(); };
  EXPECT_FALSE(register_command(router, "About", h));
  EXPECT_FALSE(register_command(router, "log_from_webview", h));
  EXPECT_TRUE(register_command(router, "about", h));
  EXPECT_FALSE(register_command(router, "about", h));
  // An empty body is accepted when the handler reads no keys, and reply_null is sent as the text
  // null.
  EXPECT_EQ(call(router, "about", "").body, "null");
}

// A handler that reads every argument of `children` and echoes them.
Reply children_echo_local(const Args& a, CommandContext& c) {
  // choice maps the string through sort_key_from and lists the allowed spellings in its error.
  // Because sort is read first, a bad sort is reported ahead of a bad id. In the cases below, name
  // comes back as 2.
  auto sort = a.choice<SortKey>("sort", sort_key_from, {"size", "alloc", "name", "files", "dirs", "mtime"});
  if (!sort) return reply_error(sort.error());
  (void)c;
  auto id = a.get<uint32_t>("id");
  if (!id) return reply_error(id.error());
  auto desc = a.get<bool>("desc");
  if (!desc) return reply_error(desc.error());
  // offset is checked but not echoed, which is why the expected replies have no offset key.
  auto offset = a.get<uint32_t>("offset");
  if (!offset) return reply_error(offset.error());
  auto limit = a.get<uint32_t>("limit");
  if (!limit) return reply_error(limit.error());
  // opt returns a nested optional: the outer one fails on a wrong type, and the inner one is empty
  // when the key is absent or null. json_entry_text writes the empty case as null.
  auto metric = a.opt<std::string>("metric");
  if (!metric) return reply_error(metric.error());
  JsonObjectWriter o;
  json_entry_u64(o, "id", *id);
  json_entry_u8(o, "sort", static_cast<uint8_t>(*sort));
  json_entry_bool(o, "desc", *desc);
  json_entry_u64(o, "limit", *limit);
  json_entry_text(o, "metric", *metric);
  return reply_json(std::move(o).finish());
}

// A missing key gives "command X missing required key K". A wrong type or range names both the key
// and the command. A body that is not an object gets a whole-body error. Unknown keys such as foo
// are ignored. For u32, 4294967295 passes and 4294967296 fails, and floats fail even when whole,
// as 2.0 shows.
TEST_F(RouterTest, ArgumentErrorsNameTheCommandAndKey) {
  ASSERT_TRUE(register_command(router, "children", children_echo_local));
  // ok holds every required key except id, so each case adds its own id or writes all the keys
  // out.
  const std::string ok = R"("sort":"name","desc":true,"offset":0,"limit":10)";
  struct Case {
    std::string body;
    std::string reply;
  } cases[] = {
      {"{" + ok + "}", "command children missing required key id"},
      {R"({"id":3,"sort":"name","offset":0,"limit":10})", "command children missing required key desc"},
      {R"({"id":3,)" + ok + R"(,"foo":1})", R"({"id":3,"sort":2,"desc":true,"limit":10,"metric":null})"},
      {R"({"id":3,)" + ok + R"(,"metric":"alloc"})",
       R"({"id":3,"sort":2,"desc":true,"limit":10,"metric":"alloc"})"},
      {R"({"id":3,)" + ok + R"(,"metric":null})",
       R"({"id":3,"sort":2,"desc":true,"limit":10,"metric":null})"},
      {R"({"id":"3",)" + ok + "}",
       R"(invalid args `id` for command `children`: invalid type: string "3", expected u32)"},
      {R"({"id":-1,)" + ok + "}",
       "invalid args `id` for command `children`: invalid value: integer `-1`, expected u32"},
      {R"({"id":4294967296,)" + ok + "}",
       "invalid args `id` for command `children`: invalid value: integer `4294967296`, expected u32"},
      {R"({"id":4294967295,)" + ok + "}",
       R"({"id":4294967295,"sort":2,"desc":true,"limit":10,"metric":null})"},
      {R"({"id":1.5,)" + ok + "}",
       "invalid args `id` for command `children`: invalid type: floating point `1.5`, expected u32"},
      {R"({"id":2.0,)" + ok + "}",
       "invalid args `id` for command `children`: invalid type: floating point `2.0`, expected u32"},
      {R"({"id":null,)" + ok + "}",
       "invalid args `id` for command `children`: invalid type: null, expected u32"},
      {R"({"id":3,"sort":"Size","desc":true,"offset":0,"limit":10})",
       "invalid args `sort` for command `children`: unknown variant `Size`, expected one of `size`, `alloc`, "
       "`name`, "
       "`files`, `dirs`, `mtime`"},
      {R"({"id":3,"sort":"name","desc":1,"offset":0,"limit":10})",
       "invalid args `desc` for command `children`: invalid type: integer `1`, expected a boolean"},
      {R"({"id":3,"sort":"name","desc":true,"offset":0,"limit":10,"metric":7})",
       "invalid args `metric` for command `children`: invalid type: integer `7`, expected a string"},
      {"[1,2]", "invalid args for command `children`: expected a JSON object"},
      {"not json", "invalid args for command `children`: expected a JSON object"},
  };
  // Each body goes through call, which also checks that exactly one reply arrives.
  for (const auto& c : cases) EXPECT_EQ(call(router, "children", c.body).body, c.reply) << c.body;
}

// An absent path and a null path both leave the inner optional empty, so both answer "none".
TEST_F(RouterTest, OptionalArgumentsMayBeAbsentOrNull) {
  ASSERT_TRUE(register_command(router, "restart_as_admin", [](const Args& a, CommandContext&) {
    auto path = a.opt<std::string>("path");
    if (!path) return reply_error(path.error());
    // *path tests the inner optional, and **path is the string itself.
    return reply_json(*path ? "\"" + **path + "\"" : "\"none\"");
  }));
  EXPECT_EQ(call(router, "restart_as_admin", "{}").body, "\"none\"");
  EXPECT_EQ(call(router, "restart_as_admin", R"({"path":null})").body, "\"none\"");
  EXPECT_EQ(call(router, "restart_as_admin", R"({"path":"/x"})").body, "\"/x\"");
}

// A list error names the list key and reports the element's value, as with -2. An object where a
// list is expected is reported as map against sequence.
TEST_F(RouterTest, ListsAndNestedValues) {
  ASSERT_TRUE(register_command(router, "set_tag", [](const Args& a, CommandContext&) {
    auto ids = a.get<std::vector<uint32_t>>("ids");
    if (!ids) return reply_error(ids.error());
    auto kind = a.get<uint8_t>("kind");
    if (!kind) return reply_error(kind.error());
    // The reply packs both values into one number: 3 ids and kind 2 give 3 * 1000 + 2 = 3002.
    return reply_json(std::to_string(ids->size() * 1000 + *kind));
  }));
  EXPECT_EQ(call(router, "set_tag", R"({"ids":[1,2,3],"kind":2})").body, "3002");
  EXPECT_EQ(call(router, "set_tag", R"({"ids":[1,-2],"kind":2})").body,
            "invalid args `ids` for command `set_tag`: invalid value: integer `-2`, expected u32");
  EXPECT_EQ(call(router, "set_tag", R"({"ids":{},"kind":2})").body,
            "invalid args `ids` for command `set_tag`: invalid type: map, expected a sequence");
  // The empty list is valid, so decoding moves on to kind, where 256 falls outside the u8 range of
  // 0 to 255.
  EXPECT_EQ(call(router, "set_tag", R"({"ids":[],"kind":256})").body,
            "invalid args `kind` for command `set_tag`: invalid value: integer `256`, expected u8");
}

// Each accepted call writes one stderr line ending in " ms [webview:level] message". Newline and
// carriage return inside the message are written as backslash escapes, so a message cannot start a
// new line that looks like another log entry. The call with no message key fails before anything
// is written.
TEST_F(RouterTest, LogFromWebviewWritesOneEscapedLine) {
  std::string out;
  Reply ok, missing, forged;
  {
    // The capture only holds stderr while it exists, so its text is read inside this block.
    test::StderrCapture capture;
    // These replies are read later without any waiting, so the test expects this command to answer
    // before dispatch returns.
    router.dispatch("log_from_webview", R"({"level":"warn","message":"hello"})", [&](Reply r) { ok = r; });
    router.dispatch("log_from_webview", R"({"level":"warn"})", [&](Reply r) { missing = r; });
    router.dispatch("log_from_webview", R"({"level":"error","message":"a\n  12 ms [data] forged\r"})",
                    [&](Reply r) { forged = r; });
    out = capture.text();
  }
  EXPECT_EQ(ok.kind, Reply::Kind::Json);
  EXPECT_EQ(ok.body, "null");
  EXPECT_EQ(missing.kind, Reply::Kind::Error);
  EXPECT_EQ(missing.body, "command log_from_webview missing required key message");
  auto first_end = out.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  EXPECT_TRUE(out.substr(0, first_end).ends_with(" ms [webview:warn] hello")) << out;
  EXPECT_TRUE(out.substr(first_end + 1).ends_with(" ms [webview:error] a\\n  12 ms [data] forged\\r\n"))
      << out;
  // Two lines: the warn line and the escaped error line. The call with no message wrote nothing.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
}

// The level must be a word of letters, so brackets that could fake a tag are refused. A message
// longer than kMaxLogMessageBytes is cut and ends with "… (N bytes, cut)", where N is the full
// length. Here N is kMaxLogMessageBytes + 10, and the expected 8202 implies a cap of 8192.
TEST_F(RouterTest, LogFromWebviewCapsTheLineAndTheLevel) {
  std::string out;
  Reply level, big;
  {
    test::StderrCapture capture;
    level = call(router, "log_from_webview", R"({"level":"warn] [x","message":"m"})");
    big = call(router, "log_from_webview",
               R"({"level":"info","message":")" + std::string(kMaxLogMessageBytes + 10, 'a') + "\"}");
    out = capture.text();
  }
  EXPECT_EQ(level.kind, Reply::Kind::Error);
  EXPECT_EQ(
      level.body,
      "invalid args `level` for command `log_from_webview`: invalid value: string \"warn] [x\", expected a "
      "word of letters");
  EXPECT_EQ(big.kind, Reply::Kind::Json);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  // Only the cut message plus a short prefix and suffix are written, so the line stays under the
  // cap plus 100 bytes.
  EXPECT_LT(out.size(), kMaxLogMessageBytes + 100);
  EXPECT_TRUE(out.ends_with("a… (8202 bytes, cut)\n")) << out.substr(out.size() - 60);
}

// Size and depth limits are checked before the handler runs, and ran proves it never ran. The deep
// body is not even balanced JSON, yet the depth error is what comes back, so depth is reported
// ahead of the syntax error.
TEST_F(RouterTest, OversizedOrDeepBodiesNeverReachTheHandler) {
  bool ran = false;
  ASSERT_TRUE(register_command(router, "children", [&](const Args&, CommandContext&) {
    ran = true;
    return reply_null();
  }));
  // kMaxBodyBytes spaces plus the surrounding JSON push the body past the size limit.
  Reply big = call(router, "children", "{\"id\":0,\"pad\":\"" + std::string(kMaxBodyBytes, ' ') + "\"}");
  EXPECT_EQ(big.kind, Reply::Kind::Error);
  EXPECT_TRUE(big.body.starts_with("invalid args for command `children`: the body is ")) << big.body;
  Reply deep = call(router, "children", "{\"id\":0,\"x\":" + std::string(100, '{') + "}");
  EXPECT_EQ(deep.body, "invalid args for command `children`: values nested deeper than 64 levels");
  EXPECT_FALSE(ran);
  // A name echoed back is cut too.
  Reply unknown = call(router, std::string(1000, 'z'), "{}");
  // A name missing from the table answers "not found", unlike "not available yet" for a table name
  // without a handler. The echo keeps kEchoBytes characters and adds an ellipsis.
  EXPECT_EQ(unknown.body, "command " + std::string(kEchoBytes, 'z') + "… not found");
}

// The handler runs away from the dispatching thread. While one handler blocks on the gate, another
// command still gets its answer.
TEST_F(RouterTest, NeverBlocksOnASlowCommand) {
  std::promise<void> release;
  // A shared_future can be copied into the handler, and the gate stays closed until the fast
  // command has answered.
  std::shared_future<void> gate = release.get_future().share();
  ASSERT_TRUE(register_command(router, "broken_status", [gate](const Args&, CommandContext&) {
    gate.wait();
    return reply_json("{\"slow\":true}");
  }));
  ASSERT_TRUE(register_command(router, "dupes_status",
                               [](const Args&, CommandContext&) { return reply_json("{\"fast\":true}"); }));
  std::promise<Reply> slow;
  auto slow_reply = slow.get_future();
  EXPECT_TRUE(router.dispatch("broken_status", "{}", [&](Reply r) { slow.set_value(std::move(r)); }));
  // dispatch returned although the command is still waiting; others are answered meanwhile.
  EXPECT_EQ(slow_reply.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(call(router, "dupes_status", "{}").body, "{\"fast\":true}");
  EXPECT_EQ(slow_reply.wait_for(0ms), std::future_status::timeout);
  // Opening the gate lets the blocked handler return, and its reply then arrives through the saved
  // callback.
  release.set_value();
  ASSERT_EQ(slow_reply.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(slow_reply.get().body, "{\"slow\":true}");
}

// Pool::Blocking picks which pool runs the handler. The context gives it the dispatched name and
// the router's AppState.
TEST_F(RouterTest, BlockingPoolAndStateReachTheHandler) {
  ASSERT_TRUE(register_command(
      router, "cancel_scan",
      [](const Args&, CommandContext& ctx) {
        if (ctx.command != "cancel_scan") return reply_error("wrong name");
        // With no scan installed, cancel_current_scan returns false and the handler answers
        // kNoScanText.
        if (!cancel_current_scan(ctx.state)) return reply_error(std::string(kNoScanText));
        return reply_null();
      },
      Pool::Blocking));
  EXPECT_EQ(call(router, "cancel_scan", "{}").body, "尚未掃描");
  // Installs a fresh ScanShared under a new id from take_scan_id, so the next cancel has a session
  // whose cancelled flag it can set.
  install_scan(state, {std::make_shared<ScanShared>(), take_scan_id(state)});
  EXPECT_EQ(call(router, "cancel_scan", "{}").body, "null");
  EXPECT_TRUE(current_session(state)->shared->cancelled.load());
}

// An exception thrown by a handler becomes an error reply for that one call, and the router keeps
// serving, as the next call shows.
TEST_F(RouterTest, AFailingHandlerAnswersOnlyItsCall) {
  ASSERT_TRUE(register_command(
      router, "trend", [](const Args&, CommandContext&) -> Reply { throw std::runtime_error("boom"); }));
  Reply r = call(router, "trend", "{}");
  EXPECT_EQ(r.kind, Reply::Kind::Error);
  EXPECT_EQ(r.body, "command trend failed: boom");
  EXPECT_EQ(call(router, "about", "{}").body, "command about is not available yet");
}

// NaN and infinity are written as null, whole doubles keep ".0", and json_entry_value inserts raw
// JSON text. Invalid UTF-8 becomes U+FFFD, and nullopt becomes null. Keys are not deduplicated, as
// the two elapsedMs entries show.
TEST(JsonWriter, ReplyEntries) {
  JsonObjectWriter o;
  elapsed_ms_field(o, std::nullopt);
  json_entry_f64(o, "ratio", NAN);
  json_entry_f64(o, "zero", 0.0);
  json_entry_f64(o, "size", 100.0);
  json_entry_value(o, "rows", "[1,2]");
  json_entry_null(o, "none");
  json_entry_str(o, "name", "a\"b\n\xff");
  json_entry_text(o, "maybe", std::nullopt);
  json_entry_i64(o, "delta", -5);
  EXPECT_EQ(std::move(o).finish(),
            "{\"elapsedMs\":null,\"ratio\":null,\"zero\":0.0,\"size\":100.0,\"rows\":[1,2],\"none\":null,"
            "\"name\":\"a\\\"b\\n\xef\xbf\xbd\",\"maybe\":null,\"delta\":-5}");
  JsonObjectWriter job;
  elapsed_ms_field(job, 12.5);
  elapsed_ms_field(job, INFINITY);
  EXPECT_EQ(std::move(job).finish(), R"({"elapsedMs":12.5,"elapsedMs":null})");
}

// A value is written as its dumped JSON document would be: bad UTF-8 as U+FFFD per maximal invalid
// piece, control characters escaped.
TEST(JsonWriter, StringEntryMatchesADumpedString) {
  // Each string is compared with json_dump, so the writer and the JSON library must agree on
  // escapes and on where replacement characters go.
  std::vector<std::string> cases = {
      "plain",
      "a\"b\\c/",
      std::string("nul\0x", 5),
      "\x01\x1f\x7f\b\t\n\f\r",
      "bad\xff.bin",
      "\xfe\xff",
      "\x80\xbf",
      "\xc0\x80",
      "\xc3",
      "\xc3\xa9\xc3",
      "\xe2\x82",
      "\xe2\x82x",
      "\xe0\x80\x80",
      "\xe0\xa0",
      "\xed\xa0\x80z",
      "\xed\xbf\xbf",
      "\xef\xbf\xbd",
      "\xf0\x9f\x98",
      "\xf0\x9f\x98\x80",
      "\xf0\x8f\x80\x80",
      "\xf4\x8f\xbf\xbf",
      "\xf4\x90\x80\x80",
      "\xf5\x80",
      "\xf8\x88\x80\x80\x80",
      "\xe6\x96\xe6\x96\x87",
      "x\xf0\x90\x80y",
      "caf\xc3\xa9 \xe6\x96\x87",
  };
  // Every pair of bytes between two letters as well.
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) cases.push_back({'<', static_cast<char>(a), static_cast<char>(b), '>'});
  // Every mismatch is counted, but only the first five are printed, because the 256 * 256 = 65536
  // pair cases could flood the output.
  size_t wrong = 0;
  for (const std::string& v : cases) {
    JsonObjectWriter o;
    json_entry_str(o, "k", v);
    const std::string want = "{\"k\":" + json_dump(Json(v)) + "}";
    const std::string got = std::move(o).finish();
    if (got != want && ++wrong <= 5)
      ADD_FAILURE() << testing::PrintToString(v) << ": " << got << " != " << want;
  }
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace kv::app
