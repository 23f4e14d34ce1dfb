// Bit-packing of blocks of 1,024 unsigned integers of 8, 16, 32 or 64 bits at
// any bit width from 0 to the element width T.
//
// Packed layout (binding for every stored file). The block is split into
// L = 1024 / T interleaved lanes of T rows each. Row r of lane l is the value at
// position ORDER[r / 8] * 16 + (r % 8) * 128 + l, with ORDER = {0, 4, 2, 6, 1, 5,
// 3, 7}. Each lane's rows, in row order, each as its low w bits least significant
// bit first, form a stream of T * w bits held in the lane's w words; stream bit p
// is bit p % T of lane word p / T, and lane word k of lane l is packed element
// k * L + l. A packed block is therefore 1024 * w / T elements (128 * w bytes)
// with no header: callers store w beside it. Elements are little-endian on disk.
//
// The entry points are the only place where widths and lengths are checked; the
// kernels behind them are branch-free and specialised per (T, w).
//
// Thread safety: every function is a pure function of its arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/base/status.h"

namespace vantri::quarn {

// Values in one bit-packed block.
inline constexpr size_t kBitpackBlockValues = 1024;

// Elements of type T in a block packed at `width` bits (1024 * width / T).
template <typename T>
constexpr size_t BitpackedElements(size_t width) {
  return kBitpackBlockValues * width / (8 * sizeof(T));
}

// Packs values[0..1023] at `width` bits into packed[0..BitpackedElements(width)).
// Only the low `width` bits of each value are kept. Width 0 writes nothing and
// checks no length. Elements of either span past those named are neither read
// nor written. The spans must not overlap.
// Errors: Corruption for a width above T (a stored width can be damaged);
// OutOfRange "range end index {needed} out of range for slice of length {given}"
// when `values`, then `packed`, is too short. Nothing is written on error.
Status bitpack_u8(size_t width, std::span<const uint8_t> values, std::span<uint8_t> packed);
Status bitpack_u16(size_t width, std::span<const uint16_t> values, std::span<uint16_t> packed);
Status bitpack_u32(size_t width, std::span<const uint32_t> values, std::span<uint32_t> packed);
Status bitpack_u64(size_t width, std::span<const uint64_t> values, std::span<uint64_t> packed);

// Unpacks packed[0..BitpackedElements(width)) at `width` bits into
// values[0..1023]; every value comes out below 2^width. Width 0 sets every
// element of `values`, whatever its length, to 0 and checks no length.
// Errors as for packing, with `packed` checked before `values`.
Status bitunpack_u8(size_t width, std::span<const uint8_t> packed, std::span<uint8_t> values);
Status bitunpack_u16(size_t width, std::span<const uint16_t> packed, std::span<uint16_t> values);
Status bitunpack_u32(size_t width, std::span<const uint32_t> packed, std::span<uint32_t> values);
Status bitunpack_u64(size_t width, std::span<const uint64_t> packed, std::span<uint64_t> values);

}  // namespace vantri::quarn
