// The external video programs: where ffmpeg and ffprobe are found, a video's length and picture size
// from ffprobe, one still from ffmpeg as a PNG on its standard output. Every run is bounded in time and
// output and can be cancelled; a failure is simply no answer, the caller chooses the message.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dupes/imageio.h"

namespace kv {

struct VideoTools {
  std::string ffmpeg;
  std::string ffprobe;
};

struct VideoInfo {
  double duration = 0;  // seconds, > 0
  uint32_t width = 0;
  uint32_t height = 0;
};

// A hung program (damaged file, dead mount) must not hold a worker for ever.
struct ToolRun {
  const std::atomic<bool>* cancel = nullptr;
  std::chrono::milliseconds deadline{30000};
};

inline constexpr size_t kToolOutputCap = size_t{64} << 20;

// DALE_MARK_NO_FFMPEG set and not empty: none. A folder given (not empty): that folder alone. Otherwise
// the first absolute PATH folder that holds both. Each must be a regular file this user may run and no
// one else may change.
std::optional<VideoTools> ffmpeg_locate(std::string_view dir = {});

// The argument ffmpeg and ffprobe get for a file: only an absolute path of a regular file, behind the
// "file:" protocol so that a name like "concat:..." or "http:..." is never taken as another protocol.
std::optional<std::string> video_input_arg(const std::string& path);

std::optional<VideoInfo> ffprobe_parse(std::string_view json);
std::optional<VideoInfo> ffprobe_info(const VideoTools& tools, const std::string& path, ToolRun run = {});

std::vector<std::string> ffmpeg_frame_args(const VideoTools& tools, const std::string& input, double t,
                                           uint32_t width);
// The PNG bytes of the frame at t seconds scaled to `width` pixels wide; none when ffmpeg wrote nothing.
std::optional<std::string> ffmpeg_frame_png(const VideoTools& tools, const std::string& path, double t,
                                            uint32_t width, ToolRun run = {});
// That frame decoded: only a PNG is taken, whatever else ffmpeg might write.
std::optional<Image> ffmpeg_frame(const VideoTools& tools, const std::string& path, double t, uint32_t width,
                                  ToolRun run = {});

}  // namespace kv
