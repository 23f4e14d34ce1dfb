// Checked arithmetic.
#include <cstring>

#include "lib/arrow/compute.h"
#include "lib/base/strings.h"

namespace vantri::arrow {

namespace arith_detail {

template <typename T>
Result<ArrayPtr> Apply(const Array& l, const Array& r, bool add) {
  const int64_t n = l.length();
  const T* lv = l.buffer(1)->data_as<T>() + l.offset();
  const T* rv = r.buffer(1)->data_as<T>() + r.offset();
  auto out = Buffer::Allocate(n * static_cast<int64_t>(sizeof(T)));
  T* o = reinterpret_cast<T*>(out->mutable_data());
  BufferPtr validity;
  if (l.null_count() > 0 || r.null_count() > 0) {
    validity = bits::And(l.null_count() > 0 ? l.validity() : nullptr, l.offset(),
                         r.null_count() > 0 ? r.validity() : nullptr, r.offset(), n);
  }
  if constexpr (std::is_floating_point_v<T>) {
    for (int64_t i = 0; i < n; ++i) o[i] = add ? lv[i] + rv[i] : lv[i] - rv[i];
  } else {
    const uint8_t* vd = validity ? validity->data() : nullptr;
    bool overflow = false;
    for (int64_t i = 0; i < n; ++i) {
      T res;
      const bool ov = add ? __builtin_add_overflow(lv[i], rv[i], &res)
                          : __builtin_sub_overflow(lv[i], rv[i], &res);
      o[i] = res;
      // Values under null slots are meaningless and may overflow freely.
      overflow |= ov && (vd == nullptr || bits::Get(vd, i));
    }
    if (overflow) {
      for (int64_t i = 0; i < n; ++i) {
        T res;
        const bool ov = add ? __builtin_add_overflow(lv[i], rv[i], &res)
                            : __builtin_sub_overflow(lv[i], rv[i], &res);
        if (ov && (vd == nullptr || bits::Get(vd, i))) {
          return ArithmeticOverflow(
              StrFormat("Overflow happened on: {} {} {}", lv[i], add ? "+" : "-", rv[i]));
        }
      }
    }
  }
  const int64_t nulls = validity ? n - bits::CountSet(validity->data(), 0, n) : 0;
  return Array::MakeUnchecked(l.type(), n, {std::move(validity), std::move(out)}, {}, nullptr, 0,
                              nulls);
}

Result<ArrayPtr> Dispatch(const Array& l, const Array& r, bool add) {
  if (!l.type()->Equals(*r.type()) || l.length() != r.length()) {
    return Invalid(
        StrFormat("arithmetic needs arrays of one type and length, found {} ({}) and {} ({})",
                  l.type()->ToString(), l.length(), r.type()->ToString(), r.length()));
  }
  switch (l.type_id()) {
    case Type::kInt8:
      return Apply<int8_t>(l, r, add);
    case Type::kInt16:
      return Apply<int16_t>(l, r, add);
    case Type::kInt32:
      return Apply<int32_t>(l, r, add);
    case Type::kInt64:
      return Apply<int64_t>(l, r, add);
    case Type::kUInt8:
      return Apply<uint8_t>(l, r, add);
    case Type::kUInt16:
      return Apply<uint16_t>(l, r, add);
    case Type::kUInt32:
      return Apply<uint32_t>(l, r, add);
    case Type::kUInt64:
      return Apply<uint64_t>(l, r, add);
    case Type::kFloat32:
      return Apply<float>(l, r, add);
    case Type::kFloat64:
      return Apply<double>(l, r, add);
    default:
      return NotImplemented(StrFormat("arithmetic on {}", l.type()->ToString()));
  }
}

}  // namespace arith_detail

Result<ArrayPtr> CheckedAdd(const Array& left, const Array& right) {
  return arith_detail::Dispatch(left, right, true);
}
Result<ArrayPtr> CheckedSubtract(const Array& left, const Array& right) {
  return arith_detail::Dispatch(left, right, false);
}

}  // namespace vantri::arrow
