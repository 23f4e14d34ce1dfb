// Creating a named index on one column of a dataset: the request is checked,
// the name chosen (or the default "<column>_idx", suffixed "_2", "_3" ... while
// an index of that name covers other fields), the index trained into
// `_indices/<uuid>` and, through `CreateIndex`, committed as a CreateIndex
// transaction that replaces any index of the same name.
//
// Scalar and full-text indexes build here; vector kinds answer NotSupported
// until a vector build exists; system indexes are never created here.
//
// Thread safety: the operation needs the dataset handle exclusively.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/dataset/dataset.h"
#include "engine/index/inverted/params.h"
#include "engine/index/scalar/index_types.h"
#include "engine/table/index_metadata.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// The parameters of a vector index build. No vector build exists in this
// library yet, so the record carries nothing; it only selects the vector path.
struct VectorIndexParams {};

// The parameter record of a request; its kind text ("__quarn_scalar_index",
// "INVERTED", "__quarn_vector_index") takes part in choosing the build.
using IndexParams = std::variant<ScalarIndexParams, InvertedIndexParams, VectorIndexParams>;
std::string_view IndexParamsKind(const IndexParams& params);

inline constexpr std::string_view kScalarIndexParamsKind = "__quarn_scalar_index";
inline constexpr std::string_view kInvertedIndexParamsKind = "INVERTED";
inline constexpr std::string_view kVectorIndexParamsKind = "__quarn_vector_index";

struct CreateIndexRequest {
  // Column references (dotted paths, backticks quote a segment); exactly one.
  std::vector<std::string> columns;
  IndexType index_type = IndexType::kBTree;
  IndexParams params;
  // Absent: the default name.
  std::optional<std::string> name;
  // An index of the same name on the same column may be replaced.
  bool replace = false;
  // Off: the index is built over no rows and covers no fragment.
  bool train = true;
  // Restricts training to these fragments.
  std::optional<std::vector<uint32_t>> fragments;
  // The new index's uuid in any standard text form; absent: a random one.
  std::optional<std::string> index_uuid;
  // Training rows prepared by the caller; accepted with BTree only.
  std::unique_ptr<arrow::RecordBatchStream> preprocessed_data;
};

// Whether scalar indexes of the registry name `name` ("btree", "inverted")
// can be built: their plugin is registered.
bool ScalarIndexTypeAvailable(std::string_view name);

// Checks the request, trains the index and returns its record; commits
// nothing and leaves the handle at its version. Index files written stay in
// place when a later step fails.
Result<IndexMetadata> CreateIndexUncommitted(Dataset& dataset, CreateIndexRequest request);

// As CreateIndexUncommitted, then commits the record (replacing an index of
// the same name) and returns it as the new version lists it. On success the
// handle is at the new version; on failure at its old one.
Result<IndexMetadata> CreateIndex(Dataset& dataset, CreateIndexRequest request);

}  // namespace vantri::quarn
