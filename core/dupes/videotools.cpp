/*
 * Finds ffmpeg and ffprobe and runs them as child processes to read a video's length and frame
 * size and to grab single frames. Every run goes through capture, which passes on the ToolRun
 * deadline and cancel flag and the output cap kToolOutputCap. Paths go through video_input_arg
 * before they reach a tool. ffprobe_info parses ffprobe's JSON strictly, and ffmpeg_frame asks for
 * one PNG frame on standard output and decodes it.
 */
#include "core/dupes/videotools.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/base/json.h"
#include "platform/pathsearch.h"
#include "platform/process.h"

namespace kv {

namespace {

std::optional<VideoTools> tools_in(std::string_view dir) {
  // Both programs must be in the same folder. A folder holding only one of them is not used.
  auto ffmpeg = find_trusted_program_in(dir, "ffmpeg");
  if (!ffmpeg) return std::nullopt;
  auto ffprobe = find_trusted_program_in(dir, "ffprobe");
  if (!ffprobe) return std::nullopt;
  return VideoTools{std::move(*ffmpeg), std::move(*ffprobe)};
}

std::optional<std::string> capture(const std::vector<std::string>& argv, const ToolRun& run) {
  auto out = run_capture(argv, CaptureLimits{run.deadline, run.cancel, kToolOutputCap});
  if (!out) return std::nullopt;
  return std::move(*out);
}

}  // namespace

std::optional<VideoTools> ffmpeg_locate(std::string_view dir) {
  const char* off = std::getenv("DALE_MARK_NO_FFMPEG");
  // Any non-empty value turns the tools off; an unset or empty variable is ignored.
  if (off && *off) return std::nullopt;
  // A given folder is searched alone, with no fallback to PATH.
  if (!dir.empty()) return tools_in(dir);
  // A PATH that cannot be read counts as no folders. The first folder holding both programs wins.
  for (const std::string& folder : path_folders().value_or(std::vector<std::string>{}))
    if (auto tools = tools_in(folder)) return tools;
  return std::nullopt;
}

std::optional<std::string> video_input_arg(const std::string& path) {
  struct stat st;
  // Only absolute paths to regular files are accepted. The "file:" prefix makes ffmpeg use its
  // file protocol instead of guessing a protocol from the name.
  if (path.empty() || path[0] != '/' || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return "file:" + path;
}

std::optional<VideoInfo> ffprobe_parse(std::string_view text) {
  auto doc = json_parse_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto streams = doc->find("streams");
  auto format = doc->find("format");
  if (streams == doc->end() || !streams->is_array() || streams->empty()) return std::nullopt;
  if (format == doc->end() || !format->is_object()) return std::nullopt;
  auto duration = format->find("duration");
  if (duration == format->end() || !duration->is_string()) return std::nullopt;
  const std::string& d = duration->get_ref<const std::string&>();
  double seconds = 0;
  // The whole string must be consumed, and the value must be finite and above 0. "12.5" passes,
  // while "12.5s" and "N/A" fail; !(seconds > 0) also rejects NaN.
  auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), seconds);
  if (ec != std::errc() || end != d.data() + d.size() || !std::isfinite(seconds) || !(seconds > 0))
    return std::nullopt;
  // The first stream is the one asked for by -select_streams v:0.
  const Json& stream = (*streams)[0];
  if (!stream.is_object() || !stream.contains("width") || !stream.contains("height")) return std::nullopt;
  auto w = json_as_u32(stream["width"]);
  auto h = json_as_u32(stream["height"]);
  if (!w || !h) return std::nullopt;
  return VideoInfo{seconds, *w, *h};
}

std::optional<VideoInfo> ffprobe_info(const VideoTools& tools, const std::string& path, ToolRun run) {
  auto input = video_input_arg(path);
  if (!input) return std::nullopt;
  auto out = capture({tools.ffprobe, "-v", "error", "-select_streams", "v:0", "-show_entries",
                      "stream=width,height:format=duration", "-of", "json", *input},
                     run);
  if (!out) return std::nullopt;
  return ffprobe_parse(*out);
}

// The time is printed with millisecond precision (12.3456 becomes 12.346). scale=width:-2 keeps
// the aspect ratio with an even height.
std::vector<std::string> ffmpeg_frame_args(const VideoTools& tools, const std::string& input, double t,
                                           uint32_t width) {
  // The seek before the input makes ffmpeg seek in the file instead of decoding up to t.
  return {tools.ffmpeg, "-v",        "error", "-ss", fmt::format("{:.3f}", t),          "-i",
          input,        "-frames:v", "1",     "-vf", fmt::format("scale={}:-2", width), "-f",
          "image2pipe", "-c:v",      "png",   "-"};
}

std::optional<std::string> ffmpeg_frame_png(const VideoTools& tools, const std::string& path, double t,
                                            uint32_t width, ToolRun run) {
  auto input = video_input_arg(path);
  if (!input) return std::nullopt;
  auto out = capture(ffmpeg_frame_args(tools, *input, t, width), run);
  // Empty output counts as failure, like a failed run.
  if (!out || out->empty()) return std::nullopt;
  return out;
}

std::optional<Image> ffmpeg_frame(const VideoTools& tools, const std::string& path, double t, uint32_t width,
                                  ToolRun run) {
  auto png = ffmpeg_frame_png(tools, path, t, width, run);
  // The output must start with the PNG signature before it is decoded.
  if (!png || png->rfind("\x89PNG\r\n\x1A\n", 0) != 0) return std::nullopt;
  auto picture = decode_image(*png, "frame.png");
  if (!picture) return std::nullopt;
  return std::move(picture->image);
}

}  // namespace kv
