#include "lib/base/debug_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/testing/testing.h"

namespace vantri {
namespace {

struct Inner {
  int a = 1;
};
Status FormatDebug(DebugFormatter& f, const Inner& v) {
  return f.Record("Inner").Field("a", v.a).Finish();
}

struct Outer {
  Inner inner;
  int b = 2;
};
Status FormatDebug(DebugFormatter& f, const Outer& v) {
  return f.Record("Outer").Field("inner", v.inner).Field("b", v.b).Finish();
}

struct Empty {};
Status FormatDebug(DebugFormatter& f, const Empty&) { return f.Record("Empty").Finish(); }

struct Partial {
  int shown = 3;
};
Status FormatDebug(DebugFormatter& f, const Partial& v) {
  return f.Record("Partial").Field("shown", v.shown).FinishNonExhaustive();
}

struct Hidden {};
Status FormatDebug(DebugFormatter& f, const Hidden&) {
  return f.Record("Hidden").FinishNonExhaustive();
}

std::string Single(const auto& value) { return ToDebugString(value, false); }
std::string Multi(const auto& value) { return ToDebugString(value, true); }

TEST(DebugFormatTest, RecordsInBothForms) {
  EXPECT_EQ(Single(Outer{}), "Outer { inner: Inner { a: 1 }, b: 2 }");
  EXPECT_EQ(Multi(Outer{}),
            "Outer {\n"
            "    inner: Inner {\n"
            "        a: 1,\n"
            "    },\n"
            "    b: 2,\n"
            "}");
  EXPECT_EQ(Single(Empty{}), "Empty");
  EXPECT_EQ(Multi(Empty{}), "Empty");
  EXPECT_EQ(Single(Partial{}), "Partial { shown: 3, .. }");
  EXPECT_EQ(Multi(Partial{}), "Partial {\n    shown: 3,\n    ..\n}");
  EXPECT_EQ(Single(Hidden{}), "Hidden { .. }");
  EXPECT_EQ(Multi(Hidden{}), "Hidden { .. }");
}

// The forms of operation records: every variant is a record with fields.
TEST(DebugFormatTest, OperationShapedRecords) {
  std::string out;
  StringDebugSink sink(&out);
  DebugFormatter single(sink, false);
  ASSERT_OK(single.Record("Append").Field("fragments", std::vector<int>()).Finish());
  EXPECT_EQ(out, "Append { fragments: [] }");
  out.clear();
  DebugFormatter multi(sink, true);
  ASSERT_OK(multi.Record("Restore").Field("version", uint64_t{7}).Finish());
  EXPECT_EQ(out, "Restore {\n    version: 7,\n}");
  out.clear();
  ASSERT_OK(single.Record("Clone")
                .Field("ref_name", std::optional<std::string>())
                .Field("branch_name", std::optional<std::string>("b\"x"))
                .Finish());
  EXPECT_EQ(out, "Clone { ref_name: None, branch_name: Some(\"b\\\"x\") }");
}

TEST(DebugFormatTest, ContainersAndOptionals) {
  const std::vector<int> empty;
  const std::vector<int> two = {1, -2};
  const std::map<std::string, std::vector<int>> map = {{"k", {7}}};
  const std::map<std::string, int> no_entries;
  EXPECT_EQ(Single(empty), "[]");
  EXPECT_EQ(Multi(empty), "[]");
  EXPECT_EQ(Single(two), "[1, -2]");
  EXPECT_EQ(Multi(two), "[\n    1,\n    -2,\n]");
  EXPECT_EQ(Single(std::set<int>{3, 1}), "{1, 3}");
  EXPECT_EQ(Single(map), "{\"k\": [7]}");
  EXPECT_EQ(Multi(map), "{\n    \"k\": [\n        7,\n    ],\n}");
  EXPECT_EQ(Single(no_entries), "{}");
  EXPECT_EQ(Multi(no_entries), "{}");
  EXPECT_EQ(Single(std::optional<int>()), "None");
  EXPECT_EQ(Single(std::optional<std::string>("x")), "Some(\"x\")");
  EXPECT_EQ(Multi(std::optional<int>(5)), "Some(\n    5,\n)");
  EXPECT_EQ(Single(std::make_shared<Inner>()), "Inner { a: 1 }");
  EXPECT_EQ(Single(std::shared_ptr<Inner>()), "None");
  EXPECT_EQ(Single(std::vector<uint8_t>{0, 255}), "[0, 255]");
  EXPECT_EQ(Single(true), "true");
  EXPECT_EQ(Single(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Single(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
}

TEST(DebugFormatTest, Tuples) {
  std::string out;
  StringDebugSink sink(&out);
  DebugFormatter single(sink, false);
  ASSERT_OK(single.Tuple("").Value(1).Finish());
  EXPECT_EQ(out, "(1,)");
  out.clear();
  ASSERT_OK(single.Tuple("").Value(1).Value(std::string("a")).Finish());
  EXPECT_EQ(out, "(1, \"a\")");
  out.clear();
  ASSERT_OK(single.Tuple("Unit").Finish());
  EXPECT_EQ(out, "Unit");
  out.clear();
  DebugFormatter multi(sink, true);
  ASSERT_OK(multi.Tuple("").Value(1).Finish());
  EXPECT_EQ(out, "(\n    1,\n)");
}

TEST(DebugFormatTest, TextEscapes) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c\td\ne\rf", "\"a\\\"b\\\\c\\td\\ne\\rf\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"it's", "\"it's\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"e\xcc\x81", "\"e\\u{301}\""},                                // combining acute accent
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable as is
      {"\xc2\xa0", "\"\\u{a0}\""},                                   // no-break space
      {"\xe2\x80\x8b", "\"\\u{200b}\""},                             // zero-width space (format)
      {"\xff", "\"\\xff\""},                                         // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(Single(c.text), c.expected) << c.expected;
}

TEST(DebugFormatTest, FloatingPoint) {
  const struct {
    double value;
    const char* expected;
  } cases[] = {
      {0.0, "0.0"},
      {1.0, "1.0"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1e16, "1e16"},
      {std::nextafter(1e16, 0.0), "9999999999999998.0"},
      {0.0001, "0.0001"},
      {0.00001, "1e-5"},
      {2.5e-5, "2.5e-5"},
      {-1.5e300, "-1.5e300"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(Single(c.value), c.expected) << c.expected;
  EXPECT_EQ(Single(0.1f), "0.1");
  EXPECT_EQ(Single(1e-5f), "1e-5");
}

// A sink that fails on its Nth write.
class FailingSink final : public DebugSink {
 public:
  explicit FailingSink(int fail_at) : fail_at_(fail_at) {}
  Status Write(std::string_view piece) override {
    if (++writes_ == fail_at_) return Status::Make(BaseCode::kIo, "sink full");
    written_.append(piece);
    return Status::OK();
  }
  int writes_ = 0;
  int fail_at_;
  std::string written_;
};

TEST(DebugFormatTest, FirstSinkFailureEndsTheTextForm) {
  for (bool multiline : {false, true}) {
    for (int fail_at = 1; fail_at <= 6; ++fail_at) {
      FailingSink sink(fail_at);
      DebugFormatter f(sink, multiline);
      Status status = f.Value(Outer{});
      EXPECT_FALSE(status.ok()) << fail_at;
      EXPECT_EQ(sink.writes_, fail_at) << "nothing is written after the failure";
    }
  }
}

}  // namespace
}  // namespace vantri
