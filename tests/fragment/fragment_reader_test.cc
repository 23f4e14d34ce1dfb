#include "engine/dataset/fragment_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/core/system_columns.h"
#include "engine/dataset/dataset_builder.h"
#include "engine/dataset/dataset_commit.h"
#include "engine/dataset/dataset_row_ids.h"
#include "engine/dataset/fragment.h"
#include "engine/dataset/insert.h"
#include "engine/dataset/transaction.h"
#include "engine/table/deletion_file.h"
#include "lib/arrow/array.h"
#include "lib/arrow/builder.h"
#include "tests/fragment/fragment_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using fragment_testing::ColumnU64;
using fragment_testing::Rows;
using fragment_testing::TableFixture;

std::string ErrorOf(const Status& status) { return status.ToString(); }

// Every batch of a stream, each checked against the reader's output schema.
Result<std::vector<arrow::RecordBatchPtr>> Drain(
    Result<std::unique_ptr<BatchReadTaskStream>> made) {
  if (!made.ok()) return made.status();
  std::vector<arrow::RecordBatchPtr> out;
  while (std::optional<Result<BatchReadTask>> item = (*made)->Next()) {
    if (!item->ok()) return item->status();
    ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch, (*item)->batch());
    out.push_back(std::move(batch));
  }
  return out;
}

class FragmentReaderTest : public TableFixture {};

TEST_F(FragmentReaderTest, ReadsMatchModelAcrossSelectionsProjectionsAndMetaColumns) {
  ASSERT_OK(Create(/*rows=*/30, /*rows_per_file=*/10, /*stable_row_ids=*/false));
  ASSERT_OK(DeleteRows({{1, {0, 5}}}));
  struct Case {
    std::vector<std::string> columns;
    bool row_id;
    bool row_addr;
    // 0: ReadAll, 1: ReadRange 2..8, 2: ReadRanges {1..3, 6..10}, 3: ReadRange live 0..4
    int selection;
  };
  const Case cases[] = {
      {{"a"}, false, true, 0}, {{"b", "a"}, true, true, 0}, {{"a", "b"}, true, false, 1},
      {{"a"}, false, true, 2}, {{}, true, true, 2},         {{"b"}, false, true, 3},
      {{}, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StrCat(StrJoin(c.columns, ","), " sel=", c.selection, " id=", c.row_id));
    for (const Fragment& record : dataset()->fragments()) {
      FileFragment fragment(dataset(), record);
      FragmentReadOptions options;
      options.with_row_id = c.row_id;
      options.with_row_address = c.row_addr;
      ASSERT_OK_AND_ASSIGN(Schema projection, dataset()->schema().Project(c.columns));
      ASSERT_OK_AND_ASSIGN(FragmentReader reader, fragment.Open(projection, options));
      std::vector<uint32_t> expected_offsets;
      auto read = [&]() -> Result<std::vector<arrow::RecordBatchPtr>> {
        switch (c.selection) {
          case 0:
            for (uint32_t o = 0; o < 10; ++o) expected_offsets.push_back(o);
            return Drain(reader.ReadAll(4));
          case 1:
            for (uint32_t o = 2; o < 8; ++o) expected_offsets.push_back(o);
            return Drain(reader.ReadRange(2, 8, 4, false));
          case 2: {
            auto ranges = std::make_shared<const std::vector<RowRange>>(
                std::vector<RowRange>{{1, 3}, {6, 10}});
            expected_offsets = {1, 2, 6, 7, 8, 9};
            return Drain(reader.ReadRanges(ranges, 3));
          }
          default:
            expected_offsets = LiveOffsets(record.id, 0, 4);
            return Drain(reader.ReadRange(0, 4, 4, true));
        }
      };
      Result<std::vector<arrow::RecordBatchPtr>> batches = read();
      ASSERT_OK(batches.status());
      std::vector<uint64_t> expected_addresses;
      for (uint32_t o : expected_offsets) {
        if (!IsDeleted(record.id, o)) expected_addresses.push_back((record.id << 32) | o);
      }
      Rows got = Rows::Of(*batches, *reader.output_schema());
      EXPECT_EQ(got.num_rows, expected_addresses.size());
      if (c.row_addr) {
        EXPECT_EQ(got.addresses, expected_addresses);
      }
      for (const std::string& column : c.columns) {
        if (column == "a") {
          EXPECT_EQ(got.a, ModelA(expected_addresses));
        }
        if (column == "b") {
          EXPECT_EQ(got.b, ModelB(expected_addresses));
        }
      }
      if (c.row_id) {
        EXPECT_EQ(got.row_ids, expected_addresses);
      }
      // Output columns: the projection in its order, then the meta columns.
      std::vector<std::string> names = c.columns;
      if (c.row_id) names.push_back("_rowid");
      if (c.row_addr) names.push_back("_rowaddr");
      EXPECT_EQ(got.names, names);
    }
  }
}

TEST_F(FragmentReaderTest, MetaOnlyReadsTouchNoFile) {
  ASSERT_OK(Create(2500, 2500, false));
  FileFragment fragment(dataset(), dataset()->fragments()[0]);
  FragmentReadOptions options;
  options.with_row_id = true;
  ASSERT_OK_AND_ASSIGN(FragmentReader reader, fragment.Open(Schema{}, options));
  EXPECT_TRUE(reader.readers().empty());
  RemoveDataFiles();
  ASSERT_OK_AND_ASSIGN(auto batches, Drain(reader.ReadAll(1000)));
  std::vector<int64_t> sizes;
  for (const auto& batch : batches) sizes.push_back(batch->num_rows());
  EXPECT_EQ(sizes, (std::vector<int64_t>{1000, 1000, 500}));
  EXPECT_EQ(ColumnU64(*batches[2], "_rowid").back(), 2499u);

  // Without any column or meta column there is nothing to read.
  Status status = fragment.Open(Schema{}, {}).status();
  EXPECT_TRUE(status.Is(ErrorKind::kNotFound)) << ErrorOf(status);
  EXPECT_NE(ErrorOf(status).find("No data files found for schema"), std::string::npos);
  EXPECT_NE(ErrorOf(status).find("fragment_id=0"), std::string::npos);
}

TEST_F(FragmentReaderTest, SelectionChecksAndLiveRangeTranslation) {
  ASSERT_OK(Create(10, 10, false));
  ASSERT_OK(DeleteRows({{0, {0, 5}}}));
  FileFragment fragment(dataset(), dataset()->fragments()[0]);
  FragmentReadOptions options;
  options.with_row_address = true;
  ASSERT_OK_AND_ASSIGN(Schema projection, dataset()->schema().Project({"a"}));
  ASSERT_OK_AND_ASSIGN(FragmentReader reader, fragment.Open(projection, options));
  EXPECT_EQ(reader.num_rows(), 8u);
  EXPECT_EQ(reader.num_physical_rows(), 10u);

  struct RangeCase {
    uint32_t start, end;
    bool skip_deleted;
    std::vector<uint32_t> offsets;  // physical offsets that come out
  };
  const RangeCase ranges[] = {
      {0, 3, true, {1, 2, 3}}, {3, 6, true, {4, 6, 7}}, {0, 3, false, {1, 2}}, {0, 0, false, {}}};
  for (const RangeCase& c : ranges) {
    ASSERT_OK_AND_ASSIGN(auto batches, Drain(reader.ReadRange(c.start, c.end, 2, c.skip_deleted)));
    std::vector<uint64_t> want;
    for (uint32_t o : c.offsets) want.push_back(o);
    EXPECT_EQ(Rows::Of(batches, *reader.output_schema()).addresses, want)
        << c.start << ".." << c.end << " skip=" << c.skip_deleted;
  }

  for (auto [start, end] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 11}, {10, 10}}) {
    Status status = reader.ReadRange(start, end, 4, false).status();
    EXPECT_TRUE(status.Is(ErrorKind::kInvalidInput)) << ErrorOf(status);
    EXPECT_NE(ErrorOf(status).find("for fragment with 10 addressable rows"), std::string::npos)
        << ErrorOf(status);
  }
  auto at_end = std::make_shared<const std::vector<RowRange>>(std::vector<RowRange>{{8, 10}});
  EXPECT_OK(reader.ReadRanges(at_end, 4).status());
  auto past = std::make_shared<const std::vector<RowRange>>(std::vector<RowRange>{{8, 11}});
  Status status = reader.ReadRanges(past, 4).status();
  EXPECT_TRUE(status.Is(ErrorKind::kInternal)) << ErrorOf(status);
  EXPECT_NE(ErrorOf(status).find("Invalid read of range 8..11 for fragment 0 with 10 "
                                 "addressable rows"),
            std::string::npos)
      << ErrorOf(status);
}

TEST_F(FragmentReaderTest, FullyDeletedFragmentKeepsBatchCountAndSkipDeletedOverflows) {
  ASSERT_OK(Create(3, 3, false));
  FileFragment before(dataset(), dataset()->fragments()[0]);
  ASSERT_OK_AND_ASSIGN(Schema projection, dataset()->schema().Project({"a"}));
  // Deleting every row drops the fragment from the manifest; read the
  // fragment record with a deletion file covering it directly.
  ASSERT_OK_AND_ASSIGN(
      std::optional<DeletionFile> file,
      WriteDeletionFile(dataset()->base(), 0, dataset()->version_number(),
                        DeletionVector::FromOffsets({0, 1, 2}), *dataset()->object_store()));
  Fragment record = dataset()->fragments()[0];
  record.deletion_file = file;
  FileFragment fragment(dataset(), record);
  ASSERT_OK_AND_ASSIGN(FragmentReader reader, fragment.Open(projection, {}));
  ASSERT_OK_AND_ASSIGN(auto batches, Drain(reader.ReadAll(1)));
  ASSERT_EQ(batches.size(), 3u);
  for (const auto& batch : batches) EXPECT_EQ(batch->num_rows(), 0);
  Status status = reader.ReadRange(0, 0, 4, true).status();
  EXPECT_NE(ErrorOf(status).find("Invalid read params"), std::string::npos) << ErrorOf(status);
}

TEST_F(FragmentReaderTest, TakeBatchAndDeletionsAsNulls) {
  ASSERT_OK(Create(20, 10, false));
  ASSERT_OK(DeleteRows({{1, {5}}}));
  FileFragment fragment(dataset(), dataset()->fragments()[1]);
  FragmentReadOptions options;
  options.with_row_address = true;
  options.with_row_id = true;
  ASSERT_OK_AND_ASSIGN(Schema projection, dataset()->schema().Project({"a", "b"}));
  ASSERT_OK_AND_ASSIGN(FragmentReader reader, fragment.Open(projection, options));

  struct TakeCase {
    std::vector<uint32_t> offsets;
    std::vector<uint32_t> rows;  // physical offsets, in result order
  };
  const TakeCase takes[] = {{{2, 5, 9}, {2, 9}}, {{}, {}}, {{9, 2, 9, 5}, {9, 2, 9}}, {{0}, {0}}};
  for (const TakeCase& c : takes) {
    ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr batch, reader.TakeBatch(c.offsets));
    EXPECT_TRUE(batch->schema()->Equals(*reader.output_schema()));
    std::vector<uint64_t> want;
    for (uint32_t o : c.rows) want.push_back((uint64_t{1} << 32) | o);
    Rows got = Rows::Of({batch}, *reader.output_schema());
    EXPECT_EQ(got.addresses, want);
    EXPECT_EQ(got.a, ModelA(want));
  }
  Status status = reader.TakeBatch({3, 10}).status();
  EXPECT_TRUE(status.Is(ErrorKind::kInvalidInput)) << ErrorOf(status);

  reader.SetMakeDeletionsNull(true);
  ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr kept, reader.ReadRangeBatch(4, 7));
  ASSERT_EQ(kept->num_rows(), 3);
  const arrow::ArrayPtr addresses = kept->GetColumnByName("_rowaddr");
  const arrow::ArrayPtr ids = kept->GetColumnByName("_rowid");
  EXPECT_TRUE(addresses->IsValid(0) && addresses->IsNull(1) && addresses->IsValid(2));
  EXPECT_TRUE(ids->IsNull(1));
  EXPECT_EQ(kept->GetColumnByName("a")->ToString(), "[14, 15, 16]");
}

TEST_F(FragmentReaderTest, MetaColumnRequestsAndVersionColumns) {
  ASSERT_OK(Create(5, 5, true));
  FileFragment fragment(dataset(), dataset()->fragments()[0]);
  FragmentReadOptions options;
  options.with_row_id = true;
  options.with_row_last_updated_at_version = true;
  options.with_row_created_at_version = true;
  ASSERT_OK_AND_ASSIGN(Schema projection, dataset()->schema().Project({"a"}));
  ASSERT_OK_AND_ASSIGN(FragmentReader reader, fragment.Open(projection, options));
  Status again = reader.WithRowId();
  EXPECT_NE(ErrorOf(again).find("Table already has a column named _rowid"), std::string::npos);
  ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr batch, reader.ReadRangeBatch(0, 5));
  std::vector<std::string> names;
  for (const auto& field : batch->schema()->fields()) names.push_back(field->name());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "_rowid", "_row_last_updated_at_version",
                                             "_row_created_at_version"}));
  EXPECT_EQ(ColumnU64(*batch, "_rowid"), (std::vector<uint64_t>{0, 1, 2, 3, 4}));
  for (uint64_t v : ColumnU64(*batch, "_row_created_at_version")) EXPECT_GE(v, 1u);
}

TEST_F(FragmentReaderTest, FieldsNoDataFileHoldsReadAsNulls) {
  ASSERT_OK(Create(6, 6, false));
  // A record that lists only column "a" of its file: "b" is then held by no
  // data file, as for a column added after the fragment was written.
  Fragment record = dataset()->fragments()[0];
  const int32_t a_id = dataset()->schema().ResolveFieldPath("a")->id;
  record.files[0].fields = {a_id};
  record.files[0].column_indices = {0};
  FileFragment fragment(dataset(), record);
  ASSERT_OK_AND_ASSIGN(Schema projection, dataset()->schema().Project({"a", "b"}));
  ASSERT_OK_AND_ASSIGN(FragmentReader reader, fragment.Open(projection, {}));
  ASSERT_EQ(reader.readers().size(), 2u);
  EXPECT_TRUE(dynamic_cast<const NullReader*>(reader.readers()[1].get()) != nullptr);
  ASSERT_OK_AND_ASSIGN(auto batches, Drain(reader.ReadRange(1, 6, 2, false)));
  int64_t rows = 0;
  for (const auto& batch : batches) {
    EXPECT_EQ(batch->GetColumnByName("b")->null_count(), batch->num_rows());
    rows += batch->num_rows();
  }
  EXPECT_EQ(rows, 5);

  // Only the missing field: the null reader alone sizes the batches.
  ASSERT_OK_AND_ASSIGN(Schema only_b, dataset()->schema().Project({"b"}));
  ASSERT_OK_AND_ASSIGN(FragmentReader nulls, fragment.Open(only_b, {}));
  ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr batch, nulls.TakeBatch({0, 3}));
  EXPECT_EQ(batch->num_rows(), 2);

  // A non-nullable field cannot be made of nulls.
  record.files[0].fields = {dataset()->schema().ResolveFieldPath("b")->id};
  record.files[0].column_indices = {1};
  ASSERT_OK_AND_ASSIGN(Schema only_a, dataset()->schema().Project({"a"}));
  Status status = FileFragment(dataset(), record).Open(only_a, {}).status();
  EXPECT_TRUE(status.Is(ErrorKind::kInvalidInput)) << ErrorOf(status);
}

TEST_F(FragmentReaderTest, OlderFormatFilesAndMissingDataAreRefused) {
  ASSERT_OK(Create(4, 4, false));
  Fragment record = dataset()->fragments()[0];
  record.files[0].file_major_version = 0;
  record.files[0].file_minor_version = 2;
  ASSERT_OK_AND_ASSIGN(Schema projection, dataset()->schema().Project({"a"}));
  Status status = FileFragment(dataset(), record).Open(projection, {}).status();
  EXPECT_TRUE(status.Is(ErrorKind::kNotSupported)) << ErrorOf(status);

  Fragment empty = dataset()->fragments()[0];
  empty.files.clear();
  FragmentReadOptions options;
  options.with_row_id = true;
  status = FileFragment(dataset(), empty).Open(projection, options).status();
  EXPECT_NE(ErrorOf(status).find("Fragment 0 does not contain any data"), std::string::npos)
      << ErrorOf(status);
}

TEST_F(FragmentReaderTest, ExtendDeletions) {
  ASSERT_OK(Create(10, 10, false));
  ASSERT_OK(DeleteRows({{0, {1, 2}}}));
  FileFragment fragment(dataset(), dataset()->fragments()[0]);

  ASSERT_OK_AND_ASSIGN(std::optional<Fragment> extended,
                       fragment.ExtendDeletions(Bitmap::Of({2, 3})));
  ASSERT_TRUE(extended.has_value() && extended->deletion_file.has_value());
  ASSERT_OK_AND_ASSIGN(auto vector, FileFragment(dataset(), *extended).GetDeletionVector());
  EXPECT_EQ(vector->ToSortedVector(), (std::vector<uint32_t>{1, 2, 3}));
  // The handle's own deletions are untouched.
  ASSERT_OK_AND_ASSIGN(auto original, fragment.GetDeletionVector());
  EXPECT_EQ(original->ToSortedVector(), (std::vector<uint32_t>{1, 2}));

  ASSERT_OK_AND_ASSIGN(std::optional<Fragment> gone,
                       fragment.ExtendDeletions(Bitmap::FromRange(0, 10)));
  EXPECT_FALSE(gone.has_value());

  ASSERT_OK(DeleteRows({{0, {0, 3, 4, 5, 6, 7, 8}}}));
  FileFragment nine(dataset(), dataset()->fragments()[0]);
  Status status = nine.ExtendDeletions(Bitmap::Of({3, 12})).status();
  EXPECT_TRUE(status.Is(ErrorKind::kInternal)) << ErrorOf(status);
  EXPECT_NE(ErrorOf(status).find("Num physical rows 10; Deletion vector length: 10; "
                                 "Examples: [12]"),
            std::string::npos)
      << ErrorOf(status);

  ASSERT_OK(Create(4, 4, false));
  ASSERT_OK_AND_ASSIGN(std::optional<Fragment> clean,
                       FileFragment(dataset(), dataset()->fragments()[0]).ExtendDeletions({}));
  ASSERT_TRUE(clean.has_value());
  EXPECT_FALSE(clean->deletion_file.has_value());
}

TEST_F(FragmentReaderTest, RowIdIndexLeavesDeletedRowsOutAndFailsOnUnreadableDeletions) {
  ASSERT_OK(Create(20, 10, true));
  ASSERT_OK(DeleteRows({{1, {0, 4}}}));
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<const RowIdIndex> index, GetRowIdIndex(*dataset()));
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->Get(3), std::optional<uint64_t>(3));
  EXPECT_EQ(index->Get(10), std::nullopt);
  EXPECT_EQ(index->Get(14), std::nullopt);
  EXPECT_EQ(index->Get(15), std::optional<uint64_t>((uint64_t{1} << 32) | 5));

  // A fresh session, and the deletion file removed: the index must not come
  // back with the deleted rows live.
  RemoveDeletionFiles();
  ASSERT_OK_AND_ASSIGN(Dataset reopened, DatasetBuilder::FromUri(uri()).Load());
  Status status = GetRowIdIndex(reopened).status();
  EXPECT_FALSE(status.ok());
}

TEST_F(FragmentReaderTest, CommitFillsMissingStatistics) {
  ASSERT_OK(Create(6, 6, false));
  // A fragment record as an older writer left it: no row count, no file size.
  Fragment old_style = dataset()->fragments()[0];
  old_style.id = 7;
  old_style.physical_rows.reset();
  for (DataFile& file : old_style.files) file.file_size_bytes = 0;
  Transaction append = Transaction::New(dataset()->version_number(), op::Append{{old_style}});
  CommitRequest request;
  request.destination = dataset();
  ASSERT_OK_AND_ASSIGN(Dataset committed, request.Commit(std::move(append)));
  std::optional<Fragment> filled = committed.GetFragment(7);
  ASSERT_TRUE(filled.has_value());
  EXPECT_EQ(filled->physical_rows, std::optional<uint64_t>(6));
  EXPECT_GT(filled->files[0].file_size_bytes, 0u);
}

}  // namespace
}  // namespace vantri::quarn
