// The installer's signature check: minisign public-key and signature files, carried as base64 texts,
// read here and verified with libsodium, both the legacy and the pre-hashed signature kinds.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kv {

// Standard alphabet; white space skipped, the first '=' ends it, leftover bits dropped. The bytes must
// be UTF-8 text. Errors: "簽章資料不是正確的 base64", "簽章資料不是文字".
std::expected<std::string, std::string> base64_decode_text(std::string_view text);

// Success hands back the signature's trusted comment, which a conforming verifier has checked too.
// Errors: the two above, "內建的公鑰無法讀取", "更新檔的簽章格式不對", "更新檔的簽章不符".
std::expected<std::string, std::string> verify_minisign(std::string_view data,
                                                        std::string_view signature_text,
                                                        std::string_view public_key_text);
// The same for a file: a pre-hashed signature streams it; a legacy one needs it whole in memory.
// A file that cannot be read answers "無法讀取更新檔（{os error}）".
std::expected<std::string, std::string> verify_minisign_file(const std::filesystem::path& file,
                                                             std::string_view signature_text,
                                                             std::string_view public_key_text);

}  // namespace kv
