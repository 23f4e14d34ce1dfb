#include "engine/encoding/bitpack.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "lib/base/strings.h"

namespace vantri::quarn {
namespace bitpack_detail {

// One 128-bit vector of T. Every kernel step works on one such vector of
// adjacent lanes, so a block takes 1024 * sizeof(T) / 16 = 8 steps whatever T is.
template <typename T>
struct VectorOf;
template <>
struct VectorOf<uint8_t> {
  typedef uint8_t type __attribute__((vector_size(16)));
};
template <>
struct VectorOf<uint16_t> {
  typedef uint16_t type __attribute__((vector_size(16)));
};
template <>
struct VectorOf<uint32_t> {
  typedef uint32_t type __attribute__((vector_size(16)));
};
template <>
struct VectorOf<uint64_t> {
  typedef uint64_t type __attribute__((vector_size(16)));
};

inline constexpr std::array<int, 8> kRowGroupOrder = {0, 4, 2, 6, 1, 5, 3, 7};

// Kernels for element type T and bit width kWidth (1 <= kWidth <= bits of T). Every
// shift, mask and offset below is a constant of the instantiation: the rows are
// unrolled at compile time and the only loop runs over the 8 vector steps.
template <typename T, int kWidth>
struct Kernel {
  using V = typename VectorOf<T>::type;
  static constexpr int kBits = 8 * sizeof(T);
  static constexpr int kLanes = static_cast<int>(kBitpackBlockValues) / kBits;
  static constexpr int kLanesPerVector = 16 / static_cast<int>(sizeof(T));
  static constexpr T kMask =
      kWidth == kBits ? static_cast<T>(~T{0}) : static_cast<T>((T{1} << kWidth) - 1);
  static_assert(kWidth >= 1 && kWidth <= kBits);

  // Position in the block of row `row` of lane 0.
  static constexpr int RowOffset(int row) { return kRowGroupOrder[row / 8] * 16 + (row % 8) * 128; }

  static V Load(const T* p) {
    V v;
    std::memcpy(&v, p, sizeof(V));
    return v;
  }
  static void Store(T* p, V v) { std::memcpy(p, &v, sizeof(V)); }

  template <int R>
  static void PackRow(const T* in, T* out, V& acc) {
    constexpr int kStart = (R * kWidth) % kBits;
    constexpr int kWord = (R * kWidth) / kBits;
    V v = Load(in + RowOffset(R));
    if constexpr (kWidth < kBits) v &= kMask;
    if constexpr (kStart == 0) {
      acc = v;
    } else {
      acc |= v << kStart;
    }
    if constexpr (kStart + kWidth >= kBits) {
      Store(out + kWord * kLanes, acc);
      // The high bits that did not fit begin the lane's next word.
      if constexpr (kStart + kWidth > kBits) acc = v >> (kBits - kStart);
    }
  }

  template <int R>
  static void UnpackRow(const T* in, T* out) {
    constexpr int kStart = (R * kWidth) % kBits;
    constexpr int kWord = (R * kWidth) / kBits;
    V v = Load(in + kWord * kLanes);
    if constexpr (kStart > 0) v = v >> kStart;
    if constexpr (kStart + kWidth > kBits) v |= Load(in + (kWord + 1) * kLanes) << (kBits - kStart);
    if constexpr (kStart + kWidth != kBits) v &= kMask;
    Store(out + RowOffset(R), v);
  }

  template <int... R>
  static void PackStep(const T* in, T* out, std::integer_sequence<int, R...>) {
    V acc{};
    (PackRow<R>(in, out, acc), ...);
  }
  template <int... R>
  static void UnpackStep(const T* in, T* out, std::integer_sequence<int, R...>) {
    (UnpackRow<R>(in, out), ...);
  }

  // Reads in[0..1024), writes out[0..kLanes * kWidth).
  static void Pack(const T* __restrict in, T* __restrict out) {
    for (int lane = 0; lane < kLanes; lane += kLanesPerVector) {
      PackStep(in + lane, out + lane, std::make_integer_sequence<int, kBits>{});
    }
  }
  // Reads in[0..kLanes * kWidth), writes out[0..1024).
  static void Unpack(const T* __restrict in, T* __restrict out) {
    for (int lane = 0; lane < kLanes; lane += kLanesPerVector) {
      UnpackStep(in + lane, out + lane, std::make_integer_sequence<int, kBits>{});
    }
  }
};

template <typename T>
using KernelFn = void (*)(const T*, T*);

// Tables indexed by width; entry 0 is unused (width 0 needs no kernel).
template <typename T, int... kWidths>
constexpr std::array<KernelFn<T>, sizeof...(kWidths) + 1> MakePackTable(
    std::integer_sequence<int, kWidths...>) {
  return {nullptr, &Kernel<T, kWidths + 1>::Pack...};
}
template <typename T, int... kWidths>
constexpr std::array<KernelFn<T>, sizeof...(kWidths) + 1> MakeUnpackTable(
    std::integer_sequence<int, kWidths...>) {
  return {nullptr, &Kernel<T, kWidths + 1>::Unpack...};
}

template <typename T>
inline constexpr auto kPackTable =
    MakePackTable<T>(std::make_integer_sequence<int, 8 * sizeof(T)>{});
template <typename T>
inline constexpr auto kUnpackTable =
    MakeUnpackTable<T>(std::make_integer_sequence<int, 8 * sizeof(T)>{});

Status UnsupportedWidth(size_t width, size_t bits, SourceLocation location) {
  return Corruption(
      StrFormat("Unsupported width: {} (at most {} for {}-bit values)", width, bits, bits),
      location);
}

Status CheckLength(size_t needed, size_t given, SourceLocation location) {
  if (given >= needed) return Status::OK();
  return OutOfRange(
      StrFormat("range end index {} out of range for slice of length {}", needed, given), location);
}

template <typename T>
Status Pack(size_t width, std::span<const T> values, std::span<T> packed, SourceLocation location) {
  constexpr size_t kBits = 8 * sizeof(T);
  if (width > kBits) return UnsupportedWidth(width, kBits, location);
  if (width == 0) return Status::OK();
  TRY(CheckLength(kBitpackBlockValues, values.size(), location));
  TRY(CheckLength(BitpackedElements<T>(width), packed.size(), location));
  kPackTable<T>[width](values.data(), packed.data());
  return Status::OK();
}

template <typename T>
Status Unpack(size_t width, std::span<const T> packed, std::span<T> values,
              SourceLocation location) {
  constexpr size_t kBits = 8 * sizeof(T);
  if (width > kBits) return UnsupportedWidth(width, kBits, location);
  if (width == 0) {
    std::fill(values.begin(), values.end(), T{0});
    return Status::OK();
  }
  TRY(CheckLength(BitpackedElements<T>(width), packed.size(), location));
  TRY(CheckLength(kBitpackBlockValues, values.size(), location));
  kUnpackTable<T>[width](packed.data(), values.data());
  return Status::OK();
}

}  // namespace bitpack_detail

Status bitpack_u8(size_t width, std::span<const uint8_t> values, std::span<uint8_t> packed) {
  return bitpack_detail::Pack(width, values, packed, SourceLocation::Current());
}
Status bitpack_u16(size_t width, std::span<const uint16_t> values, std::span<uint16_t> packed) {
  return bitpack_detail::Pack(width, values, packed, SourceLocation::Current());
}
Status bitpack_u32(size_t width, std::span<const uint32_t> values, std::span<uint32_t> packed) {
  return bitpack_detail::Pack(width, values, packed, SourceLocation::Current());
}
Status bitpack_u64(size_t width, std::span<const uint64_t> values, std::span<uint64_t> packed) {
  return bitpack_detail::Pack(width, values, packed, SourceLocation::Current());
}

Status bitunpack_u8(size_t width, std::span<const uint8_t> packed, std::span<uint8_t> values) {
  return bitpack_detail::Unpack(width, packed, values, SourceLocation::Current());
}
Status bitunpack_u16(size_t width, std::span<const uint16_t> packed, std::span<uint16_t> values) {
  return bitpack_detail::Unpack(width, packed, values, SourceLocation::Current());
}
Status bitunpack_u32(size_t width, std::span<const uint32_t> packed, std::span<uint32_t> values) {
  return bitpack_detail::Unpack(width, packed, values, SourceLocation::Current());
}
Status bitunpack_u64(size_t width, std::span<const uint64_t> packed, std::span<uint64_t> values) {
  return bitpack_detail::Unpack(width, packed, values, SourceLocation::Current());
}

}  // namespace vantri::quarn
