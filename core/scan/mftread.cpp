/*
 * Reads the whole $MFT in parallel and turns it into flat per-record tables. mft_plan_chunks
 * splits the allocated runs into record-aligned chunks. Workers, each with its own volume handle,
 * take chunk indexes from a shared atomic counter, parse their chunks into MftChunkResult values
 * and append them under results_lock. Names are stored as WTF-8 in a per-chunk buffer and
 * referenced by chunk index and offset. After the workers join, the results are sorted and
 * mft_merge builds one table, folding extension records' sizes and names into their base records.
 */
#include "core/scan/mftread.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/base/wtf8.h"

namespace kv {

namespace {

constexpr uint64_t kMaxChunks = 65535;
constexpr uint64_t kMaxWorkers = 32;

// Values above 0xFFFFFFFE become MFT_NO_RECORD, so a number too large for 32 bits is never
// truncated into some other record number.
uint32_t saturate32(uint64_t v) {
  return v > 0xFFFFFFFEull ? MFT_NO_RECORD : static_cast<uint32_t>(v);
}

// Equal only with the same unit width, so a UTF-16 view never matches a WTF-8 view.
bool same_text(const MftNameView& a, const MftNameView& b) {
  return a.length == b.length && a.unit == b.unit &&
         std::memcmp(a.text, b.text, static_cast<size_t>(a.length) * a.unit) == 0;
}

// The length is capped at 0xFFFF, so a longer converted name reads back as only its first 65535
// bytes.
NameRef append_name(std::string& names, std::u16string_view units, uint16_t chunk) {
  NameRef ref;
  ref.offset = static_cast<uint32_t>(names.size());
  ref.chunk = chunk;
  wtf8_push_utf16(names, units);
  ref.length = static_cast<uint16_t>(std::min<size_t>(names.size() - ref.offset, 0xFFFF));
  return ref;
}

MftExtraName extra_name(NameRef ref, uint32_t owner, uint64_t parent, uint8_t name_space,
                        bool from_extension) {
  return {ref.offset,
          ref.chunk,
          ref.length,
          owner,
          saturate32(parent),
          name_space,
          static_cast<uint8_t>(from_extension ? 1 : 0)};
}

}  // namespace

// Lower ranks win: Win32 and Win32-and-DOS names (1 and 3) come first, POSIX (0) next, and DOS (2)
// or any other value last.
uint8_t name_rank(uint8_t name_space) {
  switch (name_space) {
    case 1:
    case 3:
      return 0;
    case 0:
      return 1;
    default:
      return 2;
  }
}

std::vector<MftNameView> mft_name_views(const std::vector<FileNameEntry>& names, const std::u16string& units,
                                        size_t first, size_t end) {
  std::vector<MftNameView> out;
  if (end <= first) return out;
  out.reserve(end - first);
  for (size_t i = first; i < end; ++i) {
    const FileNameEntry& e = names[i];
    out.push_back({e.parent, e.name_space, units.data() + e.name_start, e.name_len, sizeof(char16_t)});
  }
  return out;
}

void sort_names_by_rank(std::vector<size_t>& positions, const std::vector<MftNameView>& names) {
  std::stable_sort(positions.begin(), positions.end(), [&](size_t a, size_t b) {
    return name_rank(names[a].name_space) < name_rank(names[b].name_space);
  });
}

// Returns the positions of the names to keep, best rank first, with ties in their original order.
// A name is dropped when a kept name has the same parent and either the text matches or the name
// is DOS. Example: DOS "PROGRA~1" and Win32 "Program Files" in folder 5 keep only the Win32 name,
// while a link under folder 9 is also kept. Callers treat position 0 as the primary name.
std::vector<size_t> choose_names(const std::vector<MftNameView>& names) {
  std::vector<size_t> order(names.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  sort_names_by_rank(order, names);
  std::vector<size_t> kept;
  for (size_t pos : order) {
    const MftNameView& n = names[pos];
    const bool dropped = std::any_of(kept.begin(), kept.end(), [&](size_t k) {
      return names[k].parent == n.parent && (n.name_space == 2 || same_text(names[k], n));
    });
    if (!dropped) kept.push_back(pos);
  }
  return kept;
}

// Workers push results in completion order. Sorting restores record order, which equals chunk
// index order because the plan's first records rise with the index.
void sort_chunk_results(std::vector<MftChunkResult>& results) {
  std::stable_sort(results.begin(), results.end(), [](const MftChunkResult& a, const MftChunkResult& b) {
    return a.first_record < b.first_record;
  });
}

void sort_extra_names_by_owner(std::vector<MftExtraName>& names) {
  std::stable_sort(names.begin(), names.end(),
                   [](const MftExtraName& a, const MftExtraName& b) { return a.owner < b.owner; });
}

void sort_extension_pairs(std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
  std::sort(pairs.begin(), pairs.end());
}

// per_chunk is chunk_bytes rounded down to whole records, with at least one record. In each
// allocated run, only bytes below valid_length are used, rounded down to whole records. Sparse
// runs just advance pos, so their records get no chunk. Example: 1024-byte records, 1 MiB chunks
// and a 3 MiB run give three chunks, starting 1024 records apart.
MftChunkPlan mft_plan_chunks(const std::vector<DataRun>& runs, uint64_t bytes_per_cluster,
                             uint64_t bytes_per_record, uint64_t valid_length, uint64_t chunk_bytes) {
  MftChunkPlan plan;
  if (bytes_per_record == 0) return plan;
  const uint64_t per_chunk = std::max<uint64_t>(chunk_bytes / bytes_per_record, 1) * bytes_per_record;
  uint64_t pos = 0;
  for (const DataRun& r : runs) {
    // mft_open has checked that every run's byte length and disk position fit.
    const uint64_t run_bytes = r.length * bytes_per_cluster;
    if (r.kind == RunKind::Allocated) {
      const uint64_t left = valid_length > pos ? valid_length - pos : 0;
      const uint64_t usable = std::min(left, run_bytes) / bytes_per_record * bytes_per_record;
      for (uint64_t off = 0; off < usable; off += per_chunk) {
        plan.chunks.push_back({r.lcn * bytes_per_cluster + off, std::min(per_chunk, usable - off),
                               (pos + off) / bytes_per_record});
      }
    }
    pos += run_bytes;
  }
  // total_records ignores bytes past the run list as well as bytes past the stream.
  plan.total_records = std::min(valid_length, pos) / bytes_per_record;
  return plan;
}

// Each record is fixed up in place, so the buffer is modified. Unused or unreadable records keep
// default entries. An extension record gets only a link to its base, while its sizes go to
// extensions and its names to extra_names for mft_merge. A base record keeps its first chosen name
// and that name's parent; its other chosen names go to extra_names.
MftChunkResult mft_parse_chunk(uint8_t* bytes, uint64_t byte_length, uint64_t first_record,
                               uint64_t bytes_per_record, uint64_t bytes_per_sector, uint16_t chunk_index) {
  MftChunkResult out;
  out.first_record = first_record;
  const uint64_t count = bytes_per_record == 0 ? 0 : byte_length / bytes_per_record;
  out.records.resize(count);
  ParsedFileRecord rec;
  for (uint64_t i = 0; i < count; ++i) {
    uint8_t* raw = bytes + i * bytes_per_record;
    const uint64_t number = first_record + i;
    // Checked before mft_fixup, so a failure is counted only when the header claimed FILE and
    // in-use; free or blank slots that fail are not counted.
    const bool in_use_header = std::memcmp(raw, "FILE", 4) == 0 && (raw[0x16] & MFT_IN_USE);
    if (auto fixed = mft_fixup(raw, bytes_per_record, bytes_per_sector); !fixed) {
      if (in_use_header) {
        // Compares against mft_fixup's exact message text; every other failure counts as damaged.
        if (fixed.error() == "torn record (fixup mismatch)")
          ++out.torn;
        else
          ++out.damaged;
      }
      continue;
    }
    if (!mft_parse_record(raw, bytes_per_record, false, rec) || !(rec.flags & MFT_IN_USE)) continue;
    MftRecordEntry& e = out.records[i];
    e.flags = rec.flags;
    e.sequence = rec.sequence;
    if (rec.flags & MFT_EXTENSION) {
      e.link = saturate32(rec.base_record);
      out.extensions.push_back({rec.data_size, rec.allocated, saturate32(rec.base_record), saturate32(number),
                                rec.data_attrs, rec.flags});
      for (const FileNameEntry& n : rec.names) {
        NameRef ref = append_name(
            out.names, std::u16string_view(rec.name_units).substr(n.name_start, n.name_len), chunk_index);
        out.extra_names.push_back(extra_name(ref, saturate32(rec.base_record), n.parent, n.name_space, true));
      }
      continue;
    }
    e.size = rec.data_size;
    e.allocated = rec.allocated;
    e.mtime = rec.mtime;
    e.attributes = rec.attributes;
    e.link = MFT_NO_RECORD;
    const std::vector<MftNameView> views = mft_name_views(rec.names, rec.name_units, 0, rec.names.size());
    const std::vector<size_t> kept = choose_names(views);
    for (size_t k = 0; k < kept.size(); ++k) {
      const FileNameEntry& n = rec.names[kept[k]];
      NameRef ref = append_name(
          out.names, std::u16string_view(rec.name_units).substr(n.name_start, n.name_len), chunk_index);
      if (k == 0) {
        e.name = ref;
        e.link = saturate32(n.parent);
        e.name_space = n.name_space;
      } else {
        out.extra_names.push_back(extra_name(ref, saturate32(number), n.parent, n.name_space, false));
      }
    }
  }
  return out;
}

std::string_view name_ref_bytes(const std::vector<std::string>& names, NameRef ref) {
  if (ref.chunk >= names.size()) return {};
  const std::string& buf = names[ref.chunk];
  if (static_cast<uint64_t>(ref.offset) + ref.length > buf.size()) return {};
  return std::string_view(buf).substr(ref.offset, ref.length);
}

// names buffers are pushed in sorted result order, and NameRef.chunk indexes them by plan order.
// These agree when every planned chunk produced one result. Records are copied to first_record,
// clipped at total_records, and each result is emptied once copied.
MftTables mft_merge(std::vector<MftChunkResult> results, uint64_t total_records) {
  MftTables t;
  t.records.resize(total_records);
  std::vector<MftExtraName> extra;
  std::vector<MftExtension> extensions;
  for (MftChunkResult& r : results) {
    if (r.first_record < total_records) {
      const uint64_t n = std::min<uint64_t>(r.records.size(), total_records - r.first_record);
      std::copy_n(r.records.begin(), n, t.records.begin() + static_cast<ptrdiff_t>(r.first_record));
    }
    t.names.push_back(std::move(r.names));
    extra.insert(extra.end(), r.extra_names.begin(), r.extra_names.end());
    extensions.insert(extensions.end(), r.extensions.begin(), r.extensions.end());
    t.torn += r.torn;
    t.damaged += r.damaged;
    r = MftChunkResult{};
  }

  auto in_use_base = [&](uint64_t rec) {
    return rec < total_records && (t.records[rec].flags & MFT_IN_USE) &&
           !(t.records[rec].flags & MFT_EXTENSION);
  };
  // Every extension pair is listed, orphans included. Sizes come from the first extension in
  // record order that knows them, and only when the base does not.
  for (const MftExtension& x : extensions) {
    t.extension_pairs.emplace_back(x.base, x.record);
    if (!in_use_base(x.base)) {
      ++t.orphans;
      continue;
    }
    MftRecordEntry& base = t.records[x.base];
    if (!(base.flags & MFT_SIZES_KNOWN) && (x.flags & MFT_SIZES_KNOWN)) {
      base.size = x.size;
      base.allocated = x.allocated;
      base.flags |= MFT_SIZES_KNOWN;
    }
  }
  sort_extension_pairs(t.extension_pairs);

  // Stable, so each owner's extra names stay in record order.
  sort_extra_names_by_owner(extra);
  std::vector<MftNameView> views;
  std::vector<MftExtraName> sources;
  for (size_t i = 0; i < extra.size();) {
    size_t j = i;
    while (j < extra.size() && extra[j].owner == extra[i].owner) ++j;
    const uint32_t owner = extra[i].owner;
    // Extra names whose owner is not an in-use base record are dropped. The current primary name
    // is added first so it beats extras of the same rank. All these views are WTF-8 bytes (unit
    // 1), so text comparison works across chunks. The first kept name becomes primary and the rest
    // go to links.
    if (in_use_base(owner)) {
      MftRecordEntry& e = t.records[owner];
      views.clear();
      sources.clear();
      auto add = [&](NameRef ref, uint64_t parent, uint8_t ns) {
        std::string_view bytes = name_ref_bytes(t.names, ref);
        views.push_back({parent, ns, bytes.data(), static_cast<uint32_t>(bytes.size()), 1});
        sources.push_back({ref.offset, ref.chunk, ref.length, owner, saturate32(parent), ns, 0});
      };
      if (e.name.length != 0) add(e.name, e.link, e.name_space);
      for (size_t k = i; k < j; ++k)
        add({extra[k].name_offset, extra[k].chunk, extra[k].name_length}, extra[k].parent,
            extra[k].name_space);
      const std::vector<size_t> kept = choose_names(views);
      for (size_t k = 0; k < kept.size(); ++k) {
        const MftExtraName& s = sources[kept[k]];
        if (k == 0) {
          e.name = {s.name_offset, s.chunk, s.name_length};
          e.link = s.parent;
          e.name_space = s.name_space;
        } else {
          t.links.push_back(s);
        }
      }
    }
    i = j;
  }
  return t;
}

// Allocates one buffer sized to the largest chunk rounded up to whole sectors and at least 4096
// bytes, then claims chunk indexes until the counter passes the end.
std::expected<void, std::string> mft_read_worker(MftWorkerContext& ctx) {
  auto handle = open_volume(ctx.volume.drive, true);
  if (!handle) return std::unexpected(std::move(handle.error()));
  const uint64_t sector = std::max<uint64_t>(ctx.volume.bytes_per_sector, 1);
  uint64_t largest = 0;
  for (const MftChunk& c : ctx.chunks) largest = std::max(largest, c.byte_length);
  const uint64_t rounded = (largest + sector - 1) / sector * sector;
  AlignedBuffer buf = aligned_buffer(std::max<uint64_t>(rounded, 4096));
  while (true) {
    const uint64_t i = ctx.next_chunk.fetch_add(1);
    if (i >= ctx.chunks.size()) return {};
    const MftChunk& c = ctx.chunks[i];
    const uint64_t want = std::min<uint64_t>((c.byte_length + sector - 1) / sector * sector, buf.size);
    if (auto ok = read_exact_at(*handle, buf.data.get(), want, c.disk_offset); !ok) {
      return std::unexpected(fmt::format("讀取 $MFT 失敗（位置 {}）：{}", c.disk_offset, ok.error()));
    }
    // done is the total across all workers; progress is called from worker threads, possibly
    // several at once.
    const uint64_t done = ctx.bytes_read.fetch_add(c.byte_length) + c.byte_length;
    if (ctx.progress) ctx.progress(done, ctx.total_bytes);
    const auto t0 = std::chrono::steady_clock::now();
    MftChunkResult result =
        mft_parse_chunk(buf.data.get(), c.byte_length, c.first_record, ctx.volume.bytes_per_record,
                        ctx.volume.bytes_per_sector, static_cast<uint16_t>(i));
    const auto t1 = std::chrono::steady_clock::now();
    // Only a forward step of the clock is added to parse_ns.
    if (t1 > t0) {
      ctx.parse_ns.fetch_add(
          static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
    }
    std::lock_guard guard(ctx.results_lock);
    ctx.results.push_back(std::move(result));
  }
}

// Each thread writes only its own outcomes slot, which exists before any thread starts, so the
// captured reference stays valid. If a thread cannot be created, no more are started, but those
// already running are joined. Errors come back in thread order with the start failure last, and an
// exception inside a worker also becomes an error.
std::vector<std::string> mft_scoped_workers(uint64_t n, MftWorkerContext& ctx) {
  std::vector<std::optional<std::string>> outcomes(n);
  std::vector<std::thread> threads;
  threads.reserve(n);
  std::optional<std::string> start_failure;
  for (uint64_t k = 0; k < n; ++k) {
    try {
      threads.emplace_back([&ctx, &slot = outcomes[k]] {
        try {
          if (auto r = mft_read_worker(ctx); !r) slot = std::move(r.error());
        } catch (...) {
          slot = "reader thread panicked";
        }
      });
    } catch (const std::system_error& e) {
      // The chunks left are taken by the workers that did start; the read still fails, as it cannot
      // honour the plan it was given.
      start_failure = fmt::format("無法啟動讀取執行緒：{}", e.what());
      break;
    }
  }
  std::vector<std::string> errors;
  for (size_t k = 0; k < threads.size(); ++k) {
    threads[k].join();
    if (outcomes[k]) errors.push_back(std::move(*outcomes[k]));
  }
  if (start_failure) errors.push_back(std::move(*start_failure));
  return errors;
}

// 0 means one worker; otherwise the count is capped by the chunk count (at least 1) and by 32.
// Example: 8 requested with 3 chunks gives 3.
uint64_t mft_worker_count(uint64_t requested, size_t chunks) {
  if (requested == 0) return 1;
  return std::min<uint64_t>({requested, std::max<uint64_t>(chunks, 1), kMaxWorkers});
}

// A chunk_mib below 1 counts as 1, and any worker error fails the whole read with the first error.
// elapsed_ms covers planning, reading and merging. parse_ms sums all workers' parse time, so it
// can exceed elapsed_ms.
std::expected<std::pair<MftTables, MftStats>, std::string> mft_read_parallel(const MftVolume& volume,
                                                                             uint64_t threads,
                                                                             uint64_t chunk_mib,
                                                                             MftProgress progress) {
  const auto start = std::chrono::steady_clock::now();
  const uint64_t chunk_bytes = std::max<uint64_t>(chunk_mib, 1) * 1048576ull;
  const MftChunkPlan plan = mft_plan_chunks(volume.runs, volume.bytes_per_cluster, volume.bytes_per_record,
                                            volume.valid_length, chunk_bytes);
  // NameRef.chunk and the worker's chunk index are 16 bits wide, so the plan must stay below 65535
  // chunks.
  if (plan.chunks.size() >= kMaxChunks) return std::unexpected("$MFT 太分散");
  MftWorkerContext ctx{volume, plan.chunks};
  ctx.progress = std::move(progress);
  for (const MftChunk& c : plan.chunks) ctx.total_bytes += c.byte_length;
  ctx.results.reserve(plan.chunks.size());
  const uint64_t workers = mft_worker_count(threads, plan.chunks.size());
  std::vector<std::string> errors = mft_scoped_workers(workers, ctx);
  if (!errors.empty()) return std::unexpected(std::move(errors.front()));
  sort_chunk_results(ctx.results);
  const auto merge_start = std::chrono::steady_clock::now();
  MftTables tables = mft_merge(std::move(ctx.results), plan.total_records);
  const auto end = std::chrono::steady_clock::now();
  MftStats stats;
  // Adds 1 for each in-use entry, extension records included.
  for (const MftRecordEntry& e : tables.records) stats.records += e.flags & MFT_IN_USE;
  stats.bytes_read = ctx.bytes_read.load();
  stats.torn = tables.torn;
  stats.damaged = tables.damaged;
  stats.elapsed_ms = std::chrono::duration<double, std::milli>(end - start).count();
  stats.parse_ms = static_cast<double>(ctx.parse_ns.load()) / 1e6;
  stats.merge_ms = std::chrono::duration<double, std::milli>(end - merge_start).count();
  stats.workers = workers;
  stats.chunk_bytes = chunk_bytes;
  return std::make_pair(std::move(tables), stats);
}

}  // namespace kv
