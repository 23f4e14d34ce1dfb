// Encode throughput of 2.0 pages over 1M-row columns, in MB/s of source data:
// UInt64 values, short and long strings, List<Float32> (offsets page plus the
// items' flat page), and nullable variants.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/encoding/v2_encode.h"

namespace vantri::quarn {
namespace {

constexpr uint64_t kRows = 1 << 20;

QuarnBuffer HalfNullBitmap(uint64_t rows) {
  std::vector<uint8_t> bits((rows + 7) / 8, 0x5b);  // about five of eight rows valid
  return QuarnBuffer::FromVec(std::move(bits));
}

DataBlock U64Block(bool nullable) {
  std::mt19937_64 rng(1);
  std::vector<uint64_t> values(kRows);
  for (uint64_t& v : values) v = rng() >> 20;
  DataBlock block =
      FixedWidthDataBlock{QuarnBuffer::FromVec(std::move(values)), 64, kRows, BlockInfo::New()};
  if (!nullable) return block;
  return NullableDataBlock{std::make_unique<DataBlock>(std::move(block)), HalfNullBitmap(kRows),
                           BlockInfo::New()};
}

DataBlock StringBlock(uint64_t max_len, bool nullable) {
  std::mt19937 rng(2);
  std::string data;
  std::vector<int32_t> offsets = {0};
  offsets.reserve(kRows + 1);
  for (uint64_t i = 0; i < kRows; ++i) {
    const uint64_t len = 1 + rng() % max_len;
    for (uint64_t j = 0; j < len; ++j) data.push_back(static_cast<char>('a' + (i + j) % 23));
    offsets.push_back(static_cast<int32_t>(data.size()));
  }
  DataBlock block =
      VariableWidthBlock{QuarnBuffer::CopyOf(data), QuarnBuffer::FromVec(std::move(offsets)), 32,
                         kRows, BlockInfo::New()};
  if (!nullable) return block;
  return NullableDataBlock{std::make_unique<DataBlock>(std::move(block)), HalfNullBitmap(kRows),
                           BlockInfo::New()};
}

void SetBytes(benchmark::State& state, uint64_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_EncodeUInt64(benchmark::State& state) {
  const DataBlock block = U64Block(state.range(0) != 0);
  const CompressionConfig compression{static_cast<CompressionScheme>(state.range(1)), std::nullopt};
  for (auto _ : state) {
    std::vector<QuarnBuffer> buffers;
    auto enc = EncodeNullablePage(block, FlatValuesEncoder(compression), &buffers);
    benchmark::DoNotOptimize(enc);
  }
  SetBytes(state, kRows * 8);
}
BENCHMARK(BM_EncodeUInt64)
    ->ArgNames({"nullable", "scheme"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 2})
    ->Args({0, 3})
    ->Unit(benchmark::kMillisecond);

void BM_EncodeUtf8(benchmark::State& state) {
  const uint64_t max_len = static_cast<uint64_t>(state.range(0));
  const DataBlock block = StringBlock(max_len, state.range(1) != 0);
  const uint64_t bytes =
      block.As<VariableWidthBlock>() != nullptr
          ? block.As<VariableWidthBlock>()->data.size()
          : block.As<NullableDataBlock>()->data->As<VariableWidthBlock>()->data.size();
  const CompressionConfig compression{static_cast<CompressionScheme>(state.range(2)), std::nullopt};
  for (auto _ : state) {
    std::vector<QuarnBuffer> buffers;
    auto enc = EncodeBinaryPage(block, compression, &buffers);
    benchmark::DoNotOptimize(enc);
  }
  SetBytes(state, bytes + kRows * 4);
}
BENCHMARK(BM_EncodeUtf8)
    ->ArgNames({"max_len", "nullable", "scheme"})
    ->Args({8, 0, 0})
    ->Args({8, 1, 0})
    ->Args({200, 0, 0})
    ->Args({200, 0, 2})
    ->Unit(benchmark::kMillisecond);

void BM_EncodeListFloat32(benchmark::State& state) {
  const bool nullable = state.range(0) != 0;
  std::mt19937 rng(3);
  ListOffsetsChunk chunk;
  chunk.offsets.reserve(kRows + 1);
  chunk.offsets.push_back(0);
  for (uint64_t i = 0; i < kRows; ++i) chunk.offsets.push_back(chunk.offsets.back() + rng() % 9);
  if (nullable) {
    chunk.validity.resize(kRows);
    for (uint64_t i = 0; i < kRows; ++i) chunk.validity[i] = i % 7 != 0;
  }
  const uint64_t items = chunk.offsets.back();
  std::vector<float> values(items);
  for (uint64_t i = 0; i < items; ++i) values[i] = static_cast<float>(i) * 0.5f;
  const DataBlock item_block =
      FixedWidthDataBlock{QuarnBuffer::FromVec(std::move(values)), 32, items, BlockInfo::New()};
  const std::vector<ListOffsetsChunk> chunks = {chunk};
  for (auto _ : state) {
    auto offsets = EncodeListOffsetsPage(chunks);
    std::vector<QuarnBuffer> buffers;
    auto enc = EncodeNullablePage(item_block, FlatValuesEncoder({}), &buffers);
    benchmark::DoNotOptimize(offsets);
    benchmark::DoNotOptimize(enc);
  }
  SetBytes(state, items * 4 + (kRows + 1) * 4);
}
BENCHMARK(BM_EncodeListFloat32)
    ->ArgNames({"nullable"})
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantri::quarn
