/*
 * Writes ZIP archives whose members are all stored without compression, and computes the CRC-32
 * that each entry needs. A ZipWriter collects local headers and data in out_ and the matching
 * central directory records in dir_. It counts members and sets too_large_ whenever a name, size,
 * offset or member count exceeds its 16- or 32-bit field; finish then either appends the directory
 * and end record or refuses. Members are added whole through add, or written in place between
 * begin_member and end_member, which patches the header afterwards. crc32 uses carry-less
 * multiplication where the x86-64 processor supports it, and an eight-table loop otherwise and for
 * the tail.
 */
#include "core/export/zip.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kv {

namespace {

constexpr uint16_t kDosDate = 0x0021;  // 1980-01-01, the first day the format can carry

// The byte table and seven shifted copies of it, so that eight bytes go through per step: a
// worksheet runs to hundreds of megabytes.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

// Built once on first call; C++ runs a function-local static's initialiser only once, even with
// concurrent callers.
const CrcTables& crc_tables() {
  static const CrcTables tables = [] {
    CrcTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Table 0 steps each byte value through eight single-bit shifts.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
      for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
  }();
  return tables;
}

// Little-endian, the byte order of every ZIP field.
void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

}  // namespace

namespace {

// The running (not yet complemented) CRC over bytes, eight at a time through the tables.
uint32_t crc_tables_update(uint32_t c, const unsigned char* p, size_t n) {
  const auto& t = crc_tables();
  for (; n >= 8; n -= 8, p += 8) {
    // The first four bytes are folded into the running CRC as one little-endian word. The earliest
    // byte has the most bytes after it in the block, so it uses table 7.
    uint32_t lo = c ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
        t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  // The leftover bytes, fewer than eight, are taken one at a time.
  for (; n; --n, ++p) c = t[0][(c ^ *p) & 0xFF] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)
// Carry-less multiplication folding (Gopal et al., "Fast CRC Computation for Generic Polynomials
// Using PCLMULQDQ"), bit-reflected constants for the ZIP polynomial. Takes a multiple of 16 bytes,
// at least 64; about ten times the table speed on a worksheet of hundreds of megabytes.
__attribute__((target("pclmul,sse4.1"))) inline __m128i crc_load(const unsigned char* q) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i crc_fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)),
                       next);
}

// Four 16-byte lanes are folded independently in the 64-byte loop, then merged into one and folded
// 16 bytes at a time. crc32 meets the precondition by passing a length rounded down to 16, and
// only when there are at least 64 bytes.
__attribute__((target("pclmul,sse4.1"))) uint32_t crc_fold_update(uint32_t crc, const unsigned char* p,
                                                                  size_t n) {
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);

  // The running CRC enters by XOR into the low 32 bits of the first block.
  __m128i x1 = _mm_xor_si128(crc_load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = crc_load(p + 16), x3 = crc_load(p + 32), x4 = crc_load(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; n -= 64, p += 64) {
    x1 = crc_fold(x1, k1k2, crc_load(p));
    x2 = crc_fold(x2, k1k2, crc_load(p + 16));
    x3 = crc_fold(x3, k1k2, crc_load(p + 32));
    x4 = crc_fold(x4, k1k2, crc_load(p + 48));
  }
  // Merges the other three lanes into x1 in data order, then any remaining 16-byte blocks follow.
  x1 = crc_fold(x1, k3k4, x2);
  x1 = crc_fold(x1, k3k4, x3);
  x1 = crc_fold(x1, k3k4, x4);
  for (; n >= 16; n -= 16, p += 16) x1 = crc_fold(x1, k3k4, crc_load(p));

  // 128 bits to 64, then Barrett reduction to 32.
  __m128i x = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
  x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), k5, 0x00), _mm_srli_si128(x, 4));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), poly, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

bool have_fold() {
  // Checked once per process; without these instructions crc32 uses only the tables.
  static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return yes;
}
#endif

}  // namespace

// Example: 100 bytes send 96 through the folding path and the last 4 through the tables, carrying
// the same running value; the result is complemented once at the end.
uint32_t crc32(std::string_view data) {
  uint32_t c = 0xFFFFFFFFu;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
#if defined(__x86_64__)
  if (n >= 64 && have_fold()) {
    size_t bulk = n & ~size_t{15};
    c = crc_fold_update(c, p, bulk);
    p += bulk;
    n -= bulk;
  }
#endif
  return ~crc_tables_update(c, p, n);
}

// Writes a fixed 30 bytes plus the name. The CRC and both sizes start at byte 14 (4 signature + 2
// version + 2 flags + 2 method + 2 time + 2 date), which is where end_member patches them.
void ZipWriter::local_header(std::string_view name, uint32_t crc, uint64_t size) {
  put32(out_, 0x04034B50);
  put16(out_, 20);  // version needed
  put16(out_, 0);   // flags
  put16(out_, 0);   // stored
  put16(out_, 0);   // 00:00:00
  put16(out_, kDosDate);
  put32(out_, crc);
  // Sizes above 32 bits are cut off here; directory_entry records the overflow in too_large_, so
  // finish returns an error instead of these bytes.
  put32(out_, static_cast<uint32_t>(size));
  put32(out_, static_cast<uint32_t>(size));
  put16(out_, static_cast<uint32_t>(name.size()));
  put16(out_, 0);  // extra field length
  out_ += name;
}

void ZipWriter::directory_entry(std::string_view name, uint32_t crc, uint64_t size, uint64_t offset) {
  constexpr uint64_t kLimit = uint64_t{1} << 32;
  // Every member passes through here exactly once, so members_ counts them; an overflow is only
  // recorded, and the record is still written.
  if (name.size() > 0xFFFF || size >= kLimit || offset >= kLimit || ++members_ > 0xFFFF) too_large_ = true;
  put32(dir_, 0x02014B50);
  put16(dir_, 20);  // made by: MS-DOS conventions
  put16(dir_, 20);
  put16(dir_, 0);
  put16(dir_, 0);
  put16(dir_, 0);
  put16(dir_, kDosDate);
  put32(dir_, crc);
  put32(dir_, static_cast<uint32_t>(size));
  put32(dir_, static_cast<uint32_t>(size));
  put16(dir_, static_cast<uint32_t>(name.size()));
  put16(dir_, 0);  // extra
  put16(dir_, 0);  // comment
  put16(dir_, 0);  // disk
  put16(dir_, 0);  // internal attributes
  put32(dir_, 0);  // external attributes
  // offset is the position of the local header, which add and begin_member take before writing it.
  put32(dir_, static_cast<uint32_t>(offset));
  dir_ += name;
}

// The data is written whole after its header, so the CRC and size are known before the header is
// written.
void ZipWriter::add(std::string_view name, std::string_view data) {
  size_t offset = out_.size();
  uint32_t crc = crc32(data);
  local_header(name, crc, data.size());
  out_ += data;
  directory_entry(name, crc, data.size(), offset);
}

// The caller appends the member's data to the returned buffer. Nothing else may be written to the
// archive before end_member, which takes everything after the header as the data.
std::string& ZipWriter::begin_member(std::string_view name) {
  open_offset_ = out_.size();
  open_name_ = name;
  local_header(name, 0, 0);  // CRC and sizes are filled in by end_member
  open_data_ = out_.size();
  return out_;
}

void ZipWriter::end_member() {
  std::string_view data(out_.data() + open_data_, out_.size() - open_data_);
  uint32_t crc = crc32(data);
  std::string fields;
  put32(fields, crc);
  put32(fields, static_cast<uint32_t>(data.size()));
  put32(fields, static_cast<uint32_t>(data.size()));
  // Overwrites the 12 zero bytes at offset 14 of the open header with the CRC and the two sizes;
  // the lengths are equal, so no data moves.
  out_.replace(open_offset_ + 14, 12, fields);
  directory_entry(open_name_, crc, data.size(), open_offset_);
}

std::expected<std::string, std::string> ZipWriter::finish() && {
  uint64_t dir_offset = out_.size();
  // 22 is the size of the end record; its 32-bit offset field requires the whole archive to stay
  // below 2^32 bytes.
  if (too_large_ || dir_offset + dir_.size() + 22 >= (uint64_t{1} << 32))
    return std::unexpected(std::string(kTooLargeForXlsx));
  out_ += dir_;
  // End of central directory: disk numbers 0, the member count twice, the directory size and
  // offset, and an empty comment.
  put32(out_, 0x06054B50);
  put16(out_, 0);
  put16(out_, 0);
  put16(out_, static_cast<uint32_t>(members_));
  put16(out_, static_cast<uint32_t>(members_));
  put32(out_, static_cast<uint32_t>(dir_.size()));
  put32(out_, static_cast<uint32_t>(dir_offset));
  put16(out_, 0);
  return std::move(out_);
}

// Computes the exact archive size first: 22 for the end record and, per entry, a 30-byte local
// header, a 46-byte directory record, the name twice and the data. Example: a 5-byte name with 100
// bytes of data gives 22 + 30 + 46 + 10 + 100 = 208.
std::expected<std::string, std::string> zip_store(std::span<const ZipEntry> entries) {
  constexpr uint64_t kLimit = uint64_t{1} << 32;
  // Checked before anything is copied.
  if (entries.size() > 0xFFFF) return std::unexpected(std::string(kTooLargeForXlsx));
  uint64_t total = 22;
  for (const auto& e : entries) {
    if (e.name.size() > 0xFFFF || e.data.size() >= kLimit)
      return std::unexpected(std::string(kTooLargeForXlsx));
    total += 30 + 46 + 2 * e.name.size() + e.data.size();
  }
  if (total >= kLimit) return std::unexpected(std::string(kTooLargeForXlsx));
  // The precomputed total is handed to the writer's constructor before any entry is added.
  ZipWriter w(total);
  for (const auto& e : entries) w.add(e.name, e.data);
  return std::move(w).finish();
}

}  // namespace kv
