// Reading a search query from its JSON argument, as an object by key or an array by position.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "core/views/search.h"

namespace kv::app {

// The JSON reader's message on failure (the caller wraps it as the argument's error).
std::expected<Query, std::string> query_from_json(const nlohmann::json& v);

}  // namespace kv::app
