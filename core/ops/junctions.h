// Junctions: a symbolic link to an absolute folder path stands for a moved folder at its old place.
// Also the NTFS mount-point reparse buffer, read and written as bytes for NTFS images.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace kv {

// Makes `link` a junction to `target` (normalised, absolute). Fails, changing nothing, for an empty
// target or when `link` exists.
std::expected<void, OsError> create_junction(const std::string& link, const std::string& target);

inline constexpr uint32_t kReparseTagMountPoint = 0xA0000003;
inline constexpr size_t kReparseReadBuffer = 16384;

// The mount-point buffer for an absolute target: print name the target, substitute name "\??\" + it.
std::vector<uint8_t> junction_buffer_encode(std::u16string_view target);
// The target a buffer names: the print name, else the substitute name without its leading "\??\";
// none for another tag or a buffer too short for what its header claims. Unpaired surrogates become
// U+FFFD.
std::optional<std::string> junction_buffer_decode(std::span<const uint8_t> buffer);

}  // namespace kv
