// Throughput of packing and unpacking one 1,024-value block, in values per
// second, beside a plain copy of the same block.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "engine/encoding/bitpack.h"

namespace vantri::quarn {
namespace {

template <typename T>
std::vector<T> Block(size_t width) {
  std::mt19937_64 rng(42);
  std::vector<T> values(kBitpackBlockValues);
  const uint64_t mask = width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
  for (T& v : values) v = static_cast<T>(rng() & mask);
  return values;
}

Status PackAny(size_t w, std::span<const uint8_t> v, std::span<uint8_t> p) {
  return bitpack_u8(w, v, p);
}
Status PackAny(size_t w, std::span<const uint16_t> v, std::span<uint16_t> p) {
  return bitpack_u16(w, v, p);
}
Status PackAny(size_t w, std::span<const uint32_t> v, std::span<uint32_t> p) {
  return bitpack_u32(w, v, p);
}
Status PackAny(size_t w, std::span<const uint64_t> v, std::span<uint64_t> p) {
  return bitpack_u64(w, v, p);
}
Status UnpackAny(size_t w, std::span<const uint8_t> p, std::span<uint8_t> v) {
  return bitunpack_u8(w, p, v);
}
Status UnpackAny(size_t w, std::span<const uint16_t> p, std::span<uint16_t> v) {
  return bitunpack_u16(w, p, v);
}
Status UnpackAny(size_t w, std::span<const uint32_t> p, std::span<uint32_t> v) {
  return bitunpack_u32(w, p, v);
}
Status UnpackAny(size_t w, std::span<const uint64_t> p, std::span<uint64_t> v) {
  return bitunpack_u64(w, p, v);
}

template <typename T>
void BM_Pack(benchmark::State& state) {
  const size_t width = static_cast<size_t>(state.range(0));
  std::vector<T> values = Block<T>(width);
  std::vector<T> packed(BitpackedElements<T>(width));
  for (auto _ : state) {
    PackAny(width, values, packed).IgnoreError();
    benchmark::DoNotOptimize(packed.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBitpackBlockValues);
}

template <typename T>
void BM_Unpack(benchmark::State& state) {
  const size_t width = static_cast<size_t>(state.range(0));
  std::vector<T> packed(BitpackedElements<T>(width));
  PackAny(width, Block<T>(width), packed).IgnoreError();
  std::vector<T> values(kBitpackBlockValues);
  for (auto _ : state) {
    UnpackAny(width, packed, values).IgnoreError();
    benchmark::DoNotOptimize(values.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBitpackBlockValues);
}

// The floor to compare against: copying the unpacked block.
template <typename T>
void BM_Memcpy(benchmark::State& state) {
  std::vector<T> values = Block<T>(8 * sizeof(T));
  std::vector<T> out(kBitpackBlockValues);
  for (auto _ : state) {
    std::memcpy(out.data(), values.data(), values.size() * sizeof(T));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBitpackBlockValues);
}

BENCHMARK(BM_Memcpy<uint8_t>);
BENCHMARK(BM_Pack<uint8_t>)->Arg(1)->Arg(3)->Arg(7)->Arg(8);
BENCHMARK(BM_Unpack<uint8_t>)->Arg(1)->Arg(3)->Arg(7)->Arg(8);
BENCHMARK(BM_Memcpy<uint16_t>);
BENCHMARK(BM_Pack<uint16_t>)->Arg(3)->Arg(9)->Arg(16);
BENCHMARK(BM_Unpack<uint16_t>)->Arg(3)->Arg(9)->Arg(16);
BENCHMARK(BM_Memcpy<uint32_t>);
BENCHMARK(BM_Pack<uint32_t>)->Arg(3)->Arg(17)->Arg(32);
BENCHMARK(BM_Unpack<uint32_t>)->Arg(3)->Arg(17)->Arg(32);
BENCHMARK(BM_Memcpy<uint64_t>);
BENCHMARK(BM_Pack<uint64_t>)->Arg(3)->Arg(13)->Arg(30)->Arg(48)->Arg(64);
BENCHMARK(BM_Unpack<uint64_t>)->Arg(3)->Arg(13)->Arg(30)->Arg(48)->Arg(64);

}  // namespace
}  // namespace vantri::quarn
