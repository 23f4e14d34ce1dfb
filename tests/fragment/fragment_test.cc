#include "engine/dataset/fragment.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/file/writer.h"
#include "engine/io/object_store.h"
#include "engine/table/deletion_file.h"
#include "lib/arrow/builder.h"
#include "lib/arrow/record_batch.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

arrow::RecordBatchPtr IntBatch(int64_t rows) {
  arrow::NumericBuilder<int32_t> b(arrow::Int32());
  for (int64_t r = 0; r < rows; ++r) b.Append(static_cast<int32_t>(r));
  auto field = arrow::MakeField("a", arrow::Int32(), /*nullable=*/false);
  return arrow::RecordBatch::MakeUnchecked(
      std::make_shared<arrow::Schema>(arrow::FieldVector{field}), {b.Finish().value()}, rows);
}

// A table at base "t" over an in-memory store whose data files are written
// with the real data-file writer.
class FragmentTest : public ::testing::Test {
 protected:
  FragmentTest() {
    table_.store = ObjectStore::Memory();
    table_.base = ObjectPath::Parse("t").value();
    Schema schema = Schema::TryFromArrow(*IntBatch(1)->schema()).value();
    schema.AssignMissingFieldIds();
    auto manifest = std::make_shared<Manifest>();
    manifest->schema = schema;
    table_.manifest = manifest;
  }

  // Writes "t/data/{name}" with `rows` rows and returns its record.
  DataFile WriteDataFile(const std::string& name, int64_t rows) {
    ObjectPath path = table_.base.Child("data").Child(name);
    auto out = table_.store->create(path).value();
    FileWriter writer = FileWriter::TryNew(std::move(out), table_.manifest->schema, {}).value();
    EXPECT_OK(writer.WriteBatch(*IntBatch(rows)));
    EXPECT_EQ(writer.Finish().value(), static_cast<uint64_t>(rows));
    DataFile file;
    file.path = name;
    file.fields = table_.manifest->schema.FieldIds();
    file.column_indices = {0};
    file.file_major_version = 2;
    return file;
  }

  void SetWriterVersion(bool present) {
    auto manifest = std::make_shared<Manifest>(*table_.manifest);
    manifest->writer_version =
        present ? std::optional(WriterVersion{"quarn", "2.0.0", {}, {}}) : std::nullopt;
    table_.manifest = manifest;
  }

  CommitTable table_;
};

TEST(RandomFileStemTest, LengthAlphabetAndVersionBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string stem = RandomFileStem();
    ASSERT_EQ(stem.size(), 50u);
    for (size_t c = 0; c < 24; ++c) ASSERT_TRUE(stem[c] == '0' || stem[c] == '1') << stem;
    for (size_t c = 24; c < 50; ++c) {
      ASSERT_NE(std::string("0123456789abcdef").find(stem[c]), std::string::npos) << stem;
    }
    EXPECT_EQ(stem[30], '4');
    EXPECT_NE(std::string("89ab").find(stem[34]), std::string::npos) << stem;
    seen.insert(stem);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST_F(FragmentTest, PhysicalRowsTrustsRecordedCountOnlyWithWriterVersion) {
  Fragment fragment;
  fragment.id = 3;
  fragment.files = {WriteDataFile("a.quarn", 7)};
  fragment.physical_rows = 99;
  SetWriterVersion(false);
  ASSERT_OK_AND_ASSIGN(uint64_t read, FileFragment(table_, fragment).PhysicalRows());
  EXPECT_EQ(read, 7u);
  SetWriterVersion(true);
  ASSERT_OK_AND_ASSIGN(uint64_t recorded, FileFragment(table_, fragment).PhysicalRows());
  EXPECT_EQ(recorded, 99u);
}

TEST_F(FragmentTest, PhysicalRowsErrors) {
  Fragment empty;
  empty.id = 4;
  Status status = FileFragment(table_, empty).PhysicalRows().status();
  EXPECT_TRUE(status.Is(ErrorKind::kNotFound)) << status.ToString();
  EXPECT_NE(status.ToString().find("Fragment 4 does not contain any data"), std::string::npos);

  Fragment foreign;
  foreign.files = {WriteDataFile("b.quarn", 2)};
  foreign.files[0].fields = {77};
  status = FileFragment(table_, foreign).PhysicalRows().status();
  EXPECT_TRUE(status.Is(ErrorKind::kInternal)) << status.ToString();
  EXPECT_NE(status.ToString().find("The data file b.quarn did not have any fields"),
            std::string::npos);

  Fragment missing;
  DataFile gone = WriteDataFile("c.quarn", 2);
  gone.path = "nope.quarn";
  missing.files = {gone};
  EXPECT_FALSE(FileFragment(table_, missing).PhysicalRows().ok());
}

TEST_F(FragmentTest, DeletionsAndLiveRows) {
  Fragment fragment;
  fragment.id = 1;
  fragment.files = {WriteDataFile("d.quarn", 10)};
  ASSERT_OK_AND_ASSIGN(std::optional<DeletionFile> written,
                       WriteDeletionFile(table_.base, fragment.id, 1,
                                         DeletionVector::FromOffsets({1, 3, 9}), *table_.store));
  ASSERT_TRUE(written.has_value());
  written->num_deleted_rows.reset();
  fragment.deletion_file = written;
  FileFragment handle(table_, fragment);
  ASSERT_OK_AND_ASSIGN(auto vector, handle.GetDeletionVector());
  ASSERT_NE(vector, nullptr);
  EXPECT_TRUE(vector->Contains(3));
  ASSERT_OK_AND_ASSIGN(uint64_t deleted, handle.CountDeletions());
  EXPECT_EQ(deleted, 3u);
  ASSERT_OK_AND_ASSIGN(uint64_t live, handle.CountRows());
  EXPECT_EQ(live, 7u);

  // A recorded count is used without reading the file.
  fragment.deletion_file->num_deleted_rows = 2;
  ASSERT_OK_AND_ASSIGN(deleted, FileFragment(table_, fragment).CountDeletions());
  EXPECT_EQ(deleted, 2u);

  // A deletion file that cannot be read is an error, never "no deletions".
  fragment.deletion_file->num_deleted_rows.reset();
  fragment.deletion_file->id += 1000;
  EXPECT_FALSE(FileFragment(table_, fragment).CountDeletions().ok());

  Fragment clean;
  clean.files = fragment.files;
  ASSERT_OK_AND_ASSIGN(auto none, FileFragment(table_, clean).GetDeletionVector());
  EXPECT_EQ(none, nullptr);
}

TEST_F(FragmentTest, CommitFillsMissingStatisticsFromDataFiles) {
  Fragment old_writer;
  old_writer.id = 0;
  old_writer.files = {WriteDataFile("e.quarn", 5)};
  Fragment all_deleted;
  all_deleted.id = 1;
  all_deleted.files = {WriteDataFile("f.quarn", 2)};
  ASSERT_OK_AND_ASSIGN(
      std::optional<DeletionFile> written,
      WriteDeletionFile(table_.base, 1, 1, DeletionVector::FromOffsets({0, 1}), *table_.store));
  all_deleted.deletion_file = written;
  all_deleted.deletion_file->num_deleted_rows.reset();
  Fragment kept;
  kept.id = 2;
  kept.files = {WriteDataFile("g.quarn", 4)};

  Manifest next = *table_.manifest;
  next.fragments = std::make_shared<const std::vector<Fragment>>(
      std::vector<Fragment>{old_writer, all_deleted, kept});
  ASSERT_OK(RefreshFragmentMetadata(table_, next, /*force_refresh=*/false));
  ASSERT_EQ(next.fragments->size(), 2u);
  const Fragment& first = (*next.fragments)[0];
  EXPECT_EQ(first.id, 0u);
  EXPECT_EQ(first.physical_rows, std::optional<uint64_t>(5));
  EXPECT_GT(first.files[0].file_size_bytes, 0u);
  EXPECT_EQ((*next.fragments)[1].id, 2u);
  EXPECT_EQ((*next.fragments)[1].physical_rows, std::optional<uint64_t>(4));
}

}  // namespace
}  // namespace vantri::quarn
