// Tokenizing short documents and building in-memory postings from them, the
// work an index worker does per batch. Reports documents per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/index/inverted/partition_builder.h"
#include "engine/index/inverted/tokenizer.h"

namespace vantri::quarn {
namespace {

constexpr int kDocuments = 100000;

std::vector<std::string> MakeDocuments() {
  static const char* kWords[] = {
      "the",     "agent",  "decided", "to",      "refactor", "memory",  "store",  "because",
      "recall",  "was",    "slow",    "running", "tests",    "failed",  "Fixed",  "crème",
      "Résumé",  "index",  "tokens",  "quickly", "searches", "context", "pinned", "summary",
      "version", "branch", "commit",  "users",   "prefer",   "dark",    "mode",   "warnings"};
  std::mt19937 rng(1);
  std::vector<std::string> docs;
  docs.reserve(kDocuments);
  for (int i = 0; i < kDocuments; ++i) {
    std::string doc;
    const int words = 8 + static_cast<int>(rng() % 16);
    for (int w = 0; w < words; ++w) {
      if (w != 0) doc += (rng() % 7 == 0) ? ", " : " ";
      doc += kWords[rng() % (sizeof(kWords) / sizeof(kWords[0]))];
    }
    docs.push_back(std::move(doc));
  }
  return docs;
}

void BM_TokenizeAndBuildPostings(benchmark::State& state) {
  const std::vector<std::string> docs = MakeDocuments();
  InvertedIndexParams params;
  params.with_position = state.range(0) != 0;
  auto tokenizer = BuildTokenizer(params);
  if (!tokenizer.ok()) {
    state.SkipWithError("tokenizer");
    return;
  }
  // The folding table is built on first use; keep that out of the timing.
  if (auto warm = (*tokenizer)->DocumentTokenStream("Crème"); warm.ok()) (*warm)->Advance();
  for (auto _ : state) {
    TokenSet tokens;
    std::vector<PostingListBuilder> postings;
    DocSet doc_set;
    std::vector<std::pair<uint32_t, uint32_t>> occurrences;  // (token id, position)
    for (size_t d = 0; d < docs.size(); ++d) {
      auto stream = (*tokenizer)->DocumentTokenStream(docs[d]);
      if (!stream.ok()) {
        state.SkipWithError("stream");
        return;
      }
      occurrences.clear();
      while ((*stream)->Advance()) {
        const Token& t = (*stream)->token();
        occurrences.emplace_back(*tokens.Add(t.text), t.position);
      }
      doc_set.Append(d, static_cast<uint32_t>(occurrences.size()));
      // Positions arrive ascending, so a stable sort keeps them in order per token.
      std::stable_sort(occurrences.begin(), occurrences.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (size_t i = 0; i < occurrences.size();) {
        const uint32_t id = occurrences[i].first;
        PositionRecorder rec =
            params.with_position ? PositionRecorder::Positions() : PositionRecorder::Count(0);
        for (; i < occurrences.size() && occurrences[i].first == id; ++i) {
          rec.Push(occurrences[i].second);
        }
        while (postings.size() <= id) postings.emplace_back(params.with_position);
        postings[id].Add(static_cast<uint32_t>(d), std::move(rec));
      }
    }
    benchmark::DoNotOptimize(postings.data());
  }
  state.SetItemsProcessed(state.iterations() * kDocuments);
  state.counters["docs_per_s"] = benchmark::Counter(static_cast<double>(kDocuments),
                                                    benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TokenizeAndBuildPostings)->Arg(0)->Arg(1)->MinTime(3.0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantri::quarn
