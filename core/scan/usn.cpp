/*
 * Reads the NTFS change journal straight from the volume and maps its records onto a scanned tree.
 * find_journal locates $UsnJrnl under $Extend in the merged tables and gathers its $J runs and its
 * $Max from the base and extension records; NtfsJournal then serves windows of $J through the
 * UsnSource read call. read_usn_since repeats read calls, each answer starting with the next
 * position, and parse_usn_records keeps the records that pass the window's filters.
 * usn_recent_changes joins those changes to tree nodes by file reference, and usn_reason_text
 * labels a node's combined reasons.
 */
#include "core/scan/usn.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "core/base/le.h"
#include "core/base/wtf8.h"
#include "core/scan/mftread.h"
#include "core/scan/volumes.h"

namespace kv {

namespace {

// The smallest record length accepted; a shorter length field is read as page padding by the
// packer and ends the walk in the parser.
constexpr size_t kFixedPart = 60;
constexpr uint64_t kJournalPage = 4096;
// The size of each read request in read_usn_since; its first 8 bytes carry the next position.
constexpr size_t kReadBuffer = 65536;

// Unpaired surrogates become U+FFFD, as display text wants.
std::string utf16_text(const uint8_t* p, size_t units) {
  // Units are read two bytes at a time with rd16, so p need not be aligned.
  std::u16string u(units, u'\0');
  for (size_t i = 0; i < units; ++i) u[i] = static_cast<char16_t>(rd16(p + 2 * i));
  std::string out;
  utf16_push_lossy(out, u);
  return out;
}

// The journal of one NTFS volume: $UsnJrnl:$J mapped through its runs, records handed out as the
// volume's own read request would, without the zero padding at the end of each journal page.
class NtfsJournal : public UsnSource {
 public:
  NtfsJournal(MftVolume vol, std::vector<DataRun> runs, uint64_t size, UsnJournalInfo info, std::string where)
      : vol_(std::move(vol)), runs_(std::move(runs)), size_(size), info_(info), where_(std::move(where)) {}

  std::expected<UsnJournalInfo, std::string> query() override { return info_; }

  // Fills buf with the next position as an 8-byte int64, followed by whole records packed back to
  // back, and returns the bytes used including those 8. The window is at most cap - 8 bytes and
  // stops at the end of the stream; at or past that end it is empty, so only the header comes
  // back. Example: size 10000, start 9000 and cap 65536 give a 1000-byte window. A negative start
  // reads from 0.
  std::expected<size_t, std::string> read(int64_t start, uint64_t journal_id, uint8_t* buf,
                                          size_t cap) override {
    if (journal_id != info_.journal_id) return std::unexpected("the journal was recreated");
    if (cap < 8 + kFixedPart) return std::unexpected("buffer too small");
    const uint64_t from = start < 0 ? 0 : static_cast<uint64_t>(start);
    const uint64_t window = from >= size_ ? 0 : std::min<uint64_t>(cap - 8, size_ - from);
    std::vector<uint8_t> raw(window, 0);
    if (auto ok = read_stream(from, raw); !ok) return std::unexpected(std::move(ok.error()));
    const auto [pos, out] = usn_pack_records(raw.data(), raw.size(), from, buf + 8, cap - 8);
    const int64_t next = static_cast<int64_t>(from + pos);
    std::memcpy(buf, &next, 8);
    return out + 8;
  }

 private:
  // Copies the part of [from, from + raw.size()) that each run covers, the runs laying out the
  // stream in order with run_bytes each. Parts in runs that are not allocated stay zero. Example
  // with 4096-byte clusters: reading 4096 bytes from 8192 skips a first one-cluster run and reads
  // from a second two-cluster run at its lcn * 4096 + 4096.
  std::expected<void, std::string> read_stream(uint64_t from, std::vector<uint8_t>& raw) {
    const uint64_t cluster = vol_.bytes_per_cluster;
    uint64_t run_start = 0;
    for (const DataRun& r : runs_) {
      const uint64_t run_bytes = r.length * cluster;
      const uint64_t a = std::max(from, run_start), b = std::min(from + raw.size(), run_start + run_bytes);
      if (a < b && r.kind == RunKind::Allocated) {
        auto bytes =
            mft_read_at(vol_.handle, vol_.bytes_per_sector, r.lcn * cluster + (a - run_start), b - a);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        std::memcpy(raw.data() + (a - from), bytes->data(), bytes->size());
      }
      run_start += run_bytes;
      // Once a run reaches the end of the window, no later run can overlap it.
      if (run_start >= from + raw.size()) break;
    }
    return {};
  }

  MftVolume vol_;
  std::vector<DataRun> runs_;
  uint64_t size_;
  UsnJournalInfo info_;
  std::string where_;
};

}  // namespace

// Copies whole records from raw into out, back to back, and returns how far raw was consumed and
// how many bytes were written. The step in raw rounds each length up to a multiple of 8, so 90
// advances pos by 96 while out receives just 90. A record that crosses the end of raw or would
// overflow out stops the loop, so the next read starts at that record.
std::pair<size_t, size_t> usn_pack_records(const uint8_t* raw, size_t length, uint64_t from, uint8_t* out,
                                           size_t cap) {
  size_t pos = 0, used = 0;
  while (pos + kFixedPart <= length) {
    const uint32_t len = rd32(raw + pos);
    if (len < kFixedPart) {
      // The rest of a journal page is zeros: records go on at the next page.
      pos = static_cast<size_t>(((from + pos) / kJournalPage + 1) * kJournalPage - from);
      continue;
    }
    if (pos + len > length || used + len > cap) break;
    std::memcpy(out + used, raw + pos, len);
    used += len;
    pos += (len + 7) / 8 * 8;
  }
  // Nothing whole in a full window: step over it so that reading always moves on.
  if (pos == 0 && length > 0 && used == 0) pos = length;
  // A page jump can land past length, hence the cap.
  return {std::min(pos, length), used};
}

// Walks records back to back, as usn_pack_records writes them, stepping by each plain length. A
// length below kFixedPart or past the buffer ends the walk. Only records whose 16-bit field at
// offset 4 is 2 are read; others are stepped over.
void parse_usn_records(const uint8_t* bytes, size_t length, std::vector<UsnChange>& out,
                       const UsnWindow& window) {
  size_t pos = 0;
  // At least kFixedPart bytes must remain before a header is read; pos never passes length, so the
  // subtraction cannot wrap.
  while (length - pos > kFixedPart - 1) {
    const uint8_t* r = bytes + pos;
    const uint32_t len = rd32(r);
    if (len < kFixedPart || len > length - pos) break;
    if (rd16(r + 4) == 2) {
      const int64_t timestamp = static_cast<int64_t>(rd64(r + 32));
      const uint32_t attributes = rd32(r + 52);
      // Records older than window.since are dropped, and folder records too when files_only is
      // set.
      if (timestamp >= window.since && !(window.files_only && (attributes & USN_ATTR_DIRECTORY))) {
        UsnChange c;
        c.file_ref = rd64(r + 8);
        c.parent_ref = rd64(r + 16);
        c.usn = static_cast<int64_t>(rd64(r + 24));
        c.timestamp = timestamp;
        c.reason = rd32(r + 40);
        c.attributes = attributes;
        const size_t name_off = rd16(r + 58);
        // The name is clamped to the record: a name starting at or past its end stays empty, and
        // an odd byte count drops its last byte.
        const size_t name_end = std::min<size_t>(name_off + rd16(r + 56), len);
        if (name_off < name_end) c.name = utf16_text(r + name_off, (name_end - name_off) / 2);
        out.push_back(std::move(c));
      }
    }
    pos += len;
  }
}

// Reads until a call returns no more than its 8-byte header or fails to move past start; the first
// 8 bytes of each answer give the next start.
std::expected<std::vector<UsnChange>, std::string> read_usn_since(UsnSource& source, uint64_t journal_id,
                                                                  int64_t start, const UsnWindow& window) {
  std::vector<UsnChange> out;
  std::vector<uint8_t> buf(kReadBuffer, 0);
  while (true) {
    auto got = source.read(start, journal_id, buf.data(), buf.size());
    if (!got) return std::unexpected(fmt::format("讀取變更紀錄失敗：{}", got.error()));
    if (*got <= 8) return out;
    int64_t next;
    std::memcpy(&next, buf.data(), 8);
    // The min guards against a source that reports more bytes than the buffer holds.
    parse_usn_records(buf.data() + 8, std::min(*got, buf.size()) - 8, out, window);
    // A source that does not move forward would be read for ever.
    if (next <= start) return out;
    start = next;
  }
}

namespace {

struct JournalStreams {
  std::vector<DataRun> runs;
  uint64_t size = 0;
  UsnJournalInfo info;
};

// $UsnJrnl is the record named so in $Extend; its $Max holds the journal id and the oldest USN, the
// size of its $J the next USN.
std::expected<JournalStreams, std::string> find_journal(MftVolume& vol, const MftTables& t) {
  // The journal is the first in-use base record whose parent is record 11 and whose name is
  // $UsnJrnl.
  std::optional<uint32_t> journal;
  for (uint32_t r = 0; r < t.records.size() && !journal; ++r) {
    const MftRecordEntry& e = t.records[r];
    if ((e.flags & MFT_IN_USE) && !(e.flags & MFT_EXTENSION) && e.link == 11 &&
        name_ref_bytes(t.names, e.name) == "$UsnJrnl") {
      journal = r;
    }
  }
  if (!journal) return std::unexpected("這個磁碟沒有啟用變更紀錄");
  // The streams' pieces may sit in the record's extension records.
  std::vector<uint32_t> records{*journal};
  for (const auto& [base, ext] : t.extension_pairs)
    if (base == *journal) records.push_back(ext);
  NamedStream j, max;
  // A record that cannot be located, or whose update sequence fails, is skipped; a failed device
  // read ends the search.
  for (uint32_t r : records) {
    bool found = false;
    const uint64_t at = mft_record_offset(vol, r, found);
    if (!found) continue;
    auto bytes = mft_read_at(vol.handle, vol.bytes_per_sector, at, vol.bytes_per_record);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!mft_fixup(bytes->data(), bytes->size(), vol.bytes_per_sector)) continue;
    mft_named_stream(bytes->data(), bytes->size(), u"$J", j);
    mft_named_stream(bytes->data(), bytes->size(), u"$Max", max);
  }
  // $J must be stored in runs, and $Max must be resident with the 32 bytes that the two 8-byte
  // reads at 16 and 24 need.
  if (!j.found || j.is_resident || !max.found || max.resident.size() < 32) {
    return std::unexpected("這個磁碟沒有啟用變更紀錄");
  }
  JournalStreams out;
  out.runs = mft_run_list(j.pieces);
  // Runs that reach past the volume's clusters are refused before any read uses them.
  if (!mft_runs_fit(out.runs, vol.bytes_per_cluster, vol.total_clusters)) {
    return std::unexpected("變更紀錄的位置資料不合理");
  }
  out.size = j.size;
  out.info.journal_id = rd64(max.resident.data() + 16);
  out.info.first_usn = static_cast<int64_t>(rd64(max.resident.data() + 24));
  out.info.next_usn = static_cast<int64_t>(j.size);
  return out;
}

}  // namespace

// Any failure to find the journal gives nullopt, so a scan still succeeds on a volume without one.
std::optional<std::pair<uint64_t, int64_t>> usn_journal_position(MftVolume& vol, const MftTables& tables) {
  auto found = find_journal(vol, tables);
  if (!found) return std::nullopt;
  return std::make_pair(found->info.journal_id, found->info.next_usn);
}

std::expected<std::unique_ptr<UsnSource>, std::string> open_ntfs_journal(const std::string& path) {
  const std::string abs = normalise_path(path);
  const std::vector<MountEntry> mounts = current_mounts();
  const MountEntry* m = mount_of_path(mounts, abs);
  if (!m || m->root != "/" || is_network_fs(m->fs_type)) return std::unexpected("只支援本機磁碟");
  const std::string where = m->mount_point;
  auto unreadable = [&](const std::string& why) {
    return std::unexpected(fmt::format("無法讀取 {} 的變更紀錄：{}", where, why));
  };
  // Probing the volume first lets its own error text come back unchanged, before the table is
  // opened.
  if (auto probe = open_volume(where, false); !probe) return std::unexpected(std::move(probe.error()));
  auto vol = mft_open(where);
  if (!vol) return unreadable(vol.error());
  // A full table read with 4 threads, 8 MiB chunks and no progress report, used only to find the
  // journal's record.
  auto read = mft_read_parallel(*vol, 4, 8, nullptr);
  if (!read) return unreadable(read.error());
  auto streams = find_journal(*vol, read->first);
  if (!streams) return unreadable(streams.error());
  return std::make_unique<NtfsJournal>(std::move(*vol), std::move(streams->runs), streams->size,
                                       streams->info, where);
}

// Changes are joined to nodes by file reference, which needs file_refs parallel to nodes;
// otherwise the result is empty. Folder changes and those before since are ignored, and deletions
// are counted but not joined. Each other change whose node is present and not removed ORs its
// reason into that node's single row, so reasons 1 and 4 give 5. Rows end up sorted by node size,
// largest first.
UsnNodeChanges usn_recent_changes(const Tree& tree, const std::vector<UsnChange>& changes, int64_t since) {
  UsnNodeChanges out;
  if (tree.file_refs.size() != tree.nodes.size()) return out;
  std::unordered_map<uint64_t, uint32_t> by_ref;
  by_ref.reserve(tree.file_refs.size());
  for (uint32_t id = 0; id < tree.file_refs.size(); ++id)
    if (tree.file_refs[id] != 0) by_ref[tree.file_refs[id]] = id;
  std::unordered_map<uint32_t, size_t> row_of;
  for (const UsnChange& c : changes) {
    if (c.timestamp < since || (c.attributes & USN_ATTR_DIRECTORY)) continue;
    ++out.records;
    if (c.reason & USN_REASON_FILE_CREATE) ++out.created;
    if (c.reason & USN_REASON_FILE_DELETE) {
      ++out.deleted;
      continue;
    }
    auto it = by_ref.find(c.file_ref);
    if (it == by_ref.end() || tree.nodes[it->second].removed()) continue;
    auto [row, fresh] = row_of.emplace(it->second, out.rows.size());
    if (fresh) out.rows.emplace_back(it->second, 0);
    out.rows[row->second].second |= c.reason;
  }
  std::sort(out.rows.begin(), out.rows.end(), [&](const auto& a, const auto& b) {
    return tree.nodes[a.first].size > tree.nodes[b.first].size;
  });
  return out;
}

// Labels for the reason groups present, joined with '、'; when none matches, a generic label is
// returned.
std::string usn_reason_text(uint32_t reasons) {
  std::vector<const char*> parts;
  if (reasons & USN_REASON_FILE_CREATE) parts.push_back("新增");
  if (reasons & 0x7) parts.push_back("內容改變");
  if (reasons & 0x3000) parts.push_back("改名或搬動");
  if (parts.empty()) return "有變動";
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "、" : "") + std::string(parts[i]);
  return out;
}

// Example: 0 seconds gives the added constant alone, and each further second adds 10,000,000
// units.
int64_t unix_to_filetime(int64_t unix_seconds) {
  return unix_seconds * 10000000 + 116444736000000000;
}

}  // namespace kv
