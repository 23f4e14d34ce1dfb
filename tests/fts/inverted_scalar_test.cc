// The full-text index as a scalar index: contains_tokens searches, the query
// parser it offers, and remapping after compaction, checked against a brute
// force over the documents.
#include "engine/index/inverted/inverted_scalar.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/core/error.h"
#include "engine/core/field.h"
#include "engine/index/inverted/index_builder.h"
#include "engine/index/inverted/inverted_details.h"
#include "engine/index/inverted/inverted_plugin.h"
#include "engine/index/scalar/query_parsers.h"
#include "engine/index/scalar/substring.h"
#include "engine/io/object_path.h"
#include "engine/io/object_store.h"
#include "lib/arrow/builder.h"
#include "lib/base/strings.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"

namespace vantri::quarn::inverted_scalar_test {

using TokensQuery = ::vantri::quarn::TokenQuery;

constexpr const char* kPlainParams =
    R"({"base_tokenizer":"simple","language":"English","stem":false,"max_token_length":null,
        "remove_stop_words":false,"with_position":true})";

std::unique_ptr<arrow::RecordBatchStream> Docs(const std::map<uint64_t, std::string>& docs) {
  arrow::StringBuilder texts(arrow::Utf8());
  arrow::NumericBuilder<uint64_t> ids(arrow::UInt64());
  for (const auto& [row, text] : docs) {
    texts.Append(text);
    ids.Append(row);
  }
  auto schema = arrow::MakeSchema(
      {arrow::MakeField("text", arrow::Utf8()), arrow::MakeField("_rowid", arrow::UInt64())});
  auto batch = *arrow::RecordBatch::Make(schema, {*texts.Finish(), *ids.Finish()});
  return std::make_unique<arrow::MemoryRecordBatchStream>(
      schema, std::vector<arrow::RecordBatchPtr>{std::move(batch)});
}

std::shared_ptr<QuarnIndexStore> NewStore(const std::string& dir) {
  return *QuarnIndexStore::New(ObjectStore::Memory(), ObjectPath::FromLoose(dir),
                               QuarnCache::NoCache());
}

struct Built {
  std::shared_ptr<QuarnIndexStore> store;
  BuiltIndex built;
  std::shared_ptr<const ScalarIndex> index;
};

Result<Built> Train(const std::map<uint64_t, std::string>& docs, const char* params,
                    const std::string& dir) {
  InvertedIndexPlugin plugin;
  Built out;
  out.store = NewStore(dir);
  ASSIGN_OR_RETURN(Field field, Field::NewArrow("text", arrow::Utf8(), true));
  ASSIGN_OR_RETURN(auto request, plugin.NewTrainingRequest(params, field));
  ASSIGN_OR_RETURN(out.built, plugin.TrainIndex(Docs(docs), *out.store, *request, std::nullopt));
  ASSIGN_OR_RETURN(out.index, plugin.LoadIndex(out.store, out.built.index_details, nullptr,
                                               QuarnCache::WithCapacity(1 << 20)));
  return out;
}

std::set<uint64_t> Rows(const ScalarIndex& index, const std::string& text,
                        SearchResultKind* kind = nullptr) {
  Result<IndexSearchResult> found =
      index.Search(*TokensQuery::TokensContains(text), NoOpMetricsRecorder::Instance());
  EXPECT_TRUE(found.ok()) << found.status().ToString();
  if (!found.ok()) return {};
  if (kind != nullptr) *kind = found->kind;
  std::set<uint64_t> rows;
  auto it = found->rows.selected().RowAddrs();
  EXPECT_TRUE(it.has_value());
  while (auto row = it->Next()) rows.insert(*row);
  return rows;
}

// Rows whose document holds every word of `query`.
std::set<uint64_t> BruteForce(const std::map<uint64_t, std::string>& docs,
                              const std::string& query) {
  std::set<uint64_t> rows;
  for (const auto& [row, text] : docs) {
    std::vector<std::string_view> have = SplitTokens(text);
    bool all = true;
    for (std::string_view word : SplitTokens(query)) {
      all = all && std::find(have.begin(), have.end(), word) != have.end();
    }
    if (all) rows.insert(row);
  }
  return rows;
}

TEST(InvertedScalarTest, SearchAnswersAtMostTheRowsHoldingKnownTokens) {
  ASSERT_OK_AND_ASSIGN(
      Built b, Train({{10, "red fox"}, {11, "lazy dog"}, {12, "red dog"}}, kPlainParams, "search"));
  SearchResultKind kind = SearchResultKind::kExact;
  EXPECT_EQ(Rows(*b.index, "red dog", &kind), (std::set<uint64_t>{12}));
  EXPECT_EQ(kind, SearchResultKind::kAtMost);
  EXPECT_EQ(Rows(*b.index, "Red"), (std::set<uint64_t>{10, 12}));
  // A token no partition holds is ignored; the recheck removes the rows.
  EXPECT_EQ(Rows(*b.index, "red cat"), (std::set<uint64_t>{10, 12}));
  EXPECT_EQ(Rows(*b.index, ""), std::set<uint64_t>{});
  EXPECT_EQ(Rows(*b.index, "cat"), std::set<uint64_t>{});

  Result<IndexSearchResult> wrong =
      b.index->Search(*TextQuery::StringContains("red"), NoOpMetricsRecorder::Instance());
  EXPECT_EQ(testing::KindOf(wrong.status()), ErrorKind::kInvalidInput);
  EXPECT_TRUE(b.index->CanRemap());
}

TEST(InvertedScalarTest, ParserOnlyForPlainlyTokenisedIndexes) {
  InvertedIndexPlugin plugin;
  auto details = [](auto change) {
    InvertedIndexParams params;
    params.base_tokenizer = "simple";
    params.max_token_length = std::nullopt;
    params.stem = false;
    change(params);
    return InvertedIndexDetailsToAny(InvertedIndexDetails::FromParams(params));
  };
  const std::shared_ptr<const IndexQueryParser> parser =
      plugin.NewQueryParser("idx", details([](InvertedIndexParams&) {}));
  ASSERT_NE(parser, nullptr);
  EXPECT_EQ(parser->DebugString(), "FtsQueryParser { index_name: \"idx\" }");
  EXPECT_EQ(plugin.NewQueryParser(
                "idx", details([](InvertedIndexParams& p) { p.base_tokenizer = "whitespace"; })),
            nullptr);
  EXPECT_EQ(plugin.NewQueryParser("idx",
                                  details([](InvertedIndexParams& p) { p.max_token_length = 40; })),
            nullptr);
  EXPECT_EQ(plugin.NewQueryParser(
                "idx", details([](InvertedIndexParams& p) { p.language = Language::kFrench; })),
            nullptr);
  EXPECT_EQ(plugin.NewQueryParser("idx", details([](InvertedIndexParams& p) { p.stem = true; })),
            nullptr);
  EXPECT_EQ(plugin.NewQueryParser("idx", pb::Any{"/x.Other", "\xff"}), nullptr);
}

TEST(InvertedScalarTest, RemapDropsRemovedRowsAndEmptiedTokens) {
  ASSERT_OK_AND_ASSIGN(Built b,
                       Train({{10, "red fox"}, {11, "lazy dog"}, {12, "red dog"}, {13, "blue"}},
                             kPlainParams, "remap"));
  // Row 10 is gone (and with it the only "fox"), 12 moves to 20, the others
  // stay.
  std::unordered_map<uint64_t, std::optional<uint64_t>> mapping = {{10, std::nullopt},
                                                                   {12, uint64_t{20}}};
  auto dest = NewStore("remap-out");
  ASSERT_OK_AND_ASSIGN(BuiltIndex remapped, b.index->Remap(mapping, *dest));
  EXPECT_EQ(remapped.index_version, 1u);
  ASSERT_OK_AND_ASSIGN(InvertedIndexMetadata before, ReadIndexMetadata(*b.store));
  ASSERT_OK_AND_ASSIGN(InvertedIndexMetadata after, ReadIndexMetadata(*dest));
  EXPECT_EQ(after.partitions, before.partitions);

  InvertedIndexPlugin plugin;
  ASSERT_OK_AND_ASSIGN(auto index, plugin.LoadIndex(dest, remapped.index_details, nullptr,
                                                    QuarnCache::WithCapacity(1 << 20)));
  EXPECT_EQ(Rows(*index, "red"), (std::set<uint64_t>{20}));
  EXPECT_EQ(Rows(*index, "dog"), (std::set<uint64_t>{11, 20}));
  EXPECT_EQ(Rows(*index, "fox"), std::set<uint64_t>{});
  EXPECT_EQ(Rows(*index, "blue"), (std::set<uint64_t>{13}));
  ASSERT_OK_AND_ASSIGN(std::string stats, index->Statistics());
  // "red", "lazy", "dog", "blue" remain over three documents.
  EXPECT_TRUE(stats.starts_with(R"({"num_docs":3,"num_tokens":4,)")) << stats;

  // Removing every row leaves a partition without documents or tokens.
  auto emptied = NewStore("remap-empty");
  ASSERT_OK_AND_ASSIGN(
      BuiltIndex none,
      b.index->Remap(
          {{10, std::nullopt}, {11, std::nullopt}, {12, std::nullopt}, {13, std::nullopt}},
          *emptied));
  ASSERT_OK_AND_ASSIGN(auto empty_index, plugin.LoadIndex(emptied, none.index_details, nullptr,
                                                          QuarnCache::WithCapacity(1 << 20)));
  EXPECT_EQ(Rows(*empty_index, "red"), std::set<uint64_t>{});

  // An empty mapping rewrites the same index.
  auto same = NewStore("remap-same");
  ASSERT_OK_AND_ASSIGN(BuiltIndex copied, b.index->Remap({}, *same));
  ASSERT_OK_AND_ASSIGN(auto copy, plugin.LoadIndex(same, copied.index_details, nullptr,
                                                   QuarnCache::WithCapacity(1 << 20)));
  for (const char* q : {"red", "dog", "fox", "lazy dog", "blue"}) {
    EXPECT_EQ(Rows(*copy, q), Rows(*b.index, q)) << q;
  }
}

TEST(InvertedScalarTest, RemapMatchesBruteForceOverRandomCompactions) {
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "eps", "zeta"};
  std::mt19937 rng(7);
  for (int round = 0; round < 4; ++round) {
    std::map<uint64_t, std::string> docs;
    for (uint64_t row = 0; row < 40; ++row) {
      std::string text;
      const int n = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i) StrAppend(&text, words[rng() % words.size()], " ");
      docs[(uint64_t{1} << 32) * (row % 3) + row] = text;
    }
    ASSERT_OK_AND_ASSIGN(Built b, Train(docs, kPlainParams, StrCat("rand", round)));
    std::unordered_map<uint64_t, std::optional<uint64_t>> mapping;
    std::map<uint64_t, std::string> expected;
    uint64_t next = uint64_t{9} << 32;
    for (const auto& [row, text] : docs) {
      switch (rng() % 3) {
        case 0:
          mapping[row] = std::nullopt;
          break;
        case 1:
          mapping[row] = next;
          expected[next++] = text;
          break;
        default:
          expected[row] = text;
      }
    }
    auto dest = NewStore(StrCat("rand-out", round));
    ASSERT_OK_AND_ASSIGN(BuiltIndex remapped, b.index->Remap(mapping, *dest));
    ASSERT_OK_AND_ASSIGN(auto index,
                         InvertedIndexPlugin().LoadIndex(dest, remapped.index_details, nullptr,
                                                         QuarnCache::WithCapacity(1 << 20)));
    for (const std::string& a : words) {
      for (const std::string& q : {a, StrCat(a, " ", words[rng() % words.size()])}) {
        // Tokens that no remaining document holds are ignored by the index,
        // so compare only queries whose words all remain.
        bool known = true;
        for (std::string_view w : SplitTokens(q)) {
          known = known && !BruteForce(expected, std::string(w)).empty();
        }
        if (!known) continue;
        EXPECT_EQ(Rows(*index, q), BruteForce(expected, q)) << "round " << round << ": " << q;
      }
    }
  }
}

}  // namespace vantri::quarn::inverted_scalar_test
