// The boolean and boost nodes over match nodes of a real inverted index (a
// table written by the write path, indexed, then partly deleted): which rows
// come out is checked against a word-level model of the documents, and the
// scores against those of the match nodes run alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/dataset/insert.h"
#include "engine/dataset/write_params.h"
#include "engine/index/build/index_create.h"
#include "engine/index/inverted/inverted_plugin.h"
#include "engine/query/delete.h"
#include "engine/query/fts_bool_exec.h"
#include "engine/query/fts_exec.h"
#include "engine/query/scan_nodes.h"
#include "lib/arrow/array.h"
#include "lib/arrow/builder.h"
#include "lib/base/strings.h"
#include "tests/scan/scan_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn::fts_bool_index_testing {

constexpr int32_t kRows = 36;

// Documents over four words, so every clause combination has rows on both
// sides.
std::string BoolDocText(int32_t id) {
  static const std::vector<std::string> words = {"river", "stone", "lamp", "cloud"};
  std::string text;
  for (size_t w = 0; w < words.size(); ++w) {
    if (((id + 1) >> w) & 1) StrAppend(&text, text.empty() ? "" : " ", words[w]);
  }
  return text.empty() ? "quiet" : text;
}

arrow::RecordBatchPtr BoolDocs() {
  arrow::NumericBuilder<int32_t> ids(arrow::Int32());
  arrow::StringBuilder texts(arrow::Utf8());
  for (int32_t id = 0; id < kRows; ++id) {
    ids.Append(id);
    texts.Append(BoolDocText(id));
  }
  auto schema = arrow::MakeSchema({arrow::MakeField("id", arrow::Int32(), /*nullable=*/false),
                                   arrow::MakeField("text", arrow::Utf8())});
  return arrow::RecordBatch::MakeUnchecked(schema, {*ids.Finish(), *texts.Finish()}, kRows);
}

using ScoreById = std::map<uint64_t, float>;

class FtsBoolIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteParams params;
    params.max_rows_per_file = 12;
    auto batch = BoolDocs();
    arrow::MemoryRecordBatchStream data(batch->schema(), {batch});
    ASSERT_OK_AND_ASSIGN(Dataset dataset,
                         InsertBatches(dir_.path() + "/docs", data, batch->schema(), params));
    CreateIndexRequest request;
    request.columns = {"text"};
    request.index_type = IndexType::kInverted;
    request.params = InvertedIndexParams{};
    ASSERT_OK(CreateIndex(dataset, std::move(request)).status());
    ASSERT_OK(DeleteRows(dataset, "id IN (2, 13)"));
    dataset_ = std::make_shared<const Dataset>(std::move(dataset));

    QuarnScanConfig config;
    config.with_row_id = true;
    auto projection = std::make_shared<const Schema>(dataset_->schema().Project({"id"}).value());
    auto scan = QuarnScanExec::Make(dataset_, dataset_->manifest()->fragments, std::nullopt,
                                    projection, config)
                    .value();
    auto batches = scan_test::RunPlan(scan);
    std::vector<int64_t> ids = scan_test::IntColumn(batches, "id");
    std::vector<int64_t> row_ids = scan_test::IntColumn(batches, "_rowid");
    for (size_t i = 0; i < ids.size(); ++i) {
      const std::string text = BoolDocText(static_cast<int32_t>(ids[i]));
      auto& words = words_[static_cast<uint64_t>(row_ids[i])];
      for (std::string_view word : StrSplit(text, ' ')) words.emplace_back(word);
    }
  }

  sql::PlanPtr Match(const std::string& word) const {
    MatchQuery query = MatchQuery::FromText(word);
    query.column = "text";
    return std::make_shared<const MatchQueryExec>(dataset_, query, FtsSearchParams{},
                                                  PrefilterInput::None());
  }

  static ScoreById Scores(const sql::PlanPtr& plan) {
    ScoreById out;
    auto batches = sql::CollectPlan(plan, std::make_shared<const sql::TaskContext>());
    EXPECT_OK(batches.status());
    if (!batches.ok()) return out;
    for (const auto& batch : *batches) {
      arrow::PrimitiveView<uint64_t> ids(*batch->column(0));
      arrow::PrimitiveView<float> scores(*batch->column(1));
      for (int64_t i = 0; i < batch->num_rows(); ++i) out[ids.Value(i)] = scores.Value(i);
    }
    return out;
  }

  bool Has(uint64_t row_id, const std::string& word) const {
    const auto& words = words_.at(row_id);
    return std::find(words.begin(), words.end(), word) != words.end();
  }

  vantri::testing::TempDir dir_;
  std::shared_ptr<const Dataset> dataset_;
  std::map<uint64_t, std::vector<std::string>> words_;  // live rows
};

TEST_F(FtsBoolIndexTest, ClausesAgainstTheDocumentModel) {
  struct Case {
    std::vector<std::string> should;
    std::vector<std::string> must;
    std::vector<std::string> must_not;
  };
  const std::vector<Case> cases = {
      {{"river", "stone"}, {}, {}},
      {{"lamp"}, {"river"}, {}},
      {{"lamp", "cloud"}, {"river", "stone"}, {"cloud"}},
      {{}, {"stone"}, {"river"}},
      {{"quiet", "lamp"}, {}, {"stone", "lamp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StrCat("should=", StrJoin(c.should, ","), " must=", StrJoin(c.must, ","),
                        " must_not=", StrJoin(c.must_not, ",")));
    auto plans = [&](const std::vector<std::string>& words) {
      std::vector<sql::PlanPtr> out;
      for (const auto& word : words) out.push_back(Match(word));
      return out;
    };
    ASSERT_OK_AND_ASSIGN(auto node,
                         MakeBooleanQueryPlan(BooleanQuery{}, FtsSearchParams{}, plans(c.should),
                                              plans(c.must), plans(c.must_not)));
    ScoreById got = Scores(node);

    // The model: must rows (all must words) or, without must, any should word;
    // never a must_not word. Score: the first must clause's plus every should
    // clause's score of the row.
    std::vector<ScoreById> should_scores;
    for (const auto& word : c.should) should_scores.push_back(Scores(Match(word)));
    ScoreById first_must = c.must.empty() ? ScoreById{} : Scores(Match(c.must[0]));
    ScoreById expected;
    for (const auto& entry : words_) {
      const uint64_t row_id = entry.first;
      auto has = [&](const std::string& word) { return Has(row_id, word); };
      bool in = c.must.empty() ? std::any_of(c.should.begin(), c.should.end(), has)
                               : std::all_of(c.must.begin(), c.must.end(), has);
      if (!in || std::any_of(c.must_not.begin(), c.must_not.end(), has)) continue;
      float score = c.must.empty() ? 0.0f : first_must.at(row_id);
      for (const ScoreById& clause : should_scores) {
        auto it = clause.find(row_id);
        if (it != clause.end()) score = it->second + score;
      }
      expected[row_id] = score;
    }
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(got.size(), expected.size());
    for (const auto& [row_id, score] : expected) {
      ASSERT_EQ(got.count(row_id), 1u) << row_id;
      EXPECT_FLOAT_EQ(got[row_id], score) << row_id;
    }
    EXPECT_GT(scan_test::MetricSum(*node, "output_rows"), 0);
  }
}

TEST_F(FtsBoolIndexTest, BoostOverMatchNodes) {
  BoostQuery query(MatchQuery::FromText("river"), MatchQuery::FromText("lamp"), 0.5f);
  FtsSearchParams params;
  params.limit = 5;
  auto node = std::make_shared<const BoostQueryExec>(query, params, Match("river"), Match("lamp"));
  auto batches = sql::CollectPlan(node, std::make_shared<const sql::TaskContext>());
  ASSERT_OK(batches.status());
  ASSERT_EQ(batches->size(), 1u);
  const auto& batch = (*batches)[0];
  ScoreById river = Scores(Match("river"));
  ScoreById lamp = Scores(Match("lamp"));
  std::vector<std::pair<float, uint64_t>> expected;
  for (const auto& [row_id, score] : river) {
    auto it = lamp.find(row_id);
    expected.push_back({it == lamp.end() ? score : score - 0.5f * it->second, row_id});
  }
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  ASSERT_EQ(batch->num_rows(), 5);
  arrow::PrimitiveView<uint64_t> ids(*batch->column(0));
  arrow::PrimitiveView<float> scores(*batch->column(1));
  for (int64_t i = 0; i < 5; ++i) {
    EXPECT_EQ(ids.Value(i), expected[static_cast<size_t>(i)].second) << i;
    EXPECT_EQ(scores.Value(i), expected[static_cast<size_t>(i)].first) << i;
  }
}

}  // namespace vantri::quarn::fts_bool_index_testing
