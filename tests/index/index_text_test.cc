#include "engine/index/scalar/index_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/index/scalar/stemming.h"
#include "lib/json/json.h"
#include "tests/testing/testing.h"

namespace vantri::quarn::index_text_test {

TEST(IndexTextTest, FragmentReuseRecordsInBothForms) {
  EXPECT_EQ(ToDebugString(FragReuseIndexDetails{}), "FragReuseIndexDetails { versions: [] }");
  const FragDigest digest{1, 10, 0};
  EXPECT_EQ(ToDebugString(digest), "FragDigest { id: 1, physical_rows: 10, num_deleted_rows: 0 }");
  EXPECT_EQ(ToDebugString(digest, true),
            "FragDigest {\n    id: 1,\n    physical_rows: 10,\n    num_deleted_rows: 0,\n}");
  FragReuseGroup group;
  group.changed_row_addrs = std::string("\x01\xff", 2);
  group.old_frags = {FragDigest{3, 2, 0}};
  FragReuseVersion version{7, {group}};
  EXPECT_EQ(ToDebugString(version),
            "FragReuseVersion { dataset_version: 7, groups: [FragReuseGroup { changed_row_addrs: "
            "[1, 255], old_frags: [FragDigest { id: 3, physical_rows: 2, num_deleted_rows: 0 }], "
            "new_frags: [] }] }");
}

TEST(IndexTextTest, IndexKeysPrintTheirScalar) {
  EXPECT_EQ(ToDebugString(OrderableScalarValue(sql::ScalarValue::MakeUtf8("a"))), "Utf8(\"a\")");
  EXPECT_EQ(ToDebugString(OrderableScalarValue()), "NULL");
}

TEST(StemmingLanguageTest, NamesRoundTripAndBothReadForms) {
  const auto& names = StemmingLanguageNames();
  ASSERT_EQ(names.size(), 18u);
  EXPECT_EQ(names[0], "Arabic");
  EXPECT_EQ(names[11], "Portuguese");
  EXPECT_EQ(names[17], "Turkish");
  for (size_t code = 0; code < names.size(); ++code) {
    const json::Value written = StemmingLanguageToJson(static_cast<uint8_t>(code));
    ASSERT_OK_AND_ASSIGN(uint8_t back, StemmingLanguageFromJson(written));
    EXPECT_EQ(back, code);
  }
  struct Case {
    const char* json;
    int code;  // -1: refused
  };
  const std::vector<Case> cases = {
      {"\"English\"", 3},
      {" { \"English\" : null } ", 3},
      {"\"english\"", -1},
      {"\"English \"", -1},
      {"{\"English\": 1}", -1},
      {"{\"English\": null, \"Tamil\": null}", -1},
      {"{}", -1},
      {"3", -1},
      {"[\"English\"]", -1},
      {"{\"Klingon\": null}", -1},
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(json::Value value, json::Parse(c.json));
    Result<uint8_t> code = StemmingLanguageFromJson(value);
    if (c.code < 0) {
      EXPECT_FALSE(code.ok()) << c.json;
    } else {
      ASSERT_OK(code.status());
      EXPECT_EQ(*code, c.code) << c.json;
    }
  }
  ASSERT_OK_AND_ASSIGN(json::Value unknown, json::Parse("\"english\""));
  EXPECT_NE(StemmingLanguageFromJson(unknown).status().ToString().find(
                "unknown variant `english`, expected one of `Arabic`, `Danish`"),
            std::string::npos);
}

}  // namespace vantri::quarn::index_text_test
