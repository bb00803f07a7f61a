/*
 * Builds the JSON Schema objects given to a provider to fix its reply shape, and strips them for
 * an API that refuses one keyword. The explain schema is an object with one "answers" array whose
 * items each have six required strings, with risk limited to "review" or "keep". The follow-up
 * schema is one required "answer" string. Both forbid extra members through additionalProperties.
 */
#include "core/ai/schema.h"

namespace kv {

Json ai_schema_string(std::string_view description) {
  return Json{{"type", "string"}, {"description", std::string(description)}};
}

Json ai_answer_schema(bool follow_up) {
  if (follow_up) {
    return Json{
        {"type", "object"},
        {"properties", {{"answer", ai_schema_string("給使用者的回答：繁體中文、白話、150 字以內的純文字")}}},
        {"required", Json::array({"answer"})},
        {"additionalProperties", false}};
  }
  Json answer = {{"type", "object"},
                 {"properties",
                  {{"path", ai_schema_string("原樣的路徑")},
                   {"title", ai_schema_string("短名稱")},
                   {"purpose", ai_schema_string("用途")},
                   {"delete", ai_schema_string("能不能刪")},
                   {"after", ai_schema_string("刪了會怎樣")},
                   {"risk", {{"type", "string"}, {"enum", Json::array({"review", "keep"})}}}}},
                 {"required", Json::array({"path", "title", "purpose", "delete", "after", "risk"})},
                 {"additionalProperties", false}};
  return Json{{"type", "object"},
              {"properties", {{"answers", {{"type", "array"}, {"items", answer}}}}},
              {"required", Json::array({"answers"})},
              {"additionalProperties", false}};
}

// Erases at this level before descending, so the recursion never visits the removed member. Arrays
// are walked element by element, and scalars are left alone.
void ai_schema_strip(Json& value) {
  if (value.is_object()) {
    value.erase("additionalProperties");
    for (auto& [key, member] : value.items()) ai_schema_strip(member);
  } else if (value.is_array()) {
    for (Json& element : value) ai_schema_strip(element);
  }
}

}  // namespace kv
