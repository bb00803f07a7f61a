#include "app/simmedia.h"

#include <cstdlib>
#include <exception>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "app/datadir.h"
#include "core/dupes/imagecache.h"
#include "core/dupes/simimages.h"
#include "core/model/categories.h"

namespace kv::app {

std::string image_cache_path() {
  return active_data_dir() + "/image-hash-cache.json";
}

void test_hook_pause(const char* variable) {
  const char* hooks = std::getenv("KORVELUND_TEST_HOOKS");
  const char* ms = std::getenv(variable);
  if (!hooks || std::string_view(hooks) != "1" || !ms) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoul(ms, nullptr, 10) % 10000));
}

void sim_images_job(std::shared_ptr<ScanShared> scan, std::shared_ptr<SimJob<MediaHash>> job,
                    uint64_t min_size, uint32_t id) {
  SimProgress& progress = *job->progress;
  std::vector<MediaHash> hashes;
  try {
    std::vector<MediaItem> items;
    {
      TreeGuard guard = lock_tree(scan, "sim_images");
      const Tree& tree = guard.tree();
      if (!tree.has(id)) {
        sim_job_finish(*job, {});
        return;
      }
      items = media_candidates(tree, id, folder_class_map(tree, 0), min_size, kPictureExtensions);
    }
    test_hook_pause("KORVELUND_TEST_SIMIMAGES_PAUSE_MS");
    const std::string file = image_cache_path();
    ImageCache cache = image_cache_load(file);
    hashes = image_hash_all(items, cache, progress);
    (void)image_cache_save(cache, file);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - job->started).count();
    log_line("simimages", sim_images_line_text(items.size(), hashes.size(), progress.read_bytes.load(),
                                               progress.cache_hits.load(), ms));
  } catch (const std::exception& e) {
    log_line("simimages", fmt::format("search failed: {}", e.what()));
    hashes.clear();
  }
  sim_job_finish(*job, std::move(hashes));
}

SimMediaResult sim_result_build(const std::shared_ptr<ScanShared>& scan,
                                const std::vector<std::vector<SimMember>>& groups, SimSequencePart sequences,
                                uint64_t files) {
  TreeGuard guard = lock_tree(scan, "sim_rows");
  return sim_result_rows(guard.tree(), groups, std::move(sequences), files);
}

SimStatus sim_media_regroup(const std::shared_ptr<ScanShared>& scan, SimJob<MediaHash>& job,
                            uint32_t threshold) {
  return sim_regroup(scan, job, threshold, [](const std::vector<MediaHash>& items, uint32_t t) {
    const MediaSequences seqs = media_sequences(items);
    SimGrouped g;
    g.groups = sim_members(media_group(items, t, seqs.in_sequence), items, picture_member);
    g.sequences = picture_sequence_part(seqs, items);
    g.files = items.size();
    return g;
  });
}

}  // namespace kv::app
