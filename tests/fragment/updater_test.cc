// The fragment updater over real tables: new values written beside a
// fragment's rows, committed with a Merge, and read back through the
// fragment reader against a model of which rows are live.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/dataset/fragment_updater.h"
#include "tests/fragment/fragment_test_util.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using fragment_testing::TableBatch;
using fragment_testing::TableFixture;
using testing::ErrorText;
using testing::KindOf;

// A batch of one int32 column `name` holding `a * 10` for each value of `a`.
arrow::RecordBatchPtr TimesTen(const arrow::RecordBatch& source, const std::string& name) {
  arrow::PrimitiveView<int32_t> a(*source.GetColumnByName("a"));
  arrow::NumericBuilder<int32_t> out(arrow::Int32());
  for (int64_t i = 0; i < a.length(); ++i) out.Append(a.Value(i) * 10);
  return arrow::RecordBatch::MakeUnchecked(
      arrow::MakeSchema({arrow::MakeField(name, arrow::Int32(), true)}), {out.Finish().value()},
      source.num_rows());
}

std::vector<int32_t> Int32Column(const arrow::RecordBatch& batch, std::string_view name) {
  std::vector<int32_t> out;
  arrow::PrimitiveView<int32_t> view(*batch.GetColumnByName(name));
  for (int64_t i = 0; i < view.length(); ++i) out.push_back(view.Value(i));
  return out;
}

class UpdaterTest : public TableFixture {
 protected:
  // Runs the updater over every fragment, writing "c" = a * 10, and commits
  // the result as a Merge. Returns the batch sizes `Next` handed out.
  Result<std::vector<int64_t>> AddColumnC(std::optional<uint32_t> batch_size) {
    std::vector<int64_t> sizes;
    op::Merge merge;
    std::optional<Schema> final_schema;
    for (const FileFragment& fragment : GetFileFragments(dataset())) {
      ASSIGN_OR_RETURN(Updater updater, MakeFragmentUpdater(fragment, std::vector<std::string>{"a"},
                                                            std::nullopt, batch_size));
      for (;;) {
        ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch, updater.Next());
        if (batch == nullptr) break;
        sizes.push_back(batch->num_rows());
        TRY(updater.Update(TimesTen(*batch, "c")));
      }
      ASSIGN_OR_RETURN(Fragment updated, updater.Finish());
      merge.fragments.push_back(std::move(updated));
      final_schema = updater.final_schema();
    }
    merge.schema = *final_schema;
    CommitRequest request;
    request.destination = dataset();
    ASSIGN_OR_RETURN(Dataset next, request.Commit(Transaction::New(dataset()->version_number(),
                                                                   std::move(merge))));
    committed_ = std::make_shared<const Dataset>(std::move(next));
    return sizes;
  }

  // Every live row of the committed table: (a, c).
  Result<std::vector<std::pair<int32_t, int32_t>>> ReadAC() const {
    std::vector<std::pair<int32_t, int32_t>> out;
    ASSIGN_OR_RETURN(Schema projection, committed_->schema().Project({"a", "c"}));
    for (const FileFragment& fragment : GetFileFragments(committed_)) {
      ASSIGN_OR_RETURN(FragmentReader reader, fragment.Open(projection));
      ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch,
                       reader.ReadRangeBatch(0, static_cast<uint32_t>(reader.num_physical_rows())));
      std::vector<int32_t> a = Int32Column(*batch, "a");
      std::vector<int32_t> c = Int32Column(*batch, "c");
      for (size_t i = 0; i < a.size(); ++i) out.emplace_back(a[i], c[i]);
    }
    return out;
  }

  std::shared_ptr<const Dataset> committed_;
};

// Reference model: every live row keeps its own value beside its new one,
// whatever the deletions and the read batch size.
TEST_F(UpdaterTest, NewValuesLineUpWithLiveRows) {
  struct Case {
    std::string name;
    int64_t rows;
    uint64_t rows_per_file;
    std::map<uint64_t, std::vector<uint32_t>> deleted;
    std::optional<uint32_t> batch_size;
  };
  const std::vector<Case> cases = {
      {"no deletions", 10, 10, {}, 4},
      {"rows 3 and 9 deleted", 10, 10, {{0, {3, 9}}}, 1024},
      {"deleted tail", 10, 10, {{0, {7, 8, 9}}}, 3},
      {"whole first read batch deleted", 10, 10, {{0, {0, 1, 2}}}, 3},
      {"whole middle read batch deleted", 10, 10, {{0, {3, 4, 5}}}, 3},
      {"two fragments", 12, 6, {{0, {0, 5}}, {1, {2}}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(Create(c.rows, c.rows_per_file, /*stable_row_ids=*/false));
    if (!c.deleted.empty()) {
      ASSERT_OK(DeleteRows(c.deleted));
    }
    ASSERT_OK_AND_ASSIGN(std::vector<int64_t> sizes, AddColumnC(c.batch_size));
    for (int64_t size : sizes) EXPECT_GT(size, 0);
    ASSERT_OK_AND_ASSIGN(auto rows, ReadAC());
    std::vector<std::pair<int32_t, int32_t>> expected;
    for (int64_t r = 0; r < c.rows; ++r) {
      const uint64_t fragment = static_cast<uint64_t>(r) / c.rows_per_file;
      const auto offset = static_cast<uint32_t>(static_cast<uint64_t>(r) % c.rows_per_file);
      if (IsDeleted(fragment, offset)) continue;
      expected.emplace_back(static_cast<int32_t>(r), static_cast<int32_t>(r) * 10);
    }
    EXPECT_EQ(rows, expected);
  }
}

TEST_F(UpdaterTest, WorkedExampleWritesOneRowPerPhysicalRow) {
  ASSERT_OK(Create(10, 10, false));
  ASSERT_OK(DeleteRows({{0, {3, 9}}}));
  ASSERT_OK_AND_ASSIGN(Updater updater,
                       MakeFragmentUpdater(GetFileFragments(dataset())[0],
                                           std::vector<std::string>{"a"}, std::nullopt, 1024));
  ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr batch, updater.Next());
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->num_rows(), 8);
  ASSERT_OK(updater.Update(TimesTen(*batch, "c")));
  ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr end, updater.Next());
  EXPECT_EQ(end, nullptr);
  ASSERT_OK_AND_ASSIGN(Fragment updated, updater.Finish());
  ASSERT_EQ(updated.files.size(), 2u);
  // The new column's id lies above every id in use, and the file holds only it.
  ASSERT_TRUE(updater.final_schema().has_value());
  const Field* c = updater.final_schema()->ResolveFieldPath("c");
  ASSERT_NE(c, nullptr);
  EXPECT_GT(c->id, dataset()->manifest()->MaxFieldId());
  EXPECT_EQ(updated.files[1].fields, std::vector<int32_t>{c->id});
  ASSERT_OK_AND_ASSIGN(ObjectPath location,
                       DataFileLocation(CommitTableOf(*dataset()), updated.files[1]));
  ASSERT_OK_AND_ASSIGN(uint64_t rows, DataFileRowCount(*dataset()->object_store(),
                                                       dataset()->metadata_cache(), location));
  EXPECT_EQ(rows, 10u);
}

TEST_F(UpdaterTest, Errors) {
  ASSERT_OK(Create(6, 6, false));
  const FileFragment fragment = GetFileFragments(dataset())[0];
  {
    ASSERT_OK_AND_ASSIGN(Updater updater,
                         MakeFragmentUpdater(fragment, std::nullopt, std::nullopt, 4));
    Status before = updater.Update(TableBatch(4));
    EXPECT_EQ(KindOf(before), ErrorKind::kInvalidInput);
    EXPECT_EQ(ErrorText(before), "Fragment Updater: no input data is available before update");
    ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr batch, updater.Next());
    ASSERT_EQ(batch->num_rows(), 4);
    Status mismatch = updater.Update(TableBatch(3));
    EXPECT_EQ(KindOf(mismatch), ErrorKind::kInvalidInput);
    EXPECT_EQ(ErrorText(mismatch),
              "Fragment Updater: new batch has different size with the source batch: 4 != 3");
    // Nothing was written: finishing returns the record unchanged.
    ASSERT_OK_AND_ASSIGN(Fragment unchanged, updater.Finish());
    EXPECT_EQ(unchanged, fragment.metadata());
  }
  {
    Result<Updater> unknown =
        MakeFragmentUpdater(fragment, std::vector<std::string>{"nope"}, std::nullopt, std::nullopt);
    EXPECT_FALSE(unknown.ok());
  }
}

TEST_F(UpdaterTest, ColumnListChoosesMetaColumns) {
  ASSERT_OK(Create(4, 4, false));
  const FileFragment fragment = GetFileFragments(dataset())[0];
  struct Case {
    std::optional<std::vector<std::string>> columns;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {std::vector<std::string>{"_rowid", "b"}, {"b", "_rowid"}},
      {std::vector<std::string>{"_rowaddr", "b"}, {"b", "_rowaddr"}},
      {std::vector<std::string>{"_rowid"}, {"_rowid"}},
      {std::vector<std::string>{}, {"_rowaddr"}},
      {std::nullopt, {"a", "b"}},
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(Updater updater,
                         MakeFragmentUpdater(fragment, c.columns, std::nullopt, std::nullopt));
    ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr batch, updater.Next());
    std::vector<std::string> names;
    for (const auto& field : batch->schema()->fields()) names.push_back(field->name());
    EXPECT_EQ(names, c.names);
  }
}

}  // namespace
}  // namespace vantri::quarn
