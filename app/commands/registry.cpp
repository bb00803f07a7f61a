/*
 * Wires every command group into one Router by calling each group's registration function in turn.
 * The functions are declared in registry.h and defined in their own group files, where each adds
 * its handlers with register_command.
 */
#include "app/commands/registry.h"

#include "app/commands/shell.h"
#include "app/router.h"

namespace kv::app {

// Makes 33 group calls; a group declared in registry.h but not called here adds no commands to the
// router.
void register_all_commands(Router& router) {
  register_shell_commands(router);
  register_treemap_commands(router);
  register_volume_commands(router);
  register_refresh_commands(router);
  register_exclude_commands(router);
  register_nav_commands(router);
  register_scan_commands(router);
  register_changes_commands(router);
  register_saved_commands(router);
  register_history_commands(router);
  register_delete_commands(router);
  register_move_commands(router);
  register_open_commands(router);
  register_compress_commands(router);
  register_ai_commands(router);
  register_analysis_commands(router);
  register_search_commands(router);
  register_sunburst_commands(router);
  register_trend_commands(router);
  register_tag_commands(router);
  register_explain_commands(router);
  register_suggest_commands(router);
  register_dupes_commands(router);
  register_update_commands(router);
  register_finder_commands(router);
  register_hidden_commands(router);
  register_dupfolders_commands(router);
  register_export_commands(router);
  register_similar_commands(router);
  register_basket_commands(router);
  register_simimages_commands(router);
  register_simvideos_commands(router);
  register_preview_commands(router);
}

}  // namespace kv::app
