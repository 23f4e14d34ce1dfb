// Vectors in the store: the vector status over every schema version, enabling
// vectors, the embedding back-fill, the embedding rows, and semantic and
// hybrid search and recall against a brute-force reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/embedding_rows.h"
#include "backend/error.h"
#include "backend/payload.h"
#include "backend/ranking.h"
#include "backend/store.h"
#include "backend/tables.h"
#include "engine/api/connection.h"
#include "engine/linalg/kernels.h"
#include "lib/arrow/array.h"
#include "lib/arrow/compute.h"
#include "lib/base/strings.h"
#include "tests/backend/backend_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::backend::vectors_test {
namespace {

using quarn::api::Table;
using testing::At;

// A deterministic embedder: each word of the text adds +1 at a position of
// its hash, so texts sharing words are near. Counts its calls; can be told to
// answer one text with a vector of another length.
class WordProvider final : public EmbeddingProvider {
 public:
  WordProvider(std::string model, uint32_t dimensions)
      : model_(std::move(model)), dimensions_(dimensions) {}
  const std::string& model() const override { return model_; }
  uint32_t dimensions() const override { return dimensions_; }
  Result<std::vector<float>> Embed(std::string_view text) const override {
    ++calls_;
    if (text == short_text_) return std::vector<float>(dimensions_ - 1, 1.0F);
    auto it = fixed_.find(std::string(text));
    if (it != fixed_.end()) return it->second;
    return Vector(text, dimensions_);
  }
  static std::vector<float> Vector(std::string_view text, uint32_t dimensions) {
    std::vector<float> v(dimensions, 0.0F);
    for (auto word : StrSplit(text, ' ')) {
      if (word.empty()) continue;
      uint64_t h = 1469598103934665603ULL;
      for (char c : word) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
      v[h % dimensions] += 1.0F;
    }
    return v;
  }
  void AnswerShort(std::string text) { short_text_ = std::move(text); }
  void Fix(std::string text, std::vector<float> v) { fixed_[std::move(text)] = std::move(v); }
  int calls() const { return calls_; }

 private:
  std::string model_;
  uint32_t dimensions_;
  std::string short_text_ = "\x01";
  std::map<std::string, std::vector<float>> fixed_;
  mutable std::atomic<int> calls_{0};
};

MemoryRecord Memory(std::string id, std::string scope, std::string text, int64_t updated,
                    MemoryKind kind = MemoryKind::kFact, bool pinned = false,
                    uint8_t importance = 50) {
  MemoryRecord r;
  r.id = std::move(id);
  r.scope_id = std::move(scope);
  r.kind = kind;
  r.title = "t";
  r.summary = "s";
  r.detail = "d";
  r.fts_text = std::move(text);
  r.importance = importance;
  r.created_at = At(updated);
  r.updated_at = At(updated);
  if (pinned) r.pin_state = {true, "keep"};
  return r;
}

Table OpenTable(const std::string& path, std::string_view name) {
  auto db = quarn::api::Connect(path);
  EXPECT_TRUE(db.ok()) << db.status().ToString();
  auto table = db->OpenTable(name);
  EXPECT_TRUE(table.ok()) << table.status().ToString();
  return std::move(*table);
}

std::vector<arrow::RecordBatchPtr> ReadAll(const Table& table, std::vector<std::string> columns,
                                           std::optional<std::string> filter = {}) {
  quarn::api::Query query = table.Query();
  query.Select(std::move(columns));
  if (filter) query.WithSqlFilter(*filter);
  auto stream = query.Execute();
  EXPECT_TRUE(stream.ok()) << stream.status().ToString();
  auto batches = arrow::CollectStream(**stream);
  EXPECT_TRUE(batches.ok()) << batches.status().ToString();
  return *batches;
}

// The `memories.embedding` list of the memory `id`, or none.
std::optional<std::vector<float>> InlineEmbedding(const std::string& path, const std::string& id) {
  auto batches = ReadAll(OpenTable(path, kMemoriesTable), {"payload_json", "embedding"},
                         EqualsPredicate("id", id));
  auto rows = InlineEmbeddingsFromBatches(batches);
  EXPECT_TRUE(rows.ok()) << rows.status().ToString();
  if (rows->records.empty()) return std::nullopt;
  return rows->vectors.Copy(0);
}

// The `memory_embeddings` rows, id and vector, in scan order.
std::vector<std::pair<std::string, std::vector<float>>> EmbeddingRowsOf(const std::string& path) {
  auto stored = StoredEmbeddingsFromBatches(
      ReadAll(OpenTable(path, kMemoryEmbeddingsTable), {"memory_id", "embedding"}));
  EXPECT_TRUE(stored.ok()) << stored.status().ToString();
  std::vector<std::pair<std::string, std::vector<float>>> out;
  for (size_t i = 0; i < stored->ids.size(); ++i) {
    out.emplace_back(stored->ids[i], stored->vectors.Copy(i));
  }
  return out;
}

// A store of an older schema version: its tables as that version laid them
// out, then opened once so the settings row exists.
void MakeStore(const std::string& path, uint64_t version) {
  if (version == kCurrentSchemaVersion) {
    ASSERT_OK(OpenStore(path, true, nullptr).status());
    return;
  }
  std::filesystem::create_directories(path);
  ASSERT_OK_AND_ASSIGN(auto connection, quarn::api::Connect(path));
  ASSERT_OK(connection.CreateEmptyTable("memories", MemoriesSchema(version)).status());
  ASSERT_OK(connection.CreateEmptyTable("checkpoints", CheckpointsSchema()).status());
  ASSERT_OK_AND_ASSIGN(auto meta,
                       connection.CreateEmptyTable("schema_metadata", SchemaMetadataSchema()));
  ASSERT_OK_AND_ASSIGN(auto row, BuildSchemaVersionBatch(version));
  ASSERT_OK(meta.Add(row->schema(), {row}).status());
  ASSERT_OK(OpenStore(path, false, nullptr).status());
}

// Rewrites the settings row directly, as an older program might have left it.
void WriteSettings(const std::string& path, const VectorConfig& config) {
  Table table = OpenTable(path, kVectorConfigTable);
  ASSERT_OK(table.Delete("true").status());
  ASSERT_OK_AND_ASSIGN(auto row, BuildVectorConfigBatch(config));
  ASSERT_OK(table.Add(row->schema(), {row}).status());
}

// Appends memories in one commit, each with its list-column embedding when
// one is given (schema 3 and later).
void AppendMemories(
    const std::string& path, uint64_t version,
    const std::vector<std::pair<MemoryRecord, std::optional<EmbeddingRecord>>>& rows) {
  std::vector<arrow::RecordBatchPtr> batches;
  for (const auto& [record, embedding] : rows) {
    auto batch = BuildMemoryBatch(record, version, embedding ? &*embedding : nullptr);
    ASSERT_OK(batch.status());
    batches.push_back(*batch);
  }
  Table memories = OpenTable(path, kMemoriesTable);
  ASSERT_OK(memories.Add(batches.front()->schema(), batches).status());
}

constexpr const char* kV3Reason =
    "store uses schema-v3 List<Float32> embeddings; schema-v4 fixed-size embedding storage is "
    "required for ZidezUR-native vector indexing";
constexpr const char* kEmptyReason =
    "fixed-size embedding storage exists but contains no persisted embeddings yet";
constexpr const char* kPopulatedReason =
    "fixed-size embedding storage is populated; ZidezUR-native vector index creation is not "
    "implemented yet";
constexpr const char* kEnableReason =
    "enable vectors on this schema-v4 store to create the fixed-size embedding table";

TEST(VectorStatusTest, EveryFieldOverSchemaVersionsAndStorage) {
  struct Case {
    std::string name;
    uint64_t version;
    bool enable;        // vectors enabled through the store (schema 3 and later)
    bool settings_row;  // enabled with auto-embed written directly (any version)
    bool embedded;      // memories embedded by a back-fill, then one more added
    bool provider;
    // Expected.
    const char* reason;
    bool persisted, indexable, can_embed, semantic;
    uint64_t embedded_count;
  };
  const Case cases[] = {
      {"v2", 2, false, true, false, true, "schema version 3 embedding storage is required first",
       false, false, false, false, 0},
      {"v3 off", 3, false, false, false, false, kV3Reason, true, false, false, false, 0},
      {"v3 on", 3, true, false, true, true, kV3Reason, true, false, true, true, 3},
      {"v4 never enabled", 4, false, false, false, false, kEnableReason, true, false, false, false,
       0},
      {"v4 empty", 4, true, false, false, false, kEmptyReason, true, true, false, false, 0},
      {"v4 populated", 4, true, false, true, true, kPopulatedReason, true, true, true, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vantri::testing::TempDir dir;
    const std::string path = dir.Join("store");
    MakeStore(path, c.version);
    AppendMemories(path, c.version,
                   {{Memory("a", "s", "alpha", 1), std::nullopt},
                    {Memory("b", "s", "beta", 2), std::nullopt},
                    {Memory("c", "s", "gamma", 3), std::nullopt}});
    auto provider = std::make_shared<WordProvider>("m", 4);
    if (c.settings_row) WriteSettings(path, VectorConfig{std::string("m"), 4U, true, true});
    if (c.enable) {
      ASSERT_OK_AND_ASSIGN(auto store, OpenStore(path, false, nullptr));
      ASSERT_OK(store->EnableVectors("m", 4, true).status());
    }
    if (c.embedded) {
      ASSERT_OK_AND_ASSIGN(auto store, OpenStore(path, false, provider));
      ASSERT_OK(store->BackfillEmbeddings(true).status());
      // One memory more without an embedding.
      AppendMemories(path, c.version, {{Memory("d", "s", "delta", 4), std::nullopt}});
    }
    ASSERT_OK_AND_ASSIGN(auto store, OpenStore(path, false, c.provider ? provider : nullptr));
    ASSERT_OK_AND_ASSIGN(VectorStatus s, store->GetVectorStatus());
    const bool enabled = c.enable || c.settings_row;
    EXPECT_EQ(s.vectors_enabled, enabled);
    EXPECT_EQ(s.auto_embed_on_write, enabled);
    EXPECT_EQ(s.embedding_model, enabled ? std::optional<std::string>("m") : std::nullopt);
    EXPECT_EQ(s.embedding_dimensions, enabled ? std::optional<uint32_t>(4) : std::nullopt);
    EXPECT_EQ(s.vector_index_reason, c.reason);
    EXPECT_FALSE(s.vector_index_available);
    EXPECT_EQ(s.total_memories, c.embedded ? 4U : 3U);
    EXPECT_EQ(s.embedded_memories, c.embedded_count);
    EXPECT_EQ(s.has_provider, c.provider);
    EXPECT_EQ(s.can_embed_on_write, c.can_embed);
    EXPECT_EQ(s.semantic_retrieval_available, c.semantic);
    EXPECT_EQ(s.persisted_embedding_storage, c.persisted);
    EXPECT_EQ(s.indexable_embedding_storage, c.indexable);
  }
}

TEST(EnableVectorsTest, VersionRulesTheTableAndOneSettingsRow) {
  vantri::testing::TempDir dir;
  const std::string v2 = dir.Join("v2");
  MakeStore(v2, 2);
  {
    ASSERT_OK_AND_ASSIGN(auto store, OpenStore(v2, false, nullptr));
    Status refused = store->EnableVectors("m", 4, false).status();
    EXPECT_TRUE(refused.Is(BackendErrorCode::kInvalidVectorSettings));
    EXPECT_EQ(refused.message(),
              "invalid vector settings: vector enablement requires schema version 3 stores");
  }

  const std::string v3 = dir.Join("v3");
  MakeStore(v3, 3);
  {
    ASSERT_OK_AND_ASSIGN(auto store, OpenStore(v3, false, nullptr));
    ASSERT_OK_AND_ASSIGN(VectorSettings settings, store->EnableVectors("m", 4, false));
    EXPECT_EQ(settings.embedding_model, "m");
    EXPECT_EQ(settings.embedding_dimensions, 4U);
    EXPECT_FALSE(std::filesystem::exists(dir.Join("v3/memory_embeddings.quarn")));
  }

  const std::string v4 = dir.Join("v4");
  MakeStore(v4, 4);
  {
    ASSERT_OK_AND_ASSIGN(auto store, OpenStore(v4, false, nullptr));
    // Auto-embed without a provider is accepted; it cannot embed yet.
    ASSERT_OK(store->EnableVectors("m", 4, true).status());
    ASSERT_OK_AND_ASSIGN(VectorStatus s, store->GetVectorStatus());
    EXPECT_TRUE(s.vectors_enabled);
    EXPECT_FALSE(s.can_embed_on_write);
    EXPECT_EQ(s.vector_index_reason, kEmptyReason);
    // Enabling again rewrites the one row; the table keeps its list length.
    ASSERT_OK(store->EnableVectors("m2", 8, false).status());
  }
  EXPECT_TRUE(std::filesystem::exists(dir.Join("v4/memory_embeddings.quarn")));
  ASSERT_OK_AND_ASSIGN(uint64_t rows, OpenTable(v4, kVectorConfigTable).CountRows());
  EXPECT_EQ(rows, 1U);
  ASSERT_OK_AND_ASSIGN(auto reopened, OpenStore(v4, false, nullptr));
  ASSERT_OK_AND_ASSIGN(VectorStatus s, reopened->GetVectorStatus());
  EXPECT_EQ(s.embedding_model, "m2");
  EXPECT_EQ(s.embedding_dimensions, 8U);
  EXPECT_FALSE(s.auto_embed_on_write);
  ASSERT_OK_AND_ASSIGN(auto schema, OpenTable(v4, kMemoryEmbeddingsTable).Schema());
  EXPECT_EQ(schema->GetFieldByName("embedding")->type()->fixed_size(), 4);

  // A provider of another model is refused before anything is written.
  ASSERT_OK_AND_ASSIGN(auto with_provider,
                       OpenStore(v4, false, std::make_shared<WordProvider>("m2", 8)));
  EXPECT_EQ(with_provider->EnableVectors("other", 8, false).status().message(),
            "invalid vector settings: configured embedding model `other` does not match "
            "provider `m2`");
}

TEST(BackfillTest, PlansAppliesAndStopsAtTheFirstFailure) {
  vantri::testing::TempDir dir;
  const std::string path = dir.Join("store");
  MakeStore(path, 4);
  AppendMemories(path, 4,
                 {{Memory("a'1", "s", "alpha one", 1), std::nullopt},
                  {Memory("b", "s", "beta two", 2), std::nullopt},
                  {Memory("c", "s", "gamma three", 3), std::nullopt}});
  {
    ASSERT_OK_AND_ASSIGN(auto store, OpenStore(path, false, nullptr));
    EXPECT_EQ(store->BackfillEmbeddings(false).status().message(),
              "invalid vector settings: vectors must be enabled before planning or applying "
              "backfill");
    ASSERT_OK(store->EnableVectors("m", 768, false).status());
    // Planning needs no provider; applying does, and touches nothing.
    ASSERT_OK_AND_ASSIGN(BackfillReport plan, store->BackfillEmbeddings(false));
    EXPECT_EQ(plan.candidates, 3U);
    EXPECT_EQ(plan.updated, 0U);
    EXPECT_FALSE(plan.applied);
    Status refused = store->BackfillEmbeddings(true).status();
    EXPECT_TRUE(refused.Is(BackendErrorCode::kCore));
    EXPECT_EQ(refused.message(), "backend capability `embedding_provider` is not available");
  }
  EXPECT_TRUE(EmbeddingRowsOf(path).empty());

  // The second memory gets 767 values for 768: the first keeps its embedding.
  auto provider = std::make_shared<WordProvider>("m", 768);
  provider->AnswerShort("beta two");
  {
    ASSERT_OK_AND_ASSIGN(auto store, OpenStore(path, false, provider));
    Status stopped = store->BackfillEmbeddings(true).status();
    EXPECT_TRUE(stopped.Is(BackendErrorCode::kInvalidVectorSettings));
    EXPECT_EQ(stopped.message(),
              "invalid vector settings: provider returned 767 dimensions but store expects 768");
  }
  auto rows = EmbeddingRowsOf(path);
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].first, "a'1");
  EXPECT_EQ(rows[0].second, WordProvider::Vector("alpha one", 768));
  EXPECT_EQ(InlineEmbedding(path, "a'1"), WordProvider::Vector("alpha one", 768));
  EXPECT_EQ(InlineEmbedding(path, "b"), std::nullopt);

  // The rest are candidates still; applying again embeds them.
  provider->AnswerShort("\x01");
  ASSERT_OK_AND_ASSIGN(auto store, OpenStore(path, false, provider));
  ASSERT_OK_AND_ASSIGN(BackfillReport report, store->BackfillEmbeddings(true));
  EXPECT_EQ(report.candidates, 2U);
  EXPECT_EQ(report.updated, 2U);
  EXPECT_TRUE(report.applied);
  ASSERT_OK_AND_ASSIGN(BackfillReport none, store->BackfillEmbeddings(false));
  EXPECT_EQ(none.candidates, 0U);
  ASSERT_OK_AND_ASSIGN(VectorStatus s, store->GetVectorStatus());
  EXPECT_EQ(s.embedded_memories, 3U);
  ASSERT_OK_AND_ASSIGN(uint64_t with_model,
                       OpenTable(path, kMemoriesTable).CountRows("embedding_model = 'm'"));
  EXPECT_EQ(with_model, 3U);
}

TEST(BackfillTest, CandidateRulesOfSchemaThreeAndFour) {
  vantri::testing::TempDir dir;
  EmbeddingRecord other{"other-model", {1, 0}, At(5), 2};
  // Schema 3: a memory with any model set is no candidate.
  const std::string v3 = dir.Join("v3");
  MakeStore(v3, 3);
  AppendMemories(
      v3, 3, {{Memory("set", "s", "x", 1), other}, {Memory("unset", "s", "y", 2), std::nullopt}});
  WriteSettings(v3, VectorConfig{std::string("m"), 2U, true, false});
  {
    ASSERT_OK_AND_ASSIGN(auto store, OpenStore(v3, false, std::make_shared<WordProvider>("m", 2)));
    ASSERT_OK_AND_ASSIGN(BackfillReport report, store->BackfillEmbeddings(true));
    EXPECT_EQ(report.candidates, 1U);
    EXPECT_EQ(report.updated, 1U);
  }
  EXPECT_EQ(InlineEmbedding(v3, "set"), other.vector);
  EXPECT_EQ(InlineEmbedding(v3, "unset"), WordProvider::Vector("y", 2));

  // Schema 4: a memory with a `memory_embeddings` row of another model is no
  // candidate, even though its `memories` row carries no embedding.
  const std::string v4 = dir.Join("v4");
  MakeStore(v4, 4);
  AppendMemories(v4, 4,
                 {{Memory("row", "s", "x", 1), std::nullopt},
                  {Memory("inline", "s", "y", 2), other},
                  {Memory("none", "s", "z", 3), std::nullopt}});
  {
    ASSERT_OK_AND_ASSIGN(auto store, OpenStore(v4, false, nullptr));
    ASSERT_OK(store->EnableVectors("m", 2, false).status());
  }
  Table embeddings = OpenTable(v4, kMemoryEmbeddingsTable);
  ASSERT_OK(WriteMemoryEmbedding(embeddings, "row", other));
  ASSERT_OK_AND_ASSIGN(auto store, OpenStore(v4, false, nullptr));
  ASSERT_OK_AND_ASSIGN(BackfillReport plan, store->BackfillEmbeddings(false));
  EXPECT_EQ(plan.candidates, 2U);
}

TEST(EmbeddingRowsTest, ARefusedWriteKeepsTheRowTheMemoryHad) {
  vantri::testing::TempDir dir;
  const std::string path = dir.Join("store");
  MakeStore(path, 4);
  {
    ASSERT_OK_AND_ASSIGN(auto store, OpenStore(path, false, nullptr));
    ASSERT_OK(store->EnableVectors("m", 2, false).status());
  }
  Table embeddings = OpenTable(path, kMemoryEmbeddingsTable);
  ASSERT_OK(WriteMemoryEmbedding(embeddings, "a'b", EmbeddingRecord{"m", {1, 2}, At(1), 2}));
  ASSERT_OK(WriteMemoryEmbedding(embeddings, "a'b", EmbeddingRecord{"m", {3, 4}, At(2), 2}));
  EXPECT_EQ(EmbeddingRowsOf(path),
            (std::vector<std::pair<std::string, std::vector<float>>>{{"a'b", {3, 4}}}));

  // Three values for a table of two: the append's own error, and the row stays.
  EmbeddingRecord wider{"m", {5, 6, 7}, At(3), 3};
  Status refused = WriteMemoryEmbedding(embeddings, "a'b", wider);
  EXPECT_TRUE(refused.Is(BackendErrorCode::kDatabase)) << refused.ToString();
  ASSERT_OK_AND_ASSIGN(auto row, BuildEmbeddingBatch("x", wider));
  Status appended = embeddings.Add(row->schema(), {row}).status();
  ASSERT_FALSE(appended.ok());
  // The same error, raised at another place.
  auto without_location = [](std::string text) {
    return text.substr(0, text.find(", location: "));
  };
  EXPECT_EQ(without_location(refused.message()), without_location(appended.ToString()));
  EXPECT_NE(refused.message().find("fixed_size_list:float:2"), std::string::npos);
  EmbeddingRecord uneven{"m", {5, 6, 7}, At(3), 2};
  EXPECT_TRUE(
      WriteMemoryEmbedding(embeddings, "a'b", uneven).Is(BackendErrorCode::kInvalidVectorSettings));
  EXPECT_EQ(EmbeddingRowsOf(path),
            (std::vector<std::pair<std::string, std::vector<float>>>{{"a'b", {3, 4}}}));
}

TEST(EmbeddingLiteralTest, EveryValueReadsBackAsTheSameFloat) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {0.5F, "0.500000000"},   {-2.25F, "-2.250000000"},         {0.0F, "0.000000000"},
      {1e-7F, "0.000000100"},  {1.2345678e-6F, "1.2345678e-06"}, {3e-10F, "3e-10"},
      {-4.5e-12F, "-4.5e-12"}, {-0.0F, "-0.000000000"},          {123456.7F, "123456.703125000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EmbeddingListLiteral({c.value}), StrCat("[", c.text, "]"));
  }
  EXPECT_EQ(EmbeddingListLiteral({0.5F, 1.0F}), "[0.500000000, 1.000000000]");
  EXPECT_EQ(EmbeddingListLiteral({}), "[]");
  // Values of every magnitude, read back the way the SQL layer reads them.
  std::mt19937 rng(7);
  std::vector<float> values;
  for (int e = -45; e <= 30; ++e) {
    for (int k = 0; k < 20; ++k) {
      float mantissa = std::uniform_real_distribution<float>(-1.0F, 1.0F)(rng);
      values.push_back(mantissa * std::pow(10.0F, static_cast<float>(e)));
    }
  }
  std::string literal = EmbeddingListLiteral(values);
  std::vector<float> back;
  for (auto piece : StrSplit(std::string_view(literal).substr(1, literal.size() - 2), ',')) {
    back.push_back(static_cast<float>(std::strtod(std::string(piece).c_str(), nullptr)));
  }
  ASSERT_EQ(back.size(), values.size());
  EXPECT_EQ(std::memcmp(back.data(), values.data(), values.size() * sizeof(float)), 0);
}

TEST(EmbeddingLiteralTest, TheBackfilledListEqualsTheProvidersVector) {
  vantri::testing::TempDir dir;
  const std::string path = dir.Join("store");
  MakeStore(path, 4);
  AppendMemories(path, 4, {{Memory("tiny", "s", "tiny values", 1), std::nullopt}});
  const std::vector<float> tiny = {0.5F, 3e-10F, -1.2345678e-6F, 7e-38F};
  auto provider = std::make_shared<WordProvider>("m", 4);
  provider->Fix("tiny values", tiny);
  {
    ASSERT_OK_AND_ASSIGN(auto store, OpenStore(path, false, nullptr));
    ASSERT_OK(store->EnableVectors("m", 4, false).status());
  }
  ASSERT_OK_AND_ASSIGN(auto store, OpenStore(path, false, provider));
  ASSERT_OK(store->BackfillEmbeddings(true).status());
  EXPECT_EQ(InlineEmbedding(path, "tiny"), tiny);
  EXPECT_EQ(EmbeddingRowsOf(path)[0].second, tiny);
}

TEST(FusionTest, SemanticRanksBeyondSixteenBitsSaturate) {
  // 65,546 semantic-only candidates: a wrapped rank 65,546 would score like
  // rank 10 and jump ahead; saturated, the list keeps its order.
  constexpr size_t kCount = 65546;
  std::vector<SemanticMatch> semantic;
  semantic.reserve(kCount);
  for (size_t i = 0; i < kCount; ++i) {
    MemoryRecord r;
    r.id = StrFormat("m{}", i);
    semantic.push_back({std::move(r), 1.0F - static_cast<float>(i) * 1e-5F});
  }
  auto fused = FuseCandidates({}, std::move(semantic));
  ASSERT_EQ(fused.size(), kCount);
  EXPECT_EQ(fused.front().memory.id, "m0");
  EXPECT_EQ(fused.back().memory.id, StrFormat("m{}", kCount - 1));
  for (size_t i = 1; i < fused.size(); ++i) {
    ASSERT_EQ(fused[i].semantic_rank, i + 1);
  }
}

// "m00042": ids that sort as their numbers do.
std::string PaddedId(int i) {
  char id[16];
  std::snprintf(id, sizeof(id), "m%05d", i);
  return id;
}

TEST(FusionTest, ASearchOverMoreThanSixteenBitsOfEmbeddingsKeepsTheSemanticOrder) {
  // 65,546 embedded memories, similarity falling with the index; no memory
  // matches the text lexically. A rank wrapped to 16 bits would bring the
  // last ones to the top. (Recall fuses through the same function.)
  constexpr int kCount = 65546;
  vantri::testing::TempDir dir;
  const std::string path = dir.Join("store");
  MakeStore(path, 3);
  {
    ASSERT_OK_AND_ASSIGN(auto store, OpenStore(path, false, nullptr));
    ASSERT_OK(store->EnableVectors("m", 2, false).status());
  }
  std::vector<arrow::RecordBatchPtr> rows;
  rows.reserve(kCount);
  for (int i = 0; i < kCount; ++i) {
    const float angle = 1.5F * static_cast<float>(i) / kCount;
    EmbeddingRecord e{"m", {std::cos(angle), std::sin(angle)}, At(1), 2};
    ASSERT_OK_AND_ASSIGN(auto row, BuildMemoryBatch(Memory(PaddedId(i), "p", "word", 1), 3, &e));
    rows.push_back(std::move(row));
  }
  ASSERT_OK_AND_ASSIGN(auto batch, arrow::ConcatBatches(rows.front()->schema(), rows));
  ASSERT_OK(OpenTable(path, kMemoriesTable).Add(batch->schema(), {batch}).status());
  auto provider = std::make_shared<WordProvider>("m", 2);
  provider->Fix("nothing", {1.0F, 0.0F});
  ASSERT_OK_AND_ASSIGN(auto store, OpenStore(path, false, provider));
  ASSERT_OK_AND_ASSIGN(
      auto hits, store->SearchMemories({"nothing", std::nullopt, 20, RetrievalMode::kHybrid}));
  ASSERT_EQ(hits.size(), 20U);
  for (size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(hits[i].record.id, PaddedId(static_cast<int>(i)));
    EXPECT_FALSE(hits[i].lexical);
  }
}

// ---------------------------------------------------------------------------
// Semantic and hybrid search and recall against a reference.

constexpr uint32_t kDims = 16;
const char* const kWords[] = {"deploy", "cache", "tabs", "lint",  "build", "index",
                              "query",  "merge", "test", "vault", "graph", "token"};

struct Generated {
  std::vector<MemoryRecord> memories;
  // Stored embedding by memory id (absent: none stored).
  std::map<std::string, std::vector<float>> vectors;
};

// Memories over two scopes, every kind, some pinned, with ties of time and
// importance; in the list layout also zero and wrong-length embeddings and
// memories without one.
Generated Generate(uint64_t version, int count) {
  std::mt19937 rng(static_cast<uint32_t>(version) * 31 + 5);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  Generated g;
  for (int i = 0; i < count; ++i) {
    std::string text;
    for (int w = 0; w < 1 + pick(3); ++w) StrAppend(&text, w ? " " : "", kWords[pick(12)]);
    MemoryRecord m = Memory(StrFormat("m{}{}", i % 7 == 0 ? "'" : "", i), pick(4) ? "p" : "q", text,
                            100 + pick(5), static_cast<MemoryKind>(pick(7)), pick(5) == 0,
                            static_cast<uint8_t>(40 + 10 * pick(3)));
    const int shape = pick(10);
    std::vector<float> v = WordProvider::Vector(text, kDims);
    if (shape == 0) v.assign(kDims, 0.0F);
    if (version == 3 && shape == 1) v.resize(kDims - 3);
    if (shape != 2) g.vectors[m.id] = v;
    g.memories.push_back(std::move(m));
  }
  return g;
}

// Writes `g` into a fresh store of `version` with vectors enabled.
void Build(const std::string& path, uint64_t version, const Generated& g) {
  MakeStore(path, version);
  {
    ASSERT_OK_AND_ASSIGN(auto store, OpenStore(path, false, nullptr));
    ASSERT_OK(store->EnableVectors("m", kDims, false).status());
  }
  std::vector<std::pair<MemoryRecord, std::optional<EmbeddingRecord>>> rows;
  for (const MemoryRecord& m : g.memories) {
    std::optional<EmbeddingRecord> e;
    auto it = g.vectors.find(m.id);
    if (version == 3 && it != g.vectors.end()) {
      e = EmbeddingRecord{"m", it->second, At(1), static_cast<uint32_t>(it->second.size())};
    }
    rows.emplace_back(m, e);
  }
  AppendMemories(path, version, rows);
  if (version == 4) {
    Table embeddings = OpenTable(path, kMemoryEmbeddingsTable);
    std::vector<arrow::RecordBatchPtr> batches;
    for (const auto& [id, v] : g.vectors) {
      ASSERT_OK_AND_ASSIGN(auto row,
                           BuildEmbeddingBatch(id, EmbeddingRecord{"m", v, At(1), kDims}));
      batches.push_back(row);
    }
    // A row whose memory no longer exists is left out.
    ASSERT_OK_AND_ASSIGN(
        auto orphan,
        BuildEmbeddingBatch("gone", EmbeddingRecord{"m", g.vectors.begin()->second, At(1), kDims}));
    batches.push_back(orphan);
    ASSERT_OK(embeddings.Add(batches.front()->schema(), batches).status());
  }
}

// The reference: each piece computed from the generated data alone, except
// the lexical list, which is the table's own full-text query.
class Reference {
 public:
  Reference(std::string path, const Generated& g) : path_(std::move(path)), g_(g) {}

  std::vector<MemoryRecord> Lexical(const std::optional<std::string>& predicate, uint64_t limit,
                                    const std::string& text) const {
    quarn::api::Query query = OpenTable(path_, kMemoriesTable).Query();
    query.Select({"payload_json"});
    if (predicate) query.WithSqlFilter(*predicate);
    query.FullTextSearch(quarn::FullTextSearchQuery::FromText(text));
    query.Limit(limit);
    auto stream = query.Execute();
    EXPECT_TRUE(stream.ok());
    auto batches = arrow::CollectStream(**stream);
    EXPECT_TRUE(batches.ok());
    auto texts = PayloadTexts(*batches);
    EXPECT_TRUE(texts.ok());
    auto records = MemoriesFromPayloads(*texts);
    EXPECT_TRUE(records.ok());
    return *records;
  }

  // Every embedded memory that `keep` admits, scored pair by pair.
  template <typename Keep>
  std::vector<SemanticMatch> Semantic(const std::string& text, Keep keep) const {
    const std::vector<float> q = WordProvider::Vector(text, kDims);
    std::vector<SemanticMatch> out;
    for (const MemoryRecord& m : g_.memories) {
      auto it = g_.vectors.find(m.id);
      if (it == g_.vectors.end() || it->second.size() != q.size() || !keep(m)) continue;
      float d = quarn::linalg::cosine_f32(q.data(), it->second.data(), q.size());
      if (std::isnan(d)) continue;
      out.push_back({m, 1.0F - d});
      // Cosine of the kernel against double precision.
      double dot = 0, qq = 0, vv = 0;
      for (size_t k = 0; k < q.size(); ++k) {
        dot += double{q[k]} * it->second[k];
        qq += double{q[k]} * q[k];
        vv += double{it->second[k]} * it->second[k];
      }
      EXPECT_NEAR(out.back().similarity, dot / std::sqrt(qq * vv), 1e-5);
    }
    auto key = [](const SemanticMatch& s) {
      return std::make_tuple(-s.similarity, !s.memory.pin_state.pinned,
                             s.memory.kind != MemoryKind::kSummary, -int{s.memory.importance},
                             -s.memory.updated_at.time_since_epoch().count(), s.memory.id);
    };
    std::stable_sort(out.begin(), out.end(), [&](const SemanticMatch& a, const SemanticMatch& b) {
      return key(a) < key(b);
    });
    return out;
  }

  // Reciprocal-rank fusion with the constant 10.
  static std::vector<RankingCandidate> Fuse(const std::vector<MemoryRecord>& lexical,
                                            const std::vector<SemanticMatch>& semantic) {
    std::map<std::string, RankingCandidate> by_id;
    for (size_t i = 0; i < lexical.size(); ++i) {
      by_id[lexical[i].id] = {i + 1, std::nullopt, lexical[i], std::nullopt};
    }
    for (size_t j = 0; j < semantic.size(); ++j) {
      auto [it, added] = by_id.try_emplace(
          semantic[j].memory.id,
          RankingCandidate{std::nullopt, j + 1, semantic[j].memory, semantic[j].similarity});
      if (!added) {
        it->second.semantic_rank = j + 1;
        it->second.semantic_score = semantic[j].similarity;
      }
    }
    std::vector<RankingCandidate> out;
    for (auto& [id, c] : by_id) {
      float fused = 0.0F;
      if (c.lexical_rank) fused += 1.0F / (static_cast<float>(*c.lexical_rank) + 10.0F);
      if (c.semantic_rank) fused += 1.0F / (static_cast<float>(*c.semantic_rank) + 10.0F);
      EXPECT_EQ(fused, FusedScore(c));
      out.push_back(c);
    }
    return out;
  }

  std::vector<SearchHit> Search(const SearchQuery& q) const {
    std::optional<std::string> predicate;
    if (q.scope) predicate = EqualsPredicate("scope_id", *q.scope);
    auto in_scope = [&](const MemoryRecord& m) { return !q.scope || m.scope_id == *q.scope; };
    std::vector<RankingCandidate> candidates;
    if (q.mode == RetrievalMode::kSemantic) {
      candidates = Fuse({}, Semantic(q.text, in_scope));
    } else {
      candidates =
          Fuse(Lexical(predicate, uint64_t{q.limit} * 4, q.text), Semantic(q.text, in_scope));
    }
    return SearchHits(std::move(candidates), q.limit, true);
  }

  RecallResult Recall(const RecallQuery& q) const {
    auto result = PlanLayeredRecall(
        q, [&](const RecallLayerRequest& r) -> Result<std::vector<RecallEntryRecord>> {
          auto keep = [&](const MemoryRecord& m) {
            return InRecallLayerByPredicate(m, r.predicate);
          };
          auto semantic = Semantic(*q.text, keep);
          std::vector<MemoryRecord> lexical;
          if (q.mode == RetrievalMode::kHybrid)
            lexical = Lexical(r.predicate, r.wanted * 4, *q.text);
          return RecallEntries(Fuse(lexical, semantic), r.wanted, r.layer, q.scope.has_value(),
                               true);
        });
    EXPECT_TRUE(result.ok());
    return *result;
  }

 private:
  // The layer predicate evaluated by the table itself.
  bool InRecallLayerByPredicate(const MemoryRecord& m, const std::string& predicate) const {
    auto& ids = layer_ids_[predicate];
    if (ids.empty()) {
      auto texts =
          PayloadTexts(ReadAll(OpenTable(path_, kMemoriesTable), {"payload_json"}, predicate));
      auto records = MemoriesFromPayloads(*texts);
      EXPECT_TRUE(records.ok());
      for (const auto& r : *records) ids.insert(r.id);
      ids.insert("");  // marks the predicate as read
    }
    return ids.count(m.id) != 0;
  }

  std::string path_;
  const Generated& g_;
  mutable std::map<std::string, std::set<std::string>> layer_ids_;
};

void ExpectSameHits(const std::vector<SearchHit>& actual, const std::vector<SearchHit>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(actual[i].record.id, expected[i].record.id);
    EXPECT_EQ(actual[i].semantic_score, expected[i].semantic_score);
    EXPECT_EQ(actual[i].lexical, expected[i].lexical);
    EXPECT_EQ(actual[i].semantic, expected[i].semantic);
  }
}

void ExpectSameEntries(const std::vector<RecallEntryRecord>& actual,
                       const std::vector<RecallEntryRecord>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(actual[i].record.id, expected[i].record.id);
    EXPECT_EQ(actual[i].reasons, expected[i].reasons);
    EXPECT_EQ(actual[i].layer, expected[i].layer);
  }
}

TEST(SemanticRetrievalTest, SearchAndRecallMatchTheReferenceInBothLayouts) {
  for (uint64_t version : {3, 4}) {
    SCOPED_TRACE(version);
    vantri::testing::TempDir dir;
    const std::string path = dir.Join("store");
    const Generated g = Generate(version, 90);
    Build(path, version, g);
    auto provider = std::make_shared<WordProvider>("m", kDims);
    ASSERT_OK_AND_ASSIGN(auto store, OpenStore(path, false, provider));
    Reference reference(path, g);
    bool any_hybrid = false;
    for (const char* text : {"deploy cache", "tabs", "vault graph token", "merge"}) {
      for (RetrievalMode mode : {RetrievalMode::kSemantic, RetrievalMode::kHybrid}) {
        for (std::optional<std::string> scope :
             {std::optional<std::string>(), std::optional<std::string>("p")}) {
          SCOPED_TRACE(StrCat(text, " ", kRetrievalModeNames[static_cast<int>(mode)], " ",
                              scope.value_or("-")));
          SearchQuery sq{text, scope, 7, mode};
          ASSERT_OK_AND_ASSIGN(auto hits, store->SearchMemories(sq));
          ExpectSameHits(hits, reference.Search(sq));
          for (const SearchHit& h : hits) any_hybrid |= h.lexical && h.semantic;
          for (DisclosureDepth depth : {DisclosureDepth::kSummaryOnly, DisclosureDepth::kFull}) {
            RecallQuery rq{scope, std::string(text), 9, depth, mode};
            const int calls = provider->calls();
            ASSERT_OK_AND_ASSIGN(RecallResult recall, store->LayeredRecall(rq));
            // One query embedding for all the layers.
            EXPECT_EQ(provider->calls(), calls + 1);
            RecallResult expected = reference.Recall(rq);
            ExpectSameEntries(recall.pinned_context, expected.pinned_context);
            ExpectSameEntries(recall.summaries, expected.summaries);
            ExpectSameEntries(recall.archival, expected.archival);
          }
        }
      }
    }
    EXPECT_TRUE(any_hybrid);
  }
}

TEST(SemanticRetrievalTest, WithoutSemanticRetrievalHybridIsLexicalAndSemanticFails) {
  vantri::testing::TempDir dir;
  const std::string path = dir.Join("store");
  const Generated g = Generate(4, 30);
  Build(path, 4, g);
  ASSERT_OK_AND_ASSIGN(auto store, OpenStore(path, false, nullptr));
  for (const char* text : {"deploy", "cache tabs"}) {
    SearchQuery hybrid{text, std::nullopt, 5, RetrievalMode::kHybrid};
    SearchQuery lexical{text, std::nullopt, 5, RetrievalMode::kLexical};
    ASSERT_OK_AND_ASSIGN(auto a, store->SearchMemories(hybrid));
    ASSERT_OK_AND_ASSIGN(auto b, store->SearchMemories(lexical));
    ExpectSameHits(a, b);
    RecallQuery rh{std::nullopt, std::string(text), 6, DisclosureDepth::kFull,
                   RetrievalMode::kHybrid};
    RecallQuery rl = rh;
    rl.mode = RetrievalMode::kLexical;
    ASSERT_OK_AND_ASSIGN(auto ra, store->LayeredRecall(rh));
    ASSERT_OK_AND_ASSIGN(auto rb, store->LayeredRecall(rl));
    ExpectSameEntries(ra.summaries, rb.summaries);
    ExpectSameEntries(ra.archival, rb.archival);
  }
  const char* kNoSemantic = "backend capability `semantic_search` is not available";
  EXPECT_EQ(store->SearchMemories({"deploy", std::nullopt, 5, RetrievalMode::kSemantic})
                .status()
                .message(),
            kNoSemantic);
  EXPECT_EQ(store
                ->LayeredRecall({std::nullopt, std::string("deploy"), 5, DisclosureDepth::kFull,
                                 RetrievalMode::kSemantic})
                .status()
                .message(),
            kNoSemantic);
  // Semantic recall without text is empty, not an error.
  ASSERT_OK_AND_ASSIGN(
      auto empty, store->LayeredRecall({std::string("p"), std::nullopt, 5, DisclosureDepth::kFull,
                                        RetrievalMode::kSemantic}));
  EXPECT_TRUE(empty.summaries.empty() && empty.archival.empty() && empty.pinned_context.empty());

  // A query embedding of another length fails the search.
  auto provider = std::make_shared<WordProvider>("m", kDims);
  provider->AnswerShort("deploy");
  ASSERT_OK_AND_ASSIGN(auto with_provider, OpenStore(path, false, provider));
  EXPECT_EQ(with_provider->SearchMemories({"deploy", std::nullopt, 5, RetrievalMode::kHybrid})
                .status()
                .message(),
            "invalid vector settings: provider returned 15 dimensions but store expects 16");
}

}  // namespace
}  // namespace vantri::backend::vectors_test
