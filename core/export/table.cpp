/*
 * Reads a Table from JSON and holds the fixed label and colour of each file category.
 * table_from_json checks the title, then the columns, then the rows, and stops at the first
 * problem, returning its message instead of a partial table. The helpers above it build those
 * messages and read each record, column kind and cell. A record may be a JSON object with named
 * fields or an array holding the fields in order.
 */
#include "core/export/table.h"

#include <array>

#include <fmt/format.h>

namespace kv {

namespace {

// Names the kind of a JSON value for error messages. Strings and floating-point numbers are shown
// through json_dump; booleans and integers are formatted directly. Any other kind is called bytes.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::string:
      return "string " + json_dump(v);
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float:
      return "floating point `" + json_dump(v) + "`";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "bytes";
  }
}

std::string type_error(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// A record given as an object with `names` or as an array of exactly that many elements.
std::expected<std::vector<const Json*>, std::string> record_fields(const Json& v, std::string_view record,
                                                                   std::initializer_list<const char*> names) {
  // An array is taken by position and must have exactly as many elements as there are names. An
  // object must hold every name; keys outside `names` are ignored. The returned pointers point
  // into `v` and stay valid only while it lives.
  std::vector<const Json*> out;
  if (v.is_array()) {
    if (v.size() != names.size())
      return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(),
                                         record, names.size()));
    for (const auto& e : v) out.push_back(&e);
    return out;
  }
  if (!v.is_object()) return std::unexpected(type_error(v, fmt::format("struct {}", record)));
  for (const char* n : names) {
    auto it = v.find(n);
    if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", n));
    out.push_back(&*it);
  }
  return out;
}

std::expected<ColumnKind, std::string> kind_from_json(const Json& v) {
  // The index of the matching name is cast to ColumnKind, so this list must keep the enum's order:
  // text, bytes, count, date.
  static constexpr std::array<std::string_view, 4> kNames = {"text", "bytes", "count", "date"};
  if (!v.is_string()) return std::unexpected(type_error(v, "a variant name"));
  const auto& s = v.get_ref<const std::string&>();
  for (size_t i = 0; i < kNames.size(); ++i)
    if (s == kNames[i]) return static_cast<ColumnKind>(i);
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected one of `text`, `bytes`, `count`, `date`", s));
}

std::expected<Column, std::string> column_from_json(const Json& v) {
  auto f = record_fields(v, "Column", {"name", "kind"});
  if (!f) return std::unexpected(f.error());
  if (!(*f)[0]->is_string()) return std::unexpected(type_error(*(*f)[0], "a string"));
  auto kind = kind_from_json(*(*f)[1]);
  if (!kind) return std::unexpected(kind.error());
  return Column{(*f)[0]->get<std::string>(), *kind};
}

std::expected<Cell, std::string> cell_from_json(const Json& v) {
  // Anything json_as_u64 accepts becomes a number cell first. Only after that is a string kept as
  // text, so a string of digits stays text and is read later by cell_number.
  if (auto n = json_as_u64(v)) return Cell(*n);
  if (v.is_string()) return Cell(v.get<std::string>());
  return std::unexpected(type_error(v, "an unsigned 64-bit integer or a string"));
}

}  // namespace

std::expected<Table, std::string> table_from_json(const Json& v) {
  auto f = record_fields(v, "Table", {"title", "columns", "rows"});
  if (!f) return std::unexpected(f.error());
  const Json& title = *(*f)[0];
  const Json& columns = *(*f)[1];
  const Json& rows = *(*f)[2];
  if (!title.is_string()) return std::unexpected(type_error(title, "a string"));
  if (!columns.is_array()) return std::unexpected(type_error(columns, "a sequence"));
  if (!rows.is_array()) return std::unexpected(type_error(rows, "a sequence"));

  Table t;
  t.title = title.get<std::string>();
  t.columns.reserve(columns.size());
  for (const auto& c : columns) {
    auto col = column_from_json(c);
    if (!col) return std::unexpected(col.error());
    t.columns.push_back(std::move(*col));
  }
  t.rows.reserve(rows.size());
  // Row lengths are not checked against the column count; a row of any length is accepted, and the
  // writers clip it to the columns.
  for (const auto& r : rows) {
    if (!r.is_array()) return std::unexpected(type_error(r, "a sequence"));
    Row row;
    row.reserve(r.size());
    for (const auto& c : r) {
      auto cell = cell_from_json(c);
      if (!cell) return std::unexpected(cell.error());
      row.push_back(std::move(*cell));
    }
    t.rows.push_back(std::move(row));
  }
  return t;
}

// Indexed by category number; each entry also holds that number and a colour. Any category of 10
// or more gets the first entry.
const CategoryLabel& category_labels(unsigned category) {
  static const std::array<CategoryLabel, 10> kLabels = {{
      {"其他", 0, "#c3c2b7"},
      {"影片", 1, "#2a78d6"},
      {"圖片", 2, "#1baf7a"},
      {"音訊", 3, "#e34948"},
      {"文件", 4, "#e87ba4"},
      {"壓縮檔 / 光碟映像", 5, "#eda100"},
      {"程式檔", 6, "#6250d6"},
      {"程式碼", 7, "#008300"},
      {"程式開發的暫存（可重建）", 8, "#eb6834"},
      {"系統檔案", 9, "#898781"},
  }};
  return kLabels[category < kLabels.size() ? category : 0];
}

}  // namespace kv
