// Data only this user account can read back: libsodium secretbox under a random 32-byte key kept in
// $XDG_CONFIG_HOME/korvelund/secret.key (else ~/.config), 0600 in a 0700 folder, outside the data folder.
// A blob is the 24-byte nonce followed by the ciphertext, nothing else.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

inline constexpr std::string_view kProtectFailedText = "DPAPI failed";

// Creates the key on first use. Fails with "DPAPI failed" when no usable key can be had: a key file
// that is a link, another user's, open to group or others, or not exactly 32 bytes is never used.
std::expected<std::string, std::string> protect_data(std::string_view plain);
// None when there is no usable key (never created here) or the blob does not open under it.
std::optional<std::string> unprotect_data(std::string_view blob);

// Where the key lives for the current environment.
std::string protect_key_path();

}  // namespace kv
