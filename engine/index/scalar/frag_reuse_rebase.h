// Reconciling a fragment-reuse entry carried by a transaction with the
// fragment-reuse entries other writers committed since it was prepared.
//
// Two kinds of transaction carry a complete fragment-reuse entry built before
// the commit: a compaction (its new entry gains a version for its own
// rewrite) and an index transaction that replaces the entry. When one of the
// other kind committed first, the carried entry misses what that one did. The
// commit loop calls these steps while it rebases, through the hooks that
// `InstallIndexCommitHooks` installs; each stores the repaired version list as
// a brand-new entry (fresh uuid) over `dataset`, the newest committed version.
//
// Thread safety: stateless; runs inside one commit attempt.
#pragma once

#include <optional>
#include <vector>

#include "engine/core/bitmap.h"
#include "engine/dataset/dataset.h"
#include "engine/index/scalar/frag_reuse.h"
#include "engine/table/index_metadata.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// The ids of the fragments that appear among the new fragments of any group
// of any of `versions`.
Bitmap FragReuseNewFragmentBitmap(const std::vector<FragReuseVersion>& versions);

// For a CreateIndex: when `new_indices` holds an entry named
// "__quarn_frag_reuse" and `concurrent` (the entries concurrent compactions
// committed, in commit order) is not empty, the newest version of each
// concurrent entry is appended to the versions of the first new entry, and
// every "__quarn_frag_reuse" entry of `new_indices` is replaced by one new
// entry at the end that keeps the first one's `index_version`. Otherwise
// nothing is read or written. Load and store errors unchanged.
Status RebaseFragReuseForCreateIndex(const Dataset& dataset,
                                     std::vector<IndexMetadata>& new_indices,
                                     const std::vector<IndexMetadata>& concurrent);

// For a Rewrite: when `concurrent` (the entries concurrent index transactions
// committed, in commit order) is not empty, `frag_reuse_index` is replaced by
// a new entry holding only its versions at or above a threshold: the lowest
// own dataset version, raised to the lowest version of each concurrent entry
// in turn, or reset to the highest own version by a concurrent entry that
// has none. Load and store errors unchanged.
Status RebaseFragReuseForRewrite(const Dataset& dataset, IndexMetadata& frag_reuse_index,
                                 const std::vector<IndexMetadata>& concurrent);

}  // namespace vantri::quarn
