#include "engine/index/vector/ivf.h"

#include "engine/core/error.h"
#include "engine/index/vector/kmeans.h"
#include "engine/index/vector/utils.h"
#include "engine/io/ivf_metadata.h"
#include "engine/linalg/vector_arrays.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace {
constexpr std::string_view kTarget = "quarn_index::vector::ivf::storage";
}  // namespace

size_t IvfModel::num_partitions() const {
  return centroids != nullptr ? static_cast<size_t>(centroids->length()) : offsets.size();
}

Result<pb::Ivf> IvfModel::ToPb() const {
  pb::Ivf message;
  message.offsets = offsets;
  message.lengths = lengths;
  message.loss = loss;
  if (centroids != nullptr) {
    ASSIGN_OR_RETURN(pb::Tensor tensor, TensorFromFsl(*centroids));
    message.centroids_tensor = std::move(tensor);
  }
  return message;
}

Result<IvfModel> IvfModel::FromPb(pb::Ivf message) {
  IvfModel model;
  if (message.centroids_tensor.has_value()) {
    LOG_EVENT(LogLevel::kDebug, kTarget, "Ivf: loading IVF centroids from index format v2");
    ASSIGN_OR_RETURN(model.centroids, FslFromTensor(*message.centroids_tensor));
  } else if (!message.centroids.empty()) {
    LOG_EVENT(LogLevel::kDebug, kTarget, "Ivf: loading IVF centroids from index format v1");
    const size_t partitions = message.lengths.size();
    const size_t dimension = partitions == 0 ? 0 : message.centroids.size() / partitions;
    if (dimension == 0 || dimension > static_cast<size_t>(INT32_MAX)) {
      return Error::Index(StrCat("Ivf: ", message.centroids.size(), " centroid values cannot form ",
                                 partitions, " partitions"));
    }
    const int64_t count = static_cast<int64_t>(message.centroids.size());
    auto buffer = arrow::Buffer::CopyOf(message.centroids.data(), count * 4);
    arrow::ArrayPtr values = arrow::Array::MakeUnchecked(
        arrow::Float32(), count, {nullptr, std::move(buffer)}, {}, nullptr, 0, 0);
    ASSIGN_OR_RETURN_WITH(
        model.centroids,
        linalg::FixedSizeListFromValues(std::move(values), static_cast<int32_t>(dimension)),
        FromArrowError);
  }
  if (!message.offsets.empty()) {
    model.offsets = std::move(message.offsets);
  } else {
    uint64_t offset = 0;
    model.offsets.reserve(message.lengths.size());
    for (uint32_t length : message.lengths) {
      model.offsets.push_back(offset);
      offset += length;
    }
  }
  if (model.offsets.size() != message.lengths.size()) {
    return Error::Index(StrCat("Ivf: ", model.offsets.size(), " offsets do not match ",
                               message.lengths.size(), " lengths"));
  }
  model.lengths = std::move(message.lengths);
  model.loss = message.loss;
  return model;
}

Result<std::pair<arrow::ArrayPtr, arrow::ArrayPtr>> IvfModel::NearestPartitions(
    const arrow::Array& query, size_t nprobes, linalg::DistanceType type) const {
  if (centroids == nullptr) {
    return Error::Index("Ivf: the model has no centroids to search");
  }
  ASSIGN_OR_RETURN_WITH(auto result, FindPartitions(*centroids, query, nprobes, type),
                        FromArrowError);
  return result;
}

Result<IvfModel> ReadOlderIvfModel(const std::map<std::string, std::string>& schema_metadata,
                                   Reader& reader) {
  ASSIGN_OR_RETURN(ByteBuffer bytes, ReadIvfMessageBytes(schema_metadata, reader));
  ASSIGN_OR_RETURN_WITH(pb::Ivf message, pb::DecodeIvf(bytes.view()),
                        [](Status s) { return Error::IO(std::move(s)); });
  return IvfModel::FromPb(std::move(message));
}

}  // namespace vantri::quarn
