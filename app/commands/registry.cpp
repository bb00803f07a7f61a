#include "app/commands/registry.h"

#include "app/router.h"

namespace kv::app {

void register_all_commands(Router& router) {
  (void)router;  // groups add their register_<group>_commands(router) calls here
}

}  // namespace kv::app
