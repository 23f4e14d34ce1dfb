// Conflict detection between a pending transaction and the transactions other
// writers committed since its read version.
//
// `RebaseState` carries the pending transaction through one commit attempt:
// which fragments it touches, how they stood at its read version, and what the
// checks learned that the finishing steps need (fragments whose deletions must
// be merged, system-index entries committed concurrently).
//
// Each check ends in one of three outcomes: compatible (maybe recording work in
// the state), `RetryableCommitConflict` (prepare the change again from the
// newer version) or `CommitConflict` (the two operations are incompatible).
//
// Thread safety: a state belongs to one commit attempt; not shared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/core/row_addr.h"
#include "engine/dataset/transaction.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// The outcome of one cell of the conflict table, or the rule that decides it.
enum class ConflictRule : int {
  kCompatible = 0,
  kRetryable = -1,
  kIncompatible = -2,
  // Rules 1..18 decide from the operations' contents.
};

// The table cell for a pending kind (row) against a committed kind (column),
// both `Operation::index()` values: kCompatible, kRetryable, kIncompatible, or
// the number (1..18) of the rule that decides.
int ConflictTableCell(size_t pending_kind, size_t committed_kind);

// Ids of the fragments that an operation modifies or removes.
std::unordered_set<uint64_t> TouchedFragmentIds(const Operation& operation);

struct ReadVersionFragment {
  Fragment fragment;
  // A transaction committed since gave this fragment new deletions while
  // leaving its data files alone; the deletions of both sides must be merged.
  bool needs_rebase = false;
};

class RebaseState {
 public:
  // Supplies the fragments of the table at the pending transaction's read
  // version; called at most once, and only when the transaction touches some.
  using ReadVersionFragmentsFn = std::function<Result<FragmentList>()>;

  // REQUIRES: `read_version_fragments` is callable.
  static Result<RebaseState> Build(Transaction transaction,
                                   const ReadVersionFragmentsFn& read_version_fragments,
                                   std::shared_ptr<const RowAddrTreeMap> affected_rows);

  // Checks the pending transaction against one committed after its read
  // version. The errors carry `committed_version`.
  Status CheckConflict(const Transaction& committed, uint64_t committed_version);

  Transaction transaction;
  std::vector<IndexMetadata> frag_reuse_indices_to_merge;
  std::vector<MergedGeneration> mem_wal_generations_to_merge;
  std::unordered_map<uint64_t, ReadVersionFragment> read_version_fragments;
  std::unordered_set<uint64_t> touched_fragment_ids;
  std::shared_ptr<const RowAddrTreeMap> affected_rows;

 private:
  Status Retryable(const Transaction& committed, uint64_t version) const;
  Status Incompatible(const Transaction& committed, uint64_t version) const;
  Status ApplyRule(int rule, const Transaction& committed, uint64_t version);
  Status FragmentOverlap(const Transaction& committed, uint64_t version);
  Status TouchedFragments(const Transaction& committed, uint64_t version);
  Status GenerationRule(const std::vector<MergedGeneration>& committed,
                        const std::vector<MergedGeneration>& pending, const Transaction& other,
                        uint64_t version) const;
};

}  // namespace vantri::quarn
