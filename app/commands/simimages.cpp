// Similar pictures (sim_images_start, sim_images_status) and the picture thumbnails of the
// similar-media screens (sim_thumb).

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "app/commands/registry.h"
#include "app/router.h"
#include "app/simmedia.h"
#include "app/state.h"
#include "core/dupes/thumbs.h"

namespace kv::app {

namespace {

Reply sim_images_start_command(const Args& args, CommandContext& ctx) {
  auto id = args.get<uint32_t>("id");
  if (!id) return reply_error(id.error());
  auto min_size = args.get<uint64_t>("minSize");
  if (!min_size) return reply_error(min_size.error());
  auto session = current_session(ctx.state);
  if (!session) return reply_error(session.error());
  auto started = sim_job_start(ctx.state.jobs.images, session->scan_id,
                               [scan = session->shared, min_size = *min_size, id = *id](auto job) {
                                 sim_images_job(scan, std::move(job), min_size, id);
                               });
  if (!started) return reply_error(std::move(started.error()));
  return reply_null();
}

Reply sim_images_status_command(const Args& args, CommandContext& ctx) {
  auto threshold = args.get<uint32_t>("threshold");
  if (!threshold) return reply_error(threshold.error());
  auto session = current_session(ctx.state);
  if (!session) return reply_error(session.error());
  auto job = ctx.state.jobs.images.of_scan(session->scan_id);
  if (!job) return reply_null();
  try {
    // Each status call regroups the job's current hashes with the threshold it is given, so the
    // same job can answer different thresholds without hashing again.
    return reply_json(sim_status_json(sim_media_regroup(session->shared, *job, *threshold)));
  } catch (const std::exception& e) {
    return reply_error(fmt::format("整理相似圖片時發生錯誤：{}", e.what()));
  }
}

Reply sim_thumb_command(const Args& args, CommandContext&) {
  auto path = args.get<std::string>("path");
  if (!path) return reply_error(path.error());
  auto max = args.get<uint32_t>("max");
  if (!max) return reply_error(max.error());
  // The requested size is clamped to 32..512; for example, 1000 becomes 512 and 10 becomes 32.
  auto jpeg = image_thumb_jpeg(*path, std::clamp<uint32_t>(*max, 32, 512));
  if (!jpeg) return reply_error("無法讀取這張圖片");
  // The JPEG bytes go back as raw bytes, not as JSON.
  return reply_bytes(std::move(*jpeg));
}

}  // namespace

void register_simimages_commands(Router& r) {
  register_command(r, "sim_images_start", sim_images_start_command);
  // Status regroups and thumbnails decode image files, so both go to the blocking pool; starting a
  // job only queues it.
  register_command(r, "sim_images_status", sim_images_status_command, Pool::Blocking);
  register_command(r, "sim_thumb", sim_thumb_command, Pool::Blocking);
}

}  // namespace kv::app
