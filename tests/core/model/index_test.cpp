/*
 * Tests the on-disk index. write_index saves a Tree and its Header to a file named from the root;
 * read_index loads and checks it; index_set_reclaimable rewrites only the header;
 * list_saved_indexes reads the headers of every saved file. The helpers rebuild the format by
 * hand: a 4-byte magic, then version, node size and header length as uint32, the header JSON, a
 * uint32 declared payload length and one LZ4 block. Inside the payload, each section comes after
 * its uint64 length. Tests feed hand-built foreign, truncated or inconsistent files and expect
 * INDEX_NOT_OURS or INDEX_DAMAGED, never a tree whose ids point outside it.
 */
#include "core/model/index.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "fixtures/small_tree.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::dir;
using test::file;

// A unique temporary folder made with mkdtemp; the test aborts if it cannot be made, and the
// folder is removed recursively with errors ignored.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "kv-index-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void spit(const fs::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

template <class T>
void put(std::string& out, T v) {
  // Appends the value's raw bytes in host byte order, which is how the file stores its integers.
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

Tree sample_tree() {
  Tree t =
      test::build_tree(dir("/srv/data", {dir("photos", {file("a.jpg", 5000, 100), file("b.jpg", 7000, 200)}),
                                         dir("cache"), file("notes.txt", 42, 300), dir("music", {})}));
  t.exts = {"", "jpg", "txt"};
  t.nodes[test::id_named(t, "a.jpg")].kind = 0x2001;
  t.nodes[test::id_named(t, "notes.txt")].kind = 0x4002;
  t.file_refs.resize(t.size());
  // Distinct values (1000, 1007, ...) make a misplaced or shifted file reference visible in the
  // comparison.
  for (uint32_t i = 0; i < t.size(); ++i) t.file_refs[i] = 1000 + i * 7;
  t.excluded = {test::id_named(t, "music"), test::id_named(t, "cache")};
  t.names += "tail";  // bytes that belong to no name survive too
  return t;
}

Header sample_header(const Tree& t) {
  Header h;
  h.root = "/srv/data";
  h.scannedAt = 1700000000;
  h.files = t.nodes[0].files;
  h.dirs = t.nodes[0].dirs;
  h.bytes = t.nodes[0].size;
  h.nodes = t.size();
  h.usn = std::pair<uint64_t, int64_t>{77, -5};
  h.reclaimable = 123;
  h.prev = std::pair<uint64_t, uint64_t>{1600000000, 999};
  return h;
}

// The six payload sections of a tree, each laid out exactly as the file holds it.
std::vector<std::string> sections_of(const Tree& t) {
  std::string exts;
  // For {"", "jpg", "txt"} this gives "\njpg\ntxt": the leading empty name leaves only its
  // separator.
  for (size_t i = 0; i < t.exts.size(); ++i) exts += (i ? "\n" : "") + t.exts[i];
  std::string ex;
  for (uint32_t id : t.excluded) put(ex, id);
  return {std::string(reinterpret_cast<const char*>(t.nodes.data()), t.nodes.size() * sizeof(Node)),
          t.names,
          std::string(reinterpret_cast<const char*>(t.order.data()), t.order.size() * 4),
          exts,
          std::string(reinterpret_cast<const char*>(t.file_refs.data()), t.file_refs.size() * 8),
          ex};
}

std::string join_sections(const std::vector<std::string>& secs) {
  std::string out;
  for (const auto& s : secs) {
    put<uint64_t>(out, s.size());
    out += s;
  }
  return out;
}

// declared defaults to the real payload length; passing another value writes a mismatched length
// in front of a valid block.
std::string compress_block(std::string_view payload, std::optional<uint32_t> declared = std::nullopt) {
  std::string out;
  put<uint32_t>(out, declared.value_or(static_cast<uint32_t>(payload.size())));
  std::string block(LZ4_compressBound(static_cast<int>(payload.size())), '\0');
  int n = LZ4_compress_default(payload.data(), block.data(), static_cast<int>(payload.size()),
                               static_cast<int>(block.size()));
  out.append(block.data(), static_cast<size_t>(n));
  return out;
}

// The defaults give a valid prefix, so each test changes only the field it aims at.
std::string file_bytes(std::string_view header_json, std::string_view compressed, uint32_t version = 1,
                       uint32_t node_size = 48, const char* magic = "DMKI") {
  std::string out(magic, 4);
  put<uint32_t>(out, version);
  put<uint32_t>(out, node_size);
  put<uint32_t>(out, static_cast<uint32_t>(header_json.size()));
  out += header_json;
  out += compressed;
  return out;
}

void expect_same_tree(const Tree& a, const Tree& b) {
  ASSERT_EQ(a.nodes.size(), b.nodes.size());
  EXPECT_EQ(std::memcmp(a.nodes.data(), b.nodes.data(), a.nodes.size() * sizeof(Node)), 0);
  EXPECT_EQ(a.names, b.names);
  EXPECT_EQ(a.order, b.order);
  EXPECT_EQ(a.exts, b.exts);
  EXPECT_EQ(a.file_refs, b.file_refs);
  EXPECT_EQ(a.excluded, b.excluded);
}

// The index folder is not created up front; save_raw and write_index must make it.
class IndexFile : public ::testing::Test {
 protected:
  ScratchDir scratch;
  fs::path folder = scratch.path() / "data" / "index";
  Tree tree = sample_tree();
  Header header = sample_header(tree);

  fs::path final_path() const { return index_file_path(folder, header.root); }
  void save_raw(std::string_view bytes) {
    fs::create_directories(folder);
    spit(final_path(), bytes);
  }
  // Turns a successful load into "<loaded>", so success and each error string can be compared the
  // same way.
  std::string read_error() {
    auto r = read_index(folder, header.root);
    return r ? std::string("<loaded>") : r.error();
  }
};

TEST_F(IndexFile, WrittenTreeReadsBackFieldForField) {
  auto w = write_index(folder, tree, header);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->path, final_path());
  EXPECT_EQ(w->size, fs::file_size(final_path()));
  // No temporary file may remain after a successful save.
  EXPECT_FALSE(fs::exists(folder / fs::path(final_path()).replace_extension("tmp")));

  // A trailing slash on the root finds the same file, while a change of letter case names another
  // file.
  auto r = read_index(folder, "/srv/data/");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(read_index(folder, "/SRV/data"));  // another folder on a case-sensitive file system
  EXPECT_EQ(r->header, header);
  expect_same_tree(r->tree, tree);
  EXPECT_TRUE(r->tree.tags.empty());
  EXPECT_EQ(r->tree.generation, 1u);
  EXPECT_EQ(r->tree.tags_seen_generation, 0u);
  EXPECT_EQ(r->tree.tags_seen_version, 0u);
  EXPECT_TRUE(r->tree.complete);
}

// Parses the file by fixed offsets: magic at 0, version at 4, node size at 8, header length at 12,
// header JSON at 16, declared length at 16 + hlen and the block at 20 + hlen.
TEST_F(IndexFile, LayoutOfPrefixSectionsAndExcludedOrder) {
  tree.file_refs.clear();
  tree.excluded = {6, 2, 4};
  ASSERT_TRUE(write_index(folder, tree, header));
  std::string bytes = slurp(final_path());
  ASSERT_GE(bytes.size(), 20u);
  EXPECT_EQ(bytes.substr(0, 4), "DMKI");
  uint32_t version, node_size, hlen, declared;
  std::memcpy(&version, bytes.data() + 4, 4);
  std::memcpy(&node_size, bytes.data() + 8, 4);
  std::memcpy(&hlen, bytes.data() + 12, 4);
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(node_size, 48u);
  EXPECT_EQ(bytes.substr(16, hlen), header_to_json(header));
  std::memcpy(&declared, bytes.data() + 16 + hlen, 4);
  std::string payload(declared, '\0');
  int n = LZ4_decompress_safe(bytes.data() + 20 + hlen, payload.data(),
                              static_cast<int>(bytes.size() - 20 - hlen), static_cast<int>(declared));
  ASSERT_EQ(n, static_cast<int>(declared));
  EXPECT_EQ(payload, join_sections(sections_of(tree)));  // empty section 5, ids ascending in 6

  auto r = read_index(folder, header.root);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->tree.file_refs.empty());
  EXPECT_EQ(r->tree.excluded, (std::set<uint32_t>{2, 4, 6}));
}

TEST(IndexHeader, JsonKeysInOrderAndCompact) {
  Header h;
  h.root = "/home/\"me\"";
  h.scannedAt = 5;
  h.files = 1;
  h.dirs = 2;
  h.bytes = 3;
  h.nodes = 4;
  // Keys come in a fixed order with no spaces; unset optional fields are written as null, and
  // fileBytes and honest as 0 and false.
  EXPECT_EQ(header_to_json(h),
            R"({"root":"/home/\"me\"","scannedAt":5,"files":1,"dirs":2,"bytes":3,"nodes":4,"usn":null,)"
            R"("fileBytes":0,"reclaimable":null,"honest":false,"prev":null})");
  h.usn = std::pair<uint64_t, int64_t>{9, -1};
  h.reclaimable = 0;
  h.honest = true;
  h.prev = std::pair<uint64_t, uint64_t>{7, 8};
  EXPECT_EQ(header_to_json(h),
            R"({"root":"/home/\"me\"","scannedAt":5,"files":1,"dirs":2,"bytes":3,"nodes":4,"usn":[9,-1],)"
            R"("fileBytes":0,"reclaimable":0,"honest":true,"prev":[7,8]})");
  EXPECT_EQ(header_from_json(header_to_json(h)), h);
}

TEST(IndexHeader, ReadingRules) {
  const std::string base = R"("root":"/r","scannedAt":1,"files":2,"dirs":3,"bytes":4,"nodes":5)";
  // Only the six base keys are required; the optional ones take the defaults checked below.
  auto minimal = header_from_json("{" + base + "}");
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->usn);
  EXPECT_EQ(minimal->fileBytes, 0u);
  EXPECT_FALSE(minimal->reclaimable);
  EXPECT_FALSE(minimal->honest);
  EXPECT_FALSE(minimal->prev);
  EXPECT_EQ(minimal->nodes, 5u);
  // Unknown keys are accepted whatever their JSON value, as is whitespace around the object.
  EXPECT_TRUE(header_from_json("{" + base + R"(,"extra":{"x":[1.5,-2]}})"));
  EXPECT_TRUE(header_from_json("{" + base + R"(,"usn":[1,-9223372036854775808],"prev":null})"));
  EXPECT_TRUE(header_from_json("  {" + base + "}\n "));

  struct Case {
    std::string text;
    const char* why;
  };
  // Each text breaks one rule: a repeated key, a wrong type or null, a negative or fractional
  // integer, a wrong array length, text after the object, a missing required key, or not an object
  // at all.
  const Case refused[] = {
      {"{" + base + R"(,"bytes":4})", "repeated key"},
      {"{" + base + R"(,"honest":null})", "honest null"},
      {"{" + base + R"(,"honest":1})", "honest a number"},
      {"{" + base + R"(,"fileBytes":null})", "fileBytes null"},
      {"{" + base + R"(,"reclaimable":-1})", "negative reclaimable"},
      {"{" + base + R"(,"reclaimable":1.5})", "fractional reclaimable"},
      {"{" + base + R"(,"usn":[1]})", "usn of one element"},
      {"{" + base + R"(,"usn":[-1,2]})", "negative journal id"},
      {"{" + base + R"(,"prev":[1,-2]})", "negative prev bytes"},
      {"{" + base + R"(,"prev":{"a":1}})", "prev an object"},
      {"{" + base + "} x", "trailing text"},
      {"{" + base + "}{}", "two objects"},
      {R"({"root":"/r","scannedAt":1,"files":2,"dirs":3,"bytes":4})", "nodes missing"},
      {R"({"root":null,"scannedAt":1,"files":2,"dirs":3,"bytes":4,"nodes":5})", "root null"},
      {R"({"root":"/r","scannedAt":-1,"files":2,"dirs":3,"bytes":4,"nodes":5})", "negative scannedAt"},
      {R"({"root":"/r","scannedAt":1.0,"files":2,"dirs":3,"bytes":4,"nodes":5})", "fractional scannedAt"},
      {R"({"root":"/r","scannedAt":1,"files":"2","dirs":3,"bytes":4,"nodes":5})", "files a string"},
      {"[" + base + "]", "not an object"},
      {"", "empty"},
  };
  for (const auto& c : refused) EXPECT_FALSE(header_from_json(c.text)) << c.why;
}

TEST(IndexName, ExactRootBytesWithoutTrailingSlashes) {
  // The name is 16 hex digits plus ".dmki", taken from the root's bytes with trailing slashes
  // dropped; "///" falls back to "/". Letter case and non-ASCII text are left as given.
  EXPECT_EQ(index_file_name("/"), "af63a24c860189fe.dmki");
  EXPECT_EQ(index_file_name("///"), "af63a24c860189fe.dmki");
  EXPECT_EQ(index_file_name("/home/me"), "8a93216f4a4854b0.dmki");
  EXPECT_EQ(index_file_name("/home/me//"), "8a93216f4a4854b0.dmki");
  EXPECT_EQ(index_file_name(""), "cbf29ce484222325.dmki");
  // Roots differing only in letter case are two folders with two files.
  EXPECT_EQ(index_file_name("/HOME/Me"), "321132bcd1fb79d0.dmki");
  EXPECT_EQ(index_file_name("/ΟΔΟΣ"), "11dde2ff21c4fecf.dmki");
  EXPECT_EQ(index_file_name("/οδος"), "a95e63292279b311.dmki");
  EXPECT_EQ(index_file_path("/d/index", "/"), fs::path("/d/index/af63a24c860189fe.dmki"));
  EXPECT_EQ(index_dir("/d"), fs::path("/d/index"));
}

TEST_F(IndexFile, PrefixOrHeaderNotOursIsRefusedBeforeThePayload) {
  const std::string json = header_to_json(header);
  const std::string garbage = "not a payload";
  struct Case {
    std::string bytes;
    const char* why;
  };
  // Each file has a valid-looking shape but a wrong version, node size or magic, or a header that
  // fails parsing; the reader must answer INDEX_NOT_OURS before it reaches the garbage payload.
  const Case cases[] = {
      {file_bytes(json, garbage, 2), "version 2"},
      {file_bytes(json, garbage, 1, 40), "node size 40"},
      {file_bytes(json, garbage, 1, 48, "DMKJ"), "magic"},
      {file_bytes(R"({"root":"/srv/data"})", garbage), "header missing keys"},
      {file_bytes(json.substr(0, json.size() - 1) + R"(,"honest":true})", garbage), "repeated key"},
  };
  for (const auto& c : cases) {
    save_raw(c.bytes);
    EXPECT_EQ(read_error(), INDEX_NOT_OURS) << c.why;
    // The header rewrite refuses the same files rather than rewriting a file that is not an index.
    EXPECT_FALSE(index_set_reclaimable(folder, header.root, 1, index_stamp(header))) << c.why;
  }
}

TEST_F(IndexFile, MissingFileIsTheSystemError) {
  // A missing file surfaces as the system's message with its error number.
  EXPECT_EQ(read_error(), "No such file or directory (os error 2)");
}

TEST_F(IndexFile, SectionCountAndLengths) {
  const std::string json = header_to_json(header);
  auto secs = sections_of(tree);
  auto with_secs = [&](std::vector<std::string> s, std::string tail = "") {
    save_raw(file_bytes(json, compress_block(join_sections(s) + tail)));
  };

  // Five sections still load, with no excluded ids; only the sixth may be left out.
  auto five = secs;
  five.pop_back();
  with_secs(five);
  auto r = read_index(folder, header.root);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->tree.excluded.empty());
  EXPECT_EQ(r->tree.nodes.size(), tree.nodes.size());

  // Seven stray bytes cannot hold an 8-byte length, so they are ignored rather than read as a
  // seventh section.
  with_secs(secs, "1234567");  // up to 7 stray bytes are no section
  EXPECT_EQ(read_error(), "<loaded>");

  auto four = five;
  four.pop_back();
  with_secs(four);
  EXPECT_EQ(read_error(), INDEX_DAMAGED);
  auto seven = secs;
  seven.push_back("");
  with_secs(seven);
  EXPECT_EQ(read_error(), INDEX_DAMAGED);

  // A section whose length runs past the payload.
  std::string payload = join_sections(secs);
  uint64_t huge = 1ull << 40;
  // The offset 8 + secs[0].size() is the length field of the second section, which is set to 2^40
  // bytes.
  std::memcpy(payload.data() + 8 + secs[0].size(), &huge, 8);
  save_raw(file_bytes(json, compress_block(payload)));
  EXPECT_EQ(read_error(), INDEX_DAMAGED);
}

TEST_F(IndexFile, DeclaredPayloadLength) {
  const std::string json = header_to_json(header);
  const std::string payload = join_sections(sections_of(tree));
  // Larger than the block needs: the block decodes to its real length.
  save_raw(file_bytes(json, compress_block(payload, 0xFFFFFFFFu)));
  auto r = read_index(folder, header.root);
  ASSERT_TRUE(r) << r.error();
  expect_same_tree(r->tree, tree);
  // Smaller than the block needs: the decoder refuses.
  save_raw(file_bytes(json, compress_block(payload, static_cast<uint32_t>(payload.size() / 2))));
  EXPECT_EQ(read_error(), INDEX_DAMAGED);
}

TEST_F(IndexFile, ExtensionNamesThatAreNotUtf8LoadAsTheEmptyName) {
  auto secs = sections_of(tree);
  // Both a section with invalid UTF-8 and an empty section load as the list holding only the empty
  // name.
  for (std::string bad : {std::string("jpg\n\xff\xfe"), std::string()}) {
    secs[3] = bad;
    save_raw(file_bytes(header_to_json(header), compress_block(join_sections(secs))));
    auto r = read_index(folder, header.root);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->tree.exts, std::vector<std::string>{""});
  }
}

// Sections that disagree with one another, each of which would make a later reader step outside an array.
TEST_F(IndexFile, InconsistentSectionsAreDamaged) {
  const uint32_t photos = test::id_named(tree, "photos");
  const uint32_t a_jpg = test::id_named(tree, "a.jpg");
  struct Case {
    const char* why;
    std::function<void(Tree&)> spoil;
  };
  // Each spoiler breaks one cross-section rule. Extending the root's child count by one, for
  // example, makes its range overlap the next folder's children.
  const Case cases[] = {
      {"no nodes", [](Tree& t) { t.nodes.clear(); }},
      {"root with a parent", [](Tree& t) { t.nodes[0].parent = 0; }},
      {"parent cycle",
       [&](Tree& t) {
         t.nodes[photos].parent = a_jpg;
         t.nodes[a_jpg].parent = photos;
       }},
      {"parent id above own id", [&](Tree& t) { t.nodes[photos].parent = t.size() - 1; }},
      {"second root", [&](Tree& t) { t.nodes[a_jpg].parent = NO_NODE; }},
      {"child range past the node list", [&](Tree& t) { t.nodes[photos].child_count = 1000; }},
      {"child range wrapping round", [&](Tree& t) { t.nodes[photos].first_child = 0xFFFFFFF0u; }},
      {"child range over other parents' children", [&](Tree& t) { t.nodes[0].child_count += 1; }},
      {"name past the names buffer",
       [&](Tree& t) { t.nodes[a_jpg].name_off = static_cast<uint32_t>(t.names.size()); }},
      {"order of another length", [](Tree& t) { t.order.pop_back(); }},
      {"order naming a missing node", [](Tree& t) { t.order[1] = t.size(); }},
      // A child range's slice listing a grandchild (and so one child twice or none) would show it
      // among the root's children.
      {"order slice naming a grandchild", [&](Tree& t) { t.order[t.nodes[0].first_child] = a_jpg; }},
      {"order slice naming one child twice",
       [&](Tree& t) { t.order[t.nodes[0].first_child + 1] = t.order[t.nodes[0].first_child]; }},
      {"file references of another length", [](Tree& t) { t.file_refs.push_back(1); }},
      {"excluded id past the node list", [](Tree& t) { t.excluded.insert(t.size()); }},
  };
  for (const auto& c : cases) {
    Tree spoilt = tree;
    c.spoil(spoilt);
    save_raw(file_bytes(header_to_json(header), compress_block(join_sections(sections_of(spoilt)))));
    EXPECT_EQ(read_error(), INDEX_DAMAGED) << c.why;
  }
}

TEST_F(IndexFile, TruncatedFileIsDamaged) {
  ASSERT_TRUE(write_index(folder, tree, header));
  const std::string good = slurp(final_path());
  const size_t hlen = header_to_json(header).size();
  // Cut points fall inside the 16-byte prefix, just before and at the end of the header, inside
  // the 4-byte declared length, right after it, and inside the block.
  for (size_t len : {size_t{0}, size_t{3}, size_t{15}, size_t{16}, 16 + hlen - 1, 16 + hlen, 16 + hlen + 3,
                     16 + hlen + 4, 16 + hlen + 10, good.size() / 2, good.size() - 1}) {
    save_raw(good.substr(0, len));
    EXPECT_EQ(read_error(), INDEX_DAMAGED) << "length " << len;
  }
}

TEST_F(IndexFile, FlippedLengthByteOfEachSectionIsDamaged) {
  const std::string json = header_to_json(header);
  const auto secs = sections_of(tree);
  // at tracks where the current section's 8-byte length field starts: 8 plus the previous
  // section's size further on for each section.
  size_t at = 0;
  for (size_t s = 0; s < secs.size(); ++s) {
    for (int byte : {0, 3, 7}) {
      std::string payload = join_sections(secs);
      // Lengths must add up to the payload exactly, so changing byte 0, 3 or 7 of any length
      // misaligns everything after it.
      payload[at + byte] = static_cast<char>(payload[at + byte] ^ 0x41);
      save_raw(file_bytes(json, compress_block(payload)));
      EXPECT_EQ(read_error(), INDEX_DAMAGED) << "section " << s + 1 << " length byte " << byte;
    }
    at += 8 + secs[s].size();
  }
}

// No checksum guards the payload, so a flip anywhere may still decode; what it must never do is read
// outside the file's data or hand back a tree whose ids point outside it.
TEST_F(IndexFile, FlippedByteAnywhereNeverEscapes) {
  ASSERT_TRUE(write_index(folder, tree, header));
  const std::string good = slurp(final_path());
  const size_t start = 16 + header_to_json(header).size();
  // Every byte after the header is flipped with three masks; a file that still loads must keep
  // every name inside the names buffer and every path walkable.
  for (size_t i = start; i < good.size(); ++i) {
    for (unsigned char mask : {0x01, 0x80, 0xFF}) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ mask);
      save_raw(bad);
      auto r = read_index(folder, header.root);
      if (!r) {
        EXPECT_EQ(r.error(), INDEX_DAMAGED) << "byte " << i;
        continue;
      }
      const Tree& t = r->tree;
      for (uint32_t id = 0; id < t.size(); ++id) {
        const Node& n = t.nodes[id];
        ASSERT_LE(uint64_t{n.name_off} + n.name_len(), t.names.size());
        (void)node_path(t, id);
      }
    }
  }
}

TEST_F(IndexFile, HeaderRewriteKeepsThePayloadByteForByte) {
  ASSERT_TRUE(write_index(folder, tree, header));
  const std::string before = slurp(final_path());
  const size_t old_len = 16 + header_to_json(header).size();

  // The rewrite sets reclaimable and also marks the header honest, as the expected header shows.
  ASSERT_TRUE(index_set_reclaimable(folder, header.root, 987654321, index_stamp(header)));
  const std::string after = slurp(final_path());
  Header expected = header;
  expected.reclaimable = 987654321;
  expected.honest = true;
  const std::string json = header_to_json(expected);
  uint32_t hlen;
  std::memcpy(&hlen, after.data() + 12, 4);
  EXPECT_EQ(hlen, json.size());
  // Only the header length and the JSON may change: the first 12 bytes and everything after the
  // header must match the old file byte for byte.
  EXPECT_EQ(after.substr(0, 12), before.substr(0, 12));
  EXPECT_EQ(after.substr(16, hlen), json);
  EXPECT_EQ(after.substr(16 + hlen), before.substr(old_len));
  EXPECT_FALSE(fs::exists(fs::path(final_path()).replace_extension("hdr.tmp")));
  auto r = read_index(folder, header.root);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header, expected);
}

TEST_F(IndexFile, HeaderRewriteLeavesANewerSaveAlone) {
  ASSERT_TRUE(write_index(folder, tree, header));
  IndexStamp first = index_stamp(header);
  Header newer = header;
  newer.scannedAt += 60;
  ASSERT_TRUE(write_index(folder, tree, newer));
  const std::string on_disk = slurp(final_path());
  // The stamp from the older save no longer matches the file on disk, so the rewrite is refused
  // and the file is left as it is.
  auto r = index_set_reclaimable(folder, header.root, 5, first);
  EXPECT_FALSE(r);
  EXPECT_EQ(slurp(final_path()), on_disk);
  // A stamp whose node count or byte total is off by one either way is refused too; only the exact
  // stamp of the current save succeeds.
  for (auto change : {+1, -1}) {
    IndexStamp s = index_stamp(newer);
    s.nodes += change;
    EXPECT_FALSE(index_set_reclaimable(folder, header.root, 5, s));
    s = index_stamp(newer);
    s.bytes += change;
    EXPECT_FALSE(index_set_reclaimable(folder, header.root, 5, s));
  }
  EXPECT_EQ(slurp(final_path()), on_disk);
  EXPECT_TRUE(index_set_reclaimable(folder, header.root, 5, index_stamp(newer)));
}

TEST_F(IndexFile, ConcurrentSavesOfOneRootLeaveOneValidFile) {
  std::vector<Tree> trees;
  std::vector<Header> headers;
  for (int i = 0; i < 8; ++i) {
    std::vector<test::Spec> kids;
    // The trees hold 1, 51, ... 351 files, so a file mixing two saves would not match any single
    // tree.
    for (int k = 0; k <= i * 50; ++k) {
      std::string name = "f";
      name += std::to_string(k);
      kids.push_back(file(name, 10 + k));
    }
    trees.push_back(test::build_tree(dir("/srv/data", kids)));
    Header h = sample_header(trees.back());
    h.scannedAt = 1000 + i;
    headers.push_back(h);
  }
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round)
        if (write_index(folder, trees[i], headers[i])) ++ok;
    });
  for (auto& th : threads) th.join();
  // All 8 threads times 5 rounds must succeed, and the file left on disk must be one whole save,
  // matched through its scannedAt.
  EXPECT_EQ(ok.load(), 40);
  auto r = read_index(folder, header.root);
  ASSERT_TRUE(r) << r.error();
  int which = static_cast<int>(r->header.scannedAt - 1000);
  ASSERT_TRUE(which >= 0 && which < 8);
  expect_same_tree(r->tree, trees[which]);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
  // No temporary files may be left next to the final file.
  EXPECT_EQ(left, std::vector<std::string>{final_path().filename().string()});
}

TEST_F(IndexFile, FailedSaveKeepsTheOldFile) {
  ASSERT_TRUE(write_index(folder, tree, header));
  const std::string old = slurp(final_path());
  // A folder where the temporary file should go makes its creation fail.
  fs::create_directory(fs::path(final_path()).replace_extension("tmp"));
  Header other = header;
  other.scannedAt = 1;
  auto w = write_index(folder, tree, other);
  EXPECT_FALSE(w);
  EXPECT_EQ(slurp(final_path()), old);

  // An index folder that cannot be created.
  spit(scratch.path() / "blocker", "x");
  auto w2 = write_index(scratch.path() / "blocker" / "index", tree, header);
  ASSERT_FALSE(w2);
  EXPECT_NE(w2.error().find("os error"), std::string::npos) << w2.error();
}

TEST(IndexLimits, TreeTooLargeForOneBlockFailsTheSave) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "fills 2 GiB of names, too slow under the address sanitizer; the release suite runs it";
#endif
  ScratchDir scratch;
  Tree t = test::build_tree(dir("/big"));
  // One byte past LZ4_MAX_INPUT_SIZE cannot fit a single block, so the save must fail with that
  // message and leave scratch empty.
  t.names.resize(static_cast<size_t>(LZ4_MAX_INPUT_SIZE) + 1, 'n');
  Header h;
  h.root = "/big";
  auto w = write_index(scratch.path(), t, h);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().find("太大"), std::string::npos) << w.error();
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

TEST_F(IndexFile, ListingReadsHeadersNewestFirst) {
  EXPECT_TRUE(list_saved_indexes(folder).empty());  // no folder yet
  Header older = header;
  older.root = "/old";
  older.scannedAt = 10;
  Header newer = header;
  newer.root = "/new";
  newer.scannedAt = 20;
  newer.fileBytes = 555;  // replaced by the real size in the listing
  ASSERT_TRUE(write_index(folder, tree, older));
  auto wn = write_index(folder, tree, newer);
  ASSERT_TRUE(wn);
  // Each decoy must be skipped: an upper-case extension, a bare ".dmki", a wrong magic, a file too
  // short for a prefix, and a valid file whose root does not give its name.
  spit(folder / "a.DMKI", slurp(wn->path));
  spit(folder / ".dmki", slurp(wn->path));
  spit(folder / "broken.dmki", "DMKX and more bytes here");
  spit(folder / "short.dmki", "DM");
  spit(folder / "0123456789abcdef.dmki", slurp(wn->path));  // a root other than its name says

  // Only the two real saves remain, newest scannedAt first; fileBytes reports each file's real
  // size instead of the value stored in its header.
  auto list = list_saved_indexes(folder);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].root, "/new");
  EXPECT_EQ(list[0].fileBytes, wn->size);
  EXPECT_EQ(list[1].root, "/old");
  EXPECT_EQ(list[1].fileBytes, fs::file_size(index_file_path(folder, "/old")));
  EXPECT_EQ(list[1].scannedAt, 10u);
}

}  // namespace
}  // namespace kv
