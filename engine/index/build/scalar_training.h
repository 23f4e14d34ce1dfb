// Training a scalar index over one column of a dataset version: the training
// rows are streamed from the scanner (column "value", then `_rowid` and
// `_rowaddr` when the index type asks for them, sorted by value when it asks
// for that) into the type's plugin, which writes the index files into the
// store of the new index's directory. Nothing is committed here.
//
// Thread safety: every function only reads the dataset it is given.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dataset/dataset.h"
#include "engine/index/scalar/index_types.h"
#include "engine/table/manifest.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// Rows between two progress lines of a training scan.
inline constexpr uint64_t kTrainingProgressStep = 1'000'000;

// The schema of a training stream: "value" (the field's type, nullable), then
// "_rowid" and "_rowaddr" (UInt64, not null) as `spec` asks; no metadata.
arrow::SchemaPtr TrainingSchema(const arrow::DataTypePtr& value_type, const TrainingDataSpec& spec);

// The training rows of `column` (a formatted field path) as `spec` shapes
// them. With `train` off: an empty stream of the training schema. With
// `fragment_ids`: exactly those fragments (sorted, duplicates dropped;
// InvalidInput "No fragment with id {}" for the first missing one), else
// `fragments` when given, else the whole version. InvalidInput "No column
// with name {}" when the column does not resolve.
Result<std::unique_ptr<arrow::RecordBatchStream>> LoadTrainingData(
    const Dataset& dataset, std::string_view column, const TrainingDataSpec& spec,
    const std::optional<std::vector<Fragment>>& fragments, bool train,
    const std::optional<std::vector<uint32_t>>& fragment_ids);

// Trains a new index of the plugin named `params.index_type` over `column`
// and writes it into `_indices/<index_uuid>` of the dataset. `preprocessed`,
// when given, is handed to the plugin untouched instead of scanned rows.
// Errors of the registry, the plugin and the scan pass through unchanged.
Result<BuiltIndex> BuildScalarIndex(
    const Dataset& dataset, std::string_view column, std::string_view index_uuid,
    const ScalarIndexParams& params, bool train,
    const std::optional<std::vector<uint32_t>>& fragment_ids,
    std::unique_ptr<arrow::RecordBatchStream> preprocessed = nullptr);

}  // namespace vantri::quarn
