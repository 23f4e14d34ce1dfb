#include <algorithm>
#include <map>
#include <utility>

#include "engine/api/native_table.h"
#include "engine/api/table_internal.h"
#include "engine/dataset/dataset_commit.h"
#include "engine/dataset/fragment.h"
#include "engine/file/reader.h"
#include "engine/io/scheduler.h"

namespace vantri::quarn::api {

namespace stats_detail {

constexpr uint64_t kIoBudgetPerParallelRead = 32ull * 1024 * 1024;

// The bytes one stored column takes: its pages' buffers and its own.
uint64_t ColumnBytes(const ColumnInfo& column) {
  uint64_t bytes = 0;
  for (const PageInfo& page : *column.page_infos) {
    for (const BufferLocation& buffer : page.buffer_offsets_and_sizes) bytes += buffer.size;
  }
  for (const BufferLocation& buffer : *column.buffer_offsets_and_sizes) bytes += buffer.size;
  return bytes;
}

// Bytes per field id over every data file of the version; zero for legacy
// storage. Fragments are read one after the other through one scheduler.
Result<std::map<int32_t, uint64_t>> FieldStorageBytes(const Dataset& dataset) {
  std::map<int32_t, uint64_t> bytes;
  for (int32_t id : dataset.schema().FieldIds()) bytes[id] = 0;
  ASSIGN_OR_RETURN(bool legacy, dataset.IsLegacyStorage());
  if (legacy || dataset.fragments().empty()) return bytes;
  ASSIGN_OR_RETURN(uint64_t parallelism, dataset.object_store()->io_parallelism());
  ASSIGN_OR_RETURN(
      std::shared_ptr<ScanScheduler> scheduler,
      ScanScheduler::New(dataset.object_store(), parallelism * kIoBudgetPerParallelRead));
  const CommitTable table = CommitTableOf(dataset);
  for (const Fragment& fragment : dataset.fragments()) {
    for (const DataFile& file : fragment.files) {
      ASSIGN_OR_RETURN(ObjectPath path, DataFileLocation(table, file));
      CachedFileSize size{file.file_size_bytes};
      ASSIGN_OR_RETURN(FileScheduler opened, ScanScheduler::OpenFile(scheduler, path, &size));
      ASSIGN_OR_RETURN(auto reader, FileReader::TryOpen(std::move(opened), std::nullopt,
                                                        &dataset.metadata_cache()));
      const auto& columns = reader->metadata().column_infos;
      for (size_t i = 0; i < file.fields.size(); ++i) {
        const int32_t column =
            i < file.column_indices.size() ? file.column_indices[i] : static_cast<int32_t>(i);
        if (column < 0 || static_cast<size_t>(column) >= columns.size()) continue;
        auto it = bytes.find(file.fields[i]);
        if (it != bytes.end()) it->second += ColumnBytes(*columns[static_cast<size_t>(column)]);
      }
    }
  }
  return bytes;
}

}  // namespace stats_detail

FragmentStats SummarizeFragmentRows(std::vector<uint64_t> rows) {
  FragmentStats stats;
  std::sort(rows.begin(), rows.end());
  const size_t n = rows.size();
  stats.fragment_count = n;
  constexpr uint64_t kSmallFragmentRows = 100'000;
  stats.small_fragment_count = static_cast<uint64_t>(
      std::count_if(rows.begin(), rows.end(), [](uint64_t r) { return r < kSmallFragmentRows; }));
  if (n == 0) return stats;
  uint64_t sum = 0;
  for (uint64_t r : rows) sum += r;
  FragmentRowSummary& s = stats.rows_per_fragment;
  s.min = rows.front();
  s.max = rows.back();
  s.mean = sum / n;
  s.p25 = rows[n / 4];
  s.p50 = rows[n / 2];
  s.p75 = rows[(3 * n) / 4];
  s.p99 = rows[(99 * n) / 100];
  return stats;
}

Result<TableStats> NativeTable::Stats() const {
  TableStats stats;
  ASSIGN_OR_RETURN(stats.row_count, CountRows(std::nullopt));
  ASSIGN_OR_RETURN(std::vector<IndexDescription> indices, ListIndices());
  stats.index_count = indices.size();
  ASSIGN_OR_RETURN(auto guard, wrapper_->Read());
  Result<std::map<int32_t, uint64_t>> field_bytes = stats_detail::FieldStorageBytes(*guard);
  if (!field_bytes.ok()) return ApiError::Quarn(field_bytes.status());
  for (const auto& [id, bytes] : *field_bytes) stats.data_bytes += bytes;
  // A fragment whose physical row count cannot be read counts as empty.
  const CommitTable table = CommitTableOf(*guard);
  std::vector<uint64_t> rows;
  for (const Fragment& fragment : guard->fragments()) {
    rows.push_back(fragment.physical_rows.has_value()
                       ? *fragment.physical_rows
                       : FileFragment(table, fragment).PhysicalRows().ValueOr(0));
  }
  stats.fragments = SummarizeFragmentRows(std::move(rows));
  return stats;
}

}  // namespace vantri::quarn::api
