// Tables written through the real insert path, for the write-path tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/dataset/dataset.h"
#include "engine/dataset/insert.h"
#include "lib/arrow/builder.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/stream.h"

namespace vantri::quarn::write_testing {

// Streams one batch once.
class SingleBatchStream final : public Stream<arrow::RecordBatchPtr> {
 public:
  explicit SingleBatchStream(arrow::RecordBatchPtr batch) : batch_(std::move(batch)) {}
  std::optional<Result<arrow::RecordBatchPtr>> Next() override {
    if (batch_ == nullptr) return std::nullopt;
    return Result<arrow::RecordBatchPtr>(std::exchange(batch_, nullptr));
  }

 private:
  arrow::RecordBatchPtr batch_;
};

// Int32 columns, not null, all of one length.
inline arrow::RecordBatchPtr Int32Batch(
    const std::vector<std::pair<std::string, std::vector<int32_t>>>& columns) {
  arrow::FieldVector fields;
  std::vector<arrow::ArrayPtr> arrays;
  int64_t rows = 0;
  for (const auto& [name, values] : columns) {
    arrow::NumericBuilder<int32_t> b(arrow::Int32());
    for (int32_t v : values) b.Append(v);
    fields.push_back(arrow::MakeField(name, arrow::Int32(), /*nullable=*/false));
    arrays.push_back(b.Finish().value());
    rows = static_cast<int64_t>(values.size());
  }
  return arrow::RecordBatch::MakeUnchecked(std::make_shared<arrow::Schema>(fields),
                                           std::move(arrays), rows);
}

// Writes `batch` to `uri` in `mode`, `rows_per_file` rows per fragment.
inline Result<Dataset> WriteBatch(const std::string& uri, arrow::RecordBatchPtr batch,
                                  uint64_t rows_per_file,
                                  DatasetWriteMode mode = DatasetWriteMode::kCreate,
                                  bool stable_row_ids = false) {
  WriteParams params;
  params.mode = mode;
  params.enable_stable_row_ids = stable_row_ids;
  params.max_rows_per_file = rows_per_file;
  arrow::SchemaPtr schema = batch->schema();
  SingleBatchStream data(std::move(batch));
  return InsertBatches(uri, data, schema, params);
}

// A table of columns "id" = 0..rows-1 and "v" = 10 × id.
inline Result<Dataset> WriteIdTable(const std::string& uri, int32_t rows, uint64_t rows_per_file,
                                    bool stable_row_ids = false) {
  std::vector<int32_t> ids, values;
  for (int32_t i = 0; i < rows; ++i) {
    ids.push_back(i);
    values.push_back(10 * i);
  }
  return WriteBatch(uri, Int32Batch({{"id", ids}, {"v", values}}), rows_per_file,
                    DatasetWriteMode::kCreate, stable_row_ids);
}

}  // namespace vantri::quarn::write_testing
