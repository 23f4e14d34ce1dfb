#include "engine/query/scanner.h"

#include <algorithm>
#include <utility>

#include "engine/core/error.h"
#include "engine/core/field.h"
#include "engine/core/json_binary.h"
#include "engine/core/settings.h"
#include "engine/core/system_columns.h"
#include "engine/core/system_fields.h"
#include "engine/dataset/scan_defaults.h"
#include "engine/query/fts_plan.h"
#include "engine/query/scan_plan.h"
#include "engine/query/scanner_internal.h"
#include "lib/arrow/builder.h"
#include "lib/arrow/compute.h"
#include "lib/base/env.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/sql/exec/execute.h"
#include "lib/sql/exec/nodes.h"
#include "lib/sql/exec/streams.h"
#include "lib/sql/planner.h"

namespace vantri::quarn {

namespace scanner_detail {

class DatasetBase final : public ProjectionBase {
 public:
  explicit DatasetBase(std::shared_ptr<const Dataset> dataset) : dataset_(std::move(dataset)) {}
  std::string DebugText() const override { return dataset_->DebugString(); }
  const Schema& schema() const override { return dataset_->schema(); }

 private:
  std::shared_ptr<const Dataset> dataset_;
};

Status FromSql(const Status& status) { return FromQueryEngineError(status); }

// The type of the compute pool size, falling back to one reader when the
// configuration is refused (planning reports that error elsewhere).
uint64_t DefaultBatchReadahead() {
  Result<uint64_t> cpus = NumComputeIntensiveCpus();
  return cpus.ok() ? std::max<uint64_t>(*cpus, 1) : 1;
}

bool IsJsonColumn(const arrow::Field& field) {
  if (field.type()->id() != arrow::Type::kLargeBinary) return false;
  auto it = field.metadata().find("ARROW:extension:name");
  return it != field.metadata().end() && it->second == kQuarnJsonExtensionName;
}

// Binary JSON columns as JSON text, and query-engine errors as engine errors.
class ScanOutputStream final : public arrow::RecordBatchStream {
 public:
  ScanOutputStream(sql::RecordBatchStreamPtr inner, std::vector<int> json_columns,
                   arrow::SchemaPtr schema)
      : inner_(std::move(inner)),
        json_columns_(std::move(json_columns)),
        schema_(std::move(schema)) {}

  arrow::SchemaPtr schema() const override { return schema_; }

  std::optional<Result<arrow::RecordBatchPtr>> Next() override {
    std::optional<Result<arrow::RecordBatchPtr>> item = inner_->Next();
    if (!item.has_value()) return std::nullopt;
    if (!item->ok()) return Result<arrow::RecordBatchPtr>(FromSql(item->status()));
    if (json_columns_.empty()) return item;
    return Convert(*item->value());
  }

 private:
  Result<arrow::RecordBatchPtr> Convert(const arrow::RecordBatch& batch) const {
    arrow::ArrayVector columns;
    for (int i = 0; i < batch.num_columns(); ++i) columns.push_back(batch.column(i));
    for (int index : json_columns_) {
      const arrow::Array& stored = *batch.column(index);
      arrow::VarBinaryView<int64_t> view(stored);
      arrow::StringBuilder text(arrow::Utf8());
      for (int64_t row = 0; row < view.length(); ++row) {
        if (view.IsNull(row)) {
          text.AppendNull();
        } else {
          text.Append(BinaryJsonToText(view.Value(row)));
        }
      }
      ASSIGN_OR_RETURN_WITH(columns[static_cast<size_t>(index)], text.Finish(),
                            [](const Status& s) { return FromArrowError(s); });
    }
    return arrow::RecordBatch::MakeUnchecked(schema_, std::move(columns), batch.num_rows());
  }

  sql::RecordBatchStreamPtr inner_;
  std::vector<int> json_columns_;
  arrow::SchemaPtr schema_;
};

sql::RecordBatchStreamPtr WrapScanOutput(sql::RecordBatchStreamPtr inner) {
  const arrow::SchemaPtr schema = inner->schema();
  std::vector<int> json_columns;
  arrow::FieldVector fields = schema->fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!IsJsonColumn(*fields[i])) continue;
    json_columns.push_back(static_cast<int>(i));
    arrow::Metadata metadata = fields[i]->metadata();
    metadata["ARROW:extension:name"] = std::string(kArrowJsonExtensionName);
    fields[i] = arrow::MakeField(fields[i]->name(), arrow::Utf8(), fields[i]->nullable(),
                                 std::move(metadata));
  }
  arrow::SchemaPtr out_schema =
      json_columns.empty() ? schema : arrow::MakeSchema(std::move(fields), schema->metadata());
  return std::make_unique<ScanOutputStream>(std::move(inner), std::move(json_columns),
                                            std::move(out_schema));
}

}  // namespace scanner_detail

namespace sd = scanner_detail;

// --- Environment ---------------------------------------------------------------

std::optional<uint64_t> ParseEnvVar(const char* name, std::string_view default_text) {
  return ReadUnsignedEnv(name, UINT64_MAX, default_text);
}

std::optional<uint64_t> GetDefaultBatchSize() { return ParseEnvVar(kBatchSizeEnvVar, "8192"); }

// --- State ---------------------------------------------------------------------

std::shared_ptr<const ProjectionBase> DatasetProjectionBase(
    std::shared_ptr<const Dataset> dataset) {
  return std::make_shared<sd::DatasetBase>(std::move(dataset));
}

Scanner::State::State(std::shared_ptr<const Dataset> dataset_in)
    : dataset(std::move(dataset_in)),
      base(DatasetProjectionBase(dataset)),
      projection_plan(ProjectionPlan::Full(base, dataset->blob_version())),
      batch_readahead(sd::DefaultBatchReadahead()) {}

Projection Scanner::State::EmptyProjection() const {
  Projection projection = Projection::Empty(base);
  projection.blob_version = dataset->blob_version();
  projection.blob_handling = blob_handling;
  return projection;
}

uint64_t Scanner::State::EffectiveBatchSize() const {
  if (std::optional<uint64_t> env = GetDefaultBatchSize()) return *env;
  if (batch_size.has_value()) return *batch_size;
  return std::max<uint64_t>(dataset->object_store()->block_size / 4, kDefaultScanBatchSize);
}

Result<arrow::SchemaPtr> ScanFilterSchema(const Scanner::State& state) {
  Projection full = Projection::Full(state.base);
  full.with_row_id = true;
  full.with_row_addr = true;
  full.with_row_last_updated_at_version = true;
  full.with_row_created_at_version = true;
  ASSIGN_OR_RETURN(arrow::SchemaPtr schema, full.ToArrowSchema());
  arrow::FieldVector fields = schema->fields();
  fields.push_back(SystemFieldRowOffset());
  // A full-text search's filter may test the score of the rows it returns.
  if (state.fts_query.has_value()) {
    fields.push_back(arrow::MakeField(std::string(kScoreColumn), arrow::Float32(), true));
  }
  return arrow::MakeSchema(std::move(fields), schema->metadata());
}

Result<sql::ExprPtr> FilterToExpr(const ScanFilter& filter, const arrow::SchemaPtr& filter_schema) {
  if (std::holds_alternative<std::monostate>(filter)) return sql::ExprPtr();
  if (const sql::ExprPtr* planned = std::get_if<sql::ExprPtr>(&filter)) return *planned;
  if (std::holds_alternative<SubstraitFilter>(filter)) {
    return Error::NotSupported(TextError::Box("Substrait filter is not supported in this build"));
  }
  const std::string& text = std::get<SqlFilter>(filter).text;
  sql::ExprPlanner planner(filter_schema, ScanFunctionRegistry());
  ASSIGN_OR_RETURN_WITH(sql::ExprPtr expr, planner.ParseFilter(text), sd::FromSql);
  ASSIGN_OR_RETURN_WITH(arrow::DataTypePtr type, sql::ExprType(*expr, *filter_schema), sd::FromSql);
  if (type->id() != arrow::Type::kBoolean) {
    return Error::InvalidInputMessage(
        StrCat("The filter ", expr->ToString(), " does not return a boolean"));
  }
  Result<sql::ExprPtr> optimized = planner.OptimizeExpr(expr);
  if (!optimized.ok()) {
    return Error::InvalidInputMessage(
        StrFormat("Error optimizing sql filter: {} ({})", text, optimized.status().message()));
  }
  return std::move(optimized).value();
}

// --- Scanner -------------------------------------------------------------------

Scanner::Scanner(std::shared_ptr<const Dataset> dataset)
    : state_(std::make_unique<State>(std::move(dataset))) {
  state_->projection_plan.physical_projection.blob_handling = state_->blob_handling;
}

Scanner Scanner::ForFragment(std::shared_ptr<const Dataset> dataset, Fragment fragment) {
  Scanner scanner(std::move(dataset));
  std::vector<Fragment> only;
  only.push_back(std::move(fragment));
  scanner.WithFragments(std::move(only));
  return scanner;
}

Scanner Scanner::ForCount(std::shared_ptr<const Dataset> dataset) {
  Scanner scanner(std::move(dataset));
  // An empty projection cannot fail.
  static_cast<void>(scanner.Project({}));
  scanner.WithRowId();
  return scanner;
}

Scanner::Scanner(const Scanner& other) : state_(std::make_unique<State>(*other.state_)) {}
Scanner& Scanner::operator=(const Scanner& other) {
  if (this != &other) state_ = std::make_unique<State>(*other.state_);
  return *this;
}
Scanner::Scanner(Scanner&&) noexcept = default;
Scanner& Scanner::operator=(Scanner&&) noexcept = default;
Scanner::~Scanner() = default;

Status Scanner::Project(const std::vector<std::string>& columns) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(columns.size());
  for (const std::string& column : columns) pairs.emplace_back(column, NormalizeFieldPath(column));
  return ProjectWithTransform(pairs);
}

Status Scanner::ProjectWithTransform(
    const std::vector<std::pair<std::string, std::string>>& columns) {
  state_->explicit_projection = true;
  // The score may be named before or after the search is set: the search
  // places it where the output names it, and a scan without a search fails
  // to plan it.
  const arrow::FieldVector search_columns{
      arrow::MakeField(std::string(kScoreColumn), arrow::Float32(), true)};
  ASSIGN_OR_RETURN(
      ProjectionPlanBuilder builder,
      ProjectionPlanBuilder::New(state_->base, state_->dataset->blob_version(), search_columns));
  TRY(builder.AddColumns(columns));
  ProjectionPlan plan = std::move(builder).Finalize();
  if (state_->with_row_id) plan.IncludeRowId();
  if (state_->with_row_address) plan.IncludeRowAddr();
  plan.physical_projection.blob_handling = state_->blob_handling;
  state_->projection_plan = std::move(plan);
  return Status::OK();
}

Scanner& Scanner::WithRowId() {
  state_->with_row_id = true;
  state_->projection_plan.IncludeRowId();
  return *this;
}

Scanner& Scanner::WithRowAddress() {
  state_->with_row_address = true;
  state_->projection_plan.IncludeRowAddr();
  return *this;
}

Scanner& Scanner::SetBlobHandling(BlobHandling handling) {
  state_->blob_handling = std::move(handling);
  state_->projection_plan.physical_projection.blob_handling = state_->blob_handling;
  return *this;
}

Scanner& Scanner::DisableScoringAutoprojection() {
  state_->scoring_autoprojection = false;
  return *this;
}

Scanner& Scanner::Filter(std::string_view sql) {
  state_->filter = SqlFilter{std::string(sql)};
  return *this;
}

Scanner& Scanner::FilterExpr(sql::ExprPtr expr) {
  if (expr == nullptr) {
    state_->filter = std::monostate{};
  } else {
    state_->filter = std::move(expr);
  }
  return *this;
}

Scanner& Scanner::FilterSubstrait(std::vector<uint8_t> bytes) {
  state_->filter = SubstraitFilter{std::move(bytes)};
  return *this;
}

Status Scanner::Limit(std::optional<int64_t> limit, std::optional<int64_t> offset) {
  if (limit.has_value() && *limit < 0) {
    return Error::InvalidInputMessage("Limit must be non-negative");
  }
  if (offset.has_value() && *offset < 0) {
    return Error::InvalidInputMessage("Offset must be non-negative");
  }
  state_->limit = limit;
  state_->offset = offset;
  return Status::OK();
}

Status Scanner::OrderBy(std::optional<std::vector<ColumnOrdering>> ordering) {
  if (!ordering.has_value() || ordering->empty()) {
    state_->ordering.reset();
    return Status::OK();
  }
  const Schema& schema = state_->dataset->schema();
  for (const ColumnOrdering& term : *ordering) {
    if (schema.ResolveFieldPath(term.column_name) == nullptr) {
      return Error::InvalidInputMessage(StrCat("Column ", term.column_name, " not found"));
    }
  }
  state_->ordering = std::move(ordering);
  return Status::OK();
}

Scanner& Scanner::WithFragments(std::vector<Fragment> fragments) {
  state_->fragments = std::move(fragments);
  return *this;
}

Scanner& Scanner::IncludeDeletedRows(bool include) {
  state_->include_deleted_rows = include;
  return *this;
}

Status Scanner::Nearest(std::string_view column, const arrow::ArrayPtr& query, uint64_t k) {
  static_cast<void>(column);
  static_cast<void>(query);
  static_cast<void>(k);
  return Error::NotSupported(
      TextError::Box("Nearest-neighbour search is not supported by this version of the engine"));
}

Status Scanner::FullTextSearch(FullTextSearchQuery query) {
  // A negative count would read as an unbounded search.
  if (query.limit.has_value() && *query.limit < 0) {
    return Error::InvalidInputMessage("Limit must be non-negative");
  }
  const Schema& schema = state_->dataset->schema();
  for (const std::string& column : query.query.Columns()) {
    if (schema.ResolveFieldPath(column) == nullptr) {
      return Error::InvalidInputMessage(StrCat("Column ", column, " not found"));
    }
  }
  state_->fts_query = std::move(query);
  return Status::OK();
}

const std::optional<FullTextSearchQuery>& Scanner::full_text_query() const {
  return state_->fts_query;
}

Scanner& Scanner::BatchSize(uint64_t rows) {
  state_->batch_size = rows;
  return *this;
}
Scanner& Scanner::BatchReadahead(uint64_t batches) {
  state_->batch_readahead = batches;
  return *this;
}
Scanner& Scanner::FragmentReadahead(uint64_t fragments) {
  state_->fragment_readahead = fragments;
  return *this;
}
Scanner& Scanner::IoBufferSize(uint64_t bytes) {
  state_->io_buffer_size = bytes;
  return *this;
}
Scanner& Scanner::Prefilter(bool prefilter) {
  state_->prefilter = prefilter;
  return *this;
}
Scanner& Scanner::UseScalarIndex(bool use) {
  state_->use_scalar_index = use;
  return *this;
}
Scanner& Scanner::UsePushdownScan(bool use) {
  state_->use_pushdown_scan = use;
  return *this;
}
Scanner& Scanner::ScanInOrder(bool ordered) {
  state_->ordered = ordered;
  return *this;
}
Scanner& Scanner::StrictBatchSize(bool strict) {
  state_->strict_batch_size = strict;
  return *this;
}
Scanner& Scanner::Materialization(MaterializationStyle style) {
  state_->materialization = std::move(style);
  return *this;
}
Scanner& Scanner::ScanStatsCallback(
    std::shared_ptr<const std::function<void(const sql::PlanRunCounts&)>> callback) {
  state_->stats_callback = std::move(callback);
  return *this;
}
Scanner& Scanner::SetIndexSplitter(ScalarIndexInfo info, IndexSplitter splitter) {
  state_->index_info = std::move(info);
  state_->index_splitter = std::move(splitter);
  return *this;
}

// --- Planning and running ----------------------------------------------------------

Result<sql::PlanPtr> Scanner::CreatePlan() const { return BuildScanPlan(*state_); }

Result<arrow::SchemaPtr> Scanner::OutputSchema() const {
  ASSIGN_OR_RETURN(sql::PlanPtr plan, CreatePlan());
  return plan->schema();
}

Result<sql::RecordBatchStreamPtr> Scanner::TryIntoStream() const {
  ASSIGN_OR_RETURN(sql::PlanPtr plan, CreatePlan());
  sql::PlanExecutionOptions options;
  if (state_->batch_size.has_value()) options.batch_size = static_cast<size_t>(*state_->batch_size);
  options.stats_callback = state_->stats_callback;
  ASSIGN_OR_RETURN_WITH(sql::RecordBatchStreamPtr stream, sql::ExecutePlan(plan, options),
                        sd::FromSql);
  return sd::WrapScanOutput(std::move(stream));
}

Result<arrow::RecordBatchPtr> Scanner::TryIntoBatch() const {
  ASSIGN_OR_RETURN(sql::RecordBatchStreamPtr stream, TryIntoStream());
  const arrow::SchemaPtr schema = stream->schema();
  std::vector<arrow::RecordBatchPtr> batches;
  while (std::optional<Result<arrow::RecordBatchPtr>> item = stream->Next()) {
    ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch, std::move(*item));
    batches.push_back(std::move(batch));
  }
  ASSIGN_OR_RETURN_WITH(arrow::RecordBatchPtr all, arrow::ConcatBatches(schema, batches),
                        [](const Status& s) { return FromArrowError(s); });
  return all;
}

Result<uint64_t> Scanner::CountRows() const {
  const Projection& projection = state_->projection_plan.physical_projection;
  if (!projection.field_ids.empty()) {
    ASSIGN_OR_RETURN(Schema selected, projection.ToSchema());
    std::vector<std::string> names;
    for (const Field& field : selected.fields) names.push_back(field.name);
    return Error::InvalidInputMessage(
        StrCat("count_rows should not be called on a plan selecting columns. selected columns: [",
               StrJoin(names, ", "), "]"));
  }
  if (!projection.with_row_id && !projection.with_row_addr &&
      !projection.with_row_last_updated_at_version && !projection.with_row_created_at_version) {
    return Error::InvalidInputMessage("count_rows called but with_row_id is false");
  }
  if (state_->limit.has_value() || state_->offset.has_value()) {
    LOG_EVENT(LogLevel::kWarn, kScannerLogTarget,
              "count_rows called with limit or offset which could have surprising results");
  }
  ASSIGN_OR_RETURN(sql::PlanPtr plan, CreatePlan());
  ASSIGN_OR_RETURN_WITH(std::shared_ptr<const sql::AggregateExec> count,
                        sql::AggregateExec::CountRows(plan, "count_rows"), sd::FromSql);
  ASSIGN_OR_RETURN_WITH(sql::RecordBatchStreamPtr stream,
                        sql::ExecutePlan(count, sql::PlanExecutionOptions{}), sd::FromSql);
  std::optional<Result<arrow::RecordBatchPtr>> first = stream->Next();
  if (!first.has_value()) return uint64_t{0};
  ASSIGN_OR_RETURN_WITH(arrow::RecordBatchPtr batch, std::move(*first), sd::FromSql);
  if (batch->num_columns() < 1 || batch->column(0)->type()->id() != arrow::Type::kInt64 ||
      batch->num_rows() < 1 || batch->column(0)->IsNull(0)) {
    return Error::InvalidInputMessage(
        StrCat("Count plan did not return a single Int64 count: ", sql::DisplayPlan(*count)));
  }
  arrow::PrimitiveView<int64_t> view(*batch->column(0));
  return static_cast<uint64_t>(view.Value(0));
}

Result<sql::ExprPtr> Scanner::GetFilter() const {
  if (std::holds_alternative<std::monostate>(state_->filter)) return sql::ExprPtr();
  ASSIGN_OR_RETURN(arrow::SchemaPtr schema, FilterSchema());
  return FilterToExpr(state_->filter, schema);
}

Result<arrow::SchemaPtr> Scanner::FilterSchema() const { return ScanFilterSchema(*state_); }

uint64_t Scanner::EffectiveBatchSize() const { return state_->EffectiveBatchSize(); }

// --- Read access -----------------------------------------------------------------

const std::shared_ptr<const Dataset>& Scanner::dataset() const { return state_->dataset; }
const ProjectionPlan& Scanner::projection_plan() const { return state_->projection_plan; }
std::optional<int64_t> Scanner::limit() const { return state_->limit; }
std::optional<int64_t> Scanner::offset() const { return state_->offset; }
const std::optional<std::vector<ColumnOrdering>>& Scanner::ordering() const {
  return state_->ordering;
}
const std::optional<std::vector<Fragment>>& Scanner::fragments() const { return state_->fragments; }
std::optional<uint64_t> Scanner::batch_size() const { return state_->batch_size; }
bool Scanner::explicit_projection() const { return state_->explicit_projection; }

}  // namespace vantri::quarn
