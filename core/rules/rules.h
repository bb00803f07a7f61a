// The built-in clean-up rule table and folder-explanation table: their records, the strict decoding of
// their TOML texts, and the load-once lists every caller shares (with the Linux counterparts merged in).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

enum class Kind : uint8_t { Dir, File };
enum class Risk : uint8_t { Safe, Review, Risky };
// The verdict of an explanation; a rule's Risk reads as the Level at the same position.
enum class Level : uint8_t { Safe, Review, Keep };

std::string_view kind_name(Kind k);
std::string_view risk_name(Risk r);
std::string_view level_name(Level l);

struct Rule {
  std::string id;
  std::string title;
  Kind kind = Kind::Dir;
  std::vector<std::string> names;
  std::vector<std::string> exts;
  std::vector<std::string> globs;
  std::vector<std::string> paths;
  std::vector<std::string> siblings;
  std::vector<std::string> siblings_any;
  std::vector<std::string> children;
  std::vector<std::string> under;
  uint32_t min_age_days = 0;
  uint64_t min_size = 0;
  bool contents = false;
  bool no_delete = false;
  bool not_nested = false;
  bool allow_site_packages = false;
  std::string link;
  std::string evidence;
  Risk risk = Risk::Safe;
  std::string explain;
};

struct ExplainEntry {
  std::string id;
  std::string title;
  std::vector<std::string> names;
  std::vector<std::string> paths;
  std::string purpose;
  std::string delete_text;  // "delete" in the table
  std::string after;
  Level risk = Level::Safe;
};

// Decodes a rule table (root key "rule") and normalises it; a message naming the place on failure.
std::expected<std::vector<Rule>, std::string> rules_parse(std::string_view toml);
// Every string of the eight list fields: full lower case, each '/' made '\'.
void rules_normalize(std::vector<Rule>& rules);
// Decodes an explanation table (root key "entry"); an entry without names and paths fails it.
std::expected<std::vector<ExplainEntry>, std::string> explain_parse(std::string_view toml);

// The Linux places of the same kinds, by rule or entry id (rules/linux.toml), merged into the lists.
std::expected<void, std::string> linux_merge(std::string_view toml, std::vector<Rule>& rules,
                                             std::vector<ExplainEntry>& entries);

// The one-time initialiser of cleanup_rules: the built-in table with its Linux counterparts. A broken
// built-in text stops the process with "rules/cleanup.toml: {error}".
std::vector<Rule> rules_load();
// Load-once, read-only lists shared by every caller for the life of the process.
const std::vector<Rule>& cleanup_rules();
const std::vector<ExplainEntry>& explain_entries();

}  // namespace kv
