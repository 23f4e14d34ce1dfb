#include "engine/dataset/row_id_capture.h"

#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/core/system_columns.h"
#include "lib/arrow/array.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace row_id_capture_detail {

class CaptureStream final : public arrow::RecordBatchStream {
 public:
  CaptureStream(std::unique_ptr<arrow::RecordBatchStream> input, int row_id_index,
                std::vector<int> projection, arrow::SchemaPtr schema, CapturedRowIds ids,
                Promise<CapturedRowIds> promise)
      : input_(std::move(input)),
        row_id_index_(row_id_index),
        projection_(std::move(projection)),
        schema_(std::move(schema)),
        ids_(std::move(ids)),
        promise_(std::move(promise)) {}

  arrow::SchemaPtr schema() const override { return schema_; }

  std::optional<Result<arrow::RecordBatchPtr>> Next() override {
    if (done_) return std::nullopt;
    std::optional<Result<arrow::RecordBatchPtr>> item = input_->Next();
    if (!item.has_value()) {
      done_ = true;
      promise_.Set(Result<CapturedRowIds>(std::move(ids_)));
      return std::nullopt;
    }
    if (!item->ok()) return item;
    return Capture(***item);
  }

 private:
  Result<arrow::RecordBatchPtr> Capture(const arrow::RecordBatch& batch) {
    const arrow::ArrayPtr& column = batch.column(row_id_index_);
    if (column->type()->id() != arrow::Type::kUInt64) {
      return Error::Internal(
          StrFormat("Row ids had an unexpected type: {}", column->type()->ToString()));
    }
    arrow::PrimitiveView<uint64_t> view(*column);
    std::vector<uint64_t> ids;
    ids.reserve(static_cast<size_t>(view.length()));
    for (int64_t i = 0; i < view.length(); ++i) ids.push_back(view.Value(i));
    TRY(ids_.Capture(ids));
    arrow::ArrayVector columns;
    for (int position : projection_) columns.push_back(batch.column(position));
    return arrow::RecordBatch::MakeUnchecked(schema_, std::move(columns), batch.num_rows());
  }

  std::unique_ptr<arrow::RecordBatchStream> input_;
  int row_id_index_;
  std::vector<int> projection_;
  arrow::SchemaPtr schema_;
  CapturedRowIds ids_;
  Promise<CapturedRowIds> promise_;
  bool done_ = false;
};

}  // namespace row_id_capture_detail

Result<RowIdCapture> MakeRowIdCaptureStream(std::unique_ptr<arrow::RecordBatchStream> input,
                                            bool stable_row_ids) {
  const arrow::SchemaPtr input_schema = input->schema();
  const int row_id_index = input_schema->GetFieldIndex(kRowIdColumn);
  if (row_id_index < 0) return Error::Internal("Received a batch without row ids");
  std::vector<int> projection;
  arrow::FieldVector fields;
  for (int i = 0; i < input_schema->num_fields(); ++i) {
    if (i == row_id_index) continue;
    projection.push_back(i);
    fields.push_back(input_schema->field(i));
  }
  arrow::SchemaPtr schema = arrow::MakeSchema(std::move(fields), input_schema->metadata());
  Promise<CapturedRowIds> promise;
  RowIdCapture capture;
  capture.captured = promise.GetFuture();
  capture.stream = std::make_unique<row_id_capture_detail::CaptureStream>(
      std::move(input), row_id_index, std::move(projection), std::move(schema),
      stable_row_ids ? CapturedRowIds::SequenceStyle() : CapturedRowIds::AddressStyle(),
      std::move(promise));
  return capture;
}

Result<RowAddrTreeMap> RowIdsToAddresses(const CapturedRowIds& captured, const RowIdIndex* index) {
  if (captured.is_address_style()) return captured.addresses();
  RowAddrTreeMap addresses;
  if (index == nullptr) return Error::Internal("RowIdIndex required for sequence style row ids");
  for (uint64_t id : captured.Values()) {
    std::optional<uint64_t> address = index->Get(id);
    if (!address.has_value()) return Error::Internal("row id missing from index");
    addresses.Insert(*address);
  }
  return addresses;
}

WriteParams WriteParamsWithStorageVersion(QuarnFileVersion version) {
  WriteParams params;
  params.data_storage_version = version;
  return params;
}

}  // namespace vantri::quarn
