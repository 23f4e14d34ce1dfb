// Reading a 1M-row table on local disk: takes of random stable row ids
// (rows/s) and a full scan of every fragment (bytes/s of decoded columns).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/dataset/fragment.h"
#include "engine/dataset/insert.h"
#include "engine/dataset/take.h"
#include "lib/arrow/builder.h"
#include "lib/base/file_util.h"

namespace vantri::quarn {
namespace {

constexpr int64_t kTotalRows = 1000000;
constexpr int64_t kWriteBatchRows = 100000;
constexpr uint32_t kScanBatchSize = 8192;
constexpr uint64_t kRandomSeed = 42;

class RepeatStream final : public Stream<arrow::RecordBatchPtr> {
 public:
  explicit RepeatStream(std::vector<arrow::RecordBatchPtr> batches)
      : batches_(std::move(batches)) {}
  std::optional<Result<arrow::RecordBatchPtr>> Next() override {
    if (next_ >= batches_.size()) return std::nullopt;
    return Result<arrow::RecordBatchPtr>(batches_[next_++]);
  }

 private:
  std::vector<arrow::RecordBatchPtr> batches_;
  size_t next_ = 0;
};

arrow::RecordBatchPtr Batch(int64_t first, int64_t rows) {
  arrow::NumericBuilder<int64_t> ids(arrow::Int64());
  arrow::NumericBuilder<double> values(arrow::Float64());
  for (int64_t r = first; r < first + rows; ++r) {
    ids.Append(r);
    values.Append(static_cast<double>(r) * 0.5);
  }
  arrow::FieldVector fields{arrow::MakeField("id", arrow::Int64(), false),
                            arrow::MakeField("value", arrow::Float64(), false)};
  return arrow::RecordBatch::MakeUnchecked(std::make_shared<arrow::Schema>(fields),
                                           {ids.Finish().value(), values.Finish().value()}, rows);
}

// One table for every benchmark of the process, removed at exit.
class Table {
 public:
  static Table& Get() {
    static Table table;
    return table;
  }
  const std::shared_ptr<const Dataset>& dataset() const { return dataset_; }
  const std::string& error() const { return error_; }

  ~Table() {
    // Best effort: a leftover temporary directory is harmless.
    if (!dir_.empty()) RemoveRecursive(dir_).IgnoreError();
  }

 private:
  Table() {
    char dir_template[] = "/tmp/vantri_fragment_bench_XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (dir == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = dir;
    std::vector<arrow::RecordBatchPtr> batches;
    for (int64_t first = 0; first < kTotalRows; first += kWriteBatchRows) {
      batches.push_back(Batch(first, kWriteBatchRows));
    }
    RepeatStream data(batches);
    WriteParams params;
    params.enable_stable_row_ids = true;
    params.max_rows_per_file = kTotalRows / 4;
    Result<Dataset> created = InsertBatches(dir_ + "/table", data, batches[0]->schema(), params);
    if (!created.ok()) {
      error_ = created.status().ToString();
      return;
    }
    dataset_ = std::make_shared<const Dataset>(std::move(created).value());
  }

  std::string dir_;
  std::string error_;
  std::shared_ptr<const Dataset> dataset_;
};

void BM_TakeRandomRowIds(benchmark::State& state) {
  const Table& table = Table::Get();
  if (table.dataset() == nullptr) {
    state.SkipWithError(table.error().c_str());
    return;
  }
  std::mt19937_64 random(kRandomSeed);
  std::uniform_int_distribution<uint64_t> pick(0, kTotalRows - 1);
  const auto count = static_cast<size_t>(state.range(0));
  TakeProjection projection{table.dataset()->schema(), false, false};
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<uint64_t> ids(count);
    for (uint64_t& id : ids) id = pick(random);
    state.ResumeTiming();
    TakeBuilder builder = TakeBuilder::FromIds(table.dataset(), std::move(ids), projection);
    Result<arrow::RecordBatchPtr> batch = builder.Execute();
    if (!batch.ok()) {
      state.SkipWithError(batch.status().ToString().c_str());
      return;
    }
    benchmark::DoNotOptimize(batch);
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(count) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TakeRandomRowIds)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_FullScan(benchmark::State& state) {
  const Table& table = Table::Get();
  if (table.dataset() == nullptr) {
    state.SkipWithError(table.error().c_str());
    return;
  }
  int64_t bytes = 0;
  int64_t rows = 0;
  for (auto _ : state) {
    for (const FileFragment& fragment : GetFileFragments(table.dataset())) {
      Result<FragmentReader> reader = fragment.Open(table.dataset()->schema());
      if (!reader.ok()) {
        state.SkipWithError(reader.status().ToString().c_str());
        return;
      }
      Result<std::unique_ptr<BatchReadTaskStream>> stream = reader->ReadAll(kScanBatchSize);
      if (!stream.ok()) {
        state.SkipWithError(stream.status().ToString().c_str());
        return;
      }
      while (std::optional<Result<BatchReadTask>> task = (*stream)->Next()) {
        if (!task->ok()) {
          state.SkipWithError(task->status().ToString().c_str());
          return;
        }
        Result<arrow::RecordBatchPtr> batch = (*task)->batch();
        if (!batch.ok()) {
          state.SkipWithError(batch.status().ToString().c_str());
          return;
        }
        bytes += (*batch)->MemorySize();
        rows += (*batch)->num_rows();
      }
    }
  }
  state.SetBytesProcessed(bytes);
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FullScan)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantri::quarn
