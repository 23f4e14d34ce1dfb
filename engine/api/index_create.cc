#include "engine/index/build/index_create.h"

#include <utility>

#include "engine/api/native_table.h"
#include "lib/base/strings.h"

namespace vantri::quarn::api {

namespace index_create_detail {

using arrow::Type;

std::string_view KindName(IndexKind kind) {
  switch (kind) {
    case IndexKind::kAuto:
      return "Auto";
    case IndexKind::kBTree:
      return "BTree";
    case IndexKind::kBitmap:
      return "Bitmap";
    case IndexKind::kLabelList:
      return "LabelList";
    case IndexKind::kFts:
      return "FTS";
    case IndexKind::kIvfFlat:
      return "IVF Flat";
    case IndexKind::kIvfPq:
      return "IVF PQ";
    case IndexKind::kIvfSq:
      return "IVF SQ";
    case IndexKind::kIvfRq:
      return "IVF RQ";
    case IndexKind::kIvfHnswPq:
      return "IVF HNSW PQ";
    case IndexKind::kIvfHnswSq:
      return "IVF HNSW SQ";
  }
  return "";
}

bool IsVectorKind(IndexKind kind) {
  return kind != IndexKind::kAuto && kind != IndexKind::kBTree && kind != IndexKind::kBitmap &&
         kind != IndexKind::kLabelList && kind != IndexKind::kFts;
}

// A fixed-size list of Float16/32/64 or UInt8, or lists of lists ending in one.
bool IsVectorColumn(const arrow::DataType& type) {
  if (type.id() == Type::kFixedSizeList) {
    const Type element = type.item_field()->type()->id();
    return element == Type::kFloat16 || element == Type::kFloat32 || element == Type::kFloat64 ||
           element == Type::kUInt8;
  }
  if (type.id() == Type::kList) return IsVectorColumn(*type.item_field()->type());
  return false;
}

bool IsBTreeColumn(const arrow::DataType& type) {
  switch (type.id()) {
    case Type::kBoolean:
    case Type::kInt8:
    case Type::kInt16:
    case Type::kInt32:
    case Type::kInt64:
    case Type::kUInt8:
    case Type::kUInt16:
    case Type::kUInt32:
    case Type::kUInt64:
    case Type::kFloat16:
    case Type::kFloat32:
    case Type::kFloat64:
    case Type::kTimestamp:
    case Type::kDate32:
    case Type::kDate64:
    case Type::kTime32:
    case Type::kTime64:
    case Type::kFixedSizeBinary:
    case Type::kUtf8:
      return true;
    default:
      return false;
  }
}

bool IsBitmapColumn(const arrow::DataType& type) {
  switch (type.id()) {
    case Type::kBoolean:
    case Type::kInt8:
    case Type::kInt16:
    case Type::kInt32:
    case Type::kInt64:
    case Type::kUInt8:
    case Type::kUInt16:
    case Type::kUInt32:
    case Type::kUInt64:
    case Type::kBinary:
    case Type::kLargeBinary:
    case Type::kUtf8:
    case Type::kLargeUtf8:
      return true;
    default:
      return false;
  }
}

bool IsLabelListColumn(const arrow::DataType& type) {
  return (type.id() == Type::kList || type.id() == Type::kFixedSizeList) &&
         IsBitmapColumn(*type.item_field()->type());
}

bool IsTextColumn(const arrow::DataType& type) {
  if (type.is_string()) return true;
  return (type.id() == Type::kList || type.id() == Type::kLargeList) &&
         type.item_field()->type()->is_string();
}

bool FitsKind(IndexKind kind, const arrow::DataType& type) {
  switch (kind) {
    case IndexKind::kAuto:
      return true;
    case IndexKind::kBTree:
      return IsBTreeColumn(type);
    case IndexKind::kBitmap:
      return IsBitmapColumn(type);
    case IndexKind::kLabelList:
      return IsLabelListColumn(type);
    case IndexKind::kFts:
      return IsTextColumn(type);
    default:
      return IsVectorColumn(type);
  }
}

// Checks a request against the column's type, in the order the build would.
Status CheckRequest(const IndexRequest& request, const arrow::Schema& schema) {
  if (request.columns.size() != 1) {
    return ApiError::Schema("Multi-column (composite) indices are not yet supported");
  }
  const std::string& column = request.columns[0];
  arrow::FieldPtr field = schema.GetFieldByName(column);
  if (field == nullptr) {
    std::vector<std::string> names;
    for (const arrow::FieldPtr& f : schema.fields()) names.push_back(QuoteString(f->name()));
    return ApiError::Arrow(
        StrFormat("Schema error: Unable to get field named {}. Valid fields: [{}]",
                  QuoteString(column), StrJoin(names, ", ")));
  }
  const arrow::DataType& type = *field->type();
  if (!FitsKind(request.kind, type)) {
    return ApiError::Schema(
        StrFormat("A {} index cannot be created on the field `{}` which has data type {}",
                  KindName(request.kind), column, type.ToString()));
  }
  const bool vector_build =
      IsVectorKind(request.kind) || (request.kind == IndexKind::kAuto && IsVectorColumn(type));
  if (request.kind == IndexKind::kAuto && !vector_build && !IsBTreeColumn(type)) {
    return ApiError::InvalidInput(
        StrFormat("there are no indices supported for the field `{}` with the data type {}", column,
                  type.ToString()));
  }
  // The engine has no untrained vector index, and its partition count
  // divides by the target size.
  if (vector_build && !request.train) {
    return ApiError::InvalidInput(
        StrFormat("a vector index on `{}` must be trained: set train to build it", column));
  }
  if (vector_build && request.ivf.target_partition_size == 0u) {
    return ApiError::InvalidInput("target_partition_size must be at least 1");
  }
  return Status::OK();
}

// The engine request of a checked request whose kind builds here; none for
// the kinds that do not build yet (vector kinds, scalar types whose index
// plugin is not registered).
std::optional<CreateIndexRequest> EngineRequest(const IndexRequest& request,
                                                const arrow::DataType& type) {
  const bool auto_vector = request.kind == IndexKind::kAuto && IsVectorColumn(type);
  if (IsVectorKind(request.kind) || auto_vector) return std::nullopt;
  CreateIndexRequest engine;
  engine.columns = {request.columns[0]};
  engine.name = request.name;
  engine.replace = request.replace;
  engine.train = request.train;
  if (request.kind == IndexKind::kFts) {
    engine.index_type = IndexType::kInverted;
    engine.params = InvertedIndexParams{};
    return ScalarIndexTypeAvailable("inverted") ? std::optional(std::move(engine)) : std::nullopt;
  }
  BuiltinScalarIndexType builtin = BuiltinScalarIndexType::kBTree;
  engine.index_type = IndexType::kBTree;
  if (request.kind == IndexKind::kBitmap) {
    builtin = BuiltinScalarIndexType::kBitmap;
    engine.index_type = IndexType::kBitmap;
  } else if (request.kind == IndexKind::kLabelList) {
    builtin = BuiltinScalarIndexType::kLabelList;
    engine.index_type = IndexType::kLabelList;
  }
  engine.params = ScalarIndexParams::ForBuiltin(builtin);
  if (!ScalarIndexTypeAvailable(BuiltinScalarIndexTypeName(builtin))) return std::nullopt;
  return engine;
}

}  // namespace index_create_detail

Status NativeTable::CreateIndex(const IndexRequest& request) {
  namespace icd = index_create_detail;
  if (request.columns.size() != 1) {
    return ApiError::Schema("Multi-column (composite) indices are not yet supported");
  }
  ASSIGN_OR_RETURN(arrow::SchemaPtr schema, Schema());
  TRY(icd::CheckRequest(request, *schema));
  std::optional<CreateIndexRequest> engine =
      icd::EngineRequest(request, *schema->GetFieldByName(request.columns[0])->type());
  ASSIGN_OR_RETURN(auto guard, wrapper_->Write());
  if (!engine.has_value()) {
    return ApiError::NotSupported(
        StrFormat("building a {} index is not available yet", icd::KindName(request.kind)));
  }
  Result<IndexMetadata> created = quarn::CreateIndex(*guard, std::move(*engine));
  if (!created.ok()) return ApiError::Quarn(created.status());
  return Status::OK();
}

}  // namespace vantri::quarn::api
