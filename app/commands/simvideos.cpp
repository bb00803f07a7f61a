// Similar videos (sim_videos_start, sim_videos_status), the stills of the similar-videos screen
// (sim_video_frame) and its tool check (sim_video_tools).

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "app/commands/registry.h"
#include "app/datadir.h"
#include "app/log.h"
#include "app/router.h"
#include "app/simmedia.h"
#include "app/state.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/dupes/simvideos.h"
#include "core/dupes/videotools.h"
#include "core/scan/volumes.h"

namespace kv::app {

namespace {

// The width of each still taken from a video for the similar-videos screen.
constexpr uint32_t kStillWidth = 200;

// The cache file sits in the data folder that is active at the time of the call.
std::string video_cache_path() {
  return active_data_dir() + "/video-hash-cache-v2.json";
}

void sim_videos_job(const VideoTools& tools, std::shared_ptr<ScanShared> scan,
                    std::shared_ptr<SimJob<VideoHash>> job, uint64_t min_size, uint32_t id) {
  // The shared media job gets the video extensions, two log labels, a hashing step and a summary
  // line; the two lambdas below fill in the video-specific parts.
  sim_media_job(
      scan, *job, min_size, id, kVideoExtensions, "sim_videos", "simvideos",
      [&tools](const std::vector<MediaItem>& candidates, SimProgress& progress) {
        // The cache is loaded on each run and written back only when the pool changed it, so a run
        // answered fully from the cache leaves the file untouched.
        const std::string cache_file = video_cache_path();
        VideoCache cache = video_cache_load(cache_file);
        std::vector<VideoHash> result =
            video_pool(tools, candidates, cache, progress,
                       video_worker_count(std::getenv("DALE_MARK_VIDEO_JOBS"), processor_count()));
        if (cache.changed) (void)video_cache_save(cache, cache_file);
        return result;
      },
      [&job](const std::vector<MediaItem>& candidates, const std::vector<VideoHash>& result,
             SimProgress& progress) {
        return fmt::format("{} videos, {} read, {} cache hits, {:.0f} ms", candidates.size(), result.size(),
                           progress.cache_hits.load(), ms_since(job->started));
      });
}

Reply sim_videos_start_command(const Args& args, CommandContext& ctx) {
  auto id = args.get<uint32_t>("id");
  if (!id) return reply_error(id.error());
  auto min_size = args.get<uint64_t>("minSize");
  if (!min_size) return reply_error(min_size.error());
  auto dir = args.opt<std::string>("dir");
  if (!dir) return reply_error(dir.error());
  // The tools come first: without them no job is made and a running one is left alone.
  auto tools = ffmpeg_locate(dir->value_or(""));
  if (!tools) return reply_error("需要安裝 ffmpeg 才能比較影片內容");
  auto session = current_session(ctx.state);
  if (!session) return reply_error(session.error());
  auto started =
      sim_job_start(ctx.state.jobs.videos, session->scan_id,
                    [tools = std::move(*tools), scan = session->shared, min_size = *min_size,
                     id = *id](auto job) { sim_videos_job(tools, scan, std::move(job), min_size, id); });
  if (!started) return reply_error(std::move(started.error()));
  return reply_null();
}

SimStatus sim_video_regroup(const std::shared_ptr<ScanShared>& scan, SimJob<VideoHash>& job,
                            uint32_t threshold) {
  // Videos use an empty grouping base and pass over the class map: members come only from
  // video_group at the given threshold, each carrying its size, id, mtime, dimensions and
  // duration.
  return sim_regroup(
      scan, job, threshold, [](const std::vector<VideoHash>&) { return SimGroupingBase{}; },
      [](const std::vector<VideoHash>& list, const std::vector<uint8_t>&, uint32_t t) {
        return sim_members(video_group(list, t), list, [](const VideoHash& v) {
          return SimMember{v.size, v.id, v.mtime, v.width, v.height, v.duration};
        });
      });
}

Reply sim_videos_status_command(const Args& args, CommandContext& ctx) {
  auto threshold = args.get<uint32_t>("threshold");
  if (!threshold) return reply_error(threshold.error());
  auto session = current_session(ctx.state);
  if (!session) return reply_error(session.error());
  auto job = ctx.state.jobs.videos.of_scan(session->scan_id);
  // No video job for the current scan gives null rather than an error.
  if (!job) return reply_null();
  try {
    return reply_json(sim_status_json(sim_video_regroup(session->shared, *job, *threshold)));
  } catch (const std::exception& e) {
    return reply_error(fmt::format("整理相似影片時發生錯誤：{}", e.what()));
  }
}

Reply sim_video_frame_command(const Args& args, CommandContext&) {
  auto path = args.get<std::string>("path");
  if (!path) return reply_error(path.error());
  auto index = args.get<uint64_t>("index");
  if (!index) return reply_error(index.error());
  auto duration = args.get<double>("duration");
  if (!duration) return reply_error(duration.error());
  auto dir = args.opt<std::string>("dir");
  if (!dir) return reply_error(dir.error());
  auto tools = ffmpeg_locate(dir->value_or(""));
  if (!tools) return reply_error("需要安裝 ffmpeg");
  // The index is checked against the table of frame times before it is used; the still is taken at
  // the duration multiplied by the table entry for that index.
  if (*index >= kFrameTimes.size()) return reply_error("沒有這張影格");
  auto jpeg = video_still_jpeg(*tools, *path, *duration * kFrameTimes[*index], kStillWidth);
  if (!jpeg) return reply_error("無法讀取這支影片");
  return reply_bytes(std::move(*jpeg));
}

Reply sim_video_tools_command(const Args& args, CommandContext&) {
  auto dir = args.opt<std::string>("dir");
  if (!dir) return reply_error(dir.error());
  auto tools = ffmpeg_locate(dir->value_or(""));
  // Tools that cannot be found give null rather than an error, so the caller can tell "not
  // installed" apart from a failure.
  if (!tools) return reply_null();
  // Both paths must be valid UTF-8 before they are written into the JSON reply.
  if (!is_valid_utf8(tools->ffmpeg) || !is_valid_utf8(tools->ffprobe))
    return reply_error("path contains invalid UTF-8 characters");
  JsonObjectWriter w;
  json_entry_str(w, "ffmpeg", tools->ffmpeg);
  json_entry_str(w, "ffprobe", tools->ffprobe);
  return reply_json(std::move(w).finish());
}

}  // namespace

void register_simvideos_commands(Router& r) {
  register_command(r, "sim_videos_start", sim_videos_start_command);
  register_command(r, "sim_videos_status", sim_videos_status_command, Pool::Blocking);
  register_command(r, "sim_video_frame", sim_video_frame_command, Pool::Blocking);
  // The tool check is registered without a pool argument, unlike the frame and status commands,
  // which use the blocking pool.
  register_command(r, "sim_video_tools", sim_video_tools_command);
}

}  // namespace kv::app
