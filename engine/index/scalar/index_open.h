// Finding and opening the scalar indexes a dataset's manifest records. Opened
// indexes live in the session's index cache under the index's uuid text, or
// "{uuid}-{fragment-reuse uuid}" while the dataset has a fragment-reuse index,
// so that a new fragment-reuse index makes every index load again with it.
//
// Thread safety: every function only reads the handle. Two first opens of one
// index may both load it; each keeps its own instance and the cache one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/dataset/dataset.h"
#include "engine/index/scalar/scalar_index.h"
#include "engine/table/index_metadata.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// The uuid of the dataset's fragment-reuse record; none when it has none or
// its records cannot be loaded.
std::optional<UuidBytes> FragReuseIndexUuid(const Dataset& dataset);

// The record whose uuid text equals `uuid` byte for byte, or none.
Result<std::optional<IndexMetadata>> LoadIndexByUuid(const Dataset& dataset, std::string_view uuid);

// Opens the scalar index `uuid` through the plugin of its details, or takes
// it from the index cache. Index "Index with id {} does not exist" for an
// unknown uuid; NotSupported for a record that stores no details; the
// registry's error for a type no library has registered.
Result<std::shared_ptr<const ScalarIndex>> OpenScalarIndex(const Dataset& dataset,
                                                           std::string_view column,
                                                           std::string_view uuid,
                                                           IndexMetricsRecorder& metrics);

// Opens the first record named `name` and loads its parts ahead of the first
// search. IndexNotFound "name={}" when no record bears the name.
Status PrewarmNamedIndex(const Dataset& dataset, std::string_view name);

// What a caller asks of "the" scalar index for a purpose; unset fields ask
// nothing.
struct ScalarIndexCriteria {
  std::optional<std::string> for_column;
  std::optional<std::string> has_name;
  bool must_support_fts = false;
  bool must_support_exact_equality = false;
};

// Whether `record` (on `field`; `shared_column` when other records index the
// same field) satisfies `criteria`.
Result<bool> IndexMatchesCriteria(const IndexMetadata& record, const ScalarIndexCriteria& criteria,
                                  const Schema& schema, const Field& field, bool shared_column);

// The first record, by lowest first field id then list order, that matches
// `criteria` and covers a fragment of the current version (full-text indexes
// always count); none when no record does.
Result<std::optional<IndexMetadata>> FindScalarIndex(const Dataset& dataset,
                                                     const ScalarIndexCriteria& criteria);

}  // namespace vantri::quarn
