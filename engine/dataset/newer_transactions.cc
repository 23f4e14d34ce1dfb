#include "engine/dataset/newer_transactions.h"

#include <algorithm>
#include <string>
#include <utility>

#include "engine/core/cache_keys.h"
#include "engine/core/error.h"
#include "engine/table/commit.h"
#include "lib/base/executor.h"
#include "lib/base/parallel.h"
#include "lib/base/strings.h"

namespace vantri::quarn {
namespace newer_transactions_detail {

using Sender = std::shared_ptr<Promise<NewestManifest>>;

// A listed location on its way to stage 1; the first one carries the sender.
struct PendingLocation {
  ManifestLocation location;
  Sender sender;
};

struct LoadedManifest {
  std::shared_ptr<const Manifest> manifest;
  ManifestLocation location;
};

// The listing up to (not including) the first location that is not newer
// than the read version; no location is pulled after that one.
class CutOffStream final : public Stream<PendingLocation> {
 public:
  CutOffStream(std::unique_ptr<Stream<ManifestLocation>> listing, uint64_t read_version,
               Sender sender)
      : listing_(std::move(listing)), read_version_(read_version), sender_(std::move(sender)) {}
  ~CutOffStream() override {
    // Dropped before any location took the sender: close without a value.
    if (sender_ != nullptr) sender_->Set(NewestManifest());
  }

  std::optional<Result<PendingLocation>> Next() override {
    if (done_) return std::nullopt;
    std::optional<Result<ManifestLocation>> item = listing_->Next();
    if (!item.has_value()) {
      Finish();
      return std::nullopt;
    }
    if (!item->ok()) return Result<PendingLocation>(item->status());
    if ((*item)->version <= read_version_) {
      Finish();
      return std::nullopt;
    }
    return Result<PendingLocation>(PendingLocation{std::move(**item), std::move(sender_)});
  }

 private:
  void Finish() {
    done_ = true;
    listing_.reset();
    if (sender_ != nullptr) {
      sender_->Set(NewestManifest());
      sender_.reset();
    }
  }

  std::unique_ptr<Stream<ManifestLocation>> listing_;
  const uint64_t read_version_;
  Sender sender_;
  bool done_ = false;
};

// Maps one item at a time on the calling thread: used when the consumer is an
// I/O pool thread, which must not wait on its own pool.
template <typename T, typename U, typename F>
class InlineMap final : public Stream<U> {
 public:
  InlineMap(std::unique_ptr<Stream<T>> input, F fn)
      : input_(std::move(input)), fn_(std::move(fn)) {}
  std::optional<Result<U>> Next() override {
    std::optional<Result<T>> item = input_->Next();
    if (!item.has_value()) return std::nullopt;
    if (!item->ok()) return Result<U>(item->status());
    return Result<U>(fn_(std::move(*item).value()));
  }

 private:
  std::unique_ptr<Stream<T>> input_;
  F fn_;
};

template <typename T, typename U, typename F>
std::unique_ptr<Stream<U>> MapStage(std::unique_ptr<Stream<T>> input, F fn, size_t limit) {
  if (IoPool().IsCurrent()) {
    return std::make_unique<InlineMap<T, U, F>>(std::move(input), std::move(fn));
  }
  return UnorderedParallelMap<T, F, U>(IoPool(), std::move(input), std::move(fn), limit);
}

Result<LoadedManifest> LoadManifest(const NewerTransactionsSource& source,
                                    PendingLocation pending) {
  const ManifestLocation& location = pending.location;
  const std::string key = ManifestKeyText(
      location.version,
      location.e_tag.has_value() ? std::optional<std::string_view>(*location.e_tag) : std::nullopt);
  std::shared_ptr<const Manifest> manifest = source.metadata_cache.Get<Manifest>(key);
  if (manifest == nullptr) {
    Result<std::shared_ptr<const Manifest>> loaded = source.load_manifest(location);
    if (!loaded.ok()) {
      if (pending.sender != nullptr) pending.sender->Set(NewestManifest());
      return loaded.status();
    }
    manifest = std::move(loaded).value();
    source.metadata_cache.Insert<Manifest>(key, manifest);
  }
  if (pending.sender != nullptr) pending.sender->Set(NewestManifest(std::pair(manifest, location)));
  return LoadedManifest{std::move(manifest), std::move(pending.location)};
}

Result<VersionedTransaction> LoadTransaction(const NewerTransactionsSource& source,
                                             LoadedManifest loaded) {
  const uint64_t version = loaded.manifest->version;
  const std::string key = TransactionKeyText(version);
  std::shared_ptr<const Transaction> transaction = source.metadata_cache.Get<Transaction>(key);
  if (transaction == nullptr) {
    ASSIGN_OR_RETURN(transaction, source.read_transaction(std::move(loaded.manifest),
                                                          std::move(loaded.location)));
    if (transaction == nullptr) {
      return Error::Internal(
          StrFormat("Dataset version {} does not have a transaction file", version));
    }
    source.metadata_cache.Insert<Transaction>(key, transaction);
  }
  return VersionedTransaction{version, std::move(transaction)};
}

}  // namespace newer_transactions_detail

Result<Dataset> LatestDataset::Get() {
  Result<NewestManifest> received = channel_.Get();
  // A broken channel (its stream gone without a word) is a closed one.
  if (!received.ok() || !received->has_value()) return given_;
  auto& [manifest, location] = **received;
  return Dataset::CheckoutManifest(given_.object_store(), given_.base(), given_.uri(),
                                   std::move(manifest), std::move(location), given_.session(),
                                   given_.commit_handler(), given_.file_reader_options(),
                                   given_.store_params());
}

size_t NewerTransactionsStageLimit(uint64_t io_parallelism) {
  // Half the parallelism per stage; the halving alone would starve a store of
  // parallelism 0 or 1.
  return static_cast<size_t>(std::max<uint64_t>(io_parallelism / 2, 1));
}

NewerTransactionsStream StreamNewerTransactions(NewerTransactionsSource source,
                                                std::unique_ptr<Stream<ManifestLocation>> listing,
                                                size_t stage_limit) {
  using namespace newer_transactions_detail;
  stage_limit = std::max<size_t>(stage_limit, 1);
  auto shared_source = std::make_shared<const NewerTransactionsSource>(std::move(source));
  auto sender = std::make_shared<Promise<NewestManifest>>();
  Future<NewestManifest> channel = sender->GetFuture();
  auto locations =
      std::make_unique<CutOffStream>(std::move(listing), shared_source->read_version, sender);
  sender.reset();
  auto manifests = MapStage<PendingLocation, LoadedManifest>(
      std::unique_ptr<Stream<PendingLocation>>(std::move(locations)),
      [shared_source](PendingLocation pending) {
        return LoadManifest(*shared_source, std::move(pending));
      },
      stage_limit);
  auto transactions = MapStage<LoadedManifest, VersionedTransaction>(
      std::move(manifests),
      [shared_source](LoadedManifest loaded) {
        return LoadTransaction(*shared_source, std::move(loaded));
      },
      stage_limit);
  return NewerTransactionsStream{std::move(transactions), std::move(channel)};
}

DatasetNewerTransactions LoadNewerTransactionsFrom(
    std::shared_ptr<const Dataset> dataset, std::unique_ptr<Stream<ManifestLocation>> listing,
    size_t stage_limit) {
  NewerTransactionsSource source;
  source.read_version = dataset->version_number();
  source.metadata_cache = dataset->metadata_cache();
  source.load_manifest =
      [dataset](const ManifestLocation& location) -> Result<std::shared_ptr<const Manifest>> {
    ASSIGN_OR_RETURN(Manifest loaded, Dataset::LoadManifest(*dataset->object_store(), location,
                                                            dataset->uri(), *dataset->session()));
    return std::make_shared<const Manifest>(std::move(loaded));
  };
  source.read_transaction = [dataset](std::shared_ptr<const Manifest> manifest,
                                      ManifestLocation location) {
    Dataset at_version = Dataset::CheckoutManifest(
        dataset->object_store(), dataset->base(), dataset->uri(), std::move(manifest),
        std::move(location), dataset->session(), dataset->commit_handler(),
        dataset->file_reader_options(), dataset->store_params());
    return at_version.ReadTransaction();
  };
  NewerTransactionsStream stream =
      StreamNewerTransactions(std::move(source), std::move(listing), stage_limit);
  return DatasetNewerTransactions{std::move(stream.transactions),
                                  LatestDataset(std::move(stream.newest), *dataset)};
}

Result<DatasetNewerTransactions> LoadNewerTransactions(std::shared_ptr<const Dataset> dataset) {
  ASSIGN_OR_RETURN(uint64_t parallelism, dataset->object_store()->io_parallelism());
  std::unique_ptr<Stream<ManifestLocation>> listing = dataset->commit_handler()->ManifestLocations(
      dataset->base(), *dataset->object_store(), /*descending=*/true);
  return LoadNewerTransactionsFrom(std::move(dataset), std::move(listing),
                                   NewerTransactionsStageLimit(parallelism));
}

}  // namespace vantri::quarn
