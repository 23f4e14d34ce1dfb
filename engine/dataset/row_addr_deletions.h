// Removing a set of row addresses from the fragments of a table version: each
// fragment holding some of the rows gets a grown deletion vector, written as a
// new deletion file; a fragment left without live rows is reported for
// removal. Nothing is committed: the caller puts both lists into its
// transaction. Deletion files written before a failure stay unreferenced.
//
// Thread safety: the per-fragment steps run concurrently (at most the object
// store's I/O parallelism at once); the inputs are only read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "engine/core/bitmap.h"
#include "engine/core/row_addr.h"
#include "engine/dataset/dataset.h"
#include "engine/table/manifest.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// Row offsets by fragment id: the row addresses (fragment id in the high 32
// bits, row offset in the low 32) grouped by fragment.
using RowAddrsByFragment = std::map<uint32_t, Bitmap>;

// Groups row addresses by fragment.
RowAddrsByFragment GroupRowAddrs(const std::vector<uint64_t>& row_addrs);
// The per-fragment bitmaps of `map`; a whole-fragment selection becomes the
// offsets 0..physical rows of that fragment of `dataset` (a fragment the
// version lacks is left out).
RowAddrsByFragment RowAddrsOf(const RowAddrTreeMap& map, const Dataset& dataset);

struct RowAddrDeletionResult {
  // Fragments that keep live rows, each with its new deletion file.
  std::vector<Fragment> updated_fragments;
  // Fragments all of whose physical rows are now deleted.
  std::vector<uint64_t> removed_fragment_ids;
};

// Deletes `rows` from the fragments of `dataset`'s version. A fragment is in
// at most one list; both lists are in completion order, not manifest order.
// Fragment ids the version does not have are ignored. Errors: the first
// failing fragment's error of `FileFragment::ExtendDeletions` (for instance
// offsets past its physical rows); steps not yet started are skipped.
Result<RowAddrDeletionResult> ApplyRowAddrDeletions(const std::shared_ptr<const Dataset>& dataset,
                                                    const RowAddrsByFragment& rows);

}  // namespace vantri::quarn
