// Small tables written through the real write path for the dataset read and
// clone tests: one Int32 column "id" and one Utf8 column "name" ("n<id>").
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/bitmap.h"
#include "engine/dataset/dataset.h"
#include "engine/dataset/fragment.h"
#include "engine/dataset/insert.h"
#include "engine/dataset/write_params.h"
#include "lib/arrow/array.h"
#include "lib/arrow/builder.h"
#include "lib/base/stream_util.h"
#include "lib/base/strings.h"
#include "tests/testing/testing.h"

namespace vantri::quarn::rows_testing {

inline arrow::SchemaPtr RowsSchema() {
  return arrow::MakeSchema({arrow::MakeField("id", arrow::Int32(), /*nullable=*/false),
                            arrow::MakeField("name", arrow::Utf8())});
}

// Writes the ids [first, first + count) to `destination` in files of at most
// `rows_per_file` rows.
inline Result<Dataset> WriteRows(const WriteDestination& destination, int32_t first, int32_t count,
                                 DatasetWriteMode mode, uint64_t rows_per_file = 1024,
                                 bool stable_row_ids = false) {
  arrow::NumericBuilder<int32_t> ids(arrow::Int32());
  arrow::StringBuilder names(arrow::Utf8());
  for (int32_t id = first; id < first + count; ++id) {
    ids.Append(id);
    names.Append(StrCat("n", id));
  }
  auto batch = arrow::RecordBatch::MakeUnchecked(
      RowsSchema(), {ids.Finish().value(), names.Finish().value()}, count);
  WriteParams params;
  params.mode = mode;
  params.max_rows_per_file = rows_per_file;
  params.enable_stable_row_ids = stable_row_ids;
  auto data = MakeVectorStream(std::vector<arrow::RecordBatchPtr>{batch});
  return InsertBatches(destination, *data, RowsSchema(), params);
}

// The values of an integer column (Int32 or UInt64) of `batch`.
inline std::vector<int64_t> IntValues(const arrow::RecordBatch& batch, const std::string& name) {
  std::vector<int64_t> out;
  arrow::ArrayPtr column = batch.GetColumnByName(name);
  EXPECT_NE(column, nullptr) << name;
  if (column == nullptr) return out;
  if (column->type()->id() == arrow::Type::kUInt64) {
    arrow::PrimitiveView<uint64_t> view(*column);
    for (int64_t i = 0; i < view.length(); ++i) out.push_back(static_cast<int64_t>(view.Value(i)));
  } else {
    arrow::PrimitiveView<int32_t> view(*column);
    for (int64_t i = 0; i < view.length(); ++i) out.push_back(view.Value(i));
  }
  return out;
}

inline std::vector<std::string> ColumnNames(const arrow::RecordBatch& batch) {
  std::vector<std::string> out;
  for (const auto& field : batch.schema()->fields()) out.push_back(field->name());
  return out;
}

// A handle on `dataset`'s version in which the given physical offsets of
// each fragment are deleted (deletion files written, manifest not committed).
inline std::shared_ptr<const Dataset> WithDeletions(
    const std::shared_ptr<const Dataset>& dataset,
    const std::map<uint64_t, std::vector<uint32_t>>& deleted) {
  std::vector<Fragment> fragments;
  for (const Fragment& fragment : dataset->fragments()) {
    auto it = deleted.find(fragment.id);
    if (it == deleted.end()) {
      fragments.push_back(fragment);
      continue;
    }
    Result<std::optional<Fragment>> extended =
        FileFragment(dataset, fragment).ExtendDeletions(Bitmap::FromValues(it->second));
    EXPECT_OK(extended.status());
    if (extended.ok() && extended->has_value()) fragments.push_back(**extended);
  }
  Manifest manifest = *dataset->manifest();
  manifest.fragments = std::make_shared<const std::vector<Fragment>>(std::move(fragments));
  return std::make_shared<const Dataset>(Dataset::CheckoutManifest(
      dataset->object_store(), dataset->base(), dataset->uri(),
      std::make_shared<const Manifest>(std::move(manifest)), dataset->manifest_location(),
      dataset->session(), dataset->commit_handler(), dataset->file_reader_options(),
      dataset->store_params()));
}

}  // namespace vantri::quarn::rows_testing
