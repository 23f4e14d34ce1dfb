// A whole full-text index build: 100,000 short documents tokenized by the
// workers, partitions written to a local directory through the index store,
// merged, and the metadata written. Reports documents per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/core/temp_dir.h"
#include "engine/index/inverted/index_builder.h"
#include "engine/io/object_store.h"
#include "engine/io/temp_paths.h"
#include "lib/arrow/builder.h"

namespace vantri::quarn {
namespace {

constexpr int kIndexDocuments = 100000;
constexpr int kBatchRows = 8192;

std::vector<arrow::RecordBatchPtr> MakeBatches() {
  static const char* kWords[] = {
      "the",     "agent",  "decided", "to",      "refactor", "memory",  "store",  "because",
      "recall",  "was",    "slow",    "running", "tests",    "failed",  "Fixed",  "crème",
      "Résumé",  "index",  "tokens",  "quickly", "searches", "context", "pinned", "summary",
      "version", "branch", "commit",  "users",   "prefer",   "dark",    "mode",   "warnings"};
  std::mt19937 rng(1);
  std::vector<arrow::RecordBatchPtr> batches;
  arrow::SchemaPtr schema = arrow::MakeSchema(
      {arrow::MakeField("fts_text", arrow::Utf8()), arrow::MakeField("_rowid", arrow::UInt64())});
  for (int start = 0; start < kIndexDocuments; start += kBatchRows) {
    arrow::StringBuilder texts(arrow::Utf8());
    arrow::NumericBuilder<uint64_t> ids(arrow::UInt64());
    for (int i = start; i < std::min(start + kBatchRows, kIndexDocuments); ++i) {
      std::string doc;
      const int words = 8 + static_cast<int>(rng() % 16);
      for (int w = 0; w < words; ++w) {
        if (w > 0) doc += ' ';
        doc += kWords[rng() % (sizeof(kWords) / sizeof(kWords[0]))];
        doc += std::to_string(rng() % 50);
      }
      texts.Append(doc);
      ids.Append(static_cast<uint64_t>(i));
    }
    batches.push_back(*arrow::RecordBatch::Make(schema, {*texts.Finish(), *ids.Finish()}));
  }
  return batches;
}

void BM_BuildIndex(benchmark::State& state) {
  const std::vector<arrow::RecordBatchPtr> batches = MakeBatches();
  InvertedIndexParams params;
  params.with_position = state.range(0) != 0;
  for (auto _ : state) {
    auto dir = TemporaryDirectory::Create();
    auto path = TempDirObjectPath(**dir);
    auto store = QuarnIndexStore::New(ObjectStore::Local(), *path, QuarnCache::NoCache());
    auto builder =
        InvertedIndexBuilder::New(params, nullptr, {}, TokenSetFormat::kFst, std::nullopt);
    if (!dir.ok() || !path.ok() || !store.ok() || !builder.ok()) {
      state.SkipWithError("setup failed");
      return;
    }
    Status st = (*builder)->Update(
        std::make_unique<arrow::MemoryRecordBatchStream>(batches[0]->schema(), batches), **store);
    if (!st.ok()) {
      state.SkipWithError(st.ToString().c_str());
      return;
    }
  }
  state.counters["documents/s"] = benchmark::Counter(
      static_cast<double>(kIndexDocuments) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuildIndex)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantri::quarn
