#include "engine/index/scalar/index_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "lib/arrow/builder.h"
#include "lib/base/strings.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using testing::ErrorText;
using testing::KindOf;

arrow::SchemaPtr ValueSchema(arrow::Metadata metadata = {}) {
  return arrow::MakeSchema({arrow::MakeField("value", arrow::Int64(), false),
                            arrow::MakeField("_rowid_col", arrow::UInt64(), false)},
                           std::move(metadata));
}

// Rows value = i, _rowid_col = 100 + i for i in [start, start + n).
arrow::RecordBatchPtr Rows(const arrow::SchemaPtr& schema, int64_t start, int64_t n) {
  arrow::NumericBuilder<int64_t> values(arrow::Int64());
  arrow::NumericBuilder<uint64_t> ids(arrow::UInt64());
  for (int64_t i = start; i < start + n; ++i) {
    values.Append(i);
    ids.Append(static_cast<uint64_t>(100 + i));
  }
  return arrow::RecordBatch::MakeUnchecked(schema, {values.Finish().value(), ids.Finish().value()},
                                           n);
}

std::vector<int64_t> ValuesOf(const arrow::RecordBatch& batch) {
  arrow::PrimitiveView<int64_t> view(*batch.column(0));
  std::vector<int64_t> out;
  for (int64_t i = 0; i < view.length(); ++i) out.push_back(view.Value(i));
  return out;
}

std::shared_ptr<QuarnIndexStore> MemoryStore(std::string dir = "idx") {
  return QuarnIndexStore::New(ObjectStore::Memory(), ObjectPath::FromLoose(dir),
                              QuarnCache::WithCapacity(1 << 20))
      .value();
}

// Writes `rows` rows in batches of `batch_rows`, finished with `metadata`.
Status WriteFile(const IndexStore& store, std::string_view name, int64_t rows,
                 std::map<std::string, std::string> metadata = {}, int64_t batch_rows = 1000) {
  arrow::SchemaPtr schema = ValueSchema({{"from_schema", "s"}, {"both", "schema"}});
  ASSIGN_OR_RETURN(std::unique_ptr<IndexFileWriter> writer, store.NewIndexFile(name, schema));
  for (int64_t start = 0; start < rows; start += batch_rows) {
    ASSIGN_OR_RETURN(uint64_t pos, writer->WriteRecordBatch(
                                       *Rows(schema, start, std::min(batch_rows, rows - start))));
    static_cast<void>(pos);
  }
  return writer->FinishWithMetadata(std::move(metadata));
}

// An index store that is not a QuarnIndexStore, over one.
class ForwardingStore final : public IndexStore {
 public:
  explicit ForwardingStore(std::shared_ptr<QuarnIndexStore> inner) : inner_(std::move(inner)) {}
  std::string DebugString() const override { return "ForwardingStore"; }
  uint64_t DeepSizeOfChildren(DeepSizeContext& c) const override {
    return inner_->DeepSizeOfChildren(c);
  }
  Result<uint64_t> IoParallelism() const override { return inner_->IoParallelism(); }
  Result<std::unique_ptr<IndexFileWriter>> NewIndexFile(
      std::string_view name, const arrow::SchemaPtr& schema) const override {
    ++files_created;
    return inner_->NewIndexFile(name, schema);
  }
  Result<std::shared_ptr<const IndexFileReader>> OpenIndexFile(
      std::string_view name) const override {
    return inner_->OpenIndexFile(name);
  }
  Status CopyIndexFile(std::string_view name, const IndexStore& dest) const override {
    return inner_->CopyIndexFile(name, dest);
  }
  Status RenameIndexFile(std::string_view a, std::string_view b) const override {
    return inner_->RenameIndexFile(a, b);
  }
  Status DeleteIndexFile(std::string_view name) const override {
    return inner_->DeleteIndexFile(name);
  }
  mutable int files_created = 0;

 private:
  std::shared_ptr<QuarnIndexStore> inner_;
};

TEST(IndexStoreTest, WritesAndReadsAFileWithMetadata) {
  auto store = MemoryStore();
  arrow::SchemaPtr schema = ValueSchema({{"from_schema", "s"}, {"both", "schema"}});
  ASSERT_OK_AND_ASSIGN(auto writer, store->NewIndexFile("page_data.quarn", schema));
  ASSERT_OK_AND_ASSIGN(uint64_t first, writer->WriteRecordBatch(*Rows(schema, 0, 6)));
  EXPECT_EQ(first, 0u);
  ASSERT_OK_AND_ASSIGN(uint64_t second, writer->WriteRecordBatch(*Rows(schema, 6, 4)));
  EXPECT_GE(second, first);
  ASSERT_OK(writer->FinishWithMetadata({{"batch_size", "4"}, {"both", "finish"}}));

  ASSERT_OK_AND_ASSIGN(auto reader, store->OpenIndexFile("page_data.quarn"));
  EXPECT_EQ(reader->NumRows(), 10u);
  const FieldMetadata& metadata = reader->schema().metadata;
  EXPECT_EQ(metadata.at("from_schema"), "s");
  EXPECT_EQ(metadata.at("batch_size"), "4");
  EXPECT_EQ(metadata.at("both"), "finish");

  ASSERT_OK_AND_ASSIGN(auto all, reader->ReadRange(0, 10, std::nullopt));
  EXPECT_EQ(ValuesOf(*all), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(IndexStoreTest, BatchesOfAnySize) {
  auto store = MemoryStore();
  ASSERT_OK(WriteFile(*store, "f", 10));
  ASSERT_OK_AND_ASSIGN(auto reader, store->OpenIndexFile("f"));
  struct Case {
    uint64_t n, b;
    std::vector<int64_t> values;
  };
  for (const Case& c : std::vector<Case>{{0, 4, {0, 1, 2, 3}},
                                         {1, 4, {4, 5, 6, 7}},
                                         {2, 4, {8, 9}},
                                         {3, 4, {}},
                                         {UINT64_MAX, 4, {}},
                                         {1, UINT64_MAX, {}},
                                         {0, 100, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}}) {
    ASSERT_OK_AND_ASSIGN(auto batch, reader->ReadRecordBatch(c.n, c.b));
    EXPECT_EQ(ValuesOf(*batch), c.values) << c.n << "/" << c.b;
    EXPECT_EQ(batch->num_columns(), 2);
  }
  for (auto [b, count] :
       std::vector<std::pair<uint64_t, uint32_t>>{{4, 3}, {1, 10}, {10, 1}, {100, 1}, {0, 0}}) {
    EXPECT_EQ(reader->NumBatches(b), count) << b;
  }
  ASSERT_OK(WriteFile(*store, "empty", 0));
  ASSERT_OK_AND_ASSIGN(auto empty, store->OpenIndexFile("empty"));
  EXPECT_EQ(empty->NumBatches(4), 0u);
  EXPECT_EQ(empty->NumRows(), 0u);
}

TEST(IndexStoreTest, RangeProjectionAndErrors) {
  auto store = MemoryStore();
  ASSERT_OK(WriteFile(*store, "f", 10));
  ASSERT_OK_AND_ASSIGN(auto reader, store->OpenIndexFile("f"));

  ASSERT_OK_AND_ASSIGN(auto empty, reader->ReadRange(3, 3, std::vector<std::string>{"value"}));
  EXPECT_EQ(empty->num_rows(), 0);
  EXPECT_EQ(empty->num_columns(), 2);

  ASSERT_OK_AND_ASSIGN(auto projected,
                       reader->ReadRange(2, 5, std::vector<std::string>{"value", "_rowid"}));
  ASSERT_EQ(projected->num_columns(), 1);
  EXPECT_EQ(projected->schema()->field(0)->name(), "value");
  EXPECT_EQ(ValuesOf(*projected), (std::vector<int64_t>{2, 3, 4}));

  Result<arrow::RecordBatchPtr> missing = reader->ReadRange(0, 2, std::vector<std::string>{"nope"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(KindOf(missing.status()), ErrorKind::kSchema);
  EXPECT_NE(ErrorText(missing.status()).find("Column nope does not exist"), std::string::npos);

  Result<arrow::RecordBatchPtr> past = reader->ReadRange(5, 11, std::nullopt);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(KindOf(past.status()), ErrorKind::kInvalidInput);
}

TEST(IndexStoreTest, OpenFailures) {
  auto store = MemoryStore();
  EXPECT_FALSE(store->OpenIndexFile("missing").ok());

  // A file whose footer names the legacy layout is refused clearly.
  std::string legacy(64, '\0');
  char* footer = legacy.data() + legacy.size() - 40;
  footer[32] = 0;  // major 0
  footer[34] = 2;  // minor 2
  std::memcpy(footer + 36, "QRNX", 4);
  ASSERT_OK(store->object_store()->put(store->FilePath("legacy.quarn"), legacy).status());
  Result<std::shared_ptr<const IndexFileReader>> opened = store->OpenIndexFile("legacy.quarn");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(KindOf(opened.status()), ErrorKind::kNotSupported);
  EXPECT_NE(ErrorText(opened.status()).find("legacy"), std::string::npos);

  // A schema the engine cannot hold creates nothing.
  arrow::SchemaPtr dup = arrow::MakeSchema(
      {arrow::MakeField("a", arrow::Int32()), arrow::MakeField("a", arrow::Int32())});
  EXPECT_FALSE(store->NewIndexFile("dup", dup).ok());
  ASSERT_OK_AND_ASSIGN(bool exists, store->object_store()->exists(store->FilePath("dup")));
  EXPECT_FALSE(exists);
}

TEST(IndexStoreTest, NamesStayInsideTheDirectory) {
  auto store = MemoryStore("root/idx");
  for (std::string_view name : {".", "..", "a/b", "../escape"}) {
    ObjectPath path = store->FilePath(name);
    EXPECT_TRUE(path.HasPrefix(store->index_dir())) << name;
    EXPECT_EQ(path.Segments().size(), store->index_dir().Segments().size() + 1) << name;
    ASSERT_OK(WriteFile(*store, name, 3));
    ASSERT_OK_AND_ASSIGN(auto reader, store->OpenIndexFile(name));
    EXPECT_EQ(reader->NumRows(), 3u);
  }
  EXPECT_EQ(store->FilePath(".").Filename(), "%2E");
  EXPECT_EQ(store->FilePath("..").Filename(), "%2E%2E");
}

TEST(IndexStoreTest, CopyByContentAcrossBackends) {
  ::vantri::testing::TempDir dir;
  auto local = QuarnIndexStore::New(ObjectStore::Local(), ObjectPath::Parse(dir.path()).value(),
                                    QuarnCache::NoCache())
                   .value();
  auto memory = MemoryStore();
  for (int64_t rows : {0, 4097, 8192}) {
    const std::string name = StrCat("rows_", rows);
    ASSERT_OK(WriteFile(*local, name, rows, {{"k", "v"}}, 3000));
    ASSERT_OK(local->CopyIndexFile(name, *memory));
    ASSERT_OK_AND_ASSIGN(auto copy, memory->OpenIndexFile(name));
    EXPECT_EQ(copy->NumRows(), static_cast<uint64_t>(rows));
    EXPECT_EQ(copy->schema().metadata.at("k"), "v");
    EXPECT_EQ(copy->schema().fields.size(), 2u);
    if (rows > 0) {
      ASSERT_OK_AND_ASSIGN(auto tail, copy->ReadRange(rows - 2, rows, std::nullopt));
      EXPECT_EQ(ValuesOf(*tail), (std::vector<int64_t>{rows - 2, rows - 1}));
    }
  }
}

TEST(IndexStoreTest, CopyBetweenStores) {
  auto source = MemoryStore("a");
  ASSERT_OK(WriteFile(*source, "f", 5));

  // Same backend: one backend copy into the other directory.
  auto same_backend = QuarnIndexStore::New(source->object_store(), ObjectPath::FromLoose("b"),
                                           QuarnCache::NoCache())
                          .value();
  ASSERT_OK(source->CopyIndexFile("f", *same_backend));
  ASSERT_OK_AND_ASSIGN(auto copied, same_backend->OpenIndexFile("f"));
  EXPECT_EQ(copied->NumRows(), 5u);

  // Two memory stores share no backend: the copy must reach the other one.
  auto other_memory = MemoryStore("a");
  ASSERT_OK(source->CopyIndexFile("f", *other_memory));
  ASSERT_OK_AND_ASSIGN(auto in_other, other_memory->OpenIndexFile("f"));
  EXPECT_EQ(in_other->NumRows(), 5u);

  // Any other store is written through its own interface.
  ForwardingStore forwarding(MemoryStore("c"));
  ASSERT_OK(source->CopyIndexFile("f", forwarding));
  EXPECT_EQ(forwarding.files_created, 1);
  ASSERT_OK_AND_ASSIGN(auto forwarded, forwarding.OpenIndexFile("f"));
  EXPECT_EQ(forwarded->NumRows(), 5u);
}

TEST(IndexStoreTest, RenameAndDelete) {
  auto store = MemoryStore();
  ASSERT_OK(WriteFile(*store, "old", 4));
  ASSERT_OK(store->RenameIndexFile("old", "new"));
  EXPECT_FALSE(store->OpenIndexFile("old").ok());
  ASSERT_OK_AND_ASSIGN(auto renamed, store->OpenIndexFile("new"));
  EXPECT_EQ(renamed->NumRows(), 4u);

  // Renaming onto itself keeps the file.
  ASSERT_OK(store->RenameIndexFile("new", "new"));
  EXPECT_TRUE(store->OpenIndexFile("new").ok());

  // A rename whose copy fails leaves things as they were.
  EXPECT_FALSE(store->RenameIndexFile("missing", "other").ok());
  EXPECT_TRUE(store->OpenIndexFile("new").ok());
  EXPECT_FALSE(store->OpenIndexFile("other").ok());

  ASSERT_OK(store->DeleteIndexFile("new"));
  EXPECT_FALSE(store->OpenIndexFile("new").ok());
}

TEST(IndexStoreTest, DebugTextAndSizes) {
  auto store = MemoryStore("dir");
  const std::string text = store->DebugString();
  EXPECT_EQ(text.rfind("QuarnIndexStore { object_store: ", 0), 0u) << text;
  EXPECT_NE(text.find("index_dir: \"dir\""), std::string::npos) << text;

  DeepSizeContext context;
  const uint64_t first = store->DeepSizeOfChildren(context);
  const uint64_t again = store->DeepSizeOfChildren(context);
  EXPECT_GT(first, again);  // the shared object store counts once per pass
  ASSERT_OK_AND_ASSIGN(uint64_t parallelism, store->IoParallelism());
  EXPECT_GT(parallelism, 0u);
}

}  // namespace
}  // namespace vantri::quarn
