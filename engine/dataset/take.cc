#include "engine/dataset/take.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "engine/core/error.h"
#include "engine/core/system_columns.h"
#include "engine/dataset/dataset_row_ids.h"
#include "lib/arrow/buffer.h"
#include "lib/arrow/builder.h"
#include "lib/arrow/compute.h"
#include "lib/base/executor.h"
#include "lib/base/parallel.h"
#include "lib/base/strings.h"

namespace vantri::quarn {
namespace take_detail {

constexpr int kFragmentShift = 32;
constexpr uint64_t kOffsetMask = 0xFFFFFFFFull;

Status ConvertArrow(const Status& status) { return FromArrowError(status); }

uint32_t FragmentOf(uint64_t address) { return static_cast<uint32_t>(address >> kFragmentShift); }
uint32_t OffsetOf(uint64_t address) { return static_cast<uint32_t>(address & kOffsetMask); }

Result<arrow::RecordBatchPtr> EmptyBatch(const arrow::SchemaPtr& schema) {
  arrow::ArrayVector columns;
  for (const arrow::FieldPtr& field : schema->fields()) {
    ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr column, arrow::MakeEmptyArray(field->type()),
                          ConvertArrow);
    columns.push_back(std::move(column));
  }
  return arrow::RecordBatch::MakeUnchecked(schema, std::move(columns), 0);
}

// Appends the non-nullable `_rowaddr` column of `addresses`.
Result<arrow::RecordBatchPtr> WithAddressColumn(const arrow::RecordBatchPtr& batch,
                                                const std::vector<uint64_t>& addresses) {
  if (batch->schema()->GetFieldIndex(kRowAddrColumn) >= 0) {
    return Error::Arrow(StrFormat("Column {} already exists in the batch", kRowAddrColumn));
  }
  arrow::NumericBuilder<uint64_t> builder(arrow::UInt64());
  for (uint64_t address : addresses) builder.Append(address);
  ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr column, builder.Finish(), ConvertArrow);
  arrow::FieldVector fields = batch->schema()->fields();
  arrow::ArrayVector columns = batch->columns();
  fields.push_back(arrow::MakeField(std::string(kRowAddrColumn), arrow::UInt64(), false));
  columns.push_back(std::move(column));
  return arrow::RecordBatch::MakeUnchecked(
      arrow::MakeSchema(std::move(fields), batch->schema()->metadata()), std::move(columns),
      batch->num_rows());
}

Result<arrow::RecordBatchPtr> DropColumn(const arrow::RecordBatchPtr& batch,
                                         std::string_view name) {
  const int index = batch->schema()->GetFieldIndex(name);
  if (index < 0) return batch;
  arrow::FieldVector fields = batch->schema()->fields();
  arrow::ArrayVector columns = batch->columns();
  fields.erase(fields.begin() + index);
  columns.erase(columns.begin() + index);
  return arrow::RecordBatch::MakeUnchecked(
      arrow::MakeSchema(std::move(fields), batch->schema()->metadata()), std::move(columns),
      batch->num_rows());
}

Result<arrow::RecordBatchPtr> Concatenate(const std::vector<arrow::RecordBatchPtr>& batches) {
  if (batches.size() == 1) return batches.front();
  ASSIGN_OR_RETURN_WITH(arrow::RecordBatchPtr joined,
                        arrow::ConcatBatches(batches.front()->schema(), batches), ConvertArrow);
  return joined;
}

struct FragmentTask {
  FileFragment fragment;
  std::vector<uint32_t> offsets;
};

// Runs the fragment reads, at most the store's I/O parallelism at once, and
// returns their batches in task order; the first failure ends the take.
Result<std::vector<arrow::RecordBatchPtr>> RunTasks(const Dataset& dataset,
                                                    const std::vector<FragmentTask>& tasks,
                                                    const Schema& schema, bool with_row_id,
                                                    bool with_row_address) {
  std::vector<arrow::RecordBatchPtr> batches(tasks.size());
  auto run = [&](size_t i) -> Status {
    ASSIGN_OR_RETURN(batches[i], FragmentTakeRows(tasks[i].fragment, tasks[i].offsets, schema,
                                                  with_row_id, with_row_address));
    return Status::OK();
  };
  // A job of the compute pool must not wait on its own pool: read inline.
  if (tasks.size() == 1 || CpuPool().IsCurrent()) {
    for (size_t i = 0; i < tasks.size(); ++i) TRY(run(i));
    return batches;
  }
  ASSIGN_OR_RETURN(uint64_t parallelism, dataset.object_store()->io_parallelism());
  TRY(ParallelFor(CpuPool(), tasks.size(), run,
                  static_cast<size_t>(std::max<uint64_t>(parallelism, 1))));
  return batches;
}

// The take of a non-empty list of resolved addresses, before the trailing
// address column.
Result<arrow::RecordBatchPtr> TakeAddresses(const std::shared_ptr<const Dataset>& dataset,
                                            const TakeProjection& projection,
                                            const std::vector<uint64_t>& addresses) {
  bool sorted = true;
  bool contiguous = true;
  for (size_t i = 1; i < addresses.size(); ++i) {
    if (addresses[i] <= addresses[i - 1]) sorted = false;
    if (addresses[i] != addresses[i - 1] + 1 ||
        FragmentOf(addresses[i]) != FragmentOf(addresses.front())) {
      contiguous = false;
    }
  }
  contiguous = contiguous && sorted;

  if (contiguous) {
    const uint32_t fragment_id = FragmentOf(addresses.front());
    std::optional<FileFragment> fragment = GetFileFragment(dataset, fragment_id);
    if (!fragment.has_value()) {
      return Error::InvalidInputMessage(
          StrFormat("rowaddr start: {} belongs to non-existent fragment: {}", addresses.front(),
                    fragment_id));
    }
    FragmentReadOptions options;
    options.with_row_id = projection.with_row_id;
    options.with_row_address = projection.with_row_addr;
    ASSIGN_OR_RETURN(FragmentReader reader, fragment->Open(projection.schema, options));
    const uint64_t start = OffsetOf(addresses.front());
    const uint64_t end = static_cast<uint64_t>(OffsetOf(addresses.back())) + 1;
    if (end > UINT32_MAX) {
      return Error::InvalidInputMessage(
          StrFormat("Invalid read params {}..{} for fragment with {} addressable rows", start, end,
                    reader.num_physical_rows()));
    }
    return reader.ReadRangeBatch(static_cast<uint32_t>(start), static_cast<uint32_t>(end));
  }

  if (sorted) {
    std::vector<FragmentTask> tasks;
    for (size_t i = 0; i < addresses.size();) {
      const uint32_t fragment_id = FragmentOf(addresses[i]);
      std::optional<FileFragment> fragment = GetFileFragment(dataset, fragment_id);
      if (!fragment.has_value()) {
        return Error::InvalidInputMessage(StrFormat(
            "rowaddr {} belongs to non-existent fragment: {}", addresses[i], fragment_id));
      }
      FragmentTask task{std::move(*fragment), {}};
      for (; i < addresses.size() && FragmentOf(addresses[i]) == fragment_id; ++i) {
        task.offsets.push_back(OffsetOf(addresses[i]));
      }
      tasks.push_back(std::move(task));
    }
    ASSIGN_OR_RETURN(std::vector<arrow::RecordBatchPtr> batches,
                     RunTasks(*dataset, tasks, projection.schema, projection.with_row_id,
                              projection.with_row_addr));
    return Concatenate(batches);
  }

  // Unordered: read each distinct row once, fragments in manifest order, then
  // gather the rows into the caller's order (repeats included).
  std::vector<uint64_t> distinct = addresses;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::map<uint32_t, std::vector<uint32_t>> by_fragment;
  for (uint64_t address : distinct) by_fragment[FragmentOf(address)].push_back(OffsetOf(address));
  std::vector<FragmentTask> tasks;
  for (const Fragment& fragment : dataset->fragments()) {
    if (fragment.id > UINT32_MAX) continue;
    auto it = by_fragment.find(static_cast<uint32_t>(fragment.id));
    if (it == by_fragment.end()) continue;
    tasks.push_back(FragmentTask{FileFragment(dataset, fragment), std::move(it->second)});
    by_fragment.erase(it);
  }
  if (tasks.empty()) {
    // No requested fragment exists: nothing was read, so no row comes back.
    ASSIGN_OR_RETURN(arrow::SchemaPtr schema, projection.OutputSchema());
    return EmptyBatch(schema);
  }
  ASSIGN_OR_RETURN(std::vector<arrow::RecordBatchPtr> batches,
                   RunTasks(*dataset, tasks, projection.schema, projection.with_row_id,
                            /*with_row_address=*/true));
  ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch, Concatenate(batches));
  const arrow::ArrayPtr column = batch->GetColumnByName(kRowAddrColumn);
  if (column == nullptr) return Error::Internal("_rowaddr column not found");
  arrow::PrimitiveView<uint64_t> read_addresses(*column);
  std::unordered_map<uint64_t, uint64_t> first_position;
  first_position.reserve(static_cast<size_t>(read_addresses.length()));
  for (int64_t i = 0; i < read_addresses.length(); ++i) {
    if (read_addresses.IsNull(i)) continue;
    first_position.emplace(read_addresses.Value(i), static_cast<uint64_t>(i));
  }
  arrow::NumericBuilder<uint64_t> indices(arrow::UInt64());
  for (uint64_t address : addresses) {
    auto it = first_position.find(address);
    if (it != first_position.end()) indices.Append(it->second);
  }
  ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr index_array, indices.Finish(), ConvertArrow);
  ASSIGN_OR_RETURN(arrow::ArrayPtr gathered,
                   TakeStructArray(*batch->ToStructArray(), *index_array));
  ASSIGN_OR_RETURN_WITH(arrow::RecordBatchPtr reordered,
                        arrow::RecordBatch::FromStructArray(*gathered, batch->schema()->metadata()),
                        ConvertArrow);
  if (projection.with_row_addr) return reordered;
  return DropColumn(reordered, kRowAddrColumn);
}

// Pulls ranges and takes each one's rows.
class TakeScanStream final : public arrow::RecordBatchStream {
 public:
  TakeScanStream(std::shared_ptr<const Dataset> dataset, std::unique_ptr<Stream<RowRange>> ranges,
                 TakeProjection projection)
      : dataset_(std::move(dataset)),
        ranges_(std::move(ranges)),
        projection_(std::move(projection)) {
    Result<arrow::SchemaPtr> schema = projection_.OutputSchema();
    if (schema.ok()) {
      schema_ = std::move(schema).value();
    } else {
      schema_ = arrow::MakeSchema({});
      schema_error_ = schema.status();
    }
  }

  arrow::SchemaPtr schema() const override { return schema_; }

  std::optional<Result<arrow::RecordBatchPtr>> Next() override {
    std::optional<Result<RowRange>> item = ranges_->Next();
    if (!item) return std::nullopt;
    if (!item->ok()) return Result<arrow::RecordBatchPtr>(item->status());
    if (!schema_error_.ok()) return Result<arrow::RecordBatchPtr>(schema_error_);
    const RowRange range = **item;
    std::vector<uint64_t> offsets;
    if (range.end > range.start) {
      offsets.resize(range.end - range.start);
      std::iota(offsets.begin(), offsets.end(), range.start);
    }
    return TakeByOffsets(dataset_, offsets, projection_);
  }

 private:
  std::shared_ptr<const Dataset> dataset_;
  std::unique_ptr<Stream<RowRange>> ranges_;
  TakeProjection projection_;
  arrow::SchemaPtr schema_;
  Status schema_error_;
};

// `length` validity bits: index k valid when indices[k] is valid and the
// source row it names is valid.
std::shared_ptr<arrow::Buffer> GatherValidity(const arrow::Array& source,
                                              const arrow::Array& indices,
                                              arrow::PrimitiveView<uint64_t>& values,
                                              int64_t* null_count) {
  const int64_t length = indices.length();
  std::shared_ptr<arrow::Buffer> bitmap = arrow::Buffer::Allocate(arrow::bits::BytesFor(length));
  int64_t nulls = 0;
  for (int64_t k = 0; k < length; ++k) {
    const bool valid = indices.IsValid(k) && source.IsValid(static_cast<int64_t>(values.Value(k)));
    if (valid) {
      arrow::bits::Set(bitmap->mutable_data(), k);
    } else {
      ++nulls;
    }
  }
  *null_count = nulls;
  return bitmap;
}

}  // namespace take_detail

Result<arrow::SchemaPtr> TakeProjection::OutputSchema() const {
  ASSIGN_OR_RETURN(arrow::SchemaPtr data, schema.ToArrow());
  if (!with_row_id && !with_row_addr) return data;
  arrow::FieldVector fields = data->fields();
  if (with_row_id) fields.push_back(arrow::MakeField(std::string(kRowIdColumn), arrow::UInt64()));
  if (with_row_addr) {
    fields.push_back(arrow::MakeField(std::string(kRowAddrColumn), arrow::UInt64()));
  }
  return arrow::MakeSchema(std::move(fields), data->metadata());
}

TakeBuilder TakeBuilder::FromIds(std::shared_ptr<const Dataset> dataset, std::vector<uint64_t> ids,
                                 TakeProjection projection) {
  TakeBuilder builder;
  builder.row_ids = std::move(ids);
  builder.dataset = std::move(dataset);
  builder.projection = std::move(projection);
  return builder;
}

TakeBuilder TakeBuilder::FromAddresses(std::shared_ptr<const Dataset> dataset,
                                       std::vector<uint64_t> addresses, TakeProjection projection) {
  TakeBuilder builder;
  builder.row_addrs = std::move(addresses);
  builder.dataset = std::move(dataset);
  builder.projection = std::move(projection);
  return builder;
}

Result<arrow::RecordBatchPtr> TakeBuilder::Execute() {
  ASSIGN_OR_RETURN(arrow::SchemaPtr output, projection.OutputSchema());
  const size_t requested = row_ids ? row_ids->size() : (row_addrs ? row_addrs->size() : 0);
  if (requested == 0) return take_detail::EmptyBatch(output);
  if (!row_addrs) {
    ASSIGN_OR_RETURN(std::shared_ptr<const RowIdIndex> index, GetRowIdIndex(*dataset));
    std::vector<uint64_t> resolved;
    if (index) {
      resolved.reserve(row_ids->size());
      for (uint64_t id : *row_ids) {
        if (std::optional<uint64_t> address = index->Get(id)) resolved.push_back(*address);
      }
    } else {
      resolved = *row_ids;
    }
    row_addrs = std::move(resolved);
  }
  const std::vector<uint64_t>& addresses = *row_addrs;
  if (addresses.empty()) {
    ASSIGN_OR_RETURN(arrow::RecordBatchPtr empty, take_detail::EmptyBatch(output));
    if (!with_row_address) return empty;
    return take_detail::WithAddressColumn(empty, addresses);
  }
  ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch,
                   take_detail::TakeAddresses(dataset, projection, addresses));
  if (!with_row_address) return batch;
  if (batch->num_rows() != static_cast<int64_t>(addresses.size())) {
    return Error::NotSupported(TextError::Box(StrFormat(
        "Expected {} rows, got {}.  A take operation that includes row addresses must not target "
        "deleted rows.",
        addresses.size(), batch->num_rows())));
  }
  return take_detail::WithAddressColumn(batch, addresses);
}

Result<arrow::RecordBatchPtr> FragmentTakeRows(const FileFragment& fragment,
                                               const std::vector<uint32_t>& offsets,
                                               const Schema& schema, bool with_row_id,
                                               bool with_row_address) {
  FragmentReadOptions options;
  options.with_row_id = with_row_id;
  options.with_row_address = with_row_address;
  ASSIGN_OR_RETURN(FragmentReader reader, fragment.Open(schema, options));
  bool consecutive = offsets.size() >= 2;
  for (size_t i = 1; consecutive && i < offsets.size(); ++i) {
    consecutive = offsets[i] == offsets[i - 1] + 1;
  }
  if (consecutive) return reader.ReadRangeBatch(offsets.front(), offsets.back() + 1);
  return reader.TakeBatch(offsets);
}

Result<std::vector<uint64_t>> OffsetsToRowAddresses(const Dataset& dataset,
                                                    const std::vector<uint64_t>& offsets) {
  auto shared = std::make_shared<const Dataset>(dataset);
  std::vector<size_t> order(offsets.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return offsets[a] < offsets[b]; });
  std::vector<uint64_t> addresses(offsets.size(), kNoRowAddress);
  const std::vector<Fragment>& fragments = dataset.fragments();
  size_t next_fragment = 0;
  std::optional<FileFragment> current;
  std::optional<LiveRowOffsetMapper> mapper;
  uint64_t start = 0;
  uint64_t live = 0;
  auto advance = [&]() -> Result<bool> {
    if (next_fragment >= fragments.size()) return false;
    current.emplace(shared, fragments[next_fragment++]);
    ASSIGN_OR_RETURN(live, current->CountRows());
    ASSIGN_OR_RETURN(std::shared_ptr<const DeletionVector> deletions, current->GetDeletionVector());
    mapper.reset();
    if (deletions) mapper.emplace(std::move(deletions));
    return true;
  };
  ASSIGN_OR_RETURN(bool have, advance());
  for (size_t position : order) {
    const uint64_t offset = offsets[position];
    while (have && offset >= start + live) {
      start += live;
      ASSIGN_OR_RETURN(have, advance());
    }
    if (!have) break;
    auto local = static_cast<uint32_t>(offset - start);
    if (mapper.has_value()) local = mapper->PhysicalOffset(local);
    addresses[position] = (current->id() << take_detail::kFragmentShift) | local;
  }
  return addresses;
}

Result<arrow::RecordBatchPtr> TakeByOffsets(std::shared_ptr<const Dataset> dataset,
                                            const std::vector<uint64_t>& offsets,
                                            const TakeProjection& projection) {
  ASSIGN_OR_RETURN(arrow::SchemaPtr output, projection.OutputSchema());
  if (offsets.empty()) return take_detail::EmptyBatch(output);
  ASSIGN_OR_RETURN(std::vector<uint64_t> addresses, OffsetsToRowAddresses(*dataset, offsets));
  TakeBuilder builder =
      TakeBuilder::FromAddresses(std::move(dataset), std::move(addresses), projection);
  return builder.Execute();
}

std::unique_ptr<arrow::RecordBatchStream> TakeScan(std::shared_ptr<const Dataset> dataset,
                                                   std::unique_ptr<Stream<RowRange>> ranges,
                                                   TakeProjection projection,
                                                   uint32_t batch_readahead) {
  // Ranges are taken one at a time, in order, which stays within any
  // read-ahead bound.
  (void)batch_readahead;
  return std::make_unique<take_detail::TakeScanStream>(std::move(dataset), std::move(ranges),
                                                       std::move(projection));
}

Result<arrow::ArrayPtr> TakeStructArray(const arrow::Array& struct_array,
                                        const arrow::Array& indices) {
  if (struct_array.type_id() != arrow::Type::kStruct) {
    return Error::Internal("TakeStructArray: not a struct array");
  }
  if (indices.type_id() != arrow::Type::kUInt64) {
    return Error::Internal("TakeStructArray: indices are not UInt64");
  }
  arrow::PrimitiveView<uint64_t> values(indices);
  for (int64_t k = 0; k < indices.length(); ++k) {
    if (indices.IsValid(k) && values.Value(k) >= static_cast<uint64_t>(struct_array.length())) {
      return Error::Arrow(StrFormat("Take index {} is out of bounds for an array of length {}",
                                    values.Value(k), struct_array.length()));
    }
  }
  arrow::ArrayVector children;
  for (int i = 0; i < struct_array.num_children(); ++i) {
    arrow::ArrayPtr child = struct_array.field(i);
    arrow::ArrayPtr taken;
    if (child->type_id() == arrow::Type::kStruct) {
      ASSIGN_OR_RETURN(taken, TakeStructArray(*child, indices));
    } else {
      ASSIGN_OR_RETURN_WITH(taken, arrow::Take(*child, indices), take_detail::ConvertArrow);
    }
    children.push_back(std::move(taken));
  }
  std::shared_ptr<arrow::Buffer> validity;
  int64_t null_count = 0;
  if (struct_array.validity() != nullptr) {
    validity = take_detail::GatherValidity(struct_array, indices, values, &null_count);
  }
  return arrow::Array::MakeUnchecked(struct_array.type(), indices.length(), {std::move(validity)},
                                     std::move(children), nullptr, 0, null_count);
}

}  // namespace vantri::quarn
