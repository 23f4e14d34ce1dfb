#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/index/inverted/params.h"
#include "engine/index/scalar/stemming.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace params_language_test {
namespace {

std::string WithLanguage(const std::string& language) {
  return R"({"base_tokenizer":"simple","language":)" + language + "}";
}

// The language reads in both of its JSON forms, from a request and from the
// stored details, and its names are the stemming languages' names.
TEST(InvertedParamsLanguageTest, BothFormsReadAndNamesAgree) {
  struct Case {
    std::string language;
    Language want;
  };
  const std::vector<Case> cases = {
      {R"("English")", Language::kEnglish},
      {R"({"English":null})", Language::kEnglish},
      {R"( { "Turkish" : null } )", Language::kTurkish},
      {R"({"Arabic":null})", Language::kArabic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    ASSERT_OK_AND_ASSIGN(InvertedIndexParams p,
                         InvertedIndexParams::FromJson(WithLanguage(c.language)));
    EXPECT_EQ(p.language, c.want);
    InvertedIndexDetails details;
    details.language = c.language;
    ASSERT_OK_AND_ASSIGN(InvertedIndexParams d, InvertedIndexParams::FromDetails(details));
    EXPECT_EQ(d.language, c.want);
  }
  vantri::testing::WriteFuzzSeed("params_fuzz", "language_object",
                                 WithLanguage(R"({"German":null})"));
  const auto& names = StemmingLanguageNames();
  for (int code = 0; code < kLanguageCount; ++code) {
    const auto language = static_cast<Language>(code);
    EXPECT_EQ(LanguageName(language), names[code]);
    EXPECT_EQ(LanguageFromName(names[code]), language);
    EXPECT_EQ(ToDebugString(language), names[code]);
  }
  EXPECT_FALSE(LanguageFromName("english").has_value());
}

TEST(InvertedParamsLanguageTest, BadLanguagesFailWithThePosition) {
  struct Case {
    std::string language;
    const char* message;
  };
  const std::vector<Case> cases = {
      {R"("english")", "unknown variant `english`, expected one of `Arabic`"},
      {R"({"english":null})", "unknown variant `english`"},
      {R"({"English":1})", "invalid type: number `1`, expected unit variant"},
      {R"({"English":null,"German":null})", "expected map with a single key"},
      {R"({})", "invalid type: map, expected enum Language"},
      {"3", "invalid type: integer `3`, expected enum Language"},
      {"[]", "invalid type: sequence, expected enum Language"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    Result<InvertedIndexParams> p = InvertedIndexParams::FromJson(WithLanguage(c.language));
    ASSERT_FALSE(p.ok());
    const Error* e = AsQuarnError(p.status());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind(), ErrorKind::kArrow);
    EXPECT_THAT(e->text(), ::testing::HasSubstr(c.message));
    EXPECT_THAT(e->text(), ::testing::HasSubstr(" at line 1 column "));
  }
}

}  // namespace
}  // namespace params_language_test
}  // namespace vantri::quarn
