// history_list and history_restore.

#include <chrono>

#include <fmt/format.h>

#include "app/commands/registry.h"
#include "app/history.h"
#include "app/log.h"
#include "app/router.h"
#include "core/ops/restore.h"

namespace kv::app {

namespace {

Reply history_list_command(const Args&, CommandContext&) {
  return reply_json(history_list_json(history_entries()));
}

// Returns the length of the array stored under key. It returns 0 when the result is not an object,
// when the key is absent, or when the value there is not an array, so a partial script reply still
// gives usable counts.
size_t array_length(const Json& result, const char* key) {
  if (!result.is_object()) return 0;
  auto it = result.find(key);
  return it != result.end() && it->is_array() ? it->size() : 0;
}

// Builds the reply text from the three counts. The restored count always appears; the missing and
// the already-there clauses are added only when they are nonzero. For r=2, m=0, e=1 the text has
// the first and third parts.
std::string restore_sentence(size_t r, size_t m, size_t e) {
  std::string s = fmt::format("已從垃圾桶還原 {} 項", r);
  if (m > 0) s += fmt::format("，{} 項已不在垃圾桶", m);
  if (e > 0) s += fmt::format("，{} 項原位置已經有同名的東西（沒動）", e);
  return s;
}

Reply history_restore_command(const Args& args, CommandContext&) {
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
  if (found->kind != "recycle") return reply_error("只有送到垃圾桶的項目可以還原");
  if (found->undone) return reply_error("這筆已經還原過了");

  // Only items marked ok are sent to the script; any other items of the entry are left out of the
  // request.
  std::vector<std::string> paths;
  for (const Item& it : found->items)
    if (it.ok) paths.push_back(it.path);
  // The time window comes from the entry's two timestamps and goes to the script as from/until,
  // next to the paths.
  auto [from, until] = restore_window(found->at, found->started);
  auto result = history_restore_script(Json{{"from", from}, {"paths", paths}, {"until", until}});
  if (!result) return reply_error(std::move(result.error()));

  size_t r = array_length(*result, "restored"), m = array_length(*result, "missing"),
         e = array_length(*result, "exists");
  log("history", "restore #{}: {} restored, {} not in the Recycle Bin, {} already back", *id, r, m, e);
  std::string sentence = restore_sentence(r, m, e);
  // The entry is marked undone only when at least one item came back. A run that restored nothing
  // leaves the entry open for another try.
  if (r > 0) {
    auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The callback edits the list it is handed, not found, so it looks the entry up by id again
    // and stops at the first match.
    auto saved = history_update([&](std::vector<Entry>& list) {
      for (Entry& entry : list) {
        if (entry.id != *id) continue;
        entry.undone = history::unix_seconds_of(now);
        entry.note = sentence;
        break;
      }
    });
    if (!saved) return reply_error(std::move(saved.error()));
  }
  return reply_json(json_dump(Json(sentence)));
}

}  // namespace

void register_history_commands(Router& r) {
  register_command(r, "history_list", history_list_command);
  // Restore waits on the restore script, so it goes to the blocking pool; listing does not.
  register_command(r, "history_restore", history_restore_command, Pool::Blocking);
}

}  // namespace kv::app
