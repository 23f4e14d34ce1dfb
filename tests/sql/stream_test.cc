#include <string>
#include <vector>

#include "lib/arrow/builder.h"
#include "lib/arrow/record_batch.h"
#include "lib/sql/chunker.h"
#include "lib/sql/error.h"
#include "lib/sql/planner.h"
#include "lib/sql/projection.h"
#include "tests/testing/testing.h"

namespace vantri::sql {
namespace {

arrow::SchemaPtr Schema() { return arrow::MakeSchema({arrow::MakeField("v", arrow::Int64())}); }

// A batch of `rows` rows numbered from `first`.
arrow::RecordBatchPtr Rows(int64_t first, int64_t rows) {
  arrow::NumericBuilder<int64_t> b(arrow::Int64());
  for (int64_t i = 0; i < rows; ++i) b.Append(first + i);
  return arrow::RecordBatch::Make(Schema(), {b.Finish().value()}).value();
}

// A stream of batches of the given sizes (numbered consecutively), with an
// error item wherever a size is negative.
class ScriptedStream final : public arrow::RecordBatchStream {
 public:
  explicit ScriptedStream(std::vector<int64_t> sizes) : sizes_(std::move(sizes)) {}
  arrow::SchemaPtr schema() const override { return Schema(); }
  std::optional<Result<arrow::RecordBatchPtr>> Next() override {
    ++pulls;
    if (next_ >= sizes_.size()) return std::nullopt;
    const int64_t n = sizes_[next_++];
    if (n < 0) return Result<arrow::RecordBatchPtr>(InvalidArgument("boom"));
    auto b = Rows(row_, n);
    row_ += n;
    return Result<arrow::RecordBatchPtr>(b);
  }
  int pulls = 0;

 private:
  std::vector<int64_t> sizes_;
  size_t next_ = 0;
  int64_t row_ = 0;
};

// Each item as "first+rows" per piece, "E" for an error.
std::vector<std::string> DrainChunks(Stream<BatchChunk>& s) {
  std::vector<std::string> out;
  while (auto item = s.Next()) {
    if (!item->ok()) {
      out.push_back("E");
      continue;
    }
    std::string text;
    for (const auto& b : **item) {
      if (!text.empty()) text += ",";
      arrow::PrimitiveView<int64_t> v(*b->column(0));
      text += std::to_string(v.Value(0)) + "+" + std::to_string(b->num_rows());
    }
    out.push_back(text);
  }
  return out;
}

std::vector<std::string> DrainBatches(arrow::RecordBatchStream& s) {
  std::vector<std::string> out;
  while (auto item = s.Next()) {
    if (!item->ok()) {
      out.push_back("E");
      continue;
    }
    const auto& b = **item;
    if (b->num_columns() == 0) {
      out.push_back("+" + std::to_string(b->num_rows()));
      continue;
    }
    arrow::PrimitiveView<int64_t> v(*b->column(0));
    out.push_back(std::to_string(v.Value(0)) + "+" + std::to_string(b->num_rows()));
  }
  return out;
}

using Texts = std::vector<std::string>;

TEST(RechunkTest, Chunks) {
  struct Case {
    std::vector<int64_t> sizes;
    uint64_t target;
    Texts want;
  };
  const Case cases[] = {
      {{5, 3, 10}, 4, {"0+4", "4+1,5+3", "8+4", "12+4", "16+2"}},
      {{4, 4}, 4, {"0+4", "4+4"}},
      {{0, 0}, 4, {}},
      {{0, 2, 0, 2}, 4, {"0+2,2+2"}},
      {{3, -1, 3}, 4, {"E", "0+3,3+1", "4+2"}},
  };
  for (const auto& c : cases) {
    auto s = RechunkStream(std::make_unique<ScriptedStream>(c.sizes), c.target);
    EXPECT_EQ(DrainChunks(*s), c.want);
  }
  auto input = std::make_unique<ScriptedStream>(std::vector<int64_t>{1});
  auto* raw = input.get();
  auto zero = RechunkStream(std::move(input), 0);
  EXPECT_FALSE(zero->Next().has_value());
  EXPECT_EQ(raw->pulls, 0);
}

TEST(RechunkTest, WholeBatchPassesUnsliced) {
  auto b = Rows(0, 4);
  auto s =
      RechunkStream(std::make_unique<arrow::MemoryRecordBatchStream>(Schema(), std::vector{b}), 4);
  auto item = s->Next();
  ASSERT_TRUE(item && item->ok());
  EXPECT_EQ((**item)[0], b);
}

TEST(RechunkTest, Concat) {
  auto s = RechunkConcatStream(std::make_unique<ScriptedStream>(std::vector<int64_t>{5, 3, 10}), 4);
  EXPECT_EQ(DrainBatches(*s), (Texts{"0+4", "4+4", "8+4", "12+4", "16+2"}));

  auto empty_schema = arrow::MakeSchema({});
  std::vector<arrow::RecordBatchPtr> batches = {
      arrow::RecordBatch::MakeUnchecked(empty_schema, {}, 3),
      arrow::RecordBatch::MakeUnchecked(empty_schema, {}, 3)};
  auto t = RechunkConcatStream(
      std::make_unique<arrow::MemoryRecordBatchStream>(empty_schema, batches), 4);
  EXPECT_EQ(DrainBatches(*t), (Texts{"+4", "+2"}));
}

TEST(SplitTest, RowMultiples) {
  struct Case {
    std::vector<int64_t> sizes;
    uint64_t max;
    Texts want;
  };
  const Case cases[] = {
      {{5, 3, 10}, 4, {"0+4", "4+1", "5+3", "8+4", "12+4", "16+2"}},
      {{70, 70}, 100, {"0+70", "70+30", "100+40"}},
      {{250}, 100, {"0+100", "100+100", "200+50"}},
      {{100, 100}, 100, {"0+100", "100+100"}},
      {{3, 3, 3}, 10, {"0+3", "3+3", "6+3"}},
      {{2, 0, 2}, 1, {"0+1", "1+1", "2+1", "3+1"}},
      {{70, -1, 70}, 100, {"0+70", "E", "70+30", "100+40"}},
  };
  for (const auto& c : cases) {
    auto s = SplitAtRowMultiples(std::make_unique<ScriptedStream>(c.sizes), c.max);
    EXPECT_EQ(DrainBatches(*s), c.want);
  }
  auto zero = SplitAtRowMultiples(std::make_unique<ScriptedStream>(std::vector<int64_t>{1}), 0);
  EXPECT_EQ(DrainBatches(*zero), Texts{"E"});
}

TEST(SplitTest, ReaderToStreamStaysEnded) {
  auto input = std::make_unique<ScriptedStream>(std::vector<int64_t>{2, -1});
  auto* raw = input.get();
  auto s = ReaderToStream(std::move(input));
  EXPECT_EQ(DrainBatches(*s), (Texts{"0+2", "E"}));
  const int pulls = raw->pulls;
  EXPECT_FALSE(s->Next().has_value());
  EXPECT_EQ(raw->pulls, pulls);
}

TEST(ProjectionTest, OutputsKeepNamesAndMetadata) {
  auto schema = arrow::MakeSchema({arrow::MakeField("text", arrow::Utf8(), false, {{"k", "v"}}),
                                   arrow::MakeField("n", arrow::Int32())});
  ExprPlanner p(schema);
  std::vector<NamedExpr> outputs = {{p.ParseExpr("text").value(), "content"},
                                    {p.ParseExpr("n + 1").value(), "total"}};
  ASSERT_OK_AND_ASSIGN(auto physical, PlanPhysicalOutputs(outputs, *schema));
  ASSERT_OK_AND_ASSIGN(auto fields, DeriveOutputFields(physical, *schema));
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0]->ToString(), "content: Utf8 not null {\"k\": \"v\"}");
  EXPECT_EQ(fields[1]->name(), "total");
  EXPECT_TRUE(fields[1]->type()->Equals(*arrow::Int32()));

  ASSERT_OK_AND_ASSIGN(auto none, PlanPhysicalOutputs({}, *schema));
  EXPECT_TRUE(none.empty());
  auto missing = PlanPhysicalOutputs({{Col("missing"), "m"}}, *schema);
  EXPECT_TRUE(missing.status().Is(SqlCode::kSchema));
}

TEST(RegistryTest, LookupHookMakesUnlistedFunctions) {
  auto registry = FunctionRegistry::WithBuiltins();
  const auto base = registry->FindScalar("lower");
  registry->SetScalarLookupHook(
      [&](std::string_view name) -> std::shared_ptr<const ScalarFunction> {
        if (name != "_made") return nullptr;
        return std::make_shared<ScalarFunction>("_made", Volatility::kImmutable, nullptr, nullptr,
                                                nullptr);
      });
  auto a = registry->FindScalar("_made");
  auto b = registry->FindScalar("_made");
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(registry->FindScalar("_MADE"), nullptr);
  EXPECT_EQ(registry->FindScalar("lower"), base);
  for (const auto& n : registry->ScalarNames()) EXPECT_NE(n, "_made");
}

}  // namespace
}  // namespace vantri::sql
