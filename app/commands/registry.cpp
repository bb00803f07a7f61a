#include "app/commands/registry.h"

#include "app/router.h"

namespace kv::app {

void register_all_commands(Router& router) {
  register_treemap_commands(router);
  register_volume_commands(router);
  (void)router;  // groups add their register_<group>_commands(router) calls here
}

}  // namespace kv::app
