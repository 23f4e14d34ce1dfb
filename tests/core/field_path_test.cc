#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/core/field.h"
#include "lib/base/strings.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

struct ParseCase {
  std::string path;
  // Segments joined with "|", or the error message.
  std::string expected;
};

TEST(FieldPathTest, ParseTable) {
  const std::vector<ParseCase> cases = {
      {"a", "a"},
      {"a.b.c", "a|b|c"},
      {"`a.b`.c", "a.b|c"},
      {"`with space`", "with space"},
      {"`tick``s`", "tick`s"},
      {"`a```", "a`"},
      {"`x`.`y`", "x|y"},
      {"é.ü", "é|ü"},
      {"", "Field path cannot be empty"},
      {".", "Invalid field path '.': empty field name"},
      {".a", "Invalid field path '.a': empty field name"},
      {"a..b", "Invalid field path 'a..b': empty field name"},
      {"a.", "Invalid field path 'a.': trailing dot"},
      {"ab`c`", "Invalid field path 'ab`c`': unexpected quote in the middle of field name"},
      {"`a`b", "Invalid field path '`a`b': expected '.' or end of string after closing quote"},
      {"``", "Invalid field path '``'"},
      {"a.``", "Invalid field path 'a.``': trailing dot"},
      {"``.a", "Invalid field path '``.a': empty field name"},
      {"`abc", "Invalid field path '`abc': unclosed quote"},
      {"`abc``", "Invalid field path '`abc``': unclosed quote"},
  };
  for (const ParseCase& c : cases) {
    Result<std::vector<std::string>> parsed = ParseFieldPath(c.path);
    std::string got;
    if (parsed.ok()) {
      got = StrJoin(*parsed, "|");
    } else {
      const Error* error = AsQuarnError(parsed.status());
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->kind(), ErrorKind::kSchema);
      got = error->text();
    }
    EXPECT_EQ(got, c.expected) << c.path;
  }
}

TEST(FieldPathTest, FormatQuotesOnlyWhatNeedsIt) {
  struct Case {
    std::vector<std::string> segments;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"a", "b_1"}, "a.b_1"}, {{"é", "日本"}, "é.日本"},
      {{"a.b"}, "`a.b`"},      {{"with space", "x-y"}, "`with space`.`x-y`"},
      {{"t`k"}, "`t``k`"},
  };
  for (const Case& c : cases) {
    const std::string formatted = FormatFieldPath(c.segments);
    EXPECT_EQ(formatted, c.expected);
    // Round trip: parsing the formatted text gives the segments back.
    ASSERT_OK_AND_ASSIGN(std::vector<std::string> back, ParseFieldPath(formatted));
    EXPECT_EQ(back, c.segments);
  }
}

TEST(FieldPathTest, NormalizeQuotesEverySegment) {
  EXPECT_EQ(NormalizeFieldPath("a.b"), "`a`.`b`");
  EXPECT_EQ(NormalizeFieldPath("`a`.`b`"), "`a`.`b`");
  EXPECT_EQ(NormalizeFieldPath("*"), "*");
  EXPECT_EQ(NormalizeFieldPath("a..b"), "`a..b`");
  EXPECT_EQ(NormalizeFieldPath("x`y"), "`x``y`");
}

}  // namespace
}  // namespace vantri::quarn
