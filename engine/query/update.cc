#include "engine/query/update.h"

#include <utility>

#include "engine/core/error.h"
#include "engine/core/system_columns.h"
#include "engine/dataset/dataset_commit.h"
#include "engine/dataset/row_addr_deletions.h"
#include "engine/dataset/transaction.h"
#include "engine/dataset/write_fragments.h"
#include "engine/encoding/version.h"
#include "engine/query/scanner.h"
#include "engine/table/row_id_codec.h"
#include "engine/table/row_id_segment.h"
#include "lib/arrow/array.h"
#include "lib/arrow/compute.h"
#include "lib/arrow/status.h"
#include "lib/base/executor.h"
#include "lib/base/parallel.h"
#include "lib/base/strings.h"
#include "lib/sql/physical_expr.h"
#include "lib/sql/planner.h"

namespace vantri::quarn {

namespace update_detail {

// The scan's batches cut down to the table's columns; the addresses (and,
// with stable row ids, the row ids) of the rows passing through are kept.
// The expected schema is checked on every batch.
class CapturingStream final : public Stream<arrow::RecordBatchPtr> {
 public:
  CapturingStream(sql::RecordBatchStreamPtr scan, arrow::SchemaPtr table_schema, bool capture_ids,
                  RowAddrsByFragment* addrs, std::vector<uint64_t>* row_ids)
      : scan_(std::move(scan)),
        table_schema_(std::move(table_schema)),
        capture_ids_(capture_ids),
        addrs_(addrs),
        row_ids_(row_ids) {}

  std::optional<Result<arrow::RecordBatchPtr>> Next() override {
    std::optional<Result<arrow::RecordBatchPtr>> next = scan_->Next();
    if (!next.has_value()) return std::nullopt;
    if (!next->ok()) return Result<arrow::RecordBatchPtr>(FromQueryEngineError(next->status()));
    return Capture(*next->value());
  }

 private:
  Result<arrow::RecordBatchPtr> Capture(const arrow::RecordBatch& batch) {
    const int n = table_schema_->num_fields();
    arrow::FieldVector fields;
    arrow::ArrayVector columns;
    for (int i = 0; i < n && i < batch.num_columns(); ++i) {
      fields.push_back(batch.schema()->field(i));
      columns.push_back(batch.column(i));
    }
    arrow::Schema actual(fields, batch.schema()->metadata());
    if (!actual.Equals(*table_schema_)) {
      return Error::Internal(
          StrFormat("Expected schema {} but got {}", table_schema_->ToString(), actual.ToString()));
    }
    arrow::ArrayPtr addr_column = batch.GetColumnByName(kRowAddrColumn);
    if (addr_column == nullptr) {
      return Error::Internal(StrFormat("The scan did not return {}", kRowAddrColumn));
    }
    arrow::PrimitiveView<uint64_t> addrs(*addr_column);
    for (int64_t i = 0; i < addrs.length(); ++i) {
      const uint64_t addr = addrs.Value(i);
      (*addrs_)[RowAddrFragment(addr)].Add(RowAddrOffset(addr));
    }
    if (capture_ids_) {
      arrow::ArrayPtr id_column = batch.GetColumnByName(kRowIdColumn);
      if (id_column == nullptr) {
        return Error::Internal(StrFormat("The scan did not return {}", kRowIdColumn));
      }
      arrow::PrimitiveView<uint64_t> ids(*id_column);
      for (int64_t i = 0; i < ids.length(); ++i) row_ids_->push_back(ids.Value(i));
    }
    return arrow::RecordBatch::MakeUnchecked(table_schema_, std::move(columns), batch.num_rows());
  }

  sql::RecordBatchStreamPtr scan_;
  arrow::SchemaPtr table_schema_;
  bool capture_ids_;
  RowAddrsByFragment* addrs_;
  std::vector<uint64_t>* row_ids_;
};

// Every new value is computed from the batch as read, then the columns are
// replaced together: an expression never sees another one's result.
Result<arrow::RecordBatchPtr> ApplyColumnUpdates(const arrow::RecordBatch& batch,
                                                 const ColumnUpdates& updates) {
  arrow::ArrayVector columns = batch.columns();
  std::vector<std::pair<int, arrow::ArrayPtr>> replaced;
  replaced.reserve(updates.size());
  for (const auto& [name, expr] : updates) {
    const int index = batch.schema()->GetFieldIndex(name);
    if (index < 0) return Error::Internal(StrFormat("Updated column {} is not in the batch", name));
    ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr value, expr->EvaluateToArray(batch),
                          [](const Status& s) { return FromQueryEngineError(s); });
    replaced.emplace_back(index, std::move(value));
  }
  for (auto& [index, value] : replaced) columns[static_cast<size_t>(index)] = std::move(value);
  Result<arrow::RecordBatchPtr> out =
      arrow::RecordBatch::Make(batch.schema(), std::move(columns), batch.num_rows());
  if (!out.ok()) return FromArrowError(out.status());
  return out;
}

// The updated batches in input order; computed on the CPU pool, at most one
// batch per pool thread at a time, or inline when already on that pool.
class ComputedStream final : public Stream<arrow::RecordBatchPtr> {
 public:
  ComputedStream(std::unique_ptr<Stream<arrow::RecordBatchPtr>> input,
                 std::shared_ptr<const ColumnUpdates> updates)
      : updates_(std::move(updates)) {
    if (CurrentPool() == &CpuPool()) {
      input_ = std::move(input);
      return;
    }
    mapped_ = OrderedParallelMap(
        CpuPool(), std::move(input),
        [updates = updates_](arrow::RecordBatchPtr batch) -> Result<arrow::RecordBatchPtr> {
          return ApplyColumnUpdates(*batch, *updates);
        },
        CpuPool().size());
  }

  std::optional<Result<arrow::RecordBatchPtr>> Next() override {
    if (mapped_ != nullptr) return mapped_->Next();
    std::optional<Result<arrow::RecordBatchPtr>> next = input_->Next();
    if (!next.has_value() || !next->ok()) return next;
    return ApplyColumnUpdates(*next->value(), *updates_);
  }

 private:
  std::shared_ptr<const ColumnUpdates> updates_;
  std::unique_ptr<Stream<arrow::RecordBatchPtr>> input_;
  std::unique_ptr<Stream<arrow::RecordBatchPtr>> mapped_;
};

// The planning error of a literal that cannot take the column's type.
Status UpdateCastError(const sql::ScalarValue& value, const arrow::DataTypePtr& target,
                       SourceLocation location = SourceLocation::Current()) {
  return arrow::CastError(StrFormat("Failed to cast {} to {} during planning",
                                    value.type()->ToString(), target->ToString()),
                          location);
}

// A literal for a vector column is cast once, before planning, so a value the
// column cannot hold is refused up front rather than per batch.
Result<sql::ExprPtr> CastLiteralForUpdate(const sql::Expr& literal,
                                          const arrow::DataTypePtr& target) {
  arrow::CastOptions strict;
  strict.safe = false;
  Result<arrow::ArrayPtr> one = literal.value.ToArray(1);
  if (one.ok()) one = arrow::Cast(**one, target, strict);
  Result<sql::ScalarValue> cast =
      one.ok() ? arrow::Scalar::FromArray(**one, 0) : Result<sql::ScalarValue>(one.status());
  if (!cast.ok()) return FromArrowError(UpdateCastError(literal.value, target));
  return sql::Lit(std::move(cast).value(), literal.metadata);
}

}  // namespace update_detail

std::unique_ptr<ConflictRetryJob<UpdatePlan, UpdateOutcome>> UpdateJob::Copy() const {
  return std::make_unique<UpdateJob>(*this);
}

Result<UpdatePlan> UpdateJob::Prepare() {
  const Manifest& manifest = *dataset_->manifest();
  const bool stable_row_ids = (manifest.reader_feature_flags & kFlagStableRowIds) != 0;
  ASSIGN_OR_RETURN(arrow::SchemaPtr table_schema, dataset_->schema().ToArrow());

  Scanner scanner(std::make_shared<const Dataset>(*dataset_));
  if (stable_row_ids) scanner.WithRowId();
  scanner.WithRowAddress();
  if (condition_ != nullptr) scanner.FilterExpr(condition_);
  ASSIGN_OR_RETURN(sql::RecordBatchStreamPtr scan, scanner.TryIntoStream());

  RowAddrsByFragment addrs;
  std::vector<uint64_t> row_ids;
  auto captured = std::make_unique<update_detail::CapturingStream>(
      std::move(scan), table_schema, stable_row_ids, &addrs, &row_ids);
  update_detail::ComputedStream computed(std::move(captured), updates_);

  ASSIGN_OR_RETURN(QuarnFileVersion version,
                   FileVersionFromStr(manifest.data_storage_format.version));
  WriteParams params;
  params.data_storage_version = version;
  ASSIGN_OR_RETURN(WrittenFragments written,
                   WriteFragments(dataset_->object_store(), dataset_->base(), dataset_->schema(),
                                  computed, params));
  UpdatePlan plan;
  plan.new_fragments = std::move(written.fragments);
  for (const Fragment& f : plan.new_fragments) plan.num_updated_rows += f.physical_rows.value_or(0);

  if (stable_row_ids) {
    // Each new fragment carries the ids its rows had, so row ids stay stable.
    if (row_ids.size() != plan.num_updated_rows) {
      return Error::Internal(
          StrFormat("Captured row ids not equal to number of rows written: {} row ids for {} rows",
                    row_ids.size(), plan.num_updated_rows));
    }
    size_t next = 0;
    for (Fragment& f : plan.new_fragments) {
      const size_t rows = static_cast<size_t>(f.physical_rows.value_or(0));
      std::vector<uint64_t> ids(row_ids.begin() + static_cast<std::ptrdiff_t>(next),
                                row_ids.begin() + static_cast<std::ptrdiff_t>(next + rows));
      next += rows;
      RowIdSequence sequence;
      sequence.segments.push_back(U64Segment::FromSlice(ids));
      f.row_id_meta = SequenceMeta(WriteRowIdSequence(sequence));
    }
  }

  ASSIGN_OR_RETURN(RowAddrDeletionResult applied, ApplyRowAddrDeletions(dataset_, addrs));
  plan.updated_fragments = std::move(applied.updated_fragments);
  plan.removed_fragment_ids = std::move(applied.removed_fragment_ids);
  plan.affected_rows = RowAddrTreeMap::FromFragmentBitmaps(addrs);
  return plan;
}

Result<UpdateOutcome> UpdateJob::Commit(DatasetHandle dataset, UpdatePlan plan) {
  op::Update operation;
  for (const auto& [name, expr] : *updates_) {
    const Field* field = dataset->schema().ResolveFieldPath(name);
    if (field == nullptr) return Error::Schema("Vector column not in schema");
    operation.fields_for_preserving_frag_bitmap.push_back(static_cast<uint32_t>(field->id));
  }
  operation.removed_fragment_ids = std::move(plan.removed_fragment_ids);
  operation.updated_fragments = std::move(plan.updated_fragments);
  operation.new_fragments = std::move(plan.new_fragments);
  operation.update_mode = UpdateMode::kRewriteRows;

  CommitRequest request;
  request.destination = dataset;
  request.changed_rows = std::make_shared<const RowAddrTreeMap>(std::move(plan.affected_rows));
  ASSIGN_OR_RETURN(Dataset committed, request.Commit(Transaction::New(dataset->version_number(),
                                                                      std::move(operation))));
  return UpdateOutcome{std::make_shared<const Dataset>(std::move(committed)),
                       plan.num_updated_rows};
}

Status UpdateBuilder::SetCondition(std::string_view condition) {
  ASSIGN_OR_RETURN(arrow::SchemaPtr schema, dataset_->schema().ToArrow());
  sql::ExprPlanner planner(schema);
  Result<sql::ExprPtr> parsed = planner.ParseFilter(condition);
  if (parsed.ok()) parsed = planner.OptimizeExpr(std::move(parsed).value());
  if (!parsed.ok()) return Error::InvalidInput(parsed.status());
  condition_ = std::move(parsed).value();
  return Status::OK();
}

Status UpdateBuilder::Set(std::string_view column, std::string_view value) {
  const Schema& schema = dataset_->schema();
  const Field* field = schema.ResolveFieldPath(column);
  if (field == nullptr) {
    return Error::InvalidInputMessage(
        StrFormat("Column '{}' does not exist in dataset schema: {}", column, schema.Debug()));
  }
  if (column.find('.') != std::string_view::npos) {
    return Error::NotSupported(TextError::Box(
        StrFormat("Nested column references are not yet supported. Referenced: {}", column)));
  }
  ASSIGN_OR_RETURN(arrow::SchemaPtr arrow_schema, schema.ToArrow());
  const arrow::FieldPtr target = arrow_schema->GetFieldByName(field->name);
  sql::ExprPlanner planner(arrow_schema);
  auto convert = [](const Status& s) { return FromQueryEngineError(s); };
  ASSIGN_OR_RETURN_WITH(sql::ExprPtr expr, planner.ParseExpr(value), convert);
  ASSIGN_OR_RETURN_WITH(arrow::DataTypePtr type, sql::ExprType(*expr, *arrow_schema), convert);
  if (!type->Equals(target->type())) {
    if (expr->kind == sql::ExprKind::kLiteral &&
        target->type()->id() == arrow::Type::kFixedSizeList) {
      ASSIGN_OR_RETURN(expr, update_detail::CastLiteralForUpdate(*expr, target->type()));
    } else {
      expr = sql::Cast(std::move(expr), target->type());
    }
  }
  ASSIGN_OR_RETURN_WITH(expr, planner.OptimizeExpr(std::move(expr)), convert);
  ASSIGN_OR_RETURN_WITH(std::shared_ptr<const sql::PhysicalExpr> physical,
                        planner.CreatePhysicalExpr(expr), convert);
  updates_[field->name] = std::move(physical);
  return Status::OK();
}

Result<UpdateOutcome> UpdateBuilder::Execute(const ConflictRetryEnv& env) const {
  if (updates_.empty()) return Error::InvalidInputMessage("No updates provided");
  UpdateJob job(dataset_, condition_, std::make_shared<const ColumnUpdates>(updates_));
  return RunWithConflictRetries(job, dataset_,
                                ConflictRetryConfig{conflict_retries_, retry_timeout_}, env);
}

}  // namespace vantri::quarn
