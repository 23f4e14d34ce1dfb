#include "engine/query/delete.h"

#include <utility>

#include "engine/core/error.h"
#include "engine/core/system_columns.h"
#include "engine/dataset/dataset_commit.h"
#include "engine/dataset/row_addr_deletions.h"
#include "engine/dataset/transaction.h"
#include "engine/query/delete_internal.h"
#include "engine/query/scanner.h"
#include "lib/arrow/array.h"

namespace vantri::quarn {

namespace delete_internal {

std::optional<bool> ConstantBoolean(const sql::ExprPtr& filter) {
  if (filter == nullptr || filter->kind != sql::ExprKind::kLiteral) return std::nullopt;
  const sql::ScalarValue& value = filter->value;
  if (value.type() == nullptr || value.type()->id() != arrow::Type::kBoolean || value.is_null()) {
    return std::nullopt;
  }
  return value.bool_value();
}

Result<RowAddrsByFragment> CollectRowAddrs(sql::RecordBatchStreamPtr stream) {
  RowAddrsByFragment rows;
  while (std::optional<Result<arrow::RecordBatchPtr>> next = stream->Next()) {
    if (!next->ok()) return FromQueryEngineError(next->status());
    const arrow::RecordBatchPtr& batch = next->value();
    arrow::ArrayPtr column = batch->GetColumnByName(kRowAddrColumn);
    if (column == nullptr) {
      return Error::Internal(StrFormat("The scan did not return {}", kRowAddrColumn));
    }
    arrow::PrimitiveView<uint64_t> addrs(*column);
    for (int64_t i = 0; i < addrs.length(); ++i) {
      if (addrs.IsNull(i)) continue;
      const uint64_t addr = addrs.Value(i);
      rows[RowAddrFragment(addr)].Add(RowAddrOffset(addr));
    }
  }
  return rows;
}

}  // namespace delete_internal

std::unique_ptr<ConflictRetryJob<PredicateDeletion, DatasetHandle>> PredicateDeleteJob::Copy()
    const {
  return std::make_unique<PredicateDeleteJob>(*this);
}

Result<PredicateDeletion> PredicateDeleteJob::Prepare() {
  // The scan yields only the row addresses; the filter reads what it needs.
  Scanner scanner(std::make_shared<const Dataset>(*dataset_));
  scanner.WithRowAddress();
  TRY(scanner.Project({std::string(kRowAddrColumn)}));
  scanner.Filter(predicate_);
  ASSIGN_OR_RETURN(sql::ExprPtr filter, scanner.GetFilter());

  PredicateDeletion deletion;
  const std::optional<bool> constant = delete_internal::ConstantBoolean(filter);
  if (constant.has_value() && !*constant) {
    deletion.affected_rows = RowAddrTreeMap();
    return deletion;
  }
  if (constant.has_value() && *constant) {
    for (const Fragment& f : dataset_->fragments()) deletion.deleted_fragment_ids.push_back(f.id);
    return deletion;
  }

  ASSIGN_OR_RETURN(sql::RecordBatchStreamPtr stream, scanner.TryIntoStream());
  ASSIGN_OR_RETURN(RowAddrsByFragment rows, delete_internal::CollectRowAddrs(std::move(stream)));
  ASSIGN_OR_RETURN(RowAddrDeletionResult applied, ApplyRowAddrDeletions(dataset_, rows));
  deletion.updated_fragments = std::move(applied.updated_fragments);
  deletion.deleted_fragment_ids = std::move(applied.removed_fragment_ids);
  deletion.affected_rows = RowAddrTreeMap::FromFragmentBitmaps(rows);
  return deletion;
}

Result<DatasetHandle> PredicateDeleteJob::Commit(DatasetHandle dataset,
                                                 PredicateDeletion deletion) {
  op::Delete operation;
  operation.updated_fragments = std::move(deletion.updated_fragments);
  operation.deleted_fragment_ids = std::move(deletion.deleted_fragment_ids);
  operation.predicate = predicate_;
  CommitRequest request;
  request.destination = dataset;
  if (deletion.affected_rows.has_value()) {
    request.changed_rows =
        std::make_shared<const RowAddrTreeMap>(std::move(*deletion.affected_rows));
  }
  ASSIGN_OR_RETURN(Dataset committed, request.Commit(Transaction::New(dataset->version_number(),
                                                                      std::move(operation))));
  return std::make_shared<const Dataset>(std::move(committed));
}

Result<DatasetHandle> DeleteBuilder::Execute(const ConflictRetryEnv& env) const {
  return RunWithConflictRetries(PredicateDeleteJob(dataset, predicate), dataset,
                                ConflictRetryConfig{conflict_retries, retry_timeout}, env);
}

Status DeleteRows(Dataset& dataset, std::string_view predicate) {
  ASSIGN_OR_RETURN(
      DatasetHandle committed,
      DeleteBuilder(std::make_shared<const Dataset>(dataset), std::string(predicate)).Execute());
  dataset = *committed;
  return Status::OK();
}

}  // namespace vantri::quarn
