/*
 * Parses the built-in rule and explanation tables from TOML into Rule and ExplainEntry records,
 * and merges a Linux table into them. Each record type has a list of Field entries. read_record
 * applies that list to one table or positional array, read_list_of applies it to a whole array,
 * and read_file to the single required root key. Error texts carry the line and column of the
 * offending node. Rule lists, and every list a Linux record adds, are lower-cased with '/' turned
 * into '\'. The built-in tables are parsed once into function-local statics, and any error in them
 * prints to stderr and aborts.
 */
#include "core/rules/rules.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/base/text.h"
#include "core/rules/builtin.h"

namespace kv {

namespace {

using Result = std::expected<void, std::string>;

std::string where(const toml::node& n) {
  const auto& src = n.source();
  if (src.begin.line == 0) return {};
  return fmt::format(" at line {}, column {}", src.begin.line, src.begin.column);
}

// How a value shows in a type error.
std::string unexpected_text(const toml::node& n) {
  // Any type not listed, such as a date or a time, falls to the default and is shown as
  // "date-time".
  switch (n.type()) {
    case toml::node_type::string:
      return fmt::format("string \"{}\"", n.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", n.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", n.as_floating_point()->get());
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", n.as_boolean()->get());
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    default:
      return "date-time";
  }
}

// Example: the integer 5 where a string is wanted gives "invalid type: integer `5`, expected a
// string" followed by the location.
std::string type_error(const toml::node& n, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}{}", unexpected_text(n), expected, where(n));
}

std::expected<std::string, std::string> read_text(const toml::node& n) {
  if (auto s = n.as_string()) return s->get();
  return std::unexpected(type_error(n, "a string"));
}

// Stops at the first non-string item and returns only that item's error.
std::expected<std::vector<std::string>, std::string> read_list(const toml::node& n) {
  const toml::array* a = n.as_array();
  if (!a) return std::unexpected(type_error(n, "a sequence"));
  std::vector<std::string> out;
  out.reserve(a->size());
  for (const toml::node& item : *a) {
    auto s = read_text(item);
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

// max bounds the accepted value, and name is the expected type shown in errors. The node is read
// as a signed 64-bit integer, so negative values always fail.
std::expected<uint64_t, std::string> read_unsigned(const toml::node& n, uint64_t max, std::string_view name) {
  const toml::value<int64_t>* i = n.as_integer();
  if (!i) return std::unexpected(type_error(n, name));
  int64_t v = i->get();
  if (v < 0 || static_cast<uint64_t>(v) > max)
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}{}", v, name, where(n)));
  return static_cast<uint64_t>(v);
}

std::expected<bool, std::string> read_bool(const toml::node& n) {
  if (auto b = n.as_boolean()) return b->get();
  return std::unexpected(type_error(n, "a boolean"));
}

// Maps a string to the enum value at its index in names, so each names array must follow its
// enum's order.
template <class E, size_t N>
std::expected<E, std::string> read_variant(const toml::node& n,
                                           const std::array<std::string_view, N>& names) {
  const toml::value<std::string>* s = n.as_string();
  if (!s) return std::unexpected(type_error(n, "variant identifier"));
  for (size_t i = 0; i < N; ++i)
    if (s->get() == names[i]) return static_cast<E>(i);
  std::string expected;
  // With two names the error reads "`dir` or `file`"; with more it reads "one of `safe`, `review`,
  // `risky`".
  if (N == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (size_t i = 0; i < N; ++i) expected += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected {}{}", s->get(), expected, where(n)));
}

// Index i of each array is enum value i. This holds both for reading and for the *_name functions
// below.
constexpr std::array<std::string_view, 2> kKindNames{"dir", "file"};
constexpr std::array<std::string_view, 3> kRiskNames{"safe", "review", "risky"};
constexpr std::array<std::string_view, 3> kLevelNames{"safe", "review", "keep"};

// One field of a record: its key, whether it must be given, and how its value is stored.
template <class T>
struct Field {
  std::string_view key;
  bool required;
  // Reads the node into its own member of the record, or returns the read error unchanged.
  std::function<Result(const toml::node&, T&)> set;
};

// On error the target is left untouched and the error is passed on.
template <class V>
Result store(std::expected<V, std::string> v, V& into) {
  if (!v) return std::unexpected(std::move(v.error()));
  into = std::move(*v);
  return {};
}

// A record written as a table (keys in any order, unknown ones skipped) or as an array of its values in
// field order (absent trailing optional fields take their defaults, values past the last field ignored).
template <class T>
std::expected<T, std::string> read_record(const toml::node& n, std::string_view name,
                                          const std::vector<Field<T>>& fields) {
  T out{};
  // In positional form, optional fields in the middle cannot be skipped; only trailing fields may
  // be left out.
  if (const toml::array* a = n.as_array()) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i >= a->size()) {
        if (!fields[i].required) continue;
        // The first required field past the array's end fails with its index. A 2-item array for
        // Rule reports "invalid length 2, expected struct Rule with 21 elements", because kind is
        // third.
        return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} element{}{}", i,
                                           name, fields.size(), fields.size() == 1 ? "" : "s", where(n)));
      }
      // An element's own type error carries that element's location.
      if (auto r = fields[i].set(*a->get(i), out); !r) return std::unexpected(std::move(r.error()));
    }
    return out;
  }
  const toml::table* t = n.as_table();
  // A date-time where a record stands reads as a map without known keys.
  static const toml::table empty;
  // With no known keys, the first required field then reports as missing.
  if (!t && (n.is_date() || n.is_time() || n.is_date_time())) t = &empty;
  if (!t) return std::unexpected(type_error(n, fmt::format("struct {}", name)));
  // Fields are visited in list order, so when several problems exist the earliest-listed field's
  // error is returned. Keys not in the list are never looked at.
  for (const Field<T>& f : fields) {
    const toml::node* v = t->get(f.key);
    if (!v) {
      if (f.required) return std::unexpected(fmt::format("missing field `{}`{}", f.key, where(n)));
      continue;
    }
    if (auto r = f.set(*v, out); !r) return std::unexpected(std::move(r.error()));
  }
  return out;
}

template <class T>
std::expected<std::vector<T>, std::string> read_list_of(const toml::node& n, std::string_view name,
                                                        const std::vector<Field<T>>& fields) {
  // Stops at the first bad record and returns its error.
  const toml::array* a = n.as_array();
  if (!a) return std::unexpected(type_error(n, "a sequence"));
  std::vector<T> out;
  out.reserve(a->size());
  for (const toml::node& item : *a) {
    auto r = read_record(item, name, fields);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// Turns the parser's exception into an error text carrying the position of the failure.
std::expected<toml::table, std::string> parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(fmt::format("TOML parse error at line {}, column {}: {}", e.source().begin.line,
                                       e.source().begin.column, e.description()));
  }
}

// The root of a table text: one required key holding the list.
template <class T>
std::expected<std::vector<T>, std::string> read_file(std::string_view text, std::string_view file_name,
                                                     std::string_view key, std::string_view item_name,
                                                     const std::vector<Field<T>>& fields) {
  auto parsed = parse_toml(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const toml::table& root = *parsed;
  std::vector<T> out;
  // The root table is read as a record with one required field. A missing key therefore gives
  // "missing field `rule`", and the usual table and array rules apply.
  std::vector<Field<std::vector<T>>> root_fields{{key, true, [&](const toml::node& v, std::vector<T>& into) {
                                                    return store(read_list_of(v, item_name, fields), into);
                                                  }}};
  auto r = read_record(root, file_name, root_fields);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(*r);
}

// Setter lambdas for the common field kinds. Each reads one value and stores it into member f of
// record type T.
#define KV_TEXT(T, f) [](const toml::node& v, T& r) { return store(read_text(v), r.f); }
#define KV_LIST(T, f) [](const toml::node& v, T& r) { return store(read_list(v), r.f); }
#define KV_BOOL(T, f) [](const toml::node& v, T& r) { return store(read_bool(v), r.f); }

const std::vector<Field<Rule>>& rule_fields() {
  // List order is also the element order for rules written as arrays, so reordering these entries
  // changes how positional records are read.
  static const std::vector<Field<Rule>> fields{
      {"id", true, KV_TEXT(Rule, id)},
      {"title", true, KV_TEXT(Rule, title)},
      {"kind", true,
       [](const toml::node& v, Rule& r) { return store(read_variant<Kind>(v, kKindNames), r.kind); }},
      {"names", false, KV_LIST(Rule, names)},
      {"exts", false, KV_LIST(Rule, exts)},
      {"globs", false, KV_LIST(Rule, globs)},
      {"paths", false, KV_LIST(Rule, paths)},
      {"siblings", false, KV_LIST(Rule, siblings)},
      {"siblings_any", false, KV_LIST(Rule, siblings_any)},
      {"children", false, KV_LIST(Rule, children)},
      {"under", false, KV_LIST(Rule, under)},
      {"min_age_days", false,
       [](const toml::node& v, Rule& r) -> Result {
         // Accepts 0 up to the uint32 maximum; anything larger fails with an "expected u32" value
         // error.
         auto u = read_unsigned(v, std::numeric_limits<uint32_t>::max(), "u32");
         if (!u) return std::unexpected(std::move(u.error()));
         r.min_age_days = static_cast<uint32_t>(*u);
         return {};
       }},
      {"min_size", false,
       [](const toml::node& v, Rule& r) {
         // The full uint64 range is allowed, so only negative integers fail here.
         return store(read_unsigned(v, std::numeric_limits<uint64_t>::max(), "u64"), r.min_size);
       }},
      {"contents", false, KV_BOOL(Rule, contents)},
      {"no_delete", false, KV_BOOL(Rule, no_delete)},
      {"not_nested", false, KV_BOOL(Rule, not_nested)},
      {"allow_site_packages", false, KV_BOOL(Rule, allow_site_packages)},
      {"link", false, KV_TEXT(Rule, link)},
      {"evidence", false, KV_TEXT(Rule, evidence)},
      {"risk", true,
       [](const toml::node& v, Rule& r) { return store(read_variant<Risk>(v, kRiskNames), r.risk); }},
      {"explain", true, KV_TEXT(Rule, explain)},
  };
  return fields;
}

const std::vector<Field<ExplainEntry>>& entry_fields() {
  // The TOML key "delete" fills the delete_text member.
  static const std::vector<Field<ExplainEntry>> fields{
      {"id", true, KV_TEXT(ExplainEntry, id)},
      {"title", true, KV_TEXT(ExplainEntry, title)},
      {"names", false, KV_LIST(ExplainEntry, names)},
      {"paths", false, KV_LIST(ExplainEntry, paths)},
      {"purpose", true, KV_TEXT(ExplainEntry, purpose)},
      {"delete", true, KV_TEXT(ExplainEntry, delete_text)},
      {"after", true, KV_TEXT(ExplainEntry, after)},
      {"risk", true,
       [](const toml::node& v, ExplainEntry& e) {
         return store(read_variant<Level>(v, kLevelNames), e.risk);
       }},
  };
  return fields;
}

// A Linux counterpart: lists added to the built-in record of the same id, texts replacing its own.
struct LinuxRecord {
  std::string id;
  std::vector<std::string> names, exts, globs, paths;
  // An empty text means not given, because replace_if_given skips it.
  std::string title, explain, evidence, purpose, delete_text, after;
};

// Only id is required. A Linux rule can extend names, exts, globs and paths and replace title,
// evidence and explain, and nothing else.
const std::vector<Field<LinuxRecord>>& linux_rule_fields() {
  static const std::vector<Field<LinuxRecord>> fields{
      {"id", true, KV_TEXT(LinuxRecord, id)},
      {"title", false, KV_TEXT(LinuxRecord, title)},
      {"names", false, KV_LIST(LinuxRecord, names)},
      {"exts", false, KV_LIST(LinuxRecord, exts)},
      {"globs", false, KV_LIST(LinuxRecord, globs)},
      {"paths", false, KV_LIST(LinuxRecord, paths)},
      {"evidence", false, KV_TEXT(LinuxRecord, evidence)},
      {"explain", false, KV_TEXT(LinuxRecord, explain)},
  };
  return fields;
}

// Entry counterpart: extends names and paths and replaces title, purpose, delete and after.
const std::vector<Field<LinuxRecord>>& linux_entry_fields() {
  static const std::vector<Field<LinuxRecord>> fields{
      {"id", true, KV_TEXT(LinuxRecord, id)},
      {"title", false, KV_TEXT(LinuxRecord, title)},
      {"names", false, KV_LIST(LinuxRecord, names)},
      {"paths", false, KV_LIST(LinuxRecord, paths)},
      {"purpose", false, KV_TEXT(LinuxRecord, purpose)},
      {"delete", false, KV_TEXT(LinuxRecord, delete_text)},
      {"after", false, KV_TEXT(LinuxRecord, after)},
  };
  return fields;
}

#undef KV_TEXT
#undef KV_LIST
#undef KV_BOOL

// Example: "AppData/Local" becomes "appdata\local", the tables' lower-case, '\' separated form.
std::string normalise_entry(std::string_view s) {
  std::string out = to_lower(s);
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

void append_normalised(std::vector<std::string>& into, const std::vector<std::string>& more) {
  for (const std::string& s : more) into.push_back(normalise_entry(s));
}

// An empty text counts as not given, so a Linux record can never blank a built-in text.
void replace_if_given(std::string& into, const std::string& text) {
  if (!text.empty()) into = text;
}

// The built-in tables ship with the program, so an error in them ends the process after printing
// the table name and the error.
[[noreturn]] void builtin_broken(std::string_view table, std::string_view error) {
  std::fprintf(stderr, "%s\n", fmt::format("{}: {}", table, error).c_str());
  std::abort();
}

}  // namespace

std::string_view kind_name(Kind k) {
  // Indexes the name array directly; the value must lie within the array.
  return kKindNames[static_cast<size_t>(k)];
}
std::string_view risk_name(Risk r) {
  return kRiskNames[static_cast<size_t>(r)];
}
std::string_view level_name(Level l) {
  return kLevelNames[static_cast<size_t>(l)];
}

// Normalises every list field in place; title, explain and the other texts keep their case.
void rules_normalize(std::vector<Rule>& rules) {
  for (Rule& r : rules) {
    for (auto* list :
         {&r.names, &r.exts, &r.globs, &r.paths, &r.siblings, &r.siblings_any, &r.children, &r.under})
      for (std::string& s : *list) s = normalise_entry(s);
  }
}

std::expected<std::vector<Rule>, std::string> rules_parse(std::string_view toml) {
  // Reads the root key "rule". "RuleFile" and "Rule" appear only in error messages.
  auto rules = read_file(toml, "RuleFile", "rule", "Rule", rule_fields());
  if (!rules) return std::unexpected(std::move(rules.error()));
  rules_normalize(*rules);
  return std::move(*rules);
}

std::expected<std::vector<ExplainEntry>, std::string> explain_parse(std::string_view toml) {
  auto entries = read_file(toml, "File", "entry", "Entry", entry_fields());
  if (!entries) return std::unexpected(std::move(entries.error()));
  // Beyond the field checks, each entry needs at least one name or path. The first entry with
  // neither fails, reported by its id.
  for (const ExplainEntry& e : *entries)
    if (e.names.empty() && e.paths.empty())
      return std::unexpected(fmt::format("{}: needs names or paths", e.id));
  return std::move(*entries);
}

namespace {

struct LinuxFile {
  std::vector<LinuxRecord> rules, entries;
};

// Unlike read_file, both keys are optional here, so a table without them parses to no changes.
// Other root keys are ignored.
std::expected<LinuxFile, std::string> linux_parse(std::string_view text) {
  auto parsed = parse_toml(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const toml::table& root = *parsed;
  LinuxFile out;
  if (const toml::node* n = root.get("rule")) {
    auto r = read_list_of(*n, "LinuxRule", linux_rule_fields());
    if (!r) return std::unexpected(std::move(r.error()));
    out.rules = std::move(*r);
  }
  if (const toml::node* n = root.get("entry")) {
    auto r = read_list_of(*n, "LinuxEntry", linux_entry_fields());
    if (!r) return std::unexpected(std::move(r.error()));
    out.entries = std::move(*r);
  }
  return out;
}

// Each Linux rule must name an existing id, and find_if takes the first rule with that id. The
// first unknown id stops the merge, leaving earlier records already applied. Additions are
// normalised here because they arrive after rules_normalize has run.
std::expected<void, std::string> merge_rules(const std::vector<LinuxRecord>& adds, std::vector<Rule>& rules) {
  for (const LinuxRecord& add : adds) {
    auto it = std::find_if(rules.begin(), rules.end(), [&](const Rule& r) { return r.id == add.id; });
    if (it == rules.end()) return std::unexpected(fmt::format("{}: no such rule", add.id));
    append_normalised(it->names, add.names);
    append_normalised(it->exts, add.exts);
    append_normalised(it->globs, add.globs);
    append_normalised(it->paths, add.paths);
    replace_if_given(it->title, add.title);
    replace_if_given(it->explain, add.explain);
    replace_if_given(it->evidence, add.evidence);
  }
  return {};
}

std::expected<void, std::string> merge_entries(const std::vector<LinuxRecord>& adds,
                                               std::vector<ExplainEntry>& entries) {
  // Same stepping as merge_rules, with the first unknown id stopping the loop after earlier
  // entries have changed.
  for (const LinuxRecord& add : adds) {
    auto it =
        std::find_if(entries.begin(), entries.end(), [&](const ExplainEntry& e) { return e.id == add.id; });
    if (it == entries.end()) return std::unexpected(fmt::format("{}: no such entry", add.id));
    append_normalised(it->names, add.names);
    append_normalised(it->paths, add.paths);
    replace_if_given(it->title, add.title);
    replace_if_given(it->purpose, add.purpose);
    replace_if_given(it->delete_text, add.delete_text);
    replace_if_given(it->after, add.after);
  }
  return {};
}

// Parses the table afresh on each call. Both static initialisers below call it, so the text is
// parsed twice in total.
LinuxFile builtin_linux() {
  auto file = linux_parse(builtin_text("linux.toml"));
  if (!file) builtin_broken("rules/linux.toml", file.error());
  return std::move(*file);
}

}  // namespace

std::expected<void, std::string> linux_merge(std::string_view text, std::vector<Rule>& rules,
                                             std::vector<ExplainEntry>& entries) {
  // Rules are merged before entries, so an unknown entry id fails after the rules have already
  // changed.
  auto file = linux_parse(text);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto r = merge_rules(file->rules, rules); !r) return r;
  return merge_entries(file->entries, entries);
}

std::vector<Rule> rules_load() {
  // cleanup.toml must parse and normalise first; then the Linux rules extend it.
  auto rules = rules_parse(builtin_text("cleanup.toml"));
  if (!rules) builtin_broken("rules/cleanup.toml", rules.error());
  if (auto merged = merge_rules(builtin_linux().rules, *rules); !merged)
    builtin_broken("rules/linux.toml", merged.error());
  return std::move(*rules);
}

const std::vector<Rule>& cleanup_rules() {
  // Built once on first use. C++ makes the local static's initialisation thread-safe, and a broken
  // table aborts inside the initialiser.
  static const std::vector<Rule> rules = rules_load();
  return rules;
}

const std::vector<ExplainEntry>& explain_entries() {
  // explain_parse does not normalise names or paths, so only the Linux additions pass through
  // normalise_entry.
  static const std::vector<ExplainEntry> entries = [] {
    auto out = explain_parse(builtin_text("explain.toml"));
    if (!out) builtin_broken("rules/explain.toml", out.error());
    if (auto merged = merge_entries(builtin_linux().entries, *out); !merged)
      builtin_broken("rules/linux.toml", merged.error());
    return std::move(*out);
  }();
  return entries;
}

}  // namespace kv
