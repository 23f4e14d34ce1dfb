// Builders: append values one at a time (or whole runs), then `Finish` into an
// immutable array. `MakeBuilder` makes the builder for any supported type, for
// generic code; typed code may construct the concrete builders directly.
//
// Every builder can append a window of an existing array of its own type
// (`AppendArraySlice`), which generic code uses to copy rows.
//
// Thread safety: a builder is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/arrow/array.h"

namespace vantri::arrow {

class ArrayBuilder {
 public:
  explicit ArrayBuilder(DataTypePtr type) : type_(std::move(type)) {}
  virtual ~ArrayBuilder() = default;
  ArrayBuilder(const ArrayBuilder&) = delete;
  ArrayBuilder& operator=(const ArrayBuilder&) = delete;

  const DataTypePtr& type() const { return type_; }
  int64_t length() const { return length_; }
  int64_t null_count() const { return validity_.false_count(); }

  virtual void AppendNull() = 0;
  virtual void AppendNulls(int64_t n) {
    for (int64_t i = 0; i < n; ++i) AppendNull();
  }
  // Appends rows [offset, offset + length) of `array`, whose type must equal this
  // builder's type.
  virtual Status AppendArraySlice(const Array& array, int64_t offset, int64_t length) = 0;
  // The array built so far; the builder starts over empty.
  virtual Result<ArrayPtr> Finish() = 0;

 protected:
  void AppendValidity(bool valid) {
    validity_.Append(valid);
    ++length_;
  }
  void AppendValidityBits(const Array& array, int64_t offset, int64_t length) {
    validity_.AppendBits(array.validity(), array.offset() + offset, length);
    length_ += length;
  }
  // The validity bitmap, or null when there was no null; resets the length.
  BufferPtr FinishValidity();
  Status CheckSliceType(const Array& array, int64_t offset, int64_t length) const;

  DataTypePtr type_;
  BitmapBuilder validity_;
  int64_t length_ = 0;
};

class NullBuilder final : public ArrayBuilder {
 public:
  NullBuilder() : ArrayBuilder(Null()) {}
  void AppendNull() override { ++length_; }
  void AppendNulls(int64_t n) override { length_ += n; }
  Status AppendArraySlice(const Array& array, int64_t offset, int64_t length) override;
  Result<ArrayPtr> Finish() override;
};

class BooleanBuilder final : public ArrayBuilder {
 public:
  BooleanBuilder() : ArrayBuilder(Boolean()) {}
  void Append(bool value) {
    AppendValidity(true);
    values_.Append(value);
  }
  void AppendNull() override {
    AppendValidity(false);
    values_.Append(false);
  }
  Status AppendArraySlice(const Array& array, int64_t offset, int64_t length) override;
  Result<ArrayPtr> Finish() override;

 private:
  BitmapBuilder values_;
};

// Fixed-width values of C type T (instantiated for the 1, 2, 4 and 8 byte
// integers, float and double). `type` is any type of that width: Int32,
// Date32 and Time32 all use int32_t; Float16 uses uint16_t.
template <typename T>
class NumericBuilder final : public ArrayBuilder {
 public:
  explicit NumericBuilder(DataTypePtr type) : ArrayBuilder(std::move(type)) {}
  void Append(T value) {
    AppendValidity(true);
    values_.Append(value);
  }
  void AppendValues(const T* values, int64_t n) {
    validity_.AppendN(n, true);
    length_ += n;
    values_.Append(values, n * static_cast<int64_t>(sizeof(T)));
  }
  void AppendNull() override {
    AppendValidity(false);
    values_.Append(T{});
  }
  void AppendNulls(int64_t n) override {
    validity_.AppendN(n, false);
    length_ += n;
    values_.Resize(values_.size() + n * static_cast<int64_t>(sizeof(T)));
  }
  void Reserve(int64_t n) {
    validity_.Reserve(n);
    values_.Reserve(n * static_cast<int64_t>(sizeof(T)));
  }
  Status AppendArraySlice(const Array& array, int64_t offset, int64_t length) override;
  Result<ArrayPtr> Finish() override;

 private:
  BufferBuilder values_;
};

// FixedSizeBinary(n), Decimal128, Decimal256 and intervals: n bytes per value.
class FixedSizeBinaryBuilder final : public ArrayBuilder {
 public:
  explicit FixedSizeBinaryBuilder(DataTypePtr type)
      : ArrayBuilder(std::move(type)), width_(type_->byte_width()) {}
  int32_t byte_width() const { return width_; }
  // REQUIRES: value.size() == byte_width() (checked: an Invalid error otherwise).
  Status Append(std::string_view value);
  void AppendNull() override {
    AppendValidity(false);
    values_.Resize(values_.size() + width_);
  }
  Status AppendArraySlice(const Array& array, int64_t offset, int64_t length) override;
  Result<ArrayPtr> Finish() override;

 private:
  int32_t width_;
  BufferBuilder values_;
};

// Utf8 / Binary (O = int32_t) and LargeUtf8 / LargeBinary (O = int64_t). Text of
// a Utf8 type is checked for UTF-8 by Finish.
template <typename O>
class VarBinaryBuilder final : public ArrayBuilder {
 public:
  explicit VarBinaryBuilder(DataTypePtr type) : ArrayBuilder(std::move(type)) {
    offsets_.Append(O{0});
  }
  void Append(std::string_view value) {
    AppendValidity(true);
    data_.Append(value.data(), static_cast<int64_t>(value.size()));
    offsets_.Append(static_cast<O>(data_.size()));
  }
  void AppendNull() override {
    AppendValidity(false);
    offsets_.Append(static_cast<O>(data_.size()));
  }
  int64_t value_data_length() const { return data_.size(); }
  Status AppendArraySlice(const Array& array, int64_t offset, int64_t length) override;
  Result<ArrayPtr> Finish() override;

 private:
  BufferBuilder offsets_;
  BufferBuilder data_;
};

using StringBuilder = VarBinaryBuilder<int32_t>;
using LargeStringBuilder = VarBinaryBuilder<int64_t>;

// List and Map (O = int32_t), LargeList (O = int64_t). A row is opened with
// `Append()`; its values are then appended to `value_builder()`.
template <typename O>
class VarListBuilder final : public ArrayBuilder {
 public:
  VarListBuilder(DataTypePtr type, std::unique_ptr<ArrayBuilder> value_builder)
      : ArrayBuilder(std::move(type)), values_(std::move(value_builder)) {
    offsets_.Append(O{0});
  }
  ArrayBuilder* value_builder() { return values_.get(); }
  // Closes the previous row (if any) and opens a valid one.
  void Append();
  void AppendNull() override;
  Status AppendArraySlice(const Array& array, int64_t offset, int64_t length) override;
  Result<ArrayPtr> Finish() override;

 private:
  void CloseRow();
  BufferBuilder offsets_;
  std::unique_ptr<ArrayBuilder> values_;
  bool open_ = false;
};

using ListBuilder = VarListBuilder<int32_t>;
using LargeListBuilder = VarListBuilder<int64_t>;

// A row is `Append()` followed by exactly list_size values in `value_builder()`;
// a null row appends list_size nulls to the values itself.
class FixedSizeListBuilder final : public ArrayBuilder {
 public:
  FixedSizeListBuilder(DataTypePtr type, std::unique_ptr<ArrayBuilder> value_builder)
      : ArrayBuilder(std::move(type)), values_(std::move(value_builder)) {}
  ArrayBuilder* value_builder() { return values_.get(); }
  void Append() { AppendValidity(true); }
  void AppendNull() override {
    AppendValidity(false);
    values_->AppendNulls(type_->fixed_size());
  }
  Status AppendArraySlice(const Array& array, int64_t offset, int64_t length) override;
  Result<ArrayPtr> Finish() override;

 private:
  std::unique_ptr<ArrayBuilder> values_;
};

// A row is `Append()` plus one value in every member builder; a null row appends
// a null to every member itself.
class StructBuilder final : public ArrayBuilder {
 public:
  StructBuilder(DataTypePtr type, std::vector<std::unique_ptr<ArrayBuilder>> members)
      : ArrayBuilder(std::move(type)), members_(std::move(members)) {}
  int num_members() const { return static_cast<int>(members_.size()); }
  ArrayBuilder* member(int i) { return members_[static_cast<size_t>(i)].get(); }
  void Append() { AppendValidity(true); }
  void AppendNull() override;
  Status AppendArraySlice(const Array& array, int64_t offset, int64_t length) override;
  Result<ArrayPtr> Finish() override;

 private:
  std::vector<std::unique_ptr<ArrayBuilder>> members_;
};

// Dictionary arrays of any value type: equal values share one dictionary entry
// (in order of first appearance). Appending a value that would need a key
// beyond the key type fails with DictionaryKeyOverflow.
class DictionaryBuilder final : public ArrayBuilder {
 public:
  DictionaryBuilder(DataTypePtr type, std::unique_ptr<ArrayBuilder> value_builder);
  // For var-binary and fixed-width value types: `value` is the bytes of a
  // var-binary value, or the little-endian bytes of a fixed-width value (exactly
  // its width). Other value types: an Invalid error; use AppendValue.
  Status Append(std::string_view value);
  // Row i of `values`, an array of the value type; a null row appends a null.
  Status AppendValue(const Array& values, int64_t i);
  void AppendNull() override;
  int64_t dictionary_length() const { return static_cast<int64_t>(memo_.size()); }
  Status AppendArraySlice(const Array& array, int64_t offset, int64_t length) override;
  Result<ArrayPtr> Finish() override;

 private:
  Status AppendKey(int64_t key);
  std::unique_ptr<ArrayBuilder> values_;
  std::unordered_map<std::string, int64_t> memo_;
  BufferBuilder keys_;
  int key_width_;
  uint64_t max_key_;
};

// The builder for `type`. NotImplemented for tag-only types and for dictionaries
// of values other than var-binary or fixed-width types.
Result<std::unique_ptr<ArrayBuilder>> MakeBuilder(const DataTypePtr& type);

extern template class NumericBuilder<int8_t>;
extern template class NumericBuilder<int16_t>;
extern template class NumericBuilder<int32_t>;
extern template class NumericBuilder<int64_t>;
extern template class NumericBuilder<uint8_t>;
extern template class NumericBuilder<uint16_t>;
extern template class NumericBuilder<uint32_t>;
extern template class NumericBuilder<uint64_t>;
extern template class NumericBuilder<float>;
extern template class NumericBuilder<double>;
extern template class VarBinaryBuilder<int32_t>;
extern template class VarBinaryBuilder<int64_t>;
extern template class VarListBuilder<int32_t>;
extern template class VarListBuilder<int64_t>;

}  // namespace vantri::arrow
