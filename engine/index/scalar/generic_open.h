// Opening an index of either family by uuid, and the dataset's MemWAL index.
// Both keep what they open in the session's index cache under the index cache
// key ("{uuid}" or "{uuid}-{fragment-reuse uuid}"), as scalar opens do.
//
// Thread safety: every function only reads the handle. Two first opens of one
// index may both load it; each keeps its own instance and the cache one.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/core/deep_size.h"
#include "engine/dataset/dataset.h"
#include "engine/index/scalar/mem_wal.h"
#include "engine/index/scalar/scalar_index.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// The file whose presence in an index directory marks a vector index.
inline constexpr std::string_view kVectorIndexFileName = "index.idx";

// Opens the index `uuid` whatever its family. A scalar index is opened as
// `OpenScalarIndex` does. Index "Index with id {} does not exist" for an
// unknown uuid; NotSupported for a vector index (its directory holds
// "index.idx"), which this build cannot open; the registry's error for
// records no scalar plugin serves (the system indexes among them).
Result<std::shared_ptr<const ScalarIndex>> OpenGenericIndex(const Dataset& dataset,
                                                            std::string_view column,
                                                            std::string_view uuid,
                                                            IndexMetricsRecorder& metrics);

// The loaded MemWAL index: the details of the dataset's "__quarn_mem_wal"
// record. Immutable.
struct MemWalIndex {
  MemWalIndexDetails details;
  uint64_t DeepSizeOfChildren(DeepSizeContext& context) const;
};

// The dataset's MemWAL index, from the cache or loaded and cached; null when
// the dataset has no MemWAL record. Index "Found multiple indices of the same
// name: __quarn_mem_wal" when it has several; the errors of
// `LoadMemWalIndexDetails`.
Result<std::shared_ptr<const MemWalIndex>> OpenMemWalIndex(const Dataset& dataset,
                                                           IndexMetricsRecorder& metrics);

}  // namespace vantri::quarn
