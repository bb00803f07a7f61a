// move_plan, move_start, move_status, move_cancel, move_back_start and history_move_back; the move
// journal that lets a restart finish or undo a move the process did not live to complete.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/commands/move.h"

#include "app/busy.h"
#include "app/commands/refresh.h"
#include "app/commands/registry.h"
#include "app/datadir.h"
#include "app/history.h"
#include "app/log.h"
#include "app/protection_gate.h"
#include "app/router.h"
#include "app/state.h"
#include "core/base/atomic_file.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/model/edit.h"
#include "core/model/tree.h"
#include "core/ops/delete.h"
#include "core/ops/hooks.h"
#include "core/ops/junctions.h"
#include "core/ops/move.h"
#include "core/scan/volumes.h"
#include "platform/fs.h"
#include "platform/sysdirs.h"

namespace kv::app {

namespace {

using Clock = std::chrono::steady_clock;

// The outcome a finished job leaves for move_status. It is filled the same way for a move and for
// a move back.
struct MoveResult {
  bool ok = false;
  std::string message, from, to;
  uint64_t bytes = 0;
  // One tuple per volume: volume root, free bytes before the job, and free bytes after it.
  std::vector<std::tuple<std::string, uint64_t, uint64_t>> drives;
  double copy_ms = 0, verify_ms = 0;
};

// Shared between the worker thread and the status and cancel commands. progress and running are
// read without result_lock; result is read only under it.
struct MoveJob {
  MoveProgress progress;
  std::mutex result_lock;
  std::optional<MoveResult> result;
  std::atomic<bool> running{false};
  bool back = false;
};

// g_slot_lock guards swapping g_current; each job's own fields have their own guards.
std::mutex g_slot_lock;
// Starts as an idle job, so move_status has a job to report before any move is claimed.
std::shared_ptr<MoveJob> g_current = std::make_shared<MoveJob>();

std::string no_node_text(uint32_t id) {
  return fmt::format("節點 {} 不存在", id);
}

// Current wall-clock seconds, in the form the history entries store.
uint64_t unix_now() {
  return history::unix_seconds_of(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// ---- the journal ----

std::string journal_path() {
  // The journal lives in the active data folder, so recovery only sees moves made with the same
  // data folder.
  return (std::filesystem::path(active_data_dir()) / "move-journal.json").string();
}

// Held while a job runs, so a second running copy never "recovers" a move that is still going.
class JournalLock {
 public:
  // With wait the constructor blocks until the flock is free; without it, it gives up at once. If
  // the data folder can't be made, the file can't be opened, or the lock is refused, fd_ stays -1
  // and held() is false.
  JournalLock(bool wait) {
    if (!ensure_data_dir()) return;
    // O_NOFOLLOW refuses a lock file that is a symlink; the file is created with owner-only
    // permissions.
    fd_ = ::open((journal_path() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0 && ::flock(fd_, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~JournalLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// One record of the step a running move or move back has reached; a and b change meaning with op.
struct Journal {
  std::string op;    // "move" or "back"
  std::string step;  // "copy", "switch", "placed", "delete"
  std::string a, b;  // move: source, destination; back: link, far folder
  // The history entry a move back undoes, when it was started from history; a move leaves it
  // empty.
  std::optional<uint64_t> entry;
};

// Replaces the whole journal through write_file_atomic on each step. A failed write is only
// logged, and the move goes on with the previous step still on disk.
void journal_write(const Journal& j) {
  OrderedJson o;
  o["op"] = j.op;
  o["step"] = j.step;
  o["a"] = j.a;
  o["b"] = j.b;
  o["entry"] = json_opt(j.entry);
  auto written = write_file_atomic(journal_path(), json_dump(o));
  if (!written) log("move", "journal not written: {}", written.error());
}

// Removing a missing journal is not treated as an error.
void journal_clear() {
  ::unlink(journal_path().c_str());
}

// Returns nothing when the file is missing, is not strict JSON, or is not an object. Missing or
// non-string fields read as empty, and a record without both paths counts as no journal.
std::optional<Journal> journal_read() {
  std::string text;
  {
    int fd = ::open(journal_path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
  }
  auto v = json_parse_strict(text);
  if (!v || !v->is_object()) return std::nullopt;
  Journal j;
  // Reads field k as a string, giving an empty string when the field is absent or is not a string.
  auto str = [&](const char* k) {
    return v->contains(k) ? json_as_string((*v)[k]).value_or("") : std::string();
  };
  j.op = str("op");
  j.step = str("step");
  j.a = str("a");
  j.b = str("b");
  if (v->contains("entry")) j.entry = json_as_u64((*v)["entry"]);
  if (j.a.empty() || j.b.empty()) return std::nullopt;
  return j;
}

// A test hook: the process ends right after the journal names this step.
void maybe_kill_at(std::string_view step) {
  // Only when the environment names exactly this step does the process kill itself. The kill comes
  // after the journal write, so recovery sees that step.
  if (auto at = test_hook_env("KORVELUND_TEST_MOVE_KILL_AT"); at && *at == step) ::raise(SIGKILL);
}

// ---- history ----

void append_move_entry(const std::string& from, const std::string& to, uint64_t bytes,
                       const std::string& note) {
  // The entry holds one item: the source path with the byte count, marked ok, and the destination
  // as its target.
  history_append(history_entry_new("move", {{from, bytes, true}}, bytes, to, note));
}

// Lets recovery tell whether the step hook already appended the entry before the kill, so the same
// move is not recorded twice.
bool move_entry_there(const std::string& from, const std::string& to) {
  for (const Entry& e : history_entries())
    if (e.kind == "move" && !e.undone && !e.items.empty() && e.items[0].path == from && e.target == to)
      return true;
  return false;
}

// Changes only the first open move entry for this source and destination; with no match, nothing
// is changed and nothing is logged.
void set_move_note(const std::string& from, const std::string& to, const std::string& note) {
  auto saved = history_update([&](std::vector<Entry>& list) {
    for (Entry& e : list) {
      if (e.kind == "move" && !e.undone && !e.items.empty() && e.items[0].path == from && e.target == to) {
        e.note = note;
        return;
      }
    }
  });
  if (!saved) log("history", "save failed: {}", saved.error());
}

// Marks the move entry undone (the given one, or the newest for this link) and records the move back.
void record_move_back(std::optional<uint64_t> entry, const std::string& link, const std::string& far,
                      uint64_t bytes) {
  // With no entry id, the first open move entry whose source is the link is used. If none is
  // found, nothing is marked, but the move-back entry below is still appended.
  auto saved = history_update([&](std::vector<Entry>& list) {
    std::optional<uint64_t> id = entry;
    if (!id) {
      for (const Entry& e : list) {
        if (e.kind == "move" && !e.undone && !e.items.empty() && e.items[0].path == link) {
          id = e.id;
          break;
        }
      }
    }
    if (!id) return;
    for (Entry& e : list) {
      if (e.id != *id) continue;
      e.undone = unix_now();
      e.note = "已搬回原位置";
      break;
    }
  });
  if (!saved) log("history", "save failed: {}", saved.error());
  history_append(history_entry_new("move-back", {{link, bytes, true}}, bytes, far, "已搬回原位置"));
}

// Walks the list in its stored order and stops at the first entry for this link. A move-back to
// far answers yes; a move of the link answers no.
bool back_recorded(const std::string& link, const std::string& far) {
  for (const Entry& e : history_entries()) {
    if (e.kind == "move-back" && !e.items.empty() && e.items[0].path == link && e.target == far) return true;
    if (e.kind == "move" && !e.items.empty() && e.items[0].path == link) return false;
  }
  return false;
}

// ---- recovery ----

bool is_link_to(const std::string& link, const std::string& target) {
  auto t = junction_target(link);
  return t && *t == target;
}

bool is_folder(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// s is the original folder and d the destination. The copy is built at d.dmk-partial, and the
// original is renamed aside to s.dmk-moving before the link takes its place.
void recover_move(const Journal& j) {
  const std::string& s = j.a;
  const std::string& d = j.b;
  const std::string p = d + ".dmk-partial", m = s + ".dmk-moving";
  // Puts the set-aside original back at s. The link at s is removed only if it points at d, and
  // rename_noreplace fails rather than overwrite anything there. It returns false when there is no
  // set-aside copy or the rename fails.
  auto put_back = [&] {
    if (!exists(m)) return false;
    if (is_link_to(s, d)) ::unlink(s.c_str());
    return rename_noreplace(m, s) == 0;
  };
  // Before the switch the original was never touched, so dropping the partial copy is all that is
  // needed.
  if (j.step == "copy" || j.step == "verify") {
    remove_tree_report(p);
  } else if (j.step == "switch") {
    bool had_moved = exists(m);
    put_back();
    // The copy may already have taken its place just before the kill.
    if (had_moved && !exists(p) && is_folder(d)) remove_tree_report(d);
    remove_tree_report(p);
  } else if (j.step == "placed") {
    if (put_back()) remove_tree_report(d);
    remove_tree_report(p);
  } else if (j.step == "delete") {
    if (!move_entry_there(s, d)) {
      uint64_t bytes = 0;
      // Without the job's byte count, the size is summed from a fresh scan of the destination; a
      // failed scan records 0 bytes.
      if (auto files = scan_for_links(d))
        for (const MoveFile& f : *files) bytes += f.size;
      append_move_entry(s, d, bytes, "搬好了，原位置留了捷徑");
    }
    auto left = remove_tree_report(m);
    // Files that still can't be deleted are reported in the entry's note, with their count.
    if (!left.empty()) set_move_note(s, d, fmt::format("搬好了，但原位置有 {} 個檔案刪不掉", left.size()));
  }
}

// l is the link and t the far folder. The copy comes back into l.dmk-back, which then takes the
// link's place.
void recover_back(const Journal& j) {
  const std::string& l = j.a;
  const std::string& t = j.b;
  const std::string b = l + ".dmk-back";
  // Records the move back once, then deletes the far folder.
  auto finish = [&] {
    if (!back_recorded(l, t)) {
      uint64_t bytes = 0;
      if (auto files = scan_for_links(l))
        for (const MoveFile& f : *files) bytes += f.size;
      record_move_back(j.entry, l, t, bytes);
    }
    remove_tree_report(t);
  };
  // Before the switch the link and the far folder are untouched, so only the staging copy is
  // dropped.
  if (j.step == "copy" || j.step == "verify") {
    remove_tree_report(b);
  } else if (j.step == "switch") {
    // The link still points at the far folder, so the switch never happened.
    if (is_link_to(l, t)) {
      remove_tree_report(b);
    } else if (!exists(l)) {
      if (is_folder(t)) {
        create_junction(l, t);
        remove_tree_report(b);
      } else {
        rename_noreplace(b, l);
      }
    } else if (is_folder(l)) {
      finish();
    }
  } else if (j.step == "delete") {
    finish();
  }
}

// Each move command calls this first; call_once makes recovery run at most once per process.
void move_recover_once() {
  static std::once_flag once;
  std::call_once(once, move_recover);
}

// ---- drives ----

struct Target {
  std::string drive, label, dest;
  uint64_t free = 0;
  std::optional<std::string> reason;
};

// lstat is used, so a symlinked path reports the link's own device.
std::optional<uint64_t> device_of_path(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_dev;
}

// Matches the OS folder itself or anything below it, at a path-separator boundary. With "/usr",
// "/usr" and "/usr/lib" match but "/usrx" does not.
bool under_os_folder(const std::string& mount) {
  for (const std::string& os : system_dirs().os) {
    if (mount == os || (mount.size() > os.size() && mount.starts_with(os) && mount[os.size()] == '/'))
      return true;
  }
  return false;
}

// Keeps fixed drives that are outside the OS folders and on another device than the source. When
// move_base is set, only its volume is kept. A volume whose info isn't ready within 2 seconds is
// skipped. A drive without room for size plus kMoveMargin stays listed, with a reason.
std::vector<Target> move_targets(AppState& state, const std::string& source, const std::string& name,
                                 uint64_t size) {
  std::vector<Target> out;
  const auto source_dev = device_of_path(source);
  const auto& base = state.launch.move_base;
  for (const DriveEntry& d : list_drives()) {
    if (d.kind != "fixed" || under_os_folder(d.root)) continue;
    auto dev = device_of_path(d.root);
    if (!dev || (source_dev && *dev == *source_dev)) continue;
    if (base && volume_key(normalise_path(*base)) != d.root) continue;
    VolumeInfo info = volume_info_with_deadline(d.root, std::chrono::seconds(2));
    if (!info.ready) continue;
    Target t{d.root, info.label, lossy_utf8(move_dest_base(base, d.root, name)), info.free, std::nullopt};
    if (info.free < size + kMoveMargin)
      t.reason = fmt::format("空間不夠（需要 {} GB）", gib_text(size + kMoveMargin));
    out.push_back(std::move(t));
  }
  // Most free space first; stable_sort keeps list_drives order for equal free space.
  std::stable_sort(out.begin(), out.end(), [](const Target& a, const Target& b) { return a.free > b.free; });
  return out;
}

struct NodeFacts {
  std::string display, os_path, name;
  uint64_t size = 0, files = 0;
  uint16_t flags = 0;
};

// Copies what the move commands need while the tree lock is held, then drops the lock. With
// scan_out, the caller also gets the session's shared scan so it can edit the tree later.
std::expected<NodeFacts, std::string> node_facts(AppState& state, uint32_t id, std::string_view holder,
                                                 std::shared_ptr<ScanShared>* scan_out = nullptr) {
  auto session = current_session(state);
  if (!session) return std::unexpected(std::move(session.error()));
  if (scan_out) *scan_out = session->shared;
  TreeGuard guard = lock_tree(session->shared, holder);
  const Tree& t = guard.tree();
  if (!t.has(id)) return std::unexpected(no_node_text(id));
  NodeFacts f;
  f.display = node_path(t, id);
  f.os_path = node_nt_path(t, id);
  f.name = std::string(node_name_bytes(t, id));
  f.size = t.nodes[id].size;
  f.files = t.nodes[id].files;
  f.flags = t.nodes[id].flags;
  return f;
}

Reply move_plan_command(const Args& args, CommandContext& ctx) {
  auto id = args.get<uint32_t>("id");
  if (!id) return reply_error(id.error());
  auto facts = node_facts(ctx.state, *id, "move_plan");
  if (!facts) return reply_error(std::move(facts.error()));
  // Checked in order, and only the first reason is reported: not a folder, already a link, then
  // protected.
  std::optional<std::string> blocked;
  if (!(facts->flags & FLAG_DIR)) {
    blocked = "只能搬資料夾。";
  } else if (facts->flags & FLAG_REPARSE) {
    blocked = "這個資料夾已經是捷徑（已經搬過了）；要還原請用「搬回來」。";
  } else if (auto verdict = protection_verdict_for(facts->display)) {
    blocked = fmt::format("{}（系統或程式資料夾不提供搬家）", verdict->text);
  }
  // Targets are listed even when the folder is blocked.
  auto targets = move_targets(ctx.state, facts->os_path, facts->name, facts->size);
  std::string list = "[";
  for (size_t i = 0; i < targets.size(); ++i) {
    if (i) list += ',';
    JsonObjectWriter t;
    json_entry_str(t, "drive", lossy_utf8(targets[i].drive));
    json_entry_str(t, "label", lossy_utf8(targets[i].label));
    json_entry_u64(t, "free", targets[i].free);
    json_entry_str(t, "dest", targets[i].dest);
    json_entry_bool(t, "ok", !targets[i].reason);
    json_entry_text(t, "reason", targets[i].reason);
    list += std::move(t).finish();
  }
  list += ']';
  JsonObjectWriter w;
  json_entry_str(w, "path", facts->display);
  json_entry_u64(w, "size", facts->size);
  json_entry_u64(w, "files", facts->files);
  // Integer division with a floor of 1. A folder of 1,000,000,000 bytes gives 6, and anything
  // below 157286400 bytes gives 1.
  json_entry_u64(w, "etaSecs", std::max<uint64_t>(1, facts->size / 157286400));
  json_entry_text(w, "blocked", blocked);
  json_entry_value(w, "targets", list);
  return reply_json(std::move(w).finish());
}

// Each drive is written as a [root, freeBefore, freeAfter] triplet; the root is JSON-escaped.
std::string result_json(const MoveResult& r) {
  std::string drives = "[";
  for (size_t i = 0; i < r.drives.size(); ++i) {
    if (i) drives += ',';
    drives += fmt::format("[{},{},{}]", json_dump(Json(lossy_utf8(std::get<0>(r.drives[i])))),
                          std::get<1>(r.drives[i]), std::get<2>(r.drives[i]));
  }
  drives += ']';
  JsonObjectWriter w;
  json_entry_bool(w, "ok", r.ok);
  json_entry_str(w, "message", r.message);
  json_entry_str(w, "from", r.from);
  json_entry_str(w, "to", r.to);
  json_entry_u64(w, "bytes", r.bytes);
  json_entry_value(w, "drives", drives);
  json_entry_f64(w, "copyMs", r.copy_ms);
  json_entry_f64(w, "verifyMs", r.verify_ms);
  return std::move(w).finish();
}

// Under the slot lock it refuses while the current job runs; otherwise it installs a fresh job.
// From then on, status reports the new job's progress, and the previous result can no longer be
// read.
std::shared_ptr<MoveJob> claim_slot(bool back) {
  std::lock_guard g(g_slot_lock);
  if (g_current->running.load()) return nullptr;
  auto job = std::make_shared<MoveJob>();
  job->running = true;
  job->back = back;
  g_current = job;
  return job;
}

// The result is stored under its lock before running is cleared.
void finish(MoveJob& job, MoveResult r) {
  {
    std::lock_guard g(job.result_lock);
    job.result = std::move(r);
  }
  job.running = false;
}

uint64_t free_or_zero(const std::string& p) {
  return free_space_of(p).value_or(0);
}

// Runs on a detached thread. The blocking journal lock keeps recovery in another running copy off
// this move until it ends. Free space is sampled first, so the result can show before and after.
void move_job(std::string s, std::string d, std::shared_ptr<MoveJob> job, std::shared_ptr<ScanShared> scan) {
  BusyMark busy(BusyKind::Move);
  JournalLock lock(true);
  const std::string r1 = volume_key(s), r2 = volume_key(d);
  const uint64_t f1 = free_or_zero(r1), f2 = free_or_zero(r2);
  const auto t0 = Clock::now();
  // Each step is written to the journal before the test kill, so recovery always finds the step in
  // progress.
  MoveStepHook hook = [&](std::string_view step) {
    journal_write({"move", std::string(step), s, d, std::nullopt});
    maybe_kill_at(step);
    // The entry goes in before the old copy is deleted: a kill during the deletion keeps the record.
    if (step == "delete")
      append_move_entry(lossy_utf8(s), lossy_utf8(d), job->progress.total_bytes.load(),
                        "搬好了，原位置留了捷徑");
  };
  auto moved = move_folder(s, d, job->progress, hook);
  MoveResult r;
  r.from = lossy_utf8(s);
  r.to = lossy_utf8(d);
  // The journal is cleared on failure as well, so a later recovery does not act on this move.
  if (!moved) {
    journal_clear();
    log("move", "{} failed: {}", r.from, moved.error());
    r.message = moved.error();
    r.drives = {{r1, f1, free_or_zero(r1)}, {r2, f2, free_or_zero(r2)}};
    return finish(*job, std::move(r));
  }
  journal_clear();
  {
    // The source is now a link, so its children are dropped from the scanned tree under the tree
    // lock.
    std::lock_guard l(scan->tree_lock);
    if (auto id = find_path(scan->tree, moved->from)) remove_children(scan->tree, *id);
  }
  r.ok = true;
  r.message = moved->left_behind.empty()
                  ? "搬好了，原位置留了捷徑"
                  : fmt::format("搬好了，但原位置有 {} 個檔案刪不掉", moved->left_behind.size());
  // The entry was appended with the plain note in the hook; only a partial deletion rewrites it.
  if (!moved->left_behind.empty()) set_move_note(moved->from, moved->to, r.message);
  log("move", "{} -> {} ({} files, {:.1f} MB) in {:.0f} ms (copy {:.0f} ms, content check {:.0f} ms)",
      moved->from, moved->to, moved->files, static_cast<double>(moved->bytes) / 1048576.0,
      std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), moved->copy_ms, moved->verify_ms);
  r.from = moved->from;
  r.to = moved->to;
  r.bytes = moved->bytes;
  r.drives = {{r1, f1, free_or_zero(r1)}, {r2, f2, free_or_zero(r2)}};
  r.copy_ms = moved->copy_ms;
  r.verify_ms = moved->verify_ms;
  finish(*job, std::move(r));
}

// Works like move_job, but the far folder is read from the link itself. entry names the history
// record to mark, when one is known.
void move_back_job(std::optional<uint64_t> entry, std::string l, std::shared_ptr<MoveJob> job,
                   std::shared_ptr<ScanShared> scan) {
  BusyMark busy(BusyKind::Move);
  JournalLock lock(true);
  // Empty when l is not a link, which the check below refuses.
  const std::string far = junction_target(l).value_or("");
  MoveResult r;
  r.from = lossy_utf8(far);
  r.to = lossy_utf8(l);
  // Only a link the program made, to a folder it moved, is brought back.
  bool allowed = !far.empty() && junction_is_recorded(lossy_utf8(l)) &&
                 !protection_verdict_for(lossy_utf8(l)) && !protection_verdict_for(lossy_utf8(far));
  if (!allowed) {
    r.message = "這不是搬過的資料夾（不是捷徑）。";
    return finish(*job, std::move(r));
  }
  const std::string r1 = volume_key(l), r2 = volume_key(far);
  const uint64_t f1 = free_or_zero(r1), f2 = free_or_zero(r2);
  // The journal carries entry, so recovery marks the same history record.
  MoveStepHook hook = [&](std::string_view step) {
    journal_write({"back", std::string(step), l, far, entry});
    maybe_kill_at(step);
    if (step == "delete")
      record_move_back(entry, lossy_utf8(l), lossy_utf8(far), job->progress.total_bytes.load());
  };
  auto back = move_back_folder(l, job->progress, hook);
  // Cleared before checking the outcome, so success and failure both leave no journal.
  journal_clear();
  if (!back) {
    r.message = back.error();
    return finish(*job, std::move(r));
  }
  // The restored folder is scanned on its own. Its tree is taken out under the fresh scan's lock,
  // then grafted under the main tree's lock; the two locks are never held together.
  if (auto fresh = scan_folder_plain(l)) {
    Tree tree;
    {
      std::lock_guard g(fresh->shared->tree_lock);
      tree = std::exchange(fresh->shared->tree, Tree{});
    }
    std::lock_guard g(scan->tree_lock);
    if (auto id = find_path(scan->tree, back->to); id && !tree.nodes.empty()) {
      // The node is a real folder again, so the reparse flag is cleared before its children are
      // attached.
      scan->tree.nodes[*id].flags &= static_cast<uint16_t>(~FLAG_REPARSE);
      graft_subtree(scan->tree, *id, std::move(tree));
    }
  }
  r.ok = true;
  r.message = "已搬回原位置";
  r.from = back->from;
  r.to = back->to;
  r.bytes = back->bytes;
  r.drives = {{r1, f1, free_or_zero(r1)}, {r2, f2, free_or_zero(r2)}};
  r.copy_ms = back->copy_ms;
  r.verify_ms = back->verify_ms;
  finish(*job, std::move(r));
}

// The drive must name one of the targets offered now, compared in its UTF-8 form. The destination
// is then rebuilt from that target's raw root.
Reply move_start_command(const Args& args, CommandContext& ctx) {
  move_recover_once();
  auto id = args.get<uint32_t>("id");
  if (!id) return reply_error(id.error());
  auto drive = args.get<std::string>("drive");
  if (!drive) return reply_error(drive.error());
  std::shared_ptr<ScanShared> scan;
  auto facts = node_facts(ctx.state, *id, "move_start", &scan);
  if (!facts) return reply_error(std::move(facts.error()));
  auto targets = move_targets(ctx.state, facts->os_path, facts->name, facts->size);
  if (std::none_of(targets.begin(), targets.end(),
                   [&](const Target& t) { return lossy_utf8(t.drive) == *drive; }))
    return reply_error("找不到這顆磁碟");
  auto target = std::find_if(targets.begin(), targets.end(),
                             [&](const Target& t) { return lossy_utf8(t.drive) == *drive; });
  std::string dest = move_dest_base(ctx.state.launch.move_base, target->drive, facts->name);
  auto job = claim_slot(false);
  if (!job) return reply_error("另一個搬家還在進行");
  // The thread holds its own shared_ptr copies, so the job and the scan outlive this command.
  std::thread(move_job, facts->os_path, std::move(dest), job, scan).detach();
  return reply_null();
}

// Shared by both ways of starting a move back; only one job, move or back, runs at a time.
Reply spawn_move_back(const std::shared_ptr<ScanShared>& scan, const std::string& link,
                      std::optional<uint64_t> entry) {
  auto job = claim_slot(true);
  if (!job) return reply_error("另一個搬家還在進行");
  std::thread(move_back_job, entry, link, job, scan).detach();
  return reply_null();
}

Reply move_back_start_command(const Args& args, CommandContext& ctx) {
  move_recover_once();
  auto id = args.get<uint32_t>("id");
  if (!id) return reply_error(id.error());
  std::shared_ptr<ScanShared> scan;
  auto facts = node_facts(ctx.state, *id, "move_back", &scan);
  if (!facts) return reply_error(std::move(facts.error()));
  // No history id is known here, so the move back marks the first open move entry for this link.
  return spawn_move_back(scan, facts->os_path, std::nullopt);
}

// Starts a move back from a history record, only for an open move entry whose link still points
// where the entry says.
Reply history_move_back_command(const Args& args, CommandContext& ctx) {
  move_recover_once();
  auto id = args.get<uint64_t>("id");
  if (!id) return reply_error(id.error());
  std::optional<Entry> found;
  for (Entry& e : history_entries()) {
    if (e.id == *id) {
      found = std::move(e);
      break;
    }
  }
  if (!found) return reply_error("找不到這筆紀錄");
  if (found->kind != "move" || found->undone) return reply_error("這筆不能搬回來");
  if (found->items.empty()) return reply_error("紀錄不完整");
  const std::string link = found->items[0].path;
  auto target = junction_target(link);
  if (!target) return reply_error("原位置已經不是捷徑，可能已經搬回來了");
  // The entry must name the folder the link points to now.
  if (found->target != lossy_utf8(*target)) return reply_error("這不是搬過的資料夾（不是捷徑）。");
  auto session = current_session(ctx.state);
  if (!session) return reply_error(std::move(session.error()));
  // The entry id is passed along, so exactly this record is marked undone.
  return spawn_move_back(session->shared, link, *id);
}

// The current job is copied under the slot lock, so a claim made meanwhile can't swap it mid-read.
// The result is copied under its own lock; the progress counters are read one by one as atomics.
Reply move_status_command(const Args&, CommandContext&) {
  std::shared_ptr<MoveJob> job;
  {
    std::lock_guard g(g_slot_lock);
    job = g_current;
  }
  std::optional<MoveResult> result;
  {
    std::lock_guard g(job->result_lock);
    result = job->result;
  }
  JsonObjectWriter w;
  json_entry_bool(w, "running", job->running.load());
  json_entry_bool(w, "back", job->back);
  json_entry_u64(w, "stage", job->progress.stage.load());
  json_entry_u64(w, "doneBytes", job->progress.done_bytes.load());
  json_entry_u64(w, "totalBytes", job->progress.total_bytes.load());
  json_entry_u64(w, "doneFiles", job->progress.done_files.load());
  json_entry_u64(w, "totalFiles", job->progress.total_files.load());
  json_entry_value(w, "result", result ? result_json(*result) : std::string("null"));
  return reply_json(std::move(w).finish());
}

// The flag is set on whichever job is current. Each claim creates a new MoveJob, so the flag stays
// with that job.
Reply move_cancel_command(const Args&, CommandContext&) {
  std::lock_guard g(g_slot_lock);
  g_current->progress.cancel = true;
  return reply_null();
}

}  // namespace

// The lock is tried without waiting. If another running copy holds it, its move is still going and
// nothing is touched. An unreadable journal is simply deleted.
void move_recover() {
  JournalLock lock(false);
  if (!lock.held()) return;
  auto j = journal_read();
  if (!j) {
    journal_clear();
    return;
  }
  if (j->op == "move") recover_move(*j);
  if (j->op == "back") recover_back(*j);
  // The journal is cleared after any recovery attempt, so a recovery runs once, whatever it could
  // do.
  journal_clear();
  log("move", "recovered {} ({})", lossy_utf8(j->a), j->step);
}

void register_move_commands(Router& r) {
  // Status and cancel are polled and only read or set flags, so they stay off the blocking pool.
  register_command(r, "move_plan", move_plan_command, Pool::Blocking);
  register_command(r, "move_start", move_start_command, Pool::Blocking);
  register_command(r, "move_status", move_status_command);
  register_command(r, "move_cancel", move_cancel_command);
  register_command(r, "move_back_start", move_back_start_command, Pool::Blocking);
  register_command(r, "history_move_back", history_move_back_command, Pool::Blocking);
}

}  // namespace kv::app
