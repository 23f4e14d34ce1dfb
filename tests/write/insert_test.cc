#include "engine/dataset/insert.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/dataset/commit.h"
#include "engine/dataset/dataset_builder.h"
#include "engine/file/reader.h"
#include "engine/io/scheduler.h"
#include "lib/arrow/array.h"
#include "lib/arrow/builder.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

// Column `name` (int32, not null) holding start, start + 1, ...
arrow::RecordBatchPtr Column(const std::string& name, int64_t rows, int32_t start) {
  arrow::NumericBuilder<int32_t> b(arrow::Int32());
  for (int64_t r = 0; r < rows; ++r) b.Append(static_cast<int32_t>(start + r));
  arrow::FieldVector fields{arrow::MakeField(name, arrow::Int32(), /*nullable=*/false)};
  return arrow::RecordBatch::MakeUnchecked(std::make_shared<arrow::Schema>(fields),
                                           {b.Finish().value()}, rows);
}

Result<Dataset> Insert(const WriteDestination& to, arrow::RecordBatchPtr batch,
                       DatasetWriteMode mode) {
  WriteParams params;
  params.mode = mode;
  params.max_rows_per_file = 4;
  arrow::SchemaPtr schema = batch->schema();
  arrow::MemoryRecordBatchStream data(batch->schema(), {batch});
  return InsertBatches(to, data, schema, params);
}

// Every value of the first column, reading the data files of the version's
// fragments in order.
std::vector<int32_t> ReadTable(const Dataset& dataset) {
  std::vector<int32_t> out;
  auto scheduler = ScanScheduler::New(dataset.object_store(), 64ull << 20).value();
  for (const Fragment& fragment : dataset.fragments()) {
    EXPECT_EQ(fragment.files.size(), 1u);
    const ObjectPath path = dataset.base().Child("data").Child(fragment.files[0].path);
    CachedFileSize size{0};
    FileScheduler file = ScanScheduler::OpenFile(scheduler, path, &size).value();
    auto reader = FileReader::TryOpen(std::move(file), std::nullopt, nullptr, {}).value();
    EXPECT_EQ(reader->num_rows(), fragment.physical_rows);
    auto stream = reader->ReadRowRange(RowRange{0, reader->num_rows()}, 1024).value();
    while (std::optional<Result<PendingBatch>> next = stream->Next()) {
      EXPECT_OK(next->status());
      if (!next->ok()) break;
      arrow::RecordBatchPtr batch = (*next)->decode().value();
      arrow::PrimitiveView<int32_t> view(*batch->column(0));
      for (int64_t i = 0; i < view.length(); ++i) out.push_back(view.Value(i));
    }
  }
  return out;
}

std::vector<int32_t> Range(int32_t from, int32_t to) {
  std::vector<int32_t> v;
  for (int32_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(InsertTest, CreateAppendOverwriteAgainstModel) {
  vantri::testing::TempDir dir;
  const std::string uri = dir.path() + "/table";
  std::vector<int32_t> model;

  ASSERT_OK_AND_ASSIGN(Dataset created, Insert(uri, Column("a", 6, 0), DatasetWriteMode::kCreate));
  model = Range(0, 6);
  EXPECT_EQ(created.version_number(), 1u);
  EXPECT_EQ(created.fragments().size(), 2u);  // 4 + 2 rows
  EXPECT_EQ(ReadTable(created), model);
  EXPECT_EQ(created.manifest()->config.at("quarn.auto_cleanup.interval"), "20");
  EXPECT_EQ(created.manifest()->config.at("quarn.auto_cleanup.older_than"), "14days");

  for (int i = 0; i < 3; ++i) {
    const int32_t start = 100 * (i + 1);
    ASSERT_OK_AND_ASSIGN(Dataset appended,
                         Insert(uri, Column("a", 3, start), DatasetWriteMode::kAppend));
    const std::vector<int32_t> added = Range(start, start + 3);
    model.insert(model.end(), added.begin(), added.end());
    EXPECT_EQ(appended.version_number(), 2u + i);
    EXPECT_EQ(ReadTable(appended), model);
  }
  // Fragment ids are numbered by the commits, uniquely.
  ASSERT_OK_AND_ASSIGN(Dataset latest, DatasetBuilder::FromUri(uri).Load());
  std::vector<uint64_t> ids;
  for (const Fragment& f : latest.fragments()) ids.push_back(f.id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{0, 1, 2, 3, 4}));

  ASSERT_OK_AND_ASSIGN(Dataset overwritten,
                       Insert(uri, Column("b", 5, 7), DatasetWriteMode::kOverwrite));
  EXPECT_EQ(overwritten.version_number(), 5u);
  EXPECT_EQ(overwritten.schema().fields.size(), 1u);
  EXPECT_EQ(overwritten.schema().fields[0].name, "b");
  EXPECT_EQ(ReadTable(overwritten), Range(7, 12));

  // Older versions still read as they were.
  ASSERT_OK_AND_ASSIGN(Dataset v2, DatasetBuilder::FromUri(uri).WithVersion(2).Load());
  EXPECT_EQ(ReadTable(v2), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 100, 101, 102}));
}

TEST(InsertTest, RefusedWrites) {
  vantri::testing::TempDir dir;
  const std::string uri = dir.path() + "/table";
  ASSERT_OK_AND_ASSIGN(Dataset created, Insert(uri, Column("a", 2, 0), DatasetWriteMode::kCreate));

  Result<Dataset> again = Insert(uri, Column("a", 2, 0), DatasetWriteMode::kCreate);
  EXPECT_TRUE(again.status().Is(ErrorKind::kDatasetAlreadyExists)) << again.status().ToString();
  Result<Dataset> on_handle = Insert(std::make_shared<const Dataset>(created), Column("a", 2, 0),
                                     DatasetWriteMode::kCreate);
  EXPECT_TRUE(on_handle.status().Is(ErrorKind::kDatasetAlreadyExists));

  for (const char* reserved : {"_rowid", "_rowaddr", "_rowoffset"}) {
    Result<Dataset> r = Insert(uri, Column(reserved, 2, 0), DatasetWriteMode::kOverwrite);
    EXPECT_TRUE(r.status().Is(ErrorKind::kInvalidInput)) << reserved;
  }
  // Appends whose columns do not fit the table: a foreign column (and the
  // table's non-nullable "a" missing), and "a" of another type.
  Result<Dataset> foreign = Insert(uri, Column("zz", 2, 0), DatasetWriteMode::kAppend);
  EXPECT_TRUE(foreign.status().Is(ErrorKind::kSchemaMismatch)) << foreign.status().ToString();
  arrow::NumericBuilder<int64_t> wide(arrow::Int64());
  wide.Append(1);
  arrow::FieldVector wide_fields{arrow::MakeField("a", arrow::Int64(), false)};
  Result<Dataset> retyped =
      Insert(uri,
             arrow::RecordBatch::MakeUnchecked(std::make_shared<arrow::Schema>(wide_fields),
                                               {wide.Finish().value()}, 1),
             DatasetWriteMode::kAppend);
  EXPECT_TRUE(retyped.status().Is(ErrorKind::kSchemaMismatch)) << retyped.status().ToString();

  // None of these committed a version.
  ASSERT_OK_AND_ASSIGN(Dataset latest, DatasetBuilder::FromUri(uri).Load());
  EXPECT_EQ(latest.version_number(), 1u);

  // Append to a missing table creates it.
  ASSERT_OK_AND_ASSIGN(Dataset made,
                       Insert(dir.path() + "/other", Column("a", 1, 0), DatasetWriteMode::kAppend));
  EXPECT_EQ(made.version_number(), 1u);
}

TEST(InsertTest, AutoCleanupAgeText) {
  const struct {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {1209600, "14days"}, {86400, "1day"}, {5400, "1h 30m"}, {90061, "1day 1h 1m 1s"}, {0, "0s"}};
  for (const auto& c : cases) {
    EXPECT_EQ(FormatAutoCleanupAge(c.seconds).value(), c.text);
    // The commit loop's auto-cleanup reads the text back.
    ASSERT_OK_AND_ASSIGN(std::chrono::nanoseconds parsed, ParseHumanDuration(c.text));
    EXPECT_EQ(parsed, std::chrono::seconds(c.seconds)) << c.text;
  }
  EXPECT_TRUE(FormatAutoCleanupAge(-1).status().Is(ErrorKind::kInvalidInput));
}

}  // namespace
}  // namespace vantri::quarn
