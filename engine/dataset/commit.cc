#include "engine/dataset/commit.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/core/backoff.h"
#include "engine/core/cache_keys.h"
#include "engine/core/error.h"
#include "engine/dataset/fragment.h"
#include "engine/dataset/newer_transactions.h"
#include "engine/encoding/version.h"
#include "engine/table/deletion_file.h"
#include "engine/table/manifest_io.h"
#include "lib/base/log.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace commit_detail {

constexpr std::string_view kCommitTarget = "quarn::io::commit";

// Cache entries written by the commit path that the cache cannot weigh itself.
struct CachedIndexList {
  std::vector<IndexMetadata> entries;
  uint64_t DeepSizeOfChildren(DeepSizeContext& /*context*/) const {
    uint64_t size = entries.capacity() * sizeof(IndexMetadata);
    for (const IndexMetadata& i : entries) {
      size += i.name.capacity() + i.fields.capacity() * sizeof(int32_t);
      if (i.fragment_bitmap.has_value()) size += i.fragment_bitmap->PortableSerializedSize();
      if (i.index_details != nullptr) {
        size += i.index_details->type_url.size() + i.index_details->value.size();
      }
    }
    return size;
  }
};
struct CachedManifest {
  std::shared_ptr<const Manifest> manifest;
  uint64_t DeepSizeOfChildren(DeepSizeContext& context) const {
    return sizeof(Manifest) + manifest->DeepSizeOf(context);
  }
};

Result<std::shared_ptr<const Manifest>> ReadManifestAt(const CommitTable& table,
                                                       const ManifestLocation& location) {
  const std::string key = ManifestKeyText(location.version, location.e_tag);
  if (auto cached = table.metadata_cache.Get<CachedManifest>(key)) return cached->manifest;
  ASSIGN_OR_RETURN(Manifest manifest, ReadManifest(*table.store, location.path, location.size));
  auto shared = std::make_shared<const Manifest>(std::move(manifest));
  table.metadata_cache.Insert<CachedManifest>(
      key, std::make_shared<const CachedManifest>(CachedManifest{shared}));
  return shared;
}

// The transaction of the version `manifest` (read at `location`) describes:
// its transaction file, else the message inside the manifest file; null when
// it has neither.
Result<std::shared_ptr<const Transaction>> ReadCommittedTransaction(
    const CommitTable& table, const Manifest& manifest, const ManifestLocation& location) {
  if (manifest.transaction_file.has_value() && !manifest.transaction_file->empty()) {
    ASSIGN_OR_RETURN(Transaction read,
                     ReadTransactionFile(*table.store, table.base, *manifest.transaction_file));
    return std::make_shared<const Transaction>(std::move(read));
  }
  ASSIGN_OR_RETURN(std::optional<pb::Transaction> inline_message,
                   ReadManifestTransaction(*table.store, location, manifest));
  if (!inline_message.has_value()) return std::shared_ptr<const Transaction>();
  ASSIGN_OR_RETURN(Transaction read, Transaction::FromProto(std::move(*inline_message)));
  return std::make_shared<const Transaction>(std::move(read));
}

const Field* FindField(const std::vector<Field>& fields, int32_t id) {
  for (const Field& f : fields) {
    if (f.id == id) return &f;
    if (const Field* child = FindField(f.children, id)) return child;
  }
  return nullptr;
}
Field* FindMutableField(std::vector<Field>& fields, int32_t id) {
  return const_cast<Field*>(FindField(fields, id));
}

bool StatisticsComplete(const Fragment& f) {
  if (!f.physical_rows.has_value()) return false;
  uint64_t deleted = 0;
  if (f.deletion_file.has_value()) {
    if (!f.deletion_file->num_deleted_rows.has_value()) return false;
    deleted = *f.deletion_file->num_deleted_rows;
  }
  if (*f.physical_rows <= deleted) return false;
  return std::all_of(f.files.begin(), f.files.end(),
                     [](const DataFile& d) { return d.file_size_bytes != 0; });
}

// The fragment with its counts and data-file sizes filled in.
Result<Fragment> RefreshFragment(const CommitTable& table, const Fragment& fragment,
                                 bool force_refresh, const CommitHooks& hooks) {
  Fragment out = fragment;
  if (force_refresh || !fragment.physical_rows.has_value()) {
    if (!hooks.physical_rows) {
      return Error::NotSupported(TextError::Box(StrFormat(
          "The row count of fragment {} is not recorded and no fragment reader is available",
          fragment.id)));
    }
    ASSIGN_OR_RETURN(uint64_t rows, hooks.physical_rows(table, fragment));
    out.physical_rows = rows;
  }
  if (fragment.deletion_file.has_value() &&
      (force_refresh || !fragment.deletion_file->num_deleted_rows.has_value())) {
    ASSIGN_OR_RETURN(ObjectPath base, table.DeletionFileBase(*fragment.deletion_file));
    ASSIGN_OR_RETURN(std::shared_ptr<const DeletionVector> deletions,
                     ReadCachedDeletionVector(table.metadata_cache, *table.store, base, fragment.id,
                                              *fragment.deletion_file));
    out.deletion_file->num_deleted_rows = deletions->Count();
  }
  for (DataFile& file : out.files) {
    if (file.file_size_bytes != 0) continue;
    ASSIGN_OR_RETURN(uint64_t size,
                     table.store->size(table.base.Child("data").ChildEscaped(file.path)));
    if (size == 0) return Error::Internal(StrFormat("File {} has size 0", file.path));
    file.file_size_bytes = size;
  }
  return out;
}

std::set<std::string> OverlappingIndexNames(const std::vector<IndexMetadata>& indices) {
  std::map<std::string, Bitmap> seen;
  std::set<std::string> names;
  for (const IndexMetadata& i : indices) {
    if (!i.fragment_bitmap.has_value()) continue;
    Bitmap& so_far = seen[i.name];
    Bitmap overlap = *i.fragment_bitmap;
    overlap.IntersectWith(so_far);
    if (!overlap.IsEmpty()) names.insert(i.name);
    so_far.UnionWith(*i.fragment_bitmap);
  }
  return names;
}

Result<uint64_t> ParseU64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return Error::InvalidInputMessage("cannot parse integer from empty string");
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Error::InvalidInputMessage("invalid digit found in string");
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      return Error::InvalidInputMessage("number too large to fit in target type");
    }
    value = value * 10 + d;
  }
  return value;
}

std::string MessageOf(const Status& status) {
  const Error* e = AsQuarnError(status);
  if (e != nullptr && !e->source().ok()) return e->source().ToString();
  if (e != nullptr) return e->text();
  return status.ToString();
}

void InsertCommitted(const CommitTable& table, const Transaction& transaction,
                     const std::shared_ptr<const Manifest>& manifest,
                     const ManifestLocation& location, const std::vector<IndexMetadata>& indices) {
  table.metadata_cache.Insert<Transaction>(TransactionKeyText(manifest->version),
                                           std::make_shared<const Transaction>(transaction));
  table.metadata_cache.Insert<CachedManifest>(
      ManifestKeyText(location.version, location.e_tag),
      std::make_shared<const CachedManifest>(CachedManifest{manifest}));
  if (!indices.empty()) {
    table.index_cache.Insert<CachedIndexList>(
        IndexListKeyText(manifest->version),
        std::make_shared<const CachedIndexList>(CachedIndexList{indices}));
  }
}

}  // namespace commit_detail

using commit_detail::kCommitTarget;

const CommitHooks& CommitTable::Hooks() const {
  return hooks != nullptr ? *hooks : BuiltinCommitHooks();
}

// ---------------------------------------------------------------- CommitTable

Result<CommitTable> CommitTable::OpenLatest(std::shared_ptr<const ObjectStore> store,
                                            ObjectPath base,
                                            std::shared_ptr<const CommitHandler> commit_handler,
                                            QuarnCache metadata_cache, QuarnCache index_cache) {
  CommitTable table;
  table.store = std::move(store);
  table.base = std::move(base);
  table.commit_handler = std::move(commit_handler);
  table.metadata_cache = std::move(metadata_cache);
  table.index_cache = std::move(index_cache);
  ASSIGN_OR_RETURN(table.location, table.commit_handler->LatestLocation(table.base, *table.store));
  ASSIGN_OR_RETURN(table.manifest, commit_detail::ReadManifestAt(table, table.location));
  return table;
}

Result<CommitTable> CommitTable::CheckoutVersion(uint64_t version) const {
  ASSIGN_OR_RETURN(ManifestLocation location,
                   commit_handler->VersionLocation(base, version, *store->inner));
  ASSIGN_OR_RETURN(std::shared_ptr<const Manifest> m,
                   commit_detail::ReadManifestAt(*this, location));
  return WithManifest(std::move(m), std::move(location));
}

CommitTable CommitTable::WithManifest(std::shared_ptr<const Manifest> new_manifest,
                                      ManifestLocation new_location) const {
  CommitTable copy = *this;
  copy.manifest = std::move(new_manifest);
  copy.location = std::move(new_location);
  return copy;
}

Result<std::shared_ptr<const std::vector<IndexMetadata>>> CommitTable::LoadIndices() const {
  const std::string key = IndexListKeyText(version());
  if (auto cached = index_cache.Get<commit_detail::CachedIndexList>(key)) {
    return std::shared_ptr<const std::vector<IndexMetadata>>(cached, &cached->entries);
  }
  ASSIGN_OR_RETURN(std::vector<IndexMetadata> entries,
                   ReadManifestIndexes(*store, location, *manifest));
  auto shared = std::make_shared<const commit_detail::CachedIndexList>(
      commit_detail::CachedIndexList{std::move(entries)});
  index_cache.Insert<commit_detail::CachedIndexList>(key, shared);
  return std::shared_ptr<const std::vector<IndexMetadata>>(shared, &shared->entries);
}

Result<ObjectPath> CommitTable::DeletionFileBase(const DeletionFile& file) const {
  if (!file.base_id.has_value()) return base;
  auto it = manifest->base_paths.find(*file.base_id);
  if (it == manifest->base_paths.end()) {
    return Error::InvalidInputMessage(
        StrFormat("base_path id {} not found for deletion_file {}", *file.base_id, file.id));
  }
  if (!it->second.is_dataset_root) {
    return Error::Internal(StrFormat("base_path id {} is not a dataset root for deletion_file {}",
                                     *file.base_id, file.id));
  }
  return ObjectPath::FromLoose(it->second.path);
}

// ---------------------------------------------------------------- Newer transactions

Result<NewerTransactions> LoadNewerTransactions(const CommitTable& table) {
  ASSIGN_OR_RETURN(uint64_t parallelism, table.store->io_parallelism());
  NewerTransactionsSource source;
  source.read_version = table.version();
  source.metadata_cache = table.metadata_cache;
  source.load_manifest = [table](const ManifestLocation& location) {
    return commit_detail::ReadManifestAt(table, location);
  };
  source.read_transaction = [table](std::shared_ptr<const Manifest> manifest,
                                    ManifestLocation location) {
    return commit_detail::ReadCommittedTransaction(table, *manifest, location);
  };
  NewerTransactionsStream stream = StreamNewerTransactions(
      std::move(source),
      table.commit_handler->ManifestLocations(table.base, *table.store, /*descending=*/true),
      NewerTransactionsStageLimit(parallelism));

  NewerTransactions out;
  Status first_error = Status::OK();
  // Every item is drained even after a failure so that no load is left in
  // flight on the I/O pool when the stream is dropped.
  while (std::optional<Result<VersionedTransaction>> item = stream.transactions->Next()) {
    if (!item->ok()) {
      if (first_error.ok()) first_error = item->status();
      continue;
    }
    out.transactions.emplace_back((*item)->version, std::move((*item)->transaction));
  }
  stream.transactions.reset();
  Result<NewestManifest> newest = stream.newest.Get();
  TRY(first_error);
  // Once the stream is drained the channel holds the newest manifest, or
  // nothing when no version is newer; it fails only when the stream broke off
  // without a word. Going on would rebase onto a stale manifest while newer
  // transactions were read, so the failure is returned.
  TRY(newest);
  std::sort(out.transactions.begin(), out.transactions.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  out.latest = table;
  if (newest->has_value()) {
    out.latest = table.WithManifest((*newest)->first, (*newest)->second);
  }
  return out;
}

// ---------------------------------------------------------------- Preparation

Status RefreshFragmentMetadata(const CommitTable& table, Manifest& manifest, bool force_refresh) {
  const std::vector<Fragment>& fragments = *manifest.fragments;
  if (!force_refresh &&
      std::all_of(fragments.begin(), fragments.end(), commit_detail::StatisticsComplete)) {
    return Status::OK();
  }
  const CommitHooks& hooks = table.Hooks();
  // One fragment at a time: at most one read is in flight, results in order.
  std::vector<Fragment> kept;
  kept.reserve(fragments.size());
  for (const Fragment& fragment : fragments) {
    ASSIGN_OR_RETURN(Fragment refreshed,
                     commit_detail::RefreshFragment(table, fragment, force_refresh, hooks));
    if (!refreshed.physical_rows.has_value()) continue;
    uint64_t deleted = 0;
    if (refreshed.deletion_file.has_value()) {
      if (!refreshed.deletion_file->num_deleted_rows.has_value()) continue;
      deleted = *refreshed.deletion_file->num_deleted_rows;
    }
    if (*refreshed.physical_rows <= deleted) continue;
    kept.push_back(std::move(refreshed));
  }
  manifest.fragments = std::make_shared<const std::vector<Fragment>>(std::move(kept));
  return Status::OK();
}

void PrepareManifestForCommit(Manifest& manifest) {
  const std::vector<Fragment>& fragments = *manifest.fragments;
  if (std::none_of(fragments.begin(), fragments.end(),
                   [](const Fragment& f) { return f.files.size() > 1; })) {
    return;
  }
  std::set<int32_t> duplicates;
  for (const Fragment& f : fragments) {
    std::unordered_set<int32_t> seen;
    for (const DataFile& file : f.files) {
      for (int32_t id : file.fields) {
        if (id < 0) continue;
        if (!seen.insert(id).second) duplicates.insert(id);
      }
    }
  }
  if (duplicates.empty()) return;
  int32_t next = manifest.MaxFieldId() + 1;
  std::unordered_map<int32_t, int32_t> renumbered;
  for (int32_t id : duplicates) renumbered[id] = next++;
  std::vector<Fragment> copy = fragments;
  for (Fragment& f : copy) {
    std::unordered_set<int32_t> seen;
    for (auto file = f.files.rbegin(); file != f.files.rend(); ++file) {
      for (int32_t& id : file->fields) {
        auto it = renumbered.find(id);
        if (it != renumbered.end() && seen.insert(id).second) id = it->second;
      }
    }
  }
  for (const auto& [old_id, new_id] : renumbered) {
    // An id no schema field bears has nothing to rename; its data files are
    // judged by the schema below like any other.
    if (Field* field = commit_detail::FindMutableField(manifest.schema.fields, old_id)) {
      field->id = new_id;
      for (Field& child : field->children) child.parent_id = new_id;
    }
  }
  const std::vector<int32_t> ids = manifest.schema.FieldIds();
  const std::unordered_set<int32_t> schema_ids(ids.begin(), ids.end());
  for (Fragment& f : copy) {
    f.files.erase(std::remove_if(f.files.begin(), f.files.end(),
                                 [&](const DataFile& file) {
                                   return std::none_of(
                                       file.fields.begin(), file.fields.end(),
                                       [&](int32_t id) { return schema_ids.count(id) != 0; });
                                 }),
                  f.files.end());
  }
  manifest.fragments = std::make_shared<const std::vector<Fragment>>(std::move(copy));
}

Status CheckDataFileVersions(Manifest& manifest) {
  ASSIGN_OR_RETURN(QuarnFileVersion stored,
                   FileVersionFromStr(manifest.data_storage_format.version));
  Result<std::optional<QuarnFileVersion>> inferred = InferFileVersion(*manifest.fragments);
  if (stored == QuarnFileVersion::kLegacy) {
    if (!inferred.ok()) {
      return Error::Internal(StrFormat(
          "The dataset contains a mixture of file versions.  You will need to rollback to an "
          "earlier version: {}",
          inferred.status().ToString()));
    }
    if (inferred->has_value() && **inferred != QuarnFileVersion::kLegacy) {
      if (LogEnabled(LogLevel::kWarn)) {
        Log(LogLevel::kWarn, kCommitTarget,
            StrFormat("Data storage version {} is less than the actual file version {}.  This has "
                      "been automatically updated.",
                      FileVersionText(stored), FileVersionText(**inferred)));
      }
      manifest.data_storage_format = DataStorageFormat::New(**inferred);
    }
    return Status::OK();
  }
  if (!inferred.ok()) return inferred.status();
  if (inferred->has_value() && **inferred != stored) {
    return Error::Internal(
        StrFormat("The operation added files with version {}.  However, the data storage version "
                  "is {}.",
                  FileVersionText(**inferred), FileVersionText(stored)));
  }
  return Status::OK();
}

bool IndexBitmapNeedsRebuild(const IndexMetadata& index,
                             const std::optional<WriterVersion>& writer_version) {
  if (!writer_version.has_value()) return true;
  if (!index.fragment_bitmap.has_value()) return true;
  if (writer_version->library != "quarn") return false;
  std::optional<SemanticVersion> version = writer_version->QuarnLibraryVersion();
  if (!version.has_value()) return true;
  if (std::tie(version->major, version->minor, version->patch) !=
      std::make_tuple(uint64_t{0}, uint64_t{8}, uint64_t{15})) {
    return std::tie(version->major, version->minor, version->patch) <
           std::make_tuple(uint64_t{0}, uint64_t{8}, uint64_t{15});
  }
  return !version->prerelease.empty();
}

Status RepairIndexFragmentBitmaps(const CommitTable& table, std::vector<IndexMetadata>& indices) {
  const std::set<std::string> overlapping = commit_detail::OverlappingIndexNames(indices);
  const CommitHooks& hooks = table.Hooks();
  for (IndexMetadata& index : indices) {
    const bool system = index.name == kFragReuseIndexName || index.name == kMemWalIndexName;
    const bool recompute =
        overlapping.count(index.name) != 0 ||
        (!system && IndexBitmapNeedsRebuild(index, table.manifest->writer_version));
    if (recompute) {
      if (index.fields.empty()) {
        return Error::Internal(StrFormat("Index with uuid {} names no field to recompute from",
                                         UuidToString(index.uuid)));
      }
      const Field* field = commit_detail::FindField(table.manifest->schema.fields, index.fields[0]);
      if (field == nullptr) {
        return Error::Internal(StrFormat(
            "Index with uuid {} referred to field with id {} which did not exist in dataset",
            UuidToString(index.uuid), index.fields[0]));
      }
      if (!hooks.index_fragments) {
        return Error::NotSupported(TextError::Box(StrFormat(
            "The fragment bitmap of index {} must be recomputed, and no index reader is available",
            UuidToString(index.uuid))));
      }
      ASSIGN_OR_RETURN(Bitmap covered, hooks.index_fragments(table, index, field->name));
      index.fragment_bitmap = std::move(covered);
    }
    if (index.index_details == nullptr && LogEnabled(LogLevel::kDebug)) {
      Log(LogLevel::kDebug, kCommitTarget,
          StrFormat("the index with uuid {} is missing index metadata.  This probably means it "
                    "was written with Quarn version <= 0.19.2.  This is not a problem.",
                    UuidToString(index.uuid)));
    }
  }
  return Status::OK();
}

// ---------------------------------------------------------------- Finalising

Result<ManifestLocation> FinalizeManifestForCommit(
    const ObjectStore& store, const CommitHandler& handler, const ObjectPath& base,
    Manifest& manifest, const std::optional<std::vector<IndexMetadata>>& indices,
    const ManifestBuildOptions& options, ManifestNamingScheme naming_scheme,
    const Transaction& transaction) {
  if (options.set_feature_flags) {
    TRY(SetFeatureFlags(manifest, options.stable_row_ids, options.skip_transaction_file));
  }
  ASSIGN_OR_RETURN(manifest.timestamp_ns, CommitTimestampNanos(options.commit_time));
  TRY(RaiseMaxFragmentId(manifest));
  return handler.Commit(manifest, indices, base, store, DefaultManifestWriter(), naming_scheme,
                        transaction.ToProto());
}

Result<BuiltManifest> LoadRestoredManifest(const CommitTable& latest, uint64_t version,
                                           const ManifestBuildOptions& options,
                                           const std::string& transaction_file) {
  ASSIGN_OR_RETURN(ManifestLocation location, latest.commit_handler->VersionLocation(
                                                  latest.base, version, *latest.store->inner));
  ASSIGN_OR_RETURN(Manifest manifest, ReadManifest(*latest.store, location.path, location.size));
  ASSIGN_OR_RETURN(manifest.timestamp_ns, CommitTimestampNanos(options.commit_time));
  manifest.transaction_file = transaction_file;
  ASSIGN_OR_RETURN(std::vector<IndexMetadata> indices,
                   ReadManifestIndexes(*latest.store, location, manifest));
  const std::optional<uint32_t>& current = latest.manifest->max_fragment_id;
  if (current.has_value() &&
      (!manifest.max_fragment_id.has_value() || *manifest.max_fragment_id < *current)) {
    manifest.max_fragment_id = current;
  }
  return BuiltManifest{std::move(manifest), std::move(indices)};
}

// ---------------------------------------------------------------- Rebase

Result<Transaction> RebaseDeletions(RebaseState state, const CommitTable& latest) {
  Transaction transaction = std::move(state.transaction);
  std::vector<uint64_t> marked;
  for (const auto& [id, entry] : state.read_version_fragments) {
    if (entry.needs_rebase) marked.push_back(id);
  }
  const uint64_t latest_version = latest.version();
  if (marked.empty()) {
    transaction.read_version = latest_version;
    return transaction;
  }
  if (state.affected_rows == nullptr) {
    return Error::Internal(
        "We have a transaction that needs to be rebased, but we don't have any affected rows.");
  }
  const std::unordered_set<uint64_t> marked_set(marked.begin(), marked.end());
  RowAddrTreeMap existing;
  // One load at a time: results are taken in manifest order as required, and
  // the cached read makes repeated attempts cheap.
  for (const Fragment& f : *latest.manifest->fragments) {
    if (marked_set.count(f.id) == 0) continue;
    if (!f.deletion_file.has_value()) {
      return Error::Internal(StrFormat(
          "Fragment {} was given new deletions concurrently but has no deletion file", f.id));
    }
    ASSIGN_OR_RETURN(ObjectPath base, latest.DeletionFileBase(*f.deletion_file));
    ASSIGN_OR_RETURN(std::shared_ptr<const DeletionVector> vector,
                     ReadCachedDeletionVector(latest.metadata_cache, *latest.store, base, f.id,
                                              *f.deletion_file));
    Bitmap offsets;
    if (const Bitmap* b = vector->bitmap()) {
      offsets = *b;
    } else {
      for (uint32_t o : vector->Iter()) offsets.Add(o);
    }
    existing.InsertFragment(static_cast<uint32_t>(f.id), std::move(offsets));
  }
  RowAddrTreeMap conflicting = existing;
  conflicting.IntersectWith(*state.affected_rows);
  const std::optional<uint64_t> conflict_count = conflicting.Len();
  if (!conflict_count.has_value() || *conflict_count > 0) {
    std::vector<uint64_t> addresses;
    if (std::optional<RowAddrTreeMapIter> it = conflicting.RowAddrs()) {
      while (addresses.size() < 5) {
        std::optional<uint64_t> next = it->Next();
        if (!next.has_value()) break;
        addresses.push_back(*next);
      }
    }
    return Error::RetryableCommitConflict(
        latest_version,
        TextError::Box(StrFormat(
            "This {} transaction was preempted by concurrent transaction {} (both modified rows "
            "at addresses [{}]). Please retry",
            transaction.uuid, latest_version, StrJoin(addresses, ", "))));
  }
  RowAddrTreeMap merged = existing;
  merged.UnionWith(*state.affected_rows);
  std::vector<uint64_t> removed_ids;
  std::unordered_map<uint64_t, DeletionFile> new_files;
  for (uint64_t id : marked) {
    auto selection = merged.fragments().find(static_cast<uint32_t>(id));
    if (selection == merged.fragments().end() ||
        !std::holds_alternative<Bitmap>(selection->second)) {
      return Error::Internal(
          StrFormat("The merged deletions of fragment {} are not a set of rows", id));
    }
    const Bitmap& bitmap = std::get<Bitmap>(selection->second);
    DeletionVector vector =
        bitmap.IsEmpty() ? DeletionVector() : DeletionVector::FromBitmap(bitmap);
    const std::optional<uint64_t>& rows = state.read_version_fragments[id].fragment.physical_rows;
    if (rows.has_value() && vector.Count() == *rows) {
      removed_ids.push_back(id);
      continue;
    }
    ASSIGN_OR_RETURN(std::optional<DeletionFile> written,
                     WriteDeletionFile(latest.base, id, latest_version, vector, *latest.store));
    if (!written.has_value()) {
      return Error::Internal(
          StrFormat("No deletion file was written for the merged deletions of fragment {}", id));
    }
    latest.metadata_cache.Insert<DeletionVector>(
        DeletionVectorCacheKeyText(id, *written),
        std::make_shared<const DeletionVector>(std::move(vector)));
    new_files[id] = *written;
  }
  auto rewrite = [&](std::vector<Fragment>& updated, std::vector<uint64_t>& removed) {
    for (Fragment& f : updated) {
      auto it = new_files.find(f.id);
      if (it != new_files.end()) f.deletion_file = it->second;
    }
    removed.insert(removed.end(), removed_ids.begin(), removed_ids.end());
  };
  if (auto* d = std::get_if<op::Delete>(&transaction.operation)) {
    rewrite(d->updated_fragments, d->deleted_fragment_ids);
  } else if (auto* u = std::get_if<op::Update>(&transaction.operation)) {
    rewrite(u->updated_fragments, u->removed_fragment_ids);
  }
  transaction.read_version = latest_version;
  return transaction;
}

Result<Transaction> FinishIndexOperation(RebaseState state, const CommitTable& latest) {
  // Without the index layer's details readers the concurrent entries cannot be
  // folded in, and committing without them would lose what the other writer
  // recorded: such a commit is refused instead.
  auto refuse = [](std::string_view what) {
    return Error::NotSupported(TextError::Box(StrFormat(
        "Merging a concurrently committed {} index into this transaction is not available in "
        "this build",
        what)));
  };
  Transaction transaction = std::move(state.transaction);
  if (auto* create = std::get_if<op::CreateIndex>(&transaction.operation)) {
    const auto named = [&](std::string_view name) {
      return std::any_of(create->new_indices.begin(), create->new_indices.end(),
                         [&](const IndexMetadata& i) { return i.name == name; });
    };
    if (named(kFragReuseIndexName) && !state.frag_reuse_indices_to_merge.empty()) {
      const CommitHooks& hooks = latest.Hooks();
      if (!hooks.rebase_frag_reuse_for_create_index) return refuse("fragment-reuse");
      TRY(hooks.rebase_frag_reuse_for_create_index(latest, create->new_indices,
                                                   state.frag_reuse_indices_to_merge));
    }
    if (named(kMemWalIndexName) && !state.mem_wal_generations_to_merge.empty()) {
      const CommitHooks& hooks = latest.Hooks();
      if (!hooks.merge_mem_wal_generations) return refuse("MemWAL");
      TRY(hooks.merge_mem_wal_generations(latest, create->new_indices,
                                          state.mem_wal_generations_to_merge));
    }
  } else if (auto* rewrite = std::get_if<op::Rewrite>(&transaction.operation)) {
    if (rewrite->frag_reuse_index.has_value() && !state.frag_reuse_indices_to_merge.empty()) {
      const CommitHooks& hooks = latest.Hooks();
      if (!hooks.rebase_frag_reuse_for_rewrite) return refuse("fragment-reuse");
      TRY(hooks.rebase_frag_reuse_for_rewrite(latest, *rewrite->frag_reuse_index,
                                              state.frag_reuse_indices_to_merge));
    }
  }
  return transaction;
}

// ---------------------------------------------------------------- Cleanup

Result<std::chrono::nanoseconds> ParseHumanDuration(std::string_view text) {
  struct Unit {
    std::string_view name;
    long double nanos;
  };
  static constexpr Unit kUnits[] = {
      {"nsec", 1},
      {"ns", 1},
      {"usec", 1e3},
      {"us", 1e3},
      {"msec", 1e6},
      {"ms", 1e6},
      {"seconds", 1e9},
      {"second", 1e9},
      {"secs", 1e9},
      {"sec", 1e9},
      {"s", 1e9},
      {"minutes", 60e9},
      {"minute", 60e9},
      {"mins", 60e9},
      {"min", 60e9},
      {"m", 60e9},
      {"hours", 3600e9},
      {"hour", 3600e9},
      {"hrs", 3600e9},
      {"hr", 3600e9},
      {"h", 3600e9},
      {"days", 86400e9},
      {"day", 86400e9},
      {"d", 86400e9},
      {"weeks", 604800e9},
      {"week", 604800e9},
      {"w", 604800e9},
      {"months", 2630016e9},
      {"month", 2630016e9},
      {"M", 2630016e9},
      {"years", 31557600e9},
      {"year", 31557600e9},
      {"y", 31557600e9},
  };
  auto bad = [&](std::string_view why) {
    return Error::InvalidInputMessage(StrFormat("{} in duration {}", why, QuoteString(text)));
  };
  size_t i = 0;
  long double total = 0;
  bool any = false;
  while (true) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i == text.size()) break;
    const size_t digits_start = i;
    uint64_t number = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (number > std::numeric_limits<uint64_t>::max() / 10) return bad("number is too large");
      number = number * 10 + static_cast<uint64_t>(text[i] - '0');
      ++i;
    }
    if (i == digits_start) return bad("expected number");
    while (i < text.size() && text[i] == ' ') ++i;
    const size_t unit_start = i;
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
    const std::string_view unit = text.substr(unit_start, i - unit_start);
    if (unit.empty()) return bad("time unit needed");
    const Unit* found = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unit) found = &u;
    }
    if (found == nullptr) return bad(StrFormat("unknown time unit {}", QuoteString(unit)));
    total += static_cast<long double>(number) * found->nanos;
    any = true;
  }
  if (!any) return bad("value was empty");
  constexpr long double kMax = static_cast<long double>(std::numeric_limits<int64_t>::max());
  return std::chrono::nanoseconds(total >= kMax ? std::numeric_limits<int64_t>::max()
                                                : static_cast<int64_t>(total));
}

Result<std::optional<AutoCleanupPolicy>> AutoCleanupPolicyFor(const CommitTable& table,
                                                              const Manifest& manifest) {
  auto interval_it = manifest.config.find(std::string(kAutoCleanupInterval));
  if (interval_it == manifest.config.end()) return std::optional<AutoCleanupPolicy>();
  Result<uint64_t> interval = commit_detail::ParseU64(interval_it->second);
  if (!interval.ok()) {
    return Error::Cleanup(
        StrFormat("Error encountered while parsing quarn.auto_cleanup.interval as u64: {}",
                  commit_detail::MessageOf(interval.status())));
  }
  if (*interval != 0 && manifest.version % *interval != 0) {
    return std::optional<AutoCleanupPolicy>();
  }
  AutoCleanupPolicy policy;
  auto older_it = manifest.config.find(std::string(kAutoCleanupOlderThan));
  if (older_it != manifest.config.end()) {
    Result<std::chrono::nanoseconds> older = ParseHumanDuration(older_it->second);
    if (!older.ok()) {
      return Error::Cleanup(
          StrCat("Error encountered while parsing quarn.auto_cleanup.older_than as "
                 "std::chrono::nanoseconds: ",
                 commit_detail::MessageOf(older.status())));
    }
    // The span is at most 2^63 - 1 ns and the clock reads after the epoch, so
    // the difference stays within the clock's range.
    policy.before_timestamp =
        std::chrono::system_clock::now() -
        std::chrono::duration_cast<std::chrono::system_clock::duration>(*older);
  }
  auto retain_it = manifest.config.find(std::string(kAutoCleanupRetainVersions));
  if (retain_it != manifest.config.end()) {
    Result<uint64_t> retain = commit_detail::ParseU64(retain_it->second);
    if (!retain.ok()) {
      return Error::Cleanup(
          StrFormat("Error encountered while parsing quarn.auto_cleanup.retain_versions as u64: {}",
                    commit_detail::MessageOf(retain.status())));
    }
    std::vector<uint64_t> versions;
    std::unique_ptr<Stream<ManifestLocation>> listing =
        table.commit_handler->ManifestLocations(table.base, *table.store, false);
    while (std::optional<Result<ManifestLocation>> item = listing->Next()) {
      if (!item->ok()) return item->status();
      versions.push_back((*item)->version);
    }
    std::sort(versions.begin(), versions.end());
    if (!versions.empty()) {
      // Keeping no version at all is not a cleanup: retain at least the newest.
      const uint64_t keep = std::max<uint64_t>(*retain, 1);
      policy.before_version =
          keep < versions.size() ? versions[versions.size() - keep] : versions.front();
    }
  }
  return std::optional<AutoCleanupPolicy>(std::move(policy));
}

Result<bool> AutoCleanupHook(const CommitTable& table, const Manifest& manifest) {
  ASSIGN_OR_RETURN(std::optional<AutoCleanupPolicy> policy, AutoCleanupPolicyFor(table, manifest));
  if (!policy.has_value()) return false;
  const CommitHooks& hooks = table.Hooks();
  if (!hooks.cleanup) {
    if (LogEnabled(LogLevel::kWarn)) {
      Log(LogLevel::kWarn, kCommitTarget,
          "Auto cleanup is due but no cleanup routine is installed; skipped");
    }
    return false;
  }
  TRY(hooks.cleanup(table, *policy));
  return true;
}

// ---------------------------------------------------------------- Commit loop

Result<CommitResult> CommitTransaction(const CommitTable& table, const Transaction& transaction,
                                       const ManifestBuildOptions& options,
                                       const CommitConfig& config,
                                       ManifestNamingScheme naming_scheme,
                                       std::shared_ptr<const RowAddrTreeMap> affected_rows) {
  const bool strict_overwrite =
      std::holds_alternative<op::Overwrite>(transaction.operation) && config.num_retries == 0;
  CommitTable working = table;
  if (table.version() != transaction.read_version &&
      (transaction.read_version != 0 || strict_overwrite)) {
    ASSIGN_OR_RETURN(working, table.CheckoutVersion(transaction.read_version));
  }
  Transaction current = transaction;
  uint64_t target_version = transaction.read_version + 1;
  const uint32_t attempts = std::max<uint32_t>(config.num_retries, 1);
  SlotBackoff backoff;
  const auto start = std::chrono::steady_clock::now();
  const CommitHooks& hooks = table.Hooks();

  while (backoff.attempt_count() < attempts) {
    std::vector<std::pair<uint64_t, std::shared_ptr<const Transaction>>> newer;
    if (!strict_overwrite) {
      ASSIGN_OR_RETURN(NewerTransactions loaded, LoadNewerTransactions(working));
      working = std::move(loaded.latest);
      newer = std::move(loaded.transactions);
    }
    // The caller's handle supplies the read version's fragments.
    auto read_version_fragments = [&]() -> Result<FragmentList> {
      if (table.version() == current.read_version) return table.manifest->fragments;
      ASSIGN_OR_RETURN(CommitTable at_read, table.CheckoutVersion(current.read_version));
      return at_read.manifest->fragments;
    };
    ASSIGN_OR_RETURN(RebaseState state,
                     RebaseState::Build(current, read_version_fragments, affected_rows));
    for (const auto& [version, committed] : newer) {
      TRY(state.CheckConflict(*committed, version));
    }
    if (std::holds_alternative<op::Delete>(state.transaction.operation) ||
        std::holds_alternative<op::Update>(state.transaction.operation)) {
      ASSIGN_OR_RETURN(current, RebaseDeletions(std::move(state), working));
    } else if (std::holds_alternative<op::CreateIndex>(state.transaction.operation) ||
               std::holds_alternative<op::Rewrite>(state.transaction.operation)) {
      ASSIGN_OR_RETURN(current, FinishIndexOperation(std::move(state), working));
    } else {
      current = std::move(state.transaction);
    }

    std::string transaction_file;
    if (!options.skip_transaction_file) {
      ASSIGN_OR_RETURN(transaction_file,
                       WriteTransactionFile(*working.store, working.base, current));
    }
    target_version = working.version() + 1;
    if (IsDetachedVersion(target_version)) {
      return Error::Internal(
          "more than 2^65 versions have been created and so regular version numbers are "
          "appearing as 'detached' versions.");
    }
    BuiltManifest built;
    if (const auto* restore = std::get_if<op::Restore>(&current.operation)) {
      ASSIGN_OR_RETURN(built,
                       LoadRestoredManifest(working, restore->version, options, transaction_file));
    } else {
      ASSIGN_OR_RETURN(std::shared_ptr<const std::vector<IndexMetadata>> indices,
                       working.LoadIndices());
      ASSIGN_OR_RETURN(built, BuildManifest(current, working.manifest.get(), *indices,
                                            transaction_file, options, &hooks));
    }
    built.manifest.version = target_version;
    TRY(RefreshFragmentMetadata(working, built.manifest,
                                !working.manifest->writer_version.has_value()));
    PrepareManifestForCommit(built.manifest);
    TRY(CheckDataFileVersions(built.manifest));
    TRY(RepairIndexFragmentBitmaps(working, built.indices));
    if constexpr (kCommitTestHooks) {
      if (hooks.before_commit_for_test) hooks.before_commit_for_test(backoff.attempt_count());
    }

    std::optional<std::vector<IndexMetadata>> index_arg;
    if (!built.indices.empty()) index_arg = built.indices;
    Result<ManifestLocation> committed =
        FinalizeManifestForCommit(*working.store, *working.commit_handler, working.base,
                                  built.manifest, index_arg, options, naming_scheme, current);
    if (committed.ok()) {
      auto manifest = std::make_shared<const Manifest>(std::move(built.manifest));
      commit_detail::InsertCommitted(working, current, manifest, *committed, built.indices);
      if (!config.skip_auto_cleanup) {
        Result<bool> cleaned = AutoCleanupHook(working, *manifest);
        if (!cleaned.ok()) {
          if (LogEnabled(LogLevel::kError)) {
            Log(LogLevel::kError, kCommitTarget,
                StrFormat("Error encountered during auto_cleanup_hook: {}",
                          cleaned.status().ToString()));
          }
        } else if (*cleaned && LogEnabled(LogLevel::kInfo)) {
          Log(LogLevel::kInfo, kCommitTarget,
              StrFormat("Auto cleanup triggered at version {}", manifest->version));
        }
      }
      return CommitResult{std::move(manifest), std::move(*committed)};
    }
    if (!committed.status().Is(CommitErrorCode::kConflict)) return committed.status();
    if (backoff.attempt_count() == 0) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
      backoff.set_unit(static_cast<uint32_t>(static_cast<uint64_t>(elapsed) * 11 / 10));
    }
    if (backoff.attempt_count() + 1 >= attempts) break;
    std::this_thread::sleep_for(backoff.NextBackoff());
  }
  return Error::CommitConflict(
      target_version, TextError::Box(StrFormat("Failed to commit the transaction after {} retries.",
                                               config.num_retries)));
}

Result<CommitResult> CommitDetachedVersion(const CommitTable& table, const Transaction& transaction,
                                           const ManifestBuildOptions& options,
                                           const CommitConfig& config) {
  std::string transaction_file;
  if (!options.skip_transaction_file) {
    ASSIGN_OR_RETURN(transaction_file, WriteTransactionFile(*table.store, table.base, transaction));
  }
  Backoff backoff(/*base=*/2, /*unit=*/50, /*jitter=*/50, /*min=*/0, /*max=*/5000);
  while (backoff.attempt_count() < config.num_retries) {
    ASSIGN_OR_RETURN(uint64_t drawn, OsRandomU64());
    const uint64_t version = drawn | kDetachedVersionMask;
    BuiltManifest built;
    if (const auto* restore = std::get_if<op::Restore>(&transaction.operation)) {
      ASSIGN_OR_RETURN(built,
                       LoadRestoredManifest(table, restore->version, options, transaction_file));
    } else {
      ASSIGN_OR_RETURN(std::shared_ptr<const std::vector<IndexMetadata>> indices,
                       table.LoadIndices());
      ASSIGN_OR_RETURN(built, BuildManifest(transaction, table.manifest.get(), *indices,
                                            transaction_file, options, &table.Hooks()));
    }
    built.manifest.version = version;
    TRY(RefreshFragmentMetadata(table, built.manifest, false));
    PrepareManifestForCommit(built.manifest);
    TRY(CheckDataFileVersions(built.manifest));
    TRY(RepairIndexFragmentBitmaps(table, built.indices));
    std::optional<std::vector<IndexMetadata>> index_arg;
    if (!built.indices.empty()) index_arg = built.indices;
    Result<ManifestLocation> committed =
        FinalizeManifestForCommit(*table.store, *table.commit_handler, table.base, built.manifest,
                                  index_arg, options, ManifestNamingScheme::kV2, transaction);
    if (committed.ok()) {
      return CommitResult{std::make_shared<const Manifest>(std::move(built.manifest)),
                          std::move(*committed)};
    }
    if (!committed.status().Is(CommitErrorCode::kConflict)) return committed.status();
    std::this_thread::sleep_for(backoff.NextBackoff());
  }
  return Error::CommitConflict(
      0, TextError::Box(
             StrFormat("Failed find unused random u64 after {} retries.", config.num_retries)));
}

Result<CommitResult> CommitNewDataset(std::shared_ptr<const ObjectStore> store,
                                      std::shared_ptr<const CommitHandler> commit_handler,
                                      const ObjectPath& base, const Transaction& transaction,
                                      const ManifestBuildOptions& options,
                                      ManifestNamingScheme naming_scheme,
                                      const QuarnCache& metadata_cache) {
  std::string transaction_file;
  if (!options.skip_transaction_file) {
    ASSIGN_OR_RETURN(transaction_file, WriteTransactionFile(*store, base, transaction));
  }
  if (std::holds_alternative<op::Clone>(transaction.operation)) {
    return Error::NotSupported(
        TextError::Box("Clones are committed by the dataset's clone path, not here"));
  }
  ASSIGN_OR_RETURN(BuiltManifest built,
                   BuildManifest(transaction, nullptr, {}, transaction_file, options));
  std::optional<std::vector<IndexMetadata>> index_arg;
  if (!built.indices.empty()) index_arg = built.indices;
  Result<ManifestLocation> committed =
      FinalizeManifestForCommit(*store, *commit_handler, base, built.manifest, index_arg, options,
                                naming_scheme, transaction);
  if (!committed.ok()) {
    if (committed.status().Is(CommitErrorCode::kConflict)) {
      return Error::DatasetAlreadyExists(base.str());
    }
    return committed.status();
  }
  auto manifest = std::make_shared<const Manifest>(std::move(built.manifest));
  metadata_cache.Insert<Transaction>(TransactionKeyText(manifest->version),
                                     std::make_shared<const Transaction>(transaction));
  metadata_cache.Insert<commit_detail::CachedManifest>(
      ManifestKeyText(committed->version, committed->e_tag),
      std::make_shared<const commit_detail::CachedManifest>(
          commit_detail::CachedManifest{manifest}));
  return CommitResult{std::move(manifest), std::move(*committed)};
}

}  // namespace vantri::quarn
