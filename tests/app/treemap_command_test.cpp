/*
 * Drives the treemap command through a Router that has every command registered, on a small scan
 * tree installed into AppState, and checks its replies. Each request is a JSON body passed to
 * dispatch, and the reply arrives on a callback that call() waits for through a promise. A byte
 * reply is an 8-byte header whose first four bytes hold the record count, followed by 48-byte
 * records that the helpers here read at fixed offsets. The tests compare replies with
 * treemap_layout and treemap_encode run directly, and read rectangles, node ids and highlight
 * bytes out of them. load() must run before any case that needs a scan.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <future>
#include <map>

#include "app/commands/registry.h"
#include "app/router.h"
#include "app/state.h"
#include "core/views/treemap.h"
#include "fixtures/small_tree.h"
#include "support.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;
using test::dir;
using test::file;

// Sends the body to the treemap command and waits up to ten seconds for the answer. The callback
// may run on a router thread, so the reply is handed back through a promise rather than a shared
// variable.
Reply call(Router& r, std::string body) {
  std::promise<Reply> p;
  auto f = p.get_future();
  r.dispatch("treemap", std::move(body), [&](Reply reply) { p.set_value(std::move(reply)); });
  EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
  return f.get();
}

// Copies four bytes at offset at into a float in host byte order. memcpy avoids a misaligned read,
// because records sit at any offset in the string. Nothing checks bounds, so callers must keep at
// + 4 within b.
float f32_at(const std::string& b, size_t at) {
  float v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
// Works like f32_at but reads the record count or a node id as an unsigned 32-bit value.
uint32_t u32_at(const std::string& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

class TreemapCommand : public ::testing::Test {
 protected:
  void SetUp() override { register_all_commands(router); }

  // Installs a fresh scan of /r. Under it, photos holds a.jpg (3000) and b.jpg (1000), and big.iso
  // (6000) sits beside photos, so the three files sum to 10000. The tree is also kept in the
  // fixture so tests can lay it out themselves and look up ids by name.
  void load() {
    auto shared = std::make_shared<ScanShared>();
    shared->root = "/r";
    shared->tree = test::build_tree(
        dir("/r", {dir("photos", {file("a.jpg", 3000), file("b.jpg", 1000)}), file("big.iso", 6000)}));
    tree = shared->tree;
    install_scan(state, {shared, take_scan_id(state)});
  }

  AppState state;
  // Members are built in declaration order, so state exists before the router is constructed from
  // it.
  Router router{state, AppHandle{}, RouterThreads{2, 2}};
  Tree tree;
};

TEST_F(TreemapCommand, RefusesBadRequests) {
  // With no scan installed, even a well-formed request gets the fixed error text.
  EXPECT_EQ(call(router, R"({"id":0,"width":100,"height":100})").body, "尚未掃描");
  load();
  struct {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"id":5,"width":100,"height":100})", "節點 5 不存在"},
      {R"({"id":0,"height":100})", "command treemap missing required key width"},
      {R"({"width":100,"height":100})", "command treemap missing required key id"},
      {R"({"id":0,"width":100,"height":100,"metric":"Size"})",
       "invalid args `metric` for command `treemap`: unknown variant `Size`, expected one of `size`, "
       "`alloc`, "
       "`files`"},
      {R"({"id":-1,"width":100,"height":100})", "invalid args `id` for command `treemap`: "},
      {R"({"id":0,"width":"100","height":100})", "invalid args `width` for command `treemap`: "},
      {R"({"id":0,"width":100,"height":null})", "invalid args `height` for command `treemap`: "},
  };
  // Only the prefix of each message is compared, because the parser's detail after the key name,
  // as for an id of -1 or a quoted width, is left open.
  for (const auto& c : cases) {
    Reply r = call(router, c.body);
    EXPECT_EQ(r.kind, Reply::Kind::Error) << c.body;
    EXPECT_TRUE(r.body.starts_with(c.want)) << c.body << " -> " << r.body;
  }
}

TEST_F(TreemapCommand, AnswersTheEncodedLayout) {
  load();
  // null stands for an absent metric and must lay out like size. The other metrics are written as
  // quoted JSON strings.
  for (const char* metric : {"null", "\"size\"", "\"alloc\"", "\"files\""}) {
    SCOPED_TRACE(metric);
    Reply r = call(router, fmt::format(R"({{"id":0,"width":300,"height":200,"metric":{}}})", metric));
    ASSERT_EQ(r.kind, Reply::Kind::Bytes);
    TreemapSettings st;
    // Strips the quotes before metric_from. For "alloc" with its quotes, strlen is 7, so the copy
    // starts at metric + 1 with length 5 and gives alloc.
    st.metric = std::string_view(metric) == "null"
                    ? Metric::Size
                    : *metric_from(std::string(metric + 1, strlen(metric) - 2));
    TreemapOut out;
    // Lays out node 0 in a 300 by 200 area from 0,0, with default settings apart from the metric.
    // The bytes only match if the command lays out with these same arguments.
    treemap_layout(tree, 0, 0, 0, 300, 200, 0, st, nullptr, out);
    ASSERT_FALSE(out.rects.empty());
    EXPECT_EQ(r.body, treemap_encode(out.rects, out.names));
  }
}

// hl byte of every record, by node id (record offsets: id at 16, kind at 30, hl at 44).
std::map<uint32_t, uint8_t> hl_by_id(const std::string& body, bool* merged_zero = nullptr) {
  std::map<uint32_t, uint8_t> out;
  // The count is the header's first u32. Records start after the 8-byte header at 48 bytes each,
  // so record 2 begins at 8 + 96 = 104.
  const uint32_t n = u32_at(body, 0);
  for (uint32_t i = 0; i < n; ++i) {
    const size_t at = 8 + 48 * i;
    const uint8_t hl = static_cast<uint8_t>(body[at + 44]);
    // A merged record has no single node id. Only its hl byte is passed out through merged_zero,
    // and if several merged records appear, the last one decides.
    if (static_cast<uint8_t>(body[at + 30]) == TM_MERGED) {
      if (merged_zero) *merged_zero = hl == 0;
      continue;
    }
    // If an id repeats, the later record overwrites the earlier entry.
    out[u32_at(body, at + 16)] = hl;
  }
  return out;
}

TEST_F(TreemapCommand, AFilterShadesWhatDoesNotMatchAndIsCached) {
  test::StderrCapture err;
  load();
  // photos holds both .jpg files, so it is fully lit at 255. big.iso matches nothing and gets 0.
  const uint32_t photos = test::id_named(tree, "photos"), iso = test::id_named(tree, "big.iso");
  const char* req = R"({"id":0,"width":300,"height":200,"filter":{"text":"jpg"}})";
  Reply r = call(router, req);
  ASSERT_EQ(r.kind, Reply::Kind::Bytes);
  auto hl = hl_by_id(r.body);
  EXPECT_EQ(hl.at(photos), 255);
  EXPECT_EQ(hl.at(iso), 0);
  // The same request must return identical bytes. The log count below shows this repeat is
  // answered without searching again.
  EXPECT_EQ(call(router, req).body, r.body);
  // Another limit is another key: searched again, same shading.
  EXPECT_EQ(call(router, R"({"id":0,"width":300,"height":200,"filter":{"text":"jpg","limit":3}})").body,
            r.body);
  // No hits: 0 everywhere.
  for (auto [id, b] :
       hl_by_id(call(router, R"({"id":0,"width":300,"height":200,"filter":["nothing"]})").body))
    EXPECT_EQ(b, 0) << id;
  // A malformed filter and an id out of range fail before any search.
  EXPECT_EQ(call(router, R"({"id":0,"width":300,"height":200,"filter":"x"})").body,
            "invalid args `filter` for command `treemap`: invalid type: string \"x\", expected struct Query");
  EXPECT_EQ(call(router, R"({"id":9,"width":300,"height":200,"filter":{"text":"zzz"}})").body,
            "節點 9 不存在");
  // Exactly three [filter] lines are expected: the first search, the search with limit 3, and the
  // search with no hits. The repeated request, the malformed filter and the bad id add none.
  const std::string log = err.text();
  size_t lines = 0;
  for (size_t at = log.find("[filter]"); at != std::string::npos; at = log.find("[filter]", at + 1)) ++lines;
  EXPECT_EQ(lines, 3u) << log;
  // The 2 items are a.jpg and b.jpg, the files whose names contain jpg.
  EXPECT_NE(log.find("[filter] treemap highlight: 2 items in "), std::string::npos) << log;
}

TEST_F(TreemapCommand, AOneByteHitInABigFolderStillShows) {
  auto shared = std::make_shared<ScanShared>();
  shared->root = "/m";
  shared->tree =
      test::build_tree(dir("/m", {dir("d", {file("hit.x", 1), file("rest", 999'999)}), file("o", 5)}));
  install_scan(state, {shared, take_scan_id(state)});
  Reply r = call(router, R"({"id":0,"width":300,"height":200,"filter":{"exts":["x"]}})");
  // hit.x is 1 byte out of d's 1,000,000. Scaled to 255 that share is about 0.000255 and would
  // round to 0, yet d must still get the lowest visible shade, 1.
  EXPECT_EQ(hl_by_id(r.body).at(test::id_named(shared->tree, "d")), 1);
}

TEST_F(TreemapCommand, EmptyAreasAndFilesGiveTheBareHeader) {
  load();
  const std::string empty(8, '\0');
  // A width of 0.5 or a negative height yields no rectangles. The reply is only the 8-byte header
  // of zeros, with a count of 0.
  EXPECT_EQ(call(router, R"({"id":0,"width":0.5,"height":100})").body, empty);
  EXPECT_EQ(call(router, R"({"id":0,"width":100,"height":-3})").body, empty);
  EXPECT_EQ(u32_at(call(router, R"({"id":1,"width":100,"height":100,"metric":"size"})").body, 0), 2u);
  uint32_t iso = test::id_named(tree, "big.iso");
  // A file node has nothing inside it to lay out, so it also gives the bare header.
  EXPECT_EQ(call(router, fmt::format(R"({{"id":{},"width":100,"height":100}})", iso)).body, empty);
}

TEST_F(TreemapCommand, AHugeAreaIsClampedBeforeTheLayout) {
  load();
  // 1e300 does not even fit in a float.
  Reply r = call(router, R"({"id":0,"width":1e300,"height":1e9})");
  ASSERT_EQ(r.kind, Reply::Kind::Bytes);
  uint32_t n = u32_at(r.body, 0);
  ASSERT_GT(n, 0u);
  float right = 0, bottom = 0;
  for (uint32_t i = 0; i < n; ++i) {
    size_t at = 8 + 48 * i;
    // Each record begins with x, y, width and height as floats, so the farthest right and bottom
    // edges show the size of the area that was actually laid out.
    right = std::max(right, f32_at(r.body, at) + f32_at(r.body, at + 8));
    bottom = std::max(bottom, f32_at(r.body, at + 4) + f32_at(r.body, at + 12));
  }
  // Both sides must have been cut to TREEMAP_MAX_SIDE, whatever the requested size.
  EXPECT_NEAR(right, TREEMAP_MAX_SIDE, 0.01);
  EXPECT_NEAR(bottom, TREEMAP_MAX_SIDE, 0.01);
}

}  // namespace
}  // namespace kv::app
