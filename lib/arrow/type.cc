#include "lib/arrow/type.h"

#include "lib/base/strings.h"

namespace vantri::arrow {

namespace type_detail {

DataTypePtr Simple(Type id) { return std::make_shared<const DataType>(DataType::Params(id)); }

std::string MetadataText(const Metadata& metadata) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : metadata) {
    if (!first) out += ", ";
    first = false;
    StrAppend(&out, QuoteString(k), ": ", QuoteString(v));
  }
  out += "}";
  return out;
}

bool FieldsEqual(const FieldVector& a, const FieldVector& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i]->Equals(*b[i])) return false;
  }
  return true;
}

std::string FieldsText(const FieldVector& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += fields[i]->ToString();
  }
  return out;
}

}  // namespace type_detail

const char* TimeUnitText(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::kSecond:
      return "s";
    case TimeUnit::kMillisecond:
      return "ms";
    case TimeUnit::kMicrosecond:
      return "us";
    case TimeUnit::kNanosecond:
      return "ns";
  }
  return "?";
}

DataType::DataType(const Params& p)
    : id_(p.id),
      unit_(p.unit),
      timezone_(p.timezone),
      fixed_size_(p.fixed_size),
      precision_(p.precision),
      scale_(p.scale),
      keys_sorted_(p.keys_sorted),
      interval_unit_(p.interval_unit),
      union_mode_(p.union_mode),
      index_type_(p.index_type),
      value_type_(p.value_type),
      fields_(p.fields) {}

bool DataType::Equals(const DataType& o) const {
  if (this == &o) return true;
  if (id_ != o.id_) return false;
  switch (id_) {
    case Type::kTime32:
    case Type::kTime64:
    case Type::kDuration:
      return unit_ == o.unit_;
    case Type::kTimestamp:
      return unit_ == o.unit_ && timezone_ == o.timezone_;
    case Type::kFixedSizeBinary:
      return fixed_size_ == o.fixed_size_;
    case Type::kDecimal32:
    case Type::kDecimal64:
    case Type::kDecimal128:
    case Type::kDecimal256:
      return precision_ == o.precision_ && scale_ == o.scale_;
    case Type::kInterval:
      return interval_unit_ == o.interval_unit_;
    case Type::kDictionary:
      return index_type_->Equals(*o.index_type_) && value_type_->Equals(*o.value_type_);
    case Type::kFixedSizeList:
      return fixed_size_ == o.fixed_size_ && type_detail::FieldsEqual(fields_, o.fields_);
    case Type::kMap:
      return keys_sorted_ == o.keys_sorted_ && type_detail::FieldsEqual(fields_, o.fields_);
    case Type::kUnion:
      return union_mode_ == o.union_mode_ && type_detail::FieldsEqual(fields_, o.fields_);
    case Type::kList:
    case Type::kLargeList:
    case Type::kListView:
    case Type::kLargeListView:
    case Type::kStruct:
    case Type::kRunEndEncoded:
      return type_detail::FieldsEqual(fields_, o.fields_);
    default:
      return true;
  }
}

std::string DataType::ToString() const {
  using type_detail::FieldsText;
  switch (id_) {
    case Type::kNull:
      return "Null";
    case Type::kBoolean:
      return "Boolean";
    case Type::kInt8:
      return "Int8";
    case Type::kInt16:
      return "Int16";
    case Type::kInt32:
      return "Int32";
    case Type::kInt64:
      return "Int64";
    case Type::kUInt8:
      return "UInt8";
    case Type::kUInt16:
      return "UInt16";
    case Type::kUInt32:
      return "UInt32";
    case Type::kUInt64:
      return "UInt64";
    case Type::kFloat16:
      return "Float16";
    case Type::kFloat32:
      return "Float32";
    case Type::kFloat64:
      return "Float64";
    case Type::kUtf8:
      return "Utf8";
    case Type::kLargeUtf8:
      return "LargeUtf8";
    case Type::kBinary:
      return "Binary";
    case Type::kLargeBinary:
      return "LargeBinary";
    case Type::kFixedSizeBinary:
      return StrFormat("FixedSizeBinary({})", fixed_size_);
    case Type::kDate32:
      return "Date32";
    case Type::kDate64:
      return "Date64";
    case Type::kTime32:
      return StrFormat("Time32({})", TimeUnitText(unit_));
    case Type::kTime64:
      return StrFormat("Time64({})", TimeUnitText(unit_));
    case Type::kTimestamp:
      if (!timezone_) return StrFormat("Timestamp({})", TimeUnitText(unit_));
      return StrFormat("Timestamp({}, {})", TimeUnitText(unit_), QuoteString(*timezone_));
    case Type::kDuration:
      return StrFormat("Duration({})", TimeUnitText(unit_));
    case Type::kDecimal32:
      return StrFormat("Decimal32({}, {})", precision_, scale_);
    case Type::kDecimal64:
      return StrFormat("Decimal64({}, {})", precision_, scale_);
    case Type::kDecimal128:
      return StrFormat("Decimal128({}, {})", precision_, scale_);
    case Type::kDecimal256:
      return StrFormat("Decimal256({}, {})", precision_, scale_);
    case Type::kList:
      return StrFormat("List({})", FieldsText(fields_));
    case Type::kLargeList:
      return StrFormat("LargeList({})", FieldsText(fields_));
    case Type::kListView:
      return StrFormat("ListView({})", FieldsText(fields_));
    case Type::kLargeListView:
      return StrFormat("LargeListView({})", FieldsText(fields_));
    case Type::kFixedSizeList:
      return StrFormat("FixedSizeList({}, {})", FieldsText(fields_), fixed_size_);
    case Type::kStruct:
      return StrFormat("Struct({})", FieldsText(fields_));
    case Type::kMap:
      return StrFormat("Map({}, keys_sorted={})", FieldsText(fields_), keys_sorted_);
    case Type::kDictionary:
      return StrFormat("Dictionary({}, {})", index_type_->ToString(), value_type_->ToString());
    case Type::kUtf8View:
      return "Utf8View";
    case Type::kBinaryView:
      return "BinaryView";
    case Type::kUnion:
      return StrFormat("Union({}, {})", union_mode_ == UnionMode::kSparse ? "Sparse" : "Dense",
                       FieldsText(fields_));
    case Type::kRunEndEncoded:
      return StrFormat("RunEndEncoded({})", FieldsText(fields_));
    case Type::kInterval:
      switch (interval_unit_) {
        case IntervalUnit::kYearMonth:
          return "Interval(YearMonth)";
        case IntervalUnit::kDayTime:
          return "Interval(DayTime)";
        case IntervalUnit::kMonthDayNano:
          return "Interval(MonthDayNano)";
      }
  }
  return "Unknown";
}

int DataType::bit_width() const {
  if (id_ == Type::kBoolean) return 1;
  const int w = byte_width();
  return w > 0 ? w * 8 : 0;
}

int DataType::byte_width() const {
  switch (id_) {
    case Type::kInt8:
    case Type::kUInt8:
      return 1;
    case Type::kInt16:
    case Type::kUInt16:
    case Type::kFloat16:
      return 2;
    case Type::kInt32:
    case Type::kUInt32:
    case Type::kFloat32:
    case Type::kDate32:
    case Type::kTime32:
      return 4;
    case Type::kInt64:
    case Type::kUInt64:
    case Type::kFloat64:
    case Type::kDate64:
    case Type::kTime64:
    case Type::kTimestamp:
    case Type::kDuration:
      return 8;
    case Type::kDecimal128:
      return 16;
    case Type::kDecimal256:
      return 32;
    case Type::kFixedSizeBinary:
      return fixed_size_;
    case Type::kInterval:
      switch (interval_unit_) {
        case IntervalUnit::kYearMonth:
          return 4;
        case IntervalUnit::kDayTime:
          return 8;
        case IntervalUnit::kMonthDayNano:
          return 16;
      }
      return -1;
    default:
      return -1;
  }
}

bool DataType::is_integer() const { return is_signed_integer() || is_unsigned_integer(); }
bool DataType::is_signed_integer() const {
  return id_ == Type::kInt8 || id_ == Type::kInt16 || id_ == Type::kInt32 || id_ == Type::kInt64;
}
bool DataType::is_unsigned_integer() const {
  return id_ == Type::kUInt8 || id_ == Type::kUInt16 || id_ == Type::kUInt32 ||
         id_ == Type::kUInt64;
}
bool DataType::is_floating() const {
  return id_ == Type::kFloat16 || id_ == Type::kFloat32 || id_ == Type::kFloat64;
}
bool DataType::is_var_binary() const {
  return id_ == Type::kUtf8 || id_ == Type::kLargeUtf8 || id_ == Type::kBinary ||
         id_ == Type::kLargeBinary;
}
bool DataType::has_large_offsets() const {
  return id_ == Type::kLargeUtf8 || id_ == Type::kLargeBinary || id_ == Type::kLargeList;
}

FieldPtr Field::WithName(std::string name) const {
  return std::make_shared<const Field>(std::move(name), type_, nullable_, metadata_);
}
FieldPtr Field::WithType(DataTypePtr type) const {
  return std::make_shared<const Field>(name_, std::move(type), nullable_, metadata_);
}
FieldPtr Field::WithNullable(bool nullable) const {
  return std::make_shared<const Field>(name_, type_, nullable, metadata_);
}
FieldPtr Field::WithMetadata(Metadata metadata) const {
  return std::make_shared<const Field>(name_, type_, nullable_, std::move(metadata));
}

bool Field::Equals(const Field& o) const {
  return this == &o || (name_ == o.name_ && nullable_ == o.nullable_ && metadata_ == o.metadata_ &&
                        type_->Equals(*o.type_));
}

std::string Field::ToString() const {
  std::string out = StrCat(name_, ": ", type_->ToString());
  if (!nullable_) out += " not null";
  if (!metadata_.empty()) StrAppend(&out, " ", type_detail::MetadataText(metadata_));
  return out;
}

FieldPtr MakeField(std::string name, DataTypePtr type, bool nullable, Metadata metadata) {
  return std::make_shared<const Field>(std::move(name), std::move(type), nullable,
                                       std::move(metadata));
}

int Schema::GetFieldIndex(std::string_view name) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i]->name() == name) return static_cast<int>(i);
  }
  return -1;
}

FieldPtr Schema::GetFieldByName(std::string_view name) const {
  const int i = GetFieldIndex(name);
  return i < 0 ? nullptr : fields_[static_cast<size_t>(i)];
}

std::shared_ptr<const Schema> Schema::WithMetadata(Metadata metadata) const {
  return std::make_shared<const Schema>(fields_, std::move(metadata));
}

bool Schema::Equals(const Schema& o) const {
  return this == &o || (metadata_ == o.metadata_ && type_detail::FieldsEqual(fields_, o.fields_));
}

std::string Schema::ToString() const {
  return StrFormat("Schema { fields: [{}], metadata: {} }", type_detail::FieldsText(fields_),
                   type_detail::MetadataText(metadata_));
}

SchemaPtr MakeSchema(FieldVector fields, Metadata metadata) {
  return std::make_shared<const Schema>(std::move(fields), std::move(metadata));
}

#define VANTRI_ARROW_SIMPLE_TYPE(Name)                                   \
  DataTypePtr Name() {                                                   \
    static const DataTypePtr kType = type_detail::Simple(Type::k##Name); \
    return kType;                                                        \
  }
VANTRI_ARROW_SIMPLE_TYPE(Null)
VANTRI_ARROW_SIMPLE_TYPE(Boolean)
VANTRI_ARROW_SIMPLE_TYPE(Int8)
VANTRI_ARROW_SIMPLE_TYPE(Int16)
VANTRI_ARROW_SIMPLE_TYPE(Int32)
VANTRI_ARROW_SIMPLE_TYPE(Int64)
VANTRI_ARROW_SIMPLE_TYPE(UInt8)
VANTRI_ARROW_SIMPLE_TYPE(UInt16)
VANTRI_ARROW_SIMPLE_TYPE(UInt32)
VANTRI_ARROW_SIMPLE_TYPE(UInt64)
VANTRI_ARROW_SIMPLE_TYPE(Float16)
VANTRI_ARROW_SIMPLE_TYPE(Float32)
VANTRI_ARROW_SIMPLE_TYPE(Float64)
VANTRI_ARROW_SIMPLE_TYPE(Utf8)
VANTRI_ARROW_SIMPLE_TYPE(LargeUtf8)
VANTRI_ARROW_SIMPLE_TYPE(Binary)
VANTRI_ARROW_SIMPLE_TYPE(LargeBinary)
VANTRI_ARROW_SIMPLE_TYPE(Date32)
VANTRI_ARROW_SIMPLE_TYPE(Date64)
VANTRI_ARROW_SIMPLE_TYPE(Utf8View)
VANTRI_ARROW_SIMPLE_TYPE(BinaryView)
#undef VANTRI_ARROW_SIMPLE_TYPE

namespace type_detail {
DataTypePtr Make(DataType::Params p) { return std::make_shared<const DataType>(p); }
FieldPtr Item(DataTypePtr type) { return MakeField("item", std::move(type), true); }
}  // namespace type_detail

DataTypePtr FixedSizeBinary(int32_t byte_width) {
  DataType::Params p(Type::kFixedSizeBinary);
  p.fixed_size = byte_width;
  return type_detail::Make(std::move(p));
}
DataTypePtr Time32(TimeUnit unit) {
  DataType::Params p(Type::kTime32);
  p.unit = unit;
  return type_detail::Make(std::move(p));
}
DataTypePtr Time64(TimeUnit unit) {
  DataType::Params p(Type::kTime64);
  p.unit = unit;
  return type_detail::Make(std::move(p));
}
DataTypePtr Timestamp(TimeUnit unit, std::optional<std::string> timezone) {
  DataType::Params p(Type::kTimestamp);
  p.unit = unit;
  p.timezone = std::move(timezone);
  return type_detail::Make(std::move(p));
}
DataTypePtr Duration(TimeUnit unit) {
  DataType::Params p(Type::kDuration);
  p.unit = unit;
  return type_detail::Make(std::move(p));
}
namespace type_detail {
DataTypePtr Decimal(Type id, int32_t precision, int32_t scale) {
  DataType::Params p(id);
  p.precision = precision;
  p.scale = scale;
  return Make(std::move(p));
}
DataTypePtr WithFields(Type id, FieldVector fields) {
  DataType::Params p(id);
  p.fields = std::move(fields);
  return Make(std::move(p));
}
}  // namespace type_detail
DataTypePtr Decimal128(int32_t precision, int32_t scale) {
  return type_detail::Decimal(Type::kDecimal128, precision, scale);
}
DataTypePtr Decimal256(int32_t precision, int32_t scale) {
  return type_detail::Decimal(Type::kDecimal256, precision, scale);
}
DataTypePtr Decimal32(int32_t precision, int32_t scale) {
  return type_detail::Decimal(Type::kDecimal32, precision, scale);
}
DataTypePtr Decimal64(int32_t precision, int32_t scale) {
  return type_detail::Decimal(Type::kDecimal64, precision, scale);
}
DataTypePtr List(FieldPtr item) { return type_detail::WithFields(Type::kList, {std::move(item)}); }
DataTypePtr List(DataTypePtr item_type) { return List(type_detail::Item(std::move(item_type))); }
DataTypePtr LargeList(FieldPtr item) {
  return type_detail::WithFields(Type::kLargeList, {std::move(item)});
}
DataTypePtr LargeList(DataTypePtr item_type) {
  return LargeList(type_detail::Item(std::move(item_type)));
}
DataTypePtr FixedSizeList(FieldPtr item, int32_t list_size) {
  DataType::Params p(Type::kFixedSizeList);
  p.fields = {std::move(item)};
  p.fixed_size = list_size;
  return type_detail::Make(std::move(p));
}
DataTypePtr FixedSizeList(DataTypePtr item_type, int32_t list_size) {
  return FixedSizeList(type_detail::Item(std::move(item_type)), list_size);
}
DataTypePtr Struct(FieldVector fields) {
  return type_detail::WithFields(Type::kStruct, std::move(fields));
}
DataTypePtr Map(FieldPtr entries, bool keys_sorted) {
  DataType::Params p(Type::kMap);
  p.fields = {std::move(entries)};
  p.keys_sorted = keys_sorted;
  return type_detail::Make(std::move(p));
}
DataTypePtr Map(DataTypePtr key_type, DataTypePtr value_type, bool keys_sorted) {
  auto entries = MakeField("entries",
                           Struct({MakeField("key", std::move(key_type), false),
                                   MakeField("value", std::move(value_type), true)}),
                           false);
  return Map(std::move(entries), keys_sorted);
}
DataTypePtr Dictionary(DataTypePtr index_type, DataTypePtr value_type) {
  DataType::Params p(Type::kDictionary);
  p.index_type = std::move(index_type);
  p.value_type = std::move(value_type);
  return type_detail::Make(std::move(p));
}
DataTypePtr ListView(FieldPtr item) {
  return type_detail::WithFields(Type::kListView, {std::move(item)});
}
DataTypePtr LargeListView(FieldPtr item) {
  return type_detail::WithFields(Type::kLargeListView, {std::move(item)});
}
DataTypePtr Union(FieldVector fields, UnionMode mode) {
  DataType::Params p(Type::kUnion);
  p.fields = std::move(fields);
  p.union_mode = mode;
  return type_detail::Make(std::move(p));
}
DataTypePtr RunEndEncoded(FieldPtr run_ends, FieldPtr values) {
  return type_detail::WithFields(Type::kRunEndEncoded, {std::move(run_ends), std::move(values)});
}
DataTypePtr Interval(IntervalUnit unit) {
  DataType::Params p(Type::kInterval);
  p.interval_unit = unit;
  return type_detail::Make(std::move(p));
}

}  // namespace vantri::arrow
