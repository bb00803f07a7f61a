// The update signing key built into this executable: base64 of a minisign public-key file. Set when
// the program is built (KV_UPDATE_PUBLIC_KEY); it cannot be changed at run time, since whoever sets
// it decides what the updater installs. Empty in a build without a release key.
#pragma once

#include <string_view>

namespace kv::app {

std::string_view minisign_public_key_text();

}  // namespace kv::app
