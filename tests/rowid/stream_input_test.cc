#include "engine/table/stream_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/error.h"
#include "lib/arrow/builder.h"
#include "lib/arrow/ipc/ipc.h"
#include "lib/arrow/status.h"
#include "lib/sql/error.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

// Yields fixed items and counts every pull, also those after the end.
class CountingReader final : public arrow::RecordBatchStream {
 public:
  CountingReader(arrow::SchemaPtr schema, std::vector<Result<arrow::RecordBatchPtr>> items,
                 int* pulls)
      : schema_(std::move(schema)), items_(std::move(items)), pulls_(pulls) {}
  arrow::SchemaPtr schema() const override { return schema_; }
  std::optional<Result<arrow::RecordBatchPtr>> Next() override {
    ++*pulls_;
    if (next_ >= items_.size()) return std::nullopt;
    return items_[next_++];
  }

 private:
  arrow::SchemaPtr schema_;
  std::vector<Result<arrow::RecordBatchPtr>> items_;
  size_t next_ = 0;
  int* pulls_;
};

arrow::DataTypePtr DictType() { return arrow::Dictionary(arrow::Int32(), arrow::Utf8()); }

arrow::SchemaPtr TestSchema() {
  return arrow::MakeSchema(
      {arrow::MakeField("id", arrow::Int32()), arrow::MakeField("tag", DictType())});
}

// A batch of `TestSchema()` with ids from `first` and the given tags.
arrow::RecordBatchPtr TagBatch(int32_t first, const std::vector<std::string>& tags) {
  arrow::NumericBuilder<int32_t> ids(arrow::Int32());
  auto dict = arrow::MakeBuilder(DictType());
  EXPECT_OK(dict.status());
  for (size_t i = 0; i < tags.size(); ++i) {
    ids.Append(first + static_cast<int32_t>(i));
    EXPECT_OK(static_cast<arrow::DictionaryBuilder&>(**dict).Append(tags[i]));
  }
  auto id_array = ids.Finish();
  auto tag_array = (*dict)->Finish();
  EXPECT_OK(id_array.status());
  EXPECT_OK(tag_array.status());
  auto batch = arrow::RecordBatch::Make(TestSchema(), {*id_array, *tag_array});
  EXPECT_OK(batch.status());
  return *batch;
}

std::vector<int64_t> RowCounts(arrow::RecordBatchStream& stream) {
  std::vector<int64_t> out;
  while (auto item = stream.Next()) {
    EXPECT_OK(item->status());
    if (!item->ok()) break;
    out.push_back((**item)->num_rows());
  }
  return out;
}

TEST(TableCreationInputTest, EveryFormBecomesOneStreamWithTheInputSchema) {
  int pulls = 0;
  std::vector<Result<arrow::RecordBatchPtr>> items = {TagBatch(0, {"a", "b"}), TagBatch(2, {"c"})};
  RecordBatchStreamPtr from_reader =
      TableCreationInput::FromReader(std::make_unique<CountingReader>(TestSchema(), items, &pulls))
          .IntoStream();
  EXPECT_TRUE(from_reader->schema()->Equals(*TestSchema()));
  EXPECT_EQ(RowCounts(*from_reader), (std::vector<int64_t>{2, 1}));
  EXPECT_FALSE(from_reader->Next().has_value());
  EXPECT_EQ(pulls, 3) << "a reader that has ended is not pulled again";

  // An error of the database API reaches the consumer unchanged.
  int stream_pulls = 0;
  Status api_error = Status::Make(sql::SqlCode::kExecution, "api failed");
  RecordBatchStreamPtr from_stream =
      TableCreationInput::FromStream(
          std::make_unique<CountingReader>(
              TestSchema(), std::vector<Result<arrow::RecordBatchPtr>>{api_error}, &stream_pulls))
          .IntoStream();
  auto item = from_stream->Next();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->status().ToString(), api_error.ToString());

  RecordBatchStreamPtr empty = TableCreationInput::FromEmptyTable(TestSchema()).IntoStream();
  EXPECT_TRUE(empty->schema()->Equals(*TestSchema()));
  EXPECT_FALSE(empty->Next().has_value());
}

TEST(StreamFromReaderTest, FirstBatchFillsDictionariesAndIsYieldedOnce) {
  int pulls = 0;
  arrow::RecordBatchPtr first = TagBatch(0, {"x", "y", "x"});
  arrow::RecordBatchPtr second = TagBatch(3, {"z"});
  ASSERT_OK_AND_ASSIGN(
      ReaderStream out,
      StreamFromReader(std::make_unique<CountingReader>(
          TestSchema(), std::vector<Result<arrow::RecordBatchPtr>>{first, second}, &pulls)));
  EXPECT_EQ(pulls, 1) << "only the first batch is read ahead";
  ASSERT_EQ(out.schema.fields.size(), 2u);
  EXPECT_FALSE(out.schema.fields[0].dictionary.has_value());
  ASSERT_TRUE(out.schema.fields[1].dictionary.has_value());
  ASSERT_NE(out.schema.fields[1].dictionary->values, nullptr);
  EXPECT_TRUE(arrow::ArraysEqual(*out.schema.fields[1].dictionary->values,
                                 *first->column(1)->dictionary()));

  EXPECT_TRUE(out.stream->schema()->Equals(*TestSchema()));
  auto a = out.stream->Next();
  ASSERT_TRUE(a.has_value() && a->ok());
  EXPECT_EQ(**a, first) << "the peeked batch itself, not a re-read";
  auto b = out.stream->Next();
  ASSERT_TRUE(b.has_value() && b->ok());
  EXPECT_EQ(**b, second);
  EXPECT_FALSE(out.stream->Next().has_value());
  EXPECT_FALSE(out.stream->Next().has_value());
  EXPECT_EQ(pulls, 3);
}

TEST(StreamFromReaderTest, ReaderWithoutBatchesGivesEmptyStreamAndNoDictionary) {
  int pulls = 0;
  ASSERT_OK_AND_ASSIGN(ReaderStream out,
                       StreamFromReader(std::make_unique<CountingReader>(
                           TestSchema(), std::vector<Result<arrow::RecordBatchPtr>>{}, &pulls)));
  EXPECT_FALSE(out.schema.fields[1].dictionary.has_value());
  EXPECT_FALSE(out.stream->Next().has_value());
  EXPECT_FALSE(out.stream->Next().has_value());
  EXPECT_EQ(pulls, 1) << "the end seen by the peek is remembered";
}

TEST(StreamFromReaderTest, Failures) {
  // A first batch whose columns are named otherwise: "id" is present, "tag" is
  // not, so "tag" is named; "zzz" comes later in schema order and is not.
  arrow::SchemaPtr wide = arrow::MakeSchema({arrow::MakeField("id", arrow::Int32()),
                                             arrow::MakeField("tag", DictType()),
                                             arrow::MakeField("zzz", arrow::Int32())});
  arrow::RecordBatchPtr good = TagBatch(0, {"a"});
  arrow::RecordBatchPtr renamed =
      arrow::RecordBatch::MakeUnchecked(arrow::MakeSchema({arrow::MakeField("id", arrow::Int32()),
                                                           arrow::MakeField("label", DictType())}),
                                        good->columns(), good->num_rows());
  // A column of the right name and the wrong type.
  arrow::RecordBatchPtr retyped = arrow::RecordBatch::MakeUnchecked(
      arrow::MakeSchema(
          {arrow::MakeField("id", DictType()), arrow::MakeField("tag", arrow::Int32())}),
      {good->column(1), good->column(0)}, good->num_rows());
  Status io_error = Error::IOMessage("disk gone");

  struct Case {
    const char* name;
    arrow::SchemaPtr schema;
    std::vector<Result<arrow::RecordBatchPtr>> items;
    ErrorKind kind;
    std::string text;  // expected engine error text; empty: not checked
    int pulls;
  };
  std::vector<Case> cases = {
      {"missing column",
       wide,
       {renamed, good},
       ErrorKind::kSchema,
       "column 'tag' does not exist in the record batch",
       1},
      {"wrong column type", TestSchema(), {retyped}, ErrorKind::kSchema, "", 1},
      {"first item is an engine error", TestSchema(), {io_error, good}, ErrorKind::kIO, "", 1},
      {"first item is a query-engine error",
       TestSchema(),
       {Status::Make(sql::SqlCode::kExecution, "boom"), good},
       ErrorKind::kExecution,
       "",
       1},
      {"first item is a columnar-layer error",
       TestSchema(),
       {arrow::Invalid("bad batch"), good},
       ErrorKind::kArrow,
       "",
       1},
      {"schema does not convert",
       arrow::MakeSchema({arrow::MakeField("a.b", arrow::Int32())}),
       {good},
       ErrorKind::kSchema,
       "",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pulls = 0;
    Result<ReaderStream> out =
        StreamFromReader(std::make_unique<CountingReader>(c.schema, c.items, &pulls));
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.status().Is(c.kind)) << out.status().ToString();
    if (!c.text.empty()) {
      ASSERT_NE(AsQuarnError(out.status()), nullptr);
      EXPECT_EQ(AsQuarnError(out.status())->text(), c.text);
    }
    EXPECT_EQ(pulls, c.pulls);
  }
}

TEST(SpillWriterTest, BatchesLandInCallOrderAndWritesAfterFinishAreRefused) {
  std::string bytes;
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<SpillState> state,
                       SpillState::Open(TestSchema(), [&bytes](std::string_view b) {
                         bytes.append(b);
                         return Status::OK();
                       }));
  SpillWriter writer(state);
  std::vector<arrow::RecordBatchPtr> batches = {TagBatch(0, {"a"}), TagBatch(1, {"b", "c"}),
                                                TagBatch(3, {"a", "d", "e"})};
  for (const auto& batch : batches) ASSERT_OK(writer.WriteBatch(batch));
  ASSERT_OK(state->Finish());
  const std::string finished = bytes;

  Status late = writer.WriteBatch(batches[0]);
  EXPECT_FALSE(late.ok());
  EXPECT_EQ(bytes, finished) << "a refused write leaves the spill unchanged";

  ASSERT_OK_AND_ASSIGN(auto reader, arrow::ipc::IpcStreamReader::Open(arrow::Buffer::CopyOf(
                                        finished.data(), static_cast<int64_t>(finished.size()))));
  ASSERT_OK_AND_ASSIGN(std::vector<arrow::RecordBatchPtr> back, arrow::CollectStream(*reader));
  ASSERT_EQ(back.size(), batches.size());
  for (size_t i = 0; i < batches.size(); ++i) EXPECT_TRUE(back[i]->Equals(*batches[i])) << i;
}

}  // namespace
}  // namespace vantri::quarn
