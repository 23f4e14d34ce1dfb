// Names and small records shared by every index: the kinds of index and their
// text forms, the built-in scalar index types, the build parameters of a
// scalar index, what an index asks of its training and update data, and what a
// build hands back. Plain values; safe to share once built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/table/messages.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// Names of the system indexes; neither covers a column.
inline constexpr std::string_view kFragReuseIndexRecordName = "__quarn_frag_reuse";
inline constexpr std::string_view kMemWalIndexRecordName = "__quarn_mem_wal";

// The kind of an index, as stored and reported.
enum class IndexType : uint8_t {
  kScalar = 0,
  kBTree = 1,
  kBitmap = 2,
  kLabelList = 3,
  kInverted = 4,
  kNGram = 5,
  kFragmentReuse = 6,
  kMemWal = 7,
  kZoneMap = 8,
  kBloomFilter = 9,
  kRTree = 10,
  kVector = 100,
  kIvfFlat = 101,
  kIvfSq = 102,
  kIvfPq = 103,
  kIvfHnswSq = 104,
  kIvfHnswPq = 105,
  kIvfHnswFlat = 106,
  kIvfRq = 107,
};

// The text form: "BTree" (Scalar too), "Bitmap", ..., "IVF_PQ" (Vector too).
std::string_view IndexTypeName(IndexType type);
bool IsScalarIndexType(IndexType type);
bool IsVectorIndexType(IndexType type);

// The built-in scalar index types, in their fixed order.
enum class BuiltinScalarIndexType : uint8_t {
  kBTree = 0,
  kBitmap = 1,
  kLabelList = 2,
  kNGram = 3,
  kZoneMap = 4,
  kBloomFilter = 5,
  kRTree = 6,
  kInverted = 7,
};
// "btree", "bitmap", "labellist", "ngram", "zonemap", "bloomfilter", "rtree",
// "inverted".
std::string_view BuiltinScalarIndexTypeName(BuiltinScalarIndexType type);
// The built-in type of an index kind; Index "Invalid index type" for a kind
// that is none of the eight.
Result<BuiltinScalarIndexType> BuiltinScalarIndexTypeFrom(
    IndexType type, SourceLocation location = SourceLocation::Current());

// The build parameters of a scalar index: the registry name of its type and,
// optionally, the type's parameters as JSON text (absent: the defaults).
struct ScalarIndexParams {
  std::string index_type;
  std::optional<std::string> params;

  static ScalarIndexParams ForBuiltin(BuiltinScalarIndexType type);
  // The record with `params` replaced by `json_text`.
  ScalarIndexParams WithParams(std::string json_text) &&;
  bool operator==(const ScalarIndexParams&) const = default;
};

// The order in which training or update rows must come.
enum class TrainingDataOrder : uint8_t { kByValue = 0, kByAddress = 1, kUnordered = 2 };

// What an index type needs of the rows it is trained or updated with.
struct TrainingDataSpec {
  bool with_row_ids = false;
  bool with_row_addrs = false;
  TrainingDataOrder order = TrainingDataOrder::kUnordered;
  bool operator==(const TrainingDataSpec&) const = default;
};

// What an index needs in order to take in new rows.
struct UpdateDataSpec {
  // When set, the update reads the rows of every fragment, not only new ones.
  bool needs_old_data = false;
  TrainingDataSpec new_data;
  bool operator==(const UpdateDataSpec&) const = default;
};

// The outcome of training, updating or remapping an index; the caller records
// both in the index's manifest entry.
struct BuiltIndex {
  pb::Any index_details;
  uint32_t index_version = 0;
};

// The short type name of a details type URL: the text after the last "/",
// then after the last ".", with every trailing "IndexDetails" removed
// ("/quarn.table.BTreeIndexDetails" -> "BTree").
std::string DetailsTypeName(std::string_view type_url);
// The registry key of a details message name: lower-cased; when it ends with
// "indexdetails", every occurrence of that text is removed.
std::string PluginKeyFromDetailsName(std::string_view name);
// Whether `type_url` ends with `suffix` ("VectorIndexDetails", ...).
bool DetailsUrlEndsWith(std::string_view type_url, std::string_view suffix);

// Type URLs of details messages that the index layer itself recognises.
inline constexpr std::string_view kVectorIndexDetailsUrl = "/quarn.table.VectorIndexDetails";
inline constexpr std::string_view kFragReuseIndexDetailsUrl =
    "/quarn.table.FragmentReuseIndexDetails";
inline constexpr std::string_view kMemWalIndexDetailsUrl = "/quarn.table.MemWalIndexDetails";

}  // namespace vantri::quarn
