// Sending one prompt to the chosen provider: the command-line tools through core/ai/cli, the Gemini and
// Anthropic APIs through curl with the key only in curl's standard input. The reply object as compact
// JSON text, or the message for the user.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "core/ai/prefs.h"
#include "core/base/json.h"

namespace kv {

// `data_dir` holds "ai-keys.bin".
std::expected<std::string, std::string> ai_dispatch(Provider provider, std::string_view prompt,
                                                    bool follow_up, const std::string& data_dir);

std::expected<std::string, std::string> ai_http_request(Provider provider, const std::string& key,
                                                        std::string_view base_url, std::string_view prompt,
                                                        bool follow_up, std::chrono::nanoseconds limit);

// $DALE_MARK_AI_BASE_URL when set (even empty), else the provider's public API host.
std::string ai_base_url(Provider provider);

// The request body (keys in ascending byte order) and the curl configuration text.
std::string ai_request_body(Provider provider, std::string_view prompt, bool follow_up);
std::string ai_curl_config(Provider provider, std::string_view url, std::string_view key,
                           std::string_view request_file, std::chrono::seconds max_time);

std::string ai_gemini_text(const Json& parts);
std::string ai_claude_text(const Json& content);

}  // namespace kv
