// Compaction: planning from recorded counts, the rewrite of a task against a
// model of the table's rows, the carrying of stable row ids and versions, and
// the three ways of committing (remap now, deferred, stable row ids),
// including a commit rebased over a concurrent append.
#include "engine/query/compaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/error.h"
#include "engine/dataset/dataset_row_ids.h"
#include "engine/dataset/insert.h"
#include "engine/index/build/index_create.h"
#include "engine/index/build/index_remap.h"
#include "engine/index/scalar/dataset_indices.h"
#include "engine/query/delete.h"
#include "engine/query/scanner.h"
#include "engine/table/row_id_codec.h"
#include "engine/table/row_version.h"
#include "lib/arrow/array.h"
#include "lib/arrow/builder.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using testing::ErrorText;
using testing::KindOf;

constexpr uint64_t Addr(uint64_t fragment, uint64_t offset) { return (fragment << 32) | offset; }

// Rows `first`.. of columns id (Int32) and text ("w{id % 7} all").
arrow::RecordBatchPtr Rows(int32_t first, int32_t count) {
  arrow::NumericBuilder<int32_t> ids(arrow::Int32());
  arrow::StringBuilder texts(arrow::Utf8());
  for (int32_t id = first; id < first + count; ++id) {
    ids.Append(id);
    texts.Append(StrCat("w", id % 7, " all"));
  }
  auto schema = arrow::MakeSchema({arrow::MakeField("id", arrow::Int32(), /*nullable=*/false),
                                   arrow::MakeField("text", arrow::Utf8())});
  return arrow::RecordBatch::MakeUnchecked(schema, {ids.Finish().value(), texts.Finish().value()},
                                           count);
}

Result<Dataset> Append(const std::string& uri, int32_t first, int32_t count, bool create,
                       bool stable_row_ids = false) {
  WriteParams params;
  params.mode = create ? DatasetWriteMode::kCreate : DatasetWriteMode::kAppend;
  params.enable_stable_row_ids = stable_row_ids;
  params.max_rows_per_file = std::max(count, 1);
  arrow::RecordBatchPtr batch = Rows(first, count);
  arrow::MemoryRecordBatchStream data(batch->schema(), {batch});
  return InsertBatches(uri, data, batch->schema(), params);
}

// The ids of the rows of `dataset`, in scan order.
std::vector<int64_t> Ids(const Dataset& dataset) {
  Scanner scanner(std::make_shared<const Dataset>(dataset));
  EXPECT_OK(scanner.Project({"id"}));
  scanner.ScanInOrder(true);
  Result<arrow::RecordBatchPtr> batch = scanner.TryIntoBatch();
  EXPECT_OK(batch.status());
  std::vector<int64_t> ids;
  if (!batch.ok()) return ids;
  arrow::PrimitiveView<int32_t> view(*(*batch)->column(0));
  for (int64_t i = 0; i < view.length(); ++i) ids.push_back(view.Value(i));
  return ids;
}

std::vector<uint64_t> FragmentIds(const std::vector<Fragment>& fragments) {
  std::vector<uint64_t> ids;
  for (const Fragment& f : fragments) ids.push_back(f.id);
  return ids;
}

std::string IdList(int32_t first, int32_t count) {
  std::vector<std::string> ids;
  for (int32_t id = first; id < first + count; ++id) ids.push_back(StrCat(id));
  return StrJoin(ids, ", ");
}

// Records what compaction hands to the remapper and rewrites no index.
class RecordingRemapperFactory final : public RemapperFactory {
 public:
  struct Call {
    RowAddrMapping mapping;
    std::vector<uint64_t> affected;
  };
  Result<std::unique_ptr<IndexRemapping>> MakeRemapper(const Dataset&) const override {
    return std::unique_ptr<IndexRemapping>(std::make_unique<Remapping>(this));
  }
  mutable std::vector<Call> calls;

 private:
  class Remapping final : public IndexRemapping {
   public:
    explicit Remapping(const RecordingRemapperFactory* owner) : owner_(owner) {}
    Result<std::vector<RewrittenIndex>> RemapForRewrite(
        RowAddrMapping mapping, const std::vector<uint64_t>& affected) override {
      owner_->calls.push_back(Call{std::move(mapping), affected});
      return std::vector<RewrittenIndex>();
    }

   private:
    const RecordingRemapperFactory* owner_;
  };
};

// Collects the records of one log target.
class LogCapture {
 public:
  explicit LogCapture(std::string target) : target_(std::move(target)) {
    SetLogLevel(LogLevel::kInfo);
    previous_ = SetLogSink([this](const LogRecord& record) {
      if (record.target != target_) return;
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(record.message);
    });
  }
  ~LogCapture() {
    SetLogSink(previous_);
    SetLogLevel(LogLevel::kOff);
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::string target_;
  LogSink previous_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class CompactionTest : public ::testing::Test {
 protected:
  std::string Uri(std::string_view name) const { return dir_.Join(name); }

  // A table of fragments of `sizes` rows (ids counting up across them), then
  // the rows whose ids `deleted` names deleted.
  Dataset Build(std::string_view name, const std::vector<int32_t>& sizes,
                const std::string& deleted = "", bool stable_row_ids = false) {
    std::optional<Dataset> dataset;
    int32_t next = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      Result<Dataset> written = Append(Uri(name), next, sizes[i], i == 0, stable_row_ids);
      EXPECT_OK(written.status());
      if (written.ok()) dataset = std::move(written).value();
      next += sizes[i];
    }
    if (!deleted.empty()) EXPECT_OK(DeleteRows(*dataset, StrCat("id IN (", deleted, ")")));
    return std::move(*dataset);
  }

  vantri::testing::TempDir dir_;
  RecordingRemapperFactory recording_;
};

// --- Planning -------------------------------------------------------------------------

TEST(CompactionSplitTest, BinsAreCutAtTheTargetWithoutLeavingASmallTail) {
  constexpr uint64_t kTarget = 1'048'576;
  struct Case {
    std::vector<uint64_t> live;
    std::vector<size_t> pieces;
  };
  for (const Case& c : std::vector<Case>{{{600'000, 600'000, 100'000}, {3}},
                                         {{600'000, 600'000, 600'000, 600'000}, {2, 2}},
                                         {{1'500'000}, {1}},
                                         {{1'048'576, 1, 1'048'576}, {1, 2}},
                                         {{}, {}}}) {
    EXPECT_EQ(SplitBinByLiveRows(c.live, kTarget), c.pieces);
  }
}

TEST_F(CompactionTest, PlansFromRecordedCountsAndIndexCoverage) {
  struct Case {
    std::string name;
    std::vector<int32_t> sizes;
    std::string deleted;
    uint64_t target;
    float threshold;
    // Fragments covered by a handmade index record, if any.
    std::optional<std::vector<uint32_t>> indexed;
    std::vector<std::vector<uint64_t>> tasks;
  };
  const std::vector<Case> cases = {
      {"empty", {10}, IdList(0, 10), 100, 0.1F, {}, {}},
      {"single_small", {100}, "", 1000, 0.1F, {}, {}},
      {"exactly_target", {10, 10}, "", 10, 0.1F, {}, {}},
      {"ratio_above", {20, 20, 20}, "20, 21, 22", 10, 0.1F, {}, {{1}}},
      {"ratio_equal_alone", {10}, "3", 100, 0.1F, {}, {}},
      {"ratio_equal_neighbours", {10, 10}, "3", 100, 0.1F, {}, {{0, 1}}},
      {"threshold_one", {20}, IdList(0, 15), 10, 1.0F, {}, {}},
      {"threshold_zero", {20, 20}, "25", 10, 0.0F, {}, {{1}}},
      {"index_splits_bins", {5, 5, 5}, "", 100, 0.1F, {{1}}, {}},
      {"index_covers_a_run", {5, 5, 5, 5}, "", 100, 0.1F, {{2, 3}}, {{0, 1}, {2, 3}}},
      {"non_candidate_between", {5, 5, 50, 5, 5}, "", 10, 0.1F, {}, {{0, 1}, {3, 4}}},
      {"split_small_tail", {6, 6, 1}, "", 10, 0.1F, {}, {{0, 1, 2}}},
      {"split_even", {6, 6, 6, 6}, "", 10, 0.1F, {}, {{0, 1}, {2, 3}}},
      {"alone_above_target", {30}, IdList(0, 15), 10, 0.1F, {}, {{0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dataset dataset = Build(c.name, c.sizes, c.deleted);
    if (c.indexed.has_value()) {
      IndexMetadata record;
      record.uuid.fill(7);
      record.name = "handmade";
      record.fields = {0};
      record.fragment_bitmap = Bitmap::FromValues(*c.indexed);
      ASSERT_OK(CommitIndexChange(dataset, {record}, {}));
    }
    CompactionOptions options;
    options.target_rows_per_fragment = c.target;
    options.materialize_deletions_threshold = c.threshold;
    options.Validate();
    // The index list is read once per version; planning itself reads nothing.
    ASSERT_OK(LoadIndices(dataset).status());
    const IoStats before = dataset.object_store()->io_tracker->stats();
    ASSERT_OK_AND_ASSIGN(CompactionPlan plan, StandardPlanner(options).Plan(dataset));
    EXPECT_EQ(dataset.object_store()->io_tracker->stats().read_iops, before.read_iops);
    EXPECT_EQ(plan.read_version, dataset.version_number());
    std::vector<std::vector<uint64_t>> tasks;
    for (const CompactionTask& task : plan.tasks) tasks.push_back(FragmentIds(task.fragments));
    EXPECT_EQ(tasks, c.tasks);
  }
}

TEST_F(CompactionTest, RefusesOptionsThatCouldNeverFinish) {
  Dataset dataset = Build("t", {5, 5});
  const uint64_t version = dataset.version_number();
  CompactionOptions no_rows;
  no_rows.target_rows_per_fragment = 0;
  CompactionOptions no_threads;
  no_threads.num_threads = 0;
  for (const auto& [options, text] : std::vector<std::pair<CompactionOptions, std::string>>{
           {no_rows, "target_rows_per_fragment must be at least 1"},
           {no_threads, "num_threads must be at least 1"}}) {
    Status status = CompactFiles(dataset, options, recording_).status();
    EXPECT_EQ(KindOf(status), ErrorKind::kInvalidInput);
    EXPECT_NE(ErrorText(status).find(text), std::string::npos) << ErrorText(status);
  }
  EXPECT_EQ(dataset.version_number(), version);
}

// --- Rewrite --------------------------------------------------------------------------

TEST_F(CompactionTest, RewriteKeepsLiveRowsInOrderAndLogsProgress) {
  Dataset dataset = Build("t", {10, 20, 30}, "12, 14, 16, 18, 20");
  std::vector<int64_t> model = Ids(dataset);
  ASSERT_EQ(model.size(), 55u);
  const uint64_t version = dataset.version_number();
  std::vector<std::string> lines;
  CompactionMetrics metrics;
  {
    LogCapture log("quarn::dataset::optimize");
    ASSERT_OK_AND_ASSIGN(metrics, CompactFiles(dataset, CompactionOptions{}, recording_));
    lines = log.lines();
  }
  EXPECT_EQ(metrics, (CompactionMetrics{3, 1, 4, 1}));
  // One task: its reservation, then the rewrite.
  EXPECT_EQ(dataset.version_number(), version + 2);
  EXPECT_EQ(Ids(dataset), model);
  ASSERT_EQ(dataset.fragments().size(), 1u);
  EXPECT_EQ(dataset.fragments()[0].physical_rows, 55u);
  EXPECT_FALSE(dataset.fragments()[0].deletion_file.has_value());

  ASSERT_GE(lines.size(), 4u);
  EXPECT_NE(lines.front().find("Begin compacting 60 rows across 3 fragments"), std::string::npos)
      << lines.front();
  std::string last_progress;
  for (const std::string& line : lines) {
    if (line.find("Read progress") != std::string::npos) last_progress = line;
  }
  EXPECT_NE(last_progress.find("Read progress 55/60"), std::string::npos) << last_progress;
  EXPECT_NE(lines.back().find("completed"), std::string::npos) << lines.back();

  // Every old address of a live row maps to the new address of the same row.
  ASSERT_EQ(recording_.calls.size(), 1u);
  const RowAddrMapping& mapping = recording_.calls[0].mapping;
  EXPECT_EQ(mapping.size(), 60u);
  EXPECT_EQ(recording_.calls[0].affected, (std::vector<uint64_t>{0, 1, 2}));
  const uint64_t new_id = dataset.fragments()[0].id;
  EXPECT_EQ(mapping.at(Addr(0, 0)), Addr(new_id, 0));
  EXPECT_EQ(mapping.at(Addr(1, 2)), std::nullopt);  // id 12, deleted
  EXPECT_EQ(mapping.at(Addr(1, 3)), Addr(new_id, 12));
  EXPECT_EQ(mapping.at(Addr(2, 29)), Addr(new_id, 54));
}

TEST(TransposeRowAddrsTest, MapsMovedRowsAndRemovesTheRest) {
  // Fragment 1 of 3 rows, row 1 deleted, rewritten into fragment 7.
  RowAddrTreeMap moved;
  moved.Insert(Addr(1, 0));
  moved.Insert(Addr(1, 2));
  ASSERT_OK_AND_ASSIGN(RowAddrMapping mapping,
                       TransposeRowAddrs(moved, {FragDigest{1, 3, 1}}, {FragDigest{7, 2, 0}}));
  EXPECT_EQ(mapping,
            (RowAddrMapping{
                {4294967296, 30064771072}, {4294967298, 30064771073}, {4294967297, std::nullopt}}));

  // Everything deleted: nothing moved, every old row removed.
  ASSERT_OK_AND_ASSIGN(mapping, TransposeRowAddrs(RowAddrTreeMap(), {FragDigest{3, 2, 2}}, {}));
  EXPECT_EQ(mapping, (RowAddrMapping{{Addr(3, 0), std::nullopt}, {Addr(3, 1), std::nullopt}}));

  EXPECT_EQ(KindOf(TransposeRowAddrs(moved, {}, {}).status()), ErrorKind::kInternal);
  Fragment unrecorded;
  unrecorded.id = 4;
  Status digest = DigestFragment(unrecorded).status();
  EXPECT_EQ(KindOf(digest), ErrorKind::kInternal);
  EXPECT_NE(ErrorText(digest).find("Fragment doesn't have physical rows recorded"),
            std::string::npos);
}

TEST(CompactionProgressStreamTest, CountsEveryBatchAndLogsOnePerBatch) {
  class Items final : public arrow::RecordBatchStream {
   public:
    explicit Items(std::vector<Result<arrow::RecordBatchPtr>> items) : items_(std::move(items)) {}
    arrow::SchemaPtr schema() const override { return Rows(0, 0)->schema(); }
    std::optional<Result<arrow::RecordBatchPtr>> Next() override {
      if (next_ == items_.size()) return std::nullopt;
      return items_[next_++];
    }

   private:
    std::vector<Result<arrow::RecordBatchPtr>> items_;
    size_t next_ = 0;
  };
  std::vector<Result<arrow::RecordBatchPtr>> items = {
      Rows(0, 3), Rows(3, 0), Result<arrow::RecordBatchPtr>(Error::IO(TextError::Box("x"))),
      Rows(3, 4)};
  LogCapture log("quarn::dataset::optimize");
  CompactionProgressStream progress(std::make_unique<Items>(std::move(items)), "task", 5);
  int errors = 0;
  while (std::optional<Result<arrow::RecordBatchPtr>> item = progress.Next()) {
    if (!item->ok()) ++errors;
  }
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(progress.rows_read(), 7u);  // more than the total given: never compared
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Compaction task task: Read progress 3/5",
                                                   "Compaction task task: Read progress 3/5",
                                                   "Compaction task task: Read progress 7/5"}));
}

// --- Stable row ids ------------------------------------------------------------------------

std::vector<uint64_t> RowIdsOf(const Dataset& dataset, const Fragment& fragment) {
  Result<std::shared_ptr<const RowIdSequence>> sequence = LoadRowIdSequence(dataset, fragment);
  EXPECT_OK(sequence.status());
  std::vector<uint64_t> ids;
  if (!sequence.ok()) return ids;
  for (const U64Segment& segment : (*sequence)->segments) {
    for (uint64_t id : segment.Values()) ids.push_back(id);
  }
  return ids;
}

TEST_F(CompactionTest, StableRowIdsFollowTheirRowsAcrossASplit) {
  Dataset dataset = Build("t", {10}, "2, 7", /*stable_row_ids=*/true);
  const uint64_t version = dataset.version_number();
  CompactionOptions options;
  options.target_rows_per_fragment = 5;
  options.defer_index_remap = true;  // changes nothing with stable row ids
  ASSERT_OK_AND_ASSIGN(CompactionMetrics metrics, CompactFiles(dataset, options, recording_));
  EXPECT_EQ(metrics, (CompactionMetrics{1, 2, 2, 2}));
  // One reservation at commit for both new fragments, then the rewrite.
  EXPECT_EQ(dataset.version_number(), version + 2);
  EXPECT_TRUE(recording_.calls.empty());
  ASSERT_OK_AND_ASSIGN(auto indices, LoadIndices(dataset));
  EXPECT_TRUE(indices->empty());
  ASSERT_EQ(dataset.fragments().size(), 2u);
  const Fragment& first = dataset.fragments()[0];
  const Fragment& second = dataset.fragments()[1];
  EXPECT_EQ(second.id, first.id + 1);
  EXPECT_EQ(RowIdsOf(dataset, first), (std::vector<uint64_t>{0, 1, 3, 4, 5}));
  EXPECT_EQ(RowIdsOf(dataset, second), (std::vector<uint64_t>{6, 8, 9}));
  EXPECT_EQ(Ids(dataset), (std::vector<int64_t>{0, 1, 3, 4, 5, 6, 8, 9}));
  // Written at version 1 and never updated.
  for (const Fragment& f : {first, second}) {
    ASSERT_TRUE(f.created_at_version_meta.has_value());
    ASSERT_OK_AND_ASSIGN(
        RowDatasetVersionSequence created,
        ReadDatasetVersionSequence(std::get<std::string>(*f.created_at_version_meta)));
    EXPECT_EQ(created.Versions(), std::vector<uint64_t>(*f.physical_rows, 1));
  }
}

// A fragment record of `rows` rows with the inline row ids `ids` (none when
// empty) and the given created-at runs (rows, version).
Fragment SequenceFragment(uint64_t id, uint64_t rows, std::vector<U64Segment> ids,
                          std::vector<std::pair<uint64_t, uint64_t>> created = {}) {
  Fragment f;
  f.id = id;
  f.physical_rows = rows;
  if (!ids.empty()) f.row_id_meta = SequenceMeta(WriteRowIdSequence(RowIdSequence{std::move(ids)}));
  if (!created.empty()) {
    RowDatasetVersionSequence sequence;
    uint64_t start = 0;
    for (auto [n, version] : created) {
      sequence.runs.push_back(RowDatasetVersionRun{U64Segment::Range{start, start + n}, version});
      start += n;
    }
    f.created_at_version_meta = SequenceMeta(WriteDatasetVersionSequence(sequence));
  }
  return f;
}

std::vector<Fragment> NewFragments(const std::vector<uint64_t>& rows) {
  std::vector<Fragment> out;
  for (uint64_t n : rows) {
    Fragment f;
    f.physical_rows = n;
    out.push_back(f);
  }
  return out;
}

TEST_F(CompactionTest, RowIdAndVersionCarryOverAgainstTheirCounts) {
  Dataset dataset = Build("t", {1});
  // Two ranges that continue each other become one range.
  std::vector<Fragment> merged = NewFragments({200});
  ASSERT_OK(RechunkStableRowIds(dataset,
                                {SequenceFragment(101, 100, {U64Segment::Range{0, 100}}),
                                 SequenceFragment(102, 100, {U64Segment::Range{100, 200}})},
                                &merged));
  ASSERT_OK_AND_ASSIGN(RowIdSequence one,
                       ReadRowIdSequence(std::get<std::string>(*merged[0].row_id_meta)));
  EXPECT_EQ(one, (RowIdSequence{{U64Segment::Range{0, 200}}}));

  // The counts of the new fragments must add up to the live rows.
  const std::vector<Fragment> old = {SequenceFragment(103, 10, {U64Segment::Range{0, 10}})};
  std::vector<Fragment> too_many_rows = NewFragments({6, 5});
  Status few = RechunkStableRowIds(dataset, old, &too_many_rows);
  EXPECT_EQ(KindOf(few), ErrorKind::kInvalidInput);
  EXPECT_NE(ErrorText(few).find("Got too few segments for chunk 1. Expected chunk size: 5, "
                                "remaining needed: 1"),
            std::string::npos)
      << ErrorText(few);
  std::vector<Fragment> too_few_rows = NewFragments({6, 3});
  Status many = RechunkStableRowIds(dataset, old, &too_few_rows);
  EXPECT_NE(ErrorText(many).find("Got too many segments for the provided chunk lengths. "
                                 "Processed 2 chunks out of 2 expected"),
            std::string::npos)
      << ErrorText(many);

  // Version runs keep their version when cut; absent sequences are version 1.
  struct Case {
    Fragment old;
    std::vector<uint64_t> sizes;
    std::vector<std::vector<uint64_t>> created;
    std::vector<std::vector<uint64_t>> updated;
  };
  Fragment external = SequenceFragment(106, 3, {});
  external.last_updated_at_version_meta = SequenceMeta(ExternalFile{"f", 0, 1});
  for (const Case& c : std::vector<Case>{{SequenceFragment(104, 10, {}, {{4, 3}, {6, 7}}),
                                          {6, 4},
                                          {{3, 3, 3, 3, 7, 7}, {7, 7, 7, 7}},
                                          {{3, 3, 3, 3, 7, 7}, {7, 7, 7, 7}}},
                                         {SequenceFragment(105, 10, {}),
                                          {10},
                                          {std::vector<uint64_t>(10, 1)},
                                          {std::vector<uint64_t>(10, 1)}},
                                         {SequenceFragment(107, 0, {}), {0}, {{}}, {{}}}}) {
    std::vector<Fragment> added = NewFragments(c.sizes);
    ASSERT_OK(RecomputeVersionSequences(dataset, {c.old}, &added));
    for (size_t k = 0; k < added.size(); ++k) {
      ASSERT_OK_AND_ASSIGN(
          RowDatasetVersionSequence created,
          ReadDatasetVersionSequence(std::get<std::string>(*added[k].created_at_version_meta)));
      ASSERT_OK_AND_ASSIGN(RowDatasetVersionSequence updated,
                           ReadDatasetVersionSequence(
                               std::get<std::string>(*added[k].last_updated_at_version_meta)));
      EXPECT_EQ(created.Versions(), c.created[k]);
      EXPECT_EQ(updated.Versions(), c.updated[k]);
    }
  }
  std::vector<Fragment> added = NewFragments({3});
  Status refused = RecomputeVersionSequences(dataset, {external}, &added);
  EXPECT_EQ(KindOf(refused), ErrorKind::kNotSupported);
  EXPECT_NE(ErrorText(refused).find("External file loading not yet implemented"),
            std::string::npos);
  Fragment garbled = SequenceFragment(108, 2, {});
  garbled.created_at_version_meta = SequenceMeta(std::string("\xff\xff", 2));
  Status decode = RecomputeVersionSequences(dataset, {garbled}, &added);
  EXPECT_EQ(KindOf(decode), ErrorKind::kInternal);
  EXPECT_NE(ErrorText(decode).find("Failed to load created_at version sequence: "),
            std::string::npos);
}

// --- Commit ---------------------------------------------------------------------------------

TEST_F(CompactionTest, TwoTasksGiveOneMapAndOneRewrite) {
  Dataset dataset = Build("t", {6, 6, 6, 6}, "1");
  const uint64_t version = dataset.version_number();
  CompactionOptions options;
  options.target_rows_per_fragment = 10;
  options.num_threads = 2;
  ASSERT_OK_AND_ASSIGN(CompactionMetrics metrics, CompactFiles(dataset, options, recording_));
  // Tasks {0, 1} (11 live rows) and {2, 3} (12), each written as files of at
  // most 10 rows.
  EXPECT_EQ(metrics, (CompactionMetrics{4, 4, 5, 4}));
  // Two reservations, then the rewrite.
  EXPECT_EQ(dataset.version_number(), version + 3);
  ASSERT_EQ(recording_.calls.size(), 1u);
  EXPECT_EQ(recording_.calls[0].affected, (std::vector<uint64_t>{0, 1, 2, 3}));
  const RowAddrMapping& mapping = recording_.calls[0].mapping;
  EXPECT_EQ(mapping.size(), 24u);
  EXPECT_EQ(mapping.at(Addr(0, 1)), std::nullopt);
  std::map<uint64_t, uint64_t> rows;
  for (const Fragment& f : dataset.fragments()) rows[f.id] = f.physical_rows.value_or(0);
  ASSERT_EQ(rows.size(), 4u);
  // Each task's fragments have consecutive ids from its own reservation; which
  // task reserved first depends on timing.
  const uint64_t first = *mapping.at(Addr(0, 0)) >> 32;
  const uint64_t second = *mapping.at(Addr(2, 0)) >> 32;
  EXPECT_EQ(rows[first], 10u);
  EXPECT_EQ(rows[first + 1], 1u);
  EXPECT_EQ(rows[second], 10u);
  EXPECT_EQ(rows[second + 1], 2u);
  EXPECT_EQ(mapping.at(Addr(1, 4)), Addr(first, 9));
  EXPECT_EQ(mapping.at(Addr(1, 5)), Addr(first + 1, 0));
  EXPECT_EQ(mapping.at(Addr(3, 0)), Addr(second, 6));
  EXPECT_EQ(mapping.at(Addr(3, 5)), Addr(second + 1, 1));
  EXPECT_EQ(Ids(dataset).size(), 23u);
}

TEST_F(CompactionTest, DeferredRemapGrowsTheFragmentReuseIndex) {
  Dataset dataset = Build("t", {4, 4}, "1");
  CompactionOptions options;
  options.defer_index_remap = true;
  const uint64_t read_first = dataset.version_number();
  ASSERT_OK(CompactFiles(dataset, options, recording_).status());
  ASSERT_EQ(dataset.fragments().size(), 1u);
  const uint64_t first_new = dataset.fragments()[0].id;
  // Two more small fragments, rewritten by a second deferred compaction (the
  // first one's fragment is covered by the fragment-reuse record, so it
  // stays in a bin of its own).
  ASSERT_OK(Append(Uri("t"), 100, 3, false).status());
  ASSERT_OK(Append(Uri("t"), 200, 3, false).status());
  ASSERT_OK(dataset.CheckoutLatest());
  const uint64_t appended = dataset.fragments()[1].id;
  const uint64_t read_second = dataset.version_number();
  ASSERT_OK(CompactFiles(dataset, options, recording_).status());
  EXPECT_TRUE(recording_.calls.empty());
  ASSERT_EQ(dataset.fragments().size(), 2u);
  EXPECT_EQ(dataset.fragments()[0].id, first_new);
  const uint64_t second_new = dataset.fragments()[1].id;

  ASSERT_OK_AND_ASSIGN(IndexList reuse, LoadIndicesByName(dataset, kFragReuseIndexRecordName));
  ASSERT_EQ(reuse.size(), 1u);
  ASSERT_OK_AND_ASSIGN(auto details, LoadFragReuseIndexDetails(dataset, reuse[0]));
  ASSERT_EQ(details->versions.size(), 2u);
  EXPECT_EQ(details->versions[0].dataset_version, read_first);
  EXPECT_EQ(details->versions[1].dataset_version, read_second);
  ASSERT_EQ(details->versions[0].groups.size(), 1u);
  const FragReuseGroup& group = details->versions[0].groups[0];
  EXPECT_EQ(group.old_frags, (std::vector<FragDigest>{{0, 4, 1}, {1, 4, 0}}));
  EXPECT_EQ(group.new_frags, (std::vector<FragDigest>{{first_new, 7, 0}}));
  // Seven old rows were read: the set of their addresses.
  ASSERT_OK_AND_ASSIGN(RowAddrTreeMap changed,
                       RowAddrTreeMap::DeserializeTreemap(group.changed_row_addrs));
  EXPECT_EQ(changed.Len(), 7u);
  EXPECT_FALSE(changed.Contains(Addr(0, 1)));

  // Readers follow the old addresses through both compactions.
  ASSERT_OK_AND_ASSIGN(auto index, OpenFragReuseIndex(dataset));
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->RemapRowId(Addr(0, 0)), Addr(first_new, 0));
  EXPECT_EQ(index->RemapRowId(Addr(0, 1)), std::nullopt);
  EXPECT_EQ(index->RemapRowId(Addr(1, 3)), Addr(first_new, 6));
  EXPECT_EQ(index->RemapRowId(Addr(appended, 1)), Addr(second_new, 1));
  EXPECT_EQ(Ids(dataset),
            (std::vector<int64_t>{0, 2, 3, 4, 5, 6, 7, 100, 101, 102, 200, 201, 202}));
}

TEST_F(CompactionTest, DeferredCommitRefusesFragmentsWithoutRowCounts) {
  Dataset dataset = Build("t", {2});
  const uint64_t version = dataset.version_number();
  RewriteResult result;
  Fragment old = dataset.fragments()[0];
  old.physical_rows.reset();
  result.old_fragments = {old};
  result.changed_row_addrs = std::string(8, '\0');
  CompactionOptions options;
  options.defer_index_remap = true;
  std::vector<RewriteResult> results;
  results.push_back(std::move(result));
  Status status = CommitCompaction(dataset, std::move(results), recording_, options).status();
  EXPECT_NE(ErrorText(status).find("Fragment doesn't have physical rows recorded"),
            std::string::npos);
  EXPECT_EQ(dataset.version_number(), version);
  ASSERT_OK_AND_ASSIGN(CompactionMetrics none, CommitCompaction(dataset, {}, recording_, options));
  EXPECT_EQ(none, CompactionMetrics{});
  EXPECT_EQ(dataset.version_number(), version);
}

TEST_F(CompactionTest, FullTextIndexIsRemappedAndAnswersTheSame) {
  Dataset dataset = Build("t", {7, 7, 7}, "3, 10");
  CreateIndexRequest request;
  request.columns = {"text"};
  request.index_type = IndexType::kInverted;
  request.params = InvertedIndexParams{};
  ASSERT_OK_AND_ASSIGN(IndexMetadata before, CreateIndex(dataset, std::move(request)));
  auto search = [](const Dataset& d, const std::string& text) {
    Scanner scanner(std::make_shared<const Dataset>(d));
    EXPECT_OK(scanner.Project({"id"}));
    EXPECT_OK(scanner.FullTextSearch(FullTextSearchQuery::FromText(text)));
    Result<arrow::RecordBatchPtr> batch = scanner.TryIntoBatch();
    EXPECT_OK(batch.status());
    std::set<int64_t> ids;
    if (!batch.ok()) return ids;
    arrow::PrimitiveView<int32_t> view(*(*batch)->column(0));
    for (int64_t i = 0; i < view.length(); ++i) ids.insert(view.Value(i));
    return ids;
  };
  const std::set<int64_t> w3 = search(dataset, "w3");
  EXPECT_EQ(w3, (std::set<int64_t>{17}));  // 3 and 10 are deleted
  const std::set<int64_t> w5 = search(dataset, "w5");

  const DatasetRemapperFactory remapper;
  ASSERT_OK(CompactFiles(dataset, CompactionOptions{}, remapper).status());
  ASSERT_EQ(dataset.fragments().size(), 1u);
  ASSERT_OK_AND_ASSIGN(IndexList after, LoadIndicesByName(dataset, before.name));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0].uuid, before.uuid);
  EXPECT_EQ(after[0].fragment_bitmap,
            Bitmap::Of({static_cast<uint32_t>(dataset.fragments()[0].id)}));
  EXPECT_EQ(search(dataset, "w3"), w3);
  EXPECT_EQ(search(dataset, "w5"), w5);
  ASSERT_OK_AND_ASSIGN(Dataset reopened, Dataset::Open(Uri("t")));
  EXPECT_EQ(search(reopened, "w5"), w5);
}

TEST_F(CompactionTest, ConcurrentAppendIsKeptWhenTheRewriteIsRebased) {
  Dataset dataset = Build("t", {3, 3, 3});
  auto planned = std::make_shared<const Dataset>(dataset);
  ASSERT_OK_AND_ASSIGN(CompactionPlan plan, StandardPlanner(CompactionOptions{}).Plan(dataset));
  ASSERT_EQ(plan.tasks.size(), 1u);
  ASSERT_OK_AND_ASSIGN(RewriteResult result,
                       RewriteCompactionTask(planned, plan.tasks[0], CompactionOptions{}));
  // Another writer appends between the rewrite and its commit.
  ASSERT_OK(Append(Uri("t"), 50, 4, false).status());
  std::vector<RewriteResult> results;
  results.push_back(std::move(result));
  ASSERT_OK(
      CommitCompaction(dataset, std::move(results), recording_, CompactionOptions{}).status());
  std::vector<int64_t> ids = Ids(dataset);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 50, 51, 52, 53}));
  EXPECT_EQ(dataset.fragments().size(), 2u);
}

}  // namespace
}  // namespace vantri::quarn
