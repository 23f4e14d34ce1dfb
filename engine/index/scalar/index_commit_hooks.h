// The index side of a commit. When the commit loop must recompute which
// fragments an index entry covers (entries written without a fragment
// bitmap, by old writers, or overlapping others of the same name), it opens
// the index through the hook installed here and asks it. When it rebases a
// transaction that carries a fragment-reuse entry over one of the other kind,
// it repairs that entry through the fragment-reuse hooks installed here.
//
// The commit loop lives below the index layer, so it only declares the hooks;
// this library fills them, through the engine's built-ins
// (engine/core/builtins.h).
#pragma once

#include <string>

#include "engine/core/bitmap.h"
#include "engine/dataset/commit.h"
#include "engine/dataset/dataset.h"
#include "engine/table/index_metadata.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// The fragments `index` covers, by opening it on `column` over the version
// `table` shows (the latest committed one). The opener's errors unchanged
// (Index "Index with id {} does not exist" for an entry that version does not
// hold).
Result<Bitmap> IndexFragmentsAtCommit(const CommitTable& table, const IndexMetadata& index,
                                      const std::string& column);

// The dataset at the version `table` shows, over the table's own store and
// handler, with the default session.
Dataset DatasetAtCommit(const CommitTable& table);

// Sets `IndexFragmentsAtCommit` as the `index_fragments` hook of `hooks`, the
// fragment-reuse rebase steps (frag_reuse_rebase.h) as its
// `rebase_frag_reuse_for_*` hooks and the MemWAL generation merge (mem_wal.h)
// as its `merge_mem_wal_generations` hook, keeping the others.
void InstallIndexCommitHooks(CommitHooks& hooks);

}  // namespace vantri::quarn
