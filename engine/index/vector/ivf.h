// The IVF model: the centroids that define the partitions, where each
// partition's rows start and how many there are, and the training loss; its
// protobuf form `Ivf`; and the partitions nearest to a query.
//
// Thread safety: a model is a plain value, read-only while searched.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/io/reader.h"
#include "engine/linalg/distance_type.h"
#include "engine/table/vector_messages.h"
#include "lib/arrow/array.h"
#include "lib/base/status.h"

namespace vantri::quarn {

struct IvfModel {
  // A FixedSizeList of k rows; null for a model without centroids.
  arrow::ArrayPtr centroids;
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> lengths;
  std::optional<double> loss;

  // The number of partitions: the centroids, or the offsets without them.
  size_t num_partitions() const;

  // The message: offsets, lengths and loss as they are, the centroids as the
  // tensor (the flat list is written empty). Errors of `TensorFromFsl`.
  Result<pb::Ivf> ToPb() const;
  // The model of a message of either stored form: the tensor when present,
  // else the flat list cut into rows of (values / partitions) values; offsets
  // derived from the lengths when absent. A message no writer produces (flat
  // centroids without lengths or not a whole number of rows, offsets and
  // lengths of different counts, a tensor of an unknown type) is an Index or
  // Arrow error.
  static Result<IvfModel> FromPb(pb::Ivf message);

  // The `nprobes` partitions nearest to `query` and their distances, nearest
  // first (`FindPartitions`; its errors become Arrow errors). Callers pass
  // Cosine as L2. A model without centroids is an Index error.
  Result<std::pair<arrow::ArrayPtr, arrow::ArrayPtr>> NearestPartitions(
      const arrow::Array& query, size_t nprobes, linalg::DistanceType type) const;
};

// The model of an older vector index file, located by the "quarn:ivf"
// schema-metadata key.
Result<IvfModel> ReadOlderIvfModel(const std::map<std::string, std::string>& schema_metadata,
                                   Reader& reader);

}  // namespace vantri::quarn
