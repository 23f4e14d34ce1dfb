// Block statistics: the kinds, the per-block store and their computation.
//
// Every block the writer builds gets its statistics computed once, right after
// it is built; the compression strategy chooses codecs from them. A value is an
// array of unsigned 64-bit integers, shared so readers never copy it.
//
// Thread safety: `BlockInfo` is a shared handle to a store guarded by a
// reader-writer lock; any thread holding a block may read its statistics.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/arrow/array.h"

namespace vantri::quarn {

class DataBlock;
struct FixedWidthDataBlock;
struct VariableWidthBlock;

// Values per chunk of the bit-width statistic and of the bit-packing codecs.
inline constexpr uint64_t kElemsPerChunk = 1024;

enum class Stat : uint8_t {
  kBitWidth,
  kDataSize,
  kCardinality,
  kFixedSize,
  kNullCount,
  kMaxLength,
  kRunCount,
  kBytePositionEntropy,
};
inline constexpr int kStatCount = 8;
// "BitWidth", "DataSize", ...
std::string_view StatName(Stat stat);

// An unsigned 64-bit array holding `values`.
arrow::ArrayPtr MakeStatArray(std::span<const uint64_t> values);
// The entries of a statistic array.
std::vector<uint64_t> StatValues(const arrow::Array& array);

// The statistics store of one block. Copies share the store.
class BlockInfo {
 public:
  // A new empty store (`BlockInfo::new`).
  BlockInfo();
  // A new store, not shared with this one.
  static BlockInfo New() { return BlockInfo(); }

  bool IsEmpty() const;
  // The stored value, or null.
  arrow::ArrayPtr Get(Stat stat) const;
  // Inserts or replaces the given entries under one write lock.
  void Insert(std::span<const std::pair<Stat, arrow::ArrayPtr>> entries) const;
  // True when both handles name the same store.
  bool SharesStoreWith(const BlockInfo& other) const { return store_ == other.store_; }

 private:
  struct Store;
  std::shared_ptr<Store> store_;
};

// Computes and stores the statistics of a freshly built block (children first
// is the caller's duty: a struct's statistics are made from its children's).
void ComputeStat(DataBlock& block);
// The fixed-width statistics; replaces any stored values of the same kinds.
void ComputeFixedWidthStat(const FixedWidthDataBlock& block);

// The statistic, or null when the block does not provide it.
arrow::ArrayPtr GetStat(const DataBlock& block, Stat stat);
// GetStat where absence is a programming error.
arrow::ArrayPtr RequireStat(const DataBlock& block, Stat stat);
// RequireStat of a one-entry statistic.
uint64_t RequireSingleStat(const DataBlock& block, Stat stat);

// A HyperLogLog++ cardinality estimator (sparse representation while few
// distinct hashes were seen, then dense registers).
class HyperLogLog {
 public:
  // REQUIRES: 4 <= precision <= 18.
  explicit HyperLogLog(int precision);
  void InsertHash(uint64_t hash);
  double Estimate() const;

 private:
  void ToDense();
  int precision_;
  bool sparse_ = true;
  std::vector<uint32_t> sparse_entries_;  // sorted, unique, sparse encoding
  std::vector<uint8_t> registers_;
};

// The dictionary threshold of 2.0 text columns: QUARN_DICT_ENCODING_THRESHOLD
// parsed as an unsigned decimal with an optional "+", else 100.
uint64_t DictEncodingThreshold();
// Whether a 2.0 text column should use a dictionary: Utf8 only, at least
// `threshold` rows, and fewer than `threshold` estimated distinct non-null values.
bool ShouldUseDictionary(const arrow::ArrayVector& arrays, uint64_t threshold);

}  // namespace vantri::quarn
