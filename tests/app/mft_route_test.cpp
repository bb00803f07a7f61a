// The fast scan route end to end: start_scan of an ntfs-3g mount point reads the volume's table, and a
// damaged table falls back to the walk.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/commands/registry.h"
#include "app/router.h"
#include "app/scanthread.h"
#include "app/state.h"
#include "app/support.h"
#include "core/scan/mft.h"
#include "fixtures/ntfs_image.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Keeps only the newest scan-progress payload for each scanId. Each event overwrites the last one,
// so once the scan threads are idle the map holds a scan's final figures. The mutex guards the map
// because scan() reads it while events arrive from the app's threads.
struct LastEvents : EventSink {
  std::mutex lock;
  std::map<uint64_t, json> last;
  void emit(std::string_view event, std::string_view text) override {
    if (event != "scan-progress") return;
    json j = json::parse(text);
    std::lock_guard g(lock);
    last[j["scanId"].get<uint64_t>()] = j;
  }
};

class MftRoute : public ::testing::Test {
 protected:
  // When the shared NTFS image fixture can't be built, each test is skipped with the fixture's
  // reason. The variables point app data at a temp folder, enable test hooks and pretend
  // elevation; elevation decides the route, since switching it off in the first test gives a walk.
  void SetUp() override {
    std::string why;
    image = test::shared_ntfs_image(&why);
    if (!image) GTEST_SKIP() << why;
    env.set("KORVELUND_DATA_DIR", data.path());
    env.set("KORVELUND_TEST_HOOKS", "1");
    env.set("KORVELUND_TEST_ELEVATED", "1");
    register_all_commands(router);
  }
  // Each test must leave no scan thread running; the wait allows up to 60 s.
  void TearDown() override { EXPECT_TRUE(wait_scan_threads_idle(60s)); }

  // The final progress event of a scan of `path`.
  json scan(const std::string& path) {
    std::promise<Reply> p;
    auto f = p.get_future();
    // dispatch answers through a callback, and the promise turns that into a blocking call.
    // f.get() waits for the reply even after a timed-out check, so the callback never outlives p.
    router.dispatch("start_scan", json{{"path", path}}.dump(), [&](Reply r) { p.set_value(std::move(r)); });
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    Reply r = f.get();
    EXPECT_EQ(r.kind, Reply::Kind::Json) << r.body;
    // The reply carries the scanId while the scan may still be running, so the scan threads must
    // go idle before the last progress event is read as final.
    EXPECT_TRUE(wait_scan_threads_idle(60s));
    std::lock_guard g(events.lock);
    return events.last[json::parse(r.body)["scanId"].get<uint64_t>()];
  }

  std::optional<test::NtfsImage> image;
  test::EnvGuard env;
  test::TempDir data;
  LastEvents events;
  AppState state;
  // Router is built from state and &events, so both are declared above it; members are constructed
  // in declaration order.
  Router router{state, AppHandle{&events, {}}, RouterThreads{2, 2}};
};

TEST_F(MftRoute, AMountPointIsReadThroughItsTable) {
  std::string why;
  auto mnt = test::NtfsMount::mount(image->image, &why);
  if (!mnt) GTEST_SKIP() << why;
  test::StderrCapture err;
  json fast = scan(mnt->path());
  EXPECT_EQ(fast["mode"], "mft");
  EXPECT_EQ(fast["done"], true);
  // The captured log must show the table line and must not contain the fallback message.
  EXPECT_NE(err.text().find("[scan] MFT: "), std::string::npos) << err.text();
  EXPECT_EQ(err.text().find("MFT unavailable"), std::string::npos) << err.text();

  env.set("KORVELUND_TEST_ELEVATED", "0");
  json walked = scan(mnt->path());
  EXPECT_EQ(walked["mode"], "walk");
  // The link to a folder is a file to the table and a folder to the walk.
  EXPECT_EQ(fast["files"], walked["files"].get<uint64_t>() + 1);
  EXPECT_EQ(fast["dirs"].get<uint64_t>() + 1, walked["dirs"]);

  // A folder below the mount point takes the route only when asked.
  env.set("KORVELUND_TEST_ELEVATED", "1");
  // Below a mount point the walk is used even when elevated, until state.launch.mft asks for the
  // table; then docs is read through it and holds 3 files.
  EXPECT_EQ(scan(mnt->path() + "/docs")["mode"], "walk");
  state.launch.mft = true;
  json docs = scan(mnt->path() + "/docs");
  EXPECT_EQ(docs["mode"], "mft");
  EXPECT_EQ(docs["files"], 3);
}

// Disk offset of record n of the table.
uint64_t record_offset(const MftVolume& v, uint64_t n) {
  // Record n starts n × bytes_per_record bytes into the table. The runs are walked in order,
  // subtracting each run's byte length until the position falls inside one, whose lcn then places
  // it on disk. For example, with 1024-byte records, 4096-byte clusters and runs {lcn 100, len 2},
  // {lcn 500, len 4}, record 9 gives pos 9216, past the first run's 8192 bytes. That leaves 1024
  // into the second run, so the result is 500 × 4096 + 1024. It returns 0 when n lies past every
  // run.
  uint64_t pos = n * v.bytes_per_record;
  for (const DataRun& r : v.runs) {
    const uint64_t bytes = r.length * v.bytes_per_cluster;
    if (pos < bytes) return r.lcn * v.bytes_per_cluster + pos;
    pos -= bytes;
  }
  return 0;
}

// Reads exactly 1024 bytes of one record at construction; the edits happen in raw, and save writes
// the same 1024 bytes back to the same offset.
struct RawRecord {
  std::fstream& file;
  uint64_t offset;
  std::vector<char> raw = std::vector<char>(1024);
  RawRecord(std::fstream& f, uint64_t off) : file(f), offset(off) {
    file.seekg(static_cast<std::streamoff>(offset));
    file.read(raw.data(), 1024);
  }
  // Byte offsets of the parent fields of the record's names.
  std::vector<size_t> name_parents() const {
    // The fixup runs on a copy, so raw keeps the on-disk bytes for save. Offsets found in the copy
    // still hold in raw, because fixup changes only the last two bytes of each 512-byte sector.
    std::vector<uint8_t> fixed(raw.begin(), raw.end());
    EXPECT_TRUE(mft_fixup(fixed.data(), fixed.size(), 512));
    std::vector<size_t> out;
    uint16_t off;
    // At 0x14 the record header holds the offset of the first attribute, and each attribute starts
    // with a 4-byte type and a 4-byte length. For type 0x30, the file name, the word at 0x14 of
    // the attribute gives where its value begins, and the parent reference is that value's first 8
    // bytes. The walk stops at the 0xFFFFFFFF end marker or at a zero length.
    std::memcpy(&off, fixed.data() + 0x14, 2);
    while (off + 24 < fixed.size()) {
      uint32_t type, len;
      std::memcpy(&type, fixed.data() + off, 4);
      std::memcpy(&len, fixed.data() + off + 4, 4);
      if (type == 0xFFFFFFFF || len == 0) break;
      if (type == 0x30) {
        uint16_t value;
        std::memcpy(&value, fixed.data() + off + 0x14, 2);
        out.push_back(off + value);
      }
      off = static_cast<uint16_t>(off + len);
    }
    return out;
  }
  uint64_t parent_at(size_t at) const {
    uint64_t v;
    std::memcpy(&v, raw.data() + at, 8);
    // The low 48 bits of a reference are the record number; set_parent replaces only these and
    // keeps the top 16 bits.
    return v & 0xFFFFFFFFFFFFull;
  }
  void set_parent(size_t at, uint64_t record) {
    // Only fields that start before byte 502 of their sector are edited, which keeps all 8 bytes
    // clear of the sector's last two bytes, the ones fixup rewrites.
    ASSERT_TRUE(at % 512 < 502) << "the field would cross a sector's protected bytes";
    uint64_t v;
    std::memcpy(&v, raw.data() + at, 8);
    v = (v & ~0xFFFFFFFFFFFFull) | record;
    std::memcpy(raw.data() + at, &v, 8);
  }
  void save() {
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(raw.data(), 1024);
  }
};

// The hard-linked report becomes a folder that holds level0, and one of its names moves into level3,
// which lies below level0: the parent links loop.
TEST_F(MftRoute, ParentLinksThatLoopFallBackToTheWalk) {
  const std::string copy = data / "looped.img";
  // The edits go to a sparse copy so the shared image stays intact for the other tests.
  ASSERT_EQ(std::system(("cp --sparse=always '" + image->image + "' '" + copy + "'").c_str()), 0);
  auto record_of = [&](const std::string& path) {
    for (const auto& e : image->entries)
      if (e.path == path) return e.record;
    ADD_FAILURE() << path;
    return uint64_t{0};
  };
  const uint64_t report = record_of("docs/report.pdf"), other = record_of("other");
  const uint64_t level0 = record_of("level0"), level3 = record_of("level0/level1/level2/level3");
  {
    auto vol = mft_open(copy);
    ASSERT_TRUE(vol) << vol.error();
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    RawRecord r(f, record_offset(*vol, report));
    // 0x16 is the record header's flags word; setting bit 0x02 makes the report record a folder.
    r.raw[0x16] |= 0x02;
    bool moved = false;
    for (size_t at : r.name_parents()) {
      // Only the name whose parent is `other` is moved under level3; the other names keep their
      // parents.
      if (r.parent_at(at) == other) {
        r.set_parent(at, level3);
        moved = true;
      }
    }
    ASSERT_TRUE(moved);
    r.save();
    RawRecord l0(f, record_offset(*vol, level0));
    // Every name of level0 now points at report, and report has a name under level3, so report,
    // level0 and on down to level3 form a cycle.
    for (size_t at : l0.name_parents()) l0.set_parent(at, report);
    l0.save();
  }
  std::string why;
  auto mnt = test::NtfsMount::mount(copy, &why);
  if (!mnt) GTEST_SKIP() << why;
  test::StderrCapture err;
  json last = scan(mnt->path());
  EXPECT_EQ(last["done"], true);
  // The fallback still reads the whole volume, and the log names the loop that stopped the table
  // route.
  EXPECT_GT(last["files"].get<uint64_t>(), 3000u) << "the walk still reads the volume";
  EXPECT_NE(err.text().find("MFT unavailable (MFT 的資料夾連結有迴圈（紀錄 "), std::string::npos)
      << err.text();
}

// A plain temp folder is walked, and nothing about MFT is logged.
TEST_F(MftRoute, AFolderOffAnyNtfsVolumeIsWalked) {
  test::TempDir plain;
  test::write_text(plain / "a.txt", "abc");
  state.launch.mft = true;  // asked for, but the folder's volume has no table to read
  test::StderrCapture err;
  json last = scan(plain.path());
  EXPECT_EQ(last["mode"], "walk");
  EXPECT_EQ(last["files"], 1);
  EXPECT_EQ(err.text().find("MFT"), std::string::npos) << err.text();
}

}  // namespace
}  // namespace kv::app
