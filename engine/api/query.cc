#include <chrono>
#include <limits>
#include <utility>

#include "engine/api/native_table.h"
#include "engine/api/table_internal.h"
#include "engine/index/build/scalar_training.h"
#include "engine/query/scanner.h"
#include "lib/base/strings.h"
#include "lib/sql/error.h"
#include "lib/sql/exec/plan.h"

namespace vantri::quarn::api {

namespace query_detail {

// A count above the signed range is passed on as negative, which the scanner
// refuses with its own message.
std::optional<int64_t> ToSigned(const std::optional<uint64_t>& value) {
  if (!value.has_value()) return std::nullopt;
  return static_cast<int64_t>(*value);
}

// Errors of the engine's stream reach callers as kQuarn items.
class WrappedStream final : public arrow::RecordBatchStream {
 public:
  explicit WrappedStream(BatchStreamPtr inner) : inner_(std::move(inner)) {}
  arrow::SchemaPtr schema() const override { return inner_->schema(); }
  std::optional<Result<arrow::RecordBatchPtr>> Next() override {
    std::optional<Result<arrow::RecordBatchPtr>> item = inner_->Next();
    if (item.has_value() && !item->ok()) {
      return Result<arrow::RecordBatchPtr>(ApiError::Quarn(item->status()));
    }
    return item;
  }

 private:
  BatchStreamPtr inner_;
};

// Bounds the time from the first read to the last batch. A zero time-out
// fails the first read without reading; once the deadline has passed the
// next read fails and every later read ends the stream.
class TimeLimitedStream final : public arrow::RecordBatchStream {
 public:
  TimeLimitedStream(BatchStreamPtr inner, std::chrono::nanoseconds timeout)
      : inner_(std::move(inner)), schema_(inner_->schema()), timeout_(timeout) {}
  arrow::SchemaPtr schema() const override { return schema_; }
  std::optional<Result<arrow::RecordBatchPtr>> Next() override {
    if (inner_ == nullptr) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (!deadline_.has_value()) {
      if (timeout_.count() == 0) return Expire();
      deadline_ = now + timeout_;
    } else if (now >= *deadline_) {
      return Expire();
    }
    return inner_->Next();
  }

 private:
  std::optional<Result<arrow::RecordBatchPtr>> Expire() {
    inner_.reset();
    const int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count();
    return Result<arrow::RecordBatchPtr>(
        ApiError::Quarn(sql::ExecutionError(StrFormat("Query timeout after {} ms", millis))));
  }

  BatchStreamPtr inner_;
  arrow::SchemaPtr schema_;
  std::chrono::nanoseconds timeout_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

Result<Scanner> MakeScanner(const Dataset& dataset, const QueryParams& params,
                            const ExecutionOptions& options) {
  // Planning opens the table's indexes through the plugin registry, which a
  // process that has not built an index has not filled yet.
  Scanner scanner(std::make_shared<const Dataset>(dataset));
  TRY(WrapEngineStatus(scanner.Limit(ToSigned(params.limit), ToSigned(params.offset))));
  scanner.Prefilter(params.prefilter);
  // A row id asked for by fast search alone does not survive an explicit
  // column selection.
  if (params.with_row_id ||
      (params.fast_search && params.select.kind == ColumnSelection::Kind::kAll)) {
    scanner.WithRowId();
  }
  switch (params.select.kind) {
    case ColumnSelection::Kind::kAll:
      break;
    case ColumnSelection::Kind::kColumns:
      TRY(WrapEngineStatus(scanner.Project(params.select.columns)));
      break;
    case ColumnSelection::Kind::kDynamic:
      TRY(WrapEngineStatus(scanner.ProjectWithTransform(params.select.expressions)));
      break;
  }
  // No batch may exceed the caller's row limit.
  scanner.BatchSize(options.max_batch_rows).StrictBatchSize();
  if (params.filter.has_value()) scanner.Filter(*params.filter);
  if (params.full_text_query.has_value()) {
    TRY(WrapEngineStatus(scanner.FullTextSearch(*params.full_text_query)));
  }
  if (params.disable_scoring_autoprojection) scanner.DisableScoringAutoprojection();
  return scanner;
}

}  // namespace query_detail

// The full-text cap of 10 rows applies only when the caller set no limit.
Query& Query::FullTextSearch(FullTextSearchQuery query) {
  params_.full_text_query = std::move(query);
  if (!params_.limit.has_value()) params_.limit = kDefaultFullTextLimit;
  return *this;
}

Result<uint64_t> CountRowsWithFilter(const Dataset& dataset, std::string_view filter) {
  Scanner scanner = Scanner::ForCount(std::make_shared<const Dataset>(dataset));
  scanner.Filter(filter);
  return WrapEngine(scanner.CountRows());
}

Result<BatchStreamPtr> RunQueryOnDataset(const Dataset& dataset, const QueryParams& params,
                                         const ExecutionOptions& options) {
  ASSIGN_OR_RETURN(Scanner scanner, query_detail::MakeScanner(dataset, params, options));
  ASSIGN_OR_RETURN(BatchStreamPtr stream, WrapEngine(scanner.TryIntoStream()));
  BatchStreamPtr out = std::make_unique<query_detail::WrappedStream>(std::move(stream));
  if (options.timeout.has_value()) {
    out = std::make_unique<query_detail::TimeLimitedStream>(std::move(out), *options.timeout);
  }
  return out;
}

Result<std::string> ExplainQueryOnDataset(const Dataset& dataset, const QueryParams& params,
                                          bool verbose) {
  ASSIGN_OR_RETURN(Scanner scanner, query_detail::MakeScanner(dataset, params, {}));
  ASSIGN_OR_RETURN(sql::PlanPtr plan, WrapEngine(scanner.CreatePlan()));
  return verbose ? sql::DisplayPlanTree(*plan) : sql::DisplayPlan(*plan);
}

Result<BatchStreamPtr> NativeTable::RunQuery(const QueryParams& params,
                                             const ExecutionOptions& options) const {
  ASSIGN_OR_RETURN(auto guard, wrapper_->Read());
  return RunQueryOnDataset(*guard, params, options);
}

Result<std::string> NativeTable::ExplainPlan(const QueryParams& params, bool verbose) const {
  ASSIGN_OR_RETURN(auto guard, wrapper_->Read());
  return ExplainQueryOnDataset(*guard, params, verbose);
}

}  // namespace vantri::quarn::api
