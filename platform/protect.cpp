/*
 * Encrypts and decrypts byte strings with libsodium secretbox under a per-user key file.
 * protect_data loads the key through load_key with creation allowed, then writes a random nonce
 * followed by the MAC and ciphertext into one string. unprotect_data only reads a key that already
 * exists, splits off the nonce and opens the rest. Key loading runs under g_key_lock, and the key
 * buffer is wiped after each use.
 */
#include "platform/protect.h"

#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace kv {

namespace {

using SecretKey = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

// Key creation and reading are serialised within the process; O_EXCL settles races with others.
std::mutex g_key_lock;

// Tries XDG_CONFIG_HOME, then $HOME/.config, then the passwd home/.config; relative values are
// ignored. An empty answer makes every protect call fail.
std::string config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.config";
  if (passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
    return std::string(pw->pw_dir) + "/.config";
  return {};
}

std::string key_dir() {
  std::string base = config_home();
  return base.empty() ? std::string() : base + "/korvelund";
}

// The key folder, made 0700 when missing; refused when a link, another user's, or open to others.
bool ensure_key_dir(const std::string& dir) {
  std::string part;
  // Creates each prefix ending at a '/' or at the end: "/h/a/.config/korvelund" tries "/h",
  // "/h/a", "/h/a/.config", then the folder itself, ignoring EEXIST.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      part = dir.substr(0, i);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  // mkdir leaves an existing folder's mode alone, so ownership and mode are checked afterwards;
  // lstat makes a linked final folder fail.
  struct stat st;
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

enum class KeyRead { Ok, Missing, Unusable };

// O_NOFOLLOW makes a link fail as Unusable. Only ENOENT counts as Missing, so only that case leads
// to creating a key.
KeyRead read_key(const std::string& path, SecretKey& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? KeyRead::Missing : KeyRead::Unusable;
  struct stat st;
  bool fits = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
              (st.st_mode & 077) == 0 && st.st_size == static_cast<off_t>(key.size());
  // The size must match the key exactly, and a short read is Unusable.
  ssize_t n = fits ? ::read(fd, key.data(), key.size()) : -1;
  ::close(fd);
  return n == static_cast<ssize_t>(key.size()) ? KeyRead::Ok : KeyRead::Unusable;
}

// O_EXCL fails when the file already exists. When the write or fsync fails, the partial file is
// removed so that a later call sees Missing rather than Unusable.
bool create_key(const std::string& path, SecretKey& key) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  randombytes_buf(key.data(), key.size());
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) ::unlink(path.c_str());
  return ok;
}

bool sodium_ready() {
  // sodium_init runs once, in a thread-safe static initialisation; a failure stays cached for the
  // life of the process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool load_key(SecretKey& key, bool create) {
  if (!sodium_ready()) return false;
  std::string dir = key_dir();
  if (dir.empty()) return false;
  std::lock_guard<std::mutex> g(g_key_lock);
  std::string path = dir + "/secret.key";
  // The read-only path makes no folders. It applies the same owner, type and mode rules to the
  // folder as ensure_key_dir.
  if (!create) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0)
      return false;
    return read_key(path, key) == KeyRead::Ok;
  }
  if (!ensure_key_dir(dir)) return false;
  switch (read_key(path, key)) {
    case KeyRead::Ok:
      return true;
    case KeyRead::Unusable:
      return false;
    case KeyRead::Missing:
      if (create_key(path, key)) return true;
      // Another process may have made it first.
      return errno == EEXIST && read_key(path, key) == KeyRead::Ok;
  }
  return false;
}

}  // namespace

std::string protect_key_path() {
  std::string dir = key_dir();
  return dir.empty() ? std::string() : dir + "/secret.key";
}

std::expected<std::string, std::string> protect_data(std::string_view plain) {
  SecretKey key;
  if (!load_key(key, true)) return std::unexpected(std::string(kProtectFailedText));
  // Layout: nonce, then MAC, then ciphertext. A 10-byte input gives 24 + 16 + 10 = 50 bytes.
  std::string blob(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  randombytes_buf(out, crypto_secretbox_NONCEBYTES);
  int rc = crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES,
                                 reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), out,
                                 key.data());
  sodium_memzero(key.data(), key.size());
  if (rc != 0) return std::unexpected(std::string(kProtectFailedText));
  return blob;
}

std::optional<std::string> unprotect_data(std::string_view blob) {
  // Anything shorter than the nonce plus the MAC cannot be a blob, so it is rejected before the
  // key file is touched.
  if (blob.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  SecretKey key;
  if (!load_key(key, false)) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  std::string plain(blob.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                      in + crypto_secretbox_NONCEBYTES,
                                      blob.size() - crypto_secretbox_NONCEBYTES, in, key.data());
  sodium_memzero(key.data(), key.size());
  // A non-zero result means authentication failed: the key is different or the blob was changed.
  if (rc != 0) return std::nullopt;
  return plain;
}

}  // namespace kv
