#include "engine/dataset/dataset_take.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <utility>

#include "engine/core/error.h"
#include "engine/core/system_columns.h"
#include "engine/dataset/dataset_row_ids.h"
#include "engine/dataset/dataset_scan.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace dataset_take_detail {

constexpr int kFragmentShift = 32;

// The requested column names in order, when they differ from the order a
// take produces (data fields, then `_rowid`, then `_rowaddr`); empty when
// the take's order is already right.
std::vector<std::string> RequestedOrder(const Schema& requested, const TakeProjection& take) {
  std::vector<std::string> produced;
  for (const Field& field : take.schema.fields) produced.push_back(field.name);
  if (take.with_row_id) produced.emplace_back(kRowIdColumn);
  if (take.with_row_addr) produced.emplace_back(kRowAddrColumn);
  std::vector<std::string> wanted;
  for (const Field& field : requested.fields) wanted.push_back(field.name);
  if (wanted == produced) return {};
  return wanted;
}

Result<arrow::SchemaPtr> ReorderSchema(const arrow::SchemaPtr& schema,
                                       const std::vector<std::string>& order,
                                       std::vector<int>* positions) {
  arrow::FieldVector fields;
  for (const std::string& name : order) {
    const int index = schema->GetFieldIndex(name);
    if (index < 0) return Error::Internal(StrFormat("take produced no column {}", name));
    positions->push_back(index);
    fields.push_back(schema->field(index));
  }
  return arrow::MakeSchema(std::move(fields), schema->metadata());
}

Result<arrow::RecordBatchPtr> Reorder(const arrow::RecordBatchPtr& batch,
                                      const std::vector<std::string>& order) {
  if (order.empty()) return batch;
  std::vector<int> positions;
  ASSIGN_OR_RETURN(arrow::SchemaPtr schema, ReorderSchema(batch->schema(), order, &positions));
  arrow::ArrayVector columns;
  for (int position : positions) columns.push_back(batch->column(position));
  return arrow::RecordBatch::MakeUnchecked(std::move(schema), std::move(columns),
                                           batch->num_rows());
}

// The batches of `inner` with their columns put into `order`.
class ReorderStream final : public arrow::RecordBatchStream {
 public:
  ReorderStream(std::unique_ptr<arrow::RecordBatchStream> inner, arrow::SchemaPtr schema,
                std::vector<std::string> order)
      : inner_(std::move(inner)), schema_(std::move(schema)), order_(std::move(order)) {}
  arrow::SchemaPtr schema() const override { return schema_; }
  std::optional<Result<arrow::RecordBatchPtr>> Next() override {
    std::optional<Result<arrow::RecordBatchPtr>> item = inner_->Next();
    if (!item || !item->ok()) return item;
    return Reorder(**item, order_);
  }

 private:
  std::unique_ptr<arrow::RecordBatchStream> inner_;
  arrow::SchemaPtr schema_;
  std::vector<std::string> order_;
};

}  // namespace dataset_take_detail

namespace dtd = dataset_take_detail;

Result<TakeProjection> TakeProjectionFromSchema(const Dataset& dataset, const Schema& requested) {
  TakeProjection take;
  bool has_meta = false;
  Schema data;
  data.metadata = requested.metadata;
  for (const Field& field : requested.fields) {
    if (!IsSystemColumn(field.name)) {
      data.fields.push_back(field);
      continue;
    }
    has_meta = true;
    if (field.name == kRowIdColumn) {
      take.with_row_id = true;
    } else if (field.name == kRowAddrColumn) {
      take.with_row_addr = true;
    } else {
      return Error::NotSupported(
          TextError::Box(StrFormat("a take does not produce the column {}", field.name)));
    }
  }
  if (has_meta) {
    for (const Field& field : data.fields) {
      if (dataset.schema().ResolveFieldPath(field.name) == nullptr) {
        return Error::InvalidInputMessage(StrCat("Column '", field.name, "' not found in schema"));
      }
    }
  }
  // Narrowing the dataset's own schema keeps its field ids, which the
  // fragment readers select by.
  ASSIGN_OR_RETURN(take.schema, dataset.schema().ProjectBySchema(data));
  return take;
}

Result<arrow::RecordBatchPtr> TakePositions(const Dataset& dataset,
                                            const std::vector<uint64_t>& positions,
                                            const Schema& projection) {
  ASSIGN_OR_RETURN(TakeProjection take, TakeProjectionFromSchema(dataset, projection));
  const std::vector<std::string> order = dtd::RequestedOrder(projection, take);
  ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch,
                   TakeByOffsets(std::make_shared<const Dataset>(dataset), positions, take));
  return dtd::Reorder(batch, order);
}

Result<uint64_t> CountLiveRows(const Dataset& dataset) {
  uint64_t total = 0;
  for (const FileFragment& fragment : GetFileFragments(std::make_shared<const Dataset>(dataset))) {
    ASSIGN_OR_RETURN(uint64_t rows, fragment.CountRows());
    total += rows;
  }
  return total;
}

Result<arrow::RecordBatchPtr> SampleRows(const Dataset& dataset, uint64_t n,
                                         const Schema& projection) {
  ASSIGN_OR_RETURN(uint64_t count, CountLiveRows(dataset));
  std::vector<uint64_t> slots;
  if (count <= n) {
    slots.resize(count);
    std::iota(slots.begin(), slots.end(), uint64_t{0});
  } else {
    slots.resize(n);
    std::iota(slots.begin(), slots.end(), uint64_t{0});
    FastRandom random = FastRandom::FromOs();
    for (uint64_t position = n; position < count; ++position) {
      const uint64_t j = random.Uniform(position + 1);
      if (j < n) slots[j] = position;
    }
  }
  return TakePositions(dataset, slots, projection);
}

Result<std::unique_ptr<arrow::RecordBatchStream>> TakeRowRanges(
    const Dataset& dataset, std::unique_ptr<Stream<RowRange>> ranges, const Schema& projection,
    uint32_t batch_readahead) {
  ASSIGN_OR_RETURN(TakeProjection take, TakeProjectionFromSchema(dataset, projection));
  const std::vector<std::string> order = dtd::RequestedOrder(projection, take);
  std::unique_ptr<arrow::RecordBatchStream> stream = std::make_unique<DatasetRecordBatchStream>(
      TakeScan(std::make_shared<const Dataset>(dataset), std::move(ranges), take, batch_readahead));
  if (order.empty()) return stream;
  std::vector<int> positions;
  ASSIGN_OR_RETURN(arrow::SchemaPtr schema,
                   dtd::ReorderSchema(stream->schema(), order, &positions));
  return std::unique_ptr<arrow::RecordBatchStream>(
      std::make_unique<dtd::ReorderStream>(std::move(stream), std::move(schema), order));
}

std::vector<std::optional<FileFragment>> FragmentsBySortedIds(
    const std::shared_ptr<const Dataset>& dataset, const std::vector<uint32_t>& fragment_ids) {
  std::vector<std::optional<FileFragment>> entries;
  entries.reserve(fragment_ids.size());
  const std::vector<Fragment>& fragments = dataset->fragments();
  size_t next = 0;
  for (const Fragment& fragment : fragments) {
    while (next < fragment_ids.size() && fragment_ids[next] < static_cast<uint32_t>(fragment.id)) {
      entries.emplace_back(std::nullopt);
      ++next;
    }
    if (next >= fragment_ids.size()) break;
    if (fragment_ids[next] == static_cast<uint32_t>(fragment.id)) {
      entries.emplace_back(FileFragment(std::make_shared<const Dataset>(*dataset), fragment));
      ++next;
    }
  }
  while (entries.size() < fragment_ids.size()) entries.emplace_back(std::nullopt);
  return entries;
}

Result<std::vector<uint64_t>> FilterLiveRowIds(const Dataset& dataset,
                                               const std::vector<uint64_t>& row_ids) {
  const size_t n = row_ids.size();
  // Verdicts in input order; ids the index does not resolve stay false.
  std::vector<bool> live(n, false);
  std::vector<size_t> positions;
  std::vector<uint64_t> addresses(n, 0);
  ASSIGN_OR_RETURN(std::shared_ptr<const RowIdIndex> index, GetRowIdIndex(dataset));
  positions.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (index == nullptr) {
      addresses[i] = row_ids[i];
    } else if (std::optional<uint64_t> address = index->Get(row_ids[i])) {
      addresses[i] = *address;
    } else {
      continue;
    }
    positions.push_back(i);
  }
  if (positions.empty()) return std::vector<uint64_t>();
  // Sorting by address lets each fragment's deletion vector be loaded and
  // walked once, however many ids fall into it.
  std::stable_sort(positions.begin(), positions.end(),
                   [&](size_t a, size_t b) { return addresses[a] < addresses[b]; });
  std::vector<uint32_t> fragment_ids;
  for (size_t position : positions) {
    const auto fragment = static_cast<uint32_t>(addresses[position] >> dtd::kFragmentShift);
    if (fragment_ids.empty() || fragment_ids.back() != fragment) fragment_ids.push_back(fragment);
  }
  const std::vector<std::optional<FileFragment>> entries =
      FragmentsBySortedIds(std::make_shared<const Dataset>(dataset), fragment_ids);
  std::vector<std::shared_ptr<const DeletionVector>> deletions(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].has_value()) continue;
    ASSIGN_OR_RETURN(deletions[i], entries[i]->GetDeletionVector());
  }
  size_t cursor = 0;
  for (size_t f = 0; f < entries.size(); ++f) {
    std::vector<uint32_t> deleted;
    if (deletions[f] != nullptr) deleted = deletions[f]->ToSortedVector();
    size_t next_deleted = 0;
    while (cursor < positions.size() &&
           static_cast<uint32_t>(addresses[positions[cursor]] >> dtd::kFragmentShift) ==
               fragment_ids[f]) {
      const size_t position = positions[cursor++];
      if (!entries[f].has_value()) continue;
      const auto offset = static_cast<uint32_t>(addresses[position]);
      while (next_deleted < deleted.size() && deleted[next_deleted] < offset) ++next_deleted;
      live[position] = next_deleted >= deleted.size() || deleted[next_deleted] != offset;
    }
  }
  std::vector<uint64_t> out;
  for (size_t i = 0; i < n; ++i) {
    if (live[i]) out.push_back(row_ids[i]);
  }
  return out;
}

}  // namespace vantri::quarn
