#include "backend/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "backend/error.h"
#include "backend/tables.h"
#include "engine/api/connection.h"
#include "engine/dataset/dataset.h"
#include "lib/base/executor.h"
#include "lib/base/strings.h"
#include "tests/backend/backend_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::backend {
namespace {

using testing::At;

MemoryRecord Memory(std::string id, std::string scope, int64_t updated, bool pinned = false,
                    MemoryKind kind = MemoryKind::kFact) {
  MemoryRecord r;
  r.id = std::move(id);
  r.scope_id = std::move(scope);
  r.kind = kind;
  r.title = "title " + r.id;
  r.summary = "summary";
  r.detail = "detail";
  r.fts_text = r.title;
  r.created_at = At(updated);
  r.updated_at = At(updated);
  r.tags = {"t"};
  r.metadata = {{"k", "v"}};
  if (pinned) r.pin_state = {true, "keep"};
  return r;
}

std::unique_ptr<Store> Init(const std::string& path) {
  auto store = OpenStore(path, true, nullptr);
  EXPECT_TRUE(store.ok()) << store.status().ToString();
  return store.ok() ? std::move(*store) : nullptr;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StoreOpenTest, PathChecksAndInitialisation) {
  vantri::testing::TempDir dir;
  auto missing = OpenStore(dir.Join("absent"), false, nullptr);
  EXPECT_TRUE(missing.status().Is(BackendErrorCode::kInvalidStorePath));
  EXPECT_EQ(missing.status().message(),
            "invalid store path `" + dir.Join("absent") + "`: store path does not exist");
  std::ofstream(dir.Join("file")) << "x";
  EXPECT_EQ(OpenStore(dir.Join("file"), false, nullptr).status().message(),
            "invalid store path `" + dir.Join("file") + "`: store path is not a directory");

  EXPECT_EQ(OpenStore(dir.Join("file/below"), false, nullptr).status().message(),
            "invalid store path `" + dir.Join("file/below") + "`: store path does not exist");

  std::string empty = dir.Join("empty");
  ASSERT_EQ(::mkdir(empty.c_str(), 0755), 0);
  auto no_tables = OpenStore(empty, false, nullptr);
  EXPECT_EQ(no_tables.status().message(), "required table `memories` is missing");
  EXPECT_TRUE(Entries(empty).empty());

  std::string path = dir.Join("a/b/store");
  {
    auto store = Init(path);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->schema_version(), 4U);
  }
  EXPECT_EQ(Entries(path),
            (std::vector<std::string>{"checkpoints.quarn", "memories.quarn",
                                      "schema_metadata.quarn", "vector_config.quarn"}));
  // Opening again, with or without create, writes nothing new.
  auto versions_of = [&] {
    auto store = OpenStore(path, false, nullptr);
    EXPECT_TRUE(store.ok()) << store.status().ToString();
    auto stats = (*store)->GetStoreStats(std::nullopt);
    EXPECT_TRUE(stats.ok()) << stats.status().ToString();
    return stats->version_count;
  };
  uint64_t before = versions_of();
  ASSERT_NE(Init(path), nullptr);
  EXPECT_EQ(versions_of(), before);
}

// A location the engine would read as a remote URL is refused before
// anything is made: no local "s3:" directory appears.
TEST(StoreOpenTest, RemoteLocationsAreRefused) {
  vantri::testing::TempDir dir;
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof(previous)), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  for (const char* location : {"s3://b/x", "gs://bucket/store", "memory:///x", "az://c/d"}) {
    for (bool create : {true, false}) {
      auto store = OpenStore(location, create, nullptr);
      EXPECT_TRUE(store.status().Is(BackendErrorCode::kInvalidStorePath)) << location;
      EXPECT_EQ(store.status().message(), StrCat("invalid store path `", location,
                                                 "`: remote store locations are not supported"));
    }
  }
  EXPECT_TRUE(Entries(dir.path()).empty());
  ASSERT_EQ(::chdir(previous), 0);
}

TEST(StoreOpenTest, TablesNeverCarryAutomaticCleanupSettings) {
  vantri::testing::TempDir dir;
  std::string path = dir.Join("store");
  {
    auto store = Init(path);
    ASSERT_NE(store, nullptr);
    ASSERT_OK(store->RememberMemory(Memory("m", "s", 1)).status());
    ASSERT_OK(store->CreateCheckpoint("c", std::nullopt).status());
  }
  for (const char* table : {"memories", "checkpoints", "schema_metadata", "vector_config"}) {
    ASSERT_OK_AND_ASSIGN(auto dataset,
                         quarn::Dataset::Open(dir.Join("store/" + std::string(table) + ".quarn")));
    for (const auto& [key, value] : dataset.manifest()->config) {
      EXPECT_NE(key.rfind("quarn.auto_cleanup.", 0), 0U) << table << " " << key;
    }
  }
}

TEST(StoreOpenTest, RepairsAMissingVectorConfigAndKeepsAnOlderSchemaVersion) {
  vantri::testing::TempDir dir;
  std::string path = dir.Join("store");
  {
    // An older store: three tables, schema version 3, no vector settings.
    ASSERT_OK_AND_ASSIGN(auto connection, quarn::api::Connect(path));
    ASSERT_OK(connection.CreateEmptyTable("memories", MemoriesSchema(3)).status());
    ASSERT_OK(connection.CreateEmptyTable("checkpoints", CheckpointsSchema()).status());
    ASSERT_OK_AND_ASSIGN(auto meta,
                         connection.CreateEmptyTable("schema_metadata", SchemaMetadataSchema()));
    ASSERT_OK_AND_ASSIGN(auto row, BuildSchemaVersionBatch(3));
    ASSERT_OK(meta.Add(row->schema(), {row}).status());
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_OK_AND_ASSIGN(auto store, OpenStore(path, false, nullptr));
    EXPECT_EQ(store->schema_version(), 3U);
  }
  EXPECT_TRUE(std::filesystem::exists(dir.Join("store/vector_config.quarn")));
}

TEST(StoreOpenTest, RefusesToBlockOnAnEnginePoolThread) {
  vantri::testing::TempDir dir;
  std::string path = dir.Join("store");
  auto result =
      CpuPool().Submit([&]() -> Status { return OpenStore(path, true, nullptr).status(); });
  Status status = result.Wait();
  EXPECT_TRUE(status.Is(BackendErrorCode::kAsyncRuntimeContext)) << status.ToString();
  EXPECT_FALSE(std::filesystem::exists(path));

  auto store = Init(path);
  ASSERT_NE(store, nullptr);
  Store* raw = store.get();
  Status refused =
      CpuPool()
          .Submit([raw]() -> Status { return raw->RememberMemory(Memory("m", "s", 1)).status(); })
          .Wait();
  EXPECT_EQ(refused.message(), "sync ZidezUR backend APIs cannot be called from an async runtime");
  // The same call from an ordinary thread works: the refusal left nothing behind.
  EXPECT_OK(raw->RememberMemory(Memory("m", "s", 1)).status());
}

TEST(StoreMemoryTest, RememberAndLookUpAgainstHostileIds) {
  vantri::testing::TempDir dir;
  auto store = Init(dir.Join("store"));
  ASSERT_NE(store, nullptr);
  const std::vector<std::string> ids = {"plain", "o'brien", "x' OR '1'='1", "a'; DROP TABLE x; --",
                                        "back\\slash"};
  for (const std::string& id : ids) {
    MemoryRecord r = Memory(id, "s", 10);
    ASSERT_OK_AND_ASSIGN(MemoryRecord stored, store->RememberMemory(r));
    EXPECT_EQ(stored, r);
  }
  for (const std::string& id : ids) {
    ASSERT_OK_AND_ASSIGN(auto found, store->GetMemory(id));
    ASSERT_TRUE(found.has_value()) << id;
    EXPECT_EQ(*found, Memory(id, "s", 10));
  }
  ASSERT_OK_AND_ASSIGN(auto none, store->GetMemory("x' OR 'a'='a"));
  EXPECT_FALSE(none.has_value());
  auto duplicate = store->RememberMemory(Memory("o'brien", "other", 20));
  EXPECT_TRUE(duplicate.status().Is(BackendErrorCode::kMemoryAlreadyExists));
  EXPECT_EQ(duplicate.status().message(), "memory `o'brien` already exists");
  ASSERT_OK_AND_ASSIGN(auto stats, store->GetStoreStats(std::nullopt));
  EXPECT_EQ(stats.total_memories, ids.size());
}

TEST(StoreMemoryTest, PinnedListsStatsAndRecallWithoutText) {
  vantri::testing::TempDir dir;
  auto store = Init(dir.Join("store"));
  ASSERT_NE(store, nullptr);
  const std::string scope = "team's";
  std::vector<MemoryRecord> memories = {
      Memory("p1", scope, 5, true),
      Memory("p2", scope, 9, true),
      Memory("p0", scope, 9, true, MemoryKind::kSummary),
      Memory("q", "other", 50, true),
      Memory("s1", scope, 3, false, MemoryKind::kSummary),
      Memory("a1", scope, 7),
      Memory("a2", scope, 8),
  };
  for (const auto& m : memories) ASSERT_OK(store->RememberMemory(m).status());

  ASSERT_OK_AND_ASSIGN(auto pinned, store->ListPinnedMemories(scope, 10));
  std::vector<std::string> ids;
  for (const auto& m : pinned) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"p0", "p2", "p1"}));
  ASSERT_OK_AND_ASSIGN(auto all_pinned, store->ListPinnedMemories(std::nullopt, 10));
  EXPECT_EQ(all_pinned.size(), 4U);
  ASSERT_OK_AND_ASSIGN(auto first_two, store->ListPinnedMemories(std::nullopt, 2));
  EXPECT_EQ(first_two.size(), 2U);
  ASSERT_OK_AND_ASSIGN(auto nobody, store->ListPinnedMemories("TEAM'S", 10));
  EXPECT_TRUE(nobody.empty());

  ASSERT_OK_AND_ASSIGN(auto stats, store->GetStoreStats(scope));
  EXPECT_EQ(stats.scope, scope);
  EXPECT_EQ(stats.total_memories, 6U);
  EXPECT_EQ(stats.pinned_memories, 3U);
  ASSERT_OK_AND_ASSIGN(auto nothing, store->GetStoreStats("nobody"));
  EXPECT_EQ(nothing.total_memories, 0U);
  EXPECT_EQ(nothing.version_count, stats.version_count);

  RecallQuery query;
  query.scope = scope;
  query.limit = 5;
  query.depth = DisclosureDepth::kFull;
  ASSERT_OK_AND_ASSIGN(RecallResult recall, store->LayeredRecall(query));
  ASSERT_EQ(recall.pinned_context.size(), 3U);
  EXPECT_EQ(recall.pinned_context[0].record.id, "p0");
  ASSERT_EQ(recall.summaries.size(), 1U);
  EXPECT_EQ(recall.summaries[0].record.id, "s1");
  ASSERT_EQ(recall.archival.size(), 1U);
  EXPECT_EQ(recall.archival[0].record.id, "a2");
  EXPECT_EQ(recall.archival[0].reasons,
            (std::vector<uint8_t>{static_cast<uint8_t>(RecallReason::kScopeFilter),
                                  static_cast<uint8_t>(RecallReason::kRecencyBoost),
                                  static_cast<uint8_t>(RecallReason::kArchivalExpansion)}));

  query.text = "title";
  query.mode = RetrievalMode::kSemantic;
  auto semantic = store->LayeredRecall(query);
  EXPECT_EQ(semantic.status().message(), "backend capability `semantic_search` is not available");
  query.text.reset();
  ASSERT_OK_AND_ASSIGN(RecallResult empty, store->LayeredRecall(query));
  EXPECT_TRUE(empty.pinned_context.empty() && empty.summaries.empty() && empty.archival.empty());
  SearchQuery search{"title", std::nullopt, 5, RetrievalMode::kSemantic};
  EXPECT_EQ(store->SearchMemories(search).status().message(),
            "backend capability `semantic_search` is not available");
}

// The lists hold the newest memories among all that match, whatever order
// they were stored in: the newest was written last and the oldest after it.
TEST(StoreMemoryTest, RecentAndPinnedListsKeepTheNewestOfAllMatches) {
  vantri::testing::TempDir dir;
  auto store = Init(dir.Join("store"));
  ASSERT_NE(store, nullptr);
  const std::string quoted = "o'k";
  std::vector<MemoryRecord> memories = {
      Memory("old1", quoted, 1, true),  Memory("old2", "other", 2),
      Memory("mid", quoted, 5, true),   Memory("tieB", quoted, 9),
      Memory("tieA", "other", 9, true), Memory("new", quoted, 20, true),
      Memory("older", quoted, 0),
  };
  for (const auto& m : memories) ASSERT_OK(store->RememberMemory(m).status());

  struct Case {
    bool pinned;
    std::optional<std::string> scope;
    uint16_t limit;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {false, std::nullopt, 10, {"new", "tieA", "tieB", "mid", "old2", "old1", "older"}},
      {false, std::nullopt, 7, {"new", "tieA", "tieB", "mid", "old2", "old1", "older"}},
      {false, std::nullopt, 3, {"new", "tieA", "tieB"}},
      {false, std::nullopt, 1, {"new"}},
      {false, quoted, 10, {"new", "tieB", "mid", "old1", "older"}},
      {false, quoted, 2, {"new", "tieB"}},
      {false, std::string("O'K"), 10, {}},
      {true, std::nullopt, 10, {"new", "tieA", "mid", "old1"}},
      {true, std::nullopt, 2, {"new", "tieA"}},
      {true, quoted, 10, {"new", "mid", "old1"}},
      {true, quoted, 1, {"new"}},
  };
  for (const Case& c : cases) {
    auto listed = c.pinned ? store->ListPinnedMemories(c.scope, c.limit)
                           : store->ListRecentMemories(c.scope, c.limit);
    ASSERT_OK(listed.status());
    std::vector<std::string> ids;
    for (const auto& m : *listed) ids.push_back(m.id);
    EXPECT_EQ(ids, c.ids) << (c.pinned ? "pinned " : "recent ") << c.scope.value_or("-") << " "
                          << c.limit;
  }
  ASSERT_OK_AND_ASSIGN(auto full, store->ListRecentMemories(quoted, 1));
  ASSERT_EQ(full.size(), 1U);
  EXPECT_EQ(full[0], memories[5]);
}

TEST(StoreCheckpointTest, CheckpointsAndHistory) {
  vantri::testing::TempDir dir;
  auto store = Init(dir.Join("store"));
  ASSERT_NE(store, nullptr);
  ASSERT_OK_AND_ASSIGN(Checkpoint first, store->CreateCheckpoint("start", std::nullopt));
  auto same_version = store->CreateCheckpoint("again", std::string("d"));
  EXPECT_EQ(same_version.status().message(),
            "version `" + std::to_string(first.version) + "` already has a checkpoint");
  ASSERT_OK(store->RememberMemory(Memory("m1", "s", 1)).status());
  auto same_name = store->CreateCheckpoint("start", std::nullopt);
  EXPECT_EQ(same_name.status().message(), "checkpoint `start` already exists");
  // A name the engine refuses as a tag fails before any row is written.
  auto refused = store->CreateCheckpoint("after 'one'", std::string("d"));
  EXPECT_TRUE(refused.status().Is(BackendErrorCode::kDatabase)) << refused.status().ToString();
  ASSERT_OK_AND_ASSIGN(Checkpoint second, store->CreateCheckpoint("after-one", std::string("d")));
  EXPECT_GT(second.version, first.version);

  ASSERT_OK_AND_ASSIGN(auto history, store->ListVersions(std::nullopt, 1000));
  ASSERT_GE(history.size(), 2U);
  for (size_t i = 1; i < history.size(); ++i) EXPECT_GT(history[i - 1].version, history[i].version);
  EXPECT_EQ(history[0].version, second.version);
  EXPECT_EQ(history[0].checkpoint_name, "after-one");
  EXPECT_EQ(history[0].summary, "d");
  for (const auto& v : history) {
    if (v.version == first.version) {
      EXPECT_EQ(v.checkpoint_name, "start");
      EXPECT_EQ(v.summary, std::nullopt);
    } else if (v.version != second.version) {
      EXPECT_FALSE(v.checkpoint_name.has_value());
    }
  }
  ASSERT_OK_AND_ASSIGN(auto one, store->ListVersions(std::nullopt, 1));
  EXPECT_EQ(one.size(), 1U);
  EXPECT_EQ(store->ListVersions(std::string("s"), 5).status().message(),
            "scoped history is not implemented yet");
  ASSERT_OK_AND_ASSIGN(auto stats, store->GetStoreStats(std::nullopt));
  EXPECT_EQ(stats.latest_checkpoint, "after-one");
  EXPECT_EQ(stats.version_count, history.size());
}

}  // namespace
}  // namespace vantri::backend

namespace vantri::backend {
namespace {

// Returns a fixed vector, or an error, for every text.
class FixedProvider final : public EmbeddingProvider {
 public:
  FixedProvider(std::string model, uint32_t dimensions, Result<std::vector<float>> answer)
      : model_(std::move(model)), dimensions_(dimensions), answer_(std::move(answer)) {}
  const std::string& model() const override { return model_; }
  uint32_t dimensions() const override { return dimensions_; }
  Result<std::vector<float>> Embed(std::string_view) const override { return answer_; }

 private:
  std::string model_;
  uint32_t dimensions_;
  Result<std::vector<float>> answer_;
};

TEST(StoreEmbeddingTest, EmbedsOnWriteIntoTheEmbeddingTable) {
  vantri::testing::TempDir dir;
  std::string path = dir.Join("store");
  ASSERT_NE(Init(path), nullptr);
  {
    // Vectors enabled with embedding on write, model "m" of 2 dimensions.
    ASSERT_OK_AND_ASSIGN(auto connection, quarn::api::Connect(path));
    ASSERT_OK_AND_ASSIGN(auto config, connection.OpenTable("vector_config"));
    ASSERT_OK(config.Delete("true").status());
    ASSERT_OK_AND_ASSIGN(auto row,
                         BuildVectorConfigBatch(VectorConfig{std::string("m"), 2U, true, true}));
    ASSERT_OK(config.Add(row->schema(), {row}).status());
    ASSERT_OK_AND_ASSIGN(auto schema, MemoryEmbeddingsSchema(2));
    ASSERT_OK(connection.CreateEmptyTable("memory_embeddings", schema).status());
  }
  auto provider = [](std::string model, uint32_t dims, Result<std::vector<float>> answer) {
    return std::make_shared<FixedProvider>(std::move(model), dims, std::move(answer));
  };
  EXPECT_EQ(
      OpenStore(path, false, provider("other", 2, std::vector<float>{1, 0})).status().message(),
      "invalid vector settings: configured embedding model `m` does not match provider "
      "`other`");
  EXPECT_EQ(OpenStore(path, false, provider("m", 3, std::vector<float>{1, 0})).status().message(),
            "invalid vector settings: configured embedding dimensions `2` do not match provider "
            "`3`");
  {
    ASSERT_OK_AND_ASSIGN(auto store,
                         OpenStore(path, false, provider("m", 2, std::vector<float>{1, 2, 3})));
    EXPECT_EQ(store->RememberMemory(Memory("long", "s", 1)).status().message(),
              "invalid vector settings: provider returned 3 dimensions but store expects 2");
    ASSERT_OK_AND_ASSIGN(auto failing,
                         OpenStore(path, false, provider("m", 2, InvalidArgument("offline"))));
    EXPECT_TRUE(failing->RememberMemory(Memory("x", "s", 1))
                    .status()
                    .Is(BackendErrorCode::kInvalidVectorSettings));
    ASSERT_OK_AND_ASSIGN(auto none, store->GetMemory("long"));
    EXPECT_FALSE(none.has_value());
  }
  ASSERT_OK_AND_ASSIGN(auto store,
                       OpenStore(path, false, provider("m", 2, std::vector<float>{0.5F, 2.0F})));
  ASSERT_OK(store->RememberMemory(Memory("a'1", "s", 1)).status());
  ASSERT_OK(store->RememberMemory(Memory("b", "s", 2)).status());
  // Without a provider nothing is embedded.
  ASSERT_OK_AND_ASSIGN(auto plain, OpenStore(path, false, nullptr));
  ASSERT_OK(plain->RememberMemory(Memory("c", "s", 3)).status());

  ASSERT_OK_AND_ASSIGN(auto connection, quarn::api::Connect(path));
  ASSERT_OK_AND_ASSIGN(auto embeddings, connection.OpenTable("memory_embeddings"));
  quarn::api::Query query = embeddings.Query();
  query.Select({"memory_id", "embedding"});
  ASSERT_OK_AND_ASSIGN(auto stream, query.Execute());
  ASSERT_OK_AND_ASSIGN(auto batches, arrow::CollectStream(*stream));
  ASSERT_OK_AND_ASSIGN(auto stored, StoredEmbeddingsFromBatches(batches));
  ASSERT_EQ(stored.ids, (std::vector<std::string>{"a'1", "b"}));
  EXPECT_EQ(stored.vectors.Copy(0), (std::vector<float>{0.5F, 2.0F}));
  ASSERT_OK_AND_ASSIGN(auto memories, connection.OpenTable("memories"));
  ASSERT_OK_AND_ASSIGN(uint64_t embedded, memories.CountRows("embedding_model IS NOT NULL"));
  EXPECT_EQ(embedded, 2U);
}

}  // namespace
}  // namespace vantri::backend
