/*
 * Maps file extensions to categories and gives folders a class. An extension is looked up by
 * binary search in a sorted constant table. intern_extension then gives each distinct lower-cased
 * extension a process-wide id, keeping a per-thread cache in front of a registry guarded by a
 * shared mutex. classify_folder applies fixed name rules to a folder's name, its parent's key and,
 * only on demand, its siblings' names. folder_class_map classifies the scan root's path and the
 * ancestor chain of the start node first, then walks the subtree, where a classified folder passes
 * its class down to everything beneath it.
 */
#include "core/model/categories.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "core/base/text.h"

namespace kv {

namespace {

struct ExtEntry {
  std::string_view ext;
  Category category;
};

// Sorted by bytes so that a lookup is a binary search.
constexpr ExtEntry EXT_TABLE[] = {
    {"3gp", CAT_VIDEO},
    {"7z", CAT_ARCHIVE},
    {"a", CAT_PROGRAM},
    {"aab", CAT_ARCHIVE},
    {"aac", CAT_AUDIO},
    {"ai", CAT_IMAGE},
    {"aif", CAT_AUDIO},
    {"aiff", CAT_AUDIO},
    {"anim", CAT_CODE},
    {"apk", CAT_ARCHIVE},
    {"appx", CAT_ARCHIVE},
    {"arw", CAT_IMAGE},
    {"asmdef", CAT_CODE},
    {"avi", CAT_VIDEO},
    {"avif", CAT_IMAGE},
    {"bank", CAT_AUDIO},
    {"bash", CAT_CODE},
    {"bat", CAT_CODE},
    {"bin", CAT_PROGRAM},
    {"blf", CAT_SYSTEM},
    {"bmp", CAT_IMAGE},
    {"bnk", CAT_AUDIO},
    {"bz2", CAT_ARCHIVE},
    {"c", CAT_CODE},
    {"cab", CAT_ARCHIVE},
    {"cache", CAT_DEVCACHE},
    {"cat", CAT_SYSTEM},
    {"cc", CAT_CODE},
    {"cfg", CAT_CODE},
    {"cginc", CAT_CODE},
    {"cjs", CAT_CODE},
    {"ckpt", CAT_PROGRAM},
    {"cmake", CAT_CODE},
    {"cmd", CAT_CODE},
    {"com", CAT_PROGRAM},
    {"compute", CAT_CODE},
    {"conf", CAT_CODE},
    {"controller", CAT_CODE},
    {"cpp", CAT_CODE},
    {"cr2", CAT_IMAGE},
    {"crate", CAT_ARCHIVE},
    {"cs", CAT_CODE},
    {"csproj", CAT_CODE},
    {"css", CAT_CODE},
    {"csv", CAT_DOCUMENT},
    {"cts", CAT_CODE},
    {"cxx", CAT_CODE},
    {"dart", CAT_CODE},
    {"dds", CAT_IMAGE},
    {"dll", CAT_PROGRAM},
    {"dmg", CAT_ARCHIVE},
    {"dmp", CAT_SYSTEM},
    {"dng", CAT_IMAGE},
    {"doc", CAT_DOCUMENT},
    {"docx", CAT_DOCUMENT},
    {"dylib", CAT_PROGRAM},
    {"editorconfig", CAT_CODE},
    {"efi", CAT_PROGRAM},
    {"eps", CAT_IMAGE},
    {"epub", CAT_DOCUMENT},
    {"esd", CAT_ARCHIVE},
    {"etl", CAT_SYSTEM},
    {"evtx", CAT_SYSTEM},
    {"exe", CAT_PROGRAM},
    {"exp", CAT_PROGRAM},
    {"exr", CAT_IMAGE},
    {"flac", CAT_AUDIO},
    {"flv", CAT_VIDEO},
    {"gd", CAT_CODE},
    {"ggml", CAT_PROGRAM},
    {"gguf", CAT_PROGRAM},
    {"gif", CAT_IMAGE},
    {"gitattributes", CAT_CODE},
    {"gitignore", CAT_CODE},
    {"glsl", CAT_CODE},
    {"go", CAT_CODE},
    {"gradle", CAT_CODE},
    {"graphql", CAT_CODE},
    {"gz", CAT_ARCHIVE},
    {"h", CAT_CODE},
    {"h264", CAT_VIDEO},
    {"hdr", CAT_IMAGE},
    {"heic", CAT_IMAGE},
    {"heif", CAT_IMAGE},
    {"hevc", CAT_VIDEO},
    {"hh", CAT_CODE},
    {"hlsl", CAT_CODE},
    {"hpp", CAT_CODE},
    {"htm", CAT_CODE},
    {"html", CAT_CODE},
    {"ico", CAT_IMAGE},
    {"ilk", CAT_PROGRAM},
    {"img", CAT_ARCHIVE},
    {"incremental", CAT_DEVCACHE},
    {"ini", CAT_CODE},
    {"ipynb", CAT_CODE},
    {"iso", CAT_ARCHIVE},
    {"jar", CAT_ARCHIVE},
    {"java", CAT_CODE},
    {"jpeg", CAT_IMAGE},
    {"jpg", CAT_IMAGE},
    {"js", CAT_CODE},
    {"json", CAT_CODE},
    {"json5", CAT_CODE},
    {"jsonc", CAT_CODE},
    {"jsx", CAT_CODE},
    {"jxl", CAT_IMAGE},
    {"key", CAT_DOCUMENT},
    {"kra", CAT_IMAGE},
    {"kt", CAT_CODE},
    {"kts", CAT_CODE},
    {"ktx", CAT_IMAGE},
    {"ktx2", CAT_IMAGE},
    {"lastbuildstate", CAT_DEVCACHE},
    {"less", CAT_CODE},
    {"lib", CAT_PROGRAM},
    {"lock", CAT_CODE},
    {"log", CAT_DOCUMENT},
    {"lua", CAT_CODE},
    {"lz4", CAT_ARCHIVE},
    {"lzma", CAT_ARCHIVE},
    {"m", CAT_CODE},
    {"m2ts", CAT_VIDEO},
    {"m4a", CAT_AUDIO},
    {"m4v", CAT_VIDEO},
    {"mat", CAT_CODE},
    {"md", CAT_DOCUMENT},
    {"mdmp", CAT_SYSTEM},
    {"meta", CAT_CODE},
    {"mid", CAT_AUDIO},
    {"midi", CAT_AUDIO},
    {"mjs", CAT_CODE},
    {"mk", CAT_CODE},
    {"mkv", CAT_VIDEO},
    {"mm", CAT_CODE},
    {"mobi", CAT_DOCUMENT},
    {"mov", CAT_VIDEO},
    {"mp3", CAT_AUDIO},
    {"mp4", CAT_VIDEO},
    {"mpeg", CAT_VIDEO},
    {"mpg", CAT_VIDEO},
    {"msi", CAT_ARCHIVE},
    {"msix", CAT_ARCHIVE},
    {"msp", CAT_PROGRAM},
    {"mts", CAT_CODE},
    {"mui", CAT_SYSTEM},
    {"nef", CAT_IMAGE},
    {"node", CAT_PROGRAM},
    {"npz", CAT_ARCHIVE},
    {"numbers", CAT_DOCUMENT},
    {"nupkg", CAT_ARCHIVE},
    {"o", CAT_PROGRAM},
    {"obj", CAT_PROGRAM},
    {"ocx", CAT_PROGRAM},
    {"odp", CAT_DOCUMENT},
    {"ods", CAT_DOCUMENT},
    {"odt", CAT_DOCUMENT},
    {"oga", CAT_AUDIO},
    {"ogg", CAT_AUDIO},
    {"ogv", CAT_VIDEO},
    {"onnx", CAT_PROGRAM},
    {"opus", CAT_AUDIO},
    {"pages", CAT_DOCUMENT},
    {"pak", CAT_ARCHIVE},
    {"pdb", CAT_PROGRAM},
    {"pdf", CAT_DOCUMENT},
    {"php", CAT_CODE},
    {"png", CAT_IMAGE},
    {"ppt", CAT_DOCUMENT},
    {"pptx", CAT_DOCUMENT},
    {"prefab", CAT_CODE},
    {"props", CAT_CODE},
    {"proto", CAT_CODE},
    {"ps1", CAT_CODE},
    {"psb", CAT_IMAGE},
    {"psd", CAT_IMAGE},
    {"psm1", CAT_CODE},
    {"pt", CAT_PROGRAM},
    {"pth", CAT_PROGRAM},
    {"py", CAT_CODE},
    {"pyc", CAT_DEVCACHE},
    {"pyd", CAT_PROGRAM},
    {"pyi", CAT_CODE},
    {"pyo", CAT_DEVCACHE},
    {"qcow2", CAT_ARCHIVE},
    {"rar", CAT_ARCHIVE},
    {"raw", CAT_IMAGE},
    {"rb", CAT_CODE},
    {"regtrans-ms", CAT_SYSTEM},
    {"rlib", CAT_PROGRAM},
    {"rmeta", CAT_PROGRAM},
    {"rs", CAT_CODE},
    {"rtf", CAT_DOCUMENT},
    {"safetensors", CAT_PROGRAM},
    {"sass", CAT_CODE},
    {"scr", CAT_PROGRAM},
    {"scss", CAT_CODE},
    {"sh", CAT_CODE},
    {"shader", CAT_CODE},
    {"sln", CAT_CODE},
    {"so", CAT_PROGRAM},
    {"sql", CAT_CODE},
    {"svelte", CAT_CODE},
    {"svg", CAT_IMAGE},
    {"swift", CAT_CODE},
    {"sys", CAT_SYSTEM},
    {"tar", CAT_ARCHIVE},
    {"targets", CAT_CODE},
    {"temp", CAT_DEVCACHE},
    {"tex", CAT_DOCUMENT},
    {"tga", CAT_IMAGE},
    {"tgz", CAT_ARCHIVE},
    {"tif", CAT_IMAGE},
    {"tiff", CAT_IMAGE},
    {"tlog", CAT_DEVCACHE},
    {"tmp", CAT_DEVCACHE},
    {"toml", CAT_CODE},
    {"tres", CAT_CODE},
    {"ts", CAT_CODE},
    {"tscn", CAT_CODE},
    {"tsv", CAT_DOCUMENT},
    {"tsx", CAT_CODE},
    {"txt", CAT_DOCUMENT},
    {"unity", CAT_CODE},
    {"unitypackage", CAT_ARCHIVE},
    {"uss", CAT_CODE},
    {"uxml", CAT_CODE},
    {"vhd", CAT_ARCHIVE},
    {"vhdx", CAT_ARCHIVE},
    {"vmdk", CAT_ARCHIVE},
    {"vob", CAT_VIDEO},
    {"vue", CAT_CODE},
    {"wasm", CAT_PROGRAM},
    {"wav", CAT_AUDIO},
    {"webm", CAT_VIDEO},
    {"webp", CAT_IMAGE},
    {"wem", CAT_AUDIO},
    {"whl", CAT_ARCHIVE},
    {"wim", CAT_ARCHIVE},
    {"wma", CAT_AUDIO},
    {"wmv", CAT_VIDEO},
    {"xcf", CAT_IMAGE},
    {"xls", CAT_DOCUMENT},
    {"xlsm", CAT_DOCUMENT},
    {"xlsx", CAT_DOCUMENT},
    {"xml", CAT_CODE},
    {"xz", CAT_ARCHIVE},
    {"y4m", CAT_VIDEO},
    {"yaml", CAT_CODE},
    {"yml", CAT_CODE},
    {"zig", CAT_CODE},
    {"zip", CAT_ARCHIVE},
    {"zst", CAT_ARCHIVE},
};
// Fails the build whenever an entry is added or removed without this count being updated.
static_assert(std::size(EXT_TABLE) == 253);

// Each name must be strictly greater than the one before in byte order, so an out-of-order or
// duplicate entry breaks the build and the lower_bound in extension_category stays valid.
constexpr bool table_sorted() {
  for (size_t i = 1; i < std::size(EXT_TABLE); ++i)
    if (!(EXT_TABLE[i - 1].ext < EXT_TABLE[i].ext)) return false;
  return true;
}
static_assert(table_sorted());

// Reads the key's first 16 bytes as two 64-bit words, so every stored byte, padding included,
// feeds the hash.
struct ExtKeyHash {
  size_t operator()(const ExtKey& k) const {
    uint64_t a, b;
    std::memcpy(&a, k.bytes.data(), 8);
    std::memcpy(&b, k.bytes.data() + 8, 8);
    uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

using ExtMap = std::unordered_map<ExtKey, ExtId, ExtKeyHash>;

// The process-wide extension registry: ids in order of first sight, shared by every scan.
struct ExtRegistry {
  std::shared_mutex lock;
  // Index 0 holds the empty name, so id 0 means no listed extension: a file without a usable
  // extension gets it, and so does every new extension once the registry is full.
  std::vector<std::string> names{""};
  ExtMap map;
};

ExtRegistry& registry() {
  static ExtRegistry r;
  return r;
}

// Only the exact string "/" counts as the file-system root; any other parent key fails the
// root-level system rules.
bool is_fs_root(std::string_view parent) {
  return parent == "/";
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

bool contains(const std::vector<std::string>& names, std::string_view s) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

// A folder's name as a parent for the class rules: a bare file-system root stays "/",
// a longer path counts by its last component.
std::string parent_key(std::string_view lower_path) {
  // For example "/home/user/projects" gives "projects". When the path splits into no components, a
  // path starting with '/' gives "/" and any other is returned whole.
  auto parts = split_path_components(lower_path, '/');
  if (parts.empty()) return lower_path.starts_with('/') ? "/" : std::string(lower_path);
  return std::string(parts.back());
}

// Lower-cased names of every child of `id`, removed ones included. The child range is clipped to
// the node count so a range running past the list reads nothing beyond it.
std::vector<std::string> child_names_lower(const Tree& t, uint32_t id) {
  std::vector<std::string> out;
  const Node& n = t.nodes[id];
  if (n.first_child == NO_NODE) return out;
  uint64_t end = std::min<uint64_t>(uint64_t{n.first_child} + n.child_count, t.nodes.size());
  for (uint64_t c = n.first_child; c < end; ++c) out.push_back(node_name_lower(t, static_cast<uint32_t>(c)));
  return out;
}

}  // namespace

// Copies at most 15 bytes and lower-cases only ASCII A–Z; the remaining bytes keep their default.
// Two extensions that share their first 15 bytes therefore get the same key.
ExtKey ExtKey::from(std::string_view ext) {
  ExtKey k;
  size_t n = std::min<size_t>(ext.size(), 15);
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<uint8_t>(ext[i]);
    k.bytes[i] = c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c - 'A' + 'a') : c;
  }
  return k;
}

// Stops at the first zero byte or at the end of the array, which yields the bytes that from
// stored.
std::string_view ExtKey::text() const {
  auto p = reinterpret_cast<const char*>(bytes.data());
  return std::string_view(p, strnlen(p, bytes.size()));
}

// Empty text, or text longer than 14 bytes, is CAT_OTHER without a search. Matching is exact and
// byte-wise, so callers must pass lower-case text; for example "mp4" finds CAT_VIDEO while "MP4"
// or "xyz" finds no equal entry and falls to CAT_OTHER.
Category extension_category(std::string_view ext) {
  if (ext.empty() || ext.size() > 14) return CAT_OTHER;
  auto it = std::lower_bound(std::begin(EXT_TABLE), std::end(EXT_TABLE), ext,
                             [](const ExtEntry& e, std::string_view x) { return e.ext < x; });
  return it != std::end(EXT_TABLE) && it->ext == ext ? it->category : CAT_OTHER;
}

// Lookup goes through three levels: the thread-local cache with no lock, then the registry under a
// shared lock, then an exclusive lock for inserting.
ExtId intern_extension(const ExtKey& key) {
  // Never cleared: ids stay fixed for the life of the process, so a cached pair never goes stale.
  thread_local ExtMap ext_cache;
  if (auto it = ext_cache.find(key); it != ext_cache.end()) return it->second;
  ExtRegistry& r = registry();
  {
    std::shared_lock read(r.lock);
    if (auto it = r.map.find(key); it != r.map.end()) {
      ExtId hit = it->second;
      // The shared lock is dropped before the thread-local cache is touched, because no other
      // thread can see that cache.
      read.unlock();
      ext_cache.emplace(key, hit);
      return hit;
    }
  }
  ExtId result;
  {
    std::unique_lock write(r.lock);
    // Looks again under the exclusive lock, since another thread may have inserted the key between
    // releasing the shared lock and taking this one. Without this check the same extension would
    // get two ids.
    if (auto it = r.map.find(key); it != r.map.end()) {
      result = it->second;
    } else {
      std::string_view text = key.text();
      result.category = extension_category(text);
      // Once EXT_REGISTRY_MAX names are held, each new extension shares id 0. Its category is
      // still computed and kept in the map, so later lookups return the same pair.
      if (r.names.size() < EXT_REGISTRY_MAX) {
        result.id = static_cast<uint16_t>(r.names.size());
        r.names.emplace_back(text);
      } else {
        result.id = 0;  // full: the category still counts, the name is not listed
      }
      r.map.emplace(key, result);
    }
  }
  ext_cache.emplace(key, result);
  return result;
}

// Returns the names by value, taken under the shared lock, so the caller can index the list by id
// while other threads keep adding extensions.
std::vector<std::string> extension_names() {
  ExtRegistry& r = registry();
  std::shared_lock read(r.lock);
  return r.names;
}

// Exact match against lower-case names, so "Node_Modules" matches only after the caller lowers it.
bool is_dev_cache_dir(std::string_view lower_name) {
  return one_of(lower_name, {".tox", ".next", ".nuxt", ".venv", ".vite", ".turbo", ".gradle", ".angular",
                             "__pycache__", ".mypy_cache", ".ruff_cache", ".pnpm-store", ".svelte-kit",
                             "node_modules", ".pytest_cache", ".parcel-cache"});
}

// siblings is called only when the name is one of the candidates, so for most folders no sibling
// list is built. obj, temp, logs and library count only when both "assets" and "projectsettings"
// sit beside them; "target" needs "cargo.toml" and ".godot" needs "project.godot".
bool marker_rule_holds(std::string_view lower_name,
                       const std::function<std::vector<std::string>()>& siblings) {
  if (one_of(lower_name, {"obj", "temp", "logs", "library"})) {
    auto s = siblings();
    return contains(s, "assets") && contains(s, "projectsettings");
  }
  if (lower_name == "target") return contains(siblings(), "cargo.toml");
  if (lower_name == ".godot") return contains(siblings(), "project.godot");
  return false;
}

// Rules apply in a fixed order and the first match wins, so a ".git" folder is FC_GITDIR wherever
// it lies. Name and parent are compared as given, for example "cache" under "pip" is FC_DEVCACHE
// but under "Pip" is not.
FolderClass classify_folder(std::string_view name, std::string_view parent,
                            const std::function<std::vector<std::string>()>& sibling_names) {
  if (name == ".git") return FC_GITDIR;
  if (is_fs_root(parent) && one_of(name, {"windows", "program files", "program files (x86)"}))
    return FC_SYSTEM;
  if (parent == "programdata" && name == "package cache") return FC_SYSTEM;
  if (is_dev_cache_dir(name)) return FC_DEVCACHE;
  if (one_of(name, {".m2", ".nuget", ".cargo", ".rustup", ".pnpm-store", "packagecache", "site-packages"}))
    return FC_DEVCACHE;
  if (name == "cache" && one_of(parent, {"uv", "pip", "unity"})) return FC_DEVCACHE;
  if (parent == "local" && one_of(name, {"pnpm", "npm-cache"})) return FC_DEVCACHE;
  if (parent == "roaming" && name == "npm-cache") return FC_DEVCACHE;
  // A null sibling_names skips the marker rules altogether.
  if (sibling_names && marker_rule_holds(name, sibling_names)) return FC_DEVCACHE;
  return FC_OTHER;
}

// One entry per node. Nodes outside the start's subtree stay FC_OTHER, and a start past the end
// gives an all-FC_OTHER map.
std::vector<uint8_t> folder_class_map(const Tree& t, uint32_t start) {
  std::vector<uint8_t> out(t.size(), FC_OTHER);
  if (start >= t.size()) return out;
  // Node 0's name is used as the scan root's full path and lower-cased before any rule sees it.
  const std::string root_path = to_lower(node_name(t, 0));
  const std::string root_parent_key = parent_key(root_path);
  auto no_siblings = [] { return std::vector<std::string>{}; };

  // The scan root's own components first: a scan of /windows/temp lies inside a system folder.
  uint8_t cls = FC_OTHER;
  // Each path component is classified under the one before it. For example in "/program
  // files/app", "program files" is checked with parent "/", becomes FC_SYSTEM, and the loop stops.
  std::string parent = root_path.starts_with('/') ? "/" : "";
  for (std::string_view comp : split_path_components(root_path, '/')) {
    cls = classify_folder(comp, parent, no_siblings);
    if (cls != FC_OTHER) break;
    parent = std::string(comp);
  }
  // Then the ancestors from the root down to start are checked, until the first class is found.
  // The chain is collected upward and read backward, so each folder is classified before its
  // child. A parent id not below its child's id ends the walk, which keeps a malformed parent link
  // from looping.
  if (cls == FC_OTHER && start != 0) {
    std::vector<uint32_t> chain;
    for (uint32_t cur = start; cur != 0;) {
      chain.push_back(cur);
      uint32_t p = t.nodes[cur].parent;
      if (p == NO_NODE || p >= cur) break;
      cur = p;
    }
    for (size_t i = chain.size(); i-- > 0 && cls == FC_OTHER;) {
      uint32_t child = chain[i], par = t.nodes[child].parent;
      if (par == NO_NODE || par >= child) break;
      // The root's children use the root path's last component as their parent key, not the whole
      // path.
      std::string pname = par == 0 ? root_parent_key : parent_key(node_name_lower(t, par));
      cls = classify_folder(node_name_lower(t, child), pname, [&] { return child_names_lower(t, par); });
    }
  }
  out[start] = cls;

  // Depth-first walk: a folder with a class stamps it on every child, files included, and the
  // stamp is carried further down. Under an FC_OTHER folder only sub-folders are classified, while
  // its files stay FC_OTHER.
  std::vector<uint32_t> stack{start};
  while (!stack.empty()) {
    uint32_t id = stack.back();
    stack.pop_back();
    const Node& n = t.nodes[id];
    // Removed, reparse and childless nodes are not descended, so anything under a reparse folder
    // stays FC_OTHER even when the folder itself inherited a class.
    if (n.removed() || !n.is_dir() || (n.flags & FLAG_REPARSE) || n.first_child == NO_NODE) continue;
    uint8_t c = out[id];
    std::string pname = id == 0 ? root_parent_key : parent_key(node_name_lower(t, id));
    // The children's names, built at most once for this folder and only if a marker rule asks for
    // them.
    std::optional<std::vector<std::string>> siblings;
    auto get_siblings = [&] {
      if (!siblings) siblings = child_names_lower(t, id);
      return *siblings;
    };
    // The child range is clipped to the node count, as in child_names_lower.
    uint64_t end = std::min<uint64_t>(uint64_t{n.first_child} + n.child_count, t.nodes.size());
    for (uint64_t k = n.first_child; k < end; ++k) {
      auto kid = static_cast<uint32_t>(k);
      const Node& kn = t.nodes[kid];
      if (kn.removed()) continue;
      if (c != FC_OTHER)
        out[kid] = c;
      else if (kn.is_dir())
        out[kid] = classify_folder(node_name_lower(t, kid), pname, get_siblings);
      if (kn.is_dir()) stack.push_back(kid);
    }
  }
  return out;
}

}  // namespace kv
