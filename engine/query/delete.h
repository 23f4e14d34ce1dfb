// Delete by predicate: removes the rows of a table that match an SQL
// predicate, as a new version. Data files are never rewritten: each fragment
// losing rows gets a new deletion file, a fragment losing all of them is
// dropped, and a Delete transaction records the change. The job runs through
// the retry executor: when another writer commits a conflicting change first,
// the whole delete is prepared again against the latest version, so it
// deletes exactly the rows that still match.
//
// Thread safety: a job copy belongs to one attempt; the dataset handles it
// holds are shared read-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/row_addr.h"
#include "engine/dataset/dataset.h"
#include "engine/dataset/retry.h"
#include "engine/table/manifest.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// What one attempt of a delete prepared.
struct PredicateDeletion {
  // The deleted row addresses; absent when the predicate is the constant true.
  std::optional<RowAddrTreeMap> affected_rows;
  // Fragments that keep some rows, each with its new deletion file.
  std::vector<Fragment> updated_fragments;
  // Fragments all of whose rows are now deleted.
  std::vector<uint64_t> deleted_fragment_ids;
};

using DatasetHandle = std::shared_ptr<const Dataset>;

class PredicateDeleteJob final : public ConflictRetryJob<PredicateDeletion, DatasetHandle> {
 public:
  PredicateDeleteJob(DatasetHandle dataset, std::string predicate)
      : dataset_(std::move(dataset)), predicate_(std::move(predicate)) {}

  std::unique_ptr<ConflictRetryJob> Copy() const override;
  void UseDataset(DatasetHandle dataset) override { dataset_ = std::move(dataset); }
  // Plans the predicate against the bound version's schema (its error is
  // returned unchanged). A predicate that plans to the constant false deletes
  // nothing and the constant true every fragment, both without scanning or
  // writing; any other (a NULL constant included) scans for the matching rows
  // and writes one deletion file per touched fragment.
  Result<PredicateDeletion> Prepare() override;
  // Commits a Delete read at `dataset`'s version carrying the predicate text
  // as given; yields the table at the new version.
  Result<DatasetHandle> Commit(DatasetHandle dataset, PredicateDeletion deletion) override;

 private:
  DatasetHandle dataset_;
  std::string predicate_;
};

// One delete request with its retry limits.
struct DeleteBuilder {
  DeleteBuilder(DatasetHandle dataset, std::string predicate)
      : dataset(std::move(dataset)), predicate(std::move(predicate)) {}

  DatasetHandle dataset;
  std::string predicate;
  uint32_t conflict_retries = kDefaultConflictRetries;
  std::chrono::nanoseconds retry_timeout = kDefaultRetryTimeout;

  // Runs the delete through the retry executor; yields the table at the
  // committed version. A predicate matching no row still commits a version.
  Result<DatasetHandle> Execute(const ConflictRetryEnv& env = {}) const;
};

// Deletes the rows of `dataset` matching `predicate` and moves the handle to
// the new version; on error the handle is unchanged.
Status DeleteRows(Dataset& dataset, std::string_view predicate);

}  // namespace vantri::quarn
