#include "core/ai/schema.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(AiSchema, GoldenCompactForms) {
  EXPECT_EQ(
      json_dump(ai_answer_schema(false)),
      R"({"additionalProperties":false,"properties":{"answers":{"items":{"additionalProperties":false,)"
      R"("properties":{"after":{"description":"刪了會怎樣","type":"string"},"delete":{"description":"能不能刪",)"
      R"("type":"string"},"path":{"description":"原樣的路徑","type":"string"},"purpose":{"description":"用途",)"
      R"("type":"string"},"risk":{"enum":["review","keep"],"type":"string"},"title":{"description":"短名稱",)"
      R"("type":"string"}},"required":["path","title","purpose","delete","after","risk"],"type":"object"},)"
      R"("type":"array"}},"required":["answers"],"type":"object"})");
  EXPECT_EQ(json_dump(ai_answer_schema(true)),
            R"({"additionalProperties":false,"properties":{"answer":{"description":)"
            R"("給使用者的回答：繁體中文、白話、150 字以內的純文字","type":"string"}},"required":["answer"],)"
            R"("type":"object"})");
}

TEST(AiSchema, StripRemovesEveryAdditionalPropertiesAndIsIdempotent) {
  Json s = ai_answer_schema(false);
  ai_schema_strip(s);
  std::string once = json_dump(s);
  EXPECT_EQ(once.find("additionalProperties"), std::string::npos);
  EXPECT_EQ(s["properties"]["answers"]["items"]["required"].size(), 6u);
  ai_schema_strip(s);
  EXPECT_EQ(json_dump(s), once);
  Json plain = {{"a", {1, {{"b", "c"}}}}};
  Json copy = plain;
  ai_schema_strip(copy);
  EXPECT_EQ(copy, plain);
}

}  // namespace
}  // namespace kv
