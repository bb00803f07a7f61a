/*
 * Tests how names are sorted into categories: the fixed extension table, ExtKey's lowered
 * zero-padded form, and the process-wide registry that interns extensions into small ids. It also
 * covers the dev-cache folder names and classify_folder's rules. folder_class_map applies those
 * rules down a Tree, so whole subtrees and the files in them take their folder's class. Registry
 * ids persist across tests, so each test interns names of its own, and the filling test runs in a
 * forked child.
 */
#include "core/model/categories.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <set>
#include <thread>

#include "fixtures/small_tree.h"

namespace kv {
namespace {

using test::dir;
using test::file;
using test::id_named;

TEST(Scan, ExtensionTableCoversEveryCategory) {
  struct Case {
    const char* ext;
    Category want;
  } cases[] = {
      {"mp4", CAT_VIDEO},
      {"3gp", CAT_VIDEO},
      {"y4m", CAT_VIDEO},
      {"webm", CAT_VIDEO},
      {"jpg", CAT_IMAGE},
      {"ktx2", CAT_IMAGE},
      {"xcf", CAT_IMAGE},
      {"ai", CAT_IMAGE},
      {"flac", CAT_AUDIO},
      {"wem", CAT_AUDIO},
      {"bank", CAT_AUDIO},
      {"mid", CAT_AUDIO},
      {"pdf", CAT_DOCUMENT},
      {"numbers", CAT_DOCUMENT},
      {"md", CAT_DOCUMENT},
      {"log", CAT_DOCUMENT},
      {"7z", CAT_ARCHIVE},
      {"unitypackage", CAT_ARCHIVE},
      {"qcow2", CAT_ARCHIVE},
      {"zst", CAT_ARCHIVE},
      {"a", CAT_PROGRAM},
      {"safetensors", CAT_PROGRAM},
      {"so", CAT_PROGRAM},
      {"gguf", CAT_PROGRAM},
      {"c", CAT_CODE},
      {"gitattributes", CAT_CODE},
      {"editorconfig", CAT_CODE},
      {"zig", CAT_CODE},
      {"json5", CAT_CODE},
      {"lock", CAT_CODE},
      {"h", CAT_CODE},
      {"m", CAT_CODE},
      {"lastbuildstate", CAT_DEVCACHE},
      {"pyc", CAT_DEVCACHE},
      {"tmp", CAT_DEVCACHE},
      {"cache", CAT_DEVCACHE},
      {"regtrans-ms", CAT_SYSTEM},
      {"sys", CAT_SYSTEM},
      {"evtx", CAT_SYSTEM},
      {"mui", CAT_SYSTEM},
      // Not in the table: upper case (callers lower first), near misses, empty, too long.
      {"JPG", CAT_OTHER},
      {"Mp4", CAT_OTHER},
      {"jp", CAT_OTHER},
      {"jpgx", CAT_OTHER},
      {"", CAT_OTHER},
      {"docx ", CAT_OTHER},
      {"unitypackagexyz", CAT_OTHER},
      {"lastbuildstates", CAT_OTHER},
  };
  // Lookups match exact bytes only; lowering is the caller's job.
  for (const auto& c : cases) EXPECT_EQ(extension_category(c.ext), c.want) << c.ext;
}

TEST(Scan, ExtKeyIsLowerCaseBytesPaddedWithZeros) {
  ExtKey k = ExtKey::from("JPG");
  EXPECT_EQ(k.text(), "jpg");
  EXPECT_EQ(k, ExtKey::from("jpg"));
  // Key bytes past the text are zero, so equal extensions compare equal as whole keys.
  for (size_t i = 3; i < 16; ++i) EXPECT_EQ(k.bytes[i], 0);
  EXPECT_EQ(ExtKey::from("abcdefghijklmno").text(), "abcdefghijklmno");
  EXPECT_NE(ExtKey::from("tar"), ExtKey::from("tgz"));
}

TEST(Scan, InternGivesStableIdsAndCategories) {
  ExtId png = intern_extension(ExtKey::from("png"));
  ExtId upper = intern_extension(ExtKey::from("PNG"));  // the scanners lower A-Z into the key
  EXPECT_EQ(png.category, CAT_IMAGE);
  // Case folding happens in the key, so PNG and png share one id and one category.
  EXPECT_EQ(upper.id, png.id);
  EXPECT_EQ(upper.category, CAT_IMAGE);
  // Id 0 is reserved: names[0] is empty, and 0 is what a full registry hands out.
  EXPECT_NE(png.id, 0);

  ExtId unknown = intern_extension(ExtKey::from("kvunknownext"));
  EXPECT_EQ(unknown.category, CAT_OTHER);
  EXPECT_NE(unknown.id, 0);
  EXPECT_NE(unknown.id, png.id);

  ExtId fifteen = intern_extension(ExtKey::from("unitypackagexyz"));  // 15 bytes: never a table entry
  EXPECT_EQ(fifteen.category, CAT_OTHER);

  auto names = extension_names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], "");
  ASSERT_LT(unknown.id, names.size());
  EXPECT_EQ(names[png.id], "png");
  EXPECT_EQ(names[unknown.id], "kvunknownext");
  EXPECT_EQ(names[fifteen.id], "unitypackagexyz");
}

TEST(Scan, EightThreadsInterningOneNewNameGetOneId) {
  constexpr int N = 8;
  // The barrier releases all eight threads together, so their first calls race on one new name.
  std::barrier go(N);
  std::vector<ExtId> got(N);
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i)
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      got[i] = intern_extension(ExtKey::from("kvracedext"));
      got[i] = intern_extension(ExtKey::from("kvracedext"));  // the second call comes from the thread's cache
    });
  for (auto& t : threads) t.join();
  for (const ExtId& e : got) {
    EXPECT_EQ(e.id, got[0].id);
    EXPECT_EQ(e.category, CAT_OTHER);
  }
  auto names = extension_names();
  // Exactly one registry slot is created, however many threads asked.
  EXPECT_EQ(std::count(names.begin(), names.end(), "kvracedext"), 1);
  EXPECT_EQ(names[got[0].id], "kvracedext");
}

// The registry lives as long as the process, so filling it up runs in a child process.
TEST(Scan, FullRegistryGivesIdZeroWithTheRightCategory) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    // The loop adds fresh names until the registry holds EXT_REGISTRY_MAX; have rises only for
    // calls that got a real id.
    size_t have = extension_names().size();
    for (size_t i = 0; have < EXT_REGISTRY_MAX; ++i) {
      ExtId e = intern_extension(ExtKey::from("kvfill" + std::to_string(i)));
      if (e.id != 0) ++have;
    }
    // Each failed check sets its own bit in the exit code, which the parent reports.
    if (extension_names().size() != EXT_REGISTRY_MAX) code |= 1;
    ExtId last = intern_extension(ExtKey::from("qcow2"));
    // Once the registry is full, a table extension gets id 0 but keeps its category, and asking
    // twice changes nothing.
    if (last.id != 0 || last.category != CAT_ARCHIVE) code |= 2;
    ExtId again = intern_extension(ExtKey::from("qcow2"));
    if (again.id != 0 || again.category != CAT_ARCHIVE) code |= 4;
    ExtId other = intern_extension(ExtKey::from("kvoverflow"));
    if (other.id != 0 || other.category != CAT_OTHER) code |= 8;
    if (extension_names().size() != EXT_REGISTRY_MAX) code |= 16;
    // A name listed before the registry filled keeps its id.
    if (intern_extension(ExtKey::from("kvfill0")).id == 0) code |= 32;
    // _exit ends the child at once, skipping atexit handlers and static destructors inherited from
    // the parent.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bit mask)";
}

TEST(Scan, DevCacheNames) {
  for (const char* n : {".tox", ".next", ".nuxt", ".venv", ".vite", ".turbo", ".gradle", ".angular",
                        "__pycache__", ".mypy_cache", ".ruff_cache", ".pnpm-store", ".svelte-kit",
                        "node_modules", ".pytest_cache", ".parcel-cache"})
    EXPECT_TRUE(is_dev_cache_dir(n)) << n;
  // Matching is exact and case-sensitive, and a generic name such as cache or target is not enough
  // on its own.
  for (const char* n : {"Node_Modules", "node_module", "venv", "target", "cache", ""})
    EXPECT_FALSE(is_dev_cache_dir(n)) << n;
}

TEST(Scan, ClassifyFolderRules) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    const char* parent;
    Names siblings;
    FolderClass want;
  } cases[] = {
      {".git", "anything", {}, FC_GITDIR},
      {"node_modules", "web", {}, FC_DEVCACHE},
      {"node_modules", "/", {}, FC_DEVCACHE},
      {"windows", "/", {}, FC_SYSTEM},
      {"program files", "/", {}, FC_SYSTEM},
      {"program files (x86)", "/", {}, FC_SYSTEM},
      {"windows", "games", {}, FC_OTHER},
      {"windows", "", {}, FC_OTHER},
      {"package cache", "programdata", {}, FC_SYSTEM},
      {"package cache", "data", {}, FC_OTHER},
      {".cargo", "u", {}, FC_DEVCACHE},
      {"site-packages", "lib", {}, FC_DEVCACHE},
      {"packagecache", "x", {}, FC_DEVCACHE},
      {"cache", "pip", {}, FC_DEVCACHE},
      {"cache", "uv", {}, FC_DEVCACHE},
      {"cache", "unity", {}, FC_DEVCACHE},
      {"cache", "local", {}, FC_OTHER},
      {"pnpm", "local", {}, FC_DEVCACHE},
      {"npm-cache", "local", {}, FC_DEVCACHE},
      {"npm-cache", "roaming", {}, FC_DEVCACHE},
      {"pnpm", "roaming", {}, FC_OTHER},
      {"target", "proj", {"src", "cargo.toml", "target"}, FC_DEVCACHE},
      {"target", "proj", {"src", "target"}, FC_OTHER},
      {"library", "game", {"assets", "projectsettings", "library"}, FC_DEVCACHE},
      {"library", "game", {"assets", "library"}, FC_OTHER},
      {"obj", "game", {"assets", "projectsettings"}, FC_DEVCACHE},
      {"temp", "game", {"assets", "projectsettings"}, FC_DEVCACHE},
      {"logs", "game", {"projectsettings"}, FC_OTHER},
      {".godot", "g", {"project.godot"}, FC_DEVCACHE},
      {".godot", "g", {"project.godot.bak"}, FC_OTHER},
      {"src", "proj", {"assets", "projectsettings", "cargo.toml"}, FC_OTHER},
  };
  // Names arrive lower case. System names count only directly under "/", or for package cache only
  // under programdata. target needs a cargo.toml sibling, library needs assets and projectsettings
  // beside it, and .godot needs an exact project.godot.
  for (const auto& c : cases) {
    Names sib = c.siblings;
    EXPECT_EQ(classify_folder(c.name, c.parent, [&] { return sib; }), c.want) << c.name << " in " << c.parent;
  }
}

TEST(Scan, SiblingNamesAreAskedForOnlyByMarkerNames) {
  int asked = 0;
  auto siblings = [&] {
    ++asked;
    return std::vector<std::string>{"cargo.toml"};
  };
  // Names that decide on their own, or never match, must not list siblings; the listing is fetched
  // only when a marker check is due, here once for target.
  for (const char* n : {"src", "node_modules", "build", ".git"}) classify_folder(n, "p", siblings);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(classify_folder("target", "p", siblings), FC_DEVCACHE);
  EXPECT_EQ(asked, 1);
}

TEST(Scan, FolderClassMapMarksSubtrees) {
  Tree t = test::build_tree(
      dir("/home/u",
          {dir("Proj", {dir("Target", {dir("debug", {file("a.o", 5)}), file("x", 1)}), file("Cargo.toml", 1),
                        dir("node_modules", {file("index.js", 2)}), dir("src", {file("main.rs", 3)})}),
           dir(".git", {dir("objects")}), dir("Linked")}));
  uint32_t target = id_named(t, "Target"), debug = id_named(t, "debug"), ao = id_named(t, "a.o"),
           nm = id_named(t, "node_modules"), js = id_named(t, "index.js"), src = id_named(t, "src"),
           rs = id_named(t, "main.rs"), git = id_named(t, ".git"), objects = id_named(t, "objects"),
           cargo = id_named(t, "Cargo.toml");
  // The map holds one class per node. A classified folder passes its class to everything below it,
  // and names and markers compare case-insensitively, so Target next to Cargo.toml counts.
  auto m = folder_class_map(t, 0);
  ASSERT_EQ(m.size(), t.size());
  EXPECT_EQ(m[0], FC_OTHER);
  EXPECT_EQ(m[target], FC_DEVCACHE);  // beside Cargo.toml, whatever the case
  EXPECT_EQ(m[debug], FC_DEVCACHE);
  EXPECT_EQ(m[ao], FC_DEVCACHE);
  EXPECT_EQ(m[nm], FC_DEVCACHE);
  EXPECT_EQ(m[js], FC_DEVCACHE);  // a file directly inside a class-1 folder
  EXPECT_EQ(m[src], FC_OTHER);
  EXPECT_EQ(m[rs], FC_OTHER);  // a file inside a class-0 folder
  EXPECT_EQ(m[cargo], FC_OTHER);
  EXPECT_EQ(m[git], FC_GITDIR);
  EXPECT_EQ(m[objects], FC_GITDIR);

  // From a start inside a cache: the start takes its class from the path above it; ancestors stay 0.
  auto from_debug = folder_class_map(t, debug);
  EXPECT_EQ(from_debug[debug], FC_DEVCACHE);
  EXPECT_EQ(from_debug[ao], FC_DEVCACHE);
  EXPECT_EQ(from_debug[target], FC_OTHER);
  EXPECT_EQ(from_debug[nm], FC_OTHER);

  // A start id past the end of the tree yields all zeros.
  EXPECT_EQ(folder_class_map(t, 10'000), std::vector<uint8_t>(t.size(), 0));
}

TEST(Scan, FolderClassMapFromTheRootPath) {
  Tree sys = test::build_tree(dir("/windows/temp", {dir("a", {file("f", 1)}), file("g", 1)}));
  // The root's own path is classified, so under /windows/temp every node is system.
  EXPECT_EQ(folder_class_map(sys, 0), std::vector<uint8_t>(sys.size(), FC_SYSTEM));

  Tree fsroot = test::build_tree(dir("/", {dir("Windows", {file("f", 1)}), dir("srv", {dir("windows")})}));
  auto m = folder_class_map(fsroot, 0);
  EXPECT_EQ(m[id_named(fsroot, "Windows")], FC_SYSTEM);
  EXPECT_EQ(m[id_named(fsroot, "f")], FC_SYSTEM);
  EXPECT_EQ(m[id_named(fsroot, "windows")], FC_OTHER);  // not directly under a file-system root

  Tree pip = test::build_tree(dir("/home/u/.cache/pip", {dir("cache", {file("w", 1)}), dir("other")}));
  auto pm = folder_class_map(pip, 0);
  EXPECT_EQ(pm[id_named(pip, "cache")], FC_DEVCACHE);  // the root counts as "pip" for its children
  EXPECT_EQ(pm[id_named(pip, "other")], FC_OTHER);
}

TEST(Scan, FolderClassMapSkipsRemovedAndReparseFolders) {
  Tree t = test::build_tree(dir("/p", {dir("link", {dir("node_modules")}), dir("target", {file("x", 1)}),
                                       file("cargo.toml", 1), dir("gone", {dir("node_modules")})}));
  uint32_t link = id_named(t, "link"), target = id_named(t, "target"), gone = id_named(t, "gone");
  t.nodes[link].flags |= FLAG_REPARSE;
  test::mark_removed(t, id_named(t, "cargo.toml"));  // a removed sibling still counts as a marker
  test::mark_removed(t, gone);
  auto m = folder_class_map(t, 0);
  // The removed cargo.toml still makes target a cache, and x inherits that class.
  EXPECT_EQ(m[target], FC_DEVCACHE);
  EXPECT_EQ(m[id_named(t, "x")], FC_DEVCACHE);
  EXPECT_EQ(m[gone], FC_OTHER);
  // The node_modules under the reparse link and the one under the removed folder are both skipped,
  // so neither becomes a cache.
  for (uint32_t i = 0; i < t.size(); ++i) {
    if (node_name_bytes(t, i) == "node_modules") {
      EXPECT_EQ(m[i], FC_OTHER) << i;
    }
  }
}

}  // namespace
}  // namespace kv
