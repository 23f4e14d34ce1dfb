#include "lib/json/json.h"

#include "tests/testing/testing.h"

namespace vantri::json {
namespace {

TEST(JsonWriterTest, PrettyFormMatchesTheFixedLayout) {
  Value v = Value::Object();
  v.Add("kind", Value::String("status"));
  Value& data = v.Add("data", Value::Object());
  data.Add("list", Value::Array());
  data.Add("map", Value::Object());
  data.Add("n", Value::UInt(0));
  data.Add("none", Value::Null());
  Value& arr = data.Add("items", Value::Array());
  arr.Push(Value::Bool(true));
  arr.Push(Value::String("x"));
  EXPECT_EQ(WritePretty(v),
            "{\n"
            "  \"kind\": \"status\",\n"
            "  \"data\": {\n"
            "    \"list\": [],\n"
            "    \"map\": {},\n"
            "    \"n\": 0,\n"
            "    \"none\": null,\n"
            "    \"items\": [\n"
            "      true,\n"
            "      \"x\"\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(WriteCompact(v),
            "{\"kind\":\"status\",\"data\":{\"list\":[],\"map\":{},\"n\":0,\"none\":null,"
            "\"items\":[true,\"x\"]}}");
}

TEST(JsonWriterTest, EscapesMinimally) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x1b\x1f", 3), R"("\u0000\u001b\u001f")"},
      {"/ \x7f caf\xC3\xA9 \xE6\x97\xA5", "\"/ \x7f caf\xC3\xA9 \xE6\x97\xA5\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendQuoted(&out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonReaderTest, RoundTripsWhatTheWriterWrites) {
  const char* docs[] = {
      R"({"a":[1,-2.5e3,true,false,null],"b":{"c":"d\n\u00e9\ud83d\ude00"},"e":[]})",
      R"([[[]],{},"",0])",
  };
  for (const char* doc : docs) {
    ASSERT_OK_AND_ASSIGN(Value v, Parse(doc));
    std::string compact = WriteCompact(v);
    ASSERT_OK_AND_ASSIGN(Value again, Parse(compact));
    EXPECT_EQ(WriteCompact(again), compact);
    ASSERT_OK_AND_ASSIGN(Value pretty, Parse(WritePretty(v)));
    EXPECT_EQ(WriteCompact(pretty), compact);
    vantri::testing::WriteFuzzSeed("json_fuzz", "doc", doc);
  }
}

TEST(JsonReaderTest, KeepsDuplicateMembersAndNumberText) {
  ASSERT_OK_AND_ASSIGN(Value v, Parse(R"({"k":1,"k":18446744073709551615,"f":1.0})"));
  ASSERT_EQ(v.members().size(), 3u);
  EXPECT_EQ(AsUInt64(v.members()[1].value), 18446744073709551615ULL);
  EXPECT_EQ(AsUInt64(v.members()[2].value), std::nullopt);
  EXPECT_EQ(v.members()[2].value.number_text(), "1.0");
}

TEST(JsonReaderTest, RefusesMalformedTextWithItsPosition) {
  struct Case {
    std::string text;
    uint32_t line;
  };
  const Case cases[] = {
      {"", 1},         {"{", 1},       {"{\"a\":}", 1},    {"[1,]", 1},
      {"01", 1},       {"\"\\x\"", 1}, {"{}\n x", 2},      {"\"\xff\"", 1},
      {"\"\x01\"", 1}, {"nul", 1},     {"\"\\ud800\"", 1}, {"1.", 1},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    const auto* e = r.status().As<JsonError>();
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(e->position().has_value());
    EXPECT_EQ(e->position()->line, c.line) << c.text;
    EXPECT_NE(e->Display().find(" at line "), std::string::npos);
    vantri::testing::WriteFuzzSeed("json_fuzz", "bad", c.text);
  }
}

TEST(JsonReaderTest, RefusesDeepNestingInsteadOfOverflowingTheStack) {
  std::string deep(100000, '[');
  EXPECT_FALSE(Parse(deep).ok());
  std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_OK(Parse(ok));
}

}  // namespace
}  // namespace vantri::json
