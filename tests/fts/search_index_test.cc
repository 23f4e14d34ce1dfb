#include <gtest/gtest.h>

#include <random>

#include "engine/index/inverted/index_builder.h"
#include "engine/index/inverted/inverted_index.h"
#include "engine/index/inverted/search.h"
#include "engine/index/scalar/index_store.h"
#include "engine/io/object_path.h"
#include "engine/io/object_store.h"
#include "lib/arrow/builder.h"
#include "tests/fts/search_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using Results = std::pair<std::vector<uint64_t>, std::vector<float>>;

std::vector<std::string> SearchCorpus(size_t docs, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (size_t d = 0; d < docs; ++d) {
    std::string text;
    const size_t len = 1 + rng() % 8;
    for (size_t i = 0; i < len; ++i) {
      const uint32_t r = rng() % 100;
      StrAppend(&text, i == 0 ? "" : " ", "w", r < 50 ? r % 3 : r % 20);
    }
    out.push_back(text);
  }
  return out;
}

arrow::RecordBatchPtr SearchDocBatch(const std::vector<std::string>& docs, uint64_t first_row) {
  arrow::StringBuilder texts(arrow::Utf8());
  arrow::NumericBuilder<uint64_t> ids(arrow::UInt64());
  for (size_t i = 0; i < docs.size(); ++i) {
    texts.Append(docs[i]);
    ids.Append(first_row + i);
  }
  return arrow::RecordBatch::Make(arrow::MakeSchema({arrow::MakeField("doc", arrow::Utf8()),
                                                     arrow::MakeField("_rowid", arrow::UInt64())}),
                                  {texts.Finish().value(), ids.Finish().value()})
      .value();
}

// The search over an index written to files and loaded back agrees with the
// same search over the partition held in memory.
TEST(FtsIndexSearchTest, LoadedIndexMatchesInMemoryPartition) {
  const std::vector<std::string> docs = SearchCorpus(700, 3);
  InvertedIndexParams params;
  params.with_position = true;
  ASSERT_OK_AND_ASSIGN(auto store,
                       QuarnIndexStore::New(ObjectStore::Memory(), ObjectPath::FromLoose("idx"),
                                            QuarnCache::NoCache()));
  ASSERT_OK_AND_ASSIGN(auto builder, InvertedIndexBuilder::New(params, nullptr, {},
                                                               TokenSetFormat::kFst, std::nullopt));
  arrow::RecordBatchPtr batch = SearchDocBatch(docs, 500);
  ASSERT_OK(builder->Update(std::make_unique<arrow::MemoryRecordBatchStream>(
                                batch->schema(), std::vector<arrow::RecordBatchPtr>{batch}),
                            *store));
  ASSERT_OK_AND_ASSIGN(auto index,
                       InvertedIndex::Load(store, RowIdRemap(), QuarnCache::WithCapacity(1 << 22)));
  InMemoryPartition memory = testing::MakePartition(docs, 500, true);
  auto memory_view = MakeInMemorySearchPartition(memory, true);

  struct Case {
    std::vector<std::string> tokens;
    std::optional<uint32_t> slop;
    std::optional<uint32_t> fuzziness;
    MatchOperator op;
    uint64_t limit;
  };
  const Case cases[] = {
      {{"w0", "w7"}, std::nullopt, std::nullopt, MatchOperator::kOr, 20},
      {{"w1", "w2"}, std::nullopt, std::nullopt, MatchOperator::kAnd, 1000},
      {{"w1", "w2"}, 0u, std::nullopt, MatchOperator::kAnd, 1000},
      {{"w13"}, std::nullopt, 1u, MatchOperator::kOr, 1000},
  };
  for (const Case& c : cases) {
    FtsSearchParams p;
    p.limit = c.limit;
    p.phrase_slop = c.slop;
    if (c.fuzziness) p.fuzziness = c.fuzziness;
    const QueryTokens q(c.tokens, DocumentKind::kText);
    PassThroughPrefilter all;
    CountingMetricsRecorder metrics;
    ASSERT_OK_AND_ASSIGN(Results loaded, Bm25SearchIndex(*index, q, p, c.op, all, metrics));
    NoOpMetricsRecorder none;
    ASSERT_OK_AND_ASSIGN(Results want, Bm25Search({memory_view.get()}, q, p, c.op, all, none));
    const std::string label = StrJoin(c.tokens, " ");
    ASSERT_EQ(loaded.first.size(), want.first.size()) << label;
    EXPECT_FALSE(want.first.empty()) << label;
    for (size_t i = 0; i < want.first.size(); ++i) {
      EXPECT_FLOAT_EQ(loaded.second[i], want.second[i]) << label;
    }
    EXPECT_GT(metrics.comparisons.load(), 0u) << label;
  }
}

}  // namespace
}  // namespace vantri::quarn
