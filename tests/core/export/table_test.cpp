/*
 * Tests reading an export Table from JSON: json_parse_strict checks the syntax, and
 * table_from_json maps the value to a title, typed columns and rows. A record may be a
 * three-element array or an object with named fields, and columns likewise. Errors come back as
 * text, and category_labels is checked against the labels and colours the report uses.
 */
#include "core/export/table.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

// A syntax error from the strict parser is passed through unchanged, so callers see one error type
// for both stages.
std::expected<Table, std::string> read(std::string_view text) {
  auto v = json_parse_strict(text);
  if (!v) return std::unexpected(v.error());
  return table_from_json(*v);
}

// A cell must be a non-negative integer that fits 64 bits or a string. Every other JSON kind is
// refused, as are fractions even when whole (1.0), exponents and integers past UINT64_MAX.
TEST(ExportTable, ReadsCellsAsNumbersThenTexts) {
  struct Case {
    const char* cell;
    bool ok;
  };
  const Case cases[] = {
      {"0", true},
      {"18446744073709551615", true},
      {"\"1.5\"", true},
      {"\"\"", true},
      {"1.5", false},
      {"1.0", false},
      {"1e3", false},
      {"-1", false},
      {"true", false},
      {"null", false},
      {"[]", false},
      {"{}", false},
      {"18446744073709551616", false},
  };
  for (const auto& c : cases) {
    auto t = read(std::string(R"({"title":"t","columns":[{"name":"a","kind":"text"}],"rows":[[)") + c.cell +
                  "]]}");
    EXPECT_EQ(t.has_value(), c.ok) << c.cell << " " << (t ? "" : t.error());
  }
  // With no columns declared, rows may still carry cells. Numbers keep the uint64_t alternative
  // and strings stay text even when they look numeric.
  auto t = read(R"({"title":"t","columns":[],"rows":[[18446744073709551615,"1.5"]]})");
  ASSERT_TRUE(t);
  EXPECT_EQ(std::get<uint64_t>(t->rows[0][0]), UINT64_MAX);
  EXPECT_EQ(std::get<std::string>(t->rows[0][1]), "1.5");
}

// Field order and unknown keys do not matter, and either column form may appear in either record
// form.
TEST(ExportTable, ArrayAndObjectFormsReadAlike) {
  auto a = read(R"(["名單",[["大小","bytes"],{"name":"日期","kind":"date","extra":1}],[[1,"x"],[]]])");
  auto o = read(R"({"rows":[[1,"x"],[]],"title":"名單","other":true,)"
                R"("columns":[{"kind":"bytes","name":"大小"},["日期","date"]]})");
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(a->title, o->title);
  ASSERT_EQ(a->columns.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(a->columns[i].name, o->columns[i].name);
    EXPECT_EQ(a->columns[i].kind, o->columns[i].kind);
  }
  EXPECT_EQ(a->columns[0].kind, ColumnKind::Bytes);
  EXPECT_EQ(a->columns[1].kind, ColumnKind::Date);
  EXPECT_EQ(a->rows, o->rows);
  EXPECT_EQ(a->rows[1].size(), 0u);  // a short row stays short
}

// The array form needs exactly three elements, every object field is required with its exact type,
// and kind names match only in lower case.
TEST(ExportTable, RefusesMalformedRecords) {
  const char* cases[] = {
      R"(["t",[]])",                                                         // two elements
      R"(["t",[],[],1])",                                                    // four elements
      R"({"title":"t","columns":[]})",                                       // rows missing
      R"({"title":1,"columns":[],"rows":[]})",                               // title not a string
      R"({"title":"t","columns":[{"name":"a","kind":"Bytes"}],"rows":[]})",  // kind spelled otherwise
      R"({"title":"t","columns":[["a"]],"rows":[]})",                        // column of one element
      R"({"title":"t","columns":[{"name":"a"}],"rows":[]})",                 // kind missing
      R"({"title":"t","columns":[],"rows":[1]})",                            // a row that is not a list
      R"("t")",
  };
  for (const char* c : cases) EXPECT_FALSE(read(c).has_value()) << c;

  auto kind = read(R"({"title":"t","columns":[{"name":"a","kind":"Bytes"}],"rows":[]})");
  EXPECT_EQ(kind.error(), "unknown variant `Bytes`, expected one of `text`, `bytes`, `count`, `date`");
  auto cell = read(R"({"title":"t","columns":[],"rows":[[1.5]]})");
  EXPECT_EQ(cell.error(),
            "invalid type: floating point `1.5`, expected an unsigned 64-bit integer or a string");
  // A key given twice is refused, and the error names that key.
  auto twice = read(R"({"title":"a","title":"b","columns":[],"rows":[]})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("title"), std::string::npos);
}

// An index past the last category yields the "other" entry of category 0, with its label and
// colour.
TEST(ExportTable, CategoryLabels) {
  EXPECT_EQ(category_labels(1).label, "影片");
  EXPECT_EQ(category_labels(8).label, "程式開發的暫存（可重建）");
  EXPECT_EQ(category_labels(9).colour, "#898781");
  EXPECT_EQ(category_labels(12).label, "其他");
  EXPECT_EQ(category_labels(12).colour, "#c3c2b7");
  EXPECT_EQ(category_labels(12).category, 0);
}

}  // namespace
}  // namespace kv
