#include "engine/core/field.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "engine/core/error.h"
#include "engine/core/system_fields.h"
#include "lib/arrow/array.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace field_detail {

bool AsciiEqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<Encoding> EncodingOf(arrow::Type type) {
  using arrow::Type;
  switch (type) {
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
    case Type::kDuration:
    case Type::kFixedSizeBinary:
    case Type::kList:
    case Type::kFixedSizeList:
    case Type::kLargeList:
    case Type::kDecimal128:
    case Type::kDecimal256:
    case Type::kMap:
      return Encoding::kPlain;
    case Type::kBinary:
    case Type::kLargeBinary:
    case Type::kUtf8:
    case Type::kLargeUtf8:
      return Encoding::kVarBinary;
    case Type::kDictionary:
      return Encoding::kDictionary;
    default:
      return std::nullopt;
  }
}

const char* LookUp(const FieldMetadata& metadata, std::string_view key) {
  auto it = metadata.find(std::string(key));
  return it == metadata.end() ? nullptr : it->second.c_str();
}

std::optional<uint32_t> PrimaryKeyPosition(const FieldMetadata& metadata) {
  if (const char* text = LookUp(metadata, kPrimaryKeyPositionMetaKey)) {
    int64_t value = 0;
    if (ParseBoundedInteger(text, 0, UINT32_MAX, &value) == nullptr) {
      return static_cast<uint32_t>(value);
    }
  }
  if (const char* text = LookUp(metadata, kPrimaryKeyMetaKey)) {
    std::string lower = AsciiToLower(text);
    if (lower == "true" || lower == "yes" || lower == "1") return 0U;
  }
  return std::nullopt;
}

const Field& BlobDescription(bool v2) {
  static const Field kV1 = Field::TryFromArrow(*BlobV1DescriptionField()).value();
  static const Field kV2 = Field::TryFromArrow(*BlobV2DescriptionField()).value();
  return v2 ? kV2 : kV1;
}

void ReplaceWithDescription(Field* field, bool v2) {
  const Field& description = BlobDescription(v2);
  field->logical_type = description.logical_type;
  field->children = description.children;
  field->metadata = description.metadata;
}

Status MissingChild(const Field& field) {
  return Error::Schema(StrCat("Field ", field.name, " of logical type ", field.logical_type.text(),
                              " has no item field"));
}

bool IsListKind(std::string_view type) {
  return type == "list" || type == "list.struct" || type == "large_list" ||
         type == "large_list.struct";
}

constexpr std::string_view kFixedSizeListStructPrefix = "fixed_size_list:struct:";

bool IsPrimitiveGroup(arrow::Type type) {
  using arrow::Type;
  switch (type) {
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
    case Type::kDuration:
    case Type::kInterval:
    case Type::kDecimal32:
    case Type::kDecimal64:
    case Type::kDecimal128:
    case Type::kDecimal256:
      return true;
    default:
      return false;
  }
}

bool IsBinaryGroup(arrow::Type type) {
  using arrow::Type;
  return type == Type::kBinary || type == Type::kLargeBinary || type == Type::kUtf8 ||
         type == Type::kLargeUtf8;
}

bool ResolvePathImpl(const Field& start, std::deque<std::string>* segments,
                     std::vector<const Field*>* out, bool case_insensitive) {
  const Field* current = &start;
  while (true) {
    out->push_back(current);
    if (segments->empty()) return true;
    std::string segment = std::move(segments->front());
    segments->pop_front();
    if (current->children.empty()) return false;
    const Field* next = current->Child(segment);
    if (next == nullptr && case_insensitive) {
      for (const Field& child : current->children) {
        if (AsciiEqualsIgnoreCase(child.name, segment)) {
          next = &child;
          break;
        }
      }
    }
    if (next == nullptr) return false;
    current = next;
  }
}

void AppendMetadataDebug(const FieldMetadata& metadata, std::string* out) {
  out->push_back('{');
  bool first = true;
  for (const auto& [key, value] : metadata) {
    if (!first) out->append(", ");
    first = false;
    StrAppend(out, QuoteString(key), ": ", QuoteString(value));
  }
  out->push_back('}');
}

bool IsUnicodeWordChar(UChar32 c) {
  if (c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool IsPlainSegment(std::string_view segment) {
  int32_t i = 0;
  const int32_t length = static_cast<int32_t>(segment.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(segment.data());
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !IsUnicodeWordChar(c)) return false;
  }
  return true;
}

std::string QuoteSegment(std::string_view segment) {
  std::string out = "`";
  for (char c : segment) {
    if (c == '`') out.push_back('`');
    out.push_back(c);
  }
  out.push_back('`');
  return out;
}

}  // namespace field_detail

using field_detail::AsciiEqualsIgnoreCase;

const char* EncodingName(Encoding encoding) {
  switch (encoding) {
    case Encoding::kPlain:
      return "Plain";
    case Encoding::kVarBinary:
      return "VarBinary";
    case Encoding::kDictionary:
      return "Dictionary";
    case Encoding::kRle:
      return "RLE";
  }
  return "?";
}

// --- Conversion ---------------------------------------------------------------

Result<Field> Field::TryFromArrow(const arrow::Field& arrow_field, SourceLocation location) {
  Field field;
  field.metadata = arrow_field.metadata();
  const arrow::DataType& type = *arrow_field.type();
  switch (type.id()) {
    case arrow::Type::kList:
    case arrow::Type::kLargeList: {
      ASSIGN_OR_RETURN(Field item, TryFromArrow(*type.item_field(), location));
      field.children.push_back(std::move(item));
      break;
    }
    case arrow::Type::kFixedSizeList:
      if (type.item_field()->type()->id() == arrow::Type::kStruct) {
        ASSIGN_OR_RETURN(Field item, TryFromArrow(*type.item_field(), location));
        field.children.push_back(std::move(item));
      }
      break;
    case arrow::Type::kStruct:
      for (const arrow::FieldPtr& member : type.fields()) {
        ASSIGN_OR_RETURN(Field child, TryFromArrow(*member, location));
        field.children.push_back(std::move(child));
      }
      break;
    case arrow::Type::kMap: {
      if (type.keys_sorted()) {
        return Error::Schema("Unsupported map field with keys_sorted=true", location);
      }
      if (type.num_fields() < 1 || type.item_field()->type()->id() != arrow::Type::kStruct) {
        return Error::Schema("Map entries field must be a Struct<key, value>", location);
      }
      const arrow::Field& entries = *type.item_field();
      if (entries.type()->num_fields() < 2) {
        return Error::Schema("Map entries struct must contain both key and value fields", location);
      }
      const arrow::Field& key = *entries.type()->field(0);
      if (key.nullable()) {
        return Error::Schema(
            StrCat("Map key field '", key.name(), "' must be non-nullable in a map"), location);
      }
      ASSIGN_OR_RETURN(Field child, TryFromArrow(entries, location));
      field.children.push_back(std::move(child));
      break;
    }
    default:
      break;
  }
  field.unenforced_primary_key_position = field_detail::PrimaryKeyPosition(field.metadata);
  const char* extension = field_detail::LookUp(field.metadata, kArrowExtensionNameKey);
  std::string_view ext = extension == nullptr ? std::string_view() : std::string_view(extension);
  if (extension != nullptr &&
      ((type.is_string() && ext == kArrowJsonExtensionName) ||
       (type.id() == arrow::Type::kLargeBinary && ext == kQuarnJsonExtensionName))) {
    field.logical_type = LogicalType("json");
  } else if (extension != nullptr && ext == kBlobV2ExtensionName) {
    field.logical_type = LogicalType("struct");
  } else {
    ASSIGN_OR_RETURN(field.logical_type, LogicalType::TryFromDataType(type, location));
  }
  field.name = arrow_field.name();
  field.nullable = arrow_field.nullable();
  field.encoding = field_detail::EncodingOf(type.id());
  return field;
}

Result<Field> Field::NewArrow(std::string name, arrow::DataTypePtr type, bool nullable,
                              SourceLocation location) {
  return TryFromArrow(arrow::Field(std::move(name), std::move(type), nullable), location);
}

Result<arrow::DataTypePtr> Field::DataType() const {
  const std::string& type = logical_type.text();
  if (field_detail::IsListKind(type) || type == "map" ||
      type.rfind(field_detail::kFixedSizeListStructPrefix, 0) == 0) {
    if (children.empty()) return field_detail::MissingChild(*this);
    ASSIGN_OR_RETURN(arrow::FieldPtr item, children[0].ToArrow());
    if (type == "list" || type == "list.struct") return arrow::List(std::move(item));
    if (type == "large_list" || type == "large_list.struct") {
      return arrow::LargeList(std::move(item));
    }
    if (type == "map") {
      if (item->type()->id() != arrow::Type::kStruct || item->type()->num_fields() < 2) {
        return Error::Schema(
            StrCat("Map field ", name, " must have a struct entries field of key and value"));
      }
      return arrow::Map(std::move(item), false);
    }
    std::string_view size_text(type);
    size_text = size_text.substr(size_text.rfind(':') + 1);
    int64_t size = 0;
    if (ParseBoundedInteger(size_text, INT32_MIN, INT32_MAX, &size) != nullptr) {
      return Error::Schema("fixed_size_list:struct logical type has invalid size");
    }
    return arrow::FixedSizeList(std::move(item), static_cast<int32_t>(size));
  }
  if (type == "struct") {
    arrow::FieldVector members;
    members.reserve(children.size());
    for (const Field& child : children) {
      ASSIGN_OR_RETURN(arrow::FieldPtr member, child.ToArrow());
      members.push_back(std::move(member));
    }
    return arrow::Struct(std::move(members));
  }
  Result<arrow::DataTypePtr> result = logical_type.ToDataType();
  if (!result.ok()) {
    const Error* error = AsQuarnError(result.status());
    return Error::Schema(error != nullptr ? error->text() : result.status().ToString());
  }
  return result;
}

Result<arrow::FieldPtr> Field::ToArrow() const {
  ASSIGN_OR_RETURN(arrow::DataTypePtr type, DataType());
  arrow::Metadata arrow_metadata(metadata.begin(), metadata.end());
  if (logical_type == "blob") arrow_metadata.emplace(std::string(kBlobMetaKey), "true");
  if (logical_type == "json") {
    arrow_metadata[std::string(kArrowExtensionNameKey)] = std::string(kQuarnJsonExtensionName);
  }
  return arrow::MakeField(name, std::move(type), nullable, std::move(arrow_metadata));
}

std::string Field::ToString() const {
  std::string out = StrCat("Field(id=", id, ", name=", name, ", type=", logical_type.text());
  if (dictionary.has_value()) {
    StrAppend(&out, ", dictionary=Dictionary { offset: ", dictionary->offset,
              ", length: ", dictionary->length, ", values: ",
              dictionary->values == nullptr ? std::string("None") : dictionary->values->ToString(),
              " }");
  }
  if (!children.empty()) {
    out.append(", children=[");
    for (const Field& child : children) StrAppend(&out, child.ToString(), ", ");
    out.append("]");
  }
  out.append(")");
  return out;
}

std::string Field::Debug(bool pretty, int indent) const {
  const std::string pad = pretty ? std::string(static_cast<size_t>(indent + 1) * 4, ' ') : "";
  const std::string sep = pretty ? StrCat(",\n", pad) : ", ";
  std::string out = pretty ? StrCat("Field {\n", pad) : "Field { ";
  StrAppend(&out, "name: ", QuoteString(name), sep, "id: ", id, sep, "parent_id: ", parent_id, sep,
            "logical_type: ", QuoteString(logical_type.text()), sep, "metadata: ");
  field_detail::AppendMetadataDebug(metadata, &out);
  StrAppend(&out, sep, "encoding: ", encoding.has_value() ? EncodingName(*encoding) : "None", sep,
            "nullable: ", nullable ? "true" : "false", sep, "children: [");
  for (size_t i = 0; i < children.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(children[i].Debug(pretty, indent + 1));
  }
  StrAppend(&out, "]", sep, "dictionary: ",
            dictionary.has_value()
                ? StrCat("{ offset: ", dictionary->offset, ", length: ", dictionary->length, " }")
                : std::string("None"),
            sep, "unenforced_primary_key_position: ",
            unenforced_primary_key_position.has_value() ? StrCat(*unenforced_primary_key_position)
                                                        : std::string("None"));
  out.append(pretty ? StrCat("\n", std::string(static_cast<size_t>(indent) * 4, ' '), "}") : " }");
  return out;
}

// --- Metadata predicates ----------------------------------------------------------

std::optional<std::string_view> Field::ExtensionName() const {
  const char* value = field_detail::LookUp(metadata, kArrowExtensionNameKey);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

bool Field::IsBlob() const { return metadata.count(std::string(kBlobMetaKey)) > 0 || IsBlobV2(); }

bool Field::IsBlobV2() const {
  std::optional<std::string_view> extension = ExtensionName();
  return extension.has_value() && *extension == kBlobV2ExtensionName;
}

bool Field::IsPackedStruct() const {
  for (std::string_view key : {kPackedStructLegacyMetaKey, kPackedStructMetaKey}) {
    const char* value = field_detail::LookUp(metadata, key);
    if (value != nullptr && AsciiEqualsIgnoreCase(value, "true")) return true;
  }
  return false;
}

// --- Blob descriptions --------------------------------------------------------------

void Field::ConvertToBlobDescription() {
  if (IsBlobV2()) {
    field_detail::ReplaceWithDescription(this, true);
  } else if (IsBlob()) {
    field_detail::ReplaceWithDescription(this, false);
  }
}

Field Field::UnloadBlob(bool v2) const {
  Field result = *this;
  if (IsBlob()) field_detail::ReplaceWithDescription(&result, v2);
  return result;
}

// --- Dictionaries -----------------------------------------------------------------

Status Field::SetDictionaryValues(const arrow::Array& array) {
  ASSIGN_OR_RETURN(arrow::DataTypePtr type, DataType());
  switch (type->id()) {
    case arrow::Type::kList:
    case arrow::Type::kLargeList:
      if (children.empty() || array.num_children() < 1) return field_detail::MissingChild(*this);
      return children[0].SetDictionaryValues(*array.child(0));
    case arrow::Type::kStruct:
      for (int i = 0; i < type->num_fields(); ++i) {
        Field* child = MutableChild(type->field(i)->name());
        if (child == nullptr || i >= array.num_children()) continue;
        TRY(child->SetDictionaryValues(*array.field(i)));
      }
      return Status::OK();
    case arrow::Type::kDictionary:
      SetDictionary(array);
      return Status::OK();
    default:
      return Status::OK();
  }
}

void Field::SetDictionary(const arrow::Array& array) {
  dictionary = Dictionary{0, 0, array.dictionary()};
}

Result<bool> Field::HasDictionaryTypes() const {
  ASSIGN_OR_RETURN(arrow::DataTypePtr type, DataType());
  if (type->id() == arrow::Type::kDictionary) return true;
  for (const Field& child : children) {
    ASSIGN_OR_RETURN(bool has, child.HasDictionaryTypes());
    if (has) return true;
  }
  return false;
}

// --- Ids ----------------------------------------------------------------------------

int32_t Field::MaxId() const {
  int32_t result = id;
  for (const Field& child : children) result = std::max(result, child.MaxId());
  return result;
}

void Field::AssignIds(int32_t parent, int32_t* next_id) {
  parent_id = parent;
  if (id < 0) id = (*next_id)++;
  for (Field& child : children) child.AssignIds(id, next_id);
}

void Field::ResetId() {
  id = -1;
  for (Field& child : children) child.ResetId();
}

void Field::CollectChildIds(std::unordered_set<int32_t>* ids) const {
  for (const Field& child : children) {
    ids->insert(child.id);
    child.CollectChildIds(ids);
  }
}

// --- Tree operations ----------------------------------------------------------------

const Field* Field::Child(std::string_view child_name) const {
  for (const Field& child : children) {
    if (child.name == child_name) return &child;
  }
  return nullptr;
}

Field* Field::MutableChild(std::string_view child_name) {
  for (Field& child : children) {
    if (child.name == child_name) return &child;
  }
  return nullptr;
}

bool Field::ResolvePath(std::deque<std::string>* segments, std::vector<const Field*>* out) const {
  return field_detail::ResolvePathImpl(*this, segments, out, false);
}

bool Field::ResolvePathCaseInsensitive(std::deque<std::string>* segments,
                                       std::vector<const Field*>* out) const {
  return field_detail::ResolvePathImpl(*this, segments, out, true);
}

Field Field::WithChildren(std::vector<Field> new_children) const {
  Field result;
  result.name = name;
  result.id = id;
  result.parent_id = parent_id;
  result.logical_type = logical_type;
  result.metadata = metadata;
  result.encoding = encoding;
  result.nullable = nullable;
  result.children = std::move(new_children);
  result.dictionary = dictionary;
  result.unenforced_primary_key_position = unenforced_primary_key_position;
  return result;
}

Field Field::ProjectPath(const std::vector<std::string>& segments, size_t from) const {
  if (from >= segments.size()) return *this;
  std::vector<Field> kept;
  if (const Field* child = Child(segments[from]))
    kept.push_back(child->ProjectPath(segments, from + 1));
  return WithChildren(std::move(kept));
}

std::optional<Field> Field::ProjectByIds(const std::unordered_set<int32_t>& ids,
                                         bool keep_all) const {
  std::vector<Field> kept;
  for (const Field& child : children) {
    if (std::optional<Field> projected = child.ProjectByIds(ids, keep_all)) {
      kept.push_back(std::move(*projected));
    }
  }
  if (ids.count(id) > 0) {
    if (!keep_all && !kept.empty()) return WithChildren(std::move(kept));
    return *this;
  }
  if (!kept.empty()) return WithChildren(std::move(kept));
  return std::nullopt;
}

Result<Field> Field::ProjectByField(const Field& other, bool error_on_mismatch) const {
  using arrow::Type;
  if (name != other.name) {
    return Error::Schema(
        StrCat("Attempt to project field by different names: ", name, " and ", other.name));
  }
  ASSIGN_OR_RETURN(arrow::DataTypePtr mine, DataType());
  ASSIGN_OR_RETURN(arrow::DataTypePtr theirs, other.DataType());
  const Type a = mine->id();
  const Type b = theirs->id();
  if ((a == Type::kBoolean && b == Type::kBoolean) || (a == Type::kNull && b == Type::kNull)) {
    return *this;
  }
  if ((field_detail::IsPrimitiveGroup(a) && field_detail::IsPrimitiveGroup(b)) ||
      (field_detail::IsBinaryGroup(a) && field_detail::IsBinaryGroup(b))) {
    if (mine->Equals(*theirs)) return *this;
    return Error::Schema(StrCat("Attempt to project field by different types: ", mine->ToString(),
                                " and ", theirs->ToString()));
  }
  if (a == Type::kFixedSizeBinary && b == Type::kFixedSizeBinary &&
      mine->fixed_size() == theirs->fixed_size()) {
    return *this;
  }
  if (a == Type::kFixedSizeList && b == Type::kFixedSizeList &&
      mine->fixed_size() == theirs->fixed_size() &&
      mine->item_field()->Equals(*theirs->item_field())) {
    return *this;
  }
  if (a == Type::kDictionary && b == Type::kDictionary &&
      mine->index_type()->Equals(*theirs->index_type()) &&
      mine->value_type()->Equals(*theirs->value_type())) {
    return *this;
  }
  if (a == b && (a == Type::kList || a == Type::kLargeList || a == Type::kMap)) {
    if (children.empty()) return field_detail::MissingChild(*this);
    if (other.children.empty()) return field_detail::MissingChild(other);
    ASSIGN_OR_RETURN(Field item, children[0].ProjectByField(other.children[0], error_on_mismatch));
    std::vector<Field> kept;
    kept.push_back(std::move(item));
    return WithChildren(std::move(kept));
  }
  if (a == Type::kStruct && b == Type::kStruct) {
    if (IsBlob()) return *this;
    std::vector<Field> kept;
    for (const Field& wanted : other.children) {
      const Field* mine_child = Child(wanted.name);
      if (mine_child == nullptr) {
        return Error::Schema(
            StrCat("Attempt to project non-existed field: ", wanted.name, " on ", ToString()));
      }
      ASSIGN_OR_RETURN(Field projected, mine_child->ProjectByField(wanted, error_on_mismatch));
      kept.push_back(std::move(projected));
    }
    return WithChildren(std::move(kept));
  }
  if (error_on_mismatch) {
    return Error::Schema(
        StrCat("Attempt to project incompatible fields: ", ToString(), " and ", other.ToString()));
  }
  return *this;
}

Result<Field> Field::Intersection(const Field& other, bool ignore_types) const {
  if (name != other.name) {
    return Error::Arrow(
        StrCat("Attempt to intersect different fields: ", name, " and ", other.name));
  }
  if (IsBlob() != other.IsBlob()) {
    return Error::Arrow(StrCat("Attempt to intersect blob and non-blob field: ", name));
  }
  ASSIGN_OR_RETURN(arrow::DataTypePtr mine, DataType());
  ASSIGN_OR_RETURN(arrow::DataTypePtr theirs, other.DataType());
  const arrow::Type a = mine->id();
  if (a == theirs->id() &&
      (a == arrow::Type::kStruct || a == arrow::Type::kList || a == arrow::Type::kMap)) {
    if (IsBlob()) return *this;
    std::vector<Field> kept;
    for (const Field& child : children) {
      const Field* counterpart = other.Child(child.name);
      if (counterpart == nullptr) continue;
      Result<Field> common = child.Intersection(*counterpart, false);
      // A child that does not intersect is left out, not reported.
      if (common.ok()) kept.push_back(std::move(common).value());
    }
    Field result = WithChildren(std::move(kept));
    if (id < 0) result.id = other.id;
    return result;
  }
  if (ignore_types || mine->Equals(*theirs)) return id < 0 ? other : *this;
  return Error::Arrow(StrCat("Attempt to intersect different fields: (", name, ", ",
                             mine->ToString(), ") and (", other.name, ", ", theirs->ToString(),
                             ")"));
}

Status Field::Merge(const Field& other) {
  using arrow::Type;
  ASSIGN_OR_RETURN(arrow::DataTypePtr mine, DataType());
  ASSIGN_OR_RETURN(arrow::DataTypePtr theirs, other.DataType());
  const Type a = mine->id();
  const Type b = theirs->id();
  if (a == Type::kFixedSizeBinary && b == a && mine->fixed_size() == theirs->fixed_size()) {
    return Status::OK();
  }
  if ((a == Type::kList || a == Type::kLargeList) && b == a) {
    if (children.empty()) return field_detail::MissingChild(*this);
    if (other.children.empty()) return field_detail::MissingChild(other);
    return children[0].Merge(other.children[0]);
  }
  if (a == Type::kFixedSizeList && b == a && mine->fixed_size() == theirs->fixed_size()) {
    return Status::OK();
  }
  if (a == Type::kStruct && b == a) {
    for (const Field& theirs_child : other.children) {
      if (Field* mine_child = MutableChild(theirs_child.name)) {
        TRY(mine_child->Merge(theirs_child));
      } else {
        children.push_back(theirs_child);
      }
    }
    return Status::OK();
  }
  if (mine->Equals(*theirs)) return Status::OK();
  return Error::Schema(
      StrCat("Attempt to merge incompatible fields: ", ToString(), " and ", other.ToString()));
}

Field Field::MergeWithReference(const Field& other, const Field& reference) const {
  std::vector<Field> merged;
  size_t i = 0;
  size_t j = 0;
  for (const Field& wanted : reference.children) {
    const bool mine_left = i < children.size();
    const bool theirs_left = j < other.children.size();
    if (!mine_left && !theirs_left) break;
    const bool mine_match = mine_left && children[i].name == wanted.name;
    const bool theirs_match = theirs_left && other.children[j].name == wanted.name;
    if (mine_match && theirs_match) {
      merged.push_back(children[i].MergeWithReference(other.children[j], wanted));
      ++i;
      ++j;
    } else if (mine_match) {
      merged.push_back(children[i++]);
    } else if (theirs_match) {
      merged.push_back(other.children[j++]);
    }
  }
  return WithChildren(std::move(merged));
}

std::optional<Field> Field::Exclude(const Field& other) const {
  // Only nested fields have children; a field without any keeps nothing.
  std::vector<Field> kept;
  for (const Field& child : children) {
    if (const Field* counterpart = other.Child(child.name)) {
      if (std::optional<Field> rest = child.Exclude(*counterpart)) kept.push_back(std::move(*rest));
    } else {
      kept.push_back(child);
    }
  }
  if (kept.empty()) return std::nullopt;
  return WithChildren(std::move(kept));
}

// --- Field paths ------------------------------------------------------------------

Result<std::vector<std::string>> ParseFieldPath(std::string_view path, SourceLocation location) {
  if (path.empty()) return Error::Schema("Field path cannot be empty", location);
  auto fail = [&](std::string_view what) {
    return Error::Schema(StrCat("Invalid field path '", path, "'", what), location);
  };
  std::vector<std::string> segments;
  std::string current;
  bool in_quotes = false;
  // '`' and '.' are ASCII, so a byte walk never splits a UTF-8 character.
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (in_quotes) {
      if (c != '`') {
        current.push_back(c);
        continue;
      }
      if (i + 1 == path.size()) {
        in_quotes = false;
        continue;
      }
      const char next = path[i + 1];
      if (next == '`') {
        current.push_back('`');
        ++i;
        continue;
      }
      if (next != '.') return fail(": expected '.' or end of string after closing quote");
      in_quotes = false;
      continue;  // the dot is handled as a dot outside quotes
    }
    if (c == '`') {
      if (!current.empty()) return fail(": unexpected quote in the middle of field name");
      in_quotes = true;
    } else if (c == '.') {
      if (current.empty()) return fail(": empty field name");
      segments.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (in_quotes) return fail(": unclosed quote");
  if (!current.empty()) {
    segments.push_back(std::move(current));
    return segments;
  }
  if (!segments.empty()) return fail(": trailing dot");
  return fail("");
}

std::string FormatFieldPath(const std::vector<std::string>& segments) {
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.push_back('.');
    if (field_detail::IsPlainSegment(segments[i])) {
      out.append(segments[i]);
    } else {
      out.append(field_detail::QuoteSegment(segments[i]));
    }
  }
  return out;
}

std::string NormalizeFieldPath(std::string_view path) {
  if (path == "*") return std::string(path);
  Result<std::vector<std::string>> parsed = ParseFieldPath(path);
  std::vector<std::string> segments;
  if (parsed.ok()) {
    segments = std::move(parsed).value();
  } else {
    segments.emplace_back(path);  // an unparsable reference is one name
  }
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.push_back('.');
    out.append(field_detail::QuoteSegment(segments[i]));
  }
  return out;
}

FieldPreOrderIter::FieldPreOrderIter(const std::vector<Field>& fields) {
  stack_.reserve(fields.size());
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) stack_.push_back(&*it);
}

const Field* FieldPreOrderIter::Next() {
  if (stack_.empty()) return nullptr;
  const Field* field = stack_.back();
  stack_.pop_back();
  for (auto it = field->children.rbegin(); it != field->children.rend(); ++it) {
    stack_.push_back(&*it);
  }
  return field;
}

}  // namespace vantri::quarn
