// Data types, fields and schemas of the columnar format.
//
// A `DataType` is an immutable value shared through `DataTypePtr`; nested types
// hold their children as `Field`s. Equality (`Equals`) is deep: child names,
// nullability and field metadata all count. Some types exist as tags only (the
// view, union, run-end and small decimal types, intervals): they can be named and
// compared, so that callers can report them as unsupported, but no array of them
// can be built.
//
// Thread safety: all types here are immutable after construction.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/status.h"

namespace vantri::arrow {

enum class Type : uint8_t {
  kNull,
  kBoolean,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUInt8,
  kUInt16,
  kUInt32,
  kUInt64,
  kFloat16,
  kFloat32,
  kFloat64,
  kUtf8,
  kLargeUtf8,
  kBinary,
  kLargeBinary,
  kFixedSizeBinary,
  kDate32,
  kDate64,
  kTime32,
  kTime64,
  kTimestamp,
  kDuration,
  kDecimal128,
  kDecimal256,
  kList,
  kLargeList,
  kFixedSizeList,
  kStruct,
  kMap,
  kDictionary,
  // Tags only: no arrays.
  kUtf8View,
  kBinaryView,
  kListView,
  kLargeListView,
  kUnion,
  kRunEndEncoded,
  kDecimal32,
  kDecimal64,
  kInterval,
};

enum class TimeUnit : uint8_t { kSecond, kMillisecond, kMicrosecond, kNanosecond };
enum class IntervalUnit : uint8_t { kYearMonth, kDayTime, kMonthDayNano };
enum class UnionMode : uint8_t { kSparse, kDense };

// "s", "ms", "us", "ns".
const char* TimeUnitText(TimeUnit unit);

class DataType;
class Field;
using DataTypePtr = std::shared_ptr<const DataType>;
using FieldPtr = std::shared_ptr<const Field>;
using FieldVector = std::vector<FieldPtr>;
// Key-value metadata of fields and schemas. Ordered by key, so renderings and
// comparisons do not depend on insertion order.
using Metadata = std::map<std::string, std::string>;

class DataType {
 public:
  Type id() const { return id_; }

  // Temporal types (Time32/64, Timestamp, Duration).
  TimeUnit unit() const { return unit_; }
  // Timestamp: the zone text as given, or none.
  const std::optional<std::string>& timezone() const { return timezone_; }
  // FixedSizeBinary: bytes per value. FixedSizeList: values per row.
  int32_t fixed_size() const { return fixed_size_; }
  // Decimal types.
  int32_t precision() const { return precision_; }
  int32_t scale() const { return scale_; }
  // Map: whether keys are declared sorted.
  bool keys_sorted() const { return keys_sorted_; }
  IntervalUnit interval_unit() const { return interval_unit_; }
  UnionMode union_mode() const { return union_mode_; }
  // Dictionary: key (index) and value types.
  const DataTypePtr& index_type() const { return index_type_; }
  const DataTypePtr& value_type() const { return value_type_; }

  // Children: the item of (large, fixed-size) lists and list views, the entries
  // struct of a map, struct members, union members, run ends then values.
  const FieldVector& fields() const { return fields_; }
  int num_fields() const { return static_cast<int>(fields_.size()); }
  const FieldPtr& field(int i) const { return fields_[static_cast<size_t>(i)]; }
  // The item (or entries) field of a list-like type. REQUIRES: num_fields() >= 1.
  const FieldPtr& item_field() const { return fields_[0]; }

  // Deep equality: parameters, child names, nullability, metadata.
  bool Equals(const DataType& other) const;
  bool Equals(const DataTypePtr& other) const { return other != nullptr && Equals(*other); }
  // Display text, e.g. "Int32", "Timestamp(us, \"UTC\")", "List(item: Utf8)".
  std::string ToString() const;

  // Width in bits of one value of a fixed-width type (1 for Boolean), else 0.
  int bit_width() const;
  // Width in bytes of one value of a fixed-stride type (not Boolean), else -1.
  int byte_width() const;

  bool is_integer() const;
  bool is_signed_integer() const;
  bool is_unsigned_integer() const;
  bool is_floating() const;
  // Integers and floats.
  bool is_numeric() const { return is_integer() || is_floating(); }
  // Utf8 / LargeUtf8.
  bool is_string() const { return id_ == Type::kUtf8 || id_ == Type::kLargeUtf8; }
  // Utf8, Binary, LargeUtf8, LargeBinary.
  bool is_var_binary() const;
  // 64-bit offsets (LargeUtf8, LargeBinary, LargeList).
  bool has_large_offsets() const;
  // Types that are tags only.
  bool is_tag_only() const { return id_ >= Type::kUtf8View; }

  // Builds a type; use the factories below.
  struct Params;
  explicit DataType(const Params& params);

 private:
  Type id_;
  TimeUnit unit_ = TimeUnit::kSecond;
  std::optional<std::string> timezone_;
  int32_t fixed_size_ = 0;
  int32_t precision_ = 0;
  int32_t scale_ = 0;
  bool keys_sorted_ = false;
  IntervalUnit interval_unit_ = IntervalUnit::kYearMonth;
  UnionMode union_mode_ = UnionMode::kSparse;
  DataTypePtr index_type_;
  DataTypePtr value_type_;
  FieldVector fields_;
};

struct DataType::Params {
  explicit Params(Type type_id) : id(type_id) {}
  Type id;
  TimeUnit unit = TimeUnit::kSecond;
  std::optional<std::string> timezone;
  int32_t fixed_size = 0;
  int32_t precision = 0;
  int32_t scale = 0;
  bool keys_sorted = false;
  IntervalUnit interval_unit = IntervalUnit::kYearMonth;
  UnionMode union_mode = UnionMode::kSparse;
  DataTypePtr index_type;
  DataTypePtr value_type;
  FieldVector fields;
};

class Field {
 public:
  Field(std::string name, DataTypePtr type, bool nullable = true, Metadata metadata = {})
      : name_(std::move(name)),
        type_(std::move(type)),
        nullable_(nullable),
        metadata_(std::move(metadata)) {}

  const std::string& name() const { return name_; }
  const DataTypePtr& type() const { return type_; }
  bool nullable() const { return nullable_; }
  const Metadata& metadata() const { return metadata_; }

  FieldPtr WithName(std::string name) const;
  FieldPtr WithType(DataTypePtr type) const;
  FieldPtr WithNullable(bool nullable) const;
  FieldPtr WithMetadata(Metadata metadata) const;

  // Deep equality: name, type, nullability and metadata.
  bool Equals(const Field& other) const;
  // "name: Type", with " not null" for a non-nullable field and the metadata
  // appended as " {k: v, ...}" when there is any.
  std::string ToString() const;

 private:
  std::string name_;
  DataTypePtr type_;
  bool nullable_;
  Metadata metadata_;
};

FieldPtr MakeField(std::string name, DataTypePtr type, bool nullable = true,
                   Metadata metadata = {});

class Schema {
 public:
  explicit Schema(FieldVector fields, Metadata metadata = {})
      : fields_(std::move(fields)), metadata_(std::move(metadata)) {}

  const FieldVector& fields() const { return fields_; }
  int num_fields() const { return static_cast<int>(fields_.size()); }
  const FieldPtr& field(int i) const { return fields_[static_cast<size_t>(i)]; }
  const Metadata& metadata() const { return metadata_; }

  // Position of the first field named exactly `name`, or -1.
  int GetFieldIndex(std::string_view name) const;
  // The first field named exactly `name`, or null.
  FieldPtr GetFieldByName(std::string_view name) const;

  std::shared_ptr<const Schema> WithMetadata(Metadata metadata) const;

  // Deep equality of fields (in order) and metadata.
  bool Equals(const Schema& other) const;
  // "Schema { fields: [...], metadata: {...} }".
  std::string ToString() const;

 private:
  FieldVector fields_;
  Metadata metadata_;
};
using SchemaPtr = std::shared_ptr<const Schema>;

SchemaPtr MakeSchema(FieldVector fields, Metadata metadata = {});

// Type factories. Simple types are built once and shared.
DataTypePtr Null();
DataTypePtr Boolean();
DataTypePtr Int8();
DataTypePtr Int16();
DataTypePtr Int32();
DataTypePtr Int64();
DataTypePtr UInt8();
DataTypePtr UInt16();
DataTypePtr UInt32();
DataTypePtr UInt64();
DataTypePtr Float16();
DataTypePtr Float32();
DataTypePtr Float64();
DataTypePtr Utf8();
DataTypePtr LargeUtf8();
DataTypePtr Binary();
DataTypePtr LargeBinary();
DataTypePtr FixedSizeBinary(int32_t byte_width);
DataTypePtr Date32();
DataTypePtr Date64();
DataTypePtr Time32(TimeUnit unit);
DataTypePtr Time64(TimeUnit unit);
DataTypePtr Timestamp(TimeUnit unit, std::optional<std::string> timezone = std::nullopt);
DataTypePtr Duration(TimeUnit unit);
DataTypePtr Decimal128(int32_t precision, int32_t scale);
DataTypePtr Decimal256(int32_t precision, int32_t scale);
DataTypePtr List(FieldPtr item);
// A list whose item is the nullable field "item" of `item_type`.
DataTypePtr List(DataTypePtr item_type);
DataTypePtr LargeList(FieldPtr item);
DataTypePtr LargeList(DataTypePtr item_type);
DataTypePtr FixedSizeList(FieldPtr item, int32_t list_size);
DataTypePtr FixedSizeList(DataTypePtr item_type, int32_t list_size);
DataTypePtr Struct(FieldVector fields);
// REQUIRES: `entries` is a struct field of a key and a value.
DataTypePtr Map(FieldPtr entries, bool keys_sorted = false);
// Entries "entries" (not nullable) of "key" (not nullable) and "value".
DataTypePtr Map(DataTypePtr key_type, DataTypePtr value_type, bool keys_sorted = false);
DataTypePtr Dictionary(DataTypePtr index_type, DataTypePtr value_type);
DataTypePtr Utf8View();
DataTypePtr BinaryView();
DataTypePtr ListView(FieldPtr item);
DataTypePtr LargeListView(FieldPtr item);
DataTypePtr Union(FieldVector fields, UnionMode mode);
DataTypePtr RunEndEncoded(FieldPtr run_ends, FieldPtr values);
DataTypePtr Decimal32(int32_t precision, int32_t scale);
DataTypePtr Decimal64(int32_t precision, int32_t scale);
DataTypePtr Interval(IntervalUnit unit);

}  // namespace vantri::arrow
