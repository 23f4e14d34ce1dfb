// Fuzzes array validation over hostile buffers, and the kernels over whatever
// validation accepts: no input may crash, read out of bounds or hang.
//
// Input: [type][length lo][length hi][offset][flags][size0][size1][size2] then the
// bytes of up to three buffers (buffer k takes size_k * 4 bytes, fewer when the
// input ends). flags bit 0: the first buffer is a validity bitmap; bit 1: the
// value buffers start one byte past an aligned address.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/arrow/builder.h"
#include "lib/arrow/compute.h"

namespace {

using namespace vantri::arrow;

std::vector<DataTypePtr> FuzzTypes() {
  return {Int32(),
          Boolean(),
          Utf8(),
          LargeBinary(),
          FixedSizeBinary(3),
          Decimal128(10, 2),
          List(Int32()),
          LargeList(Int32()),
          FixedSizeList(Int32(), 2),
          Struct({MakeField("a", Int32())}),
          Map(Int32(), Int32()),
          Dictionary(Int8(), Utf8()),
          Dictionary(UInt32(), Utf8())};
}

ArrayPtr Ints(int64_t n) {
  NumericBuilder<int32_t> b(Int32());
  for (int64_t i = 0; i < n; ++i) b.Append(static_cast<int32_t>(i * 7 - 20));
  return b.Finish().ValueOr(nullptr);
}

ArrayPtr Exercise(const ArrayPtr& a) {
  (void)a->ToString();
  (void)a->logical_null_count();
  NumericBuilder<uint32_t> idx(UInt32());
  for (int64_t i = a->length(); i-- > 0;) idx.Append(static_cast<uint32_t>(i));
  if (auto indices = idx.Finish(); indices.ok()) (void)Take(*a, **indices);
  BooleanBuilder mask;
  for (int64_t i = 0; i < a->length(); ++i) mask.Append(i % 3 != 0);
  if (auto m = mask.Finish(); m.ok()) (void)Filter(*a, **m);
  (void)Concat({a, a->Slice(0, a->length() / 2)});
  (void)SortToIndices(*a);
  (void)IsNull(*a);
  if (CanCast(*a->type(), *LargeUtf8())) (void)Cast(*a, LargeUtf8());
  (void)Compare(CompareOp::kLt, *a, *a);
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<DataTypePtr> types = FuzzTypes();
  if (size < 8) return 0;
  const DataTypePtr& type = types[data[0] % types.size()];
  const int64_t length = (data[1] | (data[2] << 8)) % 512;
  const int64_t offset = data[3] % 16;
  const bool has_validity = (data[4] & 1) != 0;
  const bool unaligned = (data[4] & 2) != 0;
  size_t pos = 8;
  std::vector<BufferPtr> raw;
  for (int k = 0; k < 3; ++k) {
    const size_t want = static_cast<size_t>(data[5 + k]) * 4;
    const size_t take = std::min(want, size - pos);
    auto copy = Buffer::Allocate(static_cast<int64_t>(take) + 1);
    if (take > 0) std::memcpy(copy->mutable_data() + (unaligned ? 1 : 0), data + pos, take);
    raw.push_back(unaligned ? Buffer::Wrap(copy->data() + 1, static_cast<int64_t>(take), copy)
                            : Buffer::Wrap(copy->data(), static_cast<int64_t>(take), copy));
    pos += take;
  }
  std::vector<BufferPtr> buffers{has_validity ? raw[0] : nullptr};
  ArrayVector children;
  ArrayPtr dictionary;
  switch (type->id()) {
    case Type::kUtf8:
    case Type::kLargeBinary:
      buffers.push_back(raw[1]);
      buffers.push_back(raw[2]);
      break;
    case Type::kList:
    case Type::kLargeList:
      buffers.push_back(raw[1]);
      children.push_back(Ints(64));
      break;
    case Type::kMap: {
      buffers.push_back(raw[1]);
      auto entries = Array::Make(type->item_field()->type(), 64, {nullptr}, {Ints(64), Ints(64)});
      if (!entries.ok()) return 0;
      children.push_back(*entries);
      break;
    }
    case Type::kFixedSizeList:
      children.push_back(Ints(static_cast<int64_t>(data[5]) * 2));
      break;
    case Type::kStruct:
      children.push_back(Ints(static_cast<int64_t>(data[6])));
      break;
    case Type::kDictionary: {
      buffers.push_back(raw[1]);
      StringBuilder b(Utf8());
      b.Append("x");
      b.AppendNull();
      b.Append("yz");
      dictionary = b.Finish().ValueOr(nullptr);
      break;
    }
    default:
      buffers.push_back(raw[1]);
      break;
  }
  auto array = Array::Make(type, length, std::move(buffers), std::move(children),
                           std::move(dictionary), offset);
  if (array.ok()) Exercise(*array);
  return 0;
}
