// The NTFS change journal: decoding USN_RECORD_V2 buffers, the read loop over a journal source, the
// Linux source that reads $Extend\$UsnJrnl:$J through the master-file-table reader, and the mapping of
// changes onto a tree read from that table.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/model/tree.h"

namespace kv {

struct UsnJournalInfo {
  uint64_t journal_id = 0;
  int64_t first_usn = 0;
  int64_t next_usn = 0;
};

struct UsnChange {
  std::string name;
  uint64_t file_ref = 0;
  uint64_t parent_ref = 0;
  int64_t usn = 0;
  int64_t timestamp = 0;  // FILETIME
  uint32_t reason = 0;
  uint32_t attributes = 0;
};

inline constexpr uint32_t USN_REASON_FILE_CREATE = 0x100;
inline constexpr uint32_t USN_REASON_FILE_DELETE = 0x200;
inline constexpr uint32_t USN_ATTR_DIRECTORY = 0x10;

// Which records are kept while decoding: those at or after `since` (FILETIME) about files.
struct UsnWindow {
  int64_t since = INT64_MIN;
  bool files_only = false;
};

// Decodes the records of one read (without its leading 8-byte next USN) and appends those inside the
// window. Versions other than 2 are skipped; a name that lies outside its record is empty.
void parse_usn_records(const uint8_t* bytes, size_t length, std::vector<UsnChange>& out,
                       const UsnWindow& window = {});

// Where journal records come from: the volume's own journal, or a fixture.
class UsnSource {
 public:
  virtual ~UsnSource() = default;
  virtual std::expected<UsnJournalInfo, std::string> query() = 0;
  // Fills `buf` as FSCTL_READ_USN_JOURNAL does: the next start USN in the first 8 bytes, then whole
  // records. 8 bytes or fewer: the end. Errors are the system's text.
  virtual std::expected<size_t, std::string> read(int64_t start, uint64_t journal_id, uint8_t* buf,
                                                  size_t cap) = 0;
};

// Every record from `start` to the journal's end inside the window; "讀取變更紀錄失敗：{}" on a failed
// read, with nothing of what was read before. A next start that does not advance ends the loop.
std::expected<std::vector<UsnChange>, std::string> read_usn_since(UsnSource& source, uint64_t journal_id,
                                                                  int64_t start,
                                                                  const UsnWindow& window = {});

// Packs the records of a stretch of $J that starts at stream offset `from`: whole records only, the zero
// padding at the end of each 4 KiB journal page left out. Answers (bytes of the stretch used, bytes packed).
std::pair<size_t, size_t> usn_pack_records(const uint8_t* raw, size_t length, uint64_t from, uint8_t* out,
                                           size_t cap);

// The journal of the NTFS volume mounted at (or holding) `path`, read from its image or device.
// "無法讀取 {} 的變更紀錄：{}" when the volume has none or cannot be read.
std::expected<std::unique_ptr<UsnSource>, std::string> open_ntfs_journal(const std::string& path);

struct MftVolume;
struct MftTables;
// (journal id, next USN) of the volume whose table was just read; none when it keeps no journal.
std::optional<std::pair<uint64_t, int64_t>> usn_journal_position(MftVolume& volume, const MftTables& tables);

struct UsnNodeChanges {
  std::vector<std::pair<uint32_t, uint32_t>> rows;  // (node id, united reasons), largest node first
  uint64_t created = 0;
  uint64_t deleted = 0;
  uint64_t records = 0;
};

// Changes are matched on the full file reference (record and sequence number), so a record number
// reused by a new file never marks the old file's node.
UsnNodeChanges usn_recent_changes(const Tree& tree, const std::vector<UsnChange>& changes, int64_t since);

// "新增", "內容改變", "改名或搬動" joined by "、", or "有變動".
std::string usn_reason_text(uint32_t reasons);

// FILETIME of a Unix time.
int64_t unix_to_filetime(int64_t unix_seconds);

}  // namespace kv
