#include "engine/dataset/conflict.h"

#include <algorithm>
#include <array>
#include <utility>

#include "engine/core/error.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace conflict_detail {

constexpr int kOk = static_cast<int>(ConflictRule::kCompatible);
constexpr int kR = static_cast<int>(ConflictRule::kRetryable);
constexpr int kX = static_cast<int>(ConflictRule::kIncompatible);
constexpr size_t kKinds = std::variant_size_v<Operation>;

// Rows: the pending operation; columns: the committed one; both in the
// declaration order of `Operation`.
// clang-format off
constexpr std::array<std::array<int, kKinds>, kKinds> kTable = {{
  //  Ap   De   Ov   CI   Rw   DR   Me   Rs   RF   Up   Pr   UC   MW   Cl   UB
    {kOk, kOk, kX,  kOk, kOk, kOk, kOk, kX,  kOk, kOk, kOk, kOk, kX,  kOk, kOk},  // Append
    {kOk, 2,   kX,  kOk, 1,   1,   kR,  kX,  kOk, 2,   kOk, kOk, kX,  kOk, kOk},  // Delete
    {kOk, kOk, 5,   kOk, kOk, kOk, kOk, kOk, kOk, kOk, kOk, 5,   kX,  kOk, kOk},  // Overwrite
    {kOk, kOk, kX,  8,   9,   11,  kOk, kX,  kOk, kOk, kOk, kOk, 16,  kOk, kOk},  // CreateIndex
    {kOk, 1,   kX,  10,  14,  12,  kR,  kX,  kOk, 1,   kOk, kOk, kOk, kOk, kOk},  // Rewrite
    {kOk, kOk, kX,  11,  12,  13,  kOk, kX,  kOk, kOk, kOk, kOk, kX,  kOk, kOk},  // DataReplacement
    {kR,  kR,  kX,  kOk, kR,  kR,  kR,  kX,  kOk, kR,  kX,  kOk, kX,  kOk, kOk},  // Merge
    {kOk, kOk, kOk, kOk, kOk, kOk, kOk, kOk, kOk, kOk, kOk, kOk, kX,  kOk, kOk},  // Restore
    {kOk, kOk, kX,  kOk, kOk, kOk, kOk, kX,  kOk, kOk, kOk, kOk, kOk, kOk, kOk},  // ReserveFragments
    {3,   2,   kX,  kOk, 1,   1,   kR,  kX,  kOk, 4,   kOk, kOk, 15,  kOk, kOk},  // Update
    {kOk, kOk, kX,  kOk, kOk, kOk, kR,  kX,  kOk, kOk, kR,  kOk, kX,  kOk, kOk},  // Project
    {kOk, kOk, 6,   kOk, kOk, kOk, kOk, kOk, kOk, kOk, kOk, 7,   kOk, kOk, kOk},  // UpdateConfig
    {kX,  kX,  kX,  17,  kOk, kX,  kX,  kX,  kOk, 15,  kX,  kOk, 15,  kX,  kOk},  // UpdateMemWalState
    {kOk, kOk, kOk, kOk, kOk, kOk, kOk, kOk, kOk, kOk, kOk, kOk, kOk, kOk, kOk},  // Clone
    {kOk, kOk, kOk, kOk, kOk, kOk, kOk, kOk, kOk, kOk, kOk, kOk, kOk, kOk, 18},   // UpdateBases
}};
// clang-format on

bool HasIndexNamed(const std::vector<IndexMetadata>& indices, std::string_view name) {
  return std::any_of(indices.begin(), indices.end(),
                     [&](const IndexMetadata& i) { return i.name == name; });
}

const IndexMetadata* FirstIndexNamed(const std::vector<IndexMetadata>& indices,
                                     std::string_view name) {
  for (const IndexMetadata& i : indices) {
    if (i.name == name) return &i;
  }
  return nullptr;
}

// The union of the new indices' bitmaps; none when one of them has no bitmap.
std::optional<Bitmap> UnionOfBitmaps(const std::vector<IndexMetadata>& indices) {
  Bitmap all;
  for (const IndexMetadata& i : indices) {
    if (!i.fragment_bitmap.has_value()) return std::nullopt;
    all.UnionWith(*i.fragment_bitmap);
  }
  return all;
}

bool AnyOldFragmentIn(const op::Rewrite& rewrite, const Bitmap& bitmap) {
  for (const RewriteGroup& g : rewrite.groups) {
    for (const Fragment& f : g.old_fragments) {
      if (bitmap.Contains(static_cast<uint32_t>(f.id))) return true;
    }
  }
  return false;
}

bool IsOldFragment(const op::Rewrite& rewrite, uint64_t id) {
  for (const RewriteGroup& g : rewrite.groups) {
    for (const Fragment& f : g.old_fragments) {
      if (f.id == id) return true;
    }
  }
  return false;
}

bool ReplacedFieldIndexed(const op::DataReplacement& replacement, const op::CreateIndex& create) {
  for (const DataReplacementGroup& g : replacement.replacements) {
    for (int32_t field : g.new_file.fields) {
      for (const IndexMetadata& i : create.new_indices) {
        if (std::find(i.fields.begin(), i.fields.end(), field) != i.fields.end()) return true;
      }
    }
  }
  return false;
}

}  // namespace conflict_detail

int ConflictTableCell(size_t pending_kind, size_t committed_kind) {
  return conflict_detail::kTable[pending_kind][committed_kind];
}

std::unordered_set<uint64_t> TouchedFragmentIds(const Operation& operation) {
  std::unordered_set<uint64_t> ids;
  if (const auto* d = std::get_if<op::Delete>(&operation)) {
    for (const Fragment& f : d->updated_fragments) ids.insert(f.id);
    ids.insert(d->deleted_fragment_ids.begin(), d->deleted_fragment_ids.end());
  } else if (const auto* u = std::get_if<op::Update>(&operation)) {
    for (const Fragment& f : u->updated_fragments) ids.insert(f.id);
    ids.insert(u->removed_fragment_ids.begin(), u->removed_fragment_ids.end());
  } else if (const auto* r = std::get_if<op::Rewrite>(&operation)) {
    for (const RewriteGroup& g : r->groups) {
      for (const Fragment& f : g.old_fragments) ids.insert(f.id);
    }
  } else if (const auto* dr = std::get_if<op::DataReplacement>(&operation)) {
    for (const DataReplacementGroup& g : dr->replacements) ids.insert(g.fragment_id);
  } else if (const auto* m = std::get_if<op::Merge>(&operation)) {
    for (const Fragment& f : m->fragments) ids.insert(f.id);
  }
  return ids;
}

Result<RebaseState> RebaseState::Build(Transaction transaction,
                                       const ReadVersionFragmentsFn& read_version_fragments,
                                       std::shared_ptr<const RowAddrTreeMap> affected_rows) {
  RebaseState state;
  state.touched_fragment_ids = TouchedFragmentIds(transaction.operation);
  state.affected_rows = std::move(affected_rows);
  const Operation& operation = transaction.operation;
  bool load = false;
  if (const auto* d = std::get_if<op::Delete>(&operation)) {
    // Removing whole fragments needs no read-version copies when the rows are known.
    if (d->updated_fragments.empty() && state.affected_rows != nullptr) {
      state.affected_rows = nullptr;
    } else {
      load = true;
    }
  } else if (const auto* u = std::get_if<op::Update>(&operation)) {
    if (u->updated_fragments.empty() && state.affected_rows != nullptr) {
      state.affected_rows = nullptr;
    } else {
      load = true;
    }
  } else {
    load = std::holds_alternative<op::Rewrite>(operation) ||
           std::holds_alternative<op::DataReplacement>(operation) ||
           std::holds_alternative<op::Merge>(operation);
  }
  if (load && !state.touched_fragment_ids.empty()) {
    ASSIGN_OR_RETURN(FragmentList fragments, read_version_fragments());
    for (const Fragment& f : *fragments) {
      if (state.touched_fragment_ids.count(f.id) != 0) {
        state.read_version_fragments[f.id] = ReadVersionFragment{f, false};
      }
    }
  }
  state.transaction = std::move(transaction);
  return state;
}

Status RebaseState::Retryable(const Transaction& committed, uint64_t version) const {
  return Error::RetryableCommitConflict(
      version,
      TextError::Box(StrFormat(
          "This {} transaction was preempted by concurrent transaction {} at version {}. Please "
          "retry.",
          OperationName(transaction.operation), OperationName(committed.operation), version)));
}

Status RebaseState::Incompatible(const Transaction& committed, uint64_t version) const {
  return Error::CommitConflict(
      version,
      TextError::Box(StrFormat(
          "This {} transaction is incompatible with concurrent transaction {} at version {}.",
          OperationName(transaction.operation), OperationName(committed.operation), version)));
}

Status RebaseState::CheckConflict(const Transaction& committed, uint64_t committed_version) {
  const int cell = ConflictTableCell(transaction.operation.index(), committed.operation.index());
  switch (cell) {
    case conflict_detail::kOk:
      return Status::OK();
    case conflict_detail::kR:
      return Retryable(committed, committed_version);
    case conflict_detail::kX:
      return Incompatible(committed, committed_version);
    default:
      return ApplyRule(cell, committed, committed_version);
  }
}

Status RebaseState::TouchedFragments(const Transaction& committed, uint64_t version) {
  std::vector<uint64_t> ids;
  const Operation& c = committed.operation;
  if (const auto* r = std::get_if<op::Rewrite>(&c)) {
    for (const RewriteGroup& g : r->groups) {
      for (const Fragment& f : g.old_fragments) ids.push_back(f.id);
    }
  } else if (const auto* dr = std::get_if<op::DataReplacement>(&c)) {
    for (const DataReplacementGroup& g : dr->replacements) ids.push_back(g.fragment_id);
  } else if (const auto* d = std::get_if<op::Delete>(&c)) {
    for (const Fragment& f : d->updated_fragments) ids.push_back(f.id);
    ids.insert(ids.end(), d->deleted_fragment_ids.begin(), d->deleted_fragment_ids.end());
  } else if (const auto* u = std::get_if<op::Update>(&c)) {
    for (const Fragment& f : u->updated_fragments) ids.push_back(f.id);
    ids.insert(ids.end(), u->removed_fragment_ids.begin(), u->removed_fragment_ids.end());
  }
  for (uint64_t id : ids) {
    if (touched_fragment_ids.count(id) != 0) return Retryable(committed, version);
  }
  return Status::OK();
}

Status RebaseState::FragmentOverlap(const Transaction& committed, uint64_t version) {
  const std::vector<Fragment>* updated = nullptr;
  const std::vector<uint64_t>* removed = nullptr;
  if (const auto* d = std::get_if<op::Delete>(&committed.operation)) {
    updated = &d->updated_fragments;
    removed = &d->deleted_fragment_ids;
  } else {
    const auto& u = std::get<op::Update>(committed.operation);
    updated = &u.updated_fragments;
    removed = &u.removed_fragment_ids;
  }
  bool hit = std::any_of(updated->begin(), updated->end(),
                         [&](const Fragment& f) { return touched_fragment_ids.count(f.id) != 0; });
  hit = hit || std::any_of(removed->begin(), removed->end(),
                           [&](uint64_t id) { return touched_fragment_ids.count(id) != 0; });
  if (!hit) return Status::OK();
  if (affected_rows == nullptr) return Retryable(committed, version);
  for (const Fragment& f : *updated) {
    auto it = read_version_fragments.find(f.id);
    if (it == read_version_fragments.end()) continue;
    if (f.files != it->second.fragment.files) return Retryable(committed, version);
    if (f.deletion_file != it->second.fragment.deletion_file) it->second.needs_rebase = true;
  }
  for (uint64_t id : *removed) {
    if (read_version_fragments.count(id) != 0) return Retryable(committed, version);
  }
  return Status::OK();
}

Status RebaseState::GenerationRule(const std::vector<MergedGeneration>& committed,
                                   const std::vector<MergedGeneration>& pending,
                                   const Transaction& other, uint64_t version) const {
  for (const MergedGeneration& c : committed) {
    for (const MergedGeneration& p : pending) {
      if (c.region_id != p.region_id) continue;
      return c.generation < p.generation ? Retryable(other, version) : Incompatible(other, version);
    }
  }
  return Status::OK();
}

Status RebaseState::ApplyRule(int rule, const Transaction& committed, uint64_t version) {
  using conflict_detail::FirstIndexNamed;
  using conflict_detail::HasIndexNamed;
  Operation& pending = transaction.operation;
  const Operation& other = committed.operation;
  switch (rule) {
    case 1:
      return TouchedFragments(committed, version);
    case 2:
      return FragmentOverlap(committed, version);
    case 3:
      return std::get<op::Update>(pending).inserted_rows_filter.has_value()
                 ? Retryable(committed, version)
                 : Status::OK();
    case 4: {
      const auto& mine = std::get<op::Update>(pending).inserted_rows_filter;
      if (mine.has_value()) {
        const auto& theirs = std::get<op::Update>(other).inserted_rows_filter;
        if (!theirs.has_value() || mine->field_ids != theirs->field_ids) {
          return Retryable(committed, version);
        }
        Result<bool> shared = mine->Intersects(*theirs);
        // A comparison that fails cannot prove the keys disjoint.
        if (!shared.ok() || *shared) return Retryable(committed, version);
      }
      return FragmentOverlap(committed, version);
    }
    case 5:
      return ConfigKeysOverlap(pending, other) ? Incompatible(committed, version) : Status::OK();
    case 6: {
      const auto& mine = std::get<op::UpdateConfig>(pending);
      if (mine.schema_metadata_updates.has_value() || !mine.field_metadata_updates.empty() ||
          ConfigKeysOverlap(pending, other)) {
        return Incompatible(committed, version);
      }
      return Status::OK();
    }
    case 7: {
      const auto& mine = std::get<op::UpdateConfig>(pending);
      const auto& theirs = std::get<op::UpdateConfig>(other);
      if (ConfigKeysOverlap(pending, other)) return Incompatible(committed, version);
      if (mine.schema_metadata_updates.has_value() && theirs.schema_metadata_updates.has_value()) {
        return Incompatible(committed, version);
      }
      for (const auto& [id, map] : mine.field_metadata_updates) {
        if (theirs.field_metadata_updates.count(id) != 0) return Incompatible(committed, version);
      }
      return Status::OK();
    }
    case 8: {
      const auto& mine = std::get<op::CreateIndex>(pending).new_indices;
      const auto& theirs = std::get<op::CreateIndex>(other).new_indices;
      for (std::string_view name : {kFragReuseIndexName, kMemWalIndexName}) {
        if (HasIndexNamed(mine, name) && HasIndexNamed(theirs, name)) {
          return Retryable(committed, version);
        }
      }
      return Status::OK();
    }
    case 9: {
      const auto& mine = std::get<op::CreateIndex>(pending);
      const auto& rewrite = std::get<op::Rewrite>(other);
      if (rewrite.frag_reuse_index.has_value()) {
        if (!HasIndexNamed(mine.new_indices, kFragReuseIndexName)) return Status::OK();
        if (mine.new_indices.size() == 1 && mine.removed_indices.size() == 1) {
          frag_reuse_indices_to_merge.push_back(*rewrite.frag_reuse_index);
          return Status::OK();
        }
        return Incompatible(committed, version);
      }
      std::optional<Bitmap> covered = conflict_detail::UnionOfBitmaps(mine.new_indices);
      if (!covered.has_value() || conflict_detail::AnyOldFragmentIn(rewrite, *covered)) {
        return Retryable(committed, version);
      }
      return Status::OK();
    }
    case 10: {
      const auto& rewrite = std::get<op::Rewrite>(pending);
      const auto& create = std::get<op::CreateIndex>(other);
      if (const IndexMetadata* reuse = FirstIndexNamed(create.new_indices, kFragReuseIndexName)) {
        if (create.new_indices.size() == 1 && create.removed_indices.size() == 1) {
          if (rewrite.frag_reuse_index.has_value()) frag_reuse_indices_to_merge.push_back(*reuse);
          return Status::OK();
        }
        return Incompatible(committed, version);
      }
      if (rewrite.frag_reuse_index.has_value()) return Status::OK();
      std::optional<Bitmap> covered = conflict_detail::UnionOfBitmaps(create.new_indices);
      if (!covered.has_value() || conflict_detail::AnyOldFragmentIn(rewrite, *covered)) {
        return Retryable(committed, version);
      }
      return Status::OK();
    }
    case 11: {
      const bool pending_is_index = std::holds_alternative<op::CreateIndex>(pending);
      const auto& create =
          pending_is_index ? std::get<op::CreateIndex>(pending) : std::get<op::CreateIndex>(other);
      const auto& replacement = pending_is_index ? std::get<op::DataReplacement>(other)
                                                 : std::get<op::DataReplacement>(pending);
      return conflict_detail::ReplacedFieldIndexed(replacement, create)
                 ? Retryable(committed, version)
                 : Status::OK();
    }
    case 12: {
      const bool pending_is_rewrite = std::holds_alternative<op::Rewrite>(pending);
      const auto& rewrite =
          pending_is_rewrite ? std::get<op::Rewrite>(pending) : std::get<op::Rewrite>(other);
      const auto& replacement = pending_is_rewrite ? std::get<op::DataReplacement>(other)
                                                   : std::get<op::DataReplacement>(pending);
      for (const DataReplacementGroup& g : replacement.replacements) {
        if (conflict_detail::IsOldFragment(rewrite, g.fragment_id)) {
          return Retryable(committed, version);
        }
      }
      return Status::OK();
    }
    case 13: {
      const auto& mine = std::get<op::DataReplacement>(pending).replacements;
      const auto& theirs = std::get<op::DataReplacement>(other).replacements;
      for (const DataReplacementGroup& a : mine) {
        for (const DataReplacementGroup& b : theirs) {
          if (a.fragment_id != b.fragment_id) continue;
          for (int32_t field : a.new_file.fields) {
            if (std::find(b.new_file.fields.begin(), b.new_file.fields.end(), field) !=
                b.new_file.fields.end()) {
              return Retryable(committed, version);
            }
          }
        }
      }
      return Status::OK();
    }
    case 14: {
      const auto& theirs = std::get<op::Rewrite>(other);
      for (const RewriteGroup& g : theirs.groups) {
        for (const Fragment& f : g.old_fragments) {
          if (touched_fragment_ids.count(f.id) != 0) return Retryable(committed, version);
        }
      }
      if (std::get<op::Rewrite>(pending).frag_reuse_index.has_value() &&
          theirs.frag_reuse_index.has_value()) {
        return Retryable(committed, version);
      }
      return Status::OK();
    }
    case 15: {
      auto generations = [](const Operation& o) -> const std::vector<MergedGeneration>& {
        if (const auto* u = std::get_if<op::Update>(&o)) return u->merged_generations;
        return std::get<op::UpdateMemWalState>(o).merged_generations;
      };
      return GenerationRule(generations(other), generations(pending), committed, version);
    }
    case 16: {
      if (HasIndexNamed(std::get<op::CreateIndex>(pending).new_indices, kMemWalIndexName)) {
        const auto& gens = std::get<op::UpdateMemWalState>(other).merged_generations;
        mem_wal_generations_to_merge.insert(mem_wal_generations_to_merge.end(), gens.begin(),
                                            gens.end());
        return Status::OK();
      }
      return Incompatible(committed, version);
    }
    case 17: {
      if (!HasIndexNamed(std::get<op::CreateIndex>(other).new_indices, kMemWalIndexName)) {
        return Status::OK();
      }
      // The MemWAL index details are decoded by the index layer, which the
      // commit path cannot reach yet; refuse rather than guess compatibility.
      return Error::NotSupported(TextError::Box(
          "Checking against a concurrent MemWAL index needs its details, which this build "
          "cannot read"));
    }
    case 18: {
      const auto& mine = std::get<op::UpdateBases>(pending).new_bases;
      const auto& theirs = std::get<op::UpdateBases>(other).new_bases;
      for (const BasePath& a : mine) {
        for (const BasePath& b : theirs) {
          if ((a.id != 0 && a.id == b.id) ||
              (a.name.has_value() && b.name.has_value() && *a.name == *b.name) ||
              a.path == b.path) {
            return Incompatible(committed, version);
          }
        }
      }
      return Status::OK();
    }
    default:
      return Error::Internal(
          StrFormat("function called against a wrong operation: {}", OperationName(pending)));
  }
}

}  // namespace vantri::quarn
