// Running the curl program with its whole configuration on standard input ("-K -"), so that keys,
// addresses and file names never stand on a command line, in the environment or in a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/childproc.h"

namespace kv {

// curl on PATH (absolute entries only).
std::optional<std::string> find_curl();

// A quoted configuration value: backslashes doubled, then double quotes escaped.
std::string curl_quote(std::string_view value);
// False when the value holds a control character: a line break would start a new curl option,
// and no escaping stops that.
bool curl_value_safe(std::string_view value);

// `curl -K -`: run it with the configuration text as its standard input.
ChildCommand curl_command(const std::string& curl);

// The output of `--write-out "\n%{http_code}"`: the body before the last line feed and the status
// after it; 0 when there is no readable status (curl writes "000" when no reply came).
struct CurlReply {
  std::string_view body;
  uint16_t status = 0;
};
CurlReply split_curl_output(std::string_view out);

}  // namespace kv
