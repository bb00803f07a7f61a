// The one list of command groups: each group's register_<group>_commands adds its handlers.
// Add a group's function here and call it from register_all_commands.
#pragma once

namespace kv::app {

// A forward declaration is enough, because every function below takes the router only by
// reference.
class Router;

// The entry point, which calls each of the group functions declared below.
void register_all_commands(Router& router);

// Each group function adds its own named handlers to the router, choosing a pool per command where
// it needs one.
void register_shell_commands(Router& router);
void register_treemap_commands(Router& router);
void register_volume_commands(Router& router);
// Adds the single refresh_folder command.
void register_refresh_commands(Router& router);
void register_exclude_commands(Router& router);
void register_nav_commands(Router& router);
void register_scan_commands(Router& router);
void register_changes_commands(Router& router);
void register_saved_commands(Router& router);
void register_history_commands(Router& router);
void register_delete_commands(Router& router);
void register_move_commands(Router& router);
// Adds seven commands: opening, revealing, copying paths and starting a drag.
void register_open_commands(Router& router);
void register_compress_commands(Router& router);
void register_ai_commands(Router& router);
void register_analysis_commands(Router& router);
void register_search_commands(Router& router);
void register_sunburst_commands(Router& router);
void register_trend_commands(Router& router);
void register_tag_commands(Router& router);
void register_explain_commands(Router& router);
void register_suggest_commands(Router& router);
void register_dupes_commands(Router& router);
void register_update_commands(Router& router);
void register_finder_commands(Router& router);
void register_hidden_commands(Router& router);
void register_dupfolders_commands(Router& router);
void register_export_commands(Router& router);
void register_similar_commands(Router& router);
void register_basket_commands(Router& router);
void register_simimages_commands(Router& router);
void register_simvideos_commands(Router& router);
// Adds preview and preview_image, both on the Blocking pool.
void register_preview_commands(Router& router);

}  // namespace kv::app
