#include <gtest/gtest.h>

#include <deque>

#include "engine/table/row_id_meta_batch.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using Seg = U64Segment;
constexpr uint64_t kFragment3 = 3ull << 32;

arrow::RecordBatchPtr DataBatch(int64_t rows) {
  arrow::NumericBuilder<int32_t> b(arrow::Int32());
  for (int64_t i = 0; i < rows; ++i) b.Append(static_cast<int32_t>(i * 10));
  auto column = b.Finish();
  EXPECT_OK(column.status());
  return arrow::RecordBatch::MakeUnchecked(
      arrow::MakeSchema({arrow::MakeField("x", arrow::Int32())}), {*column}, rows);
}

std::vector<std::string> Names(const arrow::RecordBatch& batch) {
  std::vector<std::string> out;
  for (const auto& f : batch.schema()->fields()) out.push_back(f->name());
  return out;
}

// Values of a UInt64 column, nulls as nullopt.
std::vector<std::optional<uint64_t>> U64(const arrow::RecordBatch& batch, std::string_view name) {
  const arrow::ArrayPtr column = batch.GetColumnByName(name);
  EXPECT_NE(column, nullptr) << name;
  std::vector<std::optional<uint64_t>> out;
  if (column == nullptr) return out;
  arrow::PrimitiveView<uint64_t> view(*column);
  for (int64_t i = 0; i < view.length(); ++i) {
    out.push_back(view.IsNull(i) ? std::nullopt : std::optional<uint64_t>(view.Value(i)));
  }
  return out;
}

std::vector<std::optional<uint64_t>> Seq(std::initializer_list<uint64_t> v) {
  return std::vector<std::optional<uint64_t>>(v.begin(), v.end());
}

RowMetaConfig AllColumns(ReadBatchParams params) {
  RowMetaConfig c;
  c.params = std::move(params);
  c.with_row_id = c.with_row_addr = true;
  c.with_row_last_updated_at_version = c.with_row_created_at_version = true;
  return c;
}

TEST(RowMetaTest, ColumnsInOrderWithoutSequences) {
  RowMetaConfig config = AllColumns(ReadBatchParams::Range(100, 104));
  ASSERT_OK_AND_ASSIGN(auto batch, ApplyRowIdAndDeletes(DataBatch(4), 0, 3, config));
  EXPECT_EQ(Names(*batch),
            (std::vector<std::string>{"x", "_rowid", "_rowaddr", "_row_last_updated_at_version",
                                      "_row_created_at_version"}));
  const auto addrs = Seq({kFragment3 + 100, kFragment3 + 101, kFragment3 + 102, kFragment3 + 103});
  EXPECT_EQ(addrs.front(), 12884901988u);
  EXPECT_EQ(U64(*batch, "_rowaddr"), addrs);
  EXPECT_EQ(U64(*batch, "_rowid"), addrs);
  EXPECT_EQ(U64(*batch, "_row_last_updated_at_version"), Seq({1, 1, 1, 1}));
  EXPECT_EQ(U64(*batch, "_row_created_at_version"), Seq({1, 1, 1, 1}));
  for (const auto& f : batch->schema()->fields()) {
    if (f->name() != "x") {
      EXPECT_TRUE(f->nullable());
      EXPECT_TRUE(f->metadata().empty());
    }
  }
}

TEST(RowMetaTest, SequencesAndBatchOffsets) {
  RowMetaConfig config = AllColumns(ReadBatchParams::Indices({5, 7}));
  config.row_id_sequence =
      std::make_shared<const RowIdSequence>(RowIdSequence{{Seg::Range{1000, 2000}}});
  RowDatasetVersionSequence created;
  created.runs.push_back({Seg::Range{0, 6}, 2});
  created.runs.push_back({Seg::Range{6, 10}, 4});
  config.created_at_sequence = std::make_shared<const RowDatasetVersionSequence>(created);
  ASSERT_OK_AND_ASSIGN(auto batch, ApplyRowIdAndDeletes(DataBatch(2), 0, 1, config));
  EXPECT_EQ(U64(*batch, "_rowid"), Seq({1005, 1007}));
  EXPECT_EQ(U64(*batch, "_rowaddr"), Seq({(1ull << 32) + 5, (1ull << 32) + 7}));
  EXPECT_EQ(U64(*batch, "_row_created_at_version"), Seq({2, 4}));
  EXPECT_EQ(U64(*batch, "_row_last_updated_at_version"), Seq({1, 1}));

  // The second batch of a read over 10..20 starts at selected row 4.
  RowMetaConfig ranged = AllColumns(ReadBatchParams::Range(10, 20));
  ranged.row_id_sequence = config.row_id_sequence;
  ASSERT_OK_AND_ASSIGN(auto second, ApplyRowIdAndDeletes(DataBatch(3), 4, 0, ranged));
  EXPECT_EQ(U64(*second, "_rowid"), Seq({1014, 1015, 1016}));
  // Past the selection: the slice error.
  auto past = ApplyRowIdAndDeletes(DataBatch(3), 9, 0, ranged);
  ASSERT_FALSE(past.ok());
  EXPECT_NE(past.status().ToString().find("Cannot slice from 9 with length 3"), std::string::npos)
      << past.status().ToString();
  // A sequence shorter than the selection: the column does not fit the batch.
  RowMetaConfig short_ids = ranged;
  short_ids.row_id_sequence =
      std::make_shared<const RowIdSequence>(RowIdSequence{{Seg::Range{0, 5}}});
  EXPECT_FALSE(ApplyRowIdAndDeletes(DataBatch(3), 4, 0, short_ids).ok());
}

TEST(RowMetaTest, Deletions) {
  RowMetaConfig config;
  config.params = ReadBatchParams::Range(0, 6);
  config.deletion_vector = std::make_shared<const DeletionVector>(
      DeletionVector::FromOffsets(std::vector<uint32_t>{1, 4}));
  config.with_row_id = true;
  config.with_row_last_updated_at_version = true;

  // Removed rows, without a `_rowaddr` column asked for.
  ASSERT_OK_AND_ASSIGN(auto removed, ApplyRowIdAndDeletes(DataBatch(6), 0, 0, config));
  EXPECT_EQ(Names(*removed),
            (std::vector<std::string>{"x", "_rowid", "_row_last_updated_at_version"}));
  EXPECT_EQ(U64(*removed, "_rowid"), Seq({0, 2, 3, 5}));
  EXPECT_EQ(removed->num_rows(), 4);

  // Kept as nulls: only `_rowid` and `_rowaddr` lose the deleted rows.
  config.make_deletions_null = true;
  config.with_row_addr = true;
  ASSERT_OK_AND_ASSIGN(auto nulled, ApplyRowIdAndDeletes(DataBatch(6), 0, 0, config));
  EXPECT_EQ(nulled->num_rows(), 6);
  const std::vector<std::optional<uint64_t>> expected = {0, std::nullopt, 2, 3, std::nullopt, 5};
  EXPECT_EQ(U64(*nulled, "_rowid"), expected);
  EXPECT_EQ(U64(*nulled, "_rowaddr"), expected);
  EXPECT_EQ(U64(*nulled, "_row_last_updated_at_version"), Seq({1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(nulled->column(0)->null_count(), 0);

  // A batch with no deleted row is unchanged by make_deletions_null.
  RowMetaConfig clean = config;
  clean.params = ReadBatchParams::Range(2, 4);
  ASSERT_OK_AND_ASSIGN(auto untouched, ApplyRowIdAndDeletes(DataBatch(2), 0, 0, clean));
  EXPECT_EQ(untouched->GetColumnByName("_rowid")->null_count(), 0);

  // Every row deleted: an empty batch.
  RowMetaConfig all_gone = config;
  all_gone.make_deletions_null = false;
  all_gone.params = ReadBatchParams::Indices({1, 4});
  ASSERT_OK_AND_ASSIGN(auto empty, ApplyRowIdAndDeletes(DataBatch(2), 0, 0, all_gone));
  EXPECT_EQ(empty->num_rows(), 0);

  // The no-deletions form and no meta column: the batch comes back as it was.
  RowMetaConfig nothing;
  nothing.params = ReadBatchParams::Range(0, 3);
  nothing.deletion_vector = std::make_shared<const DeletionVector>();
  const auto input = DataBatch(3);
  ASSERT_OK_AND_ASSIGN(auto same, ApplyRowIdAndDeletes(input, 0, 0, nothing));
  EXPECT_EQ(same, input);
}

TEST(RowMetaTest, ExistingColumnNameIsAnError) {
  RowMetaConfig config = AllColumns(ReadBatchParams::Range(0, 2));
  ASSERT_OK_AND_ASSIGN(auto once, ApplyRowIdAndDeletes(DataBatch(2), 0, 0, config));
  auto twice = ApplyRowIdAndDeletes(once, 0, 0, config);
  ASSERT_FALSE(twice.ok());
  EXPECT_TRUE(twice.status().Is(ErrorKind::kArrow));
}

class VectorTaskStream final : public Stream<BatchReadTask> {
 public:
  explicit VectorTaskStream(std::deque<BatchReadTask> tasks) : tasks_(std::move(tasks)) {}
  std::optional<Result<BatchReadTask>> Next() override {
    if (tasks_.empty()) return std::nullopt;
    BatchReadTask t = std::move(tasks_.front());
    tasks_.pop_front();
    return Result<BatchReadTask>(std::move(t));
  }

 private:
  std::deque<BatchReadTask> tasks_;
};

BatchReadTask Task(int64_t rows) {
  return BatchReadTask{[rows]() -> Result<arrow::RecordBatchPtr> { return DataBatch(rows); },
                       static_cast<uint32_t>(rows)};
}

TEST(RowMetaTest, TaskStreamOffsets) {
  RowMetaConfig config;
  config.params = ReadBatchParams::RangeFull();
  config.with_row_addr = true;
  RowMetaTaskStream stream(std::make_unique<VectorTaskStream>(
                               std::deque<BatchReadTask>{Task(1024), Task(1024), Task(500)}),
                           2, config);
  std::vector<BatchThunk> thunks;
  while (auto item = stream.Next()) {
    ASSERT_OK(item->status());
    thunks.push_back(std::move(item->value()));
  }
  ASSERT_EQ(thunks.size(), 3u);
  // Offsets are fixed when handed out: run the thunks in reverse.
  std::vector<uint64_t> firsts;
  for (auto it = thunks.rbegin(); it != thunks.rend(); ++it) {
    ASSERT_OK_AND_ASSIGN(auto batch, (*it)());
    firsts.push_back(*U64(*batch, "_rowaddr").front() - (2ull << 32));
  }
  EXPECT_EQ(firsts, (std::vector<uint64_t>{2048, 1024, 0}));
}

TEST(RowMetaTest, MergedTaskStream) {
  std::vector<std::unique_ptr<Stream<BatchReadTask>>> one;
  one.push_back(std::make_unique<VectorTaskStream>(std::deque<BatchReadTask>{Task(4)}));
  MergedTaskStream single(std::move(one));
  auto task = single.Next();
  ASSERT_TRUE(task && task->ok());
  EXPECT_EQ((*task)->num_rows, 4u);
  ASSERT_OK_AND_ASSIGN(auto batch, (*task)->batch());
  EXPECT_TRUE(batch->Equals(*DataBatch(4)));
  EXPECT_FALSE(single.Next().has_value());

  std::vector<std::unique_ptr<Stream<BatchReadTask>>> three;
  for (int i = 0; i < 3; ++i) {
    three.push_back(std::make_unique<VectorTaskStream>(
        std::deque<BatchReadTask>{Task(100), i == 2 ? Task(7) : Task(100)}));
  }
  three.push_back(std::make_unique<VectorTaskStream>(std::deque<BatchReadTask>{
      Task(100),
      BatchReadTask{[]() -> Result<arrow::RecordBatchPtr> { return Error::Internal("boom"); },
                    100}}));
  MergedTaskStream merged(std::move(three));
  auto first = merged.Next();
  ASSERT_TRUE(first && first->ok());
  EXPECT_EQ((*first)->num_rows, 100u);
  ASSERT_OK_AND_ASSIGN(auto joined, (*first)->batch());
  EXPECT_EQ(joined->num_columns(), 4);
  EXPECT_EQ(joined->num_rows(), 100);
  auto second = merged.Next();
  ASSERT_TRUE(second && second->ok());
  EXPECT_FALSE((*second)->batch().ok());  // row counts differ
  EXPECT_FALSE(merged.Next().has_value());
}

}  // namespace
}  // namespace vantri::quarn
