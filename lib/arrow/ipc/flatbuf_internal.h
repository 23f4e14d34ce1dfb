// A minimal reader and builder of FlatBuffers tables: just what the IPC message
// headers need (tables, scalars, strings, vectors of scalars, structs and tables,
// unions as a type byte plus a table).
//
// The reader treats its bytes as hostile: every offset, vtable and vector length
// is checked against the buffer before it is followed, and every failure is an
// Invalid error, never a crash. Readers borrow the bytes; the caller keeps them
// alive while any `FbTable` refers to them.
//
// Thread safety: readers are immutable values; a builder is used by one thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/arrow/status.h"

namespace vantri::arrow::ipc::fb {

class FbTable;

// A vector inside a flatbuffer: `size()` elements of `element_size` bytes each
// starting at `data()` (bounds already checked).
class FbVector {
 public:
  FbVector() = default;
  FbVector(std::string_view buf, size_t pos, uint32_t count, size_t element_size)
      : buf_(buf), pos_(pos), count_(count), element_size_(element_size) {}
  uint32_t size() const { return count_; }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(buf_.data()) + pos_; }
  // Element i of a vector of tables. REQUIRES: i < size().
  Result<FbTable> TableAt(uint32_t i) const;
  // Little-endian scalar at byte `offset` of element i. REQUIRES: in bounds.
  template <typename T>
  T ScalarAt(uint32_t i, size_t offset = 0) const {
    T v;
    std::memcpy(&v, data() + i * element_size_ + offset, sizeof(T));
    return v;
  }

 private:
  std::string_view buf_;
  size_t pos_ = 0;
  uint32_t count_ = 0;
  size_t element_size_ = 0;
};

class FbTable {
 public:
  // The root table of a finished buffer.
  static Result<FbTable> Root(std::string_view buf);
  // The table at absolute position `pos`.
  static Result<FbTable> At(std::string_view buf, size_t pos);

  template <typename T>
  Result<T> Scalar(int field, T default_value) const {
    ASSIGN_OR_RETURN(uint32_t off, FieldOffset(field, sizeof(T)));
    if (off == 0) return default_value;
    T v;
    std::memcpy(&v, buf_.data() + pos_ + off, sizeof(T));
    return v;
  }
  // Absent fields give nullopt.
  Result<std::optional<FbTable>> Table(int field) const;
  Result<std::optional<std::string_view>> String(int field) const;
  Result<std::optional<FbVector>> Vector(int field, size_t element_size) const;

 private:
  FbTable(std::string_view buf, size_t pos, size_t vtable, uint16_t vtable_size,
          uint16_t table_size)
      : buf_(buf), pos_(pos), vtable_(vtable), vtable_size_(vtable_size), table_size_(table_size) {}
  // Offset of the field inside the table, 0 when absent; checks `width` bytes fit.
  Result<uint32_t> FieldOffset(int field, size_t width) const;
  // Absolute position that an offset field points to, or nullopt when absent.
  Result<std::optional<size_t>> Target(int field) const;

  std::string_view buf_;
  size_t pos_ = 0;
  size_t vtable_ = 0;
  uint16_t vtable_size_ = 0;
  uint16_t table_size_ = 0;
};

// Builds a flatbuffer back to front. Objects are referred to by their `Ref`, the
// distance from their start to the end of the buffer. Child objects (strings,
// vectors, tables) are made before the table that refers to them, and no object
// is made between StartTable and EndTable.
class FbBuilder {
 public:
  using Ref = uint32_t;

  Ref CreateString(std::string_view s);
  Ref CreateVectorOfRefs(const std::vector<Ref>& refs);
  // `count` structs of `element_size` bytes, laid out as given.
  Ref CreateVectorOfStructs(const void* data, size_t element_size, size_t count, size_t alignment);

  void StartTable();
  template <typename T>
  void AddScalar(int field, T value, T default_value) {
    if (value == default_value) return;
    Prepend(&value, sizeof(T), sizeof(T));
    fields_.push_back({field, size()});
  }
  // Always stored, even when equal to the format's default.
  template <typename T>
  void ForceScalar(int field, T value) {
    Prepend(&value, sizeof(T), sizeof(T));
    fields_.push_back({field, size()});
  }
  void AddRef(int field, Ref ref);
  void AddStruct(int field, const void* data, size_t size, size_t alignment);
  Ref EndTable();

  // The finished bytes with `root` as root table.
  std::string Finish(Ref root);

 private:
  struct FieldLoc {
    int field;
    uint32_t ref;
  };
  uint32_t size() const { return static_cast<uint32_t>(bytes_.size() - head_); }
  // Pads so that after writing `n` more bytes the size is a multiple of `alignment`.
  void Align(size_t n, size_t alignment);
  void Prepend(const void* data, size_t n, size_t alignment);
  void PrependRaw(const void* data, size_t n);
  void PrependZeros(size_t n);
  uint8_t* At(uint32_t ref) { return bytes_.data() + (bytes_.size() - ref); }

  std::vector<uint8_t> bytes_;
  size_t head_ = 0;
  size_t max_alignment_ = 4;
  uint32_t table_start_ = 0;
  std::vector<FieldLoc> fields_;
};

}  // namespace vantri::arrow::ipc::fb
