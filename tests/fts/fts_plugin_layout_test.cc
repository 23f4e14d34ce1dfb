// The full-text index's maintenance answers under the scalar-index interface:
// the parameters it derives and how an update treats the oldest layout.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/field.h"
#include "engine/index/inverted/index_builder.h"
#include "engine/index/inverted/inverted_plugin.h"
#include "engine/index/inverted/partition_files.h"
#include "engine/index/scalar/substring.h"
#include "engine/io/object_path.h"
#include "engine/io/object_store.h"
#include "lib/arrow/builder.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace plugin_layout_test {
namespace {

arrow::RecordBatchPtr Docs(const std::vector<std::string>& docs, uint64_t first_row) {
  arrow::StringBuilder texts(arrow::Utf8());
  arrow::NumericBuilder<uint64_t> ids(arrow::UInt64());
  for (size_t i = 0; i < docs.size(); ++i) {
    texts.Append(docs[i]);
    ids.Append(first_row + i);
  }
  return *arrow::RecordBatch::Make(arrow::MakeSchema({arrow::MakeField("text", arrow::Utf8()),
                                                      arrow::MakeField("_rowid", arrow::UInt64())}),
                                   {*texts.Finish(), *ids.Finish()});
}

std::unique_ptr<arrow::RecordBatchStream> DocStream(arrow::RecordBatchPtr batch) {
  arrow::SchemaPtr schema = batch->schema();
  return std::make_unique<arrow::MemoryRecordBatchStream>(
      schema, std::vector<arrow::RecordBatchPtr>{std::move(batch)});
}

std::shared_ptr<QuarnIndexStore> NewStore(const std::string& dir) {
  return *QuarnIndexStore::New(ObjectStore::Memory(), ObjectPath::FromLoose(dir),
                               QuarnCache::NoCache());
}

// Trains a one-partition index of `docs` (rows from 0) into `store`.
Result<BuiltIndex> Train(const InvertedIndexPlugin& plugin, const IndexStore& store,
                         const std::vector<std::string>& docs) {
  ASSIGN_OR_RETURN(Field field, Field::NewArrow("text", arrow::Utf8(), true));
  ASSIGN_OR_RETURN(auto request, plugin.NewTrainingRequest(
                                     R"({"base_tokenizer":"simple","language":"English"})", field));
  return plugin.TrainIndex(DocStream(Docs(docs, 0)), store, *request, std::nullopt);
}

// Replaces the posting file of partition `id` by one in the oldest layout:
// rows named by row id, token starts in the schema metadata. Every token of a
// one-document index holds that document once.
Status WriteOldestPostingFile(const IndexStore& store, uint64_t id, size_t num_tokens,
                              uint64_t row_id) {
  arrow::NumericBuilder<uint64_t> rows(arrow::UInt64());
  arrow::NumericBuilder<float> freqs(arrow::Float32());
  std::vector<std::string> starts;
  for (size_t t = 0; t < num_tokens; ++t) {
    rows.Append(row_id);
    freqs.Append(1.0f);
    starts.push_back(std::to_string(t));
  }
  arrow::SchemaPtr schema =
      arrow::MakeSchema({arrow::MakeField("_rowid", arrow::UInt64()),
                         arrow::MakeField("_frequency", arrow::Float32())},
                        {{"offsets", StrCat("[", StrJoin(starts, ","), "]")}});
  ASSIGN_OR_RETURN(auto batch, arrow::RecordBatch::Make(schema, {*rows.Finish(), *freqs.Finish()},
                                                        static_cast<int64_t>(num_tokens)));
  ASSIGN_OR_RETURN(std::unique_ptr<IndexFileWriter> writer,
                   store.NewIndexFile(PartitionFileName(id, kInvertFileName), schema));
  TRY(writer->WriteRecordBatch(*batch));
  return writer->Finish();
}

uint64_t NumDocs(const ScalarIndex& index) {
  Result<std::string> stats = index.Statistics();
  if (!stats.ok()) return UINT64_MAX;
  Result<json::Value> parsed = json::Parse(*stats);
  if (!parsed.ok()) return UINT64_MAX;
  for (const json::Member& m : parsed->members()) {
    if (m.key == "num_docs") return json::AsUInt64(m.value).value_or(UINT64_MAX);
  }
  return UINT64_MAX;
}

// An update of an index in the oldest layout asks for every row and rebuilds
// from what it is given; a current index keeps its partitions and adds the
// new rows.
TEST(InvertedPluginLayoutTest, UpdateOfTheOldestLayoutRebuildsFromAllRows) {
  InvertedIndexPlugin plugin;
  for (bool oldest : {false, true}) {
    SCOPED_TRACE(oldest ? "oldest layout" : "current layout");
    std::shared_ptr<QuarnIndexStore> store = NewStore("idx");
    ASSERT_OK_AND_ASSIGN(BuiltIndex built, Train(plugin, *store, {"red fox"}));
    ASSERT_OK_AND_ASSIGN(InvertedIndexMetadata meta, ReadIndexMetadata(*store));
    ASSERT_EQ(meta.partitions.size(), 1u);
    if (oldest) {
      ASSERT_OK(WriteOldestPostingFile(*store, meta.partitions[0], 2, 0));
    }
    ASSERT_OK_AND_ASSIGN(
        std::shared_ptr<const ScalarIndex> index,
        plugin.LoadIndex(store, built.index_details, nullptr, QuarnCache::WithCapacity(1 << 20)));
    ASSERT_OK_AND_ASSIGN(auto found, index->Search(*TokenQuery::TokensContains("fox"),
                                                   NoOpMetricsRecorder::Instance()));
    EXPECT_TRUE(found.rows.selected().Contains(0));

    UpdateDataSpec criteria = index->UpdateCriteria();
    EXPECT_EQ(criteria.needs_old_data, oldest);
    EXPECT_TRUE(criteria.new_data.with_row_ids);

    std::shared_ptr<QuarnIndexStore> dest = NewStore("next");
    // The rows an update of each layout is handed: the oldest layout gets
    // the old row again along with the new one.
    const std::vector<std::string> rows = oldest ? std::vector<std::string>{"red fox", "lazy dog"}
                                                 : std::vector<std::string>{"lazy dog"};
    const uint64_t first = oldest ? 0 : 1;
    ASSERT_OK_AND_ASSIGN(BuiltIndex updated, index->Update(DocStream(Docs(rows, first)), *dest));
    EXPECT_EQ(updated.index_version, 1u);
    ASSERT_OK_AND_ASSIGN(
        std::shared_ptr<const ScalarIndex> next,
        plugin.LoadIndex(dest, updated.index_details, nullptr, QuarnCache::WithCapacity(1 << 20)));
    // Two documents either way: nothing lost, nothing counted twice.
    EXPECT_EQ(NumDocs(*next), 2u);
    for (const char* word : {"fox", "dog"}) {
      ASSERT_OK_AND_ASSIGN(auto hits, next->Search(*TokenQuery::TokensContains(word),
                                                   NoOpMetricsRecorder::Instance()));
      EXPECT_EQ(hits.rows.selected().Len(), std::optional<uint64_t>(1)) << word;
    }
  }
}

TEST(InvertedPluginLayoutTest, DerivedParamsNameTheSimpleTokenizerForAnEmptyName) {
  InvertedIndexPlugin plugin;
  for (const char* base : {"", "whitespace"}) {
    SCOPED_TRACE(base);
    std::shared_ptr<QuarnIndexStore> store = NewStore("idx");
    ASSERT_OK_AND_ASSIGN(BuiltIndex built, Train(plugin, *store, {"red fox"}));
    ASSERT_OK_AND_ASSIGN(InvertedIndexMetadata meta, ReadIndexMetadata(*store));
    meta.params.base_tokenizer = base;
    ASSERT_OK(WriteMetadataFile(
        *store, std::string(kMetadataFileName),
        IndexMetadataEntries(meta.partitions, meta.params, meta.token_set_format)));
    ASSERT_OK_AND_ASSIGN(
        std::shared_ptr<const ScalarIndex> index,
        plugin.LoadIndex(store, built.index_details, nullptr, QuarnCache::WithCapacity(1 << 20)));
    ASSERT_OK_AND_ASSIGN(ScalarIndexParams derived, index->DeriveIndexParams());
    EXPECT_EQ(derived.index_type, "inverted");
    ASSERT_TRUE(derived.params.has_value());
    ASSERT_OK_AND_ASSIGN(InvertedIndexParams params,
                         InvertedIndexParams::FromJson(*derived.params));
    InvertedIndexParams want = meta.params;
    want.base_tokenizer = *base == '\0' ? "simple" : base;
    EXPECT_EQ(params, want);
  }
}

}  // namespace
}  // namespace plugin_layout_test
}  // namespace vantri::quarn
