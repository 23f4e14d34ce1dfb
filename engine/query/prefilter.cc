#include "engine/query/prefilter.h"

#include <optional>
#include <string>
#include <utility>

#include "engine/core/error.h"
#include "engine/core/system_columns.h"
#include "engine/query/filtered_read.h"
#include "lib/arrow/array.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace query_prefilter_detail {

// The stream is shared so the loader (a copyable function) can own it.
using SharedStream = std::shared_ptr<arrow::RecordBatchStream>;

Result<RowAddrMask> CollectRowIds(const SharedStream& stream) {
  RowAddrTreeMap allowed;
  while (std::optional<Result<arrow::RecordBatchPtr>> item = stream->Next()) {
    if (!item->ok()) return FromQueryEngineError(item->status());
    const arrow::RecordBatch& batch = ***item;
    arrow::ArrayPtr column = batch.GetColumnByName(kRowIdColumn);
    if (column == nullptr || column->type()->id() != arrow::Type::kUInt64) {
      return Error::Internal("row id column in input batch had incorrect type");
    }
    arrow::PrimitiveView<uint64_t> ids(*column);
    for (int64_t i = 0; i < ids.length(); ++i) {
      if (!ids.IsNull(i)) allowed.Insert(ids.Value(i));
    }
  }
  return RowAddrMask::AllowList(std::move(allowed));
}

Result<RowAddrMask> ReadIndexSelection(const SharedStream& stream) {
  std::optional<RowAddrMask> selection;
  while (std::optional<Result<arrow::RecordBatchPtr>> item = stream->Next()) {
    if (!item->ok()) return FromQueryEngineError(item->status());
    const arrow::RecordBatch& batch = ***item;
    arrow::ArrayPtr result = batch.GetColumnByName("result");
    if (result == nullptr || result->type()->id() != arrow::Type::kBinary) {
      return Error::Internal(StrFormat(
          "Expected selection vector input to yield binary arrays but got {}",
          result == nullptr ? std::string("no result column") : result->type()->ToString()));
    }
    ASSIGN_OR_RETURN(EvaluatedIndex evaluated, EvaluatedIndex::FromBatch(batch));
    selection = selection.has_value() ? selection->And(evaluated.mask) : evaluated.mask;
  }
  // An index query that yields nothing selects nothing.
  if (!selection.has_value()) return RowAddrMask::AllowList(RowAddrTreeMap());
  return std::move(*selection);
}

}  // namespace query_prefilter_detail

Result<std::shared_ptr<DatasetPrefilter>> BuildPrefilter(
    const sql::TaskContextPtr& context, int partition, const PrefilterInput& input,
    std::shared_ptr<const Dataset> dataset, const std::vector<IndexMetadata>& indices) {
  namespace d = query_prefilter_detail;
  std::optional<RowSelectionLoader> loader;
  if (input.kind != PrefilterInput::Kind::kNone) {
    if (input.plan == nullptr) return Error::Internal("prefilter input has no plan");
    ASSIGN_OR_RETURN_WITH(sql::RecordBatchStreamPtr executed,
                          input.plan->Execute(partition, context),
                          [](const Status& s) { return FromQueryEngineError(s); });
    d::SharedStream stream(std::move(executed));
    if (input.kind == PrefilterInput::Kind::kFilteredRowIds) {
      loader = [stream]() { return d::CollectRowIds(stream); };
    } else {
      loader = [stream]() { return d::ReadIndexSelection(stream); };
    }
  }
  return DatasetPrefilter::Create(std::move(dataset), indices, std::move(loader));
}

}  // namespace vantri::quarn
