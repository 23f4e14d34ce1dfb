// Scans of a 1M-row table on local disk: counting the rows of one id and a
// filtered scan that returns 10 rows; a scan filtered by an IN list of
// 100,000 ids over tables cut into data files of several sizes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/dataset/insert.h"
#include "engine/query/scanner.h"
#include "lib/arrow/builder.h"
#include "lib/base/file_util.h"
#include "lib/base/strings.h"

namespace vantri::quarn {
namespace {

constexpr int64_t kTotalRows = 1000000;
constexpr int64_t kBatchRows = 100000;
constexpr int64_t kInListRows = 100000;

// Batches of `kBatchRows` rows: "id" ("id-<n>"), "n" (Int64) and "body".
class TableStream final : public Stream<arrow::RecordBatchPtr> {
 public:
  std::optional<Result<arrow::RecordBatchPtr>> Next() override {
    if (next_ >= kTotalRows) return std::nullopt;
    arrow::StringBuilder ids(arrow::Utf8());
    arrow::NumericBuilder<int64_t> ns(arrow::Int64());
    arrow::StringBuilder bodies(arrow::Utf8());
    for (int64_t r = next_; r < next_ + kBatchRows; ++r) {
      ids.Append(StrCat("id-", r));
      ns.Append(r);
      bodies.Append(StrCat("memory body number ", r, " with some words in it"));
    }
    next_ += kBatchRows;
    return arrow::RecordBatch::MakeUnchecked(
        Schema(), {ids.Finish().value(), ns.Finish().value(), bodies.Finish().value()}, kBatchRows);
  }
  static arrow::SchemaPtr Schema() {
    return arrow::MakeSchema({arrow::MakeField("id", arrow::Utf8(), false),
                              arrow::MakeField("n", arrow::Int64(), false),
                              arrow::MakeField("body", arrow::Utf8(), false)});
  }

 private:
  int64_t next_ = 0;
};

// The table, written once per process.
std::shared_ptr<const Dataset> Table() {
  static std::shared_ptr<const Dataset> table = []() -> std::shared_ptr<const Dataset> {
    static char dir_template[] = "/tmp/vantri_scanner_bench_XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (dir == nullptr) return nullptr;
    // Best effort: a leftover temporary directory is harmless.
    atexit([] { RemoveRecursive(dir_template).IgnoreError(); });
    TableStream data;
    Result<Dataset> written =
        InsertBatches(std::string(dir) + "/table", data, TableStream::Schema(), WriteParams{});
    if (!written.ok()) return nullptr;
    return std::make_shared<const Dataset>(std::move(written).value());
  }();
  return table;
}

void BM_CountRowsById(benchmark::State& state) {
  std::shared_ptr<const Dataset> table = Table();
  if (table == nullptr) {
    state.SkipWithError("writing the table failed");
    return;
  }
  for (auto _ : state) {
    Scanner scanner = Scanner::ForCount(table);
    scanner.Filter("id = 'id-500000'");
    Result<uint64_t> count = scanner.CountRows();
    if (!count.ok() || *count != 1) {
      state.SkipWithError(count.ok() ? "wrong count" : count.status().ToString().c_str());
      return;
    }
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(kTotalRows) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CountRowsById)->Unit(benchmark::kMillisecond);

void BM_FilteredScanTenRows(benchmark::State& state) {
  std::shared_ptr<const Dataset> table = Table();
  if (table == nullptr) {
    state.SkipWithError("writing the table failed");
    return;
  }
  for (auto _ : state) {
    Scanner scanner(table);
    scanner.Filter("n >= 500000 AND n < 500010");
    Result<arrow::RecordBatchPtr> rows = scanner.TryIntoBatch();
    if (!rows.ok() || (*rows)->num_rows() != 10) {
      state.SkipWithError(rows.ok() ? "wrong row count" : rows.status().ToString().c_str());
      return;
    }
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(kTotalRows) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FilteredScanTenRows)->Unit(benchmark::kMillisecond);

// A table of `kInListRows` rows ("id-<n>") cut into data files of
// `rows_per_file` rows, written once per file size.
std::shared_ptr<const Dataset> FragmentedTable(int64_t rows_per_file) {
  static std::map<int64_t, std::shared_ptr<const Dataset>> tables;
  auto& table = tables[rows_per_file];
  if (table != nullptr) return table;
  static char dir_template[] = "/tmp/vantri_scanner_bench_in_XXXXXX";
  static const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) return nullptr;
  if (tables.size() == 1) atexit([] { RemoveRecursive(dir_template).IgnoreError(); });
  arrow::StringBuilder ids(arrow::Utf8());
  for (int64_t r = 0; r < kInListRows; ++r) ids.Append(StrCat("id-", r));
  auto schema = arrow::MakeSchema({arrow::MakeField("id", arrow::Utf8(), false)});
  auto batch = arrow::RecordBatch::Make(schema, {ids.Finish().value()}).value();
  arrow::MemoryRecordBatchStream data(schema, {batch});
  WriteParams params;
  params.max_rows_per_file = static_cast<uint64_t>(rows_per_file);
  Result<Dataset> written =
      InsertBatches(StrCat(dir, "/table-", rows_per_file), data, schema, params);
  if (!written.ok()) return nullptr;
  table = std::make_shared<const Dataset>(std::move(written).value());
  return table;
}

// `id IN (...)` listing every id of a 100,000-row table (as semantic recall
// loads the memories of all stored embeddings), over data files of range(0)
// rows: the list is planned once per scan, not once per file.
void BM_ScanLongInList(benchmark::State& state) {
  std::shared_ptr<const Dataset> table = FragmentedTable(state.range(0));
  if (table == nullptr) {
    state.SkipWithError("writing the table failed");
    return;
  }
  std::string filter = "id IN (";
  for (int64_t r = 0; r < kInListRows; ++r) {
    if (r > 0) filter += ", ";
    filter += StrCat("'id-", (r * 7919) % kInListRows, "'");
  }
  filter += ")";
  for (auto _ : state) {
    Scanner scanner(table);
    scanner.Filter(filter);
    Result<arrow::RecordBatchPtr> rows = scanner.TryIntoBatch();
    if (!rows.ok() || (*rows)->num_rows() != kInListRows) {
      state.SkipWithError(rows.ok() ? "wrong row count" : rows.status().ToString().c_str());
      return;
    }
  }
}
BENCHMARK(BM_ScanLongInList)->Unit(benchmark::kMillisecond)->Arg(100'000)->Arg(10'000)->Arg(1'000);

}  // namespace
}  // namespace vantri::quarn
