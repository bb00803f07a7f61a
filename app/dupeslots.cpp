/*
 * Keeps per-kind job slots: the getter creates an idle record on first use, and installing or
 * cancelling sets the current record's cancel flag under the slot's mutex. Also gives the hash
 * cache file's path.
 */
#include "app/dupeslots.h"

#include "app/datadir.h"

namespace kv::app {

std::string hash_cache_path() {
  return active_data_dir() + "/hash-cache.bin";
}

std::shared_ptr<DupesShared> dupes_slot_get(DupesSlot& slot) {
  std::lock_guard hold(slot.lock);
  if (!slot.job) slot.job = std::make_shared<DupesShared>();
  return slot.job;
}

void dupes_slot_install(DupesSlot& slot, std::shared_ptr<DupesShared> next) {
  std::lock_guard hold(slot.lock);
  if (slot.job) slot.job->progress->cancel.store(true);
  slot.job = std::move(next);
}

void dupes_slot_cancel(DupesSlot& slot) {
  std::lock_guard hold(slot.lock);
  if (slot.job) slot.job->progress->cancel.store(true);
}

}  // namespace kv::app
