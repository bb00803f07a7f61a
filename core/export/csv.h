// The cell rules every export writer shares (header expansion, readable sizes, numbers read from text,
// local dates) and the CSV file and tab-separated clipboard texts built from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/export/table.h"

namespace kv {

struct HumanSize {
  double value;           // rounded to one decimal; the byte count itself for "B"
  std::string_view unit;  // "B", "KB", "MB", "GB", "TB" or "PB"
};

HumanSize human_size(uint64_t bytes);
// An optional single '+', then ASCII digits only, fitting in 64 bits.
std::optional<uint64_t> parse_cell_u64(std::string_view text);
// "YYYY/MM/DD" in the process's time zone; 1970/01/01 where the moment cannot be converted.
std::string local_date_text(uint64_t unix_seconds);
// A bytes column gives its name, "單位" and "{name}（位元組）"; every other column its name.
std::vector<std::string> export_headers(const std::vector<Column>& columns);
// Quoted (inner quotes doubled) when the text holds a line feed, carriage return, quote or comma.
std::string csv_quote(std::string_view text);

// UTF-8 with a byte order mark, CR LF after every line.
std::string csv_write(const Table& table);
// No byte order mark; tabs and line breaks inside text cells become spaces.
std::string tsv_write(const Table& table);

// n in decimal digits at the end of `out`.
void append_decimal(std::string& out, uint64_t n);

// The cell's number as the bytes, count and date columns read it; none when a text does not read.
std::optional<uint64_t> cell_number(const Cell& cell);

// Local calendar time of a moment, with the fallback of 1970-01-01 00:00 where it cannot be converted.
struct LocalTime {
  int year, month, day, hour, minute;
};
LocalTime local_time(uint64_t unix_seconds);

// Once the first rows of a long output are written, room for the rest in proportion, so that the
// buffer grows once instead of doubling through hundreds of megabytes.
// `base` is where the rows' output began.
inline void reserve_from_sample(std::string& out, size_t base, size_t rows_done, size_t rows_total) {
  if (rows_done == 256 && rows_total > rows_done)
    out.reserve(base + (out.size() - base) / rows_done * rows_total / 20 * 21 + 4096);
}
// For a writer's many date cells: the local days seen so far are kept, so only a new day asks the
// time zone rules.
class LocalTimeCache {
 public:
  LocalTime at(uint64_t unix_seconds);

 private:
  struct Day {
    int64_t start = 1, end = 0;  // [start, end) seconds known to fall on `date` with one offset
    LocalTime date{};
  };
  std::vector<Day> days_;  // direct-mapped by the UTC day number of the local day's start
};

}  // namespace kv
