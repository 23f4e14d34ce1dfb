// Write and read throughput of whole data files on the local file system, in
// MB/s of file bytes, beside reading the same bytes with plain pread:
//  - a memories-like table: 1M rows of string ids, scopes (dictionary),
//    text, u32 and u64 numbers and booleans;
//  - 100k Float32 vectors of 768 dimensions as a fixed-size list.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/file/reader.h"
#include "engine/file/writer.h"
#include "engine/io/object_store.h"
#include "engine/io/scheduler.h"
#include "lib/arrow/builder.h"
#include "lib/base/strings.h"

namespace vantri::quarn {
namespace {

constexpr int64_t kMemoryRows = 1'000'000;
constexpr int64_t kVectorRows = 100'000;
constexpr int32_t kDims = 768;
constexpr int64_t kBatchRows = 100'000;

std::string PathOf(int which);

// A fresh directory, removed with the two files at exit.
std::string Directory() {
  // A plain array: never destroyed, so the exit handler can still use it.
  static char dir[] = "/tmp/vantri-file-bench-XXXXXX";
  static const bool made = [] {
    if (mkdtemp(dir) == nullptr) std::abort();
    std::atexit([] {
      unlink(PathOf(0).c_str());
      unlink(PathOf(1).c_str());
      rmdir(dir);
    });
    return true;
  }();
  (void)made;
  return dir;
}

std::vector<arrow::RecordBatchPtr> MemoryBatches() {
  auto schema = std::make_shared<arrow::Schema>(arrow::FieldVector{
      arrow::MakeField("id", arrow::Utf8(), false),
      arrow::MakeField("scope_id", arrow::Dictionary(arrow::Int32(), arrow::Utf8()), false),
      arrow::MakeField("summary", arrow::Utf8(), false),
      arrow::MakeField("importance", arrow::UInt32(), false),
      arrow::MakeField("created_at", arrow::UInt64(), false),
      arrow::MakeField("pinned", arrow::Boolean(), false)});
  std::vector<arrow::RecordBatchPtr> batches;
  uint64_t seed = 1;
  for (int64_t start = 0; start < kMemoryRows; start += kBatchRows) {
    arrow::StringBuilder ids(arrow::Utf8());
    arrow::DictionaryBuilder scopes(schema->field(1)->type(),
                                    arrow::MakeBuilder(arrow::Utf8()).value());
    arrow::StringBuilder text(arrow::Utf8());
    arrow::NumericBuilder<uint32_t> importance(arrow::UInt32());
    arrow::NumericBuilder<uint64_t> created(arrow::UInt64());
    arrow::BooleanBuilder pinned;
    for (int64_t r = start; r < start + kBatchRows; ++r) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      ids.Append(StrFormat("mem-{}-{}", r, seed % 100000));
      if (!scopes.Append(StrFormat("project/{}", seed % 12)).ok()) std::abort();
      text.Append(StrCat("remembered that the build uses ", seed % 977,
                         " workers and the cache lives under /var/cache/", r % 31));
      importance.Append(static_cast<uint32_t>(seed % 101));
      created.Append(1'700'000'000ULL + static_cast<uint64_t>(r));
      pinned.Append(seed % 17 == 0);
    }
    batches.push_back(arrow::RecordBatch::MakeUnchecked(
        schema,
        {ids.Finish().value(), scopes.Finish().value(), text.Finish().value(),
         importance.Finish().value(), created.Finish().value(), pinned.Finish().value()},
        kBatchRows));
  }
  return batches;
}

std::vector<arrow::RecordBatchPtr> VectorBatches() {
  auto type = arrow::FixedSizeList(arrow::Float32(), kDims);
  auto schema =
      std::make_shared<arrow::Schema>(arrow::FieldVector{arrow::MakeField("vector", type, false)});
  std::vector<arrow::RecordBatchPtr> batches;
  uint32_t seed = 7;
  for (int64_t start = 0; start < kVectorRows; start += kBatchRows / 4) {
    const int64_t n = std::min(kBatchRows / 4, kVectorRows - start);
    arrow::FixedSizeListBuilder list(type, arrow::MakeBuilder(arrow::Float32()).value());
    auto* values = static_cast<arrow::NumericBuilder<float>*>(list.value_builder());
    for (int64_t r = 0; r < n; ++r) {
      list.Append();
      for (int32_t d = 0; d < kDims; ++d) {
        seed = seed * 1664525u + 1013904223u;
        values->Append(static_cast<float>(seed >> 8) / 16777216.0f - 0.5f);
      }
    }
    batches.push_back(arrow::RecordBatch::MakeUnchecked(schema, {list.Finish().value()}, n));
  }
  return batches;
}

const std::vector<arrow::RecordBatchPtr>& Batches(int which) {
  static const std::vector<arrow::RecordBatchPtr> memories = MemoryBatches();
  static const std::vector<arrow::RecordBatchPtr> vectors = VectorBatches();
  return which == 0 ? memories : vectors;
}

std::string PathOf(int which) {
  return StrCat(Directory(), which == 0 ? "/memories.quarn" : "/vectors.quarn");
}

uint64_t WriteFile(int which) {
  auto store = ObjectStore::Local();
  ObjectPath path = ObjectPath::Parse(PathOf(which)).value();
  FileWriter writer = FileWriter::NewLazy(store->create(path).value(), {});
  for (const arrow::RecordBatchPtr& batch : Batches(which)) {
    if (!writer.WriteBatch(*batch).ok()) std::abort();
  }
  if (!writer.Finish().ok()) std::abort();
  return store->size(path).value();
}

uint64_t EnsureWritten(int which) {
  static uint64_t sizes[2] = {0, 0};
  if (sizes[which] == 0) sizes[which] = WriteFile(which);
  return sizes[which];
}

void BM_Write(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  Batches(which);
  uint64_t bytes = 0;
  for (auto _ : state) bytes += WriteFile(which);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_Read(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const uint64_t size = EnsureWritten(which);
  auto store = ObjectStore::Local();
  auto scheduler = ScanScheduler::New(store, 256ull << 20).value();
  ObjectPath path = ObjectPath::Parse(PathOf(which)).value();
  int64_t rows = 0;
  for (auto _ : state) {
    CachedFileSize file_size{0};
    FileScheduler file = ScanScheduler::OpenFile(scheduler, path, &file_size).value();
    auto reader = FileReader::TryOpen(std::move(file), std::nullopt, nullptr).value();
    auto stream = reader->ReadTaskStream(ReadBatchParams::RangeFull(), 8192).value();
    while (auto next = stream->Next()) {
      auto batch = (*next)->decode();
      if (!batch.ok()) std::abort();
      rows += (*batch)->num_rows();
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
  // Bytes fetched per pass: above the file size when decoders read a range twice.
  state.counters["io_bytes"] =
      static_cast<double>(scheduler->stats().bytes_read) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(size * state.iterations()));
}

void BM_Pread(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const uint64_t size = EnsureWritten(which);
  std::vector<char> buffer(8 << 20);
  for (auto _ : state) {
    const int fd = open(PathOf(which).c_str(), O_RDONLY);
    if (fd < 0) std::abort();
    for (uint64_t at = 0; at < size; at += buffer.size()) {
      if (pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(at)) < 0) std::abort();
    }
    close(fd);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(size * state.iterations()));
}

// Argument 0: the memories table; 1: the vectors.
BENCHMARK(BM_Write)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Read)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Pread)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantri::quarn
