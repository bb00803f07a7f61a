// The update's transfers through the curl program: the manifest into memory, the installer into a
// file with progress, and the size probe. Every address passes the update URL rule first.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::app {

struct CurlCommand {
  std::string program;  // "curl.exe" in messages; found as curl on PATH's absolute entries
  std::vector<std::string> args;
};

// The arguments every transfer shares; the caller appends the output, "--" and the URL.
CurlCommand curl_command(std::string_view url, uint64_t time_limit_s, uint64_t size_cap);

struct CurlProgress {
  std::function<void(uint64_t done, std::optional<uint64_t> total)> report;
  std::optional<uint64_t> total;
};

// Memory mode (no output file): the body. File mode: empty bytes, the body in `output`, progress
// every 200 ms from the file's size; a failed or oversized download leaves no file.
std::expected<std::string, std::string> curl_fetch(std::string_view url, uint64_t time_limit_s,
                                                   uint64_t size_cap,
                                                   const std::optional<std::filesystem::path>& output,
                                                   const CurlProgress* progress);

// The first usable Content-Length among the header blocks, or none.
std::optional<uint64_t> content_length_from_headers(std::string_view headers);
// Asks for the headers alone; every failure is simply no size.
std::optional<uint64_t> probe_download_size(std::string_view url);

}  // namespace kv::app
