#include "engine/dataset/dataset_scan.h"

#include "engine/core/error.h"

namespace vantri::quarn {

std::optional<Result<arrow::RecordBatchPtr>> DatasetRecordBatchStream::Next() {
  std::optional<Result<arrow::RecordBatchPtr>> item = inner_->Next();
  if (!item || item->ok()) return item;
  return Result<arrow::RecordBatchPtr>(FromQueryEngineError(item->status()));
}

}  // namespace vantri::quarn
