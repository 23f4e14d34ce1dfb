// Appending 1M rows to a table on local disk, in batches of a given size.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/dataset/insert.h"
#include "lib/arrow/builder.h"
#include "lib/base/file_util.h"

namespace vantri::quarn {
namespace {

constexpr int64_t kTotalRows = 1000000;

// The same batch, `count` times.
class RepeatStream final : public Stream<arrow::RecordBatchPtr> {
 public:
  RepeatStream(arrow::RecordBatchPtr batch, int64_t count)
      : batch_(std::move(batch)), left_(count) {}
  std::optional<Result<arrow::RecordBatchPtr>> Next() override {
    if (left_ == 0) return std::nullopt;
    --left_;
    return Result<arrow::RecordBatchPtr>(batch_);
  }

 private:
  arrow::RecordBatchPtr batch_;
  int64_t left_;
};

arrow::RecordBatchPtr Batch(int64_t rows) {
  arrow::NumericBuilder<int64_t> ids(arrow::Int64());
  arrow::NumericBuilder<double> values(arrow::Float64());
  for (int64_t r = 0; r < rows; ++r) {
    ids.Append(r);
    values.Append(static_cast<double>(r) * 0.5);
  }
  arrow::FieldVector fields{arrow::MakeField("id", arrow::Int64(), false),
                            arrow::MakeField("value", arrow::Float64(), false)};
  return arrow::RecordBatch::MakeUnchecked(std::make_shared<arrow::Schema>(fields),
                                           {ids.Finish().value(), values.Finish().value()}, rows);
}

void BM_Append1MRows(benchmark::State& state) {
  const int64_t batch_rows = state.range(0);
  arrow::RecordBatchPtr batch = Batch(batch_rows);
  char dir_template[] = "/tmp/vantri_write_bench_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string uri = std::string(dir) + "/table";
  {
    RepeatStream seed(batch, 1);
    WriteParams params;
    if (!InsertBatches(uri, seed, batch->schema(), params).ok()) {
      state.SkipWithError("create failed");
      return;
    }
  }
  for (auto _ : state) {
    RepeatStream data(batch, kTotalRows / batch_rows);
    WriteParams params;
    params.mode = DatasetWriteMode::kAppend;
    Result<Dataset> appended = InsertBatches(uri, data, batch->schema(), params);
    if (!appended.ok()) {
      state.SkipWithError(appended.status().ToString().c_str());
      return;
    }
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(kTotalRows) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  // Best effort: a leftover temporary directory is harmless.
  RemoveRecursive(dir).IgnoreError();
}
// Rows per second of wall time: the writing spreads over pool threads.
BENCHMARK(BM_Append1MRows)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantri::quarn
