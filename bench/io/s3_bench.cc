// Tables on S3 (the in-repo fake server on loopback) beside the same tables
// on local disk, in one run: a full scan of a 1,000,000-row table (MB/s and
// requests per scan), a take of 1,000 random rows, and the latency of one
// append commit (100 rows). Argument 0 is local disk, 1 is S3; times are
// wall-clock.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/api/connection.h"
#include "engine/api/table.h"
#include "engine/dataset/dataset_builder.h"
#include "engine/dataset/dataset_take.h"
#include "lib/arrow/builder.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/strings.h"
#include "tests/testing/fake_s3.h"

namespace vantri::quarn {
namespace {

constexpr int64_t kRows = 1000000;
constexpr int64_t kBatchRows = 100000;

arrow::SchemaPtr BenchSchema() {
  return arrow::MakeSchema({arrow::MakeField("id", arrow::Int64(), false),
                            arrow::MakeField("value", arrow::Float64(), false)});
}

arrow::RecordBatchPtr Batch(int64_t first, int64_t rows) {
  arrow::NumericBuilder<int64_t> ids(arrow::Int64());
  arrow::NumericBuilder<double> values(arrow::Float64());
  for (int64_t r = first; r < first + rows; ++r) {
    ids.Append(r);
    values.Append(static_cast<double>(r) * 0.5);
  }
  return arrow::RecordBatch::MakeUnchecked(BenchSchema(),
                                           {ids.Finish().value(), values.Finish().value()}, rows);
}

// One table of 1M rows on each side, made once for the whole run.
struct Sides {
  testing::FakeS3Server server;
  std::string local_dir;
  api::ConnectRequest requests[2];
  std::optional<api::Table> tables[2];
  bool ok = true;

  Sides() {
    server.AddCredentials({"BENCHKEY", "bench-secret", std::nullopt});
    char dir_template[] = "/tmp/vantri_s3_bench_XXXXXX";
    const char* dir = mkdtemp(dir_template);
    local_dir = dir == nullptr ? "/tmp" : dir;
    requests[0].uri = local_dir;
    requests[1].uri = "s3://bench/db";
    requests[1].options = {{"aws_endpoint", server.endpoint()},
                           {"allow_http", "true"},
                           {"aws_access_key_id", "BENCHKEY"},
                           {"aws_secret_access_key", "bench-secret"},
                           {"aws_region", "us-east-1"}};
    for (int side = 0; side < 2 && ok; ++side) {
      Result<api::Connection> db = api::Connect(requests[side]);
      if (!db.ok()) {
        ok = false;
        break;
      }
      std::vector<arrow::RecordBatchPtr> batches;
      for (int64_t first = 0; first < kRows; first += kBatchRows) {
        batches.push_back(Batch(first, kBatchRows));
      }
      Result<api::Table> table = db->CreateEmptyTable("t", BenchSchema());
      ok = table.ok() && table->Add(BenchSchema(), batches).ok();
      if (ok) tables[side] = *table;
    }
  }
};

Sides& GetSides() {
  static Sides* sides = new Sides();
  return *sides;
}

void BM_FullScan(benchmark::State& state) {
  Sides& sides = GetSides();
  const int side = static_cast<int>(state.range(0));
  if (!sides.ok) {
    state.SkipWithError("setting up the tables failed");
    return;
  }
  api::Table& table = *sides.tables[side];
  uint64_t bytes = 0;
  uint64_t requests_before = sides.server.request_count();
  for (auto _ : state) {
    Result<api::BatchStreamPtr> stream = table.Query().Execute();
    if (!stream.ok()) {
      state.SkipWithError("scan failed");
      return;
    }
    int64_t rows = 0;
    while (auto batch = (*stream)->Next()) {
      if (!batch->ok()) {
        state.SkipWithError("scan failed");
        return;
      }
      rows += (**batch)->num_rows();
    }
    if (rows != kRows) state.SkipWithError("wrong row count");
    bytes += static_cast<uint64_t>(rows) * 16;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  if (side == 1) {
    state.counters["requests/scan"] =
        static_cast<double>(sides.server.request_count() - requests_before) /
        static_cast<double>(state.iterations());
  }
}
BENCHMARK(BM_FullScan)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"s3"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_RandomTake1000(benchmark::State& state) {
  Sides& sides = GetSides();
  const int side = static_cast<int>(state.range(0));
  if (!sides.ok) {
    state.SkipWithError("setting up the tables failed");
    return;
  }
  const api::ConnectRequest& request = sides.requests[side];
  Result<Dataset> dataset = DatasetBuilder::FromUri(StrCat(request.uri, "/t.quarn"))
                                .WithStorageOptions(request.options)
                                .Load();
  if (!dataset.ok()) {
    state.SkipWithError("opening the dataset failed");
    return;
  }
  std::mt19937_64 rng(1);
  std::uniform_int_distribution<uint64_t> pick(0, kRows - 1);
  uint64_t requests_before = sides.server.request_count();
  for (auto _ : state) {
    std::vector<uint64_t> positions(1000);
    for (uint64_t& p : positions) p = pick(rng);
    Result<arrow::RecordBatchPtr> taken = TakePositions(*dataset, positions, dataset->schema());
    if (!taken.ok() || (*taken)->num_rows() != 1000) {
      state.SkipWithError("take failed");
      return;
    }
  }
  if (side == 1) {
    state.counters["requests/take"] =
        static_cast<double>(sides.server.request_count() - requests_before) /
        static_cast<double>(state.iterations());
  }
}
BENCHMARK(BM_RandomTake1000)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"s3"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_AppendCommit(benchmark::State& state) {
  Sides& sides = GetSides();
  const int side = static_cast<int>(state.range(0));
  Result<api::Connection> db = api::Connect(sides.requests[side]);
  if (!db.ok()) {
    state.SkipWithError("connect failed");
    return;
  }
  // A fresh table for every run of the benchmark function.
  static int run = 0;
  Result<api::Table> table =
      db->CreateEmptyTable(StrCat("append", side, "_", run++), BenchSchema());
  if (!table.ok()) {
    state.SkipWithError("create failed");
    return;
  }
  arrow::RecordBatchPtr batch = Batch(0, 100);
  for (auto _ : state) {
    if (!table->Add(BenchSchema(), {batch}).ok()) {
      state.SkipWithError("append failed");
      return;
    }
  }
}
BENCHMARK(BM_AppendCommit)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"s3"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantri::quarn
