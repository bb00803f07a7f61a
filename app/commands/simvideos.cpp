// Similar videos: the tool check of the screen (sim_video_tools).

#include <string>

#include "app/commands/registry.h"
#include "app/router.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/dupes/videotools.h"

namespace kv::app {

namespace {

Reply sim_video_tools_command(const Args& args, CommandContext&) {
  auto dir = args.opt<std::string>("dir");
  if (!dir) return reply_error(dir.error());
  auto tools = ffmpeg_locate(dir->value_or(""));
  if (!tools) return reply_null();
  if (!is_valid_utf8(tools->ffmpeg) || !is_valid_utf8(tools->ffprobe))
    return reply_error("path contains invalid UTF-8 characters");
  JsonObjectWriter w;
  json_entry_str(w, "ffmpeg", tools->ffmpeg);
  json_entry_str(w, "ffprobe", tools->ffprobe);
  return reply_json(std::move(w).finish());
}

}  // namespace

void register_simvideos_commands(Router& r) {
  register_command(r, "sim_video_tools", sim_video_tools_command);
}

}  // namespace kv::app
