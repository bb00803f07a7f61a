// Reading the whole master file table: the chunk plan, the reader threads that read and parse chunks,
// the name choice among a record's $FILE_NAME attributes and the merge into one table by record number.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/scan/mft.h"

namespace kv {

struct MftChunk {
  uint64_t disk_offset = 0;
  uint64_t byte_length = 0;  // whole records
  uint64_t first_record = 0;
};

struct MftChunkPlan {
  std::vector<MftChunk> chunks;
  uint64_t total_records = 0;
};

struct NameRef {
  uint32_t offset = 0;
  uint16_t chunk = 0;
  uint16_t length = 0;
};

inline constexpr uint32_t MFT_NO_RECORD = 0xFFFFFFFFu;

// All zero: not in use, unreadable or not covered by a chunk.
struct MftRecordEntry {
  uint64_t size = 0;
  uint64_t allocated = 0;
  NameRef name;
  uint32_t link = 0;  // base record: parent of the chosen name; extension record: its base record
  uint32_t mtime = 0;
  uint32_t attributes = 0;
  uint8_t flags = 0;
  uint8_t name_space = 0;
  uint16_t sequence = 0;
};

// A further name of a record (a hard link), or a name held in one of its extension records.
struct MftExtraName {
  uint32_t name_offset = 0;
  uint16_t chunk = 0;
  uint16_t name_length = 0;
  uint32_t owner = 0;
  uint32_t parent = 0;
  uint8_t name_space = 0;
  uint8_t from_extension = 0;
};

struct MftExtension {
  uint64_t size = 0;
  uint64_t allocated = 0;
  uint32_t base = 0;
  uint32_t record = 0;
  uint32_t fragments = 0;  // unnamed $DATA attributes in the record
  uint8_t flags = 0;
};

struct MftChunkResult {
  std::vector<MftRecordEntry> records;
  std::string names;  // WTF-8
  std::vector<MftExtraName> extra_names;
  std::vector<MftExtension> extensions;
  uint64_t first_record = 0;
  uint32_t torn = 0;     // in-use records whose update sequence did not match
  uint32_t damaged = 0;  // in-use records with a broken update sequence array
};

struct MftTables {
  std::vector<MftRecordEntry> records;
  std::vector<std::string> names;                              // by chunk index
  std::vector<MftExtraName> links;                             // by owner record
  std::vector<std::pair<uint32_t, uint32_t>> extension_pairs;  // (base, record), sorted
  uint64_t orphans = 0;  // extension records whose base is no in-use base record
  uint64_t torn = 0;
  uint64_t damaged = 0;
};

struct MftStats {
  uint64_t records = 0;  // in use, extension records included
  uint64_t bytes_read = 0;
  uint64_t torn = 0;
  uint64_t damaged = 0;
  double elapsed_ms = 0;
  double parse_ms = 0;
  double merge_ms = 0;
  uint64_t workers = 0;
  uint64_t chunk_bytes = 0;
  std::optional<std::pair<uint64_t, int64_t>> journal;  // (journal id, next USN), filled by mft_scan
};

using MftProgress = std::function<void(uint64_t done, uint64_t total)>;

struct MftWorkerContext {
  const MftVolume& volume;
  const std::vector<MftChunk>& chunks;
  std::atomic<uint64_t> next_chunk{0};
  std::atomic<uint64_t> bytes_read{0};
  MftProgress progress;
  uint64_t total_bytes = 0;
  std::atomic<uint64_t> parse_ns{0};
  std::mutex results_lock;
  std::vector<MftChunkResult> results;
};

// Lower first: Win32 names, then POSIX, then DOS short names.
uint8_t name_rank(uint8_t name_space);

struct MftNameView {
  uint64_t parent = 0;
  uint8_t name_space = 0;
  const void* text = nullptr;  // UTF-16 units from a parsed record, or WTF-8 bytes in the merge
  uint32_t length = 0;         // units or bytes
  size_t unit = 1;             // bytes per unit of `text`
};

std::vector<MftNameView> mft_name_views(const std::vector<FileNameEntry>& names, const std::u16string& units,
                                        size_t first, size_t end);
void sort_names_by_rank(std::vector<size_t>& positions, const std::vector<MftNameView>& names);
// The positions of the kept names, the record's own name first.
std::vector<size_t> choose_names(const std::vector<MftNameView>& names);

void sort_chunk_results(std::vector<MftChunkResult>& results);
void sort_extra_names_by_owner(std::vector<MftExtraName>& names);
void sort_extension_pairs(std::vector<std::pair<uint32_t, uint32_t>>& pairs);

MftChunkPlan mft_plan_chunks(const std::vector<DataRun>& runs, uint64_t bytes_per_cluster,
                             uint64_t bytes_per_record, uint64_t valid_length, uint64_t chunk_bytes);

MftChunkResult mft_parse_chunk(uint8_t* bytes, uint64_t byte_length, uint64_t first_record,
                               uint64_t bytes_per_record, uint64_t bytes_per_sector, uint16_t chunk_index);

MftTables mft_merge(std::vector<MftChunkResult> results, uint64_t total_records);

// The body of one reader thread; an error text, or nothing.
std::expected<void, std::string> mft_read_worker(MftWorkerContext& ctx);
// Runs n workers and waits for all of them; their error texts in start order.
std::vector<std::string> mft_scoped_workers(uint64_t n, MftWorkerContext& ctx);
// Workers for a plan: 1 for 0 requested, else at most the chunk count (an empty plan counts 1) and 32.
uint64_t mft_worker_count(uint64_t requested, size_t chunks);

std::expected<std::pair<MftTables, MftStats>, std::string> mft_read_parallel(const MftVolume& volume,
                                                                             uint64_t threads,
                                                                             uint64_t chunk_mib,
                                                                             MftProgress progress);

// The bytes a reference names; empty when it lies outside the buffers.
std::string_view name_ref_bytes(const std::vector<std::string>& names, NameRef ref);

}  // namespace kv
