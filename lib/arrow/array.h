// Arrays in the columnar layout: immutable, shared array nodes and typed views.
//
// An `Array` is a node of the layout: a type, a length, an offset into its
// buffers, its buffers (buffer 0 is always the validity bitmap, possibly absent),
// child arrays and, for dictionary arrays, the dictionary. Slicing shares every
// buffer and child. Buffers per type:
//   Null:                      [validity (always absent)]
//   Boolean:                   [validity, value bits]
//   fixed-width types:         [validity, values]
//   Utf8/Binary (and Large):   [validity, offsets (32/64-bit), data]
//   List/LargeList/Map:        [validity, offsets], child: values (Map: entries struct)
//   FixedSizeList, Struct:     [validity], children: values / members
//   Dictionary:                [validity, keys], plus the dictionary (value array)
// A slice of a list keeps the parent's offsets (offsets[offset] need not be 0);
// struct members are read through the struct's window (`field(i)`); the values of
// a fixed-size list row i start at child index (offset + i) * size.
//
// Alignment: typed access (`PrimitiveView`, offsets) reads values in place, so
// validation refuses value and offset buffers that are not aligned to their value
// width (at most 8 bytes) with an Invalid error; callers with unaligned foreign
// bytes copy them into an aligned buffer first. `MakeUnchecked` skips validation:
// the caller vouches for lengths, offsets and alignment.
//
// Null counts: `null_count()` counts clear bits of the validity bitmap (the
// physical nulls; 0 for the Null type, which has no bitmap). `logical_null_count()`
// also counts every row of a Null array and every dictionary row whose key points
// at a null dictionary value.
//
// Thread safety: arrays are immutable (the cached null count is atomic) and may be
// shared between threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "lib/arrow/buffer.h"
#include "lib/arrow/status.h"
#include "lib/arrow/type.h"

namespace vantri::arrow {

class Array;
using ArrayPtr = std::shared_ptr<const Array>;
using ArrayVector = std::vector<ArrayPtr>;

inline constexpr int64_t kUnknownNullCount = -1;

class Array {
 public:
  // Builds an array and validates it fully (`ValidateFull`).
  static Result<ArrayPtr> Make(DataTypePtr type, int64_t length, std::vector<BufferPtr> buffers,
                               ArrayVector children = {}, ArrayPtr dictionary = nullptr,
                               int64_t offset = 0);
  // Builds an array without validation. REQUIRES: a well-formed layout.
  static ArrayPtr MakeUnchecked(DataTypePtr type, int64_t length, std::vector<BufferPtr> buffers,
                                ArrayVector children = {}, ArrayPtr dictionary = nullptr,
                                int64_t offset = 0, int64_t null_count = kUnknownNullCount);

  Array(DataTypePtr type, int64_t length, std::vector<BufferPtr> buffers, ArrayVector children,
        ArrayPtr dictionary, int64_t offset, int64_t null_count);
  Array(const Array& other);
  Array& operator=(const Array&) = delete;

  const DataTypePtr& type() const { return type_; }
  Type type_id() const { return type_->id(); }
  int64_t length() const { return length_; }
  int64_t offset() const { return offset_; }
  const std::vector<BufferPtr>& buffers() const { return buffers_; }
  // REQUIRES: i < buffers().size().
  const BufferPtr& buffer(int i) const { return buffers_[static_cast<size_t>(i)]; }
  const ArrayVector& children() const { return children_; }
  const ArrayPtr& child(int i) const { return children_[static_cast<size_t>(i)]; }
  int num_children() const { return static_cast<int>(children_.size()); }
  const ArrayPtr& dictionary() const { return dictionary_; }

  // The validity bitmap's bytes (index with offset() + i), or null.
  const uint8_t* validity() const {
    return buffers_.empty() || buffers_[0] == nullptr ? nullptr : buffers_[0]->data();
  }
  int64_t null_count() const;
  int64_t logical_null_count() const;
  bool IsNull(int64_t i) const {
    const uint8_t* v = validity();
    return v != nullptr && !bits::Get(v, offset_ + i);
  }
  bool IsValid(int64_t i) const { return !IsNull(i); }
  // Null counting the Null type and null dictionary values as well.
  bool IsLogicallyNull(int64_t i) const;

  // A zero-copy window. REQUIRES: 0 <= offset, offset + length <= length().
  ArrayPtr Slice(int64_t offset, int64_t length) const;
  // As Slice, with an OutOfRange error for a window outside the array.
  Result<ArrayPtr> SliceChecked(int64_t offset, int64_t length) const;
  // Struct member i seen through this struct's window. REQUIRES: a struct.
  ArrayPtr field(int i) const;

  // Buffer sizes, child counts and lengths, types of children, alignment.
  Status Validate() const;
  // Validate, plus offsets (monotone and in range), UTF-8 of string types and
  // dictionary keys (in range), recursively.
  Status ValidateFull() const;

  // Sum of the capacities of all buffers, children and dictionary. With `seen`,
  // a buffer already in the set is not counted again (and new ones are added),
  // so that buffers shared between arrays count once.
  int64_t MemorySize(std::unordered_set<const Buffer*>* seen = nullptr) const;

  // Every value as text, e.g. "[1, null, 3]"; for tests and debugging.
  std::string ToString() const;

 private:
  DataTypePtr type_;
  int64_t length_;
  int64_t offset_;
  std::vector<BufferPtr> buffers_;
  ArrayVector children_;
  ArrayPtr dictionary_;
  mutable std::atomic<int64_t> null_count_;
};

// An array of `length` nulls of `type` (an empty array when length is 0).
Result<ArrayPtr> MakeArrayOfNulls(const DataTypePtr& type, int64_t length);
inline Result<ArrayPtr> MakeEmptyArray(const DataTypePtr& type) {
  return MakeArrayOfNulls(type, 0);
}

// Same type (deep), same length and, row by row, the same logical values: nulls
// equal nulls, floats compare by IEEE total order (NaN equals NaN, -0 differs
// from +0), dictionaries compare by the values their keys select.
bool ArraysEqual(const Array& a, const Array& b);

// Total order of row i of `a` and row j of `b` (arrays of equal types): negative,
// zero or positive. Nulls come first; floats by IEEE total order; bytes unsigned
// lexicographic; lists lexicographic by element, then by length; structs by
// member in order; dictionaries by the values their keys select.
int CompareValues(const Array& a, int64_t i, const Array& b, int64_t j);

// A list over `values` whose offsets are the values of `offsets` (Int32 gives a
// List, Int64 a LargeList; the offsets array's own validity is ignored and every
// entry is valid). The item field is "item", nullable, of the values' type. The
// offsets buffer is shared. Invalid errors: "offsets cannot be empty", "offsets
// must be greater than 0" (a negative first offset), "offsets must be
// monotonically increasing", then the checks of `ValidateFull`.
Result<ArrayPtr> MakeListFromOffsets(const Array& offsets, ArrayPtr values);

// Checks that `type` can hold arrays (not a tag-only type), recursively.
Status CheckArrayType(const DataType& type);

// Typed views. They hold a reference to the array, which must outlive them.

template <typename T>
class PrimitiveView {
 public:
  explicit PrimitiveView(const Array& array)
      : array_(&array), values_(array.buffer(1)->data_as<T>() + array.offset()) {}
  int64_t length() const { return array_->length(); }
  bool IsNull(int64_t i) const { return array_->IsNull(i); }
  T Value(int64_t i) const { return values_[i]; }
  const T* values() const { return values_; }

 private:
  const Array* array_;
  const T* values_;
};

class BooleanView {
 public:
  explicit BooleanView(const Array& array)
      : array_(&array), bits_(array.buffer(1)->data()), offset_(array.offset()) {}
  int64_t length() const { return array_->length(); }
  bool IsNull(int64_t i) const { return array_->IsNull(i); }
  bool Value(int64_t i) const { return bits::Get(bits_, offset_ + i); }

 private:
  const Array* array_;
  const uint8_t* bits_;
  int64_t offset_;
};

// Utf8, Binary (O = int32_t) and LargeUtf8, LargeBinary (O = int64_t).
template <typename O>
class VarBinaryView {
 public:
  explicit VarBinaryView(const Array& array)
      : array_(&array),
        offsets_(array.buffer(1)->data_as<O>() + array.offset()),
        data_(array.buffer(2) ? array.buffer(2)->data_as<char>() : nullptr) {}
  int64_t length() const { return array_->length(); }
  bool IsNull(int64_t i) const { return array_->IsNull(i); }
  std::string_view Value(int64_t i) const {
    return std::string_view(data_ + offsets_[i],
                            static_cast<size_t>(offsets_[i + 1] - offsets_[i]));
  }
  // The length() + 1 offsets of this window.
  const O* offsets() const { return offsets_; }
  const char* data() const { return data_; }

 private:
  const Array* array_;
  const O* offsets_;
  const char* data_;
};

class FixedSizeBinaryView {
 public:
  explicit FixedSizeBinaryView(const Array& array)
      : array_(&array),
        width_(array.type()->fixed_size()),
        data_(array.buffer(1)->data_as<char>() + array.offset() * array.type()->fixed_size()) {}
  int64_t length() const { return array_->length(); }
  bool IsNull(int64_t i) const { return array_->IsNull(i); }
  std::string_view Value(int64_t i) const {
    return std::string_view(data_ + i * width_, static_cast<size_t>(width_));
  }

 private:
  const Array* array_;
  int64_t width_;
  const char* data_;
};

// List, Map (O = int32_t) and LargeList (O = int64_t).
template <typename O>
class VarListView {
 public:
  explicit VarListView(const Array& array)
      : array_(&array), offsets_(array.buffer(1)->data_as<O>() + array.offset()) {}
  int64_t length() const { return array_->length(); }
  bool IsNull(int64_t i) const { return array_->IsNull(i); }
  O value_offset(int64_t i) const { return offsets_[i]; }
  O value_length(int64_t i) const { return offsets_[i + 1] - offsets_[i]; }
  const O* offsets() const { return offsets_; }
  const ArrayPtr& values() const { return array_->child(0); }
  // The values of row i as a slice of the child.
  ArrayPtr ValueSlice(int64_t i) const { return values()->Slice(offsets_[i], value_length(i)); }

 private:
  const Array* array_;
  const O* offsets_;
};

}  // namespace vantri::arrow
