// Details of index records: recorded ones as they are, inferred ones from the
// column type and the files of the index directory, cached per uuid.
#include "engine/index/scalar/index_open_details.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/index/scalar/dataset_indices.h"
#include "lib/arrow/array.h"
#include "lib/arrow/builder.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"
#include "tests/write/write_test_util.h"

namespace vantri::quarn {
namespace index_open_details_test {

using testing::ErrorText;
using testing::KindOf;

// Columns "id" (Int32), "tags" (List<Int32>) and "big" (LargeList<Int32>).
arrow::RecordBatchPtr ListColumnsBatch() {
  arrow::NumericBuilder<int32_t> ids(arrow::Int32()), values(arrow::Int32()),
      offsets(arrow::Int32());
  arrow::NumericBuilder<int64_t> large_offsets(arrow::Int64());
  for (int32_t i = 0; i < 4; ++i) {
    ids.Append(i);
    values.Append(i);
  }
  for (int32_t o : {0, 1, 2, 3, 4}) {
    offsets.Append(o);
    large_offsets.Append(o);
  }
  arrow::ArrayPtr value_array = values.Finish().value();
  arrow::ArrayPtr list = arrow::MakeListFromOffsets(*offsets.Finish().value(), value_array).value();
  arrow::ArrayPtr large =
      arrow::MakeListFromOffsets(*large_offsets.Finish().value(), value_array).value();
  arrow::FieldVector fields = {arrow::MakeField("id", arrow::Int32(), false),
                               arrow::MakeField("tags", list->type()),
                               arrow::MakeField("big", large->type())};
  return arrow::RecordBatch::MakeUnchecked(std::make_shared<arrow::Schema>(fields),
                                           {ids.Finish().value(), list, large}, 4);
}

IndexMetadata DetailLessRecord(uint8_t uuid, int32_t field) {
  IndexMetadata r;
  r.uuid.fill(uuid);
  r.name = "idx" + std::to_string(uuid);
  r.fields = {field};
  r.fragment_bitmap = Bitmap::FromValues(std::vector<uint32_t>{0});
  return r;
}

class IndexDetailsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK_AND_ASSIGN(Dataset written,
                         write_testing::WriteBatch(dir_.Join("t.quarn"), ListColumnsBatch(), 10));
    dataset_.emplace(std::move(written));
  }
  void TearDown() override { SetFullTextDetailsFromParams(nullptr); }

  // Creates the named files (empty) in the record's index directory.
  void Touch(const IndexMetadata& record, const std::vector<std::string>& names) {
    ASSERT_OK_AND_ASSIGN(ObjectPath dir, dataset_->IndicesDir(record));
    for (const std::string& name : names) {
      ASSERT_OK_AND_ASSIGN(auto writer,
                           dataset_->object_store()->create(
                               dir.Child(UuidToString(record.uuid)).ChildEscaped(name)));
      ASSERT_OK(writer->Shutdown().status());
    }
  }

  // Writes "metadata.quarn" with the schema metadata `metadata`.
  void WriteMetadataFile(const IndexMetadata& record, std::map<std::string, std::string> metadata) {
    ASSERT_OK_AND_ASSIGN(auto store, NewIndexStore(*dataset_, UuidToString(record.uuid)));
    ASSERT_OK_AND_ASSIGN(
        auto writer,
        store->NewIndexFile("metadata.quarn",
                            arrow::MakeSchema({arrow::MakeField("x", arrow::Int32())})));
    ASSERT_OK(writer->FinishWithMetadata(std::move(metadata)));
  }

  std::string InferredUrl(const IndexMetadata& record, const std::string& column) {
    Result<std::shared_ptr<const pb::Any>> details =
        InferScalarIndexDetails(*dataset_, column, record);
    EXPECT_OK(details.status());
    return details.ok() ? (*details)->type_url + "|" + (*details)->value : "error";
  }

  ::vantri::testing::TempDir dir_;
  std::optional<Dataset> dataset_;
};

TEST_F(IndexDetailsTest, InferenceRulesInOrder) {
  SetFullTextDetailsFromParams([](std::string_view json) -> Result<pb::Any> {
    if (json == "bad") return Error::InvalidInputMessage("bad params");
    return pb::Any{"/quarn.table.InvertedIndexDetails", "from:" + std::string(json)};
  });
  const std::string kLabel = "/quarn.table.LabelListIndexDetails|";
  const std::string kBitmap = "/quarn.table.BitmapIndexDetails|";
  const std::string kFts = "/quarn.table.InvertedIndexDetails|";
  const std::string kBTree = "/quarn.table.BTreeIndexDetails|";
  struct Case {
    std::string column;
    std::vector<std::string> files;
    std::optional<std::string> params;  // "metadata.quarn" with these params
    std::string url;
  };
  const std::vector<Case> cases = {
      {"tags", {"bitmap_page_lookup.quarn"}, std::nullopt, kLabel},
      {"big", {"bitmap_page_lookup.quarn", "invert.quarn"}, std::nullopt, kBitmap},
      {"id", {"invert.quarn"}, "{}", kFts + "from:{}"},
      {"id", {"invert.quarn"}, "bad", kFts},
      {"id", {}, "", kFts + "from:"},
      {"id", {"invert.quarn"}, std::nullopt, kFts},
      {"id", {"other.quarn"}, std::nullopt, kBTree},
      {"id", {}, std::nullopt, kBTree},
  };
  uint8_t uuid = 1;
  for (const Case& c : cases) {
    IndexMetadata record = DetailLessRecord(uuid++, 0);
    Touch(record, c.files);
    if (c.params.has_value()) WriteMetadataFile(record, {{"params", *c.params}});
    EXPECT_EQ(InferredUrl(record, c.column), c.url) << c.column << " case " << int(uuid - 1);
  }

  // Without "params" in the metadata, and without the full-text library's
  // conversion, the defaults.
  IndexMetadata no_params = DetailLessRecord(50, 0);
  WriteMetadataFile(no_params, {{"other", "1"}});
  EXPECT_EQ(InferredUrl(no_params, "id"), kFts);
  SetFullTextDetailsFromParams(nullptr);
  IndexMetadata no_hook = DetailLessRecord(51, 0);
  WriteMetadataFile(no_hook, {{"params", "{}"}});
  EXPECT_EQ(InferredUrl(no_hook, "id"), kFts);
}

TEST_F(IndexDetailsTest, RecordedDetailsCachingAndErrors) {
  IndexMetadata recorded = DetailLessRecord(60, 0);
  recorded.index_details =
      std::make_shared<const pb::Any>(pb::Any{"/quarn.table.BTreeIndexDetails", "x"});
  ASSERT_OK_AND_ASSIGN(auto same, FetchIndexDetails(*dataset_, "no_such_column", recorded));
  EXPECT_EQ(same.get(), recorded.index_details.get());

  IndexMetadata old = DetailLessRecord(61, 0);
  ASSERT_OK_AND_ASSIGN(auto first, FetchIndexDetails(*dataset_, "id", old));
  EXPECT_EQ(first->type_url, "/quarn.table.BTreeIndexDetails");
  // The second answer comes from the cache: a file added meanwhile changes
  // nothing.
  Touch(old, {"invert.quarn"});
  const uint64_t hits = dataset_->index_cache().hits();
  ASSERT_OK_AND_ASSIGN(auto second, FetchIndexDetails(*dataset_, "id", old));
  EXPECT_EQ(second.get(), first.get());
  EXPECT_EQ(dataset_->index_cache().hits(), hits + 1);

  Status unknown = InferScalarIndexDetails(*dataset_, "nope", DetailLessRecord(62, 0)).status();
  EXPECT_EQ(KindOf(unknown), ErrorKind::kInternal);
  EXPECT_EQ(ErrorText(unknown),
            "Index refers to column nope which does not exist in dataset schema");

  IndexMetadata elsewhere = DetailLessRecord(63, 0);
  elsewhere.base_id = 42;
  Status no_base = InferScalarIndexDetails(*dataset_, "id", elsewhere).status();
  EXPECT_EQ(KindOf(no_base), ErrorKind::kInvalidInput);
}

}  // namespace index_open_details_test
}  // namespace vantri::quarn
