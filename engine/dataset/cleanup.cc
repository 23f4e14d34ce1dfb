// Old-version cleanup: the tags protect versions, the manifest walk sorts
// every version into kept or old and collects what each group references, and
// the deletion step lists the table directory and removes what no kept version
// needs, then the old manifests.
//
// An object referenced by a kept version is never deleted. One referenced only
// by old versions may go at any age; one that no manifest references only when
// it is older than 7 days (or the policy says `delete_unverified`). Nothing
// modified after the earliest kept manifest is deleted through the listing.
#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "engine/core/error.h"
#include "engine/dataset/dataset.h"
#include "engine/dataset/dataset_internal.h"
#include "engine/table/commit.h"
#include "engine/table/deletion_file.h"
#include "engine/table/manifest_io.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantri::quarn {
namespace cleanup_detail {

constexpr std::string_view kAuditTarget = "quarn::file_audit";
constexpr std::string_view kCleanupTarget = "quarn::dataset::cleanup";
constexpr int64_t kUnverifiedAgeNanos = int64_t{7} * 24 * 3600 * 1'000'000'000;
constexpr int64_t kSecondNanos = 1'000'000'000;

using Nanos = __int128;

Nanos ToNanos(const UtcTimestamp& t) {
  return static_cast<Nanos>(t.seconds) * kSecondNanos + t.nanos;
}

struct FileReferences {
  std::unordered_set<std::string> data_files;
  std::unordered_set<std::string> deletion_files;
  std::unordered_set<std::string> transaction_files;
  std::unordered_set<std::string> index_dirs;
};

struct ManifestInspection {
  std::vector<ObjectPath> old_manifest_paths;
  FileReferences kept_refs;
  FileReferences old_refs;
  std::unordered_set<uint64_t> tagged_old_versions;
  std::optional<UtcTimestamp> oldest_kept_timestamp;
};

std::string RelativeToBase(std::string_view path, std::string_view base) {
  std::string_view rest;
  if (base.empty()) {
    rest = path;
  } else if (path.substr(0, base.size()) == base &&
             (path.size() == base.size() || path[base.size()] == '/')) {
    rest = path.substr(base.size());
  } else {
    return std::string(path);
  }
  std::vector<std::string_view> pieces;
  for (std::string_view piece : StrSplit(rest, '/')) {
    if (!piece.empty()) pieces.push_back(piece);
  }
  return StrJoin(pieces, "/");
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

void RecordReferences(const Dataset& dataset, const Manifest& manifest,
                      const std::vector<IndexMetadata>& indices, FileReferences& refs) {
  const std::string& base = dataset.base().str();
  for (const Fragment& fragment : *manifest.fragments) {
    for (const DataFile& file : fragment.files) {
      refs.data_files.insert(
          RelativeToBase(ObjectPath::FromLoose(StrCat(base, "/data/", file.path)).str(), base));
    }
    if (fragment.deletion_file.has_value()) {
      refs.deletion_files.insert(RelativeToBase(
          DeletionFilePath(dataset.base(), fragment.id, *fragment.deletion_file).str(), base));
    }
  }
  if (manifest.transaction_file.has_value()) {
    refs.transaction_files.insert(StrCat("_transactions/", *manifest.transaction_file));
  }
  for (const IndexMetadata& index : indices) refs.index_dirs.insert(UuidToString(index.uuid));
}

Status TaggedOldVersionsError(const std::map<std::string, TagContents>& tags,
                              const std::unordered_set<uint64_t>& tagged_old) {
  std::vector<std::string> entries;
  for (const auto& [name, tag] : tags) {
    if (tagged_old.count(tag.version) > 0) {
      entries.push_back(StrCat(QuoteString(name), ": ", tag.version));
    }
  }
  return Error::Cleanup(StrFormat(
      "{} tagged version(s) have been marked for cleanup. Either set "
      "`error_if_tagged_old_versions=false` or delete the following tag(s) to enable cleanup: {}",
      entries.size(), StrCat("{", StrJoin(entries, ", "), "}")));
}

void Audit(std::string_view mode, std::string_view type, const ObjectPath& path) {
  LOG_EVENT(LogLevel::kInfo, kAuditTarget, "", {"mode", mode}, {"type", type},
            {"path", path.str()});
}

// The three-way rule: kept references keep; an old object goes unverified; a
// recent one goes only when old versions reference it.
bool JudgeReferenced(const std::unordered_set<std::string>& kept,
                     const std::unordered_set<std::string>& old, const std::string& key,
                     bool recent, std::optional<std::string_view> audit_type,
                     const ObjectPath& path) {
  if (kept.count(key) > 0) return false;
  if (!recent) {
    if (audit_type.has_value()) Audit("delete_unverified", *audit_type, path);
    return true;
  }
  if (old.count(key) > 0) {
    if (audit_type.has_value()) Audit("delete", *audit_type, path);
    return true;
  }
  return false;
}

bool ClassifyListedFile(const std::string& base, const ObjectMeta& object, bool recent,
                        const ManifestInspection& inspection) {
  const std::string relative = RelativeToBase(object.location.str(), base);
  if (StartsWith(relative, "_versions/.tmp")) return !recent;
  if (StartsWith(relative, "_indices")) {
    std::vector<std::string_view> parts = StrSplit(relative, '/');
    if (parts.size() < 2) return false;
    const std::string uuid(parts[1]);
    if (inspection.kept_refs.index_dirs.count(uuid) > 0) return false;
    if (!recent) {
      Audit("delete_unverified", "index", object.location);
      return true;
    }
    if (inspection.old_refs.index_dirs.count(uuid) > 0) {
      Audit("delete", "index", object.location);
      return true;
    }
    // No rule by extension deletes an object under "_indices".
    return false;
  }
  const std::string_view name = object.location.Filename();
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
  const std::string_view extension = name.substr(dot + 1);
  if (extension == "quarn") {
    if (!StartsWith(relative, "data")) return false;
    return JudgeReferenced(inspection.kept_refs.data_files, inspection.old_refs.data_files,
                           relative, recent, "data", object.location);
  }
  if (extension == "arrow" || extension == "bin") {
    if (!StartsWith(relative, "_deletions")) return false;
    return JudgeReferenced(inspection.kept_refs.deletion_files, inspection.old_refs.deletion_files,
                           relative, recent, "deletion", object.location);
  }
  if (extension == "txn") {
    if (!StartsWith(relative, "_transactions")) return false;
    return JudgeReferenced(inspection.kept_refs.transaction_files,
                           inspection.old_refs.transaction_files, relative, recent, std::nullopt,
                           object.location);
  }
  if (extension == "blob") {
    std::vector<std::string_view> parts = StrSplit(relative, '/');
    if (!StartsWith(relative, "data") || parts.size() != 3) {
      LOG_EVENT(LogLevel::kDebug, kCleanupTarget,
                "Will not garbage collect blob file because it does not follow convention",
                {"path", relative});
      return false;
    }
    const std::string parent = StrFormat("data/{}.quarn", parts[1]);
    if (!ObjectPath::Parse(parent).ok()) {
      LOG_EVENT(LogLevel::kDebug, kCleanupTarget,
                "Will not garbage collect blob file because derived parent data file path is "
                "invalid",
                {"path", relative}, {"derived_parent", parent});
      return false;
    }
    return JudgeReferenced(inspection.kept_refs.data_files, inspection.old_refs.data_files, parent,
                           recent, "data", object.location);
  }
  return false;
}

Result<ManifestInspection> ProcessManifests(const Dataset& dataset, const CleanupPolicy& policy,
                                            const std::unordered_set<uint64_t>& tagged_versions) {
  ManifestInspection inspection;
  const ObjectStore& store = *dataset.object_store();
  const uint64_t current = dataset.version_number();
  std::unique_ptr<Stream<ManifestLocation>> locations =
      dataset.commit_handler()->ManifestLocations(dataset.base(), store, false);
  while (std::optional<Result<ManifestLocation>> item = locations->Next()) {
    if (!item->ok()) return item->status();
    const ManifestLocation& location = **item;
    ASSIGN_OR_RETURN(Manifest manifest, ReadManifest(store, location.path, location.size));
    const bool latest = manifest.version >= current;
    const bool tagged = tagged_versions.count(manifest.version) > 0;
    const UtcTimestamp timestamp = UtcTimestamp::FromUnixNanos(manifest.timestamp_ns);
    const bool old_by_policy =
        !latest && (!policy.before_timestamp.has_value() || timestamp < *policy.before_timestamp) &&
        (!policy.before_version.has_value() || manifest.version < *policy.before_version);
    const bool kept = latest || !old_by_policy || tagged;
    ASSIGN_OR_RETURN(std::vector<IndexMetadata> indices,
                     ReadManifestIndexes(store, location, manifest));
    if (tagged && old_by_policy) inspection.tagged_old_versions.insert(manifest.version);
    RecordReferences(dataset, manifest, indices, kept ? inspection.kept_refs : inspection.old_refs);
    if (kept) {
      if (!inspection.oldest_kept_timestamp.has_value() ||
          timestamp < *inspection.oldest_kept_timestamp) {
        inspection.oldest_kept_timestamp = timestamp;
      }
    } else {
      inspection.old_manifest_paths.push_back(location.path);
    }
  }
  return inspection;
}

bool IsListingNotFound(const Status& status) {
  if (status.Is(StoreErrorCode::kNotFound)) return true;
  const Error* e = AsQuarnError(status);
  return e != nullptr &&
         (e->kind() == ErrorKind::kNotFound ||
          (e->kind() == ErrorKind::kIO && e->source().Is(StoreErrorCode::kNotFound)));
}

Result<RemovalStats> DeleteUnreferencedFiles(const Dataset& dataset, const CleanupPolicy& policy,
                                             const ManifestInspection& inspection) {
  const ObjectStore& store = *dataset.object_store();
  const Nanos threshold = ToNanos(UtcTimestamp::Now()) - kUnverifiedAgeNanos;
  const std::optional<Nanos> modified_limit =
      inspection.oldest_kept_timestamp.has_value()
          ? std::optional<Nanos>(ToNanos(*inspection.oldest_kept_timestamp))
          : std::nullopt;

  std::vector<Result<ObjectPath>> to_delete;
  uint64_t listed_bytes = 0;
  for (std::string_view dir : {"_versions", "_transactions", "data", "_indices", "_deletions"}) {
    std::unique_ptr<Stream<ObjectMeta>> listing = store.list(dataset.base().Child(dir));
    while (std::optional<Result<ObjectMeta>> item = listing->Next()) {
      if (!item->ok()) {
        if (IsListingNotFound(item->status())) continue;
        return Error::IO(item->status());
      }
      const ObjectMeta& object = **item;
      if (modified_limit.has_value() && object.last_modified_ns > *modified_limit) continue;
      const bool recent = !policy.delete_unverified && object.last_modified_ns >= threshold;
      if (ClassifyListedFile(dataset.base().str(), object, recent, inspection)) {
        listed_bytes += object.size;
        to_delete.emplace_back(object.location);
      }
    }
  }

  // A failed size lookup does not stop the deletion; it is reported after it.
  Status size_error = Status::OK();
  uint64_t manifest_bytes = 0;
  for (const ObjectPath& path : inspection.old_manifest_paths) {
    if (!size_error.ok()) break;
    Result<uint64_t> size = store.size(path);
    if (size.ok()) {
      manifest_bytes += *size;
    } else {
      size_error = size.status();
    }
  }
  for (const ObjectPath& path : inspection.old_manifest_paths) {
    Audit("delete", "manifest", path);
    to_delete.emplace_back(path);
  }

  std::unique_ptr<Stream<ObjectPath>> results =
      store.remove_stream(std::make_unique<VectorStream<ObjectPath>>(std::move(to_delete)));
  while (std::optional<Result<ObjectPath>> result = results->Next()) {
    if (!result->ok()) {
      if (AsQuarnError(result->status()) != nullptr) return result->status();
      return Error::IO(result->status());
    }
  }
  if (!size_error.ok()) return size_error;
  return RemovalStats{listed_bytes + manifest_bytes, inspection.old_manifest_paths.size()};
}

}  // namespace cleanup_detail

std::string CleanupPolicy::DebugString() const {
  return StrFormat(
      "CleanupPolicy { before_timestamp: {}, before_version: {}, delete_unverified: {}, "
      "error_if_tagged_old_versions: {} }",
      before_timestamp.has_value() ? StrCat("Some(", before_timestamp->ToString(), ")")
                                   : std::string("None"),
      before_version.has_value() ? StrCat("Some(", *before_version, ")") : std::string("None"),
      delete_unverified, error_if_tagged_old_versions);
}

std::string RemovalStats::DebugString() const {
  return StrFormat("RemovalStats { bytes_removed: {}, old_versions: {} }", bytes_removed,
                   old_versions);
}

Result<RemovalStats> Dataset::CleanupWithPolicy(const CleanupPolicy& policy) const {
  LOG_EVENT(LogLevel::kInfo, "quarn::dataset_events", "", {"event", "cleaning"}, {"uri", uri()});
  ASSIGN_OR_RETURN(auto tag_map, tags().List());
  std::unordered_set<uint64_t> tagged_versions;
  for (const auto& [name, tag] : tag_map) tagged_versions.insert(tag.version);
  ASSIGN_OR_RETURN(cleanup_detail::ManifestInspection inspection,
                   cleanup_detail::ProcessManifests(*this, policy, tagged_versions));
  if (policy.error_if_tagged_old_versions && !inspection.tagged_old_versions.empty()) {
    return cleanup_detail::TaggedOldVersionsError(tag_map, inspection.tagged_old_versions);
  }
  return cleanup_detail::DeleteUnreferencedFiles(*this, policy, inspection);
}

Result<RemovalStats> Dataset::CleanupOldVersions(
    int64_t older_than_ns, bool delete_unverified,
    std::optional<bool> error_if_tagged_old_versions) const {
  // Ages are held in 64-bit nanoseconds (under 293 years), so the cut-off
  // always lies inside the representable dates.
  const cleanup_detail::Nanos cutoff = cleanup_detail::ToNanos(UtcTimestamp::Now()) -
                                       static_cast<cleanup_detail::Nanos>(older_than_ns);
  auto seconds = static_cast<int64_t>(cutoff / cleanup_detail::kSecondNanos);
  auto rest = static_cast<int64_t>(cutoff % cleanup_detail::kSecondNanos);
  if (rest < 0) {
    rest += cleanup_detail::kSecondNanos;
    --seconds;
  }
  CleanupPolicy policy;
  policy.before_timestamp = UtcTimestamp{seconds, static_cast<uint32_t>(rest)};
  policy.delete_unverified = delete_unverified;
  policy.error_if_tagged_old_versions = error_if_tagged_old_versions.value_or(true);
  return CleanupWithPolicy(policy);
}

}  // namespace vantri::quarn
