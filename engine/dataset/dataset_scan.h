// `DatasetRecordBatchStream`: the stream a scan of a dataset hands its caller.
// It passes the batches of the executed plan on unchanged and turns the query
// engine's errors into engine errors.
//
// Thread safety: pulled by one consumer at a time, like any stream.
#pragma once

#include <memory>
#include <optional>

#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"

namespace vantri::quarn {

class DatasetRecordBatchStream final : public arrow::RecordBatchStream {
 public:
  explicit DatasetRecordBatchStream(std::unique_ptr<arrow::RecordBatchStream> inner)
      : inner_(std::move(inner)) {}

  arrow::SchemaPtr schema() const override { return inner_->schema(); }
  // The inner stream's next item; an error item becomes the engine error and
  // does not end the stream.
  std::optional<Result<arrow::RecordBatchPtr>> Next() override;

 private:
  std::unique_ptr<arrow::RecordBatchStream> inner_;
};

}  // namespace vantri::quarn
