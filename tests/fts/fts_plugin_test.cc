// The full-text index as a plugin: details message, column checks, training
// through the index store, loading, statistics and prewarm; and the document
// readers that feed a build.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/core/field.h"
#include "engine/index/inverted/index_builder.h"
#include "engine/index/inverted/inverted_details.h"
#include "engine/index/inverted/inverted_plugin.h"
#include "engine/io/object_path.h"
#include "engine/io/object_store.h"
#include "lib/arrow/builder.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using testing::ErrorText;
using testing::KindOf;

TEST(InvertedDetailsTest, EncodingAndTypeUrl) {
  InvertedIndexDetails minimal;
  minimal.base_tokenizer = "simple";
  pb::Any any = InvertedIndexDetailsToAny(minimal);
  EXPECT_EQ(any.type_url, "/quarn.table.InvertedIndexDetails");
  EXPECT_EQ(any.type_url.size(), 33u);
  EXPECT_EQ(any.value, std::string("\x0a\x06simple", 8));

  InvertedIndexDetails zero_length;
  zero_length.max_token_length = 0;
  EXPECT_EQ(InvertedIndexDetailsToAny(zero_length).value, std::string("\x20\x00", 2));

  InvertedIndexParams params;
  params.with_position = true;
  InvertedIndexDetails full = InvertedIndexDetails::FromParams(params);
  pb::Any packed = InvertedIndexDetailsToAny(full);
  for (std::string url :
       {"/quarn.table.InvertedIndexDetails", "type.example.com/quarn.table.InvertedIndexDetails"}) {
    packed.type_url = url;
    ASSERT_OK_AND_ASSIGN(InvertedIndexDetails back, InvertedIndexDetailsFromAny(packed));
    EXPECT_EQ(back, full);
  }
  for (std::string url : {"/quarn.table.BitmapIndexDetails", "quarn.table.InvertedIndexDetails"}) {
    packed.type_url = url;
    EXPECT_FALSE(InvertedIndexDetailsFromAny(packed).ok()) << url;
  }
  packed.type_url = "/quarn.table.InvertedIndexDetails";
  packed.value = "\x0a\x09simp";  // length past the end
  EXPECT_FALSE(InvertedIndexDetailsFromAny(packed).ok());
}

TEST(InvertedPluginTest, ColumnTypesAccepted) {
  InvertedIndexPlugin plugin;
  struct Case {
    arrow::DataTypePtr type;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {arrow::Utf8(), true},
      {arrow::LargeUtf8(), true},
      {arrow::LargeBinary(), true},
      {arrow::List(arrow::Utf8()), true},
      {arrow::LargeList(arrow::LargeUtf8()), true},
      {arrow::List(arrow::Int32()), false},
      {arrow::FixedSizeList(arrow::Utf8(), 2), false},
      {arrow::Binary(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type->ToString());
    ASSERT_OK_AND_ASSIGN(Field field, Field::NewArrow("text", c.type, true));
    Result<std::unique_ptr<TrainingRequest>> r =
        plugin.NewTrainingRequest(InvertedIndexParams().ToJson(), field);
    if (c.accepted) {
      EXPECT_OK(r.status());
    } else {
      EXPECT_EQ(KindOf(r.status()), ErrorKind::kInvalidInput);
      EXPECT_EQ(ErrorText(r.status()),
                StrCat("A inverted index can only be created on a Utf8 or LargeUtf8 field/list or "
                       "LargeBinary field. Column has type ",
                       c.type->ToString()));
    }
  }
  ASSERT_OK_AND_ASSIGN(Field text, Field::NewArrow("text", arrow::Utf8(), true));
  EXPECT_EQ(KindOf(plugin.NewTrainingRequest("{", text).status()), ErrorKind::kArrow);
}

class OtherRequest final : public TrainingRequest {
 public:
  TrainingDataSpec Criteria() const override { return {}; }
};

arrow::RecordBatchPtr TextBatch(const std::vector<std::string>& docs, uint64_t first_row) {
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

std::unique_ptr<arrow::RecordBatchStream> OneBatch(arrow::RecordBatchPtr batch) {
  arrow::SchemaPtr schema = batch->schema();
  return std::make_unique<arrow::MemoryRecordBatchStream>(
      schema, std::vector<arrow::RecordBatchPtr>{std::move(batch)});
}

TEST(InvertedPluginTest, TrainLoadStatisticsAndPrewarm) {
  InvertedIndexPlugin plugin;
  EXPECT_EQ(plugin.Name(), "Inverted");
  EXPECT_EQ(plugin.Version(), 1u);
  EXPECT_FALSE(plugin.ProvidesExactAnswer());
  std::shared_ptr<ObjectStore> objects = ObjectStore::Memory();
  ASSERT_OK_AND_ASSIGN(
      std::shared_ptr<QuarnIndexStore> store,
      QuarnIndexStore::New(objects, ObjectPath::FromLoose("idx"), QuarnCache::NoCache()));
  ASSERT_OK_AND_ASSIGN(Field field, Field::NewArrow("text", arrow::Utf8(), true));

  Result<BuiltIndex> wrong =
      plugin.TrainIndex(OneBatch(TextBatch({"x"}, 0)), *store, OtherRequest(), std::nullopt);
  EXPECT_EQ(ErrorText(wrong.status()),
            "must provide training request created by new_training_request");

  ASSERT_OK_AND_ASSIGN(auto request, plugin.NewTrainingRequest(R"({"base_tokenizer":"simple",
                                                     "language":"English","with_position":true})",
                                                               field));
  EXPECT_TRUE(request->Criteria().with_row_ids);
  ASSERT_OK_AND_ASSIGN(
      BuiltIndex built,
      plugin.TrainIndex(OneBatch(TextBatch({"red fox", "lazy dog", "red dog"}, 10)), *store,
                        *request, std::nullopt));
  EXPECT_EQ(built.index_version, 1u);
  ASSERT_OK_AND_ASSIGN(InvertedIndexMetadata meta, ReadIndexMetadata(*store));
  EXPECT_EQ(meta.token_set_format, TokenSetFormat::kFst);
  EXPECT_EQ(meta.params.quarn_tokenizer, std::optional<std::string>("text"));

  ASSERT_OK_AND_ASSIGN(std::string details_json, plugin.DetailsAsJson(built.index_details));
  ASSERT_OK_AND_ASSIGN(json::Value details, json::Parse(details_json));
  ASSERT_EQ(details.members().size(), 14u) << details_json;
  bool with_position = false;
  for (const json::Member& m : details.members()) {
    if (m.key == "with_position") with_position = m.value.bool_value();
  }
  EXPECT_TRUE(with_position) << details_json;
  EXPECT_EQ(KindOf(plugin.DetailsAsJson(pb::Any{"/x.Other", ""}).status()), ErrorKind::kIO);

  QuarnCache cache = QuarnCache::WithCapacity(1 << 20);
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<const ScalarIndex> index,
                       plugin.LoadIndex(store, built.index_details, nullptr, cache));
  EXPECT_EQ(index->index_type(), IndexType::kInverted);
  ASSERT_OK_AND_ASSIGN(std::string stats, index->Statistics());
  // "red", "fox", "lazy", "dog".
  EXPECT_TRUE(stats.starts_with(R"({"num_docs":3,"num_tokens":4,"params":{)")) << stats;
  EXPECT_EQ(cache.entry_count(), 0u);
  // The same text from the files alone.
  ASSERT_OK_AND_ASSIGN(std::optional<std::string> from_files,
                       plugin.LoadStatistics(store, built.index_details));
  EXPECT_EQ(from_files, std::optional<std::string>(stats));
  ASSERT_OK(index->Prewarm());
  EXPECT_EQ(cache.entry_count(), 4u);

  // Once the cache is gone, prewarm has nowhere to put the lists.
  ASSERT_OK_AND_ASSIGN(
      std::shared_ptr<const ScalarIndex> orphan,
      plugin.LoadIndex(store, built.index_details, nullptr, QuarnCache::WithCapacity(1 << 20)));
  Status gone = orphan->Prewarm();
  EXPECT_EQ(KindOf(gone), ErrorKind::kInternal);
  EXPECT_EQ(ErrorText(gone), "Failed to prewarm index: cache is no longer available");

  // Without a partition's document file, statistics fail as a load does.
  ASSERT_OK_AND_ASSIGN(InvertedIndexMetadata stored, ReadIndexMetadata(*store));
  ASSERT_EQ(stored.partitions.size(), 1u);
  ASSERT_OK(objects->delete_object(ObjectPath::FromLoose(
      StrCat("idx/", PartitionFileName(stored.partitions[0], kDocsFileName)))));
  EXPECT_FALSE(plugin.LoadIndex(store, built.index_details, nullptr, cache).ok());
  EXPECT_FALSE(plugin.LoadStatistics(store, built.index_details).ok());
}

TEST(InvertedPluginTest, FragmentIdsMaskPartitionIds) {
  InvertedIndexPlugin plugin;
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<QuarnIndexStore> store,
                       QuarnIndexStore::New(ObjectStore::Memory(), ObjectPath::FromLoose("idx"),
                                            QuarnCache::NoCache()));
  ASSERT_OK_AND_ASSIGN(Field field, Field::NewArrow("text", arrow::Utf8(), true));
  ASSERT_OK_AND_ASSIGN(auto request,
                       plugin.NewTrainingRequest(InvertedIndexParams().ToJson(), field));
  ASSERT_OK(plugin
                .TrainIndex(OneBatch(TextBatch({"alpha beta"}, 0)), *store, *request,
                            std::vector<uint32_t>{7, 3})
                .status());
  EXPECT_FALSE(store->OpenIndexFile(kMetadataFileName).ok());
  // One worker partition, merged alone: copied under its masked id.
  bool found = false;
  for (uint64_t counter = 0; counter < 64 && !found; ++counter) {
    const uint64_t id = (uint64_t{7} << 32) | counter;
    found = store->OpenIndexFile(PartitionFileName(id, kMetadataFileName)).ok();
  }
  EXPECT_TRUE(found);
}

// ---------------------------------------------------------------------------
// Document readers

arrow::RecordBatchPtr ListBatch(bool large) {
  // [a, b], null, [c], [] with row ids 10, 11, 12, 13.
  arrow::DataTypePtr type =
      large ? arrow::LargeList(arrow::LargeUtf8()) : arrow::List(arrow::Utf8());
  std::unique_ptr<arrow::ArrayBuilder> builder = *arrow::MakeBuilder(type);
  auto fill = [&](auto* list, auto* values) {
    list->Append();
    values->Append("a");
    values->Append("b");
    list->AppendNull();
    list->Append();
    values->Append("c");
    list->Append();
  };
  if (large) {
    auto* list = static_cast<arrow::LargeListBuilder*>(builder.get());
    fill(list, static_cast<arrow::LargeStringBuilder*>(list->value_builder()));
  } else {
    auto* list = static_cast<arrow::ListBuilder*>(builder.get());
    fill(list, static_cast<arrow::StringBuilder*>(list->value_builder()));
  }
  arrow::NumericBuilder<uint64_t> ids(arrow::UInt64());
  for (uint64_t id : {10, 11, 12, 13}) ids.Append(id);
  return *arrow::RecordBatch::Make(arrow::MakeSchema({arrow::MakeField("tags", type),
                                                      arrow::MakeField("_rowid", arrow::UInt64())}),
                                   {*builder->Finish(), *ids.Finish()});
}

TEST(DocumentReaderTest, ListsBecomeOneDocumentPerElement) {
  for (bool large : {false, true}) {
    SCOPED_TRACE(large);
    ASSERT_OK_AND_ASSIGN(auto reader, SelectFtsDocumentReader(OneBatch(ListBatch(large)), "tags"));
    EXPECT_EQ(reader->schema()->field(0)->name(), "tags");
    EXPECT_EQ(reader->schema()->field(0)->type()->id(),
              large ? arrow::Type::kLargeUtf8 : arrow::Type::kUtf8);
    ASSERT_OK_AND_ASSIGN(std::vector<arrow::RecordBatchPtr> out, arrow::CollectStream(*reader));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->column(0)->ToString(), R"(["a", "b", "c"])");
    EXPECT_EQ(out[0]->column(1)->ToString(), "[10, 10, 12]");
  }
}

TEST(DocumentReaderTest, ColumnKinds) {
  struct Case {
    arrow::FieldPtr field;
    std::string is_json;  // "true", "false" or the error text
    std::string reader;   // "ok" or the error text
  };
  const arrow::Metadata json_ext = {{"ARROW:extension:name", "quarn.json"}};
  const std::vector<Case> cases = {
      {arrow::MakeField("c", arrow::Utf8()), "false", "ok"},
      {arrow::MakeField("c", arrow::LargeList(arrow::LargeUtf8())), "false", "ok"},
      {arrow::MakeField("c", arrow::LargeBinary(), true, json_ext), "true", "ok"},
      {arrow::MakeField("c", arrow::LargeBinary()), "field c is not json", "column c is not json"},
      {arrow::MakeField("c", arrow::Int64()), "field c is not json",
       "column c has type Int64, is not utf8, large utf8 type/list, or large binary"},
      {arrow::MakeField("c", arrow::Utf8View()), "field c is not json",
       "column c has type Utf8View, is not utf8, large utf8 type/list, or large binary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field->ToString());
    Result<bool> json = IsJsonDocumentField(*c.field);
    EXPECT_EQ(json.ok() ? (*json ? "true" : "false") : ErrorText(json.status()), c.is_json);
    auto stream = std::make_unique<arrow::MemoryRecordBatchStream>(
        arrow::MakeSchema({c.field, arrow::MakeField("_rowid", arrow::UInt64())}),
        std::vector<arrow::RecordBatchPtr>{});
    auto reader = SelectFtsDocumentReader(std::move(stream), "c");
    EXPECT_EQ(reader.ok() ? "ok" : ErrorText(reader.status()), c.reader);
  }
  auto missing = SelectFtsDocumentReader(OneBatch(TextBatch({"x"}, 0)), "nope");
  EXPECT_EQ(ErrorText(missing.status()), "Expected option to have value");
}

}  // namespace
}  // namespace vantri::quarn
