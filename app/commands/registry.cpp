#include "app/commands/registry.h"

#include "app/commands/shell.h"
#include "app/router.h"

namespace kv::app {

void register_all_commands(Router& router) {
  register_shell_commands(router);
}

}  // namespace kv::app
