/*
 * Wires the similar-pictures search into the shared media templates. sim_images_job runs the
 * picture job, taking fingerprints through a hash cache kept in the data folder. sim_result_build
 * turns groups into rows under the tree lock, and sim_media_regroup supplies the picture sequence
 * base and the threshold grouping. test_hook_pause lets tests slow a running job.
 */
#include "app/simmedia.h"

#include <thread>

#include "app/datadir.h"
#include "core/dupes/imagecache.h"
#include "core/ops/hooks.h"

namespace kv::app {

std::string image_cache_path() {
  return active_data_dir() + "/image-hash-cache.json";
}

void test_hook_pause(const char* variable) {
  const auto value = test_hook_env(variable);
  if (!value) return;
  const auto ms = parse_hook_ms(*value);
  // Only a value that parses counts; the modulo keeps the pause under 10 s, so 12500 sleeps 2500
  // ms.
  if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(*ms % 10000));
}

void sim_images_job(std::shared_ptr<ScanShared> scan, std::shared_ptr<SimJob<MediaHash>> job,
                    uint64_t min_size, uint32_t id) {
  sim_media_job(
      scan, *job, min_size, id, kPictureExtensions, "sim_images", "simimages",
      [](const std::vector<MediaItem>& items, SimProgress& progress) {
        test_hook_pause("KORVELUND_TEST_SIMIMAGES_PAUSE_MS");
        const std::string file = image_cache_path();
        // The cache is loaded, consulted for each fingerprint and written back only when something
        // changed. A failed save is ignored and the hashes are still returned.
        ImageCache cache = image_cache_load(file);
        std::vector<MediaHash> hashes = image_hash_all(items, cache, progress);
        if (cache.changed) (void)image_cache_save(cache, file);
        return hashes;
      },
      [&job](const std::vector<MediaItem>& items, const std::vector<MediaHash>& hashes,
             SimProgress& progress) {
        return sim_images_line_text(items.size(), hashes.size(), progress.read_bytes.load(),
                                    progress.cache_hits.load(), ms_since(job->started));
      });
}

SimMediaResult sim_result_build(const std::shared_ptr<ScanShared>& scan,
                                const std::vector<std::vector<SimMember>>& groups, SimSequencePart sequences,
                                uint64_t files) {
  TreeGuard guard = lock_tree(scan, "sim_rows");
  return sim_result_rows(guard.tree(), groups, std::move(sequences), files);
}

SimStatus sim_media_regroup(const std::shared_ptr<ScanShared>& scan, SimJob<MediaHash>& job,
                            uint32_t threshold) {
  return sim_regroup(
      scan, job, threshold,
      [](const std::vector<MediaHash>& items) {
        MediaSequences seqs = media_sequences(items);
        SimGroupingBase base;
        base.sequences = picture_sequence_part(seqs, items);
        // Pictures that belong to a sequence go into the sequence part and are kept out of the
        // threshold grouping.
        base.excluded = std::move(seqs.in_sequence);
        return base;
      },
      [](const std::vector<MediaHash>& items, const std::vector<uint8_t>& excluded, uint32_t t) {
        return sim_members(media_group(items, t, excluded), items, picture_member);
      });
}

}  // namespace kv::app
