#include <algorithm>

#include "lib/arrow/ipc/flatbuf_internal.h"
#include "lib/base/strings.h"

namespace vantri::arrow::ipc::fb {
namespace flatbuf_detail {

template <typename T>
T Load(std::string_view buf, size_t pos) {
  T v;
  std::memcpy(&v, buf.data() + pos, sizeof(T));
  return v;
}

// True when [pos, pos + n) lies inside the buffer; computed without overflow.
bool Fits(std::string_view buf, uint64_t pos, uint64_t n) {
  return pos <= buf.size() && n <= buf.size() - pos;
}

}  // namespace flatbuf_detail

using flatbuf_detail::Fits;
using flatbuf_detail::Load;

Result<FbTable> FbVector::TableAt(uint32_t i) const {
  const size_t slot = pos_ + static_cast<size_t>(i) * 4;
  if (i >= count_ || !Fits(buf_, slot, 4)) return Invalid("flatbuffer vector index out of range");
  const uint64_t target = slot + static_cast<uint64_t>(Load<uint32_t>(buf_, slot));
  if (target > buf_.size()) return Invalid("flatbuffer table offset out of range");
  return FbTable::At(buf_, static_cast<size_t>(target));
}

Result<FbTable> FbTable::Root(std::string_view buf) {
  if (buf.size() < 4) return Invalid("flatbuffer too short");
  return At(buf, Load<uint32_t>(buf, 0));
}

Result<FbTable> FbTable::At(std::string_view buf, size_t pos) {
  if (!Fits(buf, pos, 4)) return Invalid("flatbuffer table out of range");
  const int64_t vtable = static_cast<int64_t>(pos) - Load<int32_t>(buf, pos);
  if (vtable < 0 || !Fits(buf, static_cast<uint64_t>(vtable), 4)) {
    return Invalid("flatbuffer vtable out of range");
  }
  const size_t vt = static_cast<size_t>(vtable);
  const uint16_t vtable_size = Load<uint16_t>(buf, vt);
  const uint16_t table_size = Load<uint16_t>(buf, vt + 2);
  if (vtable_size < 4 || vtable_size % 2 != 0 || !Fits(buf, vt, vtable_size)) {
    return Invalid("flatbuffer vtable malformed");
  }
  if (table_size < 4 || !Fits(buf, pos, table_size)) return Invalid("flatbuffer table malformed");
  return FbTable(buf, pos, vt, vtable_size, table_size);
}

Result<uint32_t> FbTable::FieldOffset(int field, size_t width) const {
  const size_t slot = 4 + 2 * static_cast<size_t>(field);
  if (field < 0 || slot + 2 > vtable_size_) return 0u;
  const uint16_t off = Load<uint16_t>(buf_, vtable_ + slot);
  if (off == 0) return 0u;
  if (off < 4 || off + width > table_size_) {
    return Invalid(StrFormat("flatbuffer field {} lies outside its table", field));
  }
  return static_cast<uint32_t>(off);
}

Result<std::optional<size_t>> FbTable::Target(int field) const {
  ASSIGN_OR_RETURN(uint32_t off, FieldOffset(field, 4));
  if (off == 0) return std::optional<size_t>();
  const size_t at = pos_ + off;
  const uint64_t target = at + static_cast<uint64_t>(Load<uint32_t>(buf_, at));
  if (target > buf_.size()) return Invalid("flatbuffer offset out of range");
  return std::optional<size_t>(static_cast<size_t>(target));
}

Result<std::optional<FbTable>> FbTable::Table(int field) const {
  ASSIGN_OR_RETURN(std::optional<size_t> target, Target(field));
  if (!target) return std::optional<FbTable>();
  ASSIGN_OR_RETURN(FbTable t, At(buf_, *target));
  return std::optional<FbTable>(t);
}

Result<std::optional<FbVector>> FbTable::Vector(int field, size_t element_size) const {
  ASSIGN_OR_RETURN(std::optional<size_t> target, Target(field));
  if (!target) return std::optional<FbVector>();
  if (!Fits(buf_, *target, 4)) return Invalid("flatbuffer vector out of range");
  const uint32_t count = Load<uint32_t>(buf_, *target);
  if (!Fits(buf_, *target + 4, static_cast<uint64_t>(count) * element_size)) {
    return Invalid("flatbuffer vector longer than its buffer");
  }
  return std::optional<FbVector>(FbVector(buf_, *target + 4, count, element_size));
}

Result<std::optional<std::string_view>> FbTable::String(int field) const {
  ASSIGN_OR_RETURN(std::optional<FbVector> v, Vector(field, 1));
  if (!v) return std::optional<std::string_view>();
  return std::optional<std::string_view>(
      std::string_view(reinterpret_cast<const char*>(v->data()), v->size()));
}

// ---------------------------------------------------------------- builder

void FbBuilder::PrependRaw(const void* data, size_t n) {
  if (n > head_) {
    const size_t used = bytes_.size() - head_;
    const size_t capacity = std::max<size_t>(2 * bytes_.size(), used + n + 256);
    std::vector<uint8_t> grown(capacity);
    if (used > 0) std::memcpy(grown.data() + capacity - used, bytes_.data() + head_, used);
    head_ = capacity - used;
    bytes_.swap(grown);
  }
  head_ -= n;
  if (n > 0) std::memcpy(bytes_.data() + head_, data, n);
}

void FbBuilder::PrependZeros(size_t n) {
  static constexpr uint8_t kZeros[16] = {};
  while (n > 0) {
    const size_t k = std::min(n, sizeof(kZeros));
    PrependRaw(kZeros, k);
    n -= k;
  }
}

void FbBuilder::Align(size_t n, size_t alignment) {
  max_alignment_ = std::max(max_alignment_, alignment);
  const size_t rem = (size() + n) % alignment;
  if (rem != 0) PrependZeros(alignment - rem);
}

void FbBuilder::Prepend(const void* data, size_t n, size_t alignment) {
  Align(n, alignment);
  PrependRaw(data, n);
}

FbBuilder::Ref FbBuilder::CreateString(std::string_view s) {
  Align(s.size() + 1 + 4, 4);
  PrependZeros(1);
  PrependRaw(s.data(), s.size());
  const uint32_t len = static_cast<uint32_t>(s.size());
  PrependRaw(&len, 4);
  return size();
}

FbBuilder::Ref FbBuilder::CreateVectorOfRefs(const std::vector<Ref>& refs) {
  Align(refs.size() * 4 + 4, 4);
  for (size_t i = refs.size(); i-- > 0;) {
    const uint32_t rel = size() + 4 - refs[i];
    PrependRaw(&rel, 4);
  }
  const uint32_t len = static_cast<uint32_t>(refs.size());
  PrependRaw(&len, 4);
  return size();
}

FbBuilder::Ref FbBuilder::CreateVectorOfStructs(const void* data, size_t element_size, size_t count,
                                                size_t alignment) {
  Align(element_size * count, std::max<size_t>(alignment, 4));
  PrependRaw(data, element_size * count);
  Align(4, 4);
  const uint32_t len = static_cast<uint32_t>(count);
  PrependRaw(&len, 4);
  return size();
}

void FbBuilder::StartTable() {
  fields_.clear();
  table_start_ = size();
}

void FbBuilder::AddRef(int field, Ref ref) {
  Align(4, 4);
  const uint32_t rel = size() + 4 - ref;
  PrependRaw(&rel, 4);
  fields_.push_back({field, size()});
}

void FbBuilder::AddStruct(int field, const void* data, size_t n, size_t alignment) {
  Prepend(data, n, alignment);
  fields_.push_back({field, size()});
}

FbBuilder::Ref FbBuilder::EndTable() {
  const int32_t placeholder = 0;
  Prepend(&placeholder, 4, 4);
  const uint32_t table_ref = size();
  int max_field = -1;
  for (const FieldLoc& f : fields_) max_field = std::max(max_field, f.field);
  std::vector<uint16_t> vtable(static_cast<size_t>(max_field + 1) + 2, 0);
  vtable[0] = static_cast<uint16_t>(vtable.size() * 2);
  vtable[1] = static_cast<uint16_t>(table_ref - table_start_);
  for (const FieldLoc& f : fields_) {
    vtable[static_cast<size_t>(f.field) + 2] = static_cast<uint16_t>(table_ref - f.ref);
  }
  // The vtable sits right before its table; the table's first word is the
  // (positive) distance back to it.
  PrependRaw(vtable.data(), vtable.size() * 2);
  const int32_t soffset = static_cast<int32_t>(size() - table_ref);
  std::memcpy(At(table_ref), &soffset, 4);
  fields_.clear();
  return table_ref;
}

std::string FbBuilder::Finish(Ref root) {
  Align(4, max_alignment_);
  const uint32_t rel = size() + 4 - root;
  PrependRaw(&rel, 4);
  return std::string(reinterpret_cast<const char*>(bytes_.data() + head_), size());
}

}  // namespace vantri::arrow::ipc::fb
