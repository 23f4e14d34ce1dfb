#include "cli/core_rules.h"

#include "tests/testing/testing.h"

namespace vantri::cli {
namespace {

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

TEST(FieldParsersTest, TrimCountAndRefuseByTheFixedRules) {
  using Parser = Result<std::string> (*)(std::string_view);
  struct Case {
    Parser parse;
    std::string in;
    std::string want;  // value, or "!" followed by the message
  };
  const std::string e128 = Repeat("\xC3\xA9", 128);
  const Case cases[] = {
      {ParseScopeId, "  team a  ", "team a"},
      {ParseScopeId, "   ", "!field `scope_id` cannot be empty"},
      {ParseScopeId, Repeat(" ", 200), "!field `scope_id` cannot be empty"},
      {ParseScopeId, Repeat("a", 128), Repeat("a", 128)},
      {ParseScopeId, Repeat("a", 129),
       "!field `scope_id` exceeds maximum length of 128 (actual: 129)"},
      {ParseScopeId, e128, e128},
      {ParseMemoryId, "a\tb", "!field `memory_id` contains unsupported character `\t`"},
      {ParseMemoryId, "ab\n", "ab"},
      {ParseCheckpointName,
       "a\xC2\xA0"
       "b",
       "a\xC2\xA0"
       "b"},
      {ParseCheckpointName,
       "a\xC2\x85"
       "b",
       "!field `checkpoint_name` contains unsupported character `\xC2\x85`"},
      {ParseCheckpointName,
       "\xC2\x85"
       "ab\xC2\x85",
       "ab"},
      {ParseSourceRef, Repeat("r", 256), Repeat("r", 256)},
      {ParseSourceRef, Repeat("r", 257),
       "!field `source_ref` exceeds maximum length of 256 (actual: 257)"},
      {ParseToolName, Repeat("t", 129),
       "!field `tool_name` exceeds maximum length of 128 (actual: 129)"},
      {ParseTagName, Repeat("x", 128) + "\x01",
       "!field `tag_name` exceeds maximum length of 128 (actual: 129)"},
      {ParseEntityName,
       "\xE3\x80\x80"
       "e\xE3\x80\x80",
       "e"},
      {ParseSessionId, "s\x7f", "!field `session_id` contains unsupported character `\x7f`"},
  };
  for (const auto& c : cases) {
    auto r = c.parse(c.in);
    if (c.want.size() > 0 && c.want[0] == '!') {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.status().message(), c.want.substr(1));
    } else {
      ASSERT_OK(r);
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(LongTextTest, LimitsCountScalarValuesAfterTrimming) {
  EXPECT_EQ(*CheckLongText("summary", Repeat("s", 4096)), Repeat("s", 4096));
  EXPECT_EQ(CheckLongText("summary", Repeat("s", 4097)).status().message(),
            "field `summary` exceeds maximum length of 4096 (actual: 4097)");
  EXPECT_OK(CheckLongText("title", Repeat("\xE6\x97\xA5", 4096)));
  EXPECT_OK(CheckLongText("title", "  " + Repeat("s", 4096) + "\t"));
  EXPECT_EQ(CheckPinReason(" \t ").status().message(), "field `pin_reason` cannot be empty");
  EXPECT_EQ(*RequireText("recall_text", "  abc  "), "abc");
}

TEST(BranchNameTest, AppliesTheRulesInOrder) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"  feature-1  ", "feature-1"},
      {"", "!field `branch_name` cannot be empty"},
      {Repeat("b", 129), "!field `branch_name` exceeds maximum length of 128 (actual: 129)"},
      {"/" + Repeat("b", 128), "!field `branch_name` exceeds maximum length of 128 (actual: 129)"},
      {Repeat("\xC3\xA9", 128), Repeat("\xC3\xA9", 128)},
      {" main ", "!field `branch_name` uses reserved value `main`"},
      {"MAIN", "MAIN"},
      {"team/main", "team/main"},
      {"main/", "!field `branch_name` contains unsupported character `/`"},
      {"a//b", "!field `branch_name` contains unsupported character `/`"},
      {"a..b", "!field `branch_name` contains unsupported character `.`"},
      {"a\\b", "!field `branch_name` contains unsupported character `\\`"},
      {"x/y.LOCK", "!field `branch_name` contains unsupported character `.`"},
      {".lock", ".lock"},
      {"a.lock.d", "a.lock.d"},
      {"unlock", "unlock"},
      {"a b", "!field `branch_name` contains unsupported character ` `"},
      {"a+b", "!field `branch_name` contains unsupported character `+`"},
      {"\xD0\xB2\xD0\xB5\xD1\x82\xD0\xBA\xD0\xB0-2", "\xD0\xB2\xD0\xB5\xD1\x82\xD0\xBA\xD0\xB0-2"},
  };
  for (const auto& c : cases) {
    auto r = ValidateBranchName(c.in);
    if (!c.want.empty() && c.want[0] == '!') {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.status().message(), c.want.substr(1)) << c.in;
    } else {
      ASSERT_OK(r);
      EXPECT_EQ(*r, c.want);
    }
  }
}

}  // namespace
}  // namespace vantri::cli
