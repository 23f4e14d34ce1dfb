// The dataset's side of its indexes: the index records of the version a
// handle shows (read once per version, cached, filtered to the index versions
// this build reads, and with their fragment coverage moved through the
// fragment-reuse index), lookups by name, the fragments an index covers and
// those it does not, dropping an index, and the index stores of a record.
//
// Thread safety: every function only reads the handle it is given, except
// `DropIndex` and `CommitIndexRecord`, which need it exclusively.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/temp_dir.h"
#include "engine/dataset/dataset.h"
#include "engine/index/scalar/frag_reuse.h"
#include "engine/index/scalar/index_store.h"
#include "engine/table/index_metadata.h"
#include "engine/table/manifest.h"
#include "lib/base/status.h"

namespace vantri::quarn {

using IndexList = std::vector<IndexMetadata>;

// The newest index version this build reads for a record: 0 without details,
// 1 for vector details, the plugin's (or the built-in type's) version for
// scalar details, and no limit for details of a type this build does not
// know.
int32_t HighestReadableIndexVersion(const IndexMetadata& record);
// Whether the record's `index_version` is readable; logs a warning when not.
bool IndexVersionSupported(const IndexMetadata& record);
// Drops, in place, the records whose index version is not readable.
void RetainSupportedIndices(IndexList& records);

// The index records of the handle's version, in manifest order. Without a
// fragment-reuse record the cached list itself is returned; with one, a copy
// whose fragment bitmaps are moved through it.
Result<std::shared_ptr<const IndexList>> LoadIndices(const Dataset& dataset);
// Copies of the records named exactly `name`, in manifest order.
Result<IndexList> LoadIndicesByName(const Dataset& dataset, std::string_view name);

// The dataset's fragment-reuse index (cached under "frag_reuse/{uuid}"), or
// null when its records hold none.
Result<std::shared_ptr<const FragReuseIndex>> OpenFragReuseIndex(const Dataset& dataset);

// The fragments of the current version that no record of `name` covers, in
// manifest order. Index "Please upgrade quarn to 0.8+ to use this function"
// for a record without a fragment bitmap.
Result<std::vector<Fragment>> UnindexedFragments(const Dataset& dataset, std::string_view name);
// For each record of `name`, the fragments of the current version it covers.
Result<std::vector<std::vector<Fragment>>> IndexedFragments(const Dataset& dataset,
                                                            std::string_view name);

// Commits one CreateIndex transaction that adds `new_indices` (replacing any
// record of the same name) and removes `removed_indices`; the handle moves to
// the new version.
Status CommitIndexChange(Dataset& dataset, IndexList new_indices, IndexList removed_indices);
// Removes every record of `name` in one new version. IndexNotFound
// "name={}" when no record bears it; then nothing is written.
Status DropIndex(Dataset& dataset, std::string_view name);

// The index store of a new index: `_indices/<uuid>` under the dataset base,
// over the dataset's object store and metadata cache.
Result<std::shared_ptr<QuarnIndexStore>> NewIndexStore(const Dataset& dataset,
                                                       std::string_view index_uuid);
// The index store of an existing record (honouring its base id).
Result<std::shared_ptr<QuarnIndexStore>> OpenIndexStore(const Dataset& dataset,
                                                        const IndexMetadata& record);

// A scratch index store over a new temporary local directory with a cache that
// keeps nothing; the directory goes when the last holder of it lets go.
Result<std::pair<std::shared_ptr<const TemporaryDirectory>, std::shared_ptr<QuarnIndexStore>>>
NewTempIndexStore();

// The column a (vector) index is opened on: `column` itself when the schema
// has it, else, when `column` is the record's name, the record's first field.
Result<std::pair<std::string, const Field*>> ResolveIndexColumn(const Schema& schema,
                                                                const IndexMetadata& record,
                                                                std::string_view column);

}  // namespace vantri::quarn
