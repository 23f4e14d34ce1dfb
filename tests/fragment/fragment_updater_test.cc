#include "engine/dataset/fragment_updater.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "lib/arrow/array.h"
#include "lib/arrow/builder.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using testing::ErrorText;
using testing::KindOf;

arrow::RecordBatchPtr IntBatch(const std::vector<int32_t>& values) {
  arrow::NumericBuilder<int32_t> builder(arrow::Int32());
  for (int32_t v : values) builder.Append(v);
  return arrow::RecordBatch::MakeUnchecked(
      arrow::MakeSchema({arrow::MakeField("a", arrow::Int32(), false)}), {builder.Finish().value()},
      static_cast<int64_t>(values.size()));
}

std::vector<int32_t> Values(const arrow::RecordBatch& batch) {
  std::vector<int32_t> out;
  arrow::PrimitiveView<int32_t> view(*batch.columns()[0]);
  for (int64_t i = 0; i < view.length(); ++i) out.push_back(view.Value(i));
  return out;
}

TEST(DeletionRestorerTest, WorkedExampleRepeatsFirstRowAtDeletedPositions) {
  DeletionRestorer restorer({4, 1}, std::nullopt);
  ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr out, restorer.Restore(IntBatch({10, 20, 30, 40})));
  EXPECT_EQ(Values(*out), (std::vector<int32_t>{10, 10, 20, 30, 10, 40}));
  EXPECT_EQ(restorer.current_row(), 6u);
}

// Reference model: a fragment of `physical` rows, `deleted` offsets, read as
// live rows in batches. Either the reader splits live rows into batches of
// `live_batch` rows (no fixed batch size), or, with `fixed`, each batch holds
// the live rows of `fixed` consecutive physical rows. Every restored row at a
// live position must hold that position; the total must be `physical`.
TEST(DeletionRestorerTest, RestoredRowsLineUpWithPhysicalRows) {
  struct Case {
    std::string name;
    uint32_t physical;
    std::set<uint32_t> deleted;
    uint32_t live_batch;
    std::optional<uint32_t> fixed;
  };
  const std::vector<Case> cases = {
      {"no deletions", 7, {}, 3, std::nullopt},
      {"deleted after a batch joins it", 6, {3}, 3, std::nullopt},
      {"deleted tail", 6, {4, 5}, 2, std::nullopt},
      {"deleted head", 5, {0, 1}, 2, std::nullopt},
      {"scattered", 10, {0, 2, 5, 6, 9}, 2, std::nullopt},
      {"fixed, boundary deletion goes to next batch", 6, {3}, 0, 3},
      {"fixed, two per batch", 6, {1, 4}, 0, 3},
      {"fixed, deleted tail fills last batch", 6, {4, 5}, 0, 3},
      {"fixed, head deletions", 6, {0, 1, 3}, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<int32_t>> batches;
    if (c.fixed.has_value()) {
      for (uint32_t start = 0; start < c.physical; start += *c.fixed) {
        std::vector<int32_t> live;
        for (uint32_t p = start; p < std::min(c.physical, start + *c.fixed); ++p) {
          if (!c.deleted.count(p)) live.push_back(static_cast<int32_t>(p));
        }
        batches.push_back(live);
      }
    } else {
      std::vector<int32_t> live;
      for (uint32_t p = 0; p < c.physical; ++p) {
        if (!c.deleted.count(p)) live.push_back(static_cast<int32_t>(p));
      }
      for (size_t i = 0; i < live.size(); i += c.live_batch) {
        batches.emplace_back(
            live.begin() + static_cast<std::ptrdiff_t>(i),
            live.begin() + static_cast<std::ptrdiff_t>(std::min(live.size(), i + c.live_batch)));
      }
    }
    DeletionRestorer restorer(std::vector<uint32_t>(c.deleted.begin(), c.deleted.end()), c.fixed);
    std::vector<int32_t> written;
    for (const auto& batch : batches) {
      ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr out, restorer.Restore(IntBatch(batch)));
      std::vector<int32_t> values = Values(*out);
      written.insert(written.end(), values.begin(), values.end());
    }
    ASSERT_EQ(written.size(), c.physical);
    for (uint32_t p = 0; p < c.physical; ++p) {
      if (!c.deleted.count(p)) {
        EXPECT_EQ(written[p], static_cast<int32_t>(p)) << "row " << p;
      }
    }
  }
}

TEST(DeletionRestorerTest, Errors) {
  {
    DeletionRestorer restorer({0}, std::nullopt);
    Result<arrow::RecordBatchPtr> out = restorer.Restore(IntBatch({}));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(KindOf(out.status()), ErrorKind::kNotSupported);
    EXPECT_EQ(ErrorText(out.status()),
              "Missing too many rows in merge, run compaction to materialize deletions first");
  }
  {
    // A short batch while deletions remain further on: the file would drift.
    DeletionRestorer restorer({5}, 3);
    Result<arrow::RecordBatchPtr> out = restorer.Restore(IntBatch({0, 1}));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(KindOf(out.status()), ErrorKind::kInternal);
    EXPECT_EQ(ErrorText(out.status()), "Fragment Updater: batch size mismatch: 2 != 3");
  }
  {
    // An empty batch with no deletion at its position passes unchanged.
    DeletionRestorer restorer({9}, std::nullopt);
    ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr out, restorer.Restore(IntBatch({})));
    EXPECT_EQ(out->num_rows(), 0);
  }
}

}  // namespace
}  // namespace vantri::quarn
