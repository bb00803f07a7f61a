// File categories, the process-wide extension registry and folder classes.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/tree.h"

namespace kv {

enum Category : uint8_t {
  CAT_OTHER = 0,
  CAT_VIDEO = 1,
  CAT_IMAGE = 2,
  CAT_AUDIO = 3,
  CAT_DOCUMENT = 4,
  CAT_ARCHIVE = 5,
  CAT_PROGRAM = 6,
  CAT_CODE = 7,
  CAT_DEVCACHE = 8,
  CAT_SYSTEM = 9,
};

// Lower-case ASCII extension bytes (1..15) padded with zero bytes to 16.
struct ExtKey {
  std::array<uint8_t, 16> bytes{};
  static ExtKey from(std::string_view ext);  // caller passes 1..15 lower-case ASCII bytes
  std::string_view text() const;
  bool operator==(const ExtKey&) const = default;
};

struct ExtId {
  uint16_t id;
  uint8_t category;
};

inline constexpr size_t EXT_REGISTRY_MAX = 4096;

Category extension_category(std::string_view ext);
ExtId intern_extension(const ExtKey& key);
std::vector<std::string> extension_names();  // registry snapshot, index = id, entry 0 ""

enum FolderClass : uint8_t { FC_OTHER = 0, FC_DEVCACHE = 1, FC_SYSTEM = 2, FC_GITDIR = 3 };

bool is_dev_cache_dir(std::string_view lower_name);
// True when the name is one of the marker-rule names and every marker is among the siblings.
bool marker_rule_holds(std::string_view lower_name, const std::function<std::vector<std::string>()>& siblings);
FolderClass classify_folder(std::string_view name, std::string_view parent,
                            const std::function<std::vector<std::string>()>& sibling_names);
std::vector<uint8_t> folder_class_map(const Tree& t, uint32_t start);

}  // namespace kv
