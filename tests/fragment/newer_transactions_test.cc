// The newer-transactions stream over a table of eight versions.
#include "engine/dataset/newer_transactions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "engine/core/error.h"
#include "engine/table/commit.h"
#include "lib/base/stream_util.h"
#include "tests/fragment/fragment_test_util.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using fragment_testing::TableFixture;

// Counts the locations pulled from the listing it wraps.
class CountingListing final : public Stream<ManifestLocation> {
 public:
  CountingListing(std::vector<ManifestLocation> items, size_t* pulled)
      : inner_(MakeVectorStream(std::move(items))), pulled_(pulled) {}
  std::optional<Result<ManifestLocation>> Next() override {
    std::optional<Result<ManifestLocation>> item = inner_->Next();
    if (item.has_value()) ++*pulled_;
    return item;
  }

 private:
  std::unique_ptr<Stream<ManifestLocation>> inner_;
  size_t* pulled_;
};

class NewerTransactionsTest : public TableFixture {
 protected:
  // Versions 1 (create) to 8 (seven deletes of one row each).
  void SetUp() override {
    ASSERT_OK(Create(10, 10, /*stable_row_ids=*/false));
    for (uint32_t row = 0; row < 7; ++row) ASSERT_OK(DeleteRows({{0, {row}}}));
    ASSERT_EQ(dataset()->version_number(), 8u);
  }

  std::shared_ptr<const Dataset> At(uint64_t version) const {
    Result<Dataset> checked_out = dataset()->CheckoutVersion(version);
    EXPECT_TRUE(checked_out.ok()) << checked_out.status().ToString();
    return std::make_shared<const Dataset>(std::move(checked_out).value());
  }

  // The table's manifest locations, newest first.
  std::vector<ManifestLocation> Listing() const {
    std::vector<ManifestLocation> out;
    auto listing = dataset()->commit_handler()->ManifestLocations(
        dataset()->base(), *dataset()->object_store(), /*descending=*/true);
    while (auto item = listing->Next()) {
      EXPECT_TRUE(item->ok());
      if (item->ok()) out.push_back(**item);
    }
    return out;
  }

  // Drains the stream: the versions of the pairs, sorted, and the errors.
  static std::pair<std::vector<uint64_t>, std::vector<Status>> Drain(
      Stream<VersionedTransaction>& stream) {
    std::vector<uint64_t> versions;
    std::vector<Status> errors;
    while (auto item = stream.Next()) {
      if (!item->ok()) {
        errors.push_back(item->status());
        continue;
      }
      EXPECT_NE((*item)->transaction, nullptr);
      versions.push_back((*item)->version);
    }
    std::sort(versions.begin(), versions.end());
    return {versions, errors};
  }
};

TEST_F(NewerTransactionsTest, YieldsEveryNewerVersionAndTheLatestDataset) {
  ASSERT_OK_AND_ASSIGN(DatasetNewerTransactions newer, LoadNewerTransactions(At(5)));
  auto [versions, errors] = Drain(*newer.transactions);
  EXPECT_EQ(versions, (std::vector<uint64_t>{6, 7, 8}));
  EXPECT_TRUE(errors.empty());
  newer.transactions.reset();
  ASSERT_OK_AND_ASSIGN(Dataset latest, newer.latest_dataset.Get());
  EXPECT_EQ(latest.version_number(), 8u);
}

TEST_F(NewerTransactionsTest, NothingNewerGivesTheHandleBackOnceDropped) {
  ASSERT_OK_AND_ASSIGN(DatasetNewerTransactions newer, LoadNewerTransactions(dataset()));
  auto [versions, errors] = Drain(*newer.transactions);
  EXPECT_TRUE(versions.empty());
  EXPECT_TRUE(errors.empty());
  newer.transactions.reset();
  ASSERT_OK_AND_ASSIGN(Dataset latest, newer.latest_dataset.Get());
  EXPECT_EQ(latest.version_number(), 8u);
}

TEST_F(NewerTransactionsTest, ListingIsCutOffAtTheReadVersion) {
  size_t pulled = 0;
  DatasetNewerTransactions newer = LoadNewerTransactionsFrom(
      At(5), std::make_unique<CountingListing>(Listing(), &pulled), /*stage_limit=*/2);
  EXPECT_EQ(pulled, 0u);  // nothing before the first pull
  auto [versions, errors] = Drain(*newer.transactions);
  EXPECT_EQ(versions, (std::vector<uint64_t>{6, 7, 8}));
  EXPECT_EQ(pulled, 4u);  // 8, 7, 6 and the 5 that ends the listing
}

TEST_F(NewerTransactionsTest, SecondStreamIsServedFromTheCache) {
  {
    ASSERT_OK_AND_ASSIGN(DatasetNewerTransactions first, LoadNewerTransactions(At(5)));
    Drain(*first.transactions);
  }
  // Same versions and entity tags, but no file behind any location: only the
  // session cache can answer.
  std::vector<ManifestLocation> listing = Listing();
  for (ManifestLocation& location : listing) {
    location.path = dataset()->base().Child("_versions").Child("missing.manifest");
  }
  size_t pulled = 0;
  DatasetNewerTransactions second =
      LoadNewerTransactionsFrom(At(5), std::make_unique<CountingListing>(listing, &pulled), 4);
  auto [versions, errors] = Drain(*second.transactions);
  EXPECT_EQ(versions, (std::vector<uint64_t>{6, 7, 8}));
  EXPECT_TRUE(errors.empty());
}

TEST_F(NewerTransactionsTest, FailedNewestManifestIsAnItemAndClosesTheChannel) {
  std::vector<ManifestLocation> listing = Listing();
  ManifestLocation missing = listing.front();
  missing.version = 9;
  missing.e_tag = std::nullopt;
  missing.path = dataset()->base().Child("_versions").Child("missing.manifest");
  listing.insert(listing.begin(), missing);
  size_t pulled = 0;
  DatasetNewerTransactions newer =
      LoadNewerTransactionsFrom(At(6), std::make_unique<CountingListing>(listing, &pulled), 1);
  auto [versions, errors] = Drain(*newer.transactions);
  EXPECT_EQ(versions, (std::vector<uint64_t>{7, 8}));
  EXPECT_EQ(errors.size(), 1u);
  ASSERT_OK_AND_ASSIGN(Dataset latest, newer.latest_dataset.Get());
  EXPECT_EQ(latest.version_number(), 6u);
}

TEST(NewerTransactionsStageLimitTest, HalfTheParallelismAtLeastOne) {
  const std::vector<std::pair<uint64_t, size_t>> cases = {{8, 4}, {9, 4}, {2, 1}, {1, 1}, {0, 1}};
  for (const auto& [parallelism, limit] : cases) {
    EXPECT_EQ(NewerTransactionsStageLimit(parallelism), limit) << parallelism;
  }
}

}  // namespace
}  // namespace vantri::quarn
