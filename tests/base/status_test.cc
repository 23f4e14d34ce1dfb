#include "lib/base/status.h"

#include <memory>
#include <string>

#include "lib/base/strings.h"
#include "tests/testing/testing.h"

namespace vantri {
namespace {

enum class ToyCode { kAlpha = 0, kBeta = 1 };
const char* ToyCodeName(int code) { return code == 0 ? "Alpha" : "Beta"; }
const ErrorDomain kToyDomain{"toy", &ToyCodeName};
const ErrorDomain& ErrorDomainOf(ToyCode) { return kToyDomain; }

Result<int> ParsePositive(int v) {
  if (v <= 0) return Status::Make(ToyCode::kBeta, StrFormat("not positive: {}", v));
  return v;
}

Result<int> Doubled(int v) {
  ASSIGN_OR_RETURN(int x, ParsePositive(v));
  return 2 * x;
}

Status CheckBoth(int a, int b) {
  TRY(ParsePositive(a));
  TRY(Doubled(b));
  return Status::OK();
}

Status WrapToy(Status s) { return Status::Make(ToyCode::kAlpha, StrCat("wrapped: ", s.message())); }

Result<int> DoubledWrapped(int v) {
  ASSIGN_OR_RETURN_WITH(int x, ParsePositive(v), WrapToy);
  return x * 2;
}

TEST(StatusTest, PropagatesValuesAndErrors) {
  ASSERT_OK_AND_ASSIGN(int v, Doubled(21));
  EXPECT_EQ(v, 42);
  Result<int> bad = Doubled(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.status().Is(ToyCode::kBeta));
  EXPECT_FALSE(bad.status().Is(ToyCode::kAlpha));
  EXPECT_FALSE(bad.status().Is(BaseCode::kInvalidArgument));
  EXPECT_EQ(bad.status().message(), "not positive: -1");
  EXPECT_TRUE(CheckBoth(1, -3).Is(ToyCode::kBeta));
  EXPECT_OK(CheckBoth(1, 3));
  Result<int> wrapped = DoubledWrapped(0);
  EXPECT_TRUE(wrapped.status().Is(ToyCode::kAlpha));
  EXPECT_EQ(wrapped.status().message(), "wrapped: not positive: 0");
}

TEST(StatusTest, RecordsTheRaisingSite) {
  const uint32_t line = __LINE__ + 1;
  Status s = InvalidArgument("bad");
  EXPECT_EQ(s.error().location().line, line);
  EXPECT_NE(std::string(s.error().location().file).find("status_test.cc"), std::string::npos);
  // Errors keep their first location as they travel up.
  Result<int> r = ParsePositive(0);
  EXPECT_NE(r.status().error().location().line, 0u);
  Status up = CheckBoth(0, 1);
  EXPECT_EQ(up.error().location().line, r.status().error().location().line);
  EXPECT_NE(s.error().Debug().find("base::InvalidArgument(\"bad\") at "), std::string::npos);
}

TEST(StatusTest, OkStatusIsNotAnError) {
  Result<int> r{Status::OK()};
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.status().Is(BaseCode::kInternal));
  EXPECT_EQ(Status().ToString(), "OK");
}

TEST(StatusTest, MoveOnlyValuesAndConversions) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(7);
  ASSERT_TRUE(r.ok());
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 7);
  Result<long> widened = Result<int>(3);
  EXPECT_EQ(*widened, 3);
  Result<std::string> s = "text";
  EXPECT_EQ(*s, "text");
  EXPECT_EQ(Result<int>(NotFound("x")).ValueOr(5), 5);
}

struct FieldError : ErrorBase {
  FieldError(uint64_t version, SourceLocation loc)
      : ErrorBase(kToyDomain, 1, "conflict", loc), version(version) {}
  std::string Display() const override { return StrFormat("conflict at {}", version); }
  uint64_t version;
};

TEST(StatusTest, StructuredErrorsAreRecognisedByType) {
  Status s = Status::FromError<FieldError>(9u, SourceLocation::Current());
  ASSERT_NE(s.As<FieldError>(), nullptr);
  EXPECT_EQ(s.As<FieldError>()->version, 9u);
  EXPECT_EQ(s.ToString(), "conflict at 9");
  EXPECT_TRUE(s.Is(ToyCode::kBeta));
  EXPECT_EQ(IoError("x").As<FieldError>(), nullptr);
}

TEST(StringsTest, Formats) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {StrFormat("a{}b{}", 1, "x"), "a1bx"},
      {StrFormat("{{}}{}", true), "{}true"},
      {StrFormat("{} {}", 1.5, -0.1f), "1.5 -0.1"},
      {StrFormat("{}{}", 'c', static_cast<uint8_t>(200)), "c200"},
      {StrFormat("missing {}"), "missing {}"},
      {StrCat("x", 2, std::string("y"), std::string_view("z")), "x2yz"},
      {QuoteString("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u{1}\""},
      {StrJoin(std::vector<int>{1, 2, 3}, ", "), "1, 2, 3"},
      {AsciiToLower("MiXeD"), "mixed"},
      {std::string(StripAsciiWhitespace("  x y \n")), "x y"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(StrSplit("a,,b", ',').size(), 3u);
  EXPECT_TRUE(EqualsIgnoreAsciiCase("TrUe", "true"));
}

}  // namespace
}  // namespace vantri
