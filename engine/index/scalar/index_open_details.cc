#include "engine/index/scalar/index_open_details.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "engine/core/cache_keys.h"
#include "engine/core/error.h"
#include "engine/index/scalar/dataset_indices.h"
#include "lib/arrow/type.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace index_details_detail {

// Inferred details as the index cache holds them.
struct CachedIndexDetails {
  std::shared_ptr<const pb::Any> details;
  uint64_t DeepSizeOfChildren(DeepSizeContext& context) const {
    if (details == nullptr || !context.FirstVisit(details.get())) return 0;
    return sizeof(pb::Any) + details->type_url.capacity() + details->value.capacity();
  }
};

std::mutex& ConverterMutex() {
  static std::mutex mu;
  return mu;
}

FullTextDetailsFromParams& Converter() {
  static FullTextDetailsFromParams convert;
  return convert;
}

std::shared_ptr<const pb::Any> Details(std::string_view url, std::string value = {}) {
  return std::make_shared<const pb::Any>(pb::Any{std::string(url), std::move(value)});
}

// Full-text details from the parameters an older index recorded in the schema
// metadata of its "metadata.quarn"; none when any step fails.
std::optional<pb::Any> FullTextDetailsFromMetadata(const Dataset& dataset,
                                                   const IndexMetadata& record) {
  FullTextDetailsFromParams convert;
  {
    std::lock_guard<std::mutex> lock(ConverterMutex());
    convert = Converter();
  }
  if (!convert) return std::nullopt;
  Result<std::shared_ptr<QuarnIndexStore>> store = OpenIndexStore(dataset, record);
  if (!store.ok()) return std::nullopt;
  Result<std::shared_ptr<const IndexFileReader>> file =
      (*store)->OpenIndexFile(kLegacyFullTextMetadataFile);
  if (!file.ok()) return std::nullopt;
  const auto& metadata = (*file)->schema().metadata;
  auto params = metadata.find("params");
  if (params == metadata.end()) return std::nullopt;
  Result<pb::Any> details = convert(params->second);
  if (!details.ok()) return std::nullopt;
  return std::move(details).value();
}

Result<std::shared_ptr<const pb::Any>> DecideDetails(const Dataset& dataset,
                                                     std::string_view column,
                                                     const IndexMetadata& record) {
  ASSIGN_OR_RETURN(ObjectPath indices_dir, dataset.IndicesDir(record));
  const ObjectPath dir = indices_dir.Child(UuidToString(record.uuid));
  const Field* field = dataset.schema().ResolveFieldPath(column);
  if (field == nullptr) {
    return Error::Internal(
        StrFormat("Index refers to column {} which does not exist in dataset schema", column));
  }
  Result<arrow::DataTypePtr> type = field->DataType();
  if (type.ok() && (*type)->id() == arrow::Type::kList) {
    return Details(kLabelListIndexDetailsUrl);
  }
  const ObjectStore& store = *dataset.object_store();
  ASSIGN_OR_RETURN(bool bitmap, store.exists(dir.ChildEscaped(kLegacyBitmapLookupFile)));
  if (bitmap) return Details(kBitmapIndexDetailsUrl);
  ASSIGN_OR_RETURN(bool metadata, store.exists(dir.ChildEscaped(kLegacyFullTextMetadataFile)));
  if (metadata) {
    if (std::optional<pb::Any> details = FullTextDetailsFromMetadata(dataset, record)) {
      return std::make_shared<const pb::Any>(std::move(*details));
    }
    return Details(kInvertedIndexDetailsUrl);
  }
  ASSIGN_OR_RETURN(bool invert, store.exists(dir.ChildEscaped(kLegacyFullTextInvertFile)));
  if (invert) return Details(kInvertedIndexDetailsUrl);
  return Details(kBTreeIndexDetailsUrl);
}

}  // namespace index_details_detail

void SetFullTextDetailsFromParams(FullTextDetailsFromParams convert) {
  std::lock_guard<std::mutex> lock(index_details_detail::ConverterMutex());
  index_details_detail::Converter() = std::move(convert);
}

Result<std::shared_ptr<const pb::Any>> FetchIndexDetails(const Dataset& dataset,
                                                         std::string_view column,
                                                         const IndexMetadata& record) {
  if (record.index_details != nullptr) return record.index_details;
  return InferScalarIndexDetails(dataset, column, record);
}

Result<std::shared_ptr<const pb::Any>> InferScalarIndexDetails(const Dataset& dataset,
                                                               std::string_view column,
                                                               const IndexMetadata& record) {
  namespace d = index_details_detail;
  const std::string key = IndexDetailsKeyText(UuidToString(record.uuid));
  if (std::shared_ptr<const d::CachedIndexDetails> hit =
          dataset.index_cache().Get<d::CachedIndexDetails>(key)) {
    return hit->details;
  }
  ASSIGN_OR_RETURN(std::shared_ptr<const pb::Any> details,
                   d::DecideDetails(dataset, column, record));
  dataset.index_cache().Insert<d::CachedIndexDetails>(
      key, std::make_shared<const d::CachedIndexDetails>(d::CachedIndexDetails{details}));
  return details;
}

}  // namespace vantri::quarn
