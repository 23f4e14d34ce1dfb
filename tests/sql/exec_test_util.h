// Helpers for the execution tests: small batches of an Int64 column "k" and a
// Utf8 column "s", sources over them, and a scripted source with error items
// that counts its pulls.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/arrow/builder.h"
#include "lib/sql/error.h"
#include "lib/sql/exec/nodes.h"
#include "lib/sql/exec/plan.h"
#include "tests/arrow/arrow_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::sql::exec_testing {

using Ints = std::vector<std::optional<int64_t>>;
using Texts = std::vector<std::optional<std::string>>;

inline arrow::SchemaPtr KsSchema() {
  static const arrow::SchemaPtr schema = arrow::MakeSchema(
      {arrow::MakeField("k", arrow::Int64()), arrow::MakeField("s", arrow::Utf8())});
  return schema;
}

// A batch of "k" and "s"; `s` defaults to the text of each k ("null" for null).
inline arrow::RecordBatchPtr Batch(const Ints& k, Texts s = {}) {
  if (s.empty()) {
    for (const auto& v : k) s.push_back(v ? std::to_string(*v) : std::string("null"));
  }
  return arrow::RecordBatch::Make(KsSchema(), {arrow::testing::I64(k), arrow::testing::Strs(s)})
      .ValueOr(nullptr);
}

// k = first, first + 1, ... (rows values).
inline arrow::RecordBatchPtr Range(int64_t first, int64_t rows) {
  Ints k;
  for (int64_t i = 0; i < rows; ++i) k.push_back(first + i);
  return Batch(k);
}

inline PlanPtr Source(std::vector<std::vector<arrow::RecordBatchPtr>> partitions,
                      arrow::SchemaPtr schema = KsSchema()) {
  return MemoryExec::Make(std::move(schema), std::move(partitions));
}

inline TaskContextPtr Ctx(size_t batch_size = TaskContext::kDefaultBatchSize) {
  auto context = std::make_shared<TaskContext>();
  context->batch_size = batch_size;
  return context;
}

// Column `column` of every batch, one after another, as scalars.
inline std::vector<arrow::Scalar> ColumnRows(const std::vector<arrow::RecordBatchPtr>& batches,
                                             int column = 0) {
  std::vector<arrow::Scalar> out;
  for (const auto& b : batches) {
    auto rows = arrow::testing::Rows(*b->column(column));
    out.insert(out.end(), rows.begin(), rows.end());
  }
  return out;
}

inline std::vector<arrow::Scalar> IntScalars(const Ints& values) {
  return arrow::testing::Rows(*arrow::testing::I64(values));
}

inline std::vector<int64_t> BatchSizes(const std::vector<arrow::RecordBatchPtr>& batches) {
  std::vector<int64_t> out;
  for (const auto& b : batches) out.push_back(b->num_rows());
  return out;
}

// A one-partition leaf whose stream yields batches of the scripted sizes
// (numbered consecutively from 0) and an error item where a size is negative;
// counts the pulls of all its streams.
class ScriptedExec final : public ExecutionPlan {
 public:
  explicit ScriptedExec(std::vector<int64_t> sizes) : sizes_(std::move(sizes)) {}
  std::string_view Name() const override { return "ScriptedExec"; }
  const arrow::SchemaPtr& schema() const override {
    static const arrow::SchemaPtr schema = KsSchema();
    return schema;
  }
  const PlanProperties& properties() const override { return properties_; }
  std::vector<PlanPtr> children() const override { return {}; }
  Result<PlanPtr> WithNewChildren(std::vector<PlanPtr> children) const override {
    if (!children.empty()) return NoChildrenError(Name());
    return self();
  }
  Result<RecordBatchStreamPtr> Execute(int partition, const TaskContextPtr&) const override {
    TRY(CheckPartition(*this, partition));
    return RecordBatchStreamPtr(std::make_unique<Stream>(sizes_, pulls_));
  }
  int pulls() const { return pulls_->load(); }

 private:
  class Stream final : public arrow::RecordBatchStream {
   public:
    Stream(std::vector<int64_t> sizes, std::shared_ptr<std::atomic<int>> pulls)
        : sizes_(std::move(sizes)), pulls_(std::move(pulls)) {}
    arrow::SchemaPtr schema() const override { return KsSchema(); }
    std::optional<Result<arrow::RecordBatchPtr>> Next() override {
      ++*pulls_;
      if (next_ >= sizes_.size()) return std::nullopt;
      int64_t n = sizes_[next_++];
      if (n < 0) return Result<arrow::RecordBatchPtr>(ExecutionError("scripted failure"));
      auto batch = Range(row_, n);
      row_ += n;
      return Result<arrow::RecordBatchPtr>(batch);
    }

   private:
    std::vector<int64_t> sizes_;
    std::shared_ptr<std::atomic<int>> pulls_;
    size_t next_ = 0;
    int64_t row_ = 0;
  };
  std::vector<int64_t> sizes_;
  PlanProperties properties_;
  std::shared_ptr<std::atomic<int>> pulls_ = std::make_shared<std::atomic<int>>(0);
};

inline std::string RowsCsv(const std::vector<arrow::Scalar>& rows) {
  std::vector<std::string> parts;
  for (const auto& r : rows) parts.push_back(r.is_null() ? "null" : r.ToString());
  return StrJoin(parts, ",");
}

// Every item of partition 0: batches' k values as text, errors as "E".
inline std::vector<std::string> Items(const PlanPtr& plan, const TaskContextPtr& context = Ctx()) {
  std::vector<std::string> out;
  auto stream = plan->Execute(0, context);
  if (!stream.ok()) return {"EXECUTE: " + std::string(stream.status().message())};
  while (auto item = (*stream)->Next()) {
    if (!item->ok()) {
      out.push_back("E");
      continue;
    }
    out.push_back(RowsCsv(arrow::testing::Rows(*(**item)->column(0))));
  }
  return out;
}

}  // namespace vantri::sql::exec_testing
