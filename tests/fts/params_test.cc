#include "engine/index/inverted/params.h"

#include <string>
#include <vector>

#include "engine/core/error.h"
#include "lib/json/json.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

constexpr const char* kDefaultJson =
    R"({"quarn_tokenizer":null,"base_tokenizer":"simple","language":"English",)"
    R"("with_position":false,"max_token_length":40,"lower_case":true,"stem":true,)"
    R"("remove_stop_words":true,"custom_stop_words":null,"ascii_folding":true,)"
    R"("min_ngram_length":3,"max_ngram_length":3,"prefix_only":false,"skip_merge":false})";

TEST(InvertedIndexParamsTest, DefaultsAndWriter) {
  InvertedIndexParams p;
  EXPECT_EQ(p.ToJson(), kDefaultJson);
  vantri::testing::WriteFuzzSeed("params_fuzz", "defaults", kDefaultJson);
  vantri::testing::WriteFuzzSeed("params_fuzz", "array",
                                 R"([null,"ngram","French",true,5,false,false,false,["x"],)"
                                 R"(true,2,4,true,false])");
  ASSERT_OK_AND_ASSIGN(InvertedIndexParams back, InvertedIndexParams::FromJson(kDefaultJson));
  EXPECT_EQ(back, p);
  // The value form holds the same content and writes its keys sorted.
  const std::string value_text = json::WriteCompact(p.ToJsonValue());
  EXPECT_EQ(value_text.size(), std::string(kDefaultJson).size());
  EXPECT_EQ(value_text.rfind(R"({"ascii_folding":true,"base_tokenizer":"simple",)", 0), 0u);
  ASSERT_OK_AND_ASSIGN(InvertedIndexParams from_value, InvertedIndexParams::FromJson(value_text));
  EXPECT_EQ(from_value, p);
}

TEST(InvertedIndexParamsTest, ReaderDefaultsForAbsentKeys) {
  ASSERT_OK_AND_ASSIGN(
      InvertedIndexParams p,
      InvertedIndexParams::FromJson(
          R"(  {"language": "German", "extra": {"x": [1]}, "base_tokenizer": "raw"} )"));
  InvertedIndexParams want;
  want.base_tokenizer = "raw";
  want.language = Language::kGerman;
  want.max_token_length.reset();
  EXPECT_EQ(p, want);
  ASSERT_OK_AND_ASSIGN(
      p, InvertedIndexParams::FromJson(R"({"base_tokenizer":"simple","language":"English",)"
                                       R"("max_token_length":null,"custom_stop_words":["x","y"],)"
                                       R"("quarn_tokenizer":"json","min_ngram_length":0})"));
  EXPECT_FALSE(p.max_token_length.has_value());
  EXPECT_EQ(p.custom_stop_words, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(p.quarn_tokenizer, std::optional<std::string>("json"));
  EXPECT_EQ(p.min_ngram_length, 0u);
  // Round trip through the writer keeps every value, in declaration order.
  ASSERT_OK_AND_ASSIGN(InvertedIndexParams again, InvertedIndexParams::FromJson(p.ToJson()));
  EXPECT_EQ(again, p);
}

TEST(InvertedIndexParamsTest, ArrayForm) {
  ASSERT_OK_AND_ASSIGN(
      InvertedIndexParams p,
      InvertedIndexParams::FromJson(R"([null,"ngram","French",true,5,false,false,false,null])"));
  EXPECT_EQ(p.base_tokenizer, "ngram");
  EXPECT_EQ(p.language, Language::kFrench);
  EXPECT_TRUE(p.with_position);
  EXPECT_EQ(p.max_token_length, std::optional<uint64_t>(5));
  EXPECT_TRUE(p.ascii_folding);
  EXPECT_EQ(p.min_ngram_length, 3u);
  ASSERT_OK_AND_ASSIGN(InvertedIndexParams full,
                       InvertedIndexParams::FromJson(R"([null,"simple","English",false,null,)"
                                                     R"(true,true,true,null,true,2,4,true,true])"));
  EXPECT_EQ(full.max_ngram_length, 4u);
  EXPECT_TRUE(full.skip_merge);
}

TEST(InvertedIndexParamsTest, ReaderErrors) {
  struct Case {
    const char* text;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"{}", "missing field `base_tokenizer` at line 1 column 2"},
      {R"({"base_tokenizer":"simple"})", "missing field `language`"},
      {R"({"base_tokenizer":"simple","language":"english"})",
       "unknown variant `english`, expected one of `Arabic`, `Danish`"},
      {R"({"base_tokenizer":"a","base_tokenizer":"b","language":"English"})",
       "duplicate field `base_tokenizer`"},
      {R"({"base_tokenizer":"a","language":"English"} x)", "trailing characters"},
      {R"([null,"simple","English"])",
       "invalid length 4, expected struct InvertedIndexParams with 14 elements"},
      {R"([null,"simple","English",true])", "invalid length 4"},
      {R"([null,"simple","English",true,1,true])", "invalid length 8"},
      {R"([null,"simple","English",false,null,true,true,true,null,true,3,3,false,false,1])",
       "invalid length 15"},
      {"5", "invalid type: integer `5`, expected struct InvertedIndexParams"},
      {R"({"base_tokenizer":"a","language":"English","stem":1})", "invalid type: integer `1`"},
      {R"({"base_tokenizer":"a","language":"English","min_ngram_length":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"base_tokenizer":"a","language":"English","max_token_length":-1})",
       "invalid value: integer `-1`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<InvertedIndexParams> p = InvertedIndexParams::FromJson(c.text);
    ASSERT_FALSE(p.ok());
    const Error* e = AsQuarnError(p.status());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind(), ErrorKind::kArrow);
    EXPECT_THAT(e->text(), ::testing::HasSubstr(c.message));
    EXPECT_THAT(e->text(), ::testing::HasSubstr(" at line "));
  }
}

TEST(InvertedIndexParamsTest, DetailsRoundTrip) {
  InvertedIndexParams p;
  p.quarn_tokenizer = "json";
  p.custom_stop_words = std::vector<std::string>{"x"};
  p.skip_merge = true;
  p.language = Language::kSpanish;
  p.with_position = true;
  p.max_token_length = (uint64_t{1} << 32) + 7;
  p.prefix_only = true;
  InvertedIndexDetails d = InvertedIndexDetails::FromParams(p);
  EXPECT_EQ(d.language, "\"Spanish\"");
  EXPECT_EQ(d.base_tokenizer, std::optional<std::string>("simple"));
  ASSERT_OK_AND_ASSIGN(InvertedIndexParams back, InvertedIndexParams::FromDetails(d));
  InvertedIndexParams want = p;
  want.quarn_tokenizer.reset();
  want.custom_stop_words.reset();
  want.skip_merge = false;
  // Too wide for the stored field: kept as the largest storable limit.
  want.max_token_length = UINT32_MAX;
  EXPECT_EQ(back, want);

  InvertedIndexDetails english;
  english.language = " \"English\" ";
  ASSERT_OK_AND_ASSIGN(InvertedIndexParams e, InvertedIndexParams::FromDetails(english));
  EXPECT_EQ(e.base_tokenizer, "simple");
  EXPECT_FALSE(e.max_token_length.has_value());
  english.language = "English";
  Result<InvertedIndexParams> bad = InvertedIndexParams::FromDetails(english);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(AsQuarnError(bad.status())->kind(), ErrorKind::kArrow);
}

}  // namespace
}  // namespace vantri::quarn
