// The per-batch step of fragment reads: appends the meta columns a read asks
// for after the batch's own columns, in the order `_rowid`, `_rowaddr`,
// `_row_last_updated_at_version`, `_row_created_at_version` (each UInt64,
// nullable), and applies the fragment's deletion vector. Also the two adapters
// of a fragment reader's task stream: row-meta application with running batch
// offsets, and the column-wise merge of one task per data file.
//
// These functions are inline so that only their callers link the columnar
// layer; the table library itself does not depend on it yet.
//
// Thread safety: the adapters are used by one consumer at a time; the batch
// thunks they hand out may run on any thread and share the config read-only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/error.h"
#include "engine/core/system_columns.h"
#include "engine/table/row_id_meta.h"
#include "lib/arrow/array.h"
#include "lib/arrow/builder.h"
#include "lib/arrow/compute.h"
#include "lib/arrow/record_batch.h"
#include "lib/arrow/type.h"
#include "lib/base/stream.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

// A scheduled batch read: the blocking read of one batch, and the number of
// rows it will have before deletions.
using BatchThunk = std::function<Result<arrow::RecordBatchPtr>()>;
struct BatchReadTask {
  BatchThunk batch;
  uint32_t num_rows = 0;
};

namespace row_id_meta_batch_detail {

// A UInt64 column; `validity` (when given) marks the valid rows.
inline Result<arrow::ArrayPtr> MakeU64Column(const std::vector<uint64_t>& values,
                                             const std::vector<bool>* validity) {
  arrow::NumericBuilder<uint64_t> builder(arrow::UInt64());
  for (size_t i = 0; i < values.size(); ++i) {
    if (validity != nullptr && i < validity->size() && !(*validity)[i]) {
      builder.AppendNull();
    } else {
      builder.Append(values[i]);
    }
  }
  return builder.Finish();
}

inline Result<arrow::ArrayPtr> MakeBoolColumn(const std::vector<bool>& values) {
  arrow::BooleanBuilder builder;
  for (bool v : values) builder.Append(v);
  return builder.Finish();
}

}  // namespace row_id_meta_batch_detail

// Appends the requested meta columns to `batch` (whose first row is selected
// row `batch_offset` of `config.params`) and applies the deletions. Errors of
// the columnar layer come back as engine errors (Arrow), for example when the
// batch already has a meta column's name or a sequence is shorter than the
// selection.
inline Result<arrow::RecordBatchPtr> ApplyRowIdAndDeletes(arrow::RecordBatchPtr batch,
                                                          uint32_t batch_offset,
                                                          uint32_t fragment_id,
                                                          const RowMetaConfig& config) {
  using row_id_meta_batch_detail::MakeU64Column;
  if (RowMetaIsNoOp(config)) return batch;
  const auto num_rows = static_cast<uint32_t>(batch->num_rows());
  ASSIGN_OR_RETURN(RowMetaValues meta,
                   ComputeRowMetaValues(num_rows, batch_offset, fragment_id, config));

  // Deleted rows kept as nulls: only `_rowid` and `_rowaddr` lose validity.
  const std::vector<bool>* null_mask = nullptr;
  if (meta.keep_mask && config.make_deletions_null) {
    for (bool keep : *meta.keep_mask) {
      if (!keep) {
        null_mask = &*meta.keep_mask;
        break;
      }
    }
  }

  arrow::FieldVector fields = batch->schema()->fields();
  arrow::ArrayVector columns = batch->columns();
  auto append = [&](std::string_view name, const std::vector<uint64_t>& values,
                    const std::vector<bool>* validity) -> Status {
    if (batch->schema()->GetFieldIndex(name) >= 0) {
      return Error::Arrow(StrFormat("Column {} already exists in the batch", name));
    }
    ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr column, MakeU64Column(values, validity),
                          [](const Status& s) { return FromArrowError(s); });
    fields.push_back(arrow::MakeField(std::string(name), arrow::UInt64(), true));
    columns.push_back(std::move(column));
    return Status::OK();
  };
  if (meta.row_ids) TRY(append(kRowIdColumn, *meta.row_ids, null_mask));
  if (meta.row_addrs) TRY(append(kRowAddrColumn, *meta.row_addrs, null_mask));
  if (meta.last_updated_at_versions) {
    TRY(append(kRowLastUpdatedAtVersionColumn, *meta.last_updated_at_versions, nullptr));
  }
  if (meta.created_at_versions) {
    TRY(append(kRowCreatedAtVersionColumn, *meta.created_at_versions, nullptr));
  }
  auto to_engine = [](const Status& s) { return FromArrowError(s); };
  ASSIGN_OR_RETURN_WITH(
      arrow::RecordBatchPtr with_meta,
      arrow::RecordBatch::Make(arrow::MakeSchema(std::move(fields), batch->schema()->metadata()),
                               std::move(columns), batch->num_rows()),
      to_engine);
  if (!meta.keep_mask || config.make_deletions_null) return with_meta;
  ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr mask,
                        row_id_meta_batch_detail::MakeBoolColumn(*meta.keep_mask), to_engine);
  ASSIGN_OR_RETURN_WITH(arrow::RecordBatchPtr filtered, arrow::Filter(*with_meta, *mask),
                        to_engine);
  return filtered;
}

// Wraps a fragment's task stream: every task's batch goes through
// ApplyRowIdAndDeletes with the batch offset fixed when the task is handed out
// (the running sum of the earlier tasks' row counts, 32-bit).
class RowMetaTaskStream final : public Stream<BatchThunk> {
 public:
  RowMetaTaskStream(std::unique_ptr<Stream<BatchReadTask>> tasks, uint32_t fragment_id,
                    RowMetaConfig config)
      : tasks_(std::move(tasks)),
        fragment_id_(fragment_id),
        config_(std::make_shared<const RowMetaConfig>(std::move(config))) {}

  std::optional<Result<BatchThunk>> Next() override {
    std::optional<Result<BatchReadTask>> item = tasks_->Next();
    if (!item) return std::nullopt;
    if (!item->ok()) return Result<BatchThunk>(item->status());
    BatchReadTask task = std::move(*item).value();
    const uint32_t offset = offset_;
    offset_ += task.num_rows;
    BatchThunk thunk = [inner = std::move(task.batch), offset, fragment_id = fragment_id_,
                        config = config_]() -> Result<arrow::RecordBatchPtr> {
      ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch, inner());
      return ApplyRowIdAndDeletes(std::move(batch), offset, fragment_id, *config);
    };
    return Result<BatchThunk>(std::move(thunk));
  }

 private:
  std::unique_ptr<Stream<BatchReadTask>> tasks_;
  uint32_t fragment_id_;
  std::shared_ptr<const RowMetaConfig> config_;
  uint32_t offset_ = 0;
};

// Runs the thunks in order and joins their batches column-wise (fields and
// columns of the first, then of the second, ...). The first error, of a thunk
// or of a join (different row counts), is the result. REQUIRES: non-empty.
inline Result<arrow::RecordBatchPtr> MergeReadTasks(const std::vector<BatchThunk>& thunks) {
  if (thunks.empty()) return Error::Internal("merge of zero read tasks");
  ASSIGN_OR_RETURN(arrow::RecordBatchPtr merged, thunks.front()());
  for (size_t i = 1; i < thunks.size(); ++i) {
    ASSIGN_OR_RETURN(arrow::RecordBatchPtr next, thunks[i]());
    if (next->num_rows() != merged->num_rows()) {
      return Error::Arrow(
          StrFormat("Cannot join batches of {} and {} rows", merged->num_rows(), next->num_rows()));
    }
    arrow::FieldVector fields = merged->schema()->fields();
    arrow::ArrayVector columns = merged->columns();
    fields.insert(fields.end(), next->schema()->fields().begin(), next->schema()->fields().end());
    columns.insert(columns.end(), next->columns().begin(), next->columns().end());
    ASSIGN_OR_RETURN_WITH(
        merged,
        arrow::RecordBatch::Make(arrow::MakeSchema(std::move(fields), merged->schema()->metadata()),
                                 std::move(columns), merged->num_rows()),
        [](const Status& s) { return FromArrowError(s); });
  }
  return merged;
}

// One task per cycle: the next task of every input stream (one per data file,
// in order), merged with MergeReadTasks, with the first stream's row count.
// Ends when any input ends, dropping the tasks taken in that cycle. An error
// item of an input is passed on as the cycle's item.
class MergedTaskStream final : public Stream<BatchReadTask> {
 public:
  explicit MergedTaskStream(std::vector<std::unique_ptr<Stream<BatchReadTask>>> streams)
      : streams_(std::move(streams)) {}

  std::optional<Result<BatchReadTask>> Next() override {
    if (streams_.empty()) return std::nullopt;
    std::vector<BatchThunk> pending;
    uint32_t cycle_rows = 0;
    for (size_t index = 0; index < streams_.size(); ++index) {
      std::optional<Result<BatchReadTask>> item = streams_[index]->Next();
      if (!item) return std::nullopt;
      if (!item->ok()) return Result<BatchReadTask>(item->status());
      if (index == 0) cycle_rows = (*item)->num_rows;
      pending.push_back(std::move((*item)->batch));
    }
    BatchReadTask merged;
    merged.num_rows = cycle_rows;
    merged.batch = [pending = std::move(pending)]() { return MergeReadTasks(pending); };
    return Result<BatchReadTask>(std::move(merged));
  }

 private:
  std::vector<std::unique_ptr<Stream<BatchReadTask>>> streams_;
};

}  // namespace vantri::quarn
