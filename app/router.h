// The command table: name -> handler over the parsed JSON arguments, answering JSON, bytes or a message.
// Transport-free, so the window and the test host serve the same router.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kv::app {

struct Reply {
  enum class Kind { Json, Bytes, Error };
  Kind kind = Kind::Json;
  std::string body;  // compact JSON text, raw bytes, or the UTF-8 message
};

// Events pushed to the page ("scan-progress", ...); the window and the test host implement it.
struct EventSink {
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, std::string_view json) = 0;
};

}  // namespace kv::app
