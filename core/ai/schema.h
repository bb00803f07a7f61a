// The JSON Schemas that force a provider's reply shape: the explain reply (answers about one batch of
// folders) and the follow-up reply (one answer text), and the reduced form one API accepts.
#pragma once

#include <string_view>

#include "core/base/json.h"

namespace kv {

// Keys of every object come out in ascending byte order (nlohmann::json's std::map).
Json ai_answer_schema(bool follow_up);
// Removes every "additionalProperties" member at any depth.
void ai_schema_strip(Json& value);
Json ai_schema_string(std::string_view description);

}  // namespace kv
