/*
 * Explains why a whole-volume scan finds fewer bytes than the volume reports as used.
 * hidden_space_report accepts only a tree whose root is named exactly as the drive. It appends
 * items in a fixed order: restore points, denied folders, file-system space, the kFileRows entries
 * the tree holds, the hard-link double count and the trash. It then derives the gap and the
 * unexplained rest. hidden_space_json serializes the result, and volume_mft_bytes supplies an NTFS
 * figure from outside the tree.
 */
#include "core/views/hidden.h"

#include "core/base/json.h"
#include "core/scan/mft.h"

namespace kv {

namespace {

struct ItemText {
  const char* key;
  const char* title;
  const char* explain;
};

constexpr ItemText kRestore = {"restore", "系統還原點與陰影複製",
                               "Windows "
                               "的「還原點」和備份用的陰影複製存在這裡。一般權限讀不到它的大小；可以在「系統"
                               "保護」設定裡調整最多用多少空間。"};
constexpr ItemText kDenied = {"denied", "沒有權限讀取的資料夾",
                              "這些資料夾裡的檔案大小沒有算進來（例如其他使用者的資料、系統資料夾）。用系統管"
                              "理員身分重新開啟就看得到。"};
constexpr ItemText kFsNtfs = {"fs", "檔案系統自己的資料",
                              "NTFS 用來記錄每個檔案在哪裡的資料（$MFT 等），不會出現在任何資料夾裡。"};
constexpr ItemText kFsLinux = {
    "fs", "檔案系統自己的資料",
    "Linux 的檔案系統（例如 "
    "ext4）預設保留一部分空間給系統管理員，一般程式寫不進去，所以算在已用裡，但不會出現在任何資料夾裡。"};
constexpr ItemText kLinks = {"links", "同一份檔案的好幾個名字（硬連結）",
                             "Windows 元件存放區、pnpm、uv "
                             "這類工具讓同一份檔案出現在好幾個地方；掃描每個地方都算一次，所以「掃描找到」比"
                             "實際占用多這麼多（抽樣估計）。"};
constexpr ItemText kRecycle = {"recycle", "垃圾桶", "刪除的檔案先放在這裡，清空垃圾桶才會真正釋放空間。"};

// path is relative to the drive and is joined by below(); action is copied to the item, with ""
// meaning none.
struct FileRow {
  ItemText text;
  const char* path;
  const char* action;
};
constexpr FileRow kFileRows[] = {
    {{"hiberfil", "休眠檔（hiberfil.sys）",
      "讓電腦「休眠」時保存記憶體內容。不用休眠的話可以把它關掉，就會省下這些空間（要用系統管理員指令，本工具"
      "不代勞）。"},
     "hiberfil.sys",
     ""},
    {{"pagefile", "分頁檔（pagefile.sys）",
      "記憶體不夠時 Windows 暫放資料的地方，由 Windows 自動管理，不建議手動刪除。"},
     "pagefile.sys",
     ""},
    {{"swapfile", "交換檔（swapfile.sys）", "給「市集」App 用的暫存記憶體，由 Windows 自動管理。"},
     "swapfile.sys",
     ""},
    {{"winsxs", "Windows 元件存放區（WinSxS）",
      "更新和功能的備份。很多檔案和 C:\\Windows\\System32 "
      "是同一份（硬連結），所以這裡看起來比實際占用大。用「磁碟清理」→「清理系統檔」可以清掉舊的更新。"},
     "Windows/WinSxS",
     "cleanmgr"},
    {{"windows-old", "舊版 Windows（Windows.old）",
      "升級 Windows 後保留的上一版，讓你可以退回。確定不退回的話，可以在「儲存空間」設定裡刪除。"},
     "Windows.old",
     "storagesense"},
};

HiddenItem item(const ItemText& t) {
  HiddenItem it;
  it.key = t.key;
  it.title = t.title;
  it.explain = t.explain;
  return it;
}

// Allocated bytes when recorded; an alloc of 0 falls back to the logical size.
uint64_t node_bytes(const Node& n) {
  return n.alloc ? n.alloc : n.size;
}

// Joins a name under the mount point with exactly one slash: "C:" gives "C:/Windows.old" and "/"
// gives "/Windows.old".
std::string below(const std::string& drive, std::string_view name) {
  std::string p = drive;
  if (p.empty() || p.back() != '/') p += '/';
  return p.append(name);
}

// Removed nodes count as absent, so no item points at one.
std::optional<uint32_t> live_path(const Tree& tree, const std::string& path) {
  auto id = find_path(tree, path);
  if (id && tree.nodes[*id].removed()) return std::nullopt;
  return id;
}

}  // namespace

std::vector<uint32_t> denied_dirs(const Tree& tree, uint32_t first, uint32_t end,
                                  std::optional<uint32_t> skip) {
  std::vector<uint32_t> out;
  for (uint32_t id = first; id < end && id < tree.size(); ++id) {
    const Node& n = tree.nodes[id];
    if ((n.flags & FLAG_DENIED) && !n.removed() && id != skip) out.push_back(id);
  }
  return out;
}

std::optional<HiddenReport> hidden_space_report(const Tree& tree, const HiddenInputs& in) {
  if (tree.nodes.empty() || in.drive.empty() || node_name_bytes(tree, 0) != in.drive) return std::nullopt;
  HiddenReport r;
  r.drive = in.drive;
  r.used = in.used;
  r.scanned = node_bytes(tree.nodes[0]);
  r.double_counted = in.double_count;

  HiddenItem restore = item(kRestore);
  restore.id = live_path(tree, below(in.drive, "System Volume Information"));
  restore.needs_admin = true;
  restore.action = "protection";
  r.items.push_back(restore);

  HiddenItem denied = item(kDenied);
  // Every non-root id is checked. The restore folder is skipped so it is not reported twice. The
  // first denied id becomes the target, and count holds all of them.
  const auto ids = denied_dirs(tree, 1, tree.size(), restore.id);
  if (!ids.empty()) denied.id = ids.front();
  denied.count = ids.size();
  denied.needs_admin = true;
  r.items.push_back(denied);

  HiddenItem fs = item(in.ntfs ? kFsNtfs : kFsLinux);
  fs.size = in.fs;
  // True only when in.fs has no value; a known 0 does not ask for admin rights.
  fs.needs_admin = !in.fs;
  r.items.push_back(fs);

  // Missing or removed paths get no item. The others carry the node's scanned size and in_scan,
  // since those bytes already sit inside scanned.
  for (const FileRow& row : kFileRows) {
    auto id = live_path(tree, below(in.drive, row.path));
    if (!id) continue;
    HiddenItem it = item(row.text);
    it.size = node_bytes(tree.nodes[*id]);
    it.id = id;
    it.in_scan = true;
    it.action = row.action;
    r.items.push_back(it);
  }

  if (in.double_count && *in.double_count != 0) {
    HiddenItem links = item(kLinks);
    links.size = in.double_count;
    links.in_scan = true;
    r.items.push_back(links);
  }

  // Only when $Recycle.Bin is absent are trash_dirs tried, in order; the first live one wins.
  std::optional<uint32_t> bin = live_path(tree, below(in.drive, "$Recycle.Bin"));
  for (size_t i = 0; !bin && i < in.trash_dirs.size(); ++i) bin = live_path(tree, in.trash_dirs[i]);
  const uint64_t bin_bytes = in.recycle.value_or(0);
  // A failed query with a trash folder still lists the item, with size 0.
  if (bin_bytes != 0 || bin) {
    HiddenItem recycle = item(kRecycle);
    recycle.size = bin_bytes;  // the query's count, 0 when it failed; never the folder's scanned size
    recycle.id = bin;
    recycle.in_scan = true;
    recycle.action = "storagesense";
    r.items.push_back(recycle);
  }

  // Only items with in_scan false and a size add to explained. As built above, that is just the fs
  // item, since the restore and denied items never get a size.
  uint64_t explained = 0;
  for (const auto& it : r.items)
    if (!it.in_scan) explained += it.size.value_or(0);
  // gap = used + double count − scanned, computed unsigned. When scanned is larger the difference
  // wraps and the cast yields a negative gap. Example: used 100, double count 10 and scanned 80
  // give 30.
  r.gap = static_cast<int64_t>(r.used + in.double_count.value_or(0) - r.scanned);
  // Continuing the example with fs 2, unexplained is 28; an explained total larger than gap makes
  // it negative in the same way.
  r.unexplained = static_cast<int64_t>(static_cast<uint64_t>(r.gap) - explained);
  return r;
}

std::string hidden_space_json(const std::optional<HiddenReport>& report) {
  if (!report) return "null";
  OrderedJson items = OrderedJson::array();
  for (const auto& it : report->items) {
    OrderedJson o;
    o["key"] = it.key;
    o["title"] = it.title;
    o["explain"] = it.explain;
    o["size"] = json_opt(it.size);
    o["inScan"] = it.in_scan;
    o["action"] = it.action;
    o["needsAdmin"] = it.needs_admin;
    o["id"] = json_opt(it.id);
    o["count"] = it.count;
    items.push_back(std::move(o));
  }
  OrderedJson j;
  j["drive"] = report->drive;
  j["used"] = report->used;
  j["scanned"] = report->scanned;
  j["gap"] = report->gap;
  j["doubleCounted"] = json_opt(report->double_counted);
  j["items"] = std::move(items);
  j["unexplained"] = report->unexplained;
  return json_dump(j);
}

std::optional<uint64_t> volume_mft_bytes(const std::string& drive) {
  auto vol = mft_open(drive);
  if (!vol) return std::nullopt;
  return vol->initialized;
}

}  // namespace kv
