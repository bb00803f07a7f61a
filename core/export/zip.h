// An uncompressed ZIP archive built in memory, the container of the XLSX workbook: fixed date, no
// extra fields, so the bytes depend on the members alone.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kv {

struct ZipEntry {
  std::string_view name;
  std::string_view data;
};

// The refusal of a table too large for a workbook (sheet limits or ZIP limits).
inline constexpr std::string_view kTooLargeForXlsx = "這份表格太大，無法存成 Excel 活頁簿，請改用 CSV 匯出。";

// Members in the order given; refused (kTooLargeForXlsx) when a member or the archive would reach
// 4 GiB, there are more than 65,535 members or a name is 65,536 bytes or longer, which only ZIP64
// records could carry.
std::expected<std::string, std::string> zip_store(std::span<const ZipEntry> entries);

// The same archive built member by member, for a member too large to hold twice: its data is
// appended straight to the archive buffer between begin_member and end_member.
class ZipWriter {
 public:
  explicit ZipWriter(size_t capacity = 0) { out_.reserve(capacity); }
  void add(std::string_view name, std::string_view data);
  std::string& begin_member(std::string_view name);
  void end_member();
  // The archive, or kTooLargeForXlsx when a limit was passed.
  std::expected<std::string, std::string> finish() &&;

 private:
  void local_header(std::string_view name, uint32_t crc, uint64_t size);
  void directory_entry(std::string_view name, uint32_t crc, uint64_t size, uint64_t offset);

  std::string out_, dir_;
  size_t members_ = 0;
  bool too_large_ = false;
  size_t open_offset_ = 0, open_data_ = 0;
  std::string open_name_;
};

uint32_t crc32(std::string_view data);

}  // namespace kv
