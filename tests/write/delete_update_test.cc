#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/core/session.h"
#include "engine/dataset/commit.h"
#include "engine/dataset/dataset_builder.h"
#include "engine/dataset/transaction.h"
#include "engine/query/delete.h"
#include "engine/query/scanner.h"
#include "engine/query/update.h"
#include "lib/arrow/array.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"
#include "tests/write/write_test_util.h"

namespace vantri::quarn {
namespace {

using TableRows = std::map<int32_t, std::vector<int32_t>>;  // id -> the other columns

// Every row of the table, by its "id" column.
TableRows ReadRows(const DatasetHandle& ds) {
  Scanner scanner(ds);
  Result<arrow::RecordBatchPtr> batch = scanner.TryIntoBatch();
  EXPECT_OK(batch.status());
  TableRows rows;
  if (!batch.ok()) return rows;
  const arrow::RecordBatch& b = **batch;
  const int id_index = b.schema()->GetFieldIndex("id");
  for (int64_t r = 0; r < b.num_rows(); ++r) {
    std::vector<int32_t> others;
    for (int c = 0; c < b.num_columns(); ++c) {
      if (c == id_index) continue;
      others.push_back(arrow::PrimitiveView<int32_t>(*b.column(c)).Value(r));
    }
    rows[arrow::PrimitiveView<int32_t>(*b.column(id_index)).Value(r)] = others;
  }
  return rows;
}

// The id table: "id" 0..11 and "v" = 10 × id, three rows per fragment.
TableRows IdModel(const std::function<bool(int32_t)>& keep) {
  TableRows rows;
  for (int32_t id = 0; id < 12; ++id) {
    if (keep(id)) rows[id] = {10 * id};
  }
  return rows;
}

std::shared_ptr<const Transaction> LastTransaction(const DatasetHandle& ds) {
  Result<std::shared_ptr<const Transaction>> txn = ds->ReadTransaction();
  EXPECT_OK(txn.status());
  return txn.ok() ? *txn : nullptr;
}

TEST(DeleteTest, PredicatesAgainstModel) {
  const struct {
    const char* predicate;
    std::function<bool(int32_t)> deleted;
    std::vector<uint64_t> deleted_fragments;
    std::vector<uint64_t> updated_fragments;
  } cases[] = {
      {"id < 0", [](int32_t) { return false; }, {}, {}},
      {"false", [](int32_t) { return false; }, {}, {}},
      {"id = NULL", [](int32_t) { return false; }, {}, {}},
      {"id >= 3 AND id < 6", [](int32_t id) { return id >= 3 && id < 6; }, {1}, {}},
      {"id % 2 = 0", [](int32_t id) { return id % 2 == 0; }, {}, {0, 1, 2, 3}},
      {"id = 0 OR id >= 9", [](int32_t id) { return id == 0 || id >= 9; }, {3}, {0}},
      {"v > 0 AND v < 20", [](int32_t id) { return id == 1; }, {}, {0}},
      {"true", [](int32_t) { return true; }, {0, 1, 2, 3}, {}},
      {"id >= 0", [](int32_t) { return true; }, {0, 1, 2, 3}, {}},
  };
  vantri::testing::TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.predicate);
    ASSERT_OK_AND_ASSIGN(Dataset table,
                         write_testing::WriteIdTable(dir.Join(StrCat("t", n++)), 12, 3));
    ASSERT_OK(DeleteRows(table, c.predicate));
    auto ds = std::make_shared<const Dataset>(table);
    // Even a delete of nothing commits a version.
    EXPECT_EQ(ds->version_number(), 2u);
    EXPECT_EQ(ReadRows(ds), IdModel([&](int32_t id) { return !c.deleted(id); }));
    std::shared_ptr<const Transaction> txn = LastTransaction(ds);
    ASSERT_NE(txn, nullptr);
    const auto& op = std::get<op::Delete>(txn->operation);
    EXPECT_EQ(op.predicate, c.predicate);
    std::vector<uint64_t> deleted = op.deleted_fragment_ids;
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, c.deleted_fragments);
    std::vector<uint64_t> updated;
    for (const Fragment& f : op.updated_fragments) {
      updated.push_back(f.id);
      EXPECT_TRUE(f.deletion_file.has_value());
    }
    std::sort(updated.begin(), updated.end());
    EXPECT_EQ(updated, c.updated_fragments);
  }
}

TEST(DeleteTest, BadPredicateChangesNothing) {
  vantri::testing::TempDir dir;
  ASSERT_OK_AND_ASSIGN(Dataset table, write_testing::WriteIdTable(dir.Join("t"), 6, 3));
  for (const char* predicate : {"missing_column = 1", "id = = 3", "id + 1"}) {
    SCOPED_TRACE(predicate);
    Status s = DeleteRows(table, predicate);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(table.version_number(), 1u);
  }
  ASSERT_OK_AND_ASSIGN(Dataset latest, DatasetBuilder::FromUri(dir.Join("t")).Load());
  EXPECT_EQ(latest.version_number(), 1u);
}

// Commits, once, a delete of the whole first fragment from another handle
// (of its own session) while the job under test commits through `table`'s
// session: a conflict only a fresh attempt can resolve.
class ConcurrentDeleteHook {
 public:
  ConcurrentDeleteHook(const Dataset& table, std::string uri, std::string predicate)
      : session_(table.session()),
        saved_(session_->commit_hooks()),
        uri_(std::move(uri)),
        predicate_(std::move(predicate)) {
    auto hooks = std::make_shared<CommitHooks>(BuiltinCommitHooks());
    hooks->before_commit_for_test = [this](uint32_t) {
      if (fired_) return;
      fired_ = true;
      Dataset other = DatasetBuilder::FromUri(uri_).Load().value();
      ASSERT_OK(DeleteRows(other, predicate_));
    };
    session_->set_commit_hooks(std::move(hooks));
  }
  ~ConcurrentDeleteHook() { session_->set_commit_hooks(saved_); }
  bool fired() const { return fired_; }

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<const CommitHooks> saved_;
  std::string uri_;
  std::string predicate_;
  bool fired_ = false;
};

TEST(DeleteTest, RetriedAfterAConcurrentDelete) {
  if (!kCommitTestHooks) {
    GTEST_SKIP() << "race hooks are compiled out of release builds";
  }
  vantri::testing::TempDir dir;
  const std::string uri = dir.Join("t");
  ASSERT_OK_AND_ASSIGN(Dataset written, write_testing::WriteIdTable(uri, 12, 3));
  auto table = std::make_shared<const Dataset>(written);
  Result<DatasetHandle> out = Status(Error::Internal("not run"));
  {
    // Fragment 0 (ids 0..2) disappears under the delete's feet.
    ConcurrentDeleteHook hook(written, uri, "id < 3");
    out = DeleteBuilder(table, "id % 3 = 0").Execute();
    EXPECT_TRUE(hook.fired());
  }
  ASSERT_OK(out.status());
  // Version 2 is the concurrent delete; the retried one read it.
  EXPECT_EQ((*out)->version_number(), 3u);
  EXPECT_EQ(LastTransaction(*out)->read_version, 2u);
  EXPECT_EQ(ReadRows(*out), IdModel([](int32_t id) { return id >= 3 && id % 3 != 0; }));
}

TEST(DeleteTest, ConflictsPastTheRetryLimit) {
  if (!kCommitTestHooks) {
    GTEST_SKIP() << "race hooks are compiled out of release builds";
  }
  vantri::testing::TempDir dir;
  const std::string uri = dir.Join("t");
  ASSERT_OK_AND_ASSIGN(Dataset written, write_testing::WriteIdTable(uri, 12, 3));
  auto table = std::make_shared<const Dataset>(written);
  ConcurrentDeleteHook hook(written, uri, "id < 3");
  DeleteBuilder builder(table, "id % 3 = 0");
  builder.conflict_retries = 0;
  Result<DatasetHandle> out = builder.Execute();
  EXPECT_EQ(testing::KindOf(out.status()), ErrorKind::kTooMuchWriteContention);
  EXPECT_EQ(testing::ErrorText(out.status()), "Attempted 0 retries.");
}

TEST(UpdateTest, ValuesAgainstModel) {
  const struct {
    const char* name;
    const char* condition;  // null: every row
    std::vector<std::pair<const char*, const char*>> sets;
    std::function<std::vector<int32_t>(int32_t id, int32_t v)> model;  // new (id, v)
    std::vector<uint64_t> removed_fragments;
  } cases[] = {
      {"one column, some rows",
       "id < 4",
       {{"v", "v + 1"}},
       [](int32_t id, int32_t v) {
         return std::vector<int32_t>{id, id < 4 ? v + 1 : v};
       },
       {0}},
      {"every row",
       nullptr,
       {{"v", "id * 2"}},
       [](int32_t id, int32_t) {
         return std::vector<int32_t>{id, id * 2};
       },
       {0, 1, 2, 3}},
      {"no row",
       "id > 100",
       {{"v", "0"}},
       [](int32_t id, int32_t v) {
         return std::vector<int32_t>{id, v};
       },
       {}},
      {"swap reads the unchanged row",
       "id >= 6",
       {{"id", "v"}, {"v", "id"}},
       [](int32_t id, int32_t v) {
         return id >= 6 ? std::vector<int32_t>{v, id} : std::vector<int32_t>{id, v};
       },
       {2, 3}},
      {"later value replaces earlier",
       "id = 5",
       {{"v", "1"}, {"v", "id + 100"}},
       [](int32_t id, int32_t v) {
         return std::vector<int32_t>{id, id == 5 ? 105 : v};
       },
       {}},
      {"literal cast to the column type",
       "id = 7",
       {{"v", "7.9"}},
       [](int32_t id, int32_t v) {
         return std::vector<int32_t>{id, id == 7 ? 7 : v};
       },
       {}},
  };
  vantri::testing::TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK_AND_ASSIGN(Dataset table,
                         write_testing::WriteIdTable(dir.Join(StrCat("t", n++)), 12, 3));
    auto ds = std::make_shared<const Dataset>(table);
    UpdateBuilder builder(ds);
    if (c.condition != nullptr) {
      ASSERT_OK(builder.SetCondition(c.condition));
    }
    for (const auto& [column, value] : c.sets) ASSERT_OK(builder.Set(column, value));
    ASSERT_OK_AND_ASSIGN(UpdateOutcome outcome, builder.Execute());

    TableRows expected;
    uint64_t changed = 0;
    for (int32_t id = 0; id < 12; ++id) {
      std::vector<int32_t> row = c.model(id, 10 * id);
      if (row != std::vector<int32_t>{id, 10 * id}) ++changed;
      expected[row[0]] = {row[1]};
    }
    EXPECT_EQ(ReadRows(outcome.dataset), expected);
    EXPECT_EQ(outcome.dataset->version_number(), 2u);
    std::shared_ptr<const Transaction> txn = LastTransaction(outcome.dataset);
    ASSERT_NE(txn, nullptr);
    const auto& op = std::get<op::Update>(txn->operation);
    std::vector<uint64_t> removed = op.removed_fragment_ids;
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, c.removed_fragments);
    EXPECT_EQ(op.update_mode, UpdateMode::kRewriteRows);
    uint64_t written = 0;
    for (const Fragment& f : op.new_fragments) written += f.physical_rows.value_or(0);
    EXPECT_EQ(written, outcome.num_updated_rows);
    if (c.condition == nullptr) {
      EXPECT_EQ(outcome.num_updated_rows, 12u);
    }
    if (std::string(c.name) == "no row") {
      EXPECT_EQ(outcome.num_updated_rows, 0u);
      EXPECT_TRUE(op.new_fragments.empty());
      EXPECT_TRUE(op.updated_fragments.empty());
    } else {
      EXPECT_GE(outcome.num_updated_rows, changed);
    }
  }
}

// id -> _rowid of every live row.
std::map<int32_t, uint64_t> RowIdsById(const DatasetHandle& ds) {
  Scanner scanner(ds);
  scanner.WithRowId();
  EXPECT_OK(scanner.Project({"id"}));
  std::map<int32_t, uint64_t> out;
  Result<arrow::RecordBatchPtr> batch = scanner.TryIntoBatch();
  EXPECT_OK(batch.status());
  if (!batch.ok()) return out;
  arrow::PrimitiveView<int32_t> ids(*(*batch)->GetColumnByName("id"));
  arrow::PrimitiveView<uint64_t> row_ids(*(*batch)->GetColumnByName("_rowid"));
  for (int64_t r = 0; r < ids.length(); ++r) out[ids.Value(r)] = row_ids.Value(r);
  return out;
}

TEST(UpdateTest, StableRowIdsSurviveUpdateAndDelete) {
  vantri::testing::TempDir dir;
  ASSERT_OK_AND_ASSIGN(Dataset table, write_testing::WriteIdTable(dir.Join("t"), 12, 3,
                                                                  /*stable_row_ids=*/true));
  auto ds = std::make_shared<const Dataset>(table);
  const std::map<int32_t, uint64_t> before = RowIdsById(ds);
  ASSERT_EQ(before.size(), 12u);

  UpdateBuilder builder(ds);
  ASSERT_OK(builder.SetCondition("id % 4 = 1"));
  ASSERT_OK(builder.Set("v", "v + 1000"));
  ASSERT_OK_AND_ASSIGN(UpdateOutcome outcome, builder.Execute());
  EXPECT_EQ(outcome.num_updated_rows, 3u);
  EXPECT_EQ(RowIdsById(outcome.dataset), before);
  TableRows expected = IdModel([](int32_t) { return true; });
  for (int32_t id : {1, 5, 9}) expected[id] = {10 * id + 1000};
  EXPECT_EQ(ReadRows(outcome.dataset), expected);

  // A delete finds the rewritten rows through their ids as well.
  Dataset updated = *outcome.dataset;
  ASSERT_OK(DeleteRows(updated, "v > 1000"));
  std::map<int32_t, uint64_t> remaining = before;
  for (int32_t id : {1, 5, 9}) remaining.erase(id);
  EXPECT_EQ(RowIdsById(std::make_shared<const Dataset>(updated)), remaining);
}

TEST(UpdateTest, RefusedRequests) {
  vantri::testing::TempDir dir;
  ASSERT_OK_AND_ASSIGN(Dataset table, write_testing::WriteIdTable(dir.Join("t"), 6, 3));
  auto ds = std::make_shared<const Dataset>(table);
  UpdateBuilder builder(ds);
  Result<UpdateOutcome> none = builder.Execute();
  EXPECT_EQ(testing::KindOf(none.status()), ErrorKind::kInvalidInput);
  EXPECT_EQ(testing::ErrorText(none.status()), "No updates provided");

  Status missing = builder.Set("nope", "1");
  EXPECT_EQ(testing::KindOf(missing), ErrorKind::kInvalidInput);
  EXPECT_EQ(
      testing::ErrorText(missing).rfind("Column 'nope' does not exist in dataset schema: ", 0), 0u)
      << testing::ErrorText(missing);
  EXPECT_FALSE(builder.Set("v", "no_such_column + 1").ok());
  EXPECT_EQ(testing::KindOf(builder.SetCondition("id = = 1")), ErrorKind::kInvalidInput);

  // A value that breaks the column's non-null rule fails the update; nothing
  // is committed.
  ASSERT_OK(builder.Set("v", "NULL"));
  EXPECT_FALSE(builder.Execute().ok());
  ASSERT_OK_AND_ASSIGN(Dataset latest, DatasetBuilder::FromUri(dir.Join("t")).Load());
  EXPECT_EQ(latest.version_number(), 1u);
}

}  // namespace
}  // namespace vantri::quarn
