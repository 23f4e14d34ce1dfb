// AddRowAddrExec and AddRowOffsetExec.
#include <algorithm>
#include <utility>

#include "engine/core/batch_ext.h"
#include "engine/core/error.h"
#include "engine/core/row_addr.h"
#include "engine/core/system_fields.h"
#include "engine/dataset/dataset_row_ids.h"
#include "engine/query/row_addr_stream.h"
#include "engine/query/scan_nodes.h"
#include "lib/arrow/array.h"
#include "lib/arrow/builder.h"
#include "lib/base/strings.h"
#include "lib/sql/error.h"
#include "lib/sql/exec/streams.h"

namespace vantri::quarn {

namespace row_addr_exec_detail {

constexpr int64_t kU64Bytes = 8;
constexpr int64_t kArrayOverheadBytes = 96;
constexpr int64_t kMinValidityBytes = 64;

sql::PlanProperties PropertiesOf(const sql::ExecutionPlan& input, bool keep_ordering) {
  sql::PlanProperties properties;
  properties.output_partitions = input.properties().output_partitions;
  properties.bounded = input.properties().bounded;
  if (keep_ordering) properties.ordering = input.properties().ordering;
  return properties;
}

// The `_rowoffset` of every address of `addresses`.
Result<arrow::ArrayPtr> RowOffsets(const arrow::Array& addresses, const FragIdToOffset& map) {
  arrow::PrimitiveView<uint64_t> values(addresses);
  arrow::NumericBuilder<uint64_t> builder(arrow::UInt64());
  std::optional<uint32_t> current;
  const FragmentOffset* entry = nullptr;
  std::vector<uint32_t> deleted;
  size_t next_deleted = 0;
  uint32_t last_offset = 0;
  for (int64_t i = 0; i < values.length(); ++i) {
    if (values.IsNull(i)) {
      builder.AppendNull();
      continue;
    }
    const uint64_t address = values.Value(i);
    const uint32_t fragment_id = RowAddrFragment(address);
    const uint32_t offset = RowAddrOffset(address);
    if (!current.has_value() || *current != fragment_id) {
      auto it = map.find(fragment_id);
      if (it == map.end()) {
        return Error::Internal(StrFormat(
            "A row address referred to a fragment {} that wasn't in the frag_id_to_offset map",
            fragment_id));
      }
      current = fragment_id;
      entry = &it->second;
      deleted = entry->deletions != nullptr ? entry->deletions->ToSortedVector()
                                            : std::vector<uint32_t>();
      next_deleted = 0;
    } else if (offset < last_offset) {
      // The walk only moves forward; a descending address starts it again.
      next_deleted = 0;
    }
    last_offset = offset;
    while (next_deleted < deleted.size() && deleted[next_deleted] < offset) ++next_deleted;
    builder.Append(entry->offset + offset - next_deleted);
  }
  return builder.Finish();
}

}  // namespace row_addr_exec_detail

// ---- AddRowAddrExec ----

AddRowAddrExec::AddRowAddrExec(sql::PlanPtr input, std::shared_ptr<const Dataset> dataset,
                               size_t rowid_pos, size_t rowaddr_pos, arrow::SchemaPtr schema)
    : input_(std::move(input)),
      dataset_(std::move(dataset)),
      rowid_pos_(rowid_pos),
      rowaddr_pos_(rowaddr_pos),
      schema_(std::move(schema)),
      properties_(row_addr_exec_detail::PropertiesOf(*input_, /*keep_ordering=*/false)),
      metrics_(std::make_shared<sql::MetricsSet>()) {}

Result<std::shared_ptr<const AddRowAddrExec>> AddRowAddrExec::TryNew(
    sql::PlanPtr input, std::shared_ptr<const Dataset> dataset, size_t rowaddr_pos) {
  const arrow::Schema& input_schema = *input->schema();
  int rowid_pos = input_schema.GetFieldIndex("_rowid");
  if (rowid_pos < 0) return sql::SqlInternalError("rowid field not found in input schema");
  rowaddr_pos = std::min(rowaddr_pos, static_cast<size_t>(input_schema.num_fields()));
  auto schema = SchemaWithColumnAt(input_schema, rowaddr_pos, SystemFieldRowAddr());
  if (!schema.ok()) return FromArrowError(schema.status());
  return std::make_shared<const AddRowAddrExec>(std::move(input), std::move(dataset),
                                                static_cast<size_t>(rowid_pos), rowaddr_pos,
                                                std::move(*schema));
}

std::string AddRowAddrExec::DebugString() const {
  return StrFormat("AddRowAddrExec { input: {}, dataset: {}, rowid_pos: {}, rowaddr_pos: {} }",
                   input_->Name(), dataset_->uri(), rowid_pos_, rowaddr_pos_);
}

Result<sql::PlanPtr> AddRowAddrExec::WithNewChildren(std::vector<sql::PlanPtr> children) const {
  if (children.size() != 1) {
    return sql::SqlInternalError("AddRowAddrExec: invalid number of children");
  }
  ASSIGN_OR_RETURN(auto node, TryNew(std::move(children[0]), dataset_, rowaddr_pos_));
  return sql::PlanPtr(std::move(node));
}

Result<sql::RecordBatchStreamPtr> AddRowAddrExec::Execute(
    int partition, const sql::TaskContextPtr& context) const {
  return ExecuteAddRowAddr(input_, dataset_, schema_, rowid_pos_, rowaddr_pos_, partition, context,
                           *metrics_);
}

std::optional<std::vector<sql::MetricValue>> AddRowAddrExec::Metrics() const {
  return metrics_->Snapshot();
}

Result<sql::Statistics> AddRowAddrExec::PartitionStatistics(std::optional<int> partition) const {
  ASSIGN_OR_RETURN(sql::Statistics statistics, input_->PartitionStatistics(partition));
  if (statistics.total_bytes.has_value() && statistics.num_rows.has_value()) {
    const auto rows = static_cast<int64_t>(*statistics.num_rows);
    int64_t added =
        rows * row_addr_exec_detail::kU64Bytes + row_addr_exec_detail::kArrayOverheadBytes;
    if (input_->schema()->field(static_cast<int>(rowid_pos_))->nullable()) {
      added += std::max<int64_t>((rows + 7) / 8, row_addr_exec_detail::kMinValidityBytes);
    }
    uint64_t total = *statistics.total_bytes;
    statistics.total_bytes = total > UINT64_MAX - static_cast<uint64_t>(added)
                                 ? UINT64_MAX
                                 : total + static_cast<uint64_t>(added);
  }
  return statistics;
}

// ---- AddRowOffsetExec ----

AddRowOffsetExec::AddRowOffsetExec(sql::PlanPtr input, size_t row_addr_pos,
                                   std::shared_ptr<const FragIdToOffset> frag_id_to_offset,
                                   arrow::SchemaPtr schema)
    : input_(std::move(input)),
      row_addr_pos_(row_addr_pos),
      frag_id_to_offset_(std::move(frag_id_to_offset)),
      schema_(std::move(schema)),
      properties_(row_addr_exec_detail::PropertiesOf(*input_, /*keep_ordering=*/true)) {}

Result<std::shared_ptr<const AddRowOffsetExec>> AddRowOffsetExec::TryNew(
    sql::PlanPtr input, std::shared_ptr<const FragIdToOffset> frag_id_to_offset) {
  const arrow::Schema& input_schema = *input->schema();
  int row_addr_pos = input_schema.GetFieldIndex("_rowaddr");
  if (row_addr_pos < 0) return Error::Internal("Input plan does not have a _rowaddr column");
  if (input_schema.GetFieldIndex("_rowoffset") >= 0) {
    return Error::Internal("Input plan already has a _rowoffset column");
  }
  auto schema = SchemaWithColumn(input_schema, SystemFieldRowOffset());
  if (!schema.ok()) return FromArrowError(schema.status());
  return std::make_shared<const AddRowOffsetExec>(std::move(input),
                                                  static_cast<size_t>(row_addr_pos),
                                                  std::move(frag_id_to_offset), std::move(*schema));
}

std::string AddRowOffsetExec::DebugString() const {
  return StrFormat(
      "AddRowOffsetExec { input: {}, row_addr_pos: {}, frag_id_to_offset: {} fragments }",
      input_->Name(), row_addr_pos_, frag_id_to_offset_->size());
}

Result<sql::PlanPtr> AddRowOffsetExec::WithNewChildren(std::vector<sql::PlanPtr> children) const {
  if (children.size() != 1) {
    return sql::SqlInternalError("AddRowOffsetExec: invalid number of children");
  }
  ASSIGN_OR_RETURN(auto node, TryNew(std::move(children[0]), frag_id_to_offset_));
  return sql::PlanPtr(std::move(node));
}

Result<sql::RecordBatchStreamPtr> AddRowOffsetExec::Execute(
    int partition, const sql::TaskContextPtr& context) const {
  ASSIGN_OR_RETURN(sql::RecordBatchStreamPtr input, input_->Execute(partition, context));
  auto shared_input = std::shared_ptr<arrow::RecordBatchStream>(std::move(input));
  auto map = frag_id_to_offset_;
  auto schema = schema_;
  const size_t pos = row_addr_pos_;
  return sql::MakeFunctionStream(schema_, [shared_input, map, schema, pos]() -> sql::BatchItem {
    sql::BatchItem item = shared_input->Next();
    if (!item.has_value() || !item->ok()) return item;
    const arrow::RecordBatch& batch = ***item;
    const arrow::ArrayPtr& addresses = batch.column(static_cast<int>(pos));
    if (addresses->type()->id() != arrow::Type::kUInt64) {
      return Result<arrow::RecordBatchPtr>(Error::Internal(StrFormat(
          "The _rowaddr column must be UInt64, found {}", addresses->type()->ToString())));
    }
    auto offsets = row_addr_exec_detail::RowOffsets(*addresses, *map);
    if (!offsets.ok()) return Result<arrow::RecordBatchPtr>(offsets.status());
    std::vector<arrow::ArrayPtr> columns = batch.columns();
    columns.push_back(std::move(*offsets));
    auto output = arrow::RecordBatch::Make(schema, std::move(columns), batch.num_rows());
    if (!output.ok()) return Result<arrow::RecordBatchPtr>(FromArrowError(output.status()));
    return output;
  });
}

Result<sql::Statistics> AddRowOffsetExec::PartitionStatistics(std::optional<int> partition) const {
  ASSIGN_OR_RETURN(sql::Statistics statistics, input_->PartitionStatistics(partition));
  if (statistics.total_bytes.has_value() && statistics.num_rows.has_value()) {
    statistics.total_bytes =
        *statistics.total_bytes + *statistics.num_rows * row_addr_exec_detail::kU64Bytes;
  }
  return statistics;
}

}  // namespace vantri::quarn
