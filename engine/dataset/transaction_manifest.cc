#include "engine/dataset/transaction_manifest.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/core/error.h"
#include "engine/dataset/commit.h"
#include "engine/encoding/version.h"
#include "engine/table/row_id_codec.h"
#include "engine/table/row_id_segment.h"
#include "engine/table/row_version.h"
#include "engine/table/row_version_meta.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace manifest_build_detail {

constexpr std::string_view kBuildTarget = "quarn::dataset::transaction";

std::string IdList(const std::vector<uint64_t>& ids) {
  return StrCat("[", StrJoin(ids, ", "), "]");
}

std::string OptionalCount(const std::optional<uint64_t>& value) {
  return value.has_value() ? StrFormat("Some({})", *value) : std::string("None");
}

std::string OptionalName(const std::optional<std::string>& name) {
  return name.has_value() ? StrFormat("Some(\"{}\")", *name) : std::string("None");
}

// The first field bearing `id`: each top-level field itself, then its
// descendants depth first.
Field* FindFieldById(std::vector<Field>& fields, int32_t id) {
  for (Field& f : fields) {
    if (f.id == id) return &f;
    if (Field* child = FindFieldById(f.children, id)) return child;
  }
  return nullptr;
}
const Field* FindFieldById(const std::vector<Field>& fields, int32_t id) {
  return FindFieldById(const_cast<std::vector<Field>&>(fields), id);
}

std::unordered_set<int32_t> SchemaFieldIds(const Schema& schema) {
  std::unordered_set<int32_t> ids;
  FieldPreOrderIter it(schema.fields);
  while (const Field* f = it.Next()) ids.insert(f->id);
  return ids;
}

uint32_t Low32(uint64_t id) { return static_cast<uint32_t>(id); }

// The row-id count of a fragment's metadata: absent when it has none.
Result<std::optional<uint64_t>> RowIdCount(const Fragment& fragment) {
  if (!fragment.row_id_meta.has_value()) return std::optional<uint64_t>();
  if (const auto* inline_bytes = std::get_if<std::string>(&*fragment.row_id_meta)) {
    ASSIGN_OR_RETURN(RowIdSequence seq, ReadRowIdSequence(*inline_bytes));
    return std::optional<uint64_t>(seq.Len());
  }
  return std::optional<uint64_t>(0);
}

Status SetUniformVersions(std::vector<Fragment>* fragments, uint64_t version) {
  for (Fragment& f : *fragments) {
    ASSIGN_OR_RETURN(std::optional<SequenceMeta> meta, UniformVersionMeta(f, version));
    f.last_updated_at_version_meta = meta;
    f.created_at_version_meta = std::move(meta);
  }
  return Status::OK();
}

// Creation versions of rows moved by an update follow the rows from the
// fragments they came from; the last-updated version is the new one.
Status SetUpdateVersions(std::vector<Fragment>* fragments, uint64_t version,
                         const std::vector<Fragment>& current) {
  std::unordered_map<uint64_t, const Fragment*> by_id;
  for (const Fragment& f : current) by_id.emplace(f.id, &f);
  std::unordered_map<uint64_t, std::optional<std::vector<uint64_t>>> created_cache;
  for (Fragment& f : *fragments) {
    std::optional<RowIdSequence> ids;
    if (f.row_id_meta.has_value()) {
      if (const auto* bytes = std::get_if<std::string>(&*f.row_id_meta)) {
        Result<RowIdSequence> decoded = ReadRowIdSequence(*bytes);
        if (decoded.ok()) ids = std::move(*decoded);
      }
    }
    ASSIGN_OR_RETURN(std::optional<SequenceMeta> uniform, UniformVersionMeta(f, version));
    if (!ids.has_value()) {
      f.last_updated_at_version_meta = uniform;
      f.created_at_version_meta = std::move(uniform);
      continue;
    }
    std::vector<uint64_t> created;
    for (const U64Segment& segment : ids->segments) {
      for (uint64_t row_id : segment.Values()) {
        const uint64_t source = row_id >> 32;
        const uint64_t offset = row_id & 0xFFFFFFFFu;
        uint64_t v = 1;
        auto cached = created_cache.find(source);
        if (cached == created_cache.end()) {
          std::optional<std::vector<uint64_t>> versions;
          auto it = by_id.find(source);
          if (it != by_id.end() && it->second->created_at_version_meta.has_value()) {
            Result<RowDatasetVersionSequence> seq =
                LoadVersionSequence(*it->second->created_at_version_meta);
            if (seq.ok()) versions = seq->Versions();
          }
          cached = created_cache.emplace(source, std::move(versions)).first;
        }
        if (cached->second.has_value() && offset < cached->second->size()) {
          v = (*cached->second)[offset];
        }
        created.push_back(v);
      }
    }
    RowDatasetVersionSequence seq;
    size_t start = 0;
    for (size_t i = 1; i <= created.size(); ++i) {
      if (i == created.size() || created[i] != created[start]) {
        seq.runs.push_back(RowDatasetVersionRun{U64Segment::Range{start, i}, created[start]});
        start = i;
      }
    }
    f.created_at_version_meta = SequenceMeta(WriteDatasetVersionSequence(seq));
    f.last_updated_at_version_meta = std::move(uniform);
  }
  return Status::OK();
}

void AssignIds(std::vector<Fragment>* fragments, uint64_t* next_fragment_id) {
  for (Fragment& f : *fragments) {
    if (f.id == 0) f.id = (*next_fragment_id)++;
  }
}

bool AllFieldsDropped(const DataFile& file) {
  return std::all_of(file.fields.begin(), file.fields.end(), [](int32_t id) { return id == -2; });
}

Status ApplyDataReplacement(const op::DataReplacement& replacement,
                            const std::vector<Fragment>& current, std::vector<Fragment>* out) {
  if (LogEnabled(LogLevel::kWarn)) {
    Log(LogLevel::kWarn, kBuildTarget,
        "Building manifest with DataReplacement operation. This operation is not stable yet, "
        "please use with caution.");
  }
  std::vector<std::vector<int32_t>> distinct;
  for (const DataReplacementGroup& g : replacement.replacements) {
    if (std::find(distinct.begin(), distinct.end(), g.new_file.fields) == distinct.end()) {
      distinct.push_back(g.new_file.fields);
    }
  }
  if (distinct.size() > 1) {
    std::string lines;
    for (size_t i = 0; i < distinct.size(); ++i) {
      StrAppend(&lines, StrFormat("File {}: [{}]\n", i, StrJoin(distinct[i], ", ")));
    }
    return Error::InvalidInputMessage(StrCat(
        "All new data files must have the same fields, but found different fields:\n", lines));
  }
  std::unordered_set<uint64_t> replaced;
  for (const DataReplacementGroup& g : replacement.replacements) {
    auto it = std::find_if(current.begin(), current.end(),
                           [&](const Fragment& f) { return f.id == g.fragment_id; });
    if (it == current.end()) {
      return Error::InvalidInputMessage("Fragment being replaced not found in existing fragments");
    }
    Fragment copy = *it;
    for (DataFile& file : copy.files) {
      if (file.fields == g.new_file.fields &&
          file.file_major_version == g.new_file.file_major_version &&
          file.file_minor_version == g.new_file.file_minor_version) {
        file.path = g.new_file.path;
        file.file_size_bytes = g.new_file.file_size_bytes;
      }
    }
    std::unordered_set<int32_t> present;
    for (const DataFile& file : copy.files) present.insert(file.fields.begin(), file.fields.end());
    const bool all_new = std::none_of(g.new_file.fields.begin(), g.new_file.fields.end(),
                                      [&](int32_t id) { return present.count(id) != 0; });
    if (all_new) {
      Result<QuarnFileVersion> version = FileVersionTryFromMajorMinor(
          g.new_file.file_major_version, g.new_file.file_minor_version);
      if (!version.ok()) return Error::InvalidInputMessage("Expected valid file version");
      auto [major, minor] = FileVersionResolveNumbers(*version);
      DataFile added;
      added.path = g.new_file.path;
      added.fields = g.new_file.fields;
      added.column_indices = g.new_file.column_indices;
      added.file_major_version = major;
      added.file_minor_version = minor;
      added.file_size_bytes = g.new_file.file_size_bytes;
      copy.files.push_back(std::move(added));
    }
    if (copy == *it) {
      return Error::InvalidInputMessage(
          "Expected to modify the fragment but no changes were made. This means the new data "
          "files does not align with any exiting datafiles. Please check if the schema of the new "
          "data files matches the schema of the old data files including the file major and minor "
          "versions");
    }
    out->push_back(std::move(copy));
    replaced.insert(g.fragment_id);
  }
  for (const Fragment& f : current) {
    if (replaced.count(f.id) == 0) out->push_back(f);
  }
  return Status::OK();
}

// Records `merged` in the MemWAL entry of `indices` for the version of
// `manifest`, the one being built. The MemWAL index lives above this layer, so
// the step goes through the hook it installs; the hook sees only the new
// manifest of the table passed to it.
Status RecordMergedGenerations(const Manifest& manifest,
                               const std::vector<MergedGeneration>& merged,
                               std::vector<IndexMetadata>& indices, const CommitHooks& hooks) {
  if (!hooks.merge_mem_wal_generations) {
    return Error::NotSupported(TextError::Box(
        "Merging MemWAL generations needs the MemWAL index, which this build does not provide"));
  }
  CommitTable building;
  building.manifest = std::make_shared<const Manifest>(manifest);
  return hooks.merge_mem_wal_generations(building, indices, merged);
}

}  // namespace manifest_build_detail

using manifest_build_detail::FindFieldById;
using manifest_build_detail::Low32;

Result<unsigned __int128> CommitTimestampNanos(
    const std::optional<std::chrono::system_clock::time_point>& commit_time) {
  const auto when = commit_time.value_or(std::chrono::system_clock::now());
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  if (nanos < 0) {
    return Error::InvalidInputMessage("The commit time lies before the Unix epoch");
  }
  return static_cast<unsigned __int128>(nanos);
}

Status SetFeatureFlags(Manifest& manifest, bool stable_row_ids, bool skip_transaction_file) {
  manifest.reader_feature_flags = 0;
  manifest.writer_feature_flags = 0;
  const auto& fragments = *manifest.fragments;
  const auto has_deletions = [](const Fragment& f) { return f.deletion_file.has_value(); };
  const auto has_row_ids = [](const Fragment& f) { return f.row_id_meta.has_value(); };
  if (std::any_of(fragments.begin(), fragments.end(), has_deletions)) {
    manifest.reader_feature_flags |= kFlagDeletionFiles;
    manifest.writer_feature_flags |= kFlagDeletionFiles;
  }
  if (stable_row_ids || std::any_of(fragments.begin(), fragments.end(), has_row_ids)) {
    if (!std::all_of(fragments.begin(), fragments.end(), has_row_ids)) {
      return Error::InvalidInputMessage("All fragments must have row ids");
    }
    manifest.reader_feature_flags |= kFlagStableRowIds;
    manifest.writer_feature_flags |= kFlagStableRowIds;
  }
  if (!manifest.config.empty()) manifest.writer_feature_flags |= kFlagTableConfig;
  if (!manifest.base_paths.empty()) {
    manifest.reader_feature_flags |= kFlagBasePaths;
    manifest.writer_feature_flags |= kFlagBasePaths;
  }
  if (skip_transaction_file) manifest.writer_feature_flags |= kFlagNoTransactionFile;
  return Status::OK();
}

Status RaiseMaxFragmentId(Manifest& manifest) {
  if (manifest.fragments->empty()) return Status::OK();
  uint64_t largest = 0;
  for (const Fragment& f : *manifest.fragments) largest = std::max(largest, f.id);
  if (largest > std::numeric_limits<uint32_t>::max()) {
    return Error::InvalidInputMessage(
        StrFormat("Fragment id {} does not fit in the manifest's 32-bit max_fragment_id", largest));
  }
  const auto m = static_cast<uint32_t>(largest);
  if (!manifest.max_fragment_id.has_value() || *manifest.max_fragment_id < m) {
    manifest.max_fragment_id = m;
  }
  return Status::OK();
}

// ---------------------------------------------------------------- Row ids

Status AssignStableRowIds(uint64_t* next_row_id, std::vector<Fragment>* fragments) {
  for (Fragment& f : *fragments) {
    if (!f.physical_rows.has_value()) {
      return Error::Internal("Fragment does not have physical rows");
    }
    const uint64_t n = *f.physical_rows;
    if (!f.row_id_meta.has_value()) {
      RowIdSequence seq;
      seq.segments.push_back(U64Segment::Range{*next_row_id, *next_row_id + n});
      f.row_id_meta = SequenceMeta(WriteRowIdSequence(seq));
      *next_row_id += n;
      continue;
    }
    const auto* inline_bytes = std::get_if<std::string>(&*f.row_id_meta);
    std::optional<RowIdSequence> existing;
    uint64_t k = 0;
    if (inline_bytes != nullptr) {
      ASSIGN_OR_RETURN(existing, ReadRowIdSequence(*inline_bytes));
      k = existing->Len();
    }
    if (k == n) continue;
    if (k > n) {
      return Error::Internal(
          StrFormat("Fragment has more row IDs ({}) than physical rows ({})", k, n));
    }
    if (!existing.has_value()) {
      return Error::Internal("Failed to deserialize existing row ID sequence");
    }
    std::vector<uint64_t> values;
    values.reserve(n);
    for (const U64Segment& s : existing->segments) {
      for (uint64_t v : s.Values()) values.push_back(v);
    }
    for (uint64_t i = 0; i < n - k; ++i) values.push_back(*next_row_id + i);
    RowIdSequence seq;
    seq.segments.push_back(U64Segment::FromSlice(values));
    f.row_id_meta = SequenceMeta(WriteRowIdSequence(seq));
    *next_row_id += n - k;
  }
  return Status::OK();
}

Result<std::vector<uint64_t>> FragmentsWithCompleteRowIds(const std::vector<Fragment>& fragments) {
  std::vector<uint64_t> out;
  for (const Fragment& f : fragments) {
    if (!f.physical_rows.has_value()) {
      return Error::Internal("Fragment does not have physical rows");
    }
    ASSIGN_OR_RETURN(std::optional<uint64_t> count, manifest_build_detail::RowIdCount(f));
    if (count.has_value() && *count == *f.physical_rows) out.push_back(f.id);
  }
  return out;
}

void DropUpdatedFragmentsFromIndices(std::vector<IndexMetadata>* indices,
                                     const std::vector<Fragment>& updated_fragments,
                                     const std::vector<uint32_t>& fields_modified) {
  if (fields_modified.empty()) return;
  std::unordered_set<int64_t> modified(fields_modified.begin(), fields_modified.end());
  for (IndexMetadata& index : *indices) {
    const bool touched = std::any_of(index.fields.begin(), index.fields.end(),
                                     [&](int32_t id) { return modified.count(id) != 0; });
    if (!touched || !index.fragment_bitmap.has_value()) continue;
    for (const Fragment& f : updated_fragments) index.fragment_bitmap->Remove(Low32(f.id));
  }
}

void ExtendIndexCoverage(std::vector<IndexMetadata>* indices, const std::vector<uint64_t>& new_ids,
                         const std::vector<uint64_t>& touched_ids,
                         const std::vector<uint32_t>& fields_for_preserving_frag_bitmap) {
  if (new_ids.empty()) return;
  std::unordered_set<int64_t> preserved(fields_for_preserving_frag_bitmap.begin(),
                                        fields_for_preserving_frag_bitmap.end());
  for (IndexMetadata& index : *indices) {
    if (std::any_of(index.fields.begin(), index.fields.end(),
                    [&](int32_t id) { return preserved.count(id) != 0; })) {
      continue;
    }
    if (!index.fragment_bitmap.has_value()) continue;
    const bool covers_all = std::all_of(touched_ids.begin(), touched_ids.end(), [&](uint64_t id) {
      return index.fragment_bitmap->Contains(Low32(id));
    });
    if (!covers_all) continue;
    for (uint64_t id : new_ids) index.fragment_bitmap->Add(Low32(id));
  }
}

// ---------------------------------------------------------------- Rewrites

Status ReplaceRewrittenFragments(std::vector<Fragment>* fragments,
                                 const std::vector<RewriteGroup>& groups,
                                 uint64_t* next_fragment_id, uint64_t version) {
  for (const RewriteGroup& group : groups) {
    if (group.old_fragments.empty()) {
      return Error::InvalidInputMessage("A rewrite group must replace at least one fragment");
    }
    const uint64_t first_id = group.old_fragments.front().id;
    auto found = std::find_if(fragments->begin(), fragments->end(),
                              [&](const Fragment& f) { return f.id == first_id; });
    if (found == fragments->end()) {
      return Error::CommitConflict(
          version,
          TextError::Box(StrFormat(
              "dataset does not contain a fragment a rewrite operation wants to replace: id={}",
              first_id)));
    }
    const size_t start = static_cast<size_t>(found - fragments->begin());
    const size_t n = group.old_fragments.size();
    bool contiguous = start + n <= fragments->size();
    for (size_t i = 1; contiguous && i < n; ++i) {
      contiguous = (*fragments)[start + i].id == group.old_fragments[i].id;
    }
    std::vector<Fragment> copies = group.new_fragments;
    manifest_build_detail::AssignIds(&copies, next_fragment_id);
    if (contiguous) {
      fragments->erase(fragments->begin() + static_cast<ptrdiff_t>(start),
                       fragments->begin() + static_cast<ptrdiff_t>(start + n));
      fragments->insert(fragments->begin() + static_cast<ptrdiff_t>(start), copies.begin(),
                        copies.end());
    } else {
      for (const Fragment& old : group.old_fragments) {
        fragments->erase(std::remove_if(fragments->begin(), fragments->end(),
                                        [&](const Fragment& f) { return f.id == old.id; }),
                         fragments->end());
      }
      fragments->insert(fragments->end(), copies.begin(), copies.end());
    }
  }
  return Status::OK();
}

Result<Bitmap> RecomputeFragmentBitmap(const Bitmap& bitmap,
                                       const std::vector<RewriteGroup>& groups) {
  Bitmap result = bitmap;
  for (const RewriteGroup& group : groups) {
    const bool touches =
        std::any_of(group.old_fragments.begin(), group.old_fragments.end(),
                    [&](const Fragment& f) { return bitmap.Contains(Low32(f.id)); });
    if (!touches) continue;
    const bool all_in =
        std::all_of(group.old_fragments.begin(), group.old_fragments.end(),
                    [&](const Fragment& f) { return bitmap.Contains(Low32(f.id)); });
    if (!all_in) {
      return Error::InvalidInputMessage(
          "The compaction plan included a rewrite group that was a split of indexed and "
          "non-indexed data");
    }
    for (const Fragment& f : group.old_fragments) result.Remove(Low32(f.id));
    for (const Fragment& f : group.new_fragments) result.Add(Low32(f.id));
  }
  return result;
}

Status RemapRewrittenIndices(std::vector<IndexMetadata>* indices,
                             const std::vector<RewrittenIndex>& rewritten,
                             const std::vector<RewriteGroup>& groups) {
  std::set<UuidBytes> seen;
  for (const RewrittenIndex& r : rewritten) {
    if (!seen.insert(r.old_id).second) {
      return Error::InvalidInputMessage(StrFormat(
          "An invalid compaction plan must have been generated because multiple tasks modified "
          "the same index: {}",
          UuidToString(r.old_id)));
    }
    auto it = std::find_if(indices->begin(), indices->end(),
                           [&](const IndexMetadata& i) { return i.uuid == r.old_id; });
    if (it == indices->end()) {
      return Error::InvalidInputMessage(
          StrFormat("Invalid compaction plan refers to index {} which does not exist",
                    UuidToString(r.old_id)));
    }
    if (!it->fragment_bitmap.has_value()) {
      return Error::InvalidInputMessage(StrFormat(
          "Cannot rewrite index {} which did not store fragment bitmap", UuidToString(it->uuid)));
    }
    ASSIGN_OR_RETURN(Bitmap remapped, RecomputeFragmentBitmap(*it->fragment_bitmap, groups));
    it->fragment_bitmap = std::move(remapped);
    it->uuid = r.new_id;
  }
  return Status::OK();
}

void PruneIndexEntries(std::vector<IndexMetadata>* indices, const Schema& schema,
                       const std::vector<Fragment>& fragments) {
  const std::unordered_set<int32_t> field_ids = manifest_build_detail::SchemaFieldIds(schema);
  auto system = [](const IndexMetadata& i) {
    return i.name == kFragReuseIndexName || i.name == kMemWalIndexName;
  };
  indices->erase(std::remove_if(indices->begin(), indices->end(),
                                [&](const IndexMetadata& i) {
                                  if (system(i)) return false;
                                  return !std::all_of(
                                      i.fields.begin(), i.fields.end(),
                                      [&](int32_t id) { return field_ids.count(id) != 0; });
                                }),
                 indices->end());
  Bitmap live;
  for (const Fragment& f : fragments) live.Add(Low32(f.id));
  std::map<std::string, std::vector<size_t>> by_name;
  for (size_t i = 0; i < indices->size(); ++i) {
    if ((*indices)[i].name == kFragReuseIndexName) continue;
    by_name[(*indices)[i].name].push_back(i);
  }
  auto empty = [&](const IndexMetadata& i) {
    if (!i.fragment_bitmap.has_value()) return true;
    Bitmap covered = *i.fragment_bitmap;
    covered.IntersectWith(live);
    return covered.IsEmpty();
  };
  std::vector<bool> keep(indices->size(), false);
  for (auto& [name, positions] : by_name) {
    if (positions.size() == 1) {
      const IndexMetadata& only = (*indices)[positions[0]];
      keep[positions[0]] = !(IsVectorIndexEntry(only) && empty(only));
      continue;
    }
    bool any_live = false;
    for (size_t p : positions) {
      if (!empty((*indices)[p])) {
        keep[p] = true;
        any_live = true;
      }
    }
    if (any_live) continue;
    std::stable_sort(positions.begin(), positions.end(), [&](size_t a, size_t b) {
      return (*indices)[a].dataset_version < (*indices)[b].dataset_version;
    });
    if (!IsVectorIndexEntry((*indices)[positions[0]])) keep[positions[0]] = true;
  }
  std::vector<IndexMetadata> out;
  for (size_t i = 0; i < indices->size(); ++i) {
    if ((*indices)[i].name == kFragReuseIndexName || keep[i]) out.push_back((*indices)[i]);
  }
  *indices = std::move(out);
}

// ---------------------------------------------------------------- Configuration

Status ApplyUpdateConfig(Manifest& manifest, const op::UpdateConfig& update) {
  if (update.config_updates.has_value()) ApplyUpdateMap(*update.config_updates, &manifest.config);
  if (update.table_metadata_updates.has_value()) {
    ApplyUpdateMap(*update.table_metadata_updates, &manifest.table_metadata);
  }
  if (update.schema_metadata_updates.has_value()) {
    ApplyUpdateMap(*update.schema_metadata_updates, &manifest.schema.metadata);
  }
  for (const auto& [id, map] : update.field_metadata_updates) {
    Field* field = FindFieldById(manifest.schema.fields, id);
    if (field == nullptr) {
      return Error::InvalidInputMessage(StrFormat("Field with id {} does not exist", id));
    }
    ApplyUpdateMap(map, &field->metadata);
  }
  return Status::OK();
}

Status ApplyUpdateBases(Manifest& manifest, const std::vector<BasePath>& new_bases) {
  for (const BasePath& base : new_bases) {
    for (const auto& [id, existing] : manifest.base_paths) {
      if (existing.name == base.name || existing.path == base.path) {
        return Error::InvalidInputMessage(StrFormat(
            "Conflict detected: Base path with name '{}' or path '{}' already exists. Existing: "
            "name='{}', path='{}'",
            manifest_build_detail::OptionalName(base.name), base.path,
            manifest_build_detail::OptionalName(existing.name), existing.path));
      }
    }
    uint32_t id = base.id;
    if (id == 0) id = manifest.base_paths.empty() ? 1 : manifest.base_paths.rbegin()->first + 1;
    BasePath copy = base;
    copy.id = id;
    manifest.base_paths[id] = std::move(copy);
  }
  return Status::OK();
}

// ---------------------------------------------------------------- Building

Result<BuiltManifest> BuildManifest(const Transaction& transaction, const Manifest* current,
                                    std::vector<IndexMetadata> indices,
                                    const std::string& transaction_file,
                                    const ManifestBuildOptions& options, const CommitHooks* hooks) {
  const Operation& operation = transaction.operation;
  const auto* overwrite = std::get_if<op::Overwrite>(&operation);

  // Step 1: checks and set-up.
  if (current != nullptr && options.stable_row_ids &&
      (current->reader_feature_flags & kFlagStableRowIds) == 0) {
    return Error::NotSupported(TextError::Box("Cannot enable stable row ids on existing dataset"));
  }
  std::map<uint32_t, BasePath> new_table_bases;
  if (current == nullptr) {
    if (overwrite != nullptr && overwrite->initial_bases.has_value()) {
      for (const BasePath& b : *overwrite->initial_bases) {
        if (!new_table_bases.emplace(b.id, b).second) {
          return Error::InvalidInputMessage(
              StrFormat("Duplicate base path ID {} detected. Base path IDs must be unique.", b.id));
        }
      }
    }
  } else if (overwrite != nullptr && overwrite->initial_bases.has_value()) {
    return Error::InvalidInputMessage(
        "OVERWRITE mode cannot register new bases. This should have been caught by validation.");
  }
  if (std::holds_alternative<op::Restore>(operation)) {
    return Error::Internal("Restore operation should not enter build_manifest.");
  }
  if (std::holds_alternative<op::Clone>(operation)) {
    return Error::Internal("Clone operation should not enter build_manifest.");
  }

  Schema schema;
  if (overwrite != nullptr) {
    schema = overwrite->schema;
  } else if (const auto* merge = std::get_if<op::Merge>(&operation)) {
    schema = merge->schema;
  } else if (const auto* project = std::get_if<op::Project>(&operation)) {
    schema = project->schema;
  } else if (current != nullptr) {
    schema = current->schema;
  } else {
    return Error::Internal("Cannot create a new dataset without a schema");
  }

  uint64_t next_fragment_id = 0;
  if (current != nullptr && overwrite == nullptr) {
    if (current->max_fragment_id.has_value()) {
      next_fragment_id = uint64_t{*current->max_fragment_id} + 1;
    } else if (!current->fragments->empty()) {
      uint64_t largest = 0;
      for (const Fragment& f : *current->fragments) largest = std::max(largest, f.id);
      next_fragment_id = largest + 1;
    }
  }
  std::optional<uint64_t> next_row_id;
  if (current != nullptr) {
    if ((current->reader_feature_flags & kFlagStableRowIds) != 0) {
      next_row_id = current->next_row_id;
    }
  } else if (options.stable_row_ids) {
    next_row_id = 0;
  }
  const uint64_t new_version = current != nullptr ? current->version + 1 : 1;
  // The MemWAL generations the transaction merged, recorded once the new
  // version's manifest exists.
  const std::vector<MergedGeneration>* merged_generations = nullptr;
  auto current_fragments = [&]() -> Result<const std::vector<Fragment>*> {
    if (current == nullptr) {
      return Error::Internal(
          StrFormat("No current manifest was provided while building manifest for operation {}",
                    OperationName(operation)));
    }
    return current->fragments.get();
  };

  // Step 2: the fragment list F and the index list I.
  std::vector<Fragment> fragments;
  if (const auto* append = std::get_if<op::Append>(&operation)) {
    ASSIGN_OR_RETURN(const std::vector<Fragment>* cur, current_fragments());
    fragments = *cur;
    std::vector<Fragment> added = append->fragments;
    manifest_build_detail::AssignIds(&added, &next_fragment_id);
    if (next_row_id.has_value()) {
      TRY(AssignStableRowIds(&*next_row_id, &added));
      TRY(manifest_build_detail::SetUniformVersions(&added, new_version));
    }
    fragments.insert(fragments.end(), added.begin(), added.end());
  } else if (const auto* del = std::get_if<op::Delete>(&operation)) {
    ASSIGN_OR_RETURN(const std::vector<Fragment>* cur, current_fragments());
    const std::unordered_set<uint64_t> removed(del->deleted_fragment_ids.begin(),
                                               del->deleted_fragment_ids.end());
    for (const Fragment& f : *cur) {
      if (removed.count(f.id) != 0) continue;
      Fragment kept = f;
      for (const Fragment& u : del->updated_fragments) {
        if (u.id == f.id) kept = u;
      }
      fragments.push_back(std::move(kept));
    }
    PruneIndexEntries(&indices, schema, fragments);
  } else if (overwrite != nullptr) {
    fragments = overwrite->fragments;
    manifest_build_detail::AssignIds(&fragments, &next_fragment_id);
    if (next_row_id.has_value()) {
      TRY(AssignStableRowIds(&*next_row_id, &fragments));
      TRY(manifest_build_detail::SetUniformVersions(&fragments, new_version));
    }
    indices.clear();
  } else if (const auto* create = std::get_if<op::CreateIndex>(&operation)) {
    ASSIGN_OR_RETURN(const std::vector<Fragment>* cur, current_fragments());
    fragments = *cur;
    indices.erase(std::remove_if(indices.begin(), indices.end(),
                                 [&](const IndexMetadata& i) {
                                   for (const IndexMetadata& n : create->new_indices) {
                                     if (n.name == i.name) return true;
                                   }
                                   for (const IndexMetadata& r : create->removed_indices) {
                                     if (r.uuid == i.uuid) return true;
                                   }
                                   return false;
                                 }),
                  indices.end());
    indices.insert(indices.end(), create->new_indices.begin(), create->new_indices.end());
  } else if (const auto* rewrite = std::get_if<op::Rewrite>(&operation)) {
    ASSIGN_OR_RETURN(const std::vector<Fragment>* cur, current_fragments());
    fragments = *cur;
    TRY(ReplaceRewrittenFragments(&fragments, rewrite->groups, &next_fragment_id,
                                  current->version));
    if (next_row_id.has_value()) {
      for (IndexMetadata& index : indices) {
        if (!index.fragment_bitmap.has_value()) continue;
        ASSIGN_OR_RETURN(Bitmap remapped,
                         RecomputeFragmentBitmap(*index.fragment_bitmap, rewrite->groups));
        index.fragment_bitmap = std::move(remapped);
      }
    } else {
      TRY(RemapRewrittenIndices(&indices, rewrite->rewritten_indices, rewrite->groups));
    }
    if (rewrite->frag_reuse_index.has_value()) {
      indices.erase(std::remove_if(indices.begin(), indices.end(),
                                   [&](const IndexMetadata& i) {
                                     return i.name == rewrite->frag_reuse_index->name;
                                   }),
                    indices.end());
      indices.push_back(*rewrite->frag_reuse_index);
    }
  } else if (const auto* replacement = std::get_if<op::DataReplacement>(&operation)) {
    ASSIGN_OR_RETURN(const std::vector<Fragment>* cur, current_fragments());
    TRY(manifest_build_detail::ApplyDataReplacement(*replacement, *cur, &fragments));
  } else if (const auto* merge = std::get_if<op::Merge>(&operation)) {
    fragments = merge->fragments;
    PruneIndexEntries(&indices, schema, fragments);
  } else if (std::holds_alternative<op::ReserveFragments>(operation) ||
             std::holds_alternative<op::UpdateConfig>(operation) ||
             std::holds_alternative<op::UpdateBases>(operation)) {
    ASSIGN_OR_RETURN(const std::vector<Fragment>* cur, current_fragments());
    fragments = *cur;
  } else if (const auto* update = std::get_if<op::Update>(&operation)) {
    ASSIGN_OR_RETURN(const std::vector<Fragment>* cur, current_fragments());
    const std::unordered_set<uint64_t> removed(update->removed_fragment_ids.begin(),
                                               update->removed_fragment_ids.end());
    for (const Fragment& f : *cur) {
      if (removed.count(f.id) != 0) continue;
      auto u = std::find_if(update->updated_fragments.begin(), update->updated_fragments.end(),
                            [&](const Fragment& x) { return x.id == f.id; });
      fragments.push_back(u != update->updated_fragments.end() ? *u : f);
    }
    DropUpdatedFragmentsFromIndices(&indices, update->updated_fragments, update->fields_modified);
    std::vector<Fragment> added = update->new_fragments;
    manifest_build_detail::AssignIds(&added, &next_fragment_id);
    if (next_row_id.has_value()) {
      TRY(AssignStableRowIds(&*next_row_id, &added));
      TRY(manifest_build_detail::SetUpdateVersions(&added, new_version, *cur));
    }
    if (options.stable_row_ids && update->update_mode == UpdateMode::kRewriteRows) {
      ASSIGN_OR_RETURN(std::vector<uint64_t> complete, FragmentsWithCompleteRowIds(added));
      std::vector<uint64_t> touched = update->removed_fragment_ids;
      for (const Fragment& f : update->updated_fragments) touched.push_back(f.id);
      ExtendIndexCoverage(&indices, complete, touched, update->fields_for_preserving_frag_bitmap);
    }
    fragments.insert(fragments.end(), added.begin(), added.end());
    PruneIndexEntries(&indices, schema, fragments);
    merged_generations = &update->merged_generations;
  } else if (std::holds_alternative<op::Project>(operation)) {
    ASSIGN_OR_RETURN(const std::vector<Fragment>* cur, current_fragments());
    const std::unordered_set<int32_t> ids = manifest_build_detail::SchemaFieldIds(schema);
    for (const Fragment& f : *cur) {
      Fragment kept = f;
      kept.files.clear();
      for (const DataFile& file : f.files) {
        if (std::any_of(file.fields.begin(), file.fields.end(),
                        [&](int32_t id) { return ids.count(id) != 0; })) {
          kept.files.push_back(file);
        }
      }
      fragments.push_back(std::move(kept));
    }
    PruneIndexEntries(&indices, schema, fragments);
  } else if (const auto* mem_wal = std::get_if<op::UpdateMemWalState>(&operation)) {
    ASSIGN_OR_RETURN(const std::vector<Fragment>* cur, current_fragments());
    fragments = *cur;
    merged_generations = &mem_wal->merged_generations;
  }

  // Step 3: finishing.
  std::stable_sort(fragments.begin(), fragments.end(),
                   [](const Fragment& a, const Fragment& b) { return a.id < b.id; });
  for (Fragment& f : fragments) {
    f.files.erase(std::remove_if(f.files.begin(), f.files.end(),
                                 [](const DataFile& file) {
                                   return file.fields.empty() ||
                                          manifest_build_detail::AllFieldsDropped(file);
                                 }),
                  f.files.end());
  }
  std::optional<QuarnFileVersion> requested;
  if (options.storage_format.has_value()) {
    ASSIGN_OR_RETURN(requested, FileVersionFromStr(options.storage_format->version));
  } else if (options.legacy_format.has_value()) {
    requested = *options.legacy_format ? QuarnFileVersion::kLegacy : QuarnFileVersion::kV2_0;
  }

  auto shared = std::make_shared<const std::vector<Fragment>>(std::move(fragments));
  Manifest manifest;
  if (current != nullptr) {
    manifest = Manifest::Successor(*current, std::move(schema), shared);
    if (overwrite != nullptr && requested.has_value()) {
      manifest.data_storage_format = DataStorageFormat::New(*requested);
    }
  } else {
    ASSIGN_OR_RETURN(std::optional<QuarnFileVersion> inferred, InferFileVersion(*shared));
    DataStorageFormat format;
    if (!inferred.has_value()) {
      format = DataStorageFormat::New(requested.value_or(QuarnFileVersion::kV2_0));
    } else if (requested.has_value() && *requested != *inferred) {
      return Error::InvalidInputMessage(StrFormat(
          "User requested data storage version ({}) does not match version in data files ({})",
          FileVersionText(*requested), FileVersionText(*inferred)));
    } else {
      format = DataStorageFormat::New(*inferred);
    }
    manifest =
        Manifest::Initial(std::move(schema), shared, std::move(format), std::move(new_table_bases));
    ASSIGN_OR_RETURN(QuarnFileVersion stored,
                     FileVersionFromStr(manifest.data_storage_format.version));
    if (stored == QuarnFileVersion::kV2_2) manifest.config["quarn.blob.version"] = "2";
  }
  manifest.tag = transaction.tag;
  if (options.set_feature_flags) {
    TRY(SetFeatureFlags(manifest, options.stable_row_ids, options.skip_transaction_file));
  }
  ASSIGN_OR_RETURN(manifest.timestamp_ns, CommitTimestampNanos(options.commit_time));
  TRY(RaiseMaxFragmentId(manifest));

  if (overwrite != nullptr && overwrite->config_upsert_values.has_value()) {
    for (const auto& [k, v] : *overwrite->config_upsert_values) manifest.config[k] = v;
  } else if (const auto* config = std::get_if<op::UpdateConfig>(&operation)) {
    TRY(ApplyUpdateConfig(manifest, *config));
  } else if (const auto* bases = std::get_if<op::UpdateBases>(&operation)) {
    TRY(ApplyUpdateBases(manifest, bases->new_bases));
  } else if (const auto* reserve = std::get_if<op::ReserveFragments>(&operation)) {
    const uint64_t raised = uint64_t{manifest.max_fragment_id.value_or(0)} + reserve->num_fragments;
    if (raised > std::numeric_limits<uint32_t>::max()) {
      return Error::InvalidInputMessage(
          StrFormat("Cannot reserve {} fragment ids: the fragment id would exceed 4294967295",
                    reserve->num_fragments));
    }
    manifest.max_fragment_id = static_cast<uint32_t>(raised);
  }
  manifest.transaction_file = transaction_file;
  if (next_row_id.has_value()) manifest.next_row_id = *next_row_id;
  if (merged_generations != nullptr && !merged_generations->empty()) {
    TRY(manifest_build_detail::RecordMergedGenerations(
        manifest, *merged_generations, indices, hooks != nullptr ? *hooks : BuiltinCommitHooks()));
  }
  return BuiltManifest{std::move(manifest), std::move(indices)};
}

// ---------------------------------------------------------------- Validation

Status CheckFragmentsAgainstSchema(const Manifest* manifest, const Schema& schema,
                                   const std::vector<Fragment>& fragments) {
  bool legacy = false;
  if (manifest != nullptr) {
    ASSIGN_OR_RETURN(QuarnFileVersion version,
                     FileVersionFromStr(manifest->data_storage_format.version));
    legacy = version == QuarnFileVersion::kLegacy;
  }
  if (legacy) {
    for (const Fragment& f : fragments) {
      FieldPreOrderIter it(schema.fields);
      while (const Field* field = it.Next()) {
        const bool covered = std::any_of(f.files.begin(), f.files.end(), [&](const DataFile& d) {
          return std::find(d.fields.begin(), d.fields.end(), field->id) != d.fields.end();
        });
        if (!covered) {
          return Error::InvalidInputMessage(
              StrFormat("Fragment {} does not contain field {}", f.id, field->Debug()));
        }
      }
    }
    return Status::OK();
  }
  for (const Fragment& f : fragments) {
    for (const DataFile& d : f.files) {
      if (d.fields.empty()) {
        return Error::InvalidInputMessage(
            StrFormat("Datafile {} does not contain any fields", d.path));
      }
    }
  }
  return Status::OK();
}

Status ValidateOperation(const Manifest* manifest, const Operation& operation) {
  if (manifest == nullptr) {
    if (const auto* o = std::get_if<op::Overwrite>(&operation)) {
      return CheckFragmentsAgainstSchema(nullptr, o->schema, o->fragments);
    }
    if (std::holds_alternative<op::Clone>(operation)) return Status::OK();
    return Error::InvalidInputMessage(
        StrFormat("Cannot apply operation {} to non-existent dataset", OperationName(operation)));
  }
  if (const auto* a = std::get_if<op::Append>(&operation)) {
    return CheckFragmentsAgainstSchema(manifest, manifest->schema, a->fragments);
  }
  if (const auto* o = std::get_if<op::Overwrite>(&operation)) {
    if (o->config_upsert_values.has_value()) return Status::OK();
    return CheckFragmentsAgainstSchema(manifest, o->schema, o->fragments);
  }
  if (const auto* m = std::get_if<op::Merge>(&operation)) {
    const std::vector<Fragment>& existing = *manifest->fragments;
    if (m->fragments.size() < existing.size()) {
      return Error::InvalidInputMessage(StrFormat(
          "Merge operation reduced fragment count from {} to {}. Merge operations should only add "
          "columns, not reduce fragments.",
          existing.size(), m->fragments.size()));
    }
    std::unordered_map<uint64_t, const Fragment*> by_id;
    for (const Fragment& f : m->fragments) by_id[f.id] = &f;
    std::vector<uint64_t> missing;
    for (const Fragment& f : existing) {
      auto it = by_id.find(f.id);
      if (it == by_id.end()) {
        missing.push_back(f.id);
        continue;
      }
      if (it->second->physical_rows != f.physical_rows) {
        return Error::InvalidInputMessage(StrFormat(
            "Merge operation changed row count for fragment {}. Original: {}, New: {}. Merge "
            "operations should preserve fragment row counts and only add new columns.",
            f.id, manifest_build_detail::OptionalCount(f.physical_rows),
            manifest_build_detail::OptionalCount(it->second->physical_rows)));
      }
    }
    if (!missing.empty()) {
      std::vector<uint64_t> expected;
      for (const Fragment& f : existing) expected.push_back(f.id);
      std::vector<uint64_t> got;
      for (const auto& [id, f] : by_id) got.push_back(id);
      return Error::InvalidInputMessage(StrFormat(
          "Merge operation is missing original fragments: {}. Merge operations should preserve "
          "all original fragments and only add new columns. Expected fragments: {}, but got: {}",
          manifest_build_detail::IdList(missing), manifest_build_detail::IdList(expected),
          manifest_build_detail::IdList(got)));
    }
    return CheckFragmentsAgainstSchema(manifest, m->schema, m->fragments);
  }
  if (const auto* u = std::get_if<op::Update>(&operation)) {
    TRY(CheckFragmentsAgainstSchema(manifest, manifest->schema, u->updated_fragments));
    return CheckFragmentsAgainstSchema(manifest, manifest->schema, u->new_fragments);
  }
  if (const auto* p = std::get_if<op::Project>(&operation)) {
    return CheckFragmentsAgainstSchema(manifest, p->schema, *manifest->fragments);
  }
  return Status::OK();
}

}  // namespace vantri::quarn
