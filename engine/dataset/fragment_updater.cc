#include "engine/dataset/fragment_updater.h"

#include <algorithm>
#include <utility>

#include "engine/core/error.h"
#include "engine/dataset/scan_defaults.h"
#include "engine/encoding/version.h"
#include "lib/arrow/builder.h"
#include "lib/arrow/compute.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

DeletionRestorer::DeletionRestorer(std::vector<uint32_t> deleted_rows,
                                   std::optional<uint32_t> batch_size)
    : batch_size_(batch_size), deleted_(std::move(deleted_rows)) {
  std::sort(deleted_.begin(), deleted_.end());
  deleted_.erase(std::unique(deleted_.begin(), deleted_.end()), deleted_.end());
}

Result<arrow::RecordBatchPtr> DeletionRestorer::Restore(const arrow::RecordBatchPtr& batch,
                                                        SourceLocation location) {
  // 64-bit arithmetic: a fragment's offsets fit 32 bits, their sums need not.
  uint64_t rows = static_cast<uint64_t>(batch->num_rows());
  uint64_t end = uint64_t{current_row_} + rows;
  std::vector<uint64_t> positions;
  while (next_deleted_ < deleted_.size()) {
    uint64_t deleted = deleted_[next_deleted_];
    if (deleted > end) break;
    if (deleted == end && batch_size_.has_value() && *batch_size_ == rows) break;
    positions.push_back(deleted - current_row_);
    ++rows;
    ++end;
    ++next_deleted_;
  }

  arrow::RecordBatchPtr restored = batch;
  if (!positions.empty()) {
    if (batch->num_rows() == 0) {
      return Error::NotSupported(
          TextError::Box(
              "Missing too many rows in merge, run compaction to materialize deletions first"),
          location);
    }
    arrow::NumericBuilder<uint32_t> indices(arrow::UInt32());
    uint32_t source = 0;
    size_t next_position = 0;
    for (uint64_t out = 0; out < rows; ++out) {
      if (next_position < positions.size() && positions[next_position] == out) {
        indices.Append(0);
        ++next_position;
      } else {
        indices.Append(source++);
      }
    }
    Result<arrow::ArrayPtr> selection = indices.Finish();
    if (!selection.ok()) return FromArrowError(selection.status(), location);
    arrow::ArrayVector columns;
    columns.reserve(static_cast<size_t>(batch->num_columns()));
    for (int i = 0; i < batch->num_columns(); ++i) {
      Result<arrow::ArrayPtr> gathered =
          arrow::Take(*batch->columns()[static_cast<size_t>(i)], **selection);
      if (!gathered.ok()) {
        return Error::Arrow(StrFormat("Failed to add blanks: {}", gathered.status().ToString()),
                            location);
      }
      columns.push_back(*std::move(gathered));
    }
    Result<arrow::RecordBatchPtr> made =
        arrow::RecordBatch::Make(batch->schema(), std::move(columns), static_cast<int64_t>(rows));
    if (!made.ok()) return FromArrowError(made.status(), location);
    restored = *std::move(made);
  }

  if (batch_size_.has_value() && rows != *batch_size_ && next_deleted_ < deleted_.size()) {
    return Error::Internal(
        StrFormat("Fragment Updater: batch size mismatch: {} != {}", rows, *batch_size_), location);
  }
  current_row_ = static_cast<uint32_t>(std::min<uint64_t>(end, UINT32_MAX));
  return restored;
}

// ---- Updater ----

namespace fragment_updater_detail {

constexpr const char* kBatchSizeVariable = "QUARN_DEFAULT_BATCH_SIZE";
constexpr std::string_view kBatchSizeDefaultText = "8192";

uint32_t DefaultReadBatchSize() {
  static const std::optional<uint64_t> from_env =
      ReadUnsignedEnv(kBatchSizeVariable, UINT32_MAX, kBatchSizeDefaultText);
  return from_env.has_value() ? static_cast<uint32_t>(*from_env) : kDefaultUpdaterBatchSize;
}

}  // namespace fragment_updater_detail

Updater::Updater(FileFragment fragment, std::unique_ptr<BatchReadTaskStream> input,
                 DeletionRestorer restorer, std::optional<UpdaterSchemas> schemas)
    : fragment_(std::move(fragment)), input_(std::move(input)), restorer_(std::move(restorer)) {
  if (schemas.has_value()) {
    write_schema_ = std::move(schemas->write_schema);
    final_schema_ = std::move(schemas->final_schema);
  }
}

Updater::Updater(Updater&&) noexcept = default;
Updater& Updater::operator=(Updater&&) noexcept = default;
Updater::~Updater() = default;

Result<Updater> Updater::TryNew(FileFragment fragment, const FragmentReader& reader,
                                std::shared_ptr<const DeletionVector> deletions,
                                std::optional<UpdaterSchemas> schemas,
                                std::optional<uint32_t> batch_size) {
  // Readers of the older file format, whose batches are fixed by the file,
  // are refused when the fragment opens; reads here are never fixed-size.
  uint32_t read_batch_size = batch_size.value_or(fragment_updater_detail::DefaultReadBatchSize());
  // The reader requires at least one row per batch.
  read_batch_size = std::max<uint32_t>(read_batch_size, 1);
  ASSIGN_OR_RETURN(std::unique_ptr<BatchReadTaskStream> input, reader.ReadAll(read_batch_size));
  std::vector<uint32_t> deleted =
      deletions != nullptr ? deletions->ToSortedVector() : std::vector<uint32_t>();
  return Updater(std::move(fragment), std::move(input),
                 DeletionRestorer(std::move(deleted), std::nullopt), std::move(schemas));
}

Result<arrow::RecordBatchPtr> Updater::Next() {
  while (!finished_) {
    std::optional<Result<BatchReadTask>> task = input_->Next();
    if (!task.has_value()) {
      if (restorer_.has_pending()) {
        return Error::NotSupported(TextError::Box(
            "Missing too many rows in merge, run compaction to materialize deletions first"));
      }
      finished_ = true;
      last_input_ = nullptr;
      break;
    }
    if (!task->ok()) return task->status();
    ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch, (*task)->batch());
    // A read batch whose rows are all deleted comes back empty; handing it
    // out would ask the caller for no values at deleted positions, which the
    // restore step cannot place. Its deleted rows join the batches around it.
    if (batch->num_rows() == 0 && !restorer_.batch_size().has_value()) continue;
    last_input_ = std::move(batch);
    return last_input_;
  }
  return arrow::RecordBatchPtr();
}

Status Updater::OpenWriter(const arrow::Schema& batch_schema) {
  const Dataset& dataset = *fragment_.dataset();
  if (!write_schema_.has_value()) {
    ASSIGN_OR_RETURN(Schema merged, dataset.schema().Merge(batch_schema));
    // Ids of dropped columns may still be named by data files: start above
    // every id the manifest uses anywhere.
    merged.AssignMissingFieldIds(dataset.manifest()->MaxFieldId());
    TRY(merged.Validate());
    ASSIGN_OR_RETURN(Schema projected, merged.ProjectByArrowSchema(batch_schema));
    final_schema_ = std::move(merged);
    write_schema_ = std::move(projected);
  }
  ASSIGN_OR_RETURN(QuarnFileVersion version,
                   FileVersionFromStr(dataset.manifest()->data_storage_format.version));
  ASSIGN_OR_RETURN(writer_, OpenDataFile(*dataset.object_store(), *write_schema_, dataset.base(),
                                         version, /*add_data_dir=*/true, std::nullopt));
  return Status::OK();
}

Status Updater::Update(const arrow::RecordBatchPtr& batch) {
  if (last_input_ == nullptr) {
    return Error::InvalidInputMessage("Fragment Updater: no input data is available before update");
  }
  if (batch->num_rows() != last_input_->num_rows()) {
    return Error::InvalidInputMessage(
        StrFormat("Fragment Updater: new batch has different size with the source batch: {} != {}",
                  last_input_->num_rows(), batch->num_rows()));
  }
  ASSIGN_OR_RETURN(arrow::RecordBatchPtr restored, restorer_.Restore(batch));
  if (writer_ == nullptr) TRY(OpenWriter(*batch->schema()));
  return writer_->Write({std::move(restored)});
}

Result<Fragment> Updater::Finish() {
  Fragment fragment = fragment_.metadata();
  if (writer_ == nullptr) return fragment;
  std::unique_ptr<DataFileSink> writer = std::move(writer_);
  ASSIGN_OR_RETURN(auto finished, writer->Finish());
  fragment.files.push_back(std::move(finished.second));
  return fragment;
}

Result<Updater> MakeFragmentUpdater(const FileFragment& fragment,
                                    const std::optional<std::vector<std::string>>& columns,
                                    std::optional<UpdaterSchemas> schemas,
                                    std::optional<uint32_t> batch_size) {
  if (fragment.dataset() == nullptr) {
    return Error::Internal(StrFormat(
        "Fragment {} was opened without its dataset and cannot be updated", fragment.id()));
  }
  Schema schema = fragment.dataset()->schema();
  FragmentReadOptions options;
  if (columns.has_value()) {
    std::vector<std::string> kept;
    for (const std::string& column : *columns) {
      if (column == "_rowid") {
        options.with_row_id = true;
      } else if (column == "_rowaddr") {
        options.with_row_address = true;
      } else {
        kept.push_back(column);
      }
    }
    ASSIGN_OR_RETURN(schema, schema.Project(kept));
  }
  if (!options.with_row_id && schema.fields.empty()) options.with_row_address = true;
  ASSIGN_OR_RETURN(FragmentReader reader, fragment.Open(schema, options));
  ASSIGN_OR_RETURN(std::shared_ptr<const DeletionVector> deletions, fragment.GetDeletionVector());
  return Updater::TryNew(fragment, reader, std::move(deletions), std::move(schemas), batch_size);
}

}  // namespace vantri::quarn
