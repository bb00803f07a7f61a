/*
 * Builds a search Query from its JSON argument, either as an object whose keys are the names in
 * kKeys or as an array whose element i fills the field named by kKeys[i]. Both forms go through
 * read_field, which maps that index to one Query member and decodes the value with the Args
 * decoders. Absent keys and missing trailing elements leave the member at its default, and the
 * first value that fails to decode stops the whole read with the decoder's message.
 */
#include "app/commands/query.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "app/router.h"

namespace kv::app {

namespace {

// The order here is the contract: an index into this array is both the case number in read_field
// and the element position in the array form.
constexpr std::array<std::string_view, 13> kKeys = {
    "text",          "category", "cats",      "minSize",    "maxSize", "exts", "filesOnly",
    "olderThanDays", "scope",    "emptyDirs", "installers", "now",     "limit"};

// Reads field i of the record from v.
std::expected<void, std::string> read_field(Query& q, size_t i, const nlohmann::json& v) {
  // Stores the decoded value only when decoding succeeded; otherwise it passes the decoder's error
  // on and leaves the field untouched.
  auto put = [](auto& field, auto r) -> std::expected<void, std::string> {
    if (!r) return std::unexpected(std::move(r.error()));
    field = std::move(*r);
    return {};
  };
  switch (i) {
    case 0:
      return put(q.text, Args::decode<std::string>(v));
    case 1:
      // Only category treats null specially, by clearing the optional; a null for any other field
      // goes to its decoder.
      if (v.is_null()) {
        q.category.reset();
        return {};
      }
      return put(q.category, Args::decode<uint8_t>(v));
    case 2:
      return put(q.cats, Args::decode<std::vector<uint8_t>>(v));
    case 3:
      return put(q.min_size, Args::decode<uint64_t>(v));
    case 4:
      return put(q.max_size, Args::decode<uint64_t>(v));
    case 5:
      return put(q.exts, Args::decode<std::vector<std::string>>(v));
    case 6:
      return put(q.files_only, Args::decode<bool>(v));
    case 7:
      return put(q.older_than_days, Args::decode<uint32_t>(v));
    case 8:
      return put(q.scope, Args::decode<uint32_t>(v));
    case 9:
      return put(q.empty_dirs, Args::decode<bool>(v));
    case 10:
      return put(q.installers, Args::decode<bool>(v));
    case 11:
      return put(q.now, Args::decode<uint64_t>(v));
    // Index 12 (limit) lands here; both callers pass only i below kKeys.size(), so no other value
    // reaches it.
    default:
      return put(q.limit, Args::decode<uint64_t>(v));
  }
}

}  // namespace

std::expected<Query, std::string> query_from_json(const nlohmann::json& v) {
  Query q;
  if (v.is_object()) {
    for (size_t i = 0; i < kKeys.size(); ++i) {
      auto it = v.find(std::string(kKeys[i]));
      if (it == v.end()) continue;
      if (auto r = read_field(q, i, *it); !r) return std::unexpected(std::move(r.error()));
    }
    return q;
  }
  if (v.is_array()) {
    // Shorter arrays are accepted: ["a", 2] sets only text and category. A 14-element array is
    // refused.
    if (v.size() > kKeys.size())
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    for (size_t i = 0; i < v.size(); ++i)
      if (auto r = read_field(q, i, v[i]); !r) return std::unexpected(std::move(r.error()));
    return q;
  }
  // Any other JSON value, such as a string or a number, is a type error.
  return std::unexpected(Args::type_error(v, "struct Query"));
}

}  // namespace kv::app
