// A full-text index opened from its index store: the metadata file, then every
// partition it lists. Offers the general index operations: its type, its
// statistics and the prewarm that loads every posting list into the index
// cache ahead of the first query.
//
// Thread safety: immutable once loaded; may be shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/cache.h"
#include "engine/index/inverted/index_builder.h"
#include "engine/index/inverted/partition_files.h"
#include "engine/index/scalar/index_store.h"
#include "lib/base/status.h"
#include "lib/json/json.h"

namespace vantri::quarn {

class InvertedIndex {
 public:
  // Reads "metadata.quarn" and loads the partitions in list order; partition
  // N reads through `cache` narrowed to the prefix "part-N".
  static Result<std::shared_ptr<const InvertedIndex>> Load(std::shared_ptr<const IndexStore> store,
                                                           const RowIdRemap& remap,
                                                           const QuarnCache& cache);

  const InvertedIndexParams& params() const { return params_; }
  TokenSetFormat token_set_format() const { return token_set_format_; }
  const std::vector<std::shared_ptr<const InvertedPartition>>& partitions() const {
    return partitions_;
  }
  const std::shared_ptr<const IndexStore>& store() const { return store_; }

  // {"num_docs": documents over all partitions, "num_tokens": tokens over all
  // partitions, "params": the parameters}.
  Result<json::Value> Statistics() const;
  // The same statistics read from the stored files without loading the
  // document tables: the token files, the posting files' per-token columns
  // and the document files' row counts and schemas, so that a missing or
  // mistyped file fails here as it fails a load. Without row remapping only:
  // remapping can drop documents.
  static Result<json::Value> StatisticsFromFiles(const IndexStore& store);
  // Loads every posting list of every partition into the index cache, one
  // posting-file read per partition. `Internal` "Failed to prewarm index:
  // cache is no longer available" once the cache is gone.
  Status Prewarm() const;

 private:
  InvertedIndexParams params_;
  TokenSetFormat token_set_format_ = TokenSetFormat::kArrow;
  std::vector<std::shared_ptr<const InvertedPartition>> partitions_;
  std::shared_ptr<const IndexStore> store_;
};

}  // namespace vantri::quarn
