/*
 * Serves the page files built into the program. asset_bytes finds a path in the asset table by
 * binary search and decodes its brotli bytes to the recorded size. content_type_of picks a media
 * type from the path's ending.
 */
#include "app/shell/assets.h"

#include <algorithm>

#include "app/shell/unbrotli.h"

namespace kv::app {

std::expected<std::string, std::string> asset_bytes(std::string_view path) {
  // An empty path or "/" means the page document, so the root of the site loads index.html.
  if (path.empty() || path == "/") path = "/index.html";
  auto table = asset_table();
  // lower_bound needs the table sorted by path in this same ordering; a neighbour that is not an
  // exact match fails the equality check below.
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it == table.end() || it->path != path)
    return std::unexpected("no such page file: " + std::string(path));
  return brotli_decode_exact(it->brotli, it->size);
}

std::string_view content_type_of(std::string_view path) {
  struct Kind {
    std::string_view ext, type;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  for (const auto& k : kinds)
    if (path.ends_with(k.ext)) return k.type;
  return "application/octet-stream";
}

}  // namespace kv::app
