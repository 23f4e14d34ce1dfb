#include "engine/index/scalar/index_types.h"

#include <utility>

#include "engine/core/error.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

std::string_view IndexTypeName(IndexType type) {
  switch (type) {
    case IndexType::kScalar:
    case IndexType::kBTree:
      return "BTree";
    case IndexType::kBitmap:
      return "Bitmap";
    case IndexType::kLabelList:
      return "LabelList";
    case IndexType::kInverted:
      return "Inverted";
    case IndexType::kNGram:
      return "NGram";
    case IndexType::kFragmentReuse:
      return "FragmentReuse";
    case IndexType::kMemWal:
      return "MemWal";
    case IndexType::kZoneMap:
      return "ZoneMap";
    case IndexType::kBloomFilter:
      return "BloomFilter";
    case IndexType::kRTree:
      return "RTree";
    case IndexType::kVector:
    case IndexType::kIvfPq:
      return "IVF_PQ";
    case IndexType::kIvfFlat:
      return "IVF_FLAT";
    case IndexType::kIvfSq:
      return "IVF_SQ";
    case IndexType::kIvfHnswSq:
      return "IVF_HNSW_SQ";
    case IndexType::kIvfHnswPq:
      return "IVF_HNSW_PQ";
    case IndexType::kIvfHnswFlat:
      return "IVF_HNSW_FLAT";
    case IndexType::kIvfRq:
      return "IVF_RQ";
  }
  return "Unknown";
}

bool IsScalarIndexType(IndexType type) {
  const auto v = static_cast<uint8_t>(type);
  return v <= static_cast<uint8_t>(IndexType::kNGram) || type == IndexType::kZoneMap ||
         type == IndexType::kBloomFilter || type == IndexType::kRTree;
}

bool IsVectorIndexType(IndexType type) {
  const auto v = static_cast<uint8_t>(type);
  return v >= static_cast<uint8_t>(IndexType::kVector) &&
         v <= static_cast<uint8_t>(IndexType::kIvfRq);
}

std::string_view BuiltinScalarIndexTypeName(BuiltinScalarIndexType type) {
  switch (type) {
    case BuiltinScalarIndexType::kBTree:
      return "btree";
    case BuiltinScalarIndexType::kBitmap:
      return "bitmap";
    case BuiltinScalarIndexType::kLabelList:
      return "labellist";
    case BuiltinScalarIndexType::kNGram:
      return "ngram";
    case BuiltinScalarIndexType::kZoneMap:
      return "zonemap";
    case BuiltinScalarIndexType::kBloomFilter:
      return "bloomfilter";
    case BuiltinScalarIndexType::kRTree:
      return "rtree";
    case BuiltinScalarIndexType::kInverted:
      return "inverted";
  }
  return "";
}

Result<BuiltinScalarIndexType> BuiltinScalarIndexTypeFrom(IndexType type, SourceLocation location) {
  switch (type) {
    case IndexType::kBTree:
      return BuiltinScalarIndexType::kBTree;
    case IndexType::kBitmap:
      return BuiltinScalarIndexType::kBitmap;
    case IndexType::kLabelList:
      return BuiltinScalarIndexType::kLabelList;
    case IndexType::kNGram:
      return BuiltinScalarIndexType::kNGram;
    case IndexType::kZoneMap:
      return BuiltinScalarIndexType::kZoneMap;
    case IndexType::kBloomFilter:
      return BuiltinScalarIndexType::kBloomFilter;
    case IndexType::kRTree:
      return BuiltinScalarIndexType::kRTree;
    case IndexType::kInverted:
      return BuiltinScalarIndexType::kInverted;
    default:
      return Error::Index("Invalid index type", location);
  }
}

ScalarIndexParams ScalarIndexParams::ForBuiltin(BuiltinScalarIndexType type) {
  return ScalarIndexParams{std::string(BuiltinScalarIndexTypeName(type)), std::nullopt};
}

ScalarIndexParams ScalarIndexParams::WithParams(std::string json_text) && {
  params = std::move(json_text);
  return std::move(*this);
}

namespace index_types_detail {
constexpr std::string_view kDetailsSuffix = "IndexDetails";
constexpr std::string_view kLowerDetailsSuffix = "indexdetails";
}  // namespace index_types_detail

std::string DetailsTypeName(std::string_view type_url) {
  size_t slash = type_url.rfind('/');
  std::string_view name = slash == std::string_view::npos ? type_url : type_url.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name = name.substr(dot + 1);
  while (name.size() >= index_types_detail::kDetailsSuffix.size() &&
         name.substr(name.size() - index_types_detail::kDetailsSuffix.size()) ==
             index_types_detail::kDetailsSuffix) {
    name.remove_suffix(index_types_detail::kDetailsSuffix.size());
  }
  return std::string(name);
}

std::string PluginKeyFromDetailsName(std::string_view name) {
  std::string lower = AsciiToLower(name);
  const std::string_view suffix = index_types_detail::kLowerDetailsSuffix;
  if (lower.size() < suffix.size() ||
      lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return lower;
  }
  std::string out;
  out.reserve(lower.size());
  size_t pos = 0;
  while (pos < lower.size()) {
    size_t hit = lower.find(suffix, pos);
    if (hit == std::string::npos) {
      out.append(lower, pos, std::string::npos);
      break;
    }
    out.append(lower, pos, hit - pos);
    pos = hit + suffix.size();
  }
  return out;
}

bool DetailsUrlEndsWith(std::string_view type_url, std::string_view suffix) {
  return type_url.size() >= suffix.size() &&
         type_url.substr(type_url.size() - suffix.size()) == suffix;
}

}  // namespace vantri::quarn
