// The details of an index record: what kind of index it is. Records written
// by current builds carry their details; records of older builds carry none,
// and their kind is inferred once per index from the column's type and the
// files in the index's directory, then kept in the index cache under
// "type/{uuid}".
//
// The full-text kind lives in a library above this one. It installs how its
// stored parameters become details (`SetFullTextDetailsFromParams`); until it
// has, an older full-text index with recorded parameters gets the default
// full-text details, as it does when those parameters cannot be read.
//
// Thread safety: every function only reads the handle. Two first inferences
// of one index may both run; both store equal details.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "engine/dataset/dataset.h"
#include "engine/table/index_metadata.h"
#include "engine/table/messages.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// Files whose presence in an older index's directory names its kind.
inline constexpr std::string_view kLegacyBitmapLookupFile = "bitmap_page_lookup.quarn";
inline constexpr std::string_view kLegacyFullTextMetadataFile = "metadata.quarn";
inline constexpr std::string_view kLegacyFullTextInvertFile = "invert.quarn";

inline constexpr std::string_view kBTreeIndexDetailsUrl = "/quarn.table.BTreeIndexDetails";
inline constexpr std::string_view kBitmapIndexDetailsUrl = "/quarn.table.BitmapIndexDetails";
inline constexpr std::string_view kLabelListIndexDetailsUrl = "/quarn.table.LabelListIndexDetails";
inline constexpr std::string_view kInvertedIndexDetailsUrl = "/quarn.table.InvertedIndexDetails";

// Turns the JSON text of full-text index parameters into packed details.
using FullTextDetailsFromParams = std::function<Result<pb::Any>(std::string_view params_json)>;
// Installs the conversion process-wide, replacing an earlier one; an empty
// function removes it.
void SetFullTextDetailsFromParams(FullTextDetailsFromParams convert);

// The record's details when it has them (nothing is read, even when `column`
// no longer exists); else `InferScalarIndexDetails`.
Result<std::shared_ptr<const pb::Any>> FetchIndexDetails(const Dataset& dataset,
                                                         std::string_view column,
                                                         const IndexMetadata& record);

// The details of a record written without them, from the index cache or, on
// a miss, decided by the first rule that holds: a list column (32-bit
// offsets): label list; "bitmap_page_lookup.quarn" present: bitmap;
// "metadata.quarn" present: full-text from its stored "params" (the default
// full-text details when they cannot be read); "invert.quarn" present:
// default full-text; otherwise b-tree. Internal "Index refers to column {}
// which does not exist in dataset schema" for an unknown column; the errors of
// locating the directory and of the existence checks unchanged.
Result<std::shared_ptr<const pb::Any>> InferScalarIndexDetails(const Dataset& dataset,
                                                               std::string_view column,
                                                               const IndexMetadata& record);

}  // namespace vantri::quarn
