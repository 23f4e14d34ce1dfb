#include "backend/dataset_open.h"

#include <string>
#include <utility>

#include "backend/error.h"
#include "engine/dataset/dataset_builder.h"

namespace vantri::backend {

namespace dataset_open_detail {

Result<quarn::Dataset> LoadDataset(quarn::DatasetBuilder builder) {
  TRY(CheckNotOnEngineThread());
  ASSIGN_OR_RETURN_WITH(quarn::Dataset dataset, std::move(builder).Load(), WrapEngine);
  return dataset;
}

}  // namespace dataset_open_detail

Result<quarn::Dataset> OpenDatasetAt(std::string_view location) {
  return dataset_open_detail::LoadDataset(quarn::DatasetBuilder::FromUri(std::string(location)));
}

Result<quarn::Dataset> OpenDatasetBranchAt(std::string_view location, std::string_view branch) {
  return dataset_open_detail::LoadDataset(quarn::DatasetBuilder::FromUri(std::string(location))
                                              .WithBranch(std::string(branch), std::nullopt));
}

}  // namespace vantri::backend
