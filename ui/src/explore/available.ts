// Which back-end commands and page screens exist so far. Tabs, menu entries and buttons that lead to
// something not built stay hidden; add a name here when its command or screen lands.

const BUILT_COMMANDS = new Set<string>(["children", "ancestors", "index_of", "node_info", "id_of_path", "treemap", "refresh_folder",
  "analysis_types", "analysis_ages", "analysis_top", "long_paths", "owners_start", "owners_status", "owners_cancel", "owner_files",
  "plan_delete", "delete_items", "cancel_delete", "recycle_bin_info", "empty_recycle_bin", "history_list", "history_restore",
  "search", "explain_item", "ai_explain", "ai_followup", "ai_settings", "ai_set", "ai_set_key", "ai_test",
  "small_stuff", "broken_start", "broken_status", "broken_cancel", "broken_list", "hidden_space",
  "dupes_start", "dupes_status", "dupes_cancel", "dupes_groups", "merge_hardlinks", "dup_folders_start", "dup_folders_status",
  "sim_folders_start", "sim_folders_status", "sim_folders_compare", "sim_cancel", "reveal_item",
  "set_tag", "set_tag_path", "remove_tag", "tag_list",
  "sunburst", "trend", "scan_changes", "recent_changes",
  "copy_rows", "export_list", "export_table", "export_dir",
  "reveal_path", "history_move_back",
  "move_plan", "move_start", "move_back_start", "move_status", "move_cancel",
  "compress_estimate", "compress_start", "compress_status", "compress_cancel",
  "open_item", "copy_path", "copy_paths", "start_drag",
  "preview", "sim_video_tools",
  "basket_save", "basket_restore", "basket_summary", "basket_honest", "suggestions", "suggestion_items",
  "sim_images_start", "sim_images_status", "sim_thumb",
  "sim_videos_start", "sim_videos_status", "sim_video_frame", "preview_image",
]);

export function hasCommand(name: string): boolean {
  return BUILT_COMMANDS.has(name);
}

// Centre tabs besides "map" whose panels exist.
export const BUILT_TABS = new Set<string>([
  "analysis", "search",
  "dupes",
  "suggest",
  "changes",
]);
