// open_index and saved_indexes.

#include "app/commands/saved.h"

#include <chrono>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "app/commands/registry.h"
#include "app/datadir.h"
#include "app/log.h"
#include "app/router.h"
#include "app/scanthread.h"
#include "app/state.h"
#include "core/base/json.h"
#include "core/model/build.h"
#include "core/model/index.h"

namespace kv::app {

namespace {

// Every refusal of open_index is worded through this wrapper, except for exceptions thrown while
// reading.
std::string open_failed(std::string_view why) {
  return fmt::format("無法開啟上次的結果：{}", why);
}

// A file found under one root's name must hold that root: a file copied or
// renamed into place would otherwise show another folder's scan under this one.
bool holds_root(const LoadedIndex& loaded, std::string_view asked) {
  // Three checks, in order. The asked root and the stored root must map to the same index file
  // name, the tree must have a root node, and that node's stored bytes must equal the header's
  // root. A file saved for /a and copied under /b's name fails the first check.
  if (index_file_name(loaded.header.root) != index_file_name(asked)) return false;
  if (loaded.tree.nodes.empty()) return false;
  return node_name_bytes(loaded.tree, 0) == loaded.header.root;
}

// Reads and checks the index, then logs, installs it as the loaded scan and starts the progress
// thread. The elapsed time covers only the read and the check.
Reply open_index_command(const Args& args, CommandContext& ctx) {
  auto root = args.get<std::string>("root");
  if (!root) return reply_error(root.error());
  auto start = std::chrono::steady_clock::now();

  std::expected<LoadedIndex, std::string> loaded = std::unexpected(std::string());
  try {
    // An exception's text becomes the reply as it stands, without the open_failed wording.
    loaded = read_index(index_dir(active_data_dir()), *root);
  } catch (const std::exception& e) {
    return reply_error(e.what());
  }
  if (!loaded) return reply_error(open_failed(loaded.error()));
  if (!holds_root(*loaded, *root)) return reply_error(open_failed(INDEX_DAMAGED));

  double elapsed =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  Header header = std::move(loaded->header);
  log_line("index",
           fmt::format("loaded {} ({} nodes) in {:.0f} ms", header.root, loaded->tree.size(), elapsed));

  // The tree is moved into the new record here, so the log line above must read its size first.
  auto record = scan_state_from_tree(header.root, std::move(loaded->tree), elapsed);
  uint64_t id = take_scan_id(ctx.state);
  // The scan is installed before the progress thread starts; if that thread fails, the saved scan
  // stays loaded and the command still answers an error.
  install_scan(ctx.state, LoadedScan{record, id});

  ProgressContext context;
  context.scanned_at = header.scannedAt;
  context.mode = "saved";
  auto started = start_progress_thread(ctx.app.events, id, record, std::move(context));
  if (!started) return reply_error(std::move(started.error()));
  return reply_json(scan_started_json(ScanStarted{id, header.root}));
}

// Builds the JSON array by hand from each header's JSON; no saved index gives "[]".
Reply saved_indexes_command(const Args&, CommandContext&) {
  std::string out = "[";
  bool first = true;
  for (const Header& h : list_saved_indexes(index_dir(active_data_dir()))) {
    if (!first) out += ',';
    first = false;
    out += header_to_json(h);
  }
  out += ']';
  return reply_json(std::move(out));
}

}  // namespace

// The excluded counter is read from the tree before the tree is moved into install_scan_tree.
std::shared_ptr<ScanShared> scan_state_from_tree(std::string root, Tree tree, double elapsed_ms) {
  auto record = std::make_shared<ScanShared>();
  record->root = std::move(root);
  record->start = Clock::now();
  record->excluded.store(tree.excluded.size());
  install_scan_tree(*record, std::move(tree), elapsed_ms);
  return record;
}

// Reading a whole index may take long, so open_index uses the Blocking pool; saved_indexes is
// registered without a pool argument.
void register_saved_commands(Router& r) {
  register_command(r, "open_index", open_index_command, Pool::Blocking);
  register_command(r, "saved_indexes", saved_indexes_command);
}

}  // namespace kv::app
