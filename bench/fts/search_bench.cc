// Full-text search over 100,000 generated documents whose words follow a
// Zipf-like law (5,000 words, exponent 1.07, 8 to 23 words a document). Each
// run answers 1,000 single-word or 1,000 two-word queries (words drawn by the
// same law), top 10, and reports queries per second and the median and 99th
// percentile latency of one query, in microseconds:
//  - BM_IndexSearch: the BM25/WAND search over the table's index files,
//    loaded once;
//  - BM_MatchNode: the match node of a table whose text column carries the
//    index (a fresh node executed per query, the index opened once through
//    the session's cache).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/core/temp_dir.h"
#include "engine/dataset/insert.h"
#include "engine/dataset/write_params.h"
#include "engine/index/build/index_create.h"
#include "engine/index/inverted/inverted_index.h"
#include "engine/index/inverted/inverted_plugin.h"
#include "engine/index/inverted/search.h"
#include "engine/index/scalar/index_open.h"
#include "engine/query/fts_exec.h"
#include "lib/arrow/builder.h"

namespace vantri::quarn {
namespace search_bench {

constexpr int kDocuments = 100000;
constexpr int kVocabulary = 5000;
constexpr double kZipfExponent = 1.07;
constexpr int kQueries = 1000;
constexpr uint64_t kTopK = 10;
constexpr int kBatchRows = 8192;

// Draws word ranks with probability proportional to 1 / (rank + 1)^s.
class ZipfWords {
 public:
  explicit ZipfWords(uint32_t seed) : rng_(seed) {
    double total = 0;
    for (int r = 0; r < kVocabulary; ++r) {
      total += 1.0 / std::pow(r + 1, kZipfExponent);
      cdf_.push_back(total);
    }
    for (double& c : cdf_) c /= total;
  }
  std::string Next() {
    double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    auto rank = std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin();
    return "w" + std::to_string(std::min<long>(rank, kVocabulary - 1));
  }
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

 private:
  std::mt19937_64 rng_;
  std::vector<double> cdf_;
};

const arrow::SchemaPtr& CorpusSchema() {
  static const arrow::SchemaPtr schema =
      arrow::MakeSchema({arrow::MakeField("text", arrow::Utf8())});
  return schema;
}

// The corpus as batches of one column, `text`.
std::vector<arrow::RecordBatchPtr> Corpus() {
  ZipfWords words(1);
  std::vector<arrow::RecordBatchPtr> batches;
  for (int start = 0; start < kDocuments; start += kBatchRows) {
    arrow::StringBuilder texts(arrow::Utf8());
    for (int i = start; i < std::min(start + kBatchRows, kDocuments); ++i) {
      std::string doc;
      const uint32_t length = 8 + words.Below(16);
      for (uint32_t w = 0; w < length; ++w) {
        if (w > 0) doc += ' ';
        doc += words.Next();
      }
      texts.Append(doc);
    }
    batches.push_back(*arrow::RecordBatch::Make(CorpusSchema(), {*texts.Finish()}));
  }
  return batches;
}

std::vector<std::vector<std::string>> Queries(int terms) {
  ZipfWords words(100 + static_cast<uint32_t>(terms));
  std::vector<std::vector<std::string>> queries(kQueries);
  for (auto& query : queries) {
    while (static_cast<int>(query.size()) < terms) {
      std::string word = words.Next();
      if (std::find(query.begin(), query.end(), word) == query.end()) query.push_back(word);
    }
  }
  return queries;
}

// Per-query latencies of a run, reported as counters.
class Latencies {
 public:
  template <typename Fn>
  bool Time(Fn fn) {
    auto start = std::chrono::steady_clock::now();
    bool ok = fn();
    nanos_.push_back(
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
    return ok;
  }
  void Report(benchmark::State& state) {
    std::sort(nanos_.begin(), nanos_.end());
    auto at = [&](double q) {
      return nanos_.empty() ? 0.0 : nanos_[static_cast<size_t>(q * (nanos_.size() - 1))] / 1e3;
    };
    state.counters["queries/s"] =
        benchmark::Counter(static_cast<double>(kQueries) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
  }

 private:
  std::vector<double> nanos_;
};

struct IndexedTable {
  std::shared_ptr<const TemporaryDirectory> dir;
  std::shared_ptr<const Dataset> dataset;
};

const IndexedTable* Table() {
  static const std::unique_ptr<const IndexedTable> table =
      []() -> std::unique_ptr<const IndexedTable> {
    auto dir = TemporaryDirectory::Create();
    if (!dir.ok()) return nullptr;
    auto schema = arrow::MakeSchema({arrow::MakeField("text", arrow::Utf8())});
    std::vector<arrow::RecordBatchPtr> texts;
    for (const auto& batch : Corpus()) {
      texts.push_back(
          arrow::RecordBatch::MakeUnchecked(schema, {batch->column(0)}, batch->num_rows()));
    }
    arrow::MemoryRecordBatchStream data(schema, texts);
    auto written = InsertBatches((*dir)->path() + "/docs", data, schema, WriteParams{});
    if (!written.ok()) return nullptr;
    CreateIndexRequest request;
    request.columns = {"text"};
    request.index_type = IndexType::kInverted;
    request.params = InvertedIndexParams{};
    if (!CreateIndex(*written, std::move(request)).ok()) return nullptr;
    return std::make_unique<const IndexedTable>(
        IndexedTable{*dir, std::make_shared<const Dataset>(std::move(*written))});
  }();
  return table.get();
}

// The table's index, opened as the match node opens it.
std::shared_ptr<const InvertedIndex> LoadedIndex(const IndexedTable& table) {
  ScalarIndexCriteria criteria;
  criteria.for_column = "text";
  criteria.must_support_fts = true;
  auto entry = FindScalarIndex(*table.dataset, criteria);
  if (!entry.ok() || !entry->has_value()) return nullptr;
  auto index = OpenScalarIndex(*table.dataset, "text", UuidToString((*entry)->uuid),
                               NoOpMetricsRecorder::Instance());
  return index.ok() ? AsInvertedIndex(**index) : nullptr;
}

void BM_IndexSearch(benchmark::State& state) {
  const IndexedTable* table = Table();
  auto index = table == nullptr ? nullptr : LoadedIndex(*table);
  if (index == nullptr) {
    state.SkipWithError("index build failed");
    return;
  }
  std::vector<QueryTokens> queries;
  for (auto& words : Queries(static_cast<int>(state.range(0)))) {
    queries.emplace_back(words, DocumentKind::kText);
  }
  FtsSearchParams params;
  params.limit = kTopK;
  PassThroughPrefilter all;
  NoOpMetricsRecorder metrics;
  // One untimed pass loads every posting list the queries read into the cache.
  for (const QueryTokens& query : queries) {
    benchmark::DoNotOptimize(
        Bm25SearchIndex(*index, query, params, MatchOperator::kOr, all, metrics));
  }
  Latencies latencies;
  for (auto _ : state) {
    for (const QueryTokens& query : queries) {
      bool ok = latencies.Time([&] {
        auto found = Bm25SearchIndex(*index, query, params, MatchOperator::kOr, all, metrics);
        benchmark::DoNotOptimize(found);
        return found.ok();
      });
      if (!ok) {
        state.SkipWithError("search failed");
        return;
      }
    }
  }
  latencies.Report(state);
}
BENCHMARK(BM_IndexSearch)
    ->ArgName("terms")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_MatchNode(benchmark::State& state) {
  const IndexedTable* table = Table();
  if (table == nullptr) {
    state.SkipWithError("table build failed");
    return;
  }
  std::vector<MatchQuery> queries;
  for (auto& words : Queries(static_cast<int>(state.range(0)))) {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
    MatchQuery query = MatchQuery::FromText(text);
    query.column = "text";
    queries.push_back(std::move(query));
  }
  FtsSearchParams params;
  params.limit = kTopK;
  auto context = std::make_shared<const sql::TaskContext>();
  auto run = [&](const MatchQuery& query) {
    auto node = std::make_shared<const MatchQueryExec>(table->dataset, query, params,
                                                       PrefilterInput::None());
    auto stream = node->Execute(0, context);
    if (!stream.ok()) return false;
    auto item = (*stream)->Next();
    benchmark::DoNotOptimize(item);
    return item.has_value() && item->ok();
  };
  // One untimed pass opens the index and warms the caches.
  for (const MatchQuery& query : queries) benchmark::DoNotOptimize(run(query));
  Latencies latencies;
  for (auto _ : state) {
    for (const MatchQuery& query : queries) {
      bool ok = latencies.Time([&] { return run(query); });
      if (!ok) {
        state.SkipWithError("match node failed");
        return;
      }
    }
  }
  latencies.Report(state);
}
BENCHMARK(BM_MatchNode)
    ->ArgName("terms")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace search_bench
}  // namespace vantri::quarn
