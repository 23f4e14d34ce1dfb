// The transactions other writers committed after the version a dataset handle
// shows, as a stream, and the handle at the newest of those versions.
//
// A writer prepared its transaction against its handle's version; before its
// commit can succeed it must check it against every transaction committed
// since, and rebase onto the newest version. The stream finds the newer
// versions from one newest-first listing of the table's manifests (stopping
// at the first version that is not newer), loads each manifest and then each
// transaction through the session's metadata cache ("manifest/{v}[/{e_tag}]",
// "txn/{v}"), and hands the newest manifest over to `latest_dataset`.
//
// Thread safety: the stream is pulled by one consumer at a time; its loads run
// on the I/O pool (inline when the consumer is itself an I/O pool thread).
// `latest_dataset` may be waited on from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "engine/core/cache.h"
#include "engine/dataset/dataset.h"
#include "engine/dataset/transaction.h"
#include "engine/table/manifest.h"
#include "engine/table/naming.h"
#include "lib/base/future.h"
#include "lib/base/status.h"
#include "lib/base/stream.h"

namespace vantri::quarn {

// One newer version and the transaction that produced it.
struct VersionedTransaction {
  uint64_t version = 0;
  std::shared_ptr<const Transaction> transaction;
};

// The newest newer manifest, handed from the stream to `LatestDataset`; none
// when the stream closed without one.
using NewestManifest = std::optional<std::pair<std::shared_ptr<const Manifest>, ManifestLocation>>;

// The handle at the newest version the stream found.
class LatestDataset {
 public:
  LatestDataset(Future<NewestManifest> channel, Dataset given)
      : channel_(std::move(channel)), given_(std::move(given)) {}

  // The handle checked out at the newest newer manifest; a copy of the given
  // handle when the stream closed without one (no newer version, or the
  // newest manifest failed to load). Completes once the stream has loaded the
  // newest manifest or has been dropped: waiting on the thread that pulls
  // the stream, before either, never returns. REQUIRES: called once.
  Result<Dataset> Get();

 private:
  Future<NewestManifest> channel_;
  Dataset given_;
};

struct DatasetNewerTransactions {
  // One item per version newer than the handle's, in the order the loads
  // finish (no version order). A failed load (listing, manifest, transaction,
  // or Internal "Dataset version {} does not have a transaction file") is an
  // item of its own; the stream goes on with the other versions.
  std::unique_ptr<Stream<VersionedTransaction>> transactions;
  LatestDataset latest_dataset;
};

// What the stream reads one table through; lets the dataset handle and the
// commit loop's table share one loader.
struct NewerTransactionsSource {
  // Versions up to this one are not newer.
  uint64_t read_version = 0;
  // Manifests ("manifest/{v}[/{e_tag}]") and transactions ("txn/{v}").
  QuarnCache metadata_cache = QuarnCache::NoCache();
  // Reads the manifest at a listed location; called on a cache miss only.
  std::function<Result<std::shared_ptr<const Manifest>>(const ManifestLocation& location)>
      load_manifest;
  // Reads the transaction of the version `manifest` describes; null when the
  // version has none. Called on a cache miss only.
  std::function<Result<std::shared_ptr<const Transaction>>(std::shared_ptr<const Manifest> manifest,
                                                           ManifestLocation location)>
      read_transaction;
};

// The stream of a source, and the channel its newest manifest is handed over
// on (closed without a value as `LatestDataset` describes).
struct NewerTransactionsStream {
  std::unique_ptr<Stream<VersionedTransaction>> transactions;
  Future<NewestManifest> newest;
};

// The newer transactions of `source` over a newest-first `listing` of the
// table's manifest locations, `stage_limit` (at least 1) loads in flight per
// stage. Items as `DatasetNewerTransactions::transactions`.
NewerTransactionsStream StreamNewerTransactions(NewerTransactionsSource source,
                                                std::unique_ptr<Stream<ManifestLocation>> listing,
                                                size_t stage_limit);

// Loads in flight per stage for a store of I/O parallelism `io_parallelism`:
// half of it, rounded down, and at least one.
size_t NewerTransactionsStageLimit(uint64_t io_parallelism);

// The newer transactions of `dataset`'s version. Nothing is listed or read
// before the stream is first pulled. Fails only when the store's I/O
// parallelism cannot be told.
Result<DatasetNewerTransactions> LoadNewerTransactions(std::shared_ptr<const Dataset> dataset);

// As above over a given newest-first `listing` of the table's manifest
// locations and a given stage limit (at least 1).
DatasetNewerTransactions LoadNewerTransactionsFrom(
    std::shared_ptr<const Dataset> dataset, std::unique_ptr<Stream<ManifestLocation>> listing,
    size_t stage_limit);

}  // namespace vantri::quarn
