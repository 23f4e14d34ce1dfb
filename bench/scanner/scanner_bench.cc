// Scans of a 1M-row table on local disk: counting the rows of one id and a
// filtered scan that returns 10 rows.
#include <benchmark/benchmark.h>
#include <stdlib.h>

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

}  // namespace
}  // namespace vantri::quarn
