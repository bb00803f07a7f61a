/*
 * Reads and parses the NTFS master file table. mft_open reads record 0 at the $MFT start, checks
 * it with mft_fixup and parses it with extras. When record 0 has an attribute list, mft_open
 * follows each unnamed $DATA entry to its extension record, so the $MFT's whole run list can be
 * built with mft_run_list and bounded by mft_runs_fit. mft_parse_record walks a fixed-up record's
 * attributes through for_each_attribute and fills one ParsedFileRecord, clearing it first so a
 * caller can reuse it. Disk reads go through mft_read_at or read_exact_at in whole sectors.
 */
#include "core/scan/mft.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "core/base/le.h"

namespace kv {

namespace {

// A file reference keeps the record number in its low 48 bits; the upper 16 bits hold the sequence
// number and are masked off.
constexpr uint64_t kRecordRefMask = 0xFFFFFFFFFFFFull;
// Seconds from the FILETIME epoch to the Unix epoch.
constexpr uint64_t kFiletimeUnixEpochSeconds = 11644473600ull;
// NTFS itself keeps attribute lists below 256 KiB; a larger size is damage.
constexpr uint64_t kAttrListCap = 256 * 1024;
constexpr uint32_t kMaxRecordBytes = 65536;
constexpr uint32_t kAttrSystem = 0x4;
constexpr uint32_t kAttrReparse = 0x400;

// FILETIME counts 100 ns ticks, so dividing by 10^7 gives seconds. Times before the Unix epoch
// become 0, and times past the 32-bit range saturate at 0xFFFFFFFF. Example: 116444736050000000
// ticks gives 11644473605 s, which returns 5.
uint32_t filetime_to_unix(uint64_t filetime) {
  const uint64_t seconds = filetime / 10000000ull;
  if (seconds < kFiletimeUnixEpochSeconds) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(seconds - kFiletimeUnixEpochSeconds, 0xFFFFFFFFull));
}

// Resets every field so nothing from the previously parsed record leaks into this one; clear()
// keeps the vectors' storage.
void clear_record(ParsedFileRecord& out) {
  out.flags = 0;
  out.sequence = 0;
  out.base_record = 0;
  out.mtime = 0;
  out.attributes = 0;
  out.data_size = 0;
  out.data_initialized = 0;
  out.allocated = 0;
  out.data_attrs = 0;
  out.names.clear();
  out.name_units.clear();
  out.data_pieces.clear();
  out.attr_list_bytes.clear();
  out.attr_list_runs.clear();
  out.attr_list_size = 0;
}

// A resident attribute stores its value length at 0x10 and its value offset at 0x14. The value is
// used only when it lies inside the attribute; otherwise value stays null and value_len stays 0,
// so each case below sees an empty value instead of reading past the attribute.
void parse_resident(const uint8_t* a, uint64_t rec_len, uint32_t type, bool unnamed, bool want_extras,
                    ParsedFileRecord& out) {
  const uint8_t* value = nullptr;
  uint64_t value_len = 0;
  if (rec_len >= 24) {
    const uint64_t len = rd32(a + 0x10);
    const uint64_t off = rd16(a + 0x14);
    if (off + len <= rec_len) {
      value = a + off;
      value_len = len;
    }
  }
  switch (type) {
    // $STANDARD_INFORMATION: the modification FILETIME is at +8 and the attribute bits are at
    // +0x20, so 36 bytes are needed.
    case 0x10:
      if (value_len >= 36) {
        out.mtime = filetime_to_unix(rd64(value + 8));
        out.attributes = rd32(value + 0x20);
      }
      break;
    // $ATTRIBUTE_LIST: the flag is set even without extras, so callers learn that the record's
    // attributes may continue in extension records.
    case 0x20:
      out.flags |= MFT_HAS_ATTR_LIST;
      if (want_extras && value) out.attr_list_bytes.assign(value, value + value_len);
      break;
    // $FILE_NAME: the parent reference is at 0, the name length in units at 0x40, the namespace at
    // 0x41 and the UTF-16 name from byte 66. The second check keeps the whole name inside the
    // value.
    case 0x30: {
      if (value_len < 66) break;
      const uint32_t name_len = value[0x40];
      if (value_len < 66 + 2ull * name_len) break;
      FileNameEntry e;
      e.parent = rd64(value) & kRecordRefMask;
      e.name_space = value[0x41];
      e.name_len = name_len;
      e.name_start = static_cast<uint32_t>(out.name_units.size());
      push_file_name_units(out.name_units, value, 0, name_len);
      out.names.push_back(e);
      break;
    }
    // Only the unnamed $DATA stream gives the file's sizes. A resident value occupies no clusters,
    // so allocated is 0.
    case 0x80:
      if (!unnamed) break;
      out.flags |= MFT_SIZES_KNOWN;
      out.data_size = value_len;
      out.data_initialized = value_len;
      out.allocated = 0;
      ++out.data_attrs;
      // ntfs-3g writes a symbolic link as a system file holding "IntxLNK\1" and the target: on Linux
      // it is a link, not a system file.
      if ((out.attributes & kAttrSystem) && value_len >= 8 && std::memcmp(value, "IntxLNK\1", 8) == 0) {
        out.attributes = (out.attributes & ~kAttrSystem) | kAttrReparse;
      }
      break;
    default:
      break;
  }
}

// Non-resident header: the lowest VCN is at 0x10 and the run-list offset at 0x20, followed by the
// allocated, data and initialized sizes at 0x28, 0x30 and 0x38.
void parse_nonresident(const uint8_t* a, uint64_t rec_len, uint32_t type, bool unnamed, bool want_extras,
                       ParsedFileRecord& out) {
  const uint64_t lowest_vcn = rd64(a + 0x10);
  const uint64_t pairs_off = rd16(a + 0x20);
  if (type == 0x80 && unnamed) {
    ++out.data_attrs;
    // Sizes are read only from the piece that starts at VCN 0; pieces of the same stream held in
    // other records cover later VCNs.
    if (lowest_vcn == 0) {
      out.flags |= MFT_SIZES_KNOWN;
      out.allocated = rd64(a + 0x28);
      out.data_size = rd64(a + 0x30);
      out.data_initialized = rd64(a + 0x38);
      // When the field at 0x22 (the compression unit in the NTFS layout) is nonzero and the
      // attribute is long enough, the value at 0x40 replaces the allocated size.
      if (rec_len >= 72 && rd16(a + 0x22) != 0) out.allocated = rd64(a + 0x40);
    }
    // Each piece keeps its start VCN, so mft_run_list can order pieces gathered from several
    // records.
    if (want_extras && pairs_off < rec_len) {
      out.data_pieces.push_back({lowest_vcn, mft_decode_runs(a + pairs_off, rec_len - pairs_off)});
    }
  } else if (type == 0x20) {
    out.flags |= MFT_HAS_ATTR_LIST;
    if (want_extras) {
      out.attr_list_size = rd64(a + 0x30);
      if (pairs_off < rec_len) out.attr_list_runs = mft_decode_runs(a + pairs_off, rec_len - pairs_off);
    }
  }
}

// True when a * b fits in 64 bits, with the product in out.
bool mul_fits(uint64_t a, uint64_t b, uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

}  // namespace

// The update sequence array holds a check value followed by one saved pair per sector. The last
// two bytes of each sector must equal the check value and are then replaced by the saved pair. The
// stride comes from the record length: a 1024-byte record with count 3 gives stride 512, so bytes
// 510 and 1022 are checked. A mismatch leaves the earlier sectors already restored.
std::expected<void, std::string> mft_fixup(uint8_t* record, uint64_t length, uint64_t bytes_per_sector) {
  if (length < 48 || std::memcmp(record, "FILE", 4) != 0) return std::unexpected("not a FILE record");
  const uint64_t array_off = rd16(record + 4);
  const uint64_t count = rd16(record + 6);
  // count includes the check value itself, so 0 is never valid; with count 1 the loop below does
  // nothing.
  if (count == 0) return std::unexpected("bad update sequence array");
  const uint64_t stride = count >= 2 ? length / (count - 1) : bytes_per_sector;
  if (length < array_off + 2 * count || stride < 2 || stride * (count - 1) > length) {
    return std::unexpected("bad update sequence array");
  }
  const uint8_t* usa = record + array_off;
  for (uint64_t i = 1; i < count; ++i) {
    uint8_t* tail = record + stride * i - 2;
    if (std::memcmp(tail, usa, 2) != 0) return std::unexpected("torn record (fixup mismatch)");
    std::memcpy(tail, usa + 2 * i, 2);
  }
  return {};
}

namespace {

// Calls fn(attribute, record length) for each attribute that lies whole inside the record's used bytes.
template <class Fn>
void for_each_attribute(const uint8_t* rec, uint64_t length, Fn&& fn) {
  // The walk ends at the bytes-in-use field at 0x18, capped by length; a value below 48 is
  // replaced by 48. The first attribute's offset is at 0x14.
  const uint64_t in_use = rd32(rec + 0x18);
  const uint64_t limit = in_use >= 48 ? std::min(in_use, length) : 48;
  uint64_t off = rd16(rec + 0x14);
  if (off + 16 > limit) return;
  while (true) {
    const uint8_t* a = rec + off;
    // A type of 0xFFFFFFFF marks the end of the attributes.
    if (rd32(a) == 0xFFFFFFFFu) break;
    const uint64_t rec_len = rd32(a + 4);
    // A length of 0 would never advance, so any length under 16, or one that reaches past the
    // limit, stops the walk.
    if (rec_len < 16 || off + rec_len > limit) break;
    fn(a, rec_len);
    off += rec_len;
    if (off + 16 > limit) break;
  }
}

}  // namespace

// Returns false only when the record is not a FILE record. After that check, malformed attributes
// are skipped and the fields found so far are kept. The record must already have passed mft_fixup.
bool mft_parse_record(const uint8_t* rec, uint64_t length, bool want_extras, ParsedFileRecord& out) {
  clear_record(out);
  if (length < 48 || std::memcmp(rec, "FILE", 4) != 0) return false;
  out.base_record = rd64(rec + 0x20) & kRecordRefMask;
  out.sequence = rd16(rec + 0x10);
  // The low two header flag bits are in-use and directory, the same bits as MFT_IN_USE and
  // MFT_DIRECTORY.
  out.flags = static_cast<uint8_t>(rd16(rec + 0x16) & 0x03);
  if (out.base_record != 0) out.flags |= MFT_EXTENSION;
  for_each_attribute(rec, length, [&](const uint8_t* a, uint64_t rec_len) {
    const uint32_t type = rd32(a);
    const bool unnamed = a[9] == 0;
    // Byte 8 is the non-resident flag and byte 9 the name length. A non-resident attribute shorter
    // than 64 bytes cannot hold the fields read and is skipped.
    if (a[8] == 0) {
      parse_resident(a, rec_len, type, unnamed, want_extras, out);
    } else if (rec_len >= 64) {
      parse_nonresident(a, rec_len, type, unnamed, want_extras, out);
    }
  });
  return true;
}

// Matches $DATA attributes whose name, at the offset stored at +10, equals name unit by unit.
// Results accumulate in out across calls, so one stream's pieces can be gathered from a base
// record and its extensions. found is set before the size checks, so a match with a damaged value
// still counts as found.
bool mft_named_stream(const uint8_t* rec, uint64_t length, std::u16string_view name, NamedStream& out) {
  if (length < 48 || std::memcmp(rec, "FILE", 4) != 0) return false;
  for_each_attribute(rec, length, [&](const uint8_t* a, uint64_t rec_len) {
    if (rd32(a) == 0x20) out.attr_list = true;
    if (rd32(a) != 0x80 || a[9] != name.size()) return;
    const uint64_t name_off = rd16(a + 10);
    if (name_off + 2ull * name.size() > rec_len) return;
    for (size_t i = 0; i < name.size(); ++i)
      if (rd16(a + name_off + 2 * i) != name[i]) return;
    out.found = true;
    if (a[8] == 0) {
      if (rec_len < 24) return;
      const uint64_t len = rd32(a + 0x10), off = rd16(a + 0x14);
      if (off + len > rec_len) return;
      out.resident.assign(a + off, a + off + len);
      out.size = len;
      out.is_resident = true;
    } else if (rec_len >= 64) {
      const uint64_t lowest_vcn = rd64(a + 0x10), pairs_off = rd16(a + 0x20);
      if (lowest_vcn == 0) out.size = rd64(a + 0x30);
      if (pairs_off < rec_len)
        out.pieces.push_back({lowest_vcn, mft_decode_runs(a + pairs_off, rec_len - pairs_off)});
    }
  });
  return true;
}

// Subtracts each run's bytes from the record's byte position until the position falls inside a
// run. Example: with 1024-byte records, 4096-byte clusters and runs (lcn 100, 2 clusters) and (lcn
// 500, 10 clusters), record 9 is at 9216. That is past the first run's 8192, so it lands 1024
// bytes into the second run, giving 500 * 4096 + 1024.
uint64_t mft_record_offset(const MftVolume& vol, uint64_t record, bool& found) {
  found = false;
  uint64_t pos;
  if (__builtin_mul_overflow(record, static_cast<uint64_t>(vol.bytes_per_record), &pos)) return 0;
  for (const DataRun& r : vol.runs) {
    const uint64_t bytes = r.length * vol.bytes_per_cluster;  // checked by mft_open
    if (pos < bytes) {
      found = r.kind == RunKind::Allocated;
      return r.lcn * vol.bytes_per_cluster + pos;
    }
    pos -= bytes;
  }
  return 0;
}

// Each header's low nibble is the byte count of the run length and its high nibble the byte count
// of the offset. Both values are little-endian, and the offset is signed and relative to the
// previous run's cluster. Zero offset bytes mean a sparse run. Example: header 0x21 followed by 18
// 34 56 gives 0x18 clusters at 0x5634 past the previous cluster.
std::vector<DataRun> mft_decode_runs(const uint8_t* pairs, uint64_t length) {
  std::vector<DataRun> runs;
  int64_t lcn = 0;
  uint64_t pos = 0;
  while (pos < length && pairs[pos] != 0) {
    const uint8_t header = pairs[pos];
    const uint64_t len_bytes = header & 0x0F;
    const uint64_t off_bytes = header >> 4;
    // Stops when the pair would run past the buffer, when the offset would need more than 8 bytes,
    // or when the length field is empty or wider than 8 bytes.
    if (1 + len_bytes + off_bytes > length - pos || header > 0x8F || len_bytes == 0 || len_bytes > 8) break;
    const uint8_t* p = pairs + pos + 1;
    uint64_t run_len = 0;
    for (uint64_t i = len_bytes; i-- > 0;) run_len = run_len << 8 | p[i];
    if (off_bytes == 0) {
      runs.push_back({RunKind::Sparse, 0, run_len});
    } else {
      uint64_t raw = 0;
      for (uint64_t i = off_bytes; i-- > 0;) raw = raw << 8 | p[len_bytes + i];
      // Sign-extends a short offset whose top byte has its high bit set; the single byte 0xF0
      // becomes -16.
      if (off_bytes < 8 && (p[len_bytes + off_bytes - 1] & 0x80)) raw |= ~0ull << (8 * off_bytes);
      int64_t next;
      // A cluster number below 0 (or past the 63-bit range) is damage, not a place on the volume.
      if (__builtin_add_overflow(lcn, static_cast<int64_t>(raw), &next) || next < 0) break;
      lcn = next;
      runs.push_back({RunKind::Allocated, static_cast<uint64_t>(lcn), run_len});
    }
    pos += 1 + len_bytes + off_bytes;
  }
  return runs;
}

// Stable, so pieces with equal start VCNs keep their order and mft_run_list keeps the first one.
void sort_run_pieces(std::vector<RunPiece>& pieces) {
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const RunPiece& a, const RunPiece& b) { return a.start_vcn < b.start_vcn; });
}

// A piece that starts before the VCNs already covered is dropped whole, and a gap is filled with a
// sparse run. Example: a piece at VCN 0 covering 10 clusters and a piece at VCN 15 give the first
// piece's runs, a 5-cluster sparse run, then the second piece's runs. If the VCN count would
// overflow, the list built so far is returned.
std::vector<DataRun> mft_run_list(std::vector<RunPiece> pieces) {
  sort_run_pieces(pieces);
  std::vector<DataRun> out;
  uint64_t expected = 0;
  for (const RunPiece& piece : pieces) {
    if (piece.start_vcn < expected) continue;
    if (piece.start_vcn > expected) {
      out.push_back({RunKind::Sparse, 0, piece.start_vcn - expected});
      expected = piece.start_vcn;
    }
    for (const DataRun& r : piece.runs) {
      if (__builtin_add_overflow(expected, r.length, &expected)) return out;
      out.push_back(r);
    }
  }
  return out;
}

// Each entry holds its type at 0, its length at 4, its name length at 6, the start VCN at 8 and
// the record reference at 0x10. An entry shorter than 26 bytes or longer than the bytes left ends
// decoding, so pos never passes length.
std::vector<AttrListEntry> mft_decode_attr_list(const uint8_t* bytes, uint64_t length) {
  std::vector<AttrListEntry> out;
  uint64_t pos = 0;
  while (length - pos >= 26) {
    const uint8_t* e = bytes + pos;
    const uint64_t entry_len = rd16(e + 4);
    if (entry_len < 26 || entry_len > length - pos) break;
    out.push_back({rd64(e + 8), rd64(e + 0x10) & kRecordRefMask, rd32(e), e[6] != 0});
    pos += entry_len;
  }
  return out;
}

// Name units start at byte 66 of a $FILE_NAME value; parse_resident checks that the value holds
// them before calling.
void push_file_name_units(std::u16string& units, const uint8_t* value, uint32_t first, uint32_t end) {
  if (end <= first) return;
  units.reserve(units.size() + (end - first));
  for (uint32_t i = first; i < end; ++i) units.push_back(static_cast<char16_t>(rd16(value + 66 + 2 * i)));
}

// lcn is compared with total_clusters before the subtraction, so lcn + length is checked without
// overflow. Sparse runs count only toward the byte total.
bool mft_runs_fit(const std::vector<DataRun>& runs, uint64_t bytes_per_cluster, uint64_t total_clusters) {
  uint64_t total_bytes = 0;
  for (const DataRun& r : runs) {
    uint64_t bytes;
    if (!mul_fits(r.length, bytes_per_cluster, bytes) ||
        __builtin_add_overflow(total_bytes, bytes, &total_bytes)) {
      return false;
    }
    if (r.kind == RunKind::Allocated && (r.lcn > total_clusters || r.length > total_clusters - r.lcn))
      return false;
  }
  return true;
}

// A read error or a read of 0 bytes ends the loop with an error; a short read advances done and
// the loop continues.
std::expected<void, std::string> read_exact_at(VolumeHandle& handle, uint8_t* buf, uint64_t length,
                                               uint64_t offset) {
  uint64_t done = 0;
  while (done < length) {
    auto got = handle.read_at(buf + done, length - done, offset + done);
    if (!got) return std::unexpected(got.error().message);
    if (*got == 0) return std::unexpected("unexpected end of file");
    done += *got;
  }
  return {};
}

// Reads from the sector boundary below offset and copies out the wanted bytes. Example: with
// 512-byte sectors, offset 1000 and length 1024, head is 488 and covered is (488 + 1024 + 511) /
// 512 * 512 = 1536. So 1536 bytes are read from 512, and bytes 488 to 1511 are returned.
std::expected<std::vector<uint8_t>, std::string> mft_read_at(VolumeHandle& handle, uint64_t bytes_per_sector,
                                                             uint64_t offset, uint64_t length) {
  const uint64_t sector = std::max<uint64_t>(bytes_per_sector, 1);
  const uint64_t head = offset % sector;
  const uint64_t covered = (head + length + sector - 1) / sector * sector;
  AlignedBuffer buf = aligned_buffer(std::max<uint64_t>(covered, 4096));
  if (auto ok = read_exact_at(handle, buf.data.get(), covered, offset - head); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return std::vector<uint8_t>(buf.data.get() + head, buf.data.get() + head + length);
}

// Reads record 0, which describes the $MFT itself, and takes the stream's sizes and first run
// pieces from it. When record 0 has an attribute list, each unnamed $DATA entry in another record
// is located through the runs known so far, then read and parsed to add its pieces. The joined
// list must lie inside the volume, because later code multiplies run values without further
// checks.
std::expected<MftVolume, std::string> mft_open(const std::string& drive) {
  auto handle = open_volume(drive, true);
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto data = ntfs_volume_data(*handle, drive);
  if (!data) return std::unexpected(std::move(data.error()));
  MftVolume vol;
  vol.drive = drive;
  vol.handle = std::move(*handle);
  vol.bytes_per_sector = data->bytes_per_sector;
  vol.bytes_per_cluster = data->bytes_per_cluster;
  vol.bytes_per_record = data->bytes_per_record;
  vol.total_clusters = data->total_clusters;
  const uint64_t cluster = vol.bytes_per_cluster;
  const uint64_t record_size = vol.bytes_per_record;
  uint64_t mft_start = 0;
  // Sector and cluster sizes must be nonzero, records must be 512 bytes to 64 KiB, and the $MFT
  // start must lie on the volume at a byte offset that fits.
  if (vol.bytes_per_sector == 0 || cluster == 0 || record_size < 512 || record_size > kMaxRecordBytes ||
      data->mft_start_lcn >= vol.total_clusters || !mul_fits(data->mft_start_lcn, cluster, mft_start)) {
    return std::unexpected("磁碟資訊不合理");
  }

  auto read_record = [&](uint64_t offset) {
    return mft_read_at(vol.handle, vol.bytes_per_sector, offset, record_size);
  };
  auto rec0 = read_record(mft_start);
  if (!rec0) return std::unexpected(fmt::format("讀取 $MFT 失敗：{}", rec0.error()));
  if (auto fixed = mft_fixup(rec0->data(), record_size, vol.bytes_per_sector); !fixed) {
    return std::unexpected(fmt::format("$MFT 紀錄 0：{}", fixed.error()));
  }
  ParsedFileRecord parsed;
  if (!mft_parse_record(rec0->data(), record_size, true, parsed)) return std::unexpected("無法解析 $MFT");
  vol.valid_length = parsed.data_size;
  vol.initialized = parsed.data_initialized;
  std::vector<RunPiece> pieces = std::move(parsed.data_pieces);

  if (parsed.flags & MFT_HAS_ATTR_LIST) {
    std::vector<uint8_t> list = std::move(parsed.attr_list_bytes);
    if (!parsed.attr_list_runs.empty()) {
      if (!mft_runs_fit(parsed.attr_list_runs, cluster, vol.total_clusters)) {
        return std::unexpected("讀取 $MFT 的屬性清單失敗：區段超出磁碟範圍");
      }
      // Only the list's own bytes are read, and never more than a list can hold.
      const uint64_t want = std::min(parsed.attr_list_size, kAttrListCap);
      list.clear();
      for (const DataRun& r : parsed.attr_list_runs) {
        if (list.size() >= want) break;
        // r.length * cluster cannot overflow here because mft_runs_fit passed above; sparse runs
        // of the list read as zeros.
        const uint64_t take = std::min(r.length * cluster, want - list.size());
        if (r.kind == RunKind::Sparse) {
          list.resize(list.size() + take, 0);
          continue;
        }
        auto bytes = mft_read_at(vol.handle, vol.bytes_per_sector, r.lcn * cluster, take);
        if (!bytes) return std::unexpected(fmt::format("讀取 $MFT 的屬性清單失敗：{}", bytes.error()));
        list.insert(list.end(), bytes->begin(), bytes->end());
      }
      list.resize(std::min<uint64_t>(list.size(), want));
    }
    std::set<uint64_t> handled;
    ParsedFileRecord ext;
    // Only unnamed $DATA entries in other records are followed. handled keeps a record listed for
    // several pieces from being read twice.
    for (const AttrListEntry& e : mft_decode_attr_list(list.data(), list.size())) {
      if (e.type != 0x80 || e.named || e.record == 0 || !handled.insert(e.record).second) continue;
      const uint64_t pos = e.record * record_size;
      uint64_t run_start = 0;
      // The run list is rebuilt for each entry from every piece found so far, so an extension
      // record lying in a run added by an earlier extension can still be reached.
      for (const DataRun& r : mft_run_list(pieces)) {
        uint64_t run_bytes;
        if (!mul_fits(r.length, cluster, run_bytes)) break;
        if (pos - run_start < run_bytes) {
          uint64_t disk;
          const bool inside = r.kind == RunKind::Allocated && r.lcn < vol.total_clusters &&
                              mul_fits(r.lcn, cluster, disk) &&
                              !__builtin_add_overflow(disk, pos - run_start, &disk);
          if (!inside) break;
          auto bytes = read_record(disk);
          if (!bytes) return std::unexpected(fmt::format("讀取 $MFT 延伸紀錄失敗：{}", bytes.error()));
          // An extension record that fails the fixup or the parse is skipped; only read errors
          // abort the open.
          if (mft_fixup(bytes->data(), record_size, vol.bytes_per_sector) &&
              mft_parse_record(bytes->data(), record_size, true, ext)) {
            for (RunPiece& p : ext.data_pieces) pieces.push_back(std::move(p));
          }
          break;
        }
        run_start += run_bytes;
      }
    }
  }
  vol.runs = mft_run_list(std::move(pieces));
  if (!mft_runs_fit(vol.runs, cluster, vol.total_clusters))
    return std::unexpected("$MFT 的位置資料超出磁碟範圍");
  return vol;
}

}  // namespace kv
