// The table every export starts from (sent by the page or built from tree nodes), its reading from a
// command argument, and the label and colour of each file category.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/json.h"

namespace kv {

enum class ColumnKind : uint8_t { Text = 0, Bytes = 1, Count = 2, Date = 3 };

struct Column {
  std::string name;
  ColumnKind kind = ColumnKind::Text;
};

// An unsigned number or a text; a text in a bytes, count or date column is read by parse_cell_u64.
using Cell = std::variant<uint64_t, std::string>;
using Row = std::vector<Cell>;

struct Table {
  std::string title;
  std::vector<Column> columns;
  std::vector<Row> rows;
};

// Object {"title","columns","rows"} or array [title, columns, rows]; a column is {"name","kind"} or
// [name, kind]. The error is the detail of the command layer's argument error. The value should come
// from json_parse_strict, which already refuses a repeated key.
std::expected<Table, std::string> table_from_json(const Json& v);

struct CategoryLabel {
  std::string_view label;
  uint8_t category;
  std::string_view colour;
};

// By category number; anything outside 0..9 is category 0.
const CategoryLabel& category_labels(unsigned category);

}  // namespace kv
