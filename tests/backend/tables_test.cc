#include "backend/tables.h"

#include <gtest/gtest.h>

#include "backend/error.h"
#include "backend/payload.h"
#include "lib/arrow/array.h"
#include "lib/arrow/builder.h"
#include "tests/backend/backend_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::backend {
namespace {

using testing::At;

using arrow::RecordBatchPtr;

MemoryRecord Record(std::string id) {
  MemoryRecord r;
  r.id = std::move(id);
  r.scope_id = "s";
  r.kind = MemoryKind::kSummary;
  r.title = "t";
  r.fts_text = "t";
  r.created_at = At(1, 500000000);
  r.updated_at = At(2);
  return r;
}

std::vector<std::string> Names(const arrow::Schema& schema) {
  std::vector<std::string> names;
  for (const auto& f : schema.fields()) names.push_back(f->name());
  return names;
}

// The batch a query projecting `payload_json` alone would return.
RecordBatchPtr PayloadOnly(const RecordBatchPtr& batch) {
  int i = batch->schema()->GetFieldIndex("payload_json");
  return *arrow::RecordBatch::Make(arrow::MakeSchema({batch->schema()->field(i)}),
                                   {batch->column(i)});
}

TEST(TableSchemasTest, MemoriesLayoutFollowsTheSchemaVersion) {
  struct Case {
    uint64_t version;
    int columns;
  };
  for (Case c :
       std::vector<Case>{{0, 15}, {1, 15}, {2, 19}, {3, 20}, {4, 20}, {5, 20}, {UINT64_MAX, 20}}) {
    arrow::SchemaPtr s = MemoriesSchema(c.version);
    ASSERT_EQ(s->num_fields(), c.columns) << c.version;
    EXPECT_EQ(s->field(c.columns - 2)->name(), "pinned");
    EXPECT_EQ(s->field(c.columns - 1)->name(), "payload_json");
    for (const auto& f : s->fields()) {
      bool embedding = f->name().rfind("embedding", 0) == 0;
      EXPECT_EQ(f->nullable(), embedding) << f->name();
      EXPECT_TRUE(f->metadata().empty());
    }
    EXPECT_TRUE(s->Equals(*MemoriesSchema(c.version)));
  }
  EXPECT_EQ(MemoriesSchema(3)->field(17)->type()->ToString(),
            arrow::List(arrow::MakeField("item", arrow::Float32(), true))->ToString());
  EXPECT_EQ(Names(*VectorConfigSchema()),
            (std::vector<std::string>{"vectors_enabled", "auto_embed_on_write", "embedding_model",
                                      "embedding_dimensions"}));
  EXPECT_EQ(Names(*CheckpointsSchema()),
            (std::vector<std::string>{"name", "version", "created_at_secs", "created_at_nanos",
                                      "payload_json"}));
}

TEST(TableSchemasTest, EmbeddingsSchemaChecksTheDimension) {
  ASSERT_OK_AND_ASSIGN(arrow::SchemaPtr one, MemoryEmbeddingsSchema(1));
  EXPECT_EQ(one->field(4)->type()->fixed_size(), 1);
  EXPECT_OK(MemoryEmbeddingsSchema(2147483647U).status());
  auto zero = MemoryEmbeddingsSchema(0);
  EXPECT_TRUE(zero.status().Is(BackendErrorCode::kInvalidVectorSettings));
  EXPECT_EQ(zero.status().message(),
            "invalid vector settings: memory_embeddings schema requires a non-zero embedding "
            "dimension");
  EXPECT_EQ(MemoryEmbeddingsSchema(2147483648U).status().message(),
            "invalid vector settings: embedding dimension `2147483648` exceeds supported Arrow "
            "size");
}

TEST(MemoryBatchTest, RowCarriesTheColumnsAndThePayload) {
  MemoryRecord r = Record("m'1");
  r.pin_state = {true, ""};
  EmbeddingRecord e{"model", {1.0F, 2.0F}, At(1, 500000000), 2};
  for (uint64_t version : {0, 1, 2, 3, 4}) {
    for (const EmbeddingRecord* emb :
         {static_cast<const EmbeddingRecord*>(nullptr), static_cast<const EmbeddingRecord*>(&e)}) {
      ASSERT_OK_AND_ASSIGN(RecordBatchPtr b, BuildMemoryBatch(r, version, emb));
      ASSERT_EQ(b->num_rows(), 1);
      EXPECT_TRUE(b->schema()->Equals(*MemoriesSchema(version)));
      EXPECT_EQ(arrow::VarBinaryView<int32_t>(*b->GetColumnByName("kind")).Value(0), "summary");
      EXPECT_EQ(arrow::PrimitiveView<uint64_t>(*b->GetColumnByName("created_at_secs")).Value(0),
                1U);
      EXPECT_EQ(arrow::PrimitiveView<uint32_t>(*b->GetColumnByName("created_at_nanos")).Value(0),
                500000000U);
      EXPECT_TRUE(arrow::BooleanView(*b->GetColumnByName("pinned")).Value(0));
      ASSERT_OK_AND_ASSIGN(auto texts, PayloadTexts({PayloadOnly(b)}));
      ASSERT_OK_AND_ASSIGN(MemoryRecord back, DecodeMemoryPayload(texts.at(0)));
      EXPECT_EQ(back, r);
      if (version >= 2) {
        auto model = b->GetColumnByName("embedding_model");
        EXPECT_EQ(model->IsNull(0), emb == nullptr);
      }
      if (version >= 3) {
        auto list = b->GetColumnByName("embedding");
        EXPECT_EQ(list->IsNull(0), emb == nullptr);
      }
    }
  }
  MemoryRecord early = r;
  early.created_at = At(-1);
  auto before = BuildMemoryBatch(early, 4, nullptr);
  EXPECT_TRUE(before.status().Is(BackendErrorCode::kJson));
  EmbeddingRecord old = e;
  old.updated_at = At(-5);
  auto embedded_before = BuildMemoryBatch(r, 1, &old);
  EXPECT_EQ(embedded_before.status().message(),
            "timestamp for `embedding_updated_at` is outside the supported range");
}

TEST(MemoryBatchTest, EmbeddingAndCheckpointRows) {
  EmbeddingRecord e{"m", {0.5F, 1.5F, 2.5F}, At(1, 500000000), 3};
  ASSERT_OK_AND_ASSIGN(RecordBatchPtr row, BuildEmbeddingBatch("a'b", e));
  ASSERT_OK_AND_ASSIGN(auto stored, StoredEmbeddingsFromBatches({row}));
  ASSERT_EQ(stored.ids, std::vector<std::string>{"a'b"});
  EXPECT_EQ(stored.vectors.Copy(0), e.vector);
  EXPECT_EQ(
      arrow::PrimitiveView<uint32_t>(*row->GetColumnByName("embedding_updated_at_nanos")).Value(0),
      500000000U);
  EmbeddingRecord wrong = e;
  wrong.dimensions = 4;
  EXPECT_TRUE(
      BuildEmbeddingBatch("x", wrong).status().Is(BackendErrorCode::kInvalidVectorSettings));

  Checkpoint c{"nightly", 7, At(3, 9), "d"};
  ASSERT_OK_AND_ASSIGN(RecordBatchPtr crow, BuildCheckpointBatch(c));
  EXPECT_TRUE(crow->schema()->Equals(*CheckpointsSchema()));
  ASSERT_OK_AND_ASSIGN(auto texts,
                       PayloadTexts({PayloadOnly(crow)->Slice(0, 0), PayloadOnly(crow)}));
  ASSERT_EQ(texts.size(), 1U);
  EXPECT_EQ(*DecodeCheckpointPayload(texts[0]), c);
}

// A batch of one column named `name` built by `fill`.
template <typename Builder, typename Fill>
RecordBatchPtr Column(std::string name, arrow::DataTypePtr type, Fill fill) {
  Builder b(type);
  fill(b);
  auto array = *b.Finish();
  return *arrow::RecordBatch::Make(arrow::MakeSchema({arrow::MakeField(name, type)}), {array});
}

TEST(RowReadersTest, SchemaVersionChecksInOrder) {
  using U64 = arrow::NumericBuilder<uint64_t>;
  auto value = Column<U64>("schema_version", arrow::UInt64(), [](U64& b) { b.Append(3); });
  auto empty = Column<U64>("schema_version", arrow::UInt64(), [](U64&) {});
  auto null = Column<U64>("schema_version", arrow::UInt64(), [](U64& b) { b.AppendNull(); });
  using U32 = arrow::NumericBuilder<uint32_t>;
  auto narrow = Column<U32>("schema_version", arrow::UInt32(), [](U32& b) { b.Append(3); });
  auto other = Column<U64>("version", arrow::UInt64(), [](U64& b) { b.Append(3); });
  EXPECT_EQ(*SchemaVersionFromBatches({value}), 3U);
  struct Case {
    std::vector<RecordBatchPtr> batches;
    std::string detail;
  };
  for (const Case& c : std::vector<Case>{{{}, "missing schema metadata row"},
                                         {{narrow}, "expected UInt64 column"},
                                         {{other}, "expected UInt64 column"},
                                         {{empty, value}, "missing schema_version value"},
                                         {{null}, "null schema_version value"}}) {
    auto got = SchemaVersionFromBatches(c.batches);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.status().Is(BackendErrorCode::kInvalidPersistedData));
    EXPECT_EQ(got.status().message(), "invalid persisted data for `schema_version`: " + c.detail);
  }
}

TEST(RowReadersTest, VectorConfigRoundTripsAndChecksTypesFirst) {
  for (const VectorConfig& config :
       {VectorConfig{}, VectorConfig{std::string("m"), 768U, true, true}}) {
    ASSERT_OK_AND_ASSIGN(RecordBatchPtr row, BuildVectorConfigBatch(config));
    ASSERT_OK_AND_ASSIGN(VectorConfig back, VectorConfigFromBatches({row}));
    EXPECT_EQ(back, config);
  }
  auto b = [](std::string name, bool null_first) {
    arrow::BooleanBuilder builder;
    if (null_first) {
      builder.AppendNull();
    } else {
      builder.Append(true);
    }
    return std::make_pair(arrow::MakeField(name, arrow::Boolean()), *builder.Finish());
  };
  auto utf8 = [] {
    arrow::StringBuilder builder(arrow::Utf8());
    builder.AppendNull();
    return std::make_pair(arrow::MakeField("embedding_model", arrow::Utf8()), *builder.Finish());
  };
  auto dims = [](arrow::DataTypePtr type) {
    auto builder = arrow::MakeBuilder(type);
    (*builder)->AppendNull();
    return std::make_pair(arrow::MakeField("embedding_dimensions", type), *(*builder)->Finish());
  };
  auto batch = [](std::vector<std::pair<arrow::FieldPtr, arrow::ArrayPtr>> cols) {
    arrow::FieldVector fields;
    arrow::ArrayVector arrays;
    for (auto& [f, a] : cols) {
      fields.push_back(f);
      arrays.push_back(a);
    }
    return *arrow::RecordBatch::Make(arrow::MakeSchema(fields), arrays);
  };
  struct Case {
    RecordBatchPtr batch;
    std::string message;
  };
  std::vector<Case> cases = {
      {batch({b("vectors_enabled", false), b("auto_embed_on_write", false), utf8(),
              dims(arrow::Int64())}),
       "invalid persisted data for `embedding_dimensions`: expected UInt32 column"},
      {batch({b("auto_embed_on_write", false), utf8(), dims(arrow::UInt32())}),
       "invalid persisted data for `vectors_enabled`: expected Boolean column"},
      {batch({b("vectors_enabled", true), b("auto_embed_on_write", false), utf8(),
              dims(arrow::UInt32())})
           ->Slice(0, 0),
       "invalid persisted data for `vector_config`: missing vector config value"},
      {batch({b("vectors_enabled", true), b("auto_embed_on_write", true), utf8(),
              dims(arrow::UInt32())}),
       "invalid persisted data for `vector_config`: null vector config boolean"},
  };
  for (const Case& c : cases) {
    auto got = VectorConfigFromBatches({c.batch});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), c.message);
  }
  EXPECT_EQ(VectorConfigFromBatches({}).status().message(),
            "invalid persisted data for `vector_config`: missing vector config row");
}

TEST(RowReadersTest, VectorSettingsValidation) {
  ProviderIdentity p{"m", 8};
  struct Case {
    VectorConfig config;
    std::optional<ProviderIdentity> provider;
    std::string message;  // empty: valid
  };
  std::vector<Case> cases = {
      {VectorConfig{std::nullopt, std::nullopt, false, true}, std::nullopt,
       "invalid vector settings: auto-embed-on-write requires vectors_enabled=true"},
      {VectorConfig{std::string("x"), 9U, true, false}, std::nullopt, ""},
      {VectorConfig{std::nullopt, std::nullopt, true, true}, p, ""},
      {VectorConfig{std::string("x"), 9U, true, false}, p,
       "invalid vector settings: configured embedding model `x` does not match provider `m`"},
      {VectorConfig{std::string("m"), 9U, true, false}, p,
       "invalid vector settings: configured embedding dimensions `9` do not match provider `8`"},
  };
  for (const Case& c : cases) {
    Status s = ValidateVectorConfig(c.config, c.provider);
    EXPECT_EQ(s.ok() ? "" : s.message(), c.message);
  }
}

TEST(RowReadersTest, PayloadAndEmbeddingColumnsAreChecked) {
  using U32 = arrow::NumericBuilder<uint32_t>;
  auto not_text = Column<U32>("payload_json", arrow::UInt32(), [](U32& b) { b.Append(1); });
  EXPECT_EQ(PayloadTexts({not_text}).status().message(),
            "invalid persisted data for `payload_json`: expected Utf8 payload column");
  auto null =
      Column<arrow::StringBuilder>("payload_json", arrow::Utf8(), [](arrow::StringBuilder& b) {
        b.Append("x");
        b.AppendNull();
      });
  EXPECT_EQ(PayloadTexts({null}).status().message(),
            "invalid persisted data for `payload_json`: payload column contained null");

  // The list-column layout: rows without an embedding are skipped.
  MemoryRecord a = Record("a");
  MemoryRecord b = Record("b");
  EmbeddingRecord e{"m", {3.0F, 4.0F}, At(5), 2};
  auto with = *BuildMemoryBatch(a, 3, &e);
  auto without = *BuildMemoryBatch(b, 3, nullptr);
  auto project = [](const RecordBatchPtr& batch) {
    int p = batch->schema()->GetFieldIndex("payload_json");
    int v = batch->schema()->GetFieldIndex("embedding");
    return *arrow::RecordBatch::Make(
        arrow::MakeSchema({batch->schema()->field(p), batch->schema()->field(v)}),
        {batch->column(p), batch->column(v)});
  };
  ASSERT_OK_AND_ASSIGN(auto inline_rows,
                       InlineEmbeddingsFromBatches({project(without), project(with)}));
  ASSERT_EQ(inline_rows.records.size(), 1U);
  EXPECT_EQ(inline_rows.records[0].id, "a");
  EXPECT_EQ(inline_rows.vectors.Copy(0), e.vector);
  EXPECT_EQ(InlineEmbeddingsFromBatches({not_text}).status().message(),
            "invalid persisted data for `payload_json`: expected Utf8 payload column");

  auto ids = Column<arrow::StringBuilder>("memory_id", arrow::Utf8(), [](arrow::StringBuilder& b) {
    b.Append("x");
    b.Append("x");
  });
  EXPECT_EQ(*EmbeddingIdsFromBatches({ids}), (std::vector<std::string>{"x", "x"}));
  EXPECT_EQ(StoredEmbeddingsFromBatches({ids}).status().message(),
            "invalid persisted data for `embedding`: expected FixedSizeList<Float32> embedding "
            "column");
}

}  // namespace
}  // namespace vantri::backend
