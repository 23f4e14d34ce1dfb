// Text search and recall of the store: the full-text index on `fts_text` that
// opening ensures, lexical search and recall over indexed and later-appended
// memories, deleted memories, and opening a store table as an engine dataset.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend/dataset_open.h"
#include "backend/error.h"
#include "backend/store.h"
#include "backend/tables.h"
#include "engine/api/connection.h"
#include "engine/dataset/dataset.h"
#include "tests/backend/backend_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::backend {
namespace {

using quarn::api::Connection;
using quarn::api::IndexDescription;
using quarn::api::Table;
using quarn::api::TableIndexType;
using testing::At;

MemoryRecord Memory(std::string id, std::string scope, std::string text, int64_t updated,
                    MemoryKind kind = MemoryKind::kFact, bool pinned = false) {
  MemoryRecord r;
  r.id = std::move(id);
  r.scope_id = std::move(scope);
  r.kind = kind;
  r.title = "title";
  r.summary = "summary";
  r.detail = "detail";
  r.fts_text = std::move(text);
  r.created_at = At(updated);
  r.updated_at = At(updated);
  if (pinned) r.pin_state = {true, "keep"};
  return r;
}

std::unique_ptr<Store> Open(const std::string& path, bool create) {
  auto store = OpenStore(path, create, nullptr);
  EXPECT_TRUE(store.ok()) << store.status().ToString();
  return store.ok() ? std::move(*store) : nullptr;
}

Table OpenMemories(const std::string& path) {
  auto db = quarn::api::Connect(path);
  EXPECT_TRUE(db.ok()) << db.status().ToString();
  auto table = db->OpenTable(kMemoriesTable);
  EXPECT_TRUE(table.ok()) << table.status().ToString();
  return std::move(*table);
}

std::vector<IndexDescription> FtsIndexes(const Table& table) {
  auto indexes = table.ListIndices();
  EXPECT_TRUE(indexes.ok()) << indexes.status().ToString();
  std::vector<IndexDescription> fts;
  for (const auto& index : *indexes) {
    if (index.index_type == TableIndexType::kFts) fts.push_back(index);
  }
  return fts;
}

quarn::api::IndexRequest FtsOn(std::string column) {
  quarn::api::IndexRequest request;
  request.columns = {std::move(column)};
  request.kind = quarn::api::IndexKind::kFts;
  return request;
}

std::vector<std::string> HitIds(const std::vector<SearchHit>& hits) {
  std::vector<std::string> ids;
  for (const SearchHit& hit : hits) ids.push_back(hit.record.id);
  return ids;
}

std::vector<std::string> EntryIds(const std::vector<RecallEntryRecord>& entries) {
  std::vector<std::string> ids;
  for (const RecallEntryRecord& entry : entries) ids.push_back(entry.record.id);
  return ids;
}

std::vector<uint8_t> Reasons(std::initializer_list<RecallReason> reasons) {
  std::vector<uint8_t> codes;
  for (RecallReason r : reasons) codes.push_back(static_cast<uint8_t>(r));
  return codes;
}

TEST(StoreFtsIndexTest, InitCreatesOneIndexOnFtsTextAndReopeningAddsNone) {
  vantri::testing::TempDir dir;
  const std::string path = dir.Join("store");
  ASSERT_NE(Open(path, true), nullptr);
  Table memories = OpenMemories(path);
  std::vector<IndexDescription> fts = FtsIndexes(memories);
  ASSERT_EQ(fts.size(), 1u);
  EXPECT_EQ(fts[0].columns, std::vector<std::string>{"fts_text"});
  ASSERT_OK_AND_ASSIGN(uint64_t version, memories.Version());

  ASSERT_NE(Open(path, false), nullptr);
  ASSERT_NE(Open(path, true), nullptr);
  Table again = OpenMemories(path);
  EXPECT_EQ(FtsIndexes(again).size(), 1u);
  ASSERT_OK_AND_ASSIGN(uint64_t unchanged, again.Version());
  EXPECT_EQ(unchanged, version);
}

TEST(StoreFtsIndexTest, AStoreWithoutTheIndexOnFtsTextGetsItOnOpen) {
  vantri::testing::TempDir dir;
  const std::string path = dir.Join("store");
  {
    // A store written without the index, whose only full-text index is on
    // another column.
    ASSERT_OK_AND_ASSIGN(Connection db, quarn::api::Connect(path));
    ASSERT_OK_AND_ASSIGN(
        Table memories, db.CreateEmptyTable(kMemoriesTable, MemoriesSchema(kCurrentSchemaVersion)));
    ASSERT_OK(db.CreateEmptyTable(kCheckpointsTable, CheckpointsSchema()).status());
    ASSERT_OK(db.CreateEmptyTable(kSchemaMetadataTable, SchemaMetadataSchema()).status());
    ASSERT_OK(memories.CreateIndex(FtsOn("title")));
  }
  auto store = Open(path, false);
  ASSERT_NE(store, nullptr);
  std::vector<IndexDescription> fts = FtsIndexes(OpenMemories(path));
  std::vector<std::vector<std::string>> columns;
  for (const auto& index : fts) columns.push_back(index.columns);
  std::sort(columns.begin(), columns.end());
  EXPECT_EQ(columns, (std::vector<std::vector<std::string>>{{"fts_text"}, {"title"}}));

  ASSERT_OK(store->RememberMemory(Memory("m", "s", "walnut", 1)).status());
  ASSERT_OK_AND_ASSIGN(auto hits, store->SearchMemories({"walnut", std::nullopt, 5}));
  EXPECT_EQ(HitIds(hits), std::vector<std::string>{"m"});
}

TEST(StoreFtsIndexTest, AStoreWithDuplicateIndexesOnFtsTextOpensAndWorks) {
  vantri::testing::TempDir dir;
  const std::string path = dir.Join("store");
  ASSERT_NE(Open(path, true), nullptr);
  {
    // Rebuilt under the default name, and more under names of their own.
    Table memories = OpenMemories(path);
    ASSERT_OK(memories.CreateIndex(FtsOn("fts_text")));
    for (const char* name : {"fts_a", "fts_b"}) {
      quarn::api::IndexRequest request = FtsOn("fts_text");
      request.name = name;
      ASSERT_OK(memories.CreateIndex(request));
    }
  }
  ASSERT_OK_AND_ASSIGN(uint64_t version, OpenMemories(path).Version());
  auto store = Open(path, false);
  ASSERT_NE(store, nullptr);
  ASSERT_OK_AND_ASSIGN(uint64_t reopened, OpenMemories(path).Version());
  EXPECT_EQ(reopened, version);
  EXPECT_EQ(FtsIndexes(OpenMemories(path)).size(), 3u);

  ASSERT_OK(store->RememberMemory(Memory("m", "s", "walnut tree", 1)).status());
  ASSERT_OK_AND_ASSIGN(auto hits, store->SearchMemories({"walnut", std::nullopt, 5}));
  EXPECT_EQ(HitIds(hits), std::vector<std::string>{"m"});
}

// A store whose first memories are covered by the full-text index and whose
// later ones are not.
class StoreSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("store");
    store_ = Open(path_, true);
    ASSERT_NE(store_, nullptr);
    for (const MemoryRecord& m : {
             Memory("orchard", "farm", "apple orchard in spring", 10),
             Memory("pie", "kitchen", "apple pie recipe with cinnamon", 11),
             Memory("bread", "kitchen", "banana bread recipe", 12),
             Memory("apples", "farm", "apple apple apple", 13),
         }) {
      ASSERT_OK(store_->RememberMemory(m).status());
    }
    // Rebuilt over the rows so far; later memories stay unindexed.
    Table memories = OpenMemories(path_);
    ASSERT_OK(memories.CreateIndex(FtsOn("fts_text")));
    ASSERT_OK(store_->RememberMemory(Memory("late", "kitchen", "green apple salad", 14)).status());
    ASSERT_OK(store_->RememberMemory(Memory("plum", "kitchen", "plum jam", 15)).status());
  }

  std::vector<std::string> Search(const std::string& text, std::optional<std::string> scope = {},
                                  uint16_t limit = 10,
                                  RetrievalMode mode = RetrievalMode::kLexical) {
    auto hits = store_->SearchMemories({text, std::move(scope), limit, mode});
    EXPECT_TRUE(hits.ok()) << hits.status().ToString();
    return hits.ok() ? HitIds(*hits) : std::vector<std::string>{};
  }

  vantri::testing::TempDir dir_;
  std::string path_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreSearchTest, FindsIndexedAndLaterMemoriesByOneOfTheirWords) {
  ASSERT_OK_AND_ASSIGN(auto hits, store_->SearchMemories({"apple", std::nullopt, 10}));
  std::vector<std::string> ids = HitIds(hits);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()),
            (std::set<std::string>{"orchard", "pie", "apples", "late"}));
  EXPECT_EQ(ids.size(), 4u);
  // The memory repeating the word comes first.
  EXPECT_EQ(ids[0], "apples");
  for (const SearchHit& hit : hits) {
    EXPECT_TRUE(hit.lexical);
    EXPECT_FALSE(hit.semantic);
    EXPECT_FALSE(hit.semantic_score.has_value());
  }
  // Words found only in the unindexed memories, and stemmed forms.
  EXPECT_EQ(Search("salad"), std::vector<std::string>{"late"});
  std::vector<std::string> recipes = Search("recipes");
  EXPECT_EQ(std::set<std::string>(recipes.begin(), recipes.end()),
            (std::set<std::string>{"bread", "pie"}));
  EXPECT_TRUE(Search("durian").empty());
}

TEST_F(StoreSearchTest, ScopeLimitAndHybridWithoutVectors) {
  EXPECT_EQ(Search("apple", std::string("kitchen")).size(), 2u);
  std::vector<std::string> kitchen = Search("apple", std::string("kitchen"));
  EXPECT_EQ(std::set<std::string>(kitchen.begin(), kitchen.end()),
            (std::set<std::string>{"pie", "late"}));
  // A scope with a quote selects nothing and changes nothing.
  EXPECT_TRUE(Search("apple", std::string("kitchen' OR '1'='1")).empty());
  EXPECT_EQ(Search("apple", std::nullopt, 1), std::vector<std::string>{"apples"});
  // Hybrid search without semantic retrieval is the lexical search.
  EXPECT_EQ(Search("apple", std::nullopt, 10, RetrievalMode::kHybrid), Search("apple"));
}

TEST_F(StoreSearchTest, DeletedMemoriesAreNotFound) {
  Table memories = OpenMemories(path_);
  ASSERT_OK(memories.Delete("id IN ('apples', 'late')").status());
  // A store is opened per command; a new one sees the deletion.
  store_ = Open(path_, false);
  ASSERT_NE(store_, nullptr);
  std::vector<std::string> ids = Search("apple");
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()),
            (std::set<std::string>{"orchard", "pie"}));
  EXPECT_TRUE(Search("salad").empty());
}

TEST(StoreRecallTest, ScopedRecallWithTextReturnsTheLayersInOrder) {
  vantri::testing::TempDir dir;
  auto store = Open(dir.Join("store"), true);
  ASSERT_NE(store, nullptr);
  const std::string scope = "proj";
  for (const MemoryRecord& m : {
           Memory("pin-match", scope, "deploy checklist", 5, MemoryKind::kFact, true),
           Memory("pin-other", scope, "coffee order", 6, MemoryKind::kFact, true),
           Memory("sum-match", scope, "deploy summary of the release", 7, MemoryKind::kSummary),
           Memory("fact-match", scope, "deploy needs the staging key", 8),
           Memory("fact-other", scope, "lunch menu", 9),
           Memory("elsewhere", "other", "deploy elsewhere", 10),
       }) {
    ASSERT_OK(store->RememberMemory(m).status());
  }
  RecallQuery query;
  query.scope = scope;
  query.text = "deploy";
  query.limit = 10;
  query.depth = DisclosureDepth::kFull;
  ASSERT_OK_AND_ASSIGN(RecallResult recall, store->LayeredRecall(query));
  EXPECT_EQ(EntryIds(recall.pinned_context), std::vector<std::string>{"pin-match"});
  EXPECT_EQ(EntryIds(recall.summaries), std::vector<std::string>{"sum-match"});
  EXPECT_EQ(EntryIds(recall.archival), std::vector<std::string>{"fact-match"});
  ASSERT_EQ(recall.pinned_context.size(), 1u);
  EXPECT_EQ(recall.pinned_context[0].layer, static_cast<uint8_t>(RecallLayer::kPinnedContext));
  EXPECT_EQ(recall.pinned_context[0].reasons,
            Reasons({RecallReason::kPinned, RecallReason::kScopeFilter, RecallReason::kTextMatch,
                     RecallReason::kRecencyBoost}));
  ASSERT_EQ(recall.summaries.size(), 1u);
  EXPECT_EQ(recall.summaries[0].reasons,
            Reasons({RecallReason::kScopeFilter, RecallReason::kTextMatch,
                     RecallReason::kSummaryKind, RecallReason::kRecencyBoost}));
  ASSERT_EQ(recall.archival.size(), 1u);
  EXPECT_EQ(recall.archival[0].layer, static_cast<uint8_t>(RecallLayer::kArchival));
  EXPECT_EQ(recall.archival[0].reasons,
            Reasons({RecallReason::kScopeFilter, RecallReason::kTextMatch,
                     RecallReason::kRecencyBoost, RecallReason::kArchivalExpansion}));

  // Text that nothing matches yields empty layers, not an error.
  query.text = "zeppelin";
  ASSERT_OK_AND_ASSIGN(RecallResult none, store->LayeredRecall(query));
  EXPECT_TRUE(none.pinned_context.empty() && none.summaries.empty() && none.archival.empty());
}

TEST(StoreDatasetTest, OpensStoreTablesAsEngineDatasets) {
  vantri::testing::TempDir dir;
  const std::string path = dir.Join("store");
  {
    auto store = Open(path, true);
    ASSERT_NE(store, nullptr);
    ASSERT_OK(store->RememberMemory(Memory("m", "s", "text", 1)).status());
  }
  const std::string location = path + "/memories.quarn";
  ASSERT_OK_AND_ASSIGN(uint64_t api_version, OpenMemories(path).Version());
  ASSERT_OK_AND_ASSIGN(quarn::Dataset latest, OpenDatasetAt(location));
  EXPECT_EQ(latest.version_number(), api_version);
  ASSERT_OK_AND_ASSIGN(quarn::Dataset main, OpenDatasetBranchAt(location, "main"));
  EXPECT_EQ(main.version_number(), api_version);

  Result<quarn::Dataset> missing = OpenDatasetAt(path + "/nothing.quarn");
  EXPECT_TRUE(missing.status().Is(BackendErrorCode::kEngine)) << missing.status().ToString();
  Result<quarn::Dataset> no_branch = OpenDatasetBranchAt(location, "nope");
  EXPECT_TRUE(no_branch.status().Is(BackendErrorCode::kEngine)) << no_branch.status().ToString();
  // The store stays usable.
  EXPECT_NE(Open(path, false), nullptr);
}

}  // namespace
}  // namespace vantri::backend
