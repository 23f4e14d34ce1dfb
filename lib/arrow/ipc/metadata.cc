#include <cstring>

#include "lib/arrow/ipc/format_internal.h"
#include "lib/base/strings.h"

namespace vantri::arrow::ipc::internal {
namespace metadata_detail {

using fb::FbBuilder;
using fb::FbTable;
using fb::FbVector;
using Ref = FbBuilder::Ref;

// Type union members.
enum TypeTag : uint8_t {
  kTagNull = 1,
  kTagInt = 2,
  kTagFloatingPoint = 3,
  kTagBinary = 4,
  kTagUtf8 = 5,
  kTagBool = 6,
  kTagDecimal = 7,
  kTagDate = 8,
  kTagTime = 9,
  kTagTimestamp = 10,
  kTagInterval = 11,
  kTagList = 12,
  kTagStruct = 13,
  kTagUnion = 14,
  kTagFixedSizeBinary = 15,
  kTagFixedSizeList = 16,
  kTagMap = 17,
  kTagDuration = 18,
  kTagLargeBinary = 19,
  kTagLargeUtf8 = 20,
  kTagLargeList = 21,
};

// Field table slots.
enum FieldSlot {
  kFieldName,
  kFieldNullable,
  kFieldTypeType,
  kFieldType,
  kFieldDictionary,
  kFieldChildren,
  kFieldMetadata
};

int16_t UnitNumber(TimeUnit unit) { return static_cast<int16_t>(unit); }

Ref EmptyTable(FbBuilder& b) {
  b.StartTable();
  return b.EndTable();
}

Ref IntTable(FbBuilder& b, const DataType& t) {
  b.StartTable();
  b.ForceScalar<int32_t>(0, t.bit_width());
  b.ForceScalar<uint8_t>(1, t.is_signed_integer() ? 1 : 0);
  return b.EndTable();
}

// The type table of a non-dictionary type, and its union tag.
std::pair<uint8_t, Ref> EncodeType(FbBuilder& b, const DataType& t) {
  switch (t.id()) {
    case Type::kNull:
      return {kTagNull, EmptyTable(b)};
    case Type::kBoolean:
      return {kTagBool, EmptyTable(b)};
    case Type::kInt8:
    case Type::kInt16:
    case Type::kInt32:
    case Type::kInt64:
    case Type::kUInt8:
    case Type::kUInt16:
    case Type::kUInt32:
    case Type::kUInt64:
      return {kTagInt, IntTable(b, t)};
    case Type::kFloat16:
    case Type::kFloat32:
    case Type::kFloat64: {
      b.StartTable();
      const int16_t precision = t.id() == Type::kFloat16 ? 0 : t.id() == Type::kFloat32 ? 1 : 2;
      b.ForceScalar<int16_t>(0, precision);
      return {kTagFloatingPoint, b.EndTable()};
    }
    case Type::kUtf8:
      return {kTagUtf8, EmptyTable(b)};
    case Type::kLargeUtf8:
      return {kTagLargeUtf8, EmptyTable(b)};
    case Type::kBinary:
      return {kTagBinary, EmptyTable(b)};
    case Type::kLargeBinary:
      return {kTagLargeBinary, EmptyTable(b)};
    case Type::kFixedSizeBinary:
      b.StartTable();
      b.ForceScalar<int32_t>(0, t.fixed_size());
      return {kTagFixedSizeBinary, b.EndTable()};
    case Type::kDate32:
    case Type::kDate64:
      b.StartTable();
      b.ForceScalar<int16_t>(0, t.id() == Type::kDate32 ? 0 : 1);
      return {kTagDate, b.EndTable()};
    case Type::kTime32:
    case Type::kTime64:
      b.StartTable();
      b.ForceScalar<int16_t>(0, UnitNumber(t.unit()));
      b.ForceScalar<int32_t>(1, t.id() == Type::kTime32 ? 32 : 64);
      return {kTagTime, b.EndTable()};
    case Type::kTimestamp: {
      Ref zone = 0;
      if (t.timezone()) zone = b.CreateString(*t.timezone());
      b.StartTable();
      b.ForceScalar<int16_t>(0, UnitNumber(t.unit()));
      if (t.timezone()) b.AddRef(1, zone);
      return {kTagTimestamp, b.EndTable()};
    }
    case Type::kDuration:
      b.StartTable();
      b.ForceScalar<int16_t>(0, UnitNumber(t.unit()));
      return {kTagDuration, b.EndTable()};
    case Type::kDecimal128:
    case Type::kDecimal256:
      b.StartTable();
      b.ForceScalar<int32_t>(0, t.precision());
      b.ForceScalar<int32_t>(1, t.scale());
      b.ForceScalar<int32_t>(2, t.id() == Type::kDecimal128 ? 128 : 256);
      return {kTagDecimal, b.EndTable()};
    case Type::kList:
      return {kTagList, EmptyTable(b)};
    case Type::kLargeList:
      return {kTagLargeList, EmptyTable(b)};
    case Type::kFixedSizeList:
      b.StartTable();
      b.ForceScalar<int32_t>(0, t.fixed_size());
      return {kTagFixedSizeList, b.EndTable()};
    case Type::kStruct:
      return {kTagStruct, EmptyTable(b)};
    case Type::kMap:
      b.StartTable();
      b.AddScalar<uint8_t>(0, t.keys_sorted() ? 1 : 0, 0);
      return {kTagMap, b.EndTable()};
    default:
      // Unreachable: LayoutForWriting refuses types without arrays.
      return {0, EmptyTable(b)};
  }
}

Ref EncodeField(FbBuilder& b, const Field& field, const DictionaryLayout& layout,
                size_t* dict_pos) {
  const DataType* type = field.type().get();
  std::optional<int64_t> dict_id;
  const DataType* index_type = nullptr;
  if (type->id() == Type::kDictionary) {
    dict_id = layout.field_ids[(*dict_pos)++];
    index_type = type->index_type().get();
    type = type->value_type().get();
  }
  std::vector<Ref> children;
  for (const FieldPtr& child : type->fields()) {
    children.push_back(EncodeField(b, *child, layout, dict_pos));
  }
  const Ref name = b.CreateString(field.name());
  const Ref children_ref = b.CreateVectorOfRefs(children);
  const Ref metadata = field.metadata().empty() ? 0 : EncodeMetadata(b, field.metadata());
  const auto [tag, type_ref] = EncodeType(b, *type);
  Ref dictionary = 0;
  if (dict_id) {
    const Ref index = IntTable(b, *index_type);
    b.StartTable();
    b.ForceScalar<int64_t>(0, *dict_id);
    b.AddRef(1, index);
    dictionary = b.EndTable();
  }
  b.StartTable();
  b.AddRef(kFieldName, name);
  b.AddScalar<uint8_t>(kFieldNullable, field.nullable() ? 1 : 0, 0);
  b.ForceScalar<uint8_t>(kFieldTypeType, tag);
  b.AddRef(kFieldType, type_ref);
  if (dict_id) b.AddRef(kFieldDictionary, dictionary);
  b.AddRef(kFieldChildren, children_ref);
  if (metadata != 0) b.AddRef(kFieldMetadata, metadata);
  return b.EndTable();
}

Status CheckWritable(const DataType& type, bool inside_dictionary, DictionaryLayout* layout,
                     int64_t* next_id) {
  if (type.is_tag_only()) {
    return NotImplemented(StrFormat("cannot write {} to an IPC stream", type.ToString()));
  }
  if (type.id() == Type::kDictionary) {
    if (inside_dictionary) return NotImplemented("nested dictionaries are not supported in IPC");
    if (!type.index_type()->is_integer()) return Invalid("dictionary index type must be integer");
    const int64_t id = (*next_id)++;
    layout->field_ids.push_back(id);
    layout->value_types[id] = type.value_type();
    return CheckWritable(*type.value_type(), true, layout, next_id);
  }
  for (const FieldPtr& child : type.fields()) {
    TRY(CheckWritable(*child->type(), inside_dictionary, layout, next_id));
  }
  return Status::OK();
}

// ---------------------------------------------------------------- decoding

// Limits on what one schema may expand to. Tables and strings may be shared by
// several offsets, so without them a small hostile header could describe an
// exponentially large field tree or copy one long text many times over.
struct DecodeBudget {
  int64_t fields = int64_t{1} << 17;
  int64_t text_bytes = int64_t{64} << 20;
  Status Take(int64_t n_fields, int64_t n_bytes) {
    fields -= n_fields;
    text_bytes -= n_bytes;
    if (fields < 0 || text_bytes < 0) return Invalid("IPC schema is too large");
    return Status::OK();
  }
};

Result<Metadata> DecodeMetadata(const FbTable& table, int slot, DecodeBudget* budget) {
  Metadata out;
  ASSIGN_OR_RETURN(std::optional<FbVector> entries, table.Vector(slot, 4));
  if (!entries) return out;
  for (uint32_t i = 0; i < entries->size(); ++i) {
    ASSIGN_OR_RETURN(FbTable kv, entries->TableAt(i));
    ASSIGN_OR_RETURN(std::optional<std::string_view> key, kv.String(0));
    ASSIGN_OR_RETURN(std::optional<std::string_view> value, kv.String(1));
    TRY(budget->Take(0, static_cast<int64_t>(key.value_or("").size() + value.value_or("").size())));
    out[std::string(key.value_or(""))] = std::string(value.value_or(""));
  }
  return out;
}

Result<TimeUnit> DecodeUnit(int16_t unit) {
  if (unit < 0 || unit > 3) return Invalid(StrFormat("unknown time unit {}", unit));
  return static_cast<TimeUnit>(unit);
}

Result<DataTypePtr> DecodeInt(const FbTable& t) {
  ASSIGN_OR_RETURN(int32_t width, t.Scalar<int32_t>(0, 0));
  ASSIGN_OR_RETURN(uint8_t is_signed, t.Scalar<uint8_t>(1, 0));
  switch (width) {
    case 8:
      return is_signed ? Int8() : UInt8();
    case 16:
      return is_signed ? Int16() : UInt16();
    case 32:
      return is_signed ? Int32() : UInt32();
    case 64:
      return is_signed ? Int64() : UInt64();
    default:
      return Invalid(StrFormat("integer of {} bits", width));
  }
}

Result<DataTypePtr> DecodeType(uint8_t tag, const std::optional<FbTable>& table,
                               const FieldVector& children) {
  auto need_children = [&](size_t n) -> Status {
    if (children.size() != n) {
      return Invalid(StrFormat("type {} needs {} children, found {}", tag, n, children.size()));
    }
    return Status::OK();
  };
  auto need_table = [&]() -> Status {
    if (!table) return Invalid(StrFormat("type {} has no parameters", tag));
    return Status::OK();
  };
  if (tag != kTagStruct && tag != kTagList && tag != kTagLargeList && tag != kTagFixedSizeList &&
      tag != kTagMap) {
    TRY(need_children(0));
  }
  switch (tag) {
    case kTagNull:
      return Null();
    case kTagBool:
      return Boolean();
    case kTagInt:
      TRY(need_table());
      return DecodeInt(*table);
    case kTagFloatingPoint: {
      TRY(need_table());
      ASSIGN_OR_RETURN(int16_t precision, table->Scalar<int16_t>(0, 0));
      if (precision == 0) return Float16();
      if (precision == 1) return Float32();
      if (precision == 2) return Float64();
      return Invalid(StrFormat("unknown floating-point precision {}", precision));
    }
    case kTagUtf8:
      return Utf8();
    case kTagLargeUtf8:
      return LargeUtf8();
    case kTagBinary:
      return Binary();
    case kTagLargeBinary:
      return LargeBinary();
    case kTagFixedSizeBinary: {
      TRY(need_table());
      ASSIGN_OR_RETURN(int32_t width, table->Scalar<int32_t>(0, 0));
      if (width < 0) return Invalid("negative fixed-size binary width");
      return FixedSizeBinary(width);
    }
    case kTagDate: {
      TRY(need_table());
      ASSIGN_OR_RETURN(int16_t unit, table->Scalar<int16_t>(0, 1));
      if (unit == 0) return Date32();
      if (unit == 1) return Date64();
      return Invalid(StrFormat("unknown date unit {}", unit));
    }
    case kTagTime: {
      TRY(need_table());
      ASSIGN_OR_RETURN(int16_t unit_number, table->Scalar<int16_t>(0, 1));
      ASSIGN_OR_RETURN(int32_t width, table->Scalar<int32_t>(1, 32));
      ASSIGN_OR_RETURN(TimeUnit unit, DecodeUnit(unit_number));
      const bool small_unit = unit == TimeUnit::kSecond || unit == TimeUnit::kMillisecond;
      if (width == 32 && small_unit) return Time32(unit);
      if (width == 64 && !small_unit) return Time64(unit);
      return Invalid(StrFormat("time of {} bits in unit {}", width, unit_number));
    }
    case kTagTimestamp: {
      TRY(need_table());
      ASSIGN_OR_RETURN(int16_t unit_number, table->Scalar<int16_t>(0, 0));
      ASSIGN_OR_RETURN(TimeUnit unit, DecodeUnit(unit_number));
      ASSIGN_OR_RETURN(std::optional<std::string_view> zone, table->String(1));
      std::optional<std::string> tz;
      if (zone) tz = std::string(*zone);
      return Timestamp(unit, std::move(tz));
    }
    case kTagDuration: {
      TRY(need_table());
      ASSIGN_OR_RETURN(int16_t unit_number, table->Scalar<int16_t>(0, 1));
      ASSIGN_OR_RETURN(TimeUnit unit, DecodeUnit(unit_number));
      return Duration(unit);
    }
    case kTagDecimal: {
      TRY(need_table());
      ASSIGN_OR_RETURN(int32_t precision, table->Scalar<int32_t>(0, 0));
      ASSIGN_OR_RETURN(int32_t scale, table->Scalar<int32_t>(1, 0));
      ASSIGN_OR_RETURN(int32_t width, table->Scalar<int32_t>(2, 128));
      if (width != 128 && width != 256) {
        return NotImplemented(StrFormat("decimal of {} bits", width));
      }
      const int32_t max_precision = width == 128 ? 38 : 76;
      if (precision < 1 || precision > max_precision || scale < -max_precision ||
          scale > max_precision) {
        return Invalid(
            StrFormat("decimal precision {} and scale {} out of range", precision, scale));
      }
      return width == 128 ? Decimal128(precision, scale) : Decimal256(precision, scale);
    }
    case kTagList:
      TRY(need_children(1));
      return List(children[0]);
    case kTagLargeList:
      TRY(need_children(1));
      return LargeList(children[0]);
    case kTagFixedSizeList: {
      TRY(need_table());
      TRY(need_children(1));
      ASSIGN_OR_RETURN(int32_t size, table->Scalar<int32_t>(0, 0));
      if (size < 0) return Invalid("negative fixed-size list size");
      return FixedSizeList(children[0], size);
    }
    case kTagStruct:
      return Struct(children);
    case kTagMap: {
      TRY(need_children(1));
      const DataType& entries = *children[0]->type();
      if (entries.id() != Type::kStruct || entries.num_fields() != 2) {
        return Invalid("map entries must be a struct of a key and a value");
      }
      bool sorted = false;
      if (table) {
        ASSIGN_OR_RETURN(uint8_t s, table->Scalar<uint8_t>(0, 0));
        sorted = s != 0;
      }
      return Map(children[0], sorted);
    }
    default:
      return NotImplemented(StrFormat("IPC type number {} is not supported", tag));
  }
}

Result<FieldPtr> DecodeField(const FbTable& t, int depth, DictionaryLayout* layout,
                             DecodeBudget* budget) {
  if (depth > kMaxNesting) return Invalid("schema nested too deeply");
  ASSIGN_OR_RETURN(std::optional<std::string_view> name, t.String(kFieldName));
  TRY(budget->Take(1, static_cast<int64_t>(name.value_or("").size())));
  ASSIGN_OR_RETURN(uint8_t nullable, t.Scalar<uint8_t>(kFieldNullable, 0));
  ASSIGN_OR_RETURN(uint8_t tag, t.Scalar<uint8_t>(kFieldTypeType, 0));
  ASSIGN_OR_RETURN(std::optional<FbTable> type_table, t.Table(kFieldType));
  ASSIGN_OR_RETURN(std::optional<FbTable> dictionary, t.Table(kFieldDictionary));
  ASSIGN_OR_RETURN(std::optional<FbVector> children_vec, t.Vector(kFieldChildren, 4));
  ASSIGN_OR_RETURN(Metadata metadata, DecodeMetadata(t, kFieldMetadata, budget));
  const size_t dicts_before = layout->field_ids.size();
  FieldVector children;
  if (children_vec) {
    for (uint32_t i = 0; i < children_vec->size(); ++i) {
      ASSIGN_OR_RETURN(FbTable child, children_vec->TableAt(i));
      ASSIGN_OR_RETURN(FieldPtr f, DecodeField(child, depth + 1, layout, budget));
      children.push_back(std::move(f));
    }
  }
  ASSIGN_OR_RETURN(DataTypePtr type, DecodeType(tag, type_table, children));
  if (type->timezone()) TRY(budget->Take(0, static_cast<int64_t>(type->timezone()->size())));
  if (dictionary) {
    if (layout->field_ids.size() != dicts_before) {
      return NotImplemented("nested dictionaries are not supported in IPC");
    }
    ASSIGN_OR_RETURN(int64_t id, dictionary->Scalar<int64_t>(0, 0));
    ASSIGN_OR_RETURN(std::optional<FbTable> index_table, dictionary->Table(1));
    DataTypePtr index_type = Int32();
    if (index_table) {
      ASSIGN_OR_RETURN(index_type, DecodeInt(*index_table));
    }
    auto [it, inserted] = layout->value_types.emplace(id, type);
    if (!inserted && !it->second->Equals(*type)) {
      return Invalid(StrFormat("dictionary id {} is used with two value types", id));
    }
    // Preorder: this field's id goes before those of fields after it.
    layout->field_ids.push_back(id);
    type = Dictionary(std::move(index_type), std::move(type));
  }
  return MakeField(std::string(name.value_or("")), std::move(type), nullable != 0,
                   std::move(metadata));
}

}  // namespace metadata_detail

using fb::FbBuilder;
using fb::FbTable;
using fb::FbVector;
using metadata_detail::CheckWritable;
using metadata_detail::DecodeField;
using metadata_detail::DecodeMetadata;
using metadata_detail::EncodeField;
using Ref = FbBuilder::Ref;

Result<DictionaryLayout> LayoutForWriting(const Schema& schema) {
  DictionaryLayout layout;
  int64_t next_id = 0;
  for (const FieldPtr& f : schema.fields()) {
    TRY(CheckWritable(*f->type(), false, &layout, &next_id));
  }
  return layout;
}

Ref EncodeMetadata(FbBuilder& b, const Metadata& metadata) {
  std::vector<Ref> entries;
  for (const auto& [key, value] : metadata) {
    const Ref k = b.CreateString(key);
    const Ref v = b.CreateString(value);
    b.StartTable();
    b.AddRef(0, k);
    b.AddRef(1, v);
    entries.push_back(b.EndTable());
  }
  return b.CreateVectorOfRefs(entries);
}

Ref EncodeSchema(FbBuilder& b, const Schema& schema, const DictionaryLayout& layout) {
  std::vector<Ref> fields;
  size_t dict_pos = 0;
  for (const FieldPtr& f : schema.fields()) fields.push_back(EncodeField(b, *f, layout, &dict_pos));
  const Ref fields_ref = b.CreateVectorOfRefs(fields);
  const Ref metadata = schema.metadata().empty() ? 0 : EncodeMetadata(b, schema.metadata());
  b.StartTable();
  b.AddRef(1, fields_ref);
  if (metadata != 0) b.AddRef(2, metadata);
  return b.EndTable();
}

Result<SchemaPtr> DecodeSchema(const FbTable& table, DictionaryLayout* layout) {
  ASSIGN_OR_RETURN(int16_t endianness, table.Scalar<int16_t>(0, 0));
  if (endianness != 0) return NotImplemented("big-endian IPC data is not supported");
  ASSIGN_OR_RETURN(std::optional<FbVector> fields_vec, table.Vector(1, 4));
  FieldVector fields;
  metadata_detail::DecodeBudget budget;
  if (fields_vec) {
    for (uint32_t i = 0; i < fields_vec->size(); ++i) {
      ASSIGN_OR_RETURN(FbTable f, fields_vec->TableAt(i));
      ASSIGN_OR_RETURN(FieldPtr field, DecodeField(f, 0, layout, &budget));
      fields.push_back(std::move(field));
    }
  }
  ASSIGN_OR_RETURN(Metadata metadata, DecodeMetadata(table, 2, &budget));
  return MakeSchema(std::move(fields), std::move(metadata));
}

std::string FrameMessage(std::string_view flatbuffer, int32_t alignment) {
  const size_t unpadded = 8 + flatbuffer.size();
  const size_t padded = (unpadded + alignment - 1) / alignment * alignment;
  std::string out(padded, '\0');
  const uint32_t marker = kContinuation;
  const int32_t length = static_cast<int32_t>(padded - 8);
  std::memcpy(out.data(), &marker, 4);
  std::memcpy(out.data() + 4, &length, 4);
  std::memcpy(out.data() + 8, flatbuffer.data(), flatbuffer.size());
  return out;
}

Result<MessageView> ReadMessage(std::string_view bytes, int64_t offset) {
  MessageView view;
  const int64_t size = static_cast<int64_t>(bytes.size());
  if (offset < 0 || offset > size) return Invalid("IPC message offset out of range");
  if (offset == size) {
    view.end_of_stream = true;
    view.next_offset = size;
    return view;
  }
  if (size - offset < 4) return Invalid("IPC message truncated");
  uint32_t first;
  std::memcpy(&first, bytes.data() + offset, 4);
  int64_t prefix = 4;
  int32_t length = static_cast<int32_t>(first);
  if (first == kContinuation) {
    if (size - offset < 8) return Invalid("IPC message truncated");
    std::memcpy(&length, bytes.data() + offset + 4, 4);
    prefix = 8;
  }
  if (length == 0) {
    view.end_of_stream = true;
    view.next_offset = offset + prefix;
    return view;
  }
  if (length < 0 || length > size - offset - prefix) {
    return Invalid(StrFormat("IPC message metadata length {} out of range", length));
  }
  const std::string_view meta =
      bytes.substr(static_cast<size_t>(offset + prefix), static_cast<size_t>(length));
  ASSIGN_OR_RETURN(fb::FbTable message, fb::FbTable::Root(meta));
  ASSIGN_OR_RETURN(view.version, message.Scalar<int16_t>(0, 0));
  if (view.version < kMetadataV4 || view.version > kMetadataV5) {
    return NotImplemented(StrFormat("IPC metadata version {} is not supported", view.version));
  }
  ASSIGN_OR_RETURN(view.header_type, message.Scalar<uint8_t>(1, 0));
  ASSIGN_OR_RETURN(view.header, message.Table(2));
  if (!view.header) return Invalid("IPC message without a header");
  ASSIGN_OR_RETURN(view.body_length, message.Scalar<int64_t>(3, 0));
  view.body_offset = offset + prefix + length;
  if (view.body_length < 0 || view.body_length > size - view.body_offset) {
    return Invalid(StrFormat("IPC message body length {} out of range", view.body_length));
  }
  view.next_offset = view.body_offset + view.body_length;
  return view;
}

}  // namespace vantri::arrow::ipc::internal
