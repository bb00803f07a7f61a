// The file preview panel: what an item of the loaded scan is (preview) and its picture (preview_image).

#include <algorithm>
#include <string>

#include "app/commands/registry.h"
#include "app/router.h"
#include "app/state.h"
#include "core/dupes/preview.h"
#include "core/dupes/simvideos.h"
#include "core/dupes/thumbs.h"
#include "core/model/tree.h"

namespace kv::app {

namespace {

// The one message both commands give when the id is not in the tree.
constexpr const char* kNoSuchItem = "找不到這個項目";

// Node facts are copied while the tree lock is held. The kind and any file reading are decided
// only after the block closes, so disk reads and ffprobe run without the lock.
Reply preview_command(const Args& args, CommandContext& ctx) {
  auto id = args.get<uint32_t>("id");
  if (!id) return reply_error(id.error());
  auto dir = args.opt<std::string>("ffmpegDir");
  if (!dir) return reply_error(dir.error());
  auto session = current_session(ctx.state);
  if (!session) return reply_error(session.error());

  FilePreview p;
  std::string os_path;
  bool folder = false;
  {
    TreeGuard guard = lock_tree(session->shared, "preview");
    const Tree& tree = guard.tree();
    if (!tree.has(*id)) return reply_error(kNoSuchItem);
    const Node& n = tree.nodes[*id];
    p.path = node_path(tree, *id);
    p.name = node_name(tree, *id);
    p.size = n.size;
    p.mtime = n.mtime;
    folder = n.is_dir();
    os_path = node_nt_path(tree, *id);
  }
  // Folders are always Other. Only Text and Video get extra content; any other kind answers with
  // just the path, name, size and mtime.
  p.kind = folder ? PreviewKind::Other : preview_kind(p.name);
  if (p.kind == PreviewKind::Text) {
    auto text = text_file_preview(os_path, kPreviewLines);
    if (text)
      p.text = std::move(*text);
    else
      p.note = "無法讀取：" + text.error();
  } else if (p.kind == PreviewKind::Video) {
    // An absent ffmpegDir becomes an empty string. When no tools are found, the reply carries a
    // note rather than an error.
    if (auto tools = ffmpeg_locate(dir->value_or("")))
      p.video = ffprobe_info(*tools, os_path);
    else
      p.note = std::string(kPreviewNeedsFfmpeg);
  }
  return reply_json(file_preview_json(p));
}

// Takes a still at a tenth of the probed duration, e.g. 12 s into a 120 s video. It answers
// nullopt when the tools are not found or the probe fails.
std::optional<std::string> preview_video_jpeg(const std::string& path, uint32_t max,
                                              const std::optional<std::string>& dir) {
  auto tools = ffmpeg_locate(dir.value_or(""));
  if (!tools) return std::nullopt;
  auto info = ffprobe_info(*tools, path);
  if (!info) return std::nullopt;
  return video_still_jpeg(*tools, path, info->duration * 0.1, max);
}

Reply preview_image_command(const Args& args, CommandContext& ctx) {
  auto id = args.get<uint32_t>("id");
  if (!id) return reply_error(id.error());
  auto max = args.get<uint32_t>("max");
  if (!max) return reply_error(max.error());
  auto dir = args.opt<std::string>("ffmpegDir");
  if (!dir) return reply_error(dir.error());
  auto session = current_session(ctx.state);
  if (!session) return reply_error(session.error());
  std::string os_path, name;
  {
    TreeGuard guard = lock_tree(session->shared, "preview_image");
    const Tree& tree = guard.tree();
    if (!tree.has(*id)) return reply_error(kNoSuchItem);
    os_path = node_nt_path(tree, *id);
    name = node_name(tree, *id);
  }
  // The requested size is clamped: 20 becomes 64, 5000 becomes 1200, and 300 stays 300.
  const uint32_t box = std::clamp<uint32_t>(*max, 64, 1200);
  auto jpeg = preview_kind(name) == PreviewKind::Video ? preview_video_jpeg(os_path, box, *dir)
                                                       : image_thumb_jpeg(os_path, box);
  // Every failure, whether in locating the tools, probing or decoding, gives this same message.
  if (!jpeg) return reply_error("無法預覽");
  return reply_bytes(std::move(*jpeg));
}

}  // namespace

// Both commands read files and may run ffmpeg, and both are registered on the Blocking pool.
void register_preview_commands(Router& r) {
  register_command(r, "preview", preview_command, Pool::Blocking);
  register_command(r, "preview_image", preview_image_command, Pool::Blocking);
}

}  // namespace kv::app
