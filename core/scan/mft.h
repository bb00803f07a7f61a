// The NTFS master file table of a volume: opening it from the boot sector and record 0, aligned
// reads, the update-sequence check and the parser that turns one FILE record into the facts a scan keeps.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/volume.h"

namespace kv {

enum class RunKind : uint8_t { Sparse, Allocated };

struct DataRun {
  RunKind kind = RunKind::Sparse;
  uint64_t lcn = 0;     // allocated runs only
  uint64_t length = 0;  // clusters
  bool operator==(const DataRun&) const = default;
};

struct RunPiece {
  uint64_t start_vcn = 0;
  std::vector<DataRun> runs;
};

struct AttrListEntry {
  uint64_t start_vcn = 0;
  uint64_t record = 0;
  uint32_t type = 0;
  bool named = false;
};

struct FileNameEntry {
  uint64_t parent = 0;      // record number of the folder holding the name
  uint32_t name_start = 0;  // first unit in ParsedFileRecord::name_units
  uint8_t name_space = 0;   // 0 POSIX, 1 Win32, 2 DOS, 3 Win32 and DOS
  uint32_t name_len = 0;    // UTF-16 units
};

inline constexpr uint8_t MFT_IN_USE = 0x01;
inline constexpr uint8_t MFT_DIRECTORY = 0x02;
inline constexpr uint8_t MFT_HAS_ATTR_LIST = 0x04;
inline constexpr uint8_t MFT_SIZES_KNOWN = 0x40;
inline constexpr uint8_t MFT_EXTENSION = 0x80;

// One instance is refilled for many records; its lists keep their storage.
struct ParsedFileRecord {
  uint8_t flags = 0;
  uint16_t sequence = 0;  // the record's reuse count; with the record number a file's full reference
  uint64_t base_record = 0;
  uint32_t mtime = 0;
  uint32_t attributes = 0;
  uint64_t data_size = 0;
  uint64_t data_initialized = 0;  // bytes written so far; the rest reads as zeros
  uint64_t allocated = 0;
  uint32_t data_attrs = 0;  // unnamed $DATA attributes met
  std::vector<FileNameEntry> names;
  std::u16string name_units;
  // Only with extras:
  std::vector<RunPiece> data_pieces;
  std::vector<uint8_t> attr_list_bytes;
  std::vector<DataRun> attr_list_runs;
  uint64_t attr_list_size = 0;
};

struct MftVolume {
  std::string drive;  // what open_volume was given; the readers open handles of their own with it
  VolumeHandle handle;
  uint32_t bytes_per_sector = 0;
  uint32_t bytes_per_cluster = 0;
  uint32_t bytes_per_record = 0;
  uint64_t total_clusters = 0;
  uint64_t valid_length = 0;  // bytes of the $MFT stream
  uint64_t initialized = 0;   // its initialized size, as the volume reports its valid data length
  std::vector<DataRun> runs;  // VCN order, gaps as sparse runs
};

// "not a FILE record", "bad update sequence array", "torn record (fixup mismatch)"
std::expected<void, std::string> mft_fixup(uint8_t* record, uint64_t length, uint64_t bytes_per_sector);
bool mft_parse_record(const uint8_t* record, uint64_t length, bool want_extras, ParsedFileRecord& out);
// A named $DATA stream of one record ("$J", "$Max" of the change journal).
struct NamedStream {
  bool found = false;
  bool is_resident = false;
  bool attr_list = false;  // the record has an attribute list: pieces may lie in extension records
  uint64_t size = 0;
  std::vector<uint8_t> resident;
  std::vector<RunPiece> pieces;
};
// Adds what the record (after mft_fixup) holds of the stream to `out`; false when it is no FILE record.
bool mft_named_stream(const uint8_t* record, uint64_t length, std::u16string_view name, NamedStream& out);
// Where record `record` lies on the volume; `found` is false when no allocated run holds it.
uint64_t mft_record_offset(const MftVolume& vol, uint64_t record, bool& found);

// Stops at a zero header, a malformed pair, or a cluster number that would fall below 0.
std::vector<DataRun> mft_decode_runs(const uint8_t* pairs, uint64_t length);
std::vector<DataRun> mft_run_list(std::vector<RunPiece> pieces);
void sort_run_pieces(std::vector<RunPiece>& pieces);
std::vector<AttrListEntry> mft_decode_attr_list(const uint8_t* bytes, uint64_t length);
// Appends units first .. end - 1 of a $FILE_NAME value's name (from byte 66).
void push_file_name_units(std::u16string& units, const uint8_t* value, uint32_t first, uint32_t end);

// Every allocated run lies inside the volume and every byte length fits in 64 bits.
bool mft_runs_fit(const std::vector<DataRun>& runs, uint64_t bytes_per_cluster, uint64_t total_clusters);

// Exactly `length` bytes from byte `offset` of the volume, read in whole sectors; a read of 0 bytes is
// "unexpected end of file".
std::expected<std::vector<uint8_t>, std::string> mft_read_at(VolumeHandle& handle, uint64_t bytes_per_sector,
                                                             uint64_t offset, uint64_t length);
// Fills `buf` with `length` bytes from `offset` (both whole sectors), continuing after short reads.
std::expected<void, std::string> read_exact_at(VolumeHandle& handle, uint8_t* buf, uint64_t length,
                                               uint64_t offset);

// `drive`: a mount point of an NTFS volume, its block device or an image file.
std::expected<MftVolume, std::string> mft_open(const std::string& drive);

}  // namespace kv
