/*
 * Verifies minisign signatures with libsodium against a built-in public key. Both texts arrive
 * base64-wrapped: base64_decode_text unwraps them, read_public_key and read_signature parse the
 * unwrapped lines, and read_both runs these steps in a fixed order. check then verifies the
 * signature over the data and the global signature over signature plus trusted comment.
 * verify_minisign takes data in memory; verify_minisign_file either reads the whole file or
 * streams it into a BLAKE2b-512 digest, depending on the signature kind.
 */
#include "core/version/signature.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "core/base/text.h"
#include "platform/errors.h"
#include "platform/readfile.h"

namespace kv {

namespace {

// These three messages are part of the visible result, so read_both and check must keep returning
// exactly these strings at the same points.
constexpr std::string_view kKeyUnreadable = "內建的公鑰無法讀取";
constexpr std::string_view kSignatureMalformed = "更新檔的簽章格式不對";
constexpr std::string_view kSignatureMismatch = "更新檔的簽章不符";

// The 8-byte id must equal the signature's key id before any cryptographic check runs.
struct PublicKey {
  std::array<unsigned char, 8> id;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key;
};

struct Signature {
  bool prehashed;  // "ED": signs the BLAKE2b-512 digest; "Ed": the bytes themselves
  std::array<unsigned char, 8> key_id;
  std::array<unsigned char, crypto_sign_BYTES> sig;
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_sig;
};

// The lines of a text file, without their line ends; a final line end adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  // For example, "a\r\nb\n" gives {"a", "b"} and "a\n\nb" gives {"a", "", "b"}, so a blank line
  // inside the text counts toward the line counts the readers demand.
  while (!text.empty()) {
    size_t at = text.find('\n');
    std::string_view line = text.substr(0, at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

// Strict base64 of exactly `size` bytes, as the key and signature lines carry them.
std::optional<std::vector<unsigned char>> line_bytes(std::string_view line, size_t size) {
  // The three spare bytes let a slightly longer payload decode, and the len check then rejects it,
  // so only a payload of exactly `size` bytes passes.
  std::vector<unsigned char> out(size + 3);
  size_t len = 0;
  std::string_view clean = trim_white_space(line);
  if (sodium_base642bin(out.data(), out.size(), clean.data(), clean.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != size)
    return std::nullopt;
  out.resize(size);
  return out;
}

std::optional<PublicKey> read_public_key(std::string_view text) {
  auto lines = lines_of(text);
  // A key text with a blank line after the key line has three lines and is refused.
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:")) return std::nullopt;
  // The payload is the two algorithm bytes "Ed", the 8-byte key id and the raw public key, in that
  // order.
  auto b = line_bytes(lines[1], 2 + 8 + crypto_sign_PUBLICKEYBYTES);
  if (!b || (*b)[0] != 'E' || (*b)[1] != 'd') return std::nullopt;
  PublicKey k;
  std::memcpy(k.id.data(), b->data() + 2, 8);
  std::memcpy(k.key.data(), b->data() + 10, k.key.size());
  return k;
}

std::optional<Signature> read_signature(std::string_view text) {
  constexpr std::string_view kTrusted = "trusted comment: ";
  auto lines = lines_of(text);
  // The line order is fixed: untrusted comment, signature, trusted comment, global signature.
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
    return std::nullopt;
  auto b = line_bytes(lines[1], 2 + 8 + crypto_sign_BYTES);
  auto g = line_bytes(lines[3], crypto_sign_BYTES);
  // "Ed" marks a signature over the bytes themselves and "ED" one over their digest; any other
  // pair is refused as malformed.
  if (!b || !g || (*b)[0] != 'E' || ((*b)[1] != 'd' && (*b)[1] != 'D')) return std::nullopt;
  Signature s;
  s.prehashed = (*b)[1] == 'D';
  std::memcpy(s.key_id.data(), b->data() + 2, 8);
  std::memcpy(s.sig.data(), b->data() + 10, s.sig.size());
  // The prefix is dropped here because the global signature covers only the comment text after it.
  s.trusted_comment = lines[2].substr(kTrusted.size());
  std::memcpy(s.global_sig.data(), g->data(), s.global_sig.size());
  return s;
}

// Reads both texts; the order of the checks decides which message a fault gets.
std::expected<std::pair<PublicKey, Signature>, std::string> read_both(std::string_view signature_text,
                                                                      std::string_view public_key_text) {
  // libsodium must be initialised before any call below; a failed start reports the mismatch
  // message.
  if (sodium_init() < 0) return std::unexpected(std::string(kSignatureMismatch));
  // The key is unwrapped and parsed before the signature, so when both are bad the key's error is
  // the one reported.
  auto key_text = base64_decode_text(public_key_text);
  if (!key_text) return std::unexpected(key_text.error());
  auto key = read_public_key(*key_text);
  if (!key) return std::unexpected(std::string(kKeyUnreadable));
  auto sig_text = base64_decode_text(signature_text);
  if (!sig_text) return std::unexpected(sig_text.error());
  auto sig = read_signature(*sig_text);
  if (!sig) return std::unexpected(std::string(kSignatureMalformed));
  return std::pair{*key, *sig};
}

// The signature over the message (or its digest), then the global one over signature + comment.
std::expected<std::string, std::string> check(const PublicKey& key, const Signature& sig,
                                              const unsigned char* message, size_t len) {
  // A signature made with another key fails on the id comparison alone, before any curve
  // arithmetic.
  if (key.id != sig.key_id || crypto_sign_verify_detached(sig.sig.data(), message, len, key.key.data()) != 0)
    return std::unexpected(std::string(kSignatureMismatch));
  // The global message is the 64 signature bytes followed directly by the trusted comment, with no
  // separator.
  std::string global(reinterpret_cast<const char*>(sig.sig.data()), sig.sig.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_sig.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                  key.key.data()) != 0)
    return std::unexpected(std::string(kSignatureMismatch));
  // The comment is handed back only after both signatures hold.
  return sig.trusted_comment;
}

}  // namespace

std::expected<std::string, std::string> base64_decode_text(std::string_view text) {
  std::string out;
  // Every four characters give at most three bytes; the extra three cover an unpadded tail.
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t bits = 0;
  int pending = 0;
  for (char ch : text) {
    // White space may appear anywhere, so wrapped base64 lines decode as one stream.
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\f' || ch == '\r') continue;
    // Whatever follows the first '=' is ignored, trailing garbage included.
    if (ch == '=') break;
    uint32_t v;
    if (ch >= 'A' && ch <= 'Z')
      v = static_cast<uint32_t>(ch - 'A');
    else if (ch >= 'a' && ch <= 'z')
      v = static_cast<uint32_t>(ch - 'a' + 26);
    else if (ch >= '0' && ch <= '9')
      v = static_cast<uint32_t>(ch - '0' + 52);
    else if (ch == '+')
      v = 62;
    else if (ch == '/')
      v = 63;
    else
      return std::unexpected("簽章資料不是正確的 base64");
    // Each character adds 6 bits, and a byte is emitted once 8 are pending. For "TWE": after T and
    // W the buffer holds 0x4D6 with 12 pending, so (0x4D6 >> 4) gives 'M' and 4 remain. E gives
    // 0x13584 with 10 pending, and (>> 2) & 0xFF gives 'a'. The 2 leftover bits are dropped. The
    // mask keeps only 24 bits, which is enough because at most 12 are ever pending.
    bits = (bits << 6 | v) & 0xFFFFFF;
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out += static_cast<char>((bits >> pending) & 0xFF);
    }
  }
  // The decoded bytes are parsed as text lines, so anything that is not UTF-8 is refused here.
  if (!is_valid_utf8(out)) return std::unexpected("簽章資料不是文字");
  return out;
}

std::expected<std::string, std::string> verify_minisign(std::string_view data,
                                                        std::string_view signature_text,
                                                        std::string_view public_key_text) {
  auto both = read_both(signature_text, public_key_text);
  if (!both) return std::unexpected(both.error());
  const auto& [key, sig] = *both;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // A legacy signature is checked over the raw data.
  if (!sig.prehashed) return check(key, sig, bytes, data.size());
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest;
  // A pre-hashed signature is checked over the unkeyed 64-byte BLAKE2b digest of the data.
  crypto_generichash(digest.data(), digest.size(), bytes, data.size(), nullptr, 0);
  return check(key, sig, digest.data(), digest.size());
}

std::expected<std::string, std::string> verify_minisign_file(const std::filesystem::path& file,
                                                             std::string_view signature_text,
                                                             std::string_view public_key_text) {
  auto both = read_both(signature_text, public_key_text);
  if (!both) return std::unexpected(both.error());
  const auto& [key, sig] = *both;
  auto unreadable = [](const OsError& e) { return std::unexpected("無法讀取更新檔（" + e.message + "）"); };
  // The legacy kind signs the bytes themselves, so the whole file must be in memory for one verify
  // call.
  if (!sig.prehashed) {
    auto whole = read_file_bytes(file);
    if (!whole) return unreadable(whole.error());
    return check(key, sig, reinterpret_cast<const unsigned char*>(whole->data()), whole->size());
  }
  // The digest is built chunk by chunk, so memory use does not grow with the file size.
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  auto streamed = read_file_chunks(file, [&](std::string_view chunk) {
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
  });
  // A read failure partway through reports the OS error, and no signature check runs.
  if (!streamed) return unreadable(streamed.error());
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest;
  crypto_generichash_final(&state, digest.data(), digest.size());
  return check(key, sig, digest.data(), digest.size());
}

}  // namespace kv
