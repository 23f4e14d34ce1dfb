#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "lib/arrow/builder.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/strings.h"
#include "lib/sql/coercion.h"
#include "lib/sql/error.h"
#include "lib/sql/physical_expr.h"
#include "lib/sql/planner.h"
#include "tests/testing/testing.h"

namespace vantri::sql {
namespace {

using arrow::ArrayPtr;
using OptBool = std::optional<bool>;

ArrayPtr Bools(const std::vector<OptBool>& v) {
  arrow::BooleanBuilder b;
  for (const auto& x : v) {
    if (x) {
      b.Append(*x);
    } else {
      b.AppendNull();
    }
  }
  return b.Finish().value();
}

template <typename T>
ArrayPtr Nums(arrow::DataTypePtr type, const std::vector<std::optional<T>>& v) {
  arrow::NumericBuilder<T> b(std::move(type));
  for (const auto& x : v) {
    if (x) {
      b.Append(*x);
    } else {
      b.AppendNull();
    }
  }
  return b.Finish().value();
}

ArrayPtr Strings(const std::vector<std::optional<std::string>>& v,
                 arrow::DataTypePtr type = arrow::Utf8()) {
  if (type->id() == arrow::Type::kLargeUtf8 || type->id() == arrow::Type::kLargeBinary) {
    arrow::LargeStringBuilder b(type);
    for (const auto& x : v) x ? b.Append(*x) : b.AppendNull();
    return b.Finish().value();
  }
  arrow::StringBuilder b(type);
  for (const auto& x : v) x ? b.Append(*x) : b.AppendNull();
  return b.Finish().value();
}

std::vector<OptBool> ToBools(const arrow::Array& a) {
  std::vector<OptBool> out;
  arrow::BooleanView v(a);
  for (int64_t i = 0; i < a.length(); ++i) {
    out.push_back(v.IsNull(i) ? OptBool() : OptBool(v.Value(i)));
  }
  return out;
}

arrow::RecordBatchPtr Batch(std::vector<std::pair<std::string, ArrayPtr>> cols) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (auto& [name, a] : cols) {
    fields.push_back(arrow::MakeField(name, a->type()));
    arrays.push_back(a);
  }
  return arrow::RecordBatch::Make(arrow::MakeSchema(fields), arrays).value();
}

// Plans `filter` over the batch's schema (parse, optimize, physical) and
// evaluates it.
Result<std::vector<OptBool>> EvalFilter(const arrow::RecordBatch& batch, std::string_view filter) {
  ExprPlanner p(batch.schema());
  ASSIGN_OR_RETURN(ExprPtr e, p.ParseFilter(filter));
  ASSIGN_OR_RETURN(ExprPtr o, p.OptimizeExpr(e));
  ASSIGN_OR_RETURN(auto phys, p.CreatePhysicalExpr(o));
  ASSIGN_OR_RETURN(ArrayPtr out, phys->EvaluateToArray(batch));
  if (out->type_id() != arrow::Type::kBoolean) return ExecutionError("not boolean");
  // The unoptimized expression must mean the same.
  ASSIGN_OR_RETURN(auto raw, p.CreatePhysicalExpr(e));
  ASSIGN_OR_RETURN(ArrayPtr raw_out, raw->EvaluateToArray(batch));
  if (ToBools(*raw_out) != ToBools(*out)) return ExecutionError("optimized result differs");
  return ToBools(*out);
}

OptBool KleeneAnd(OptBool a, OptBool b) {
  if (a == false || b == false) return false;
  if (!a || !b) return std::nullopt;
  return true;
}
OptBool KleeneOr(OptBool a, OptBool b) {
  if (a == true || b == true) return true;
  if (!a || !b) return std::nullopt;
  return false;
}
OptBool KleeneNot(OptBool a) { return a ? OptBool(!*a) : OptBool(); }

TEST(EvalTest, ThreeValuedLogicAgainstReference) {
  const std::vector<OptBool> values = {true, false, std::nullopt};
  std::vector<OptBool> a, b;
  for (auto x : values) {
    for (auto y : values) {
      a.push_back(x);
      b.push_back(y);
    }
  }
  auto batch = Batch({{"a", Bools(a)}, {"b", Bools(b)}});
  struct Case {
    const char* filter;
    std::function<OptBool(OptBool, OptBool)> ref;
  };
  const Case cases[] = {
      {"a AND b", KleeneAnd},
      {"a OR b", KleeneOr},
      {"NOT a", [](OptBool x, OptBool) { return KleeneNot(x); }},
      {"NOT (a AND b) OR a",
       [](OptBool x, OptBool y) { return KleeneOr(KleeneNot(KleeneAnd(x, y)), x); }},
      {"a AND NULL", [](OptBool x, OptBool) { return KleeneAnd(x, std::nullopt); }},
      {"a OR NULL", [](OptBool x, OptBool) { return KleeneOr(x, std::nullopt); }},
      {"a = b", [](OptBool x, OptBool y) { return x && y ? OptBool(*x == *y) : OptBool(); }},
      {"a IS NULL", [](OptBool x, OptBool) { return OptBool(!x); }},
      {"a IS NOT NULL", [](OptBool x, OptBool) { return OptBool(x.has_value()); }},
      {"a IS TRUE", [](OptBool x, OptBool) { return OptBool(x == true); }},
      {"a IS FALSE", [](OptBool x, OptBool) { return OptBool(x == false); }},
      {"a IS NOT TRUE", [](OptBool x, OptBool) { return OptBool(x != true); }},
      {"a IS NOT FALSE", [](OptBool x, OptBool) { return OptBool(x != false); }},
      {"(a AND b) IS NULL", [](OptBool x, OptBool y) { return OptBool(!KleeneAnd(x, y)); }},
  };
  for (const auto& c : cases) {
    ASSERT_OK_AND_ASSIGN(auto got, EvalFilter(*batch, c.filter));
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(got[i], c.ref(a[i], b[i])) << c.filter << " row " << i;
    }
  }
}

TEST(EvalTest, ComparisonsAgainstScalarOrder) {
  struct TypeCase {
    const char* name;
    ArrayPtr values;
    const char* literal;  // SQL literal compared with
  };
  const TypeCase types[] = {
      {"int8", Nums<int8_t>(arrow::Int8(), {-128, -1, 0, 5, 127, std::nullopt}), "5"},
      {"uint64", Nums<uint64_t>(arrow::UInt64(), {0, 5, 18446744073709551615ull, std::nullopt}),
       "5"},
      {"int32", Nums<int32_t>(arrow::Int32(), {-7, 3, 9, std::nullopt}), "3"},
      {"float64", Nums<double>(arrow::Float64(), {-0.0, 0.0, 1.5, -1e300, std::nullopt}), "1.5"},
      {"float32", Nums<float>(arrow::Float32(), {0.5f, 2.5f, std::nullopt}), "2.5"},
      {"utf8", Strings({"", "a", "ab", "b", std::nullopt, "é"}), "'ab'"},
      {"large", Strings({"x", "y", std::nullopt}, arrow::LargeUtf8()), "'x'"},
      {"bin", Strings({"\x01", "ab", std::nullopt}, arrow::Binary()), "X'6162'"},
      {"date", Nums<int32_t>(arrow::Date32(), {0, 19753, std::nullopt}), "DATE '2024-01-31'"},
  };
  const char* ops[] = {"=", "!=", "<", "<=", ">", ">="};
  for (const auto& t : types) {
    auto batch = Batch({{"v", t.values}});
    for (const char* op : ops) {
      const std::string filter = StrCat("v ", op, " ", t.literal);
      ASSERT_OK_AND_ASSIGN(auto got, EvalFilter(*batch, filter));
      // Reference: the literal as the column's scalar, ordered by Scalar::Compare.
      ExprPlanner p(batch->schema());
      ASSERT_OK_AND_ASSIGN(auto lit_expr, p.OptimizeExpr(p.ParseExpr(t.literal).value()));
      ASSERT_OK_AND_ASSIGN(auto lit_phys, p.CreatePhysicalExpr(lit_expr));
      ASSERT_OK_AND_ASSIGN(auto lit_value, lit_phys->Evaluate(*batch));
      ASSERT_TRUE(lit_value.is_scalar());
      auto lit = lit_value.scalar();
      if (!lit.type()->Equals(*t.values->type())) {
        auto coerced = CoerceScalarToType(lit, t.values->type());
        ASSERT_TRUE(coerced.has_value()) << filter;
        lit = *coerced;
      }
      for (int64_t i = 0; i < t.values->length(); ++i) {
        auto v = ScalarValue::FromArray(*t.values, i).value();
        OptBool want;
        if (v.is_valid()) {
          const int c = v.Compare(lit);
          const std::string o = op;
          want = o == "="    ? c == 0
                 : o == "!=" ? c != 0
                 : o == "<"  ? c < 0
                 : o == "<=" ? c <= 0
                 : o == ">"  ? c > 0
                             : c >= 0;
        }
        EXPECT_EQ(got[static_cast<size_t>(i)], want) << t.name << ": " << filter << " row " << i;
      }
    }
  }
}

TEST(EvalTest, InListWithNulls) {
  auto batch = Batch({{"n", Nums<int32_t>(arrow::Int32(), {1, 2, std::nullopt})},
                      {"s", Strings({"a", "b", std::nullopt})}});
  struct Case {
    const char* filter;
    std::vector<OptBool> want;
  };
  const Case cases[] = {
      {"n IN (1, 3)", {true, false, std::nullopt}},
      {"n IN (1, NULL)", {true, std::nullopt, std::nullopt}},
      {"n NOT IN (1, NULL)", {false, std::nullopt, std::nullopt}},
      {"n NOT IN (1, 3)", {false, true, std::nullopt}},
      {"s IN ('b', 'c')", {false, true, std::nullopt}},
      {"n + 0 IN (2, 1 + 1)", {false, true, std::nullopt}},
      {"n IN (n, 5)", {true, true, std::nullopt}},
      {"n BETWEEN 1 AND 1", {true, false, std::nullopt}},
      {"n NOT BETWEEN 2 AND 5", {true, false, std::nullopt}},
      {"n BETWEEN NULL AND 5", {std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    ASSERT_OK_AND_ASSIGN(auto got, EvalFilter(*batch, c.filter));
    EXPECT_EQ(got, c.want) << c.filter;
  }
}

TEST(EvalTest, LongInList) {
  constexpr int kItems = 100000;
  std::vector<std::optional<std::string>> ids;
  for (int i = 0; i < 2 * kItems; i += 3) ids.push_back("m" + std::to_string(i));
  auto batch = Batch({{"id", Strings(ids)}});
  std::string filter = "id IN (";
  for (int i = 0; i < kItems; ++i) {
    if (i > 0) filter += ",";
    filter += "'m" + std::to_string(i) + "'";
  }
  filter += ")";
  ASSERT_OK_AND_ASSIGN(auto got, EvalFilter(*batch, filter));
  for (size_t k = 0; k < ids.size(); ++k) {
    EXPECT_EQ(got[k], OptBool(static_cast<int>(k) * 3 < kItems)) << k;
  }
  // Planned once and evaluated batch after batch, as a scan does: the list's
  // set is built once and probed by each window of rows.
  ExprPlanner planner(batch->schema());
  ASSERT_OK_AND_ASSIGN(ExprPtr parsed, planner.ParseFilter(filter));
  ASSERT_OK_AND_ASSIGN(ExprPtr optimized, planner.OptimizeExpr(parsed));
  ASSERT_OK_AND_ASSIGN(auto physical, planner.CreatePhysicalExpr(optimized));
  constexpr int64_t kWindow = 1000;
  std::vector<OptBool> windows;
  for (int64_t offset = 0; offset < batch->num_rows(); offset += kWindow) {
    auto slice = batch->Slice(offset, std::min(kWindow, batch->num_rows() - offset));
    ASSERT_OK_AND_ASSIGN(ArrayPtr out, physical->EvaluateToArray(*slice));
    for (OptBool b : ToBools(*out)) windows.push_back(b);
  }
  EXPECT_EQ(windows, got);
}

TEST(EvalTest, LikePatterns) {
  struct Case {
    const char* text;
    const char* filter_tail;
    OptBool want;
  };
  const Case cases[] = {
      {"abc", "LIKE 'abc'", true},
      {"abc", "LIKE 'ab'", false},
      {"abc", "LIKE 'a%'", true},
      {"abc", "LIKE '%c'", true},
      {"abc", "LIKE '%b%'", true},
      {"abc", "LIKE 'a_c'", true},
      {"abc", "LIKE '_'", false},
      {"a%c", "LIKE 'a!%c' ESCAPE '!'", true},
      {"abc", "LIKE 'a!%c' ESCAPE '!'", false},
      {"a_c", "LIKE 'a\\_c' ESCAPE '\\'", true},
      {"axc", "LIKE 'a\\_c' ESCAPE '\\'", false},
      {"a\\c", "LIKE 'a\\c'", true},
      {"ABC", "ILIKE 'a%C'", true},
      {"ÉCOLE", "ILIKE 'é%'", true},
      {"héllo", "LIKE 'h_llo'", true},
      {"abcabc", "LIKE '%b%b_'", true},
      {"abcab", "LIKE '%b%b_'", false},
      {"", "LIKE '%'", true},
      {"abc", "NOT LIKE 'a%'", false},
      {"abc", "LIKE NULL", std::nullopt},
  };
  for (const auto& c : cases) {
    auto batch = Batch({{"s", Strings({c.text, std::nullopt})}});
    const std::string filter = StrCat("s ", c.filter_tail);
    ASSERT_OK_AND_ASSIGN(auto got, EvalFilter(*batch, filter));
    EXPECT_EQ(got[0], c.want) << c.text << " " << filter;
    EXPECT_EQ(got[1], OptBool()) << filter;
  }
}

TEST(EvalTest, CastsAndFunctions) {
  auto inner = arrow::Struct({arrow::MakeField("x", arrow::Int64())});
  auto x = Nums<int64_t>(arrow::Int64(), {7, 8, std::nullopt});
  auto validity = arrow::Buffer::CopyOf("\x05", 1);  // rows 0 and 2 valid
  auto st = arrow::Array::Make(inner, 3, {validity}, {x}).value();
  auto batch = Batch({{"s", Strings({"12", "x", std::nullopt})},
                      {"name", Strings({"Bob Smith", "alice", "BOB"})},
                      {"st", st}});
  struct Case {
    const char* filter;
    std::vector<OptBool> want;
  };
  const Case cases[] = {
      {"TRY_CAST(s AS INT) = 12", {true, std::nullopt, std::nullopt}},
      {"contains(name, 'Smith')", {true, false, false}},
      {"lower(name) = 'bob'", {false, false, true}},
      {"regexp_like(name, '^b', 'i')", {true, false, true}},
      {"regexp_match(name, '(o)b')", {true, false, false}},
      {"st.x = 7", {true, std::nullopt, std::nullopt}},
      {"st.x IS NULL", {false, true, true}},
  };
  for (const auto& c : cases) {
    ASSERT_OK_AND_ASSIGN(auto got, EvalFilter(*batch, c.filter));
    EXPECT_EQ(got, c.want) << c.filter;
  }
  auto strict = EvalFilter(*batch, "CAST(s AS INT) = 12");
  EXPECT_FALSE(strict.ok());
}

TEST(EvalTest, ExpressionValues) {
  auto batch = Batch({{"n", Nums<int32_t>(arrow::Int32(), {1, 2, std::nullopt})}});
  ExprPlanner p(batch->schema());
  ASSERT_OK_AND_ASSIGN(auto e, p.ParseExpr("n * 10 + 1"));
  ASSERT_OK_AND_ASSIGN(auto phys, p.CreatePhysicalExpr(e));
  ASSERT_OK_AND_ASSIGN(auto out, phys->EvaluateToArray(*batch));
  EXPECT_EQ(out->ToString(), "[11, 21, null]");
  EXPECT_TRUE(phys->type()->Equals(*arrow::Int64()));

  ASSERT_OK_AND_ASSIGN(e, p.ParseExpr("n / 0"));
  ASSERT_OK_AND_ASSIGN(phys, p.CreatePhysicalExpr(e));
  EXPECT_FALSE(phys->Evaluate(*batch).ok());

  // A constant stays a scalar: functions receive it unexpanded.
  ASSERT_OK_AND_ASSIGN(e, p.ParseExpr("lower('AB')"));
  ASSERT_OK_AND_ASSIGN(phys, p.CreatePhysicalExpr(e));
  ASSERT_OK_AND_ASSIGN(auto v, phys->Evaluate(*batch));
  ASSERT_TRUE(v.is_scalar());
  EXPECT_EQ(v.scalar().bytes_value(), "ab");

  auto c =
      sql::Case(nullptr,
                {{Binary(Col("n"), Operator::kEq, Lit(ScalarValue::MakeInt(arrow::Int32(), 1))),
                  Lit(ScalarValue::MakeUtf8("one"))}},
                Lit(ScalarValue::MakeUtf8("other")));
  ASSERT_OK_AND_ASSIGN(phys, p.CreatePhysicalExpr(c));
  ASSERT_OK_AND_ASSIGN(out, phys->EvaluateToArray(*batch));
  EXPECT_EQ(out->ToString(), "[\"one\", \"other\", \"other\"]");

  // Branches run only on the rows they answer: no division by zero here.
  auto zero = Lit(ScalarValue::MakeInt(arrow::Int32(), 0));
  auto safe_div = sql::Case(
      nullptr,
      {{Binary(Col("n"), Operator::kEq, Lit(ScalarValue::MakeInt(arrow::Int32(), 2))), zero}},
      Binary(Lit(ScalarValue::MakeInt(arrow::Int32(), 10)), Operator::kDivide,
             Binary(Col("n"), Operator::kMinus, Lit(ScalarValue::MakeInt(arrow::Int32(), 2)))));
  ASSERT_OK_AND_ASSIGN(phys, p.CreatePhysicalExpr(safe_div));
  ASSERT_OK_AND_ASSIGN(out, phys->EvaluateToArray(*batch));
  EXPECT_EQ(out->ToString(), "[-10, 0, null]");
  // CASE with an operand and no ELSE: unmatched rows are null.
  auto with_operand =
      sql::Case(Col("n"), {{Lit(ScalarValue::MakeInt(arrow::Int32(), 2)), zero}}, nullptr);
  ASSERT_OK_AND_ASSIGN(phys, p.CreatePhysicalExpr(with_operand));
  ASSERT_OK_AND_ASSIGN(out, phys->EvaluateToArray(*batch));
  EXPECT_EQ(out->ToString(), "[null, 0, null]");
}

}  // namespace
}  // namespace vantri::sql
