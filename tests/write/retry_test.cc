#include "engine/dataset/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/dataset/dataset_builder.h"
#include "engine/dataset/dataset_commit.h"
#include "engine/dataset/transaction.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"
#include "tests/write/write_test_util.h"

namespace vantri::quarn {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using DatasetPtr = std::shared_ptr<const Dataset>;

// Time moves only when a job says so or the run sleeps.
class ManualClock final : public RetryClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return now_; }
  void SleepFor(nanoseconds d) override {
    sleeps.push_back(d);
    now_ += d;
  }
  void Advance(nanoseconds d) { now_ += d; }
  std::vector<nanoseconds> sleeps;

 private:
  std::chrono::steady_clock::time_point now_{};
};

// What the job does per attempt, shared by its copies.
struct Script {
  std::string uri;
  ManualClock* clock = nullptr;
  // Concurrent commits still to make, one per prepare.
  int conflicts = 0;
  // Time each prepare takes (by attempt; the last entry repeats).
  std::vector<nanoseconds> prepare_time{milliseconds(100)};
  Status prepare_error_on_attempt2;
  Status prepare_error;
  Status commit_error;
  std::vector<uint64_t> prepared_versions;
};

// Deletes another writer's way the fragment this job is about to delete.
Status DeleteFragmentConcurrently(const std::string& uri, uint64_t fragment_id) {
  ASSIGN_OR_RETURN(Dataset latest, DatasetBuilder::FromUri(uri).Load());
  CommitRequest request;
  request.destination = std::make_shared<const Dataset>(latest);
  op::Delete remove;
  remove.deleted_fragment_ids = {fragment_id};
  remove.predicate = "concurrent";
  return request.Commit(Transaction::New(latest.version_number(), remove)).status();
}

// Removes the first fragment of the version it is bound to.
class RemoveFirstFragmentJob final : public ConflictRetryJob<op::Delete, DatasetPtr> {
 public:
  explicit RemoveFirstFragmentJob(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  std::unique_ptr<ConflictRetryJob> Copy() const override {
    return std::make_unique<RemoveFirstFragmentJob>(*this);
  }
  void UseDataset(DatasetPtr dataset) override { dataset_ = std::move(dataset); }

  Result<op::Delete> Prepare() override {
    Script& s = *script_;
    const size_t attempt = s.prepared_versions.size();
    s.prepared_versions.push_back(dataset_->version_number());
    if (s.clock != nullptr) {
      s.clock->Advance(s.prepare_time[std::min(attempt, s.prepare_time.size() - 1)]);
    }
    if (!s.prepare_error.ok()) return s.prepare_error;
    if (attempt == 1 && !s.prepare_error_on_attempt2.ok()) return s.prepare_error_on_attempt2;
    const uint64_t first = dataset_->fragments().front().id;
    if (s.conflicts > 0) {
      --s.conflicts;
      TRY(DeleteFragmentConcurrently(s.uri, first));
    }
    op::Delete remove;
    remove.deleted_fragment_ids = {first};
    remove.predicate = "job";
    return remove;
  }

  Result<DatasetPtr> Commit(DatasetPtr dataset, op::Delete remove) override {
    if (!script_->commit_error.ok()) return script_->commit_error;
    CommitRequest request;
    request.destination = dataset;
    ASSIGN_OR_RETURN(Dataset committed,
                     request.Commit(Transaction::New(dataset->version_number(), remove)));
    return std::make_shared<const Dataset>(std::move(committed));
  }

 private:
  std::shared_ptr<Script> script_;
  DatasetPtr dataset_;
};

class RetryTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeTable("t"); }
  // A table of 16 one-row fragments at `name`.
  void MakeTable(const std::string& name) {
    uri_ = dir_.Join(name);
    ASSERT_OK_AND_ASSIGN(Dataset d, write_testing::WriteIdTable(uri_, 16, 1));
    table_ = std::make_shared<const Dataset>(std::move(d));
  }
  std::shared_ptr<Script> NewScript() {
    auto s = std::make_shared<Script>();
    s->uri = uri_;
    s->clock = &clock_;
    return s;
  }
  ConflictRetryEnv Env() { return ConflictRetryEnv{&clock_, std::nullopt}; }

  vantri::testing::TempDir dir_;
  std::string uri_;
  DatasetPtr table_;
  ManualClock clock_;
};

TEST_F(RetryTest, LimitsAndTexts) {
  constexpr int kAlways = 1000;
  const struct {
    const char* name;
    uint32_t retries;
    nanoseconds timeout;
    int conflicts;
    std::vector<nanoseconds> prepare_time;
    const char* error;  // null: success
    size_t attempts;
    size_t waits;
  } cases[] = {
      {"no retries", 0, seconds(30), kAlways, {milliseconds(100)}, "Attempted 0 retries.", 1, 0},
      {"retries used up",
       3,
       seconds(30),
       kAlways,
       {milliseconds(100)},
       "Attempted 3 retries.",
       4,
       3},
      {"zero budget",
       5,
       nanoseconds(0),
       kAlways,
       {milliseconds(100)},
       "Attempted 1 times, but failed on retry_timeout of 0.000 seconds.",
       1,
       0},
      {"conflict after the budget",
       10,
       seconds(30),
       kAlways,
       {seconds(31)},
       "Attempted 1 times, but failed on retry_timeout of 30.000 seconds.",
       1,
       0},
      {"second prepare past the deadline",
       10,
       milliseconds(1500),
       kAlways,
       {milliseconds(100), seconds(5)},
       "Attempted 2 times, but failed on retry_timeout of 1.500 seconds.",
       2,
       1},
      {"two conflicts then success", 10, seconds(30), 2, {milliseconds(100)}, nullptr, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeTable(c.name);
    clock_.sleeps.clear();
    std::shared_ptr<Script> script = NewScript();
    script->conflicts = c.conflicts;
    script->prepare_time = c.prepare_time;
    Result<DatasetPtr> out = RunWithConflictRetries(
        RemoveFirstFragmentJob(script), table_, ConflictRetryConfig{c.retries, c.timeout}, Env());
    EXPECT_EQ(script->prepared_versions.size(), c.attempts);
    ASSERT_EQ(clock_.sleeps.size(), c.waits);
    // The n-th wait is a whole number of slots below 2^(n+1), each slot 110 %
    // of the first attempt's duration.
    const nanoseconds slot = c.prepare_time.front() * 11 / 10;
    for (size_t i = 0; i < clock_.sleeps.size(); ++i) {
      EXPECT_EQ(clock_.sleeps[i].count() % slot.count(), 0) << i;
      EXPECT_LT(clock_.sleeps[i], slot * (int64_t{1} << (i + 2))) << i;
    }
    if (c.error != nullptr) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(testing::KindOf(out.status()), ErrorKind::kTooMuchWriteContention);
      EXPECT_EQ(testing::ErrorText(out.status()), c.error);
      EXPECT_EQ(out.status().ToString().rfind(StrCat("Too many concurrent writers. ", c.error), 0),
                0u)
          << out.status().ToString();
      continue;
    }
    ASSERT_OK(out.status());
    // Each attempt prepared against the newest version, including the
    // concurrent writers' commits; the last committed read at that version.
    EXPECT_EQ(script->prepared_versions, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ((*out)->version_number(), 4u);
    ASSERT_OK_AND_ASSIGN(std::shared_ptr<const Transaction> txn, (*out)->ReadTransaction());
    EXPECT_EQ(txn->read_version, 3u);
    EXPECT_EQ(std::get<op::Delete>(txn->operation).predicate, "job");
    EXPECT_EQ((*out)->fragments().size(), 13u);
    EXPECT_EQ((*out)->fragments().front().id, 3u);
  }
}

TEST_F(RetryTest, WaitPastTheDeadlineEndsTheRunWithoutSleeping) {
  // A seed whose first draw is at least one slot: one slot (11 s) outlasts
  // the 0.5 s left of the budget.
  std::array<uint64_t, 4> seed{0x9E3779B97F4A7C15ull, 2, 3, 4};
  while (Xoshiro256PlusPlus(seed).Uniform(4) == 0) seed[0] += 0x9E3779B97F4A7C15ull;
  std::shared_ptr<Script> script = NewScript();
  script->conflicts = 1000;
  script->prepare_time = {seconds(10)};
  Result<DatasetPtr> out =
      RunWithConflictRetries(RemoveFirstFragmentJob(script), table_,
                             ConflictRetryConfig{5, milliseconds(10500)}, {&clock_, seed});
  EXPECT_EQ(testing::ErrorText(out.status()),
            "Attempted 2 times, but failed on retry_timeout of 10.500 seconds.");
  EXPECT_TRUE(clock_.sleeps.empty());
  EXPECT_EQ(script->prepared_versions.size(), 1u);
}

TEST_F(RetryTest, OtherErrorsAreNotRetried) {
  const Status invalid = Error::InvalidInputMessage("bad predicate");
  const Status hard_conflict = Error::CommitConflict(7, TextError::Box("incompatible"));
  const struct {
    const char* name;
    Status prepare_error;
    Status prepare_error_on_attempt2;
    Status commit_error;
    int conflicts;
    Status expected;
    size_t attempts;
  } cases[] = {
      {"prepare error", invalid, Status::OK(), Status::OK(), 0, invalid, 1},
      {"non-retryable commit conflict", Status::OK(), Status::OK(), hard_conflict, 0, hard_conflict,
       1},
      {"prepare error after a retry", Status::OK(), invalid, Status::OK(), 1, invalid, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Script> script = NewScript();
    script->prepare_error = c.prepare_error;
    script->prepare_error_on_attempt2 = c.prepare_error_on_attempt2;
    script->commit_error = c.commit_error;
    script->conflicts = c.conflicts;
    Result<DatasetPtr> out = RunWithConflictRetries(RemoveFirstFragmentJob(script), table_,
                                                    ConflictRetryConfig{}, Env());
    ASSERT_FALSE(out.ok());
    // The very same error object comes back.
    EXPECT_EQ(out.status().shared_error(), c.expected.shared_error());
    EXPECT_EQ(script->prepared_versions.size(), c.attempts);
  }
}

TEST_F(RetryTest, RealClockRetriesARealConflict) {
  std::shared_ptr<Script> script = NewScript();
  script->clock = nullptr;
  script->conflicts = 1;
  ASSERT_OK_AND_ASSIGN(DatasetPtr out, RunWithConflictRetries(RemoveFirstFragmentJob(script),
                                                              table_, ConflictRetryConfig{}));
  EXPECT_EQ(script->prepared_versions, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(out->version_number(), 3u);
  // The given handle still shows the version the run started from.
  EXPECT_EQ(table_->version_number(), 1u);
}

}  // namespace
}  // namespace vantri::quarn
