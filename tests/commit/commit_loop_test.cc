// The commit loop against an in-memory table: races between writers, rebased
// deletions, conflicts, retries, restore and the automatic cleanup.
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "engine/core/deletion_vector.h"
#include "engine/dataset/commit.h"
#include "engine/table/deletion_file.h"
#include "tests/commit/commit_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using commit_testing::ErrorText;
using commit_testing::KindOf;
using commit_testing::MakeFragment;
using commit_testing::TwoFieldSchema;

// The tables a test opens commit with `hooks_`, none unless the test sets them.
class CommitLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = ObjectStore::Memory();
    handler_ = std::make_shared<ConditionalPutCommitHandler>();
  }

  // Creates version 1 with `fragments` and `config`, and opens it.
  CommitTable Create(std::vector<Fragment> fragments,
                     std::map<std::string, std::string> config = {}) {
    op::Overwrite overwrite;
    overwrite.fragments = std::move(fragments);
    overwrite.schema = TwoFieldSchema();
    if (!config.empty()) overwrite.config_upsert_values = config;
    Result<CommitResult> created =
        CommitNewDataset(store_, handler_, base_, Transaction::New(0, overwrite), {},
                         ManifestNamingScheme::kV2, QuarnCache::NoCache());
    EXPECT_OK(created.status());
    return Open();
  }
  CommitTable Open() {
    Result<CommitTable> table =
        CommitTable::OpenLatest(store_, base_, handler_, QuarnCache::WithCapacity(1 << 24),
                                QuarnCache::WithCapacity(1 << 24));
    EXPECT_OK(table.status());
    table->hooks = hooks_;
    return std::move(table).value();
  }
  Result<CommitResult> Commit(const CommitTable& table, Operation operation,
                              CommitConfig config = {},
                              std::shared_ptr<const RowAddrTreeMap> affected = nullptr) {
    return CommitTransaction(table, Transaction::New(table.version(), std::move(operation)), {},
                             config, ManifestNamingScheme::kV2, std::move(affected));
  }
  // A deletion file of `fragment_id` holding `offsets`, written at `version`.
  Fragment WithDeletions(Fragment fragment, uint64_t version, std::vector<uint32_t> offsets) {
    Result<std::optional<DeletionFile>> file =
        WriteDeletionFile(base_, fragment.id, version,
                          DeletionVector::FromBitmap(Bitmap::FromValues(offsets)), *store_);
    EXPECT_OK(file.status());
    fragment.deletion_file = **file;
    return fragment;
  }

  std::shared_ptr<ObjectStore> store_;
  std::shared_ptr<ConditionalPutCommitHandler> handler_;
  std::shared_ptr<CommitHooks> hooks_ = std::make_shared<CommitHooks>();
  ObjectPath base_ = ObjectPath::FromLoose("table");
};

TEST_F(CommitLoopTest, ConcurrentAppendsAllLand) {
  constexpr int kThreads = 8;
  constexpr int kCommits = 20;
  CommitTable start = Create({});
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::string> errors;
  std::set<uint64_t> versions;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CommitTable table = start;
      for (int i = 0; i < kCommits; ++i) {
        // The row count names the writer and its commit, to find it again.
        Fragment fragment = MakeFragment(0, 1000 * (t + 1) + i);
        Result<CommitResult> result = Commit(table, op::Append{{fragment}}, CommitConfig{200});
        std::lock_guard<std::mutex> lock(mu);
        if (!result.ok()) {
          errors.push_back(result.status().ToString());
          return;
        }
        versions.insert(result->manifest->version);
        table = table.WithManifest(result->manifest, result->location);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  ASSERT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(versions.size(), static_cast<size_t>(kThreads * kCommits));

  CommitTable latest = Open();
  EXPECT_EQ(latest.version(), 1u + kThreads * kCommits);
  std::set<uint64_t> rows, ids;
  for (const Fragment& f : *latest.manifest->fragments) {
    rows.insert(*f.physical_rows);
    ids.insert(f.id);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kCommits));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kCommits; ++i) EXPECT_EQ(rows.count(1000 * (t + 1) + i), 1u);
  }
  // Every version names its own transaction file.
  ASSERT_OK_AND_ASSIGN(NewerTransactions all, LoadNewerTransactions(start));
  EXPECT_EQ(all.transactions.size(), static_cast<size_t>(kThreads * kCommits));
}

TEST_F(CommitLoopTest, ConcurrentDeletesMergeIntoOneDeletionFile) {
  CommitTable v1 = Create({MakeFragment(0, 10)});
  const Fragment& original = (*v1.manifest->fragments)[0];

  // Writer A deletes rows 1 and 2 and commits first.
  Fragment a = WithDeletions(original, 1, {1, 2});
  auto rows_a = std::make_shared<RowAddrTreeMap>();
  rows_a->InsertFragment(0, Bitmap::Of({1, 2}));
  ASSERT_OK(Commit(v1, op::Delete{{a}, {}, "a"}, {}, rows_a).status());

  // Writer B read version 1 too and deletes rows 5 and 7.
  Fragment b = WithDeletions(original, 1, {5, 7});
  auto rows_b = std::make_shared<RowAddrTreeMap>();
  rows_b->InsertFragment(0, Bitmap::Of({5, 7}));
  ASSERT_OK_AND_ASSIGN(CommitResult result, Commit(v1, op::Delete{{b}, {}, "b"}, {}, rows_b));
  EXPECT_EQ(result.manifest->version, 3u);
  const Fragment& merged = (*result.manifest->fragments)[0];
  ASSERT_TRUE(merged.deletion_file.has_value());
  EXPECT_EQ(merged.deletion_file->read_version, 2u);
  ASSERT_OK_AND_ASSIGN(DeletionVector vector,
                       ReadDeletionFile(0, *merged.deletion_file, *store_, base_));
  EXPECT_EQ(vector.ToSortedVector(), (std::vector<uint32_t>{1, 2, 5, 7}));
  ASSERT_OK_AND_ASSIGN(NewerTransactions newer, LoadNewerTransactions(v1));
  EXPECT_EQ(newer.transactions.back().second->read_version, 2u);

  // A third writer at version 1 deleting row 2 again meets a retryable conflict
  // naming the row's address, and writes nothing.
  Fragment c = WithDeletions(original, 1, {2});
  auto rows_c = std::make_shared<RowAddrTreeMap>();
  rows_c->InsertFragment(0, Bitmap::Of({2}));
  Result<CommitResult> conflict = Commit(v1, op::Delete{{c}, {}, "c"}, {}, rows_c);
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(KindOf(conflict.status()), ErrorKind::kRetryableCommitConflict);
  EXPECT_THAT(ErrorText(conflict.status()), ::testing::HasSubstr("at addresses [2]"));
  // Without the rows it cannot merge at all.
  Result<CommitResult> blind = Commit(v1, op::Delete{{c}, {}, "c"});
  EXPECT_EQ(KindOf(blind.status()), ErrorKind::kRetryableCommitConflict);
}

TEST_F(CommitLoopTest, ConcurrentDeleteOfEveryRowRemovesTheFragment) {
  CommitTable v1 = Create({MakeFragment(0, 4), MakeFragment(0, 3)});
  const Fragment original = (*v1.manifest->fragments)[0];
  auto rows_a = std::make_shared<RowAddrTreeMap>();
  rows_a->InsertFragment(0, Bitmap::Of({0, 1}));
  ASSERT_OK(
      Commit(v1, op::Delete{{WithDeletions(original, 1, {0, 1})}, {}, "a"}, {}, rows_a).status());
  auto rows_b = std::make_shared<RowAddrTreeMap>();
  rows_b->InsertFragment(0, Bitmap::Of({2, 3}));
  ASSERT_OK_AND_ASSIGN(
      CommitResult result,
      Commit(v1, op::Delete{{WithDeletions(original, 1, {2, 3})}, {}, "b"}, {}, rows_b));
  ASSERT_EQ(result.manifest->fragments->size(), 1u);
  EXPECT_EQ((*result.manifest->fragments)[0].id, 1u);
}

TEST_F(CommitLoopTest, OverwriteAgainstConcurrentAppend) {
  CommitTable v1 = Create({MakeFragment(0, 5)});
  ASSERT_OK(Commit(v1, op::Append{{MakeFragment(0, 6)}}).status());
  // An Append committed after an Overwrite's read version is compatible: the
  // overwrite lands on top.
  op::Overwrite overwrite{{MakeFragment(0, 1)}, TwoFieldSchema(), std::nullopt, std::nullopt};
  ASSERT_OK_AND_ASSIGN(CommitResult over, Commit(v1, overwrite));
  EXPECT_EQ(over.manifest->version, 3u);
  EXPECT_EQ(over.manifest->fragments->size(), 1u);
  // An Append prepared before that Overwrite is refused for good.
  Result<CommitResult> append = Commit(v1, op::Append{{MakeFragment(0, 7)}});
  ASSERT_FALSE(append.ok());
  EXPECT_EQ(KindOf(append.status()), ErrorKind::kCommitConflict);
  EXPECT_EQ(ErrorText(append.status()),
            "This Append transaction is incompatible with concurrent transaction Overwrite at "
            "version 3.");
  // A strict overwrite (no retries) is committed as prepared and so loses.
  Result<CommitResult> strict = Commit(v1, overwrite, CommitConfig{0});
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(ErrorText(strict.status()), "Failed to commit the transaction after 0 retries.");
}

TEST_F(CommitLoopTest, LostRacesAreRetriedThenReported) {
  if (!kCommitTestHooks) {
    GTEST_SKIP() << "race hooks are compiled out of release builds";
  }
  CommitTable v1 = Create({});
  // Before each attempt commits, another writer takes the version.
  std::atomic<int> attempts{0};
  hooks_->before_commit_for_test = [&](uint32_t) {
    ++attempts;
    CommitTable latest = Open();
    latest.hooks = std::make_shared<const CommitHooks>();
    Result<CommitResult> r = CommitTransaction(
        latest, Transaction::New(latest.version(), op::Append{{MakeFragment(0, 1)}}), {}, {},
        ManifestNamingScheme::kV2, nullptr);
    EXPECT_OK(r.status());
  };
  Result<CommitResult> result = Commit(v1, op::Append{{MakeFragment(0, 2)}}, CommitConfig{3});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(attempts.load(), 3);
  EXPECT_EQ(KindOf(result.status()), ErrorKind::kCommitConflict);
  EXPECT_EQ(ErrorText(result.status()), "Failed to commit the transaction after 3 retries.");
  // Each attempt left its transaction file behind; the table holds the rivals only.
  EXPECT_EQ(Open().version(), 4u);
}

TEST_F(CommitLoopTest, SkippedTransactionFileAndRestore) {
  CommitTable v1 = Create({MakeFragment(0, 5)});
  ManifestBuildOptions skip;
  skip.skip_transaction_file = true;
  ASSERT_OK_AND_ASSIGN(CommitResult v2,
                       CommitTransaction(v1, Transaction::New(1, op::Append{{MakeFragment(0, 6)}}),
                                         skip, {}, ManifestNamingScheme::kV2, nullptr));
  EXPECT_EQ(v2.manifest->transaction_file.value_or(""), "");
  EXPECT_NE(v2.manifest->writer_feature_flags & kFlagNoTransactionFile, 0u);

  // Restore version 1: its fragments come back, the fragment ids handed out
  // since are not reused.
  CommitTable at2 = Open();
  ASSERT_OK_AND_ASSIGN(CommitResult v3, Commit(at2, op::Restore{1}));
  EXPECT_EQ(v3.manifest->version, 3u);
  EXPECT_EQ(v3.manifest->fragments->size(), 1u);
  EXPECT_EQ(v3.manifest->max_fragment_id, std::optional<uint32_t>(1));
  ASSERT_OK_AND_ASSIGN(CommitResult v4, Commit(Open(), op::Append{{MakeFragment(0, 1)}}));
  EXPECT_EQ(v4.manifest->fragments->back().id, 2u);
}

TEST_F(CommitLoopTest, NewDatasetTwiceIsRefused) {
  Create({});
  Result<CommitResult> again = CommitNewDataset(
      store_, handler_, base_,
      Transaction::New(0, op::Overwrite{{}, TwoFieldSchema(), std::nullopt, std::nullopt}), {},
      ManifestNamingScheme::kV2, QuarnCache::NoCache());
  EXPECT_EQ(KindOf(again.status()), ErrorKind::kDatasetAlreadyExists);
}

TEST_F(CommitLoopTest, DetachedVersions) {
  CommitTable v1 = Create({MakeFragment(0, 5)});
  ASSERT_OK_AND_ASSIGN(
      CommitResult detached,
      CommitDetachedVersion(v1, Transaction::New(1, op::Append{{MakeFragment(0, 1)}}), {},
                            CommitConfig{}));
  EXPECT_TRUE(IsDetachedVersion(detached.manifest->version));
  EXPECT_EQ(detached.location.path.Filename().substr(0, 1), "d");
  EXPECT_EQ(detached.manifest->fragments->size(), 2u);
  // The line of versions is untouched.
  EXPECT_EQ(Open().version(), 1u);
  Result<CommitResult> none =
      CommitDetachedVersion(v1, Transaction::New(1, op::Append{}), {}, CommitConfig{0});
  EXPECT_EQ(ErrorText(none.status()), "Failed find unused random u64 after 0 retries.");
}

TEST_F(CommitLoopTest, AutoCleanupRunsAtTheIntervalWithoutFailingTheCommit) {
  std::vector<std::pair<uint64_t, AutoCleanupPolicy>> calls;
  hooks_->cleanup = [&](const CommitTable& table, const AutoCleanupPolicy& policy) -> Status {
    calls.emplace_back(table.version(), policy);
    return Error::Cleanup("tagged version in the way");
  };
  // The defaults a created table gets: every 20 versions, older than 14 days.
  CommitTable table = Create({}, {{std::string(kAutoCleanupInterval), "20"},
                                  {std::string(kAutoCleanupOlderThan), "14days"}});
  for (int i = 0; i < 19; ++i) {
    ASSERT_OK_AND_ASSIGN(CommitResult r, Commit(table, op::Append{{MakeFragment(0, 1)}}));
    table = table.WithManifest(r.manifest, r.location);
  }
  EXPECT_EQ(table.version(), 20u);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0].second.before_timestamp.has_value());
  const auto age = std::chrono::system_clock::now() - *calls[0].second.before_timestamp;
  EXPECT_NEAR(std::chrono::duration_cast<std::chrono::hours>(age).count(), 14 * 24, 1);
  EXPECT_FALSE(calls[0].second.before_version.has_value());
  EXPECT_TRUE(calls[0].second.error_if_tagged_old_versions);
  // Skipping cleanup skips the hook.
  ASSERT_OK(Commit(table, op::Append{{MakeFragment(0, 1)}}, CommitConfig{20, true}).status());
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(CommitLoopTest, AutoCleanupPolicyFromConfiguration) {
  CommitTable table = Create({});
  for (int i = 0; i < 9; ++i) {
    ASSERT_OK_AND_ASSIGN(CommitResult r,
                         Commit(table, op::Append{{MakeFragment(0, 1)}}, CommitConfig{20, true}));
    table = table.WithManifest(r.manifest, r.location);
  }
  struct Case {
    std::map<std::string, std::string> config;
    uint64_t version;
    std::optional<uint64_t> before_version;  // nullopt: no cleanup due
    std::string error;
  };
  const std::string kI(kAutoCleanupInterval), kR(kAutoCleanupRetainVersions);
  const std::vector<Case> cases = {
      {{}, 10, std::nullopt, ""},
      {{{kR, "3"}}, 10, std::nullopt, ""},
      {{{kI, "0"}, {kR, "3"}}, 10, 8, ""},
      {{{kI, "+5"}, {kR, "10"}}, 10, 1, ""},
      {{{kI, "20"}}, 41, std::nullopt, ""},
      {{{kI, "-1"}},
       10,
       std::nullopt,
       "Error encountered while parsing quarn.auto_cleanup.interval as u64: invalid digit found "
       "in string"},
      {{{kI, ""}},
       10,
       std::nullopt,
       "Error encountered while parsing quarn.auto_cleanup.interval as u64: cannot parse integer "
       "from empty string"},
      {{{kI, "1"}, {kR, "x"}},
       10,
       std::nullopt,
       "Error encountered while parsing quarn.auto_cleanup.retain_versions as u64: invalid digit "
       "found in string"},
  };
  for (const Case& c : cases) {
    Manifest m = *table.manifest;
    m.config = c.config;
    m.version = c.version;
    Result<std::optional<AutoCleanupPolicy>> policy = AutoCleanupPolicyFor(table, m);
    if (!c.error.empty()) {
      ASSERT_FALSE(policy.ok());
      EXPECT_EQ(KindOf(policy.status()), ErrorKind::kCleanup);
      EXPECT_EQ(ErrorText(policy.status()), c.error);
      continue;
    }
    ASSERT_OK(policy.status());
    if (!c.before_version.has_value()) {
      EXPECT_EQ(policy->has_value() && (*policy)->before_version.has_value(), false);
      continue;
    }
    ASSERT_TRUE(policy->has_value());
    EXPECT_EQ((*policy)->before_version, c.before_version);
  }
  EXPECT_EQ(ParseHumanDuration("1h 30m").value(), std::chrono::minutes(90));
  EXPECT_EQ(ParseHumanDuration("14days").value(), std::chrono::hours(14 * 24));
  EXPECT_FALSE(ParseHumanDuration("fortnight").ok());
  EXPECT_FALSE(ParseHumanDuration("").ok());
}

}  // namespace
}  // namespace vantri::quarn
