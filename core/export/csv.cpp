/*
 * Turns a Table into CSV or tab-separated text, and supplies the cell helpers other writers share:
 * readable sizes, digit-only number parsing and local dates. write_table drives both flavours. It
 * writes the header from export_headers, then each row by column kind, so a bytes column becomes
 * three fields (readable number, unit, exact bytes) that line up with its three header names. Text
 * that would start a spreadsheet formula gets a leading apostrophe. Dates go through one
 * LocalTimeCache per table, which keeps whole local days so that most date cells skip the
 * time-zone lookup.
 */
#include "core/export/csv.h"

#include <charconv>
#include <cmath>
#include <ctime>

namespace kv {

namespace {

// Indexed by the number of divisions by 1024 in human_size. Index 5 is the last, so sizes beyond
// it stay in PB with a value above 1024.
constexpr std::string_view kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB"};

// Always prints exactly one digit after the point: 1.5 gives "1.5" and 2 gives "2.0". This is the
// form of the readable number for KB and larger units.
void append_one_decimal(std::string& out, double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  out.append(buf, r.ptr);
}

// Writes two digits with a leading zero, so 7 gives "07". Only the last two digits of a larger
// value are kept.
void append_2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

void append_date(std::string& out, const LocalTime& lt) {
  append_decimal(out, static_cast<uint64_t>(lt.year));
  out += '/';
  append_2(out, lt.month);
  out += '/';
  append_2(out, lt.day);
}

// A text a spreadsheet would take as a formula where the file is opened or the rows are pasted.
bool looks_like_formula(std::string_view t) {
  // An empty text cannot start a formula, and front() must not be called on it.
  if (t.empty()) return false;
  char c = t.front();
  return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r';
}

// Comma, quote and either line break are the characters that would split or end a CSV field if
// they were left bare.
bool needs_quote(std::string_view t) {
  for (char c : t)
    if (c == ',' || c == '"' || c == '\n' || c == '\r') return true;
  return false;
}

// With a guard, the apostrophe goes inside the opening quote, so =a,b is written as "'=a,b". Inner
// quotes are doubled: a"b becomes "a""b". Text that needs no quoting is copied as it is, after the
// optional apostrophe.
void append_quoted(std::string& out, std::string_view t, bool guard) {
  bool quote = needs_quote(t);
  if (quote) out += '"';
  if (guard) out += '\'';
  if (!quote) {
    out += t;
    return;
  }
  for (char c : t) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// TSV has no quoting, so each tab, line feed and carriage return becomes a space. This keeps one
// cell per field and one row per line. The formula guard works as it does in CSV.
void append_tsv_text(std::string& out, std::string_view t, bool guard) {
  if (guard) out += '\'';
  for (char c : t) out += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
}

enum class Flavour { Csv, Tsv };

// In CSV, header names are quoted like any cell but never get the formula guard; TSV writes them
// raw. The header ends in CR LF like every data row.
void append_header(std::string& out, const std::vector<Column>& columns, Flavour f) {
  char sep = f == Flavour::Csv ? ',' : '\t';
  bool first = true;
  for (const auto& h : export_headers(columns)) {
    if (!first) out += sep;
    first = false;
    if (f == Flavour::Csv)
      append_quoted(out, h, false);
    else
      out += h;
  }
  out += "\r\n";
}

// Writes three fields to match the three header names of a bytes column: the readable number, its
// unit, then the exact count. Below 1024 the readable number is the integer itself, so 512 gives
// 512,B,512 and 1536 gives 1.5,KB,1536.
void append_bytes_fields(std::string& out, uint64_t n, char sep) {
  HumanSize h = human_size(n);
  if (h.unit == "B")
    append_decimal(out, n);
  else
    append_one_decimal(out, h.value);
  out += sep;
  out += h.unit;
  out += sep;
  append_decimal(out, n);
}

// Each row is clipped to the column count. A row shorter than the columns simply ends early, with
// no empty fields added. One LocalTimeCache serves the whole table, so rows on the same local day
// share one lookup.
std::string write_table(const Table& t, Flavour f) {
  std::string out;
  // The UTF-8 byte order mark goes only into CSV, ahead of the header.
  if (f == Flavour::Csv) out = "\xEF\xBB\xBF";
  append_header(out, t.columns, f);
  char sep = f == Flavour::Csv ? ',' : '\t';
  LocalTimeCache dates;
  for (size_t r = 0; r < t.rows.size(); ++r) {
    // A base of 0 means the sample also counts the byte order mark and the header. After 256 rows,
    // room for the rest is reserved in proportion.
    reserve_from_sample(out, 0, r, t.rows.size());
    const Row& row = t.rows[r];
    size_t n = std::min(row.size(), t.columns.size());
    for (size_t i = 0; i < n; ++i) {
      if (i) out += sep;
      const Cell& cell = row[i];
      switch (t.columns[i].kind) {
        case ColumnKind::Text:
          // A text column holding a number writes its digits with no quoting or guard, because
          // digits need neither.
          if (const auto* s = std::get_if<std::string>(&cell)) {
            if (f == Flavour::Csv)
              append_quoted(out, *s, looks_like_formula(*s));
            else
              append_tsv_text(out, *s, looks_like_formula(*s));
          } else {
            append_decimal(out, std::get<uint64_t>(cell));
          }
          break;
        case ColumnKind::Bytes:
          // A text that does not read as a number counts as 0 here, as it does for count and date
          // columns.
          append_bytes_fields(out, cell_number(cell).value_or(0), sep);
          break;
        case ColumnKind::Count:
          append_decimal(out, cell_number(cell).value_or(0));
          break;
        case ColumnKind::Date: {
          uint64_t v = cell_number(cell).value_or(0);
          // A zero, whether stored or coming from an unreadable text, leaves the date cell empty
          // instead of showing 1970/01/01.
          if (v) append_date(out, dates.at(v));
          break;
        }
      }
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace

void append_decimal(std::string& out, uint64_t n) {
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// Divides by 1024 until the value is below 1024 or the unit is PB, then checks the printed
// one-decimal text. For 1048575 bytes, v is 1023.999…, which prints as "1024.0", so it moves up to
// MB as 0.99999… and rounds to 1.0. Without this step the output would read 1024.0 KB. The
// returned value is rounded to one decimal so that it agrees with the printed text.
HumanSize human_size(uint64_t n) {
  if (n < 1024) return {static_cast<double>(n), kUnits[0]};
  double v = static_cast<double>(n) / 1024.0;
  size_t unit = 1;
  while (v >= 1024.0 && unit < 5) {
    v /= 1024.0;
    ++unit;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  if (std::string_view(buf, r.ptr) == "1024.0" && unit < 5) {
    v /= 1024.0;
    ++unit;
  }
  return {std::round(v * 10.0) / 10.0, kUnits[unit]};
}

// Only one leading '+' is allowed; a '-' sign, spaces and separators are rejected, and '+' alone
// gives none. Before each digit it checks that v*10+d still fits, so the largest 64-bit value
// reads and anything one larger gives none.
std::optional<uint64_t> parse_cell_u64(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A number cell is returned as it is; any other cell is read as text with parse_cell_u64.
std::optional<uint64_t> cell_number(const Cell& cell) {
  if (const auto* n = std::get_if<uint64_t>(&cell)) return *n;
  return parse_cell_u64(std::get<std::string>(cell));
}

namespace {

constexpr LocalTime kEpoch{1970, 1, 1, 0, 0};

// Windows file times of 2^63 and beyond do not convert; they show as the epoch there and here.
bool convertible(uint64_t s) {
  constexpr uint64_t kFileTimeEpoch = 116444736000000000ULL;
  return s <= (static_cast<uint64_t>(INT64_MAX) - kFileTimeEpoch) / 10000000ULL;
}

// localtime_r writes into this local struct rather than into a shared static result. A failed
// conversion gives none.
std::optional<struct tm> local_tm(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  if (!localtime_r(&tt, &tm)) return std::nullopt;
  return tm;
}

LocalTime from_tm(const struct tm& tm) {
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min};
}

// Floors instead of truncating toward zero, so -1 falls on day -1 and 86399 on day 0.
int64_t floor_day(int64_t t) {
  return t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
}

}  // namespace

// Moments outside the convertible range and localtime_r failures both give 1970/01/01 00:00.
LocalTime local_time(uint64_t s) {
  if (!convertible(s)) return kEpoch;
  auto tm = local_tm(static_cast<int64_t>(s));
  return tm ? from_tm(*tm) : kEpoch;
}

// Tries the cached local days first and takes hour and minute from the distance to the day's
// start. Otherwise it calls localtime_r and stores the day when it qualifies. Example: a moment at
// local 14:30:15 gives start = t - 52215; a later call for start + 3700 then hits that slot and
// returns 01:01.
LocalTime LocalTimeCache::at(uint64_t s) {
  constexpr size_t kSlots = 4096;
  if (!convertible(s)) return kEpoch;
  // The slot table is allocated on first use, so a cache that never sees a date costs nothing.
  if (days_.empty()) days_.resize(kSlots);
  auto t = static_cast<int64_t>(s);
  int64_t day = floor_day(t);
  // Slots are indexed by the UTC day of the local day's start, which can lie one day either side
  // of t's UTC day depending on the offset, so all three are tried. A slot left at its defaults
  // has start 1 and end 0 and so matches nothing.
  for (int64_t d : {day, day - 1, day + 1}) {
    const Day& slot = days_[static_cast<size_t>(d) % kSlots];
    if (t >= slot.start && t < slot.end) {
      int64_t into = t - slot.start;
      LocalTime lt = slot.date;
      lt.hour = static_cast<int>(into / 3600);
      lt.minute = static_cast<int>(into % 3600 / 60);
      return lt;
    }
  }
  auto tm = local_tm(t);
  if (!tm) return kEpoch;
  // Keep the local day only when the zone's offset is the same at both of its ends (no clock change
  // within it), so that the hour and minute follow from the distance to its start.
  int64_t start = t - (tm->tm_hour * 3600 + tm->tm_min * 60 + tm->tm_sec);
  auto a = local_tm(start), b = local_tm(start + 86399);
  // A leap second (tm_sec of 60) or a start that is not local midnight would break the hour
  // arithmetic, so such days are not stored. A slot already holding another day with the same
  // index is overwritten.
  if (tm->tm_sec < 60 && a && b && a->tm_gmtoff == tm->tm_gmtoff && b->tm_gmtoff == tm->tm_gmtoff &&
      a->tm_hour == 0 && a->tm_min == 0 && a->tm_sec == 0) {
    days_[static_cast<size_t>(floor_day(start)) % kSlots] = {start, start + 86400, from_tm(*tm)};
  }
  return from_tm(*tm);
}

std::string local_date_text(uint64_t unix_seconds) {
  std::string out;
  append_date(out, local_time(unix_seconds));
  return out;
}

std::vector<std::string> export_headers(const std::vector<Column>& columns) {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const auto& c : columns) {
    out.push_back(c.name);
    if (c.kind == ColumnKind::Bytes) {
      out.emplace_back("單位");
      out.push_back(c.name + "（位元組）");
    }
  }
  return out;
}

std::string csv_quote(std::string_view t) {
  std::string out;
  append_quoted(out, t, false);
  return out;
}

std::string csv_write(const Table& table) {
  return write_table(table, Flavour::Csv);
}

std::string tsv_write(const Table& table) {
  return write_table(table, Flavour::Tsv);
}

}  // namespace kv
