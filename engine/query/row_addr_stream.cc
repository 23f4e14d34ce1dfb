#include "engine/query/row_addr_stream.h"

#include <utility>
#include <vector>

#include "engine/core/error.h"
#include "engine/dataset/dataset_row_ids.h"
#include "lib/arrow/array.h"
#include "lib/arrow/builder.h"
#include "lib/base/strings.h"
#include "lib/sql/error.h"
#include "lib/sql/exec/streams.h"

namespace vantri::quarn {
namespace row_addr_stream_detail {

// True when the column has a validity bitmap holding at least one null.
bool HasNulls(const arrow::Array& column) { return column.null_count() > 0; }

Result<arrow::RecordBatchPtr> MapBatch(const arrow::RecordBatch& batch,
                                       const RowIdIndexPrerequisite& prerequisite,
                                       const arrow::SchemaPtr& output_schema, size_t rowid_pos,
                                       size_t rowaddr_pos) {
  TRY(prerequisite.WaitReady());
  std::shared_ptr<const RowIdIndex> index = prerequisite.ReadyValue();
  const arrow::ArrayPtr& row_ids = batch.column(static_cast<int>(rowid_pos));
  if (row_ids->type()->id() != arrow::Type::kUInt64) {
    return sql::SqlInternalError("AddRowAddrExec: rowid column is not a UInt64Array");
  }
  // Row ids that are addresses already: share the column, no per-row work.
  arrow::ArrayPtr addresses = row_ids;
  if (index != nullptr) {
    arrow::PrimitiveView<uint64_t> ids(*row_ids);
    const bool nullable = HasNulls(*row_ids);
    arrow::NumericBuilder<uint64_t> builder(arrow::UInt64());
    builder.Reserve(ids.length());
    for (int64_t i = 0; i < ids.length(); ++i) {
      if (nullable && ids.IsNull(i)) {
        builder.AppendNull();
        continue;
      }
      std::optional<uint64_t> address = index->Get(ids.Value(i));
      if (!address.has_value()) {
        return sql::SqlInternalError(
            StrFormat("AddRowAddrExec: rowid not found in index: {}", ids.Value(i)));
      }
      builder.Append(*address);
    }
    ASSIGN_OR_RETURN(addresses, builder.Finish());
  }
  std::vector<arrow::ArrayPtr> columns = batch.columns();
  columns.insert(columns.begin() + static_cast<std::ptrdiff_t>(rowaddr_pos), std::move(addresses));
  return arrow::RecordBatch::Make(output_schema, std::move(columns), batch.num_rows());
}

}  // namespace row_addr_stream_detail

std::shared_ptr<RowIdIndexPrerequisite> StartRowIdIndexLoad(
    std::shared_ptr<const Dataset> dataset) {
  return RowIdIndexPrerequisite::Start(
      [dataset = std::move(dataset)]() { return GetRowIdIndex(*dataset); });
}

sql::RecordBatchStreamPtr MakeAddRowAddrStream(sql::RecordBatchStreamPtr input,
                                               std::shared_ptr<RowIdIndexPrerequisite> index,
                                               arrow::SchemaPtr output_schema, size_t rowid_pos,
                                               size_t rowaddr_pos) {
  auto shared_input = std::shared_ptr<arrow::RecordBatchStream>(std::move(input));
  auto next = [shared_input, index, output_schema, rowid_pos, rowaddr_pos]() -> sql::BatchItem {
    sql::BatchItem item = shared_input->Next();
    if (!item.has_value() || !item->ok()) return item;
    return row_addr_stream_detail::MapBatch(***item, *index, output_schema, rowid_pos, rowaddr_pos);
  };
  return sql::MakeFunctionStream(std::move(output_schema), std::move(next),
                                 /*end_at_error=*/false);
}

Result<sql::RecordBatchStreamPtr> ExecuteAddRowAddr(
    const sql::PlanPtr& input, std::shared_ptr<const Dataset> dataset,
    arrow::SchemaPtr output_schema, size_t rowid_pos, size_t rowaddr_pos, int partition,
    const sql::TaskContextPtr& context, sql::MetricsSet& metrics) {
  // Started before the input so that the load overlaps the input's first reads.
  std::shared_ptr<RowIdIndexPrerequisite> index = StartRowIdIndexLoad(std::move(dataset));
  ASSIGN_OR_RETURN(sql::RecordBatchStreamPtr stream, input->Execute(partition, context));
  sql::RecordBatchStreamPtr mapped = MakeAddRowAddrStream(std::move(stream), std::move(index),
                                                          output_schema, rowid_pos, rowaddr_pos);
  return sql::RecordBatchStreamPtr(std::make_unique<sql::InstrumentedBatchStream>(
      std::move(output_schema), std::move(mapped), partition, metrics));
}

}  // namespace vantri::quarn
