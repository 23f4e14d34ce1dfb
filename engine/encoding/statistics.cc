#include "engine/encoding/statistics.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <utility>

#include "engine/encoding/data.h"
#include "lib/base/hash.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

std::string_view StatName(Stat stat) {
  static constexpr std::string_view kNames[kStatCount] = {
      "BitWidth",  "DataSize",  "Cardinality", "FixedSize",
      "NullCount", "MaxLength", "RunCount",    "BytePositionEntropy"};
  return kNames[static_cast<int>(stat)];
}

arrow::ArrayPtr MakeStatArray(std::span<const uint64_t> values) {
  std::shared_ptr<arrow::Buffer> buf =
      arrow::Buffer::Allocate(static_cast<int64_t>(values.size() * sizeof(uint64_t)));
  if (!values.empty()) std::memcpy(buf->mutable_data(), values.data(), values.size_bytes());
  return arrow::Array::MakeUnchecked(arrow::UInt64(), static_cast<int64_t>(values.size()),
                                     {nullptr, std::move(buf)}, {}, nullptr, 0, 0);
}

std::vector<uint64_t> StatValues(const arrow::Array& array) {
  std::vector<uint64_t> out;
  if (array.type_id() != arrow::Type::kUInt64) return out;
  arrow::PrimitiveView<uint64_t> view(array);
  for (int64_t i = 0; i < view.length(); ++i) out.push_back(view.Value(i));
  return out;
}

// ---- BlockInfo ---------------------------------------------------------------

struct BlockInfo::Store {
  mutable std::shared_mutex mu;
  std::array<arrow::ArrayPtr, kStatCount> values;
};

BlockInfo::BlockInfo() : store_(std::make_shared<Store>()) {}

bool BlockInfo::IsEmpty() const {
  std::shared_lock lock(store_->mu);
  for (const auto& v : store_->values) {
    if (v != nullptr) return false;
  }
  return true;
}

arrow::ArrayPtr BlockInfo::Get(Stat stat) const {
  std::shared_lock lock(store_->mu);
  return store_->values[static_cast<size_t>(stat)];
}

void BlockInfo::Insert(std::span<const std::pair<Stat, arrow::ArrayPtr>> entries) const {
  std::unique_lock lock(store_->mu);
  for (const auto& [stat, value] : entries) store_->values[static_cast<size_t>(stat)] = value;
}

// ---- HyperLogLog++ -------------------------------------------------------------

namespace stats_detail {

// Precision of the sparse representation.
constexpr int kSparsePrecision = 25;

uint64_t SaturatingU64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

}  // namespace stats_detail

HyperLogLog::HyperLogLog(int precision) : precision_(precision) {}

void HyperLogLog::InsertHash(uint64_t hash) {
  using stats_detail::kSparsePrecision;
  if (sparse_) {
    const uint32_t idx = static_cast<uint32_t>(hash >> (64 - kSparsePrecision));
    const uint64_t rest = hash << kSparsePrecision;
    const uint32_t rho =
        static_cast<uint32_t>(rest == 0 ? 64 - kSparsePrecision + 1 : std::countl_zero(rest) + 1);
    const uint32_t entry = (idx << 6) | rho;
    auto it = std::lower_bound(sparse_entries_.begin(), sparse_entries_.end(), entry,
                               [](uint32_t a, uint32_t b) { return (a >> 6) < (b >> 6); });
    if (it != sparse_entries_.end() && (*it >> 6) == idx) {
      if ((*it & 63) < rho) *it = entry;
    } else {
      sparse_entries_.insert(it, entry);
    }
    // The sparse list pays off only while it is smaller than the dense registers.
    if (sparse_entries_.size() > (size_t{1} << precision_) * 4) ToDense();
    return;
  }
  const uint64_t idx = hash >> (64 - precision_);
  const uint64_t rest = hash << precision_;
  const uint8_t rho =
      static_cast<uint8_t>(rest == 0 ? 64 - precision_ + 1 : std::countl_zero(rest) + 1);
  registers_[idx] = std::max(registers_[idx], rho);
}

void HyperLogLog::ToDense() {
  using stats_detail::kSparsePrecision;
  registers_.assign(size_t{1} << precision_, 0);
  const int extra = kSparsePrecision - precision_;
  for (uint32_t entry : sparse_entries_) {
    const uint32_t idx25 = entry >> 6;
    const uint32_t idx = idx25 >> extra;
    const uint32_t low = idx25 & ((1u << extra) - 1);
    uint8_t rho;
    if (low != 0) {
      rho = static_cast<uint8_t>(std::countl_zero(low) - (32 - extra) + 1);
    } else {
      rho = static_cast<uint8_t>(extra + (entry & 63));
    }
    registers_[idx] = std::max(registers_[idx], rho);
  }
  sparse_entries_.clear();
  sparse_entries_.shrink_to_fit();
  sparse_ = false;
}

double HyperLogLog::Estimate() const {
  using stats_detail::kSparsePrecision;
  if (sparse_) {
    // Linear counting over the sparse precision's registers.
    const double m = std::ldexp(1.0, kSparsePrecision);
    const double v = m - static_cast<double>(sparse_entries_.size());
    return m * std::log(m / v);
  }
  const double m = static_cast<double>(registers_.size());
  double sum = 0;
  size_t zeros = 0;
  for (uint8_t r : registers_) {
    sum += std::ldexp(1.0, -r);
    if (r == 0) ++zeros;
  }
  double alpha;
  if (registers_.size() == 16) {
    alpha = 0.673;
  } else if (registers_.size() == 32) {
    alpha = 0.697;
  } else if (registers_.size() == 64) {
    alpha = 0.709;
  } else {
    alpha = 0.7213 / (1.0 + 1.079 / m);
  }
  const double raw = alpha * m * m / sum;
  if (raw <= 5 * m && zeros > 0) return m * std::log(m / static_cast<double>(zeros));
  return raw;
}

// ---- Computation -----------------------------------------------------------------

namespace stats_detail {

template <typename T>
std::vector<uint64_t> BitWidths(const QuarnBuffer& data) {
  const TypedValues<T> values = data.TypedView<T>();
  std::vector<uint64_t> out;
  out.reserve(values.size() / kElemsPerChunk + 1);
  for (size_t start = 0; start < values.size(); start += kElemsPerChunk) {
    const size_t end = std::min<size_t>(values.size(), start + kElemsPerChunk);
    T acc = 0;
    for (size_t i = start; i < end; ++i) acc |= values[i];
    out.push_back(static_cast<uint64_t>(sizeof(T) * 8 - std::countl_zero(acc)));
  }
  return out;
}

template <typename T>
uint64_t RunCount(const QuarnBuffer& data) {
  const TypedValues<T> values = data.BorrowToTypedSlice<T>();
  if (values.size() == 0) return 0;
  uint64_t runs = 1;
  for (size_t i = 1; i < values.size(); ++i) runs += !(values[i] == values[i - 1]);
  return runs;
}

std::vector<uint64_t> BytePositionEntropy(const FixedWidthDataBlock& b) {
  const uint64_t bytes_per_value = b.bits_per_value / 8;
  std::vector<uint64_t> out;
  if (b.num_values == 0 || bytes_per_value == 0) return out;
  const uint64_t samples = std::min<uint64_t>(b.num_values, 64);
  const uint8_t* data = b.data.data();
  for (uint64_t p = 0; p < bytes_per_value; ++p) {
    std::array<uint32_t, 256> counts{};
    for (uint64_t i = 0; i < samples; ++i) {
      const uint64_t at = i * bytes_per_value + p;
      if (at >= b.data.size()) continue;
      ++counts[data[at]];
    }
    double h = 0;
    const double s = static_cast<double>(samples);
    for (uint32_t c : counts) {
      if (c == 0) continue;
      const double q = c / s;
      h -= q * std::log2(q);
    }
    out.push_back(SaturatingU64(h * 1000));
  }
  return out;
}

uint64_t Cardinality64(const QuarnBuffer& data) {
  HyperLogLog hll(4);
  const TypedValues<uint64_t> values = data.BorrowToTypedSlice<uint64_t>();
  for (uint64_t v : values) {
    uint8_t le[8];
    std::memcpy(le, &v, 8);
    hll.InsertHash(Xxh3_64(std::string_view(reinterpret_cast<const char*>(le), 8)));
  }
  return SaturatingU64(hll.Estimate());
}

std::pair<uint64_t, uint64_t> RandomSipKeys() {
  std::random_device rd;
  auto draw = [&] { return (static_cast<uint64_t>(rd()) << 32) | rd(); };
  return {draw(), draw()};
}

uint64_t Cardinality128(const QuarnBuffer& data) {
  HyperLogLog hll(4);
  const auto [k0, k1] = RandomSipKeys();
  const TypedValues<U128> values = data.BorrowToTypedSlice<U128>();
  for (const U128& v : values) {
    hll.InsertHash(SipHash13(k0, k1, std::string_view(reinterpret_cast<const char*>(&v), 16)));
  }
  return SaturatingU64(hll.Estimate());
}

template <typename O>
std::pair<uint64_t, uint64_t> VariableCardinalityAndMax(const VariableWidthBlock& b) {
  const TypedValues<O> offsets = b.offsets.TypedView<O>();
  HyperLogLog hll(4);
  uint64_t max_length = 0;
  std::string scratch;
  for (size_t i = 0; i + 1 < offsets.size(); ++i) {
    const uint64_t start = static_cast<uint64_t>(offsets[i]);
    const uint64_t end = static_cast<uint64_t>(offsets[i + 1]);
    EncodingExpect(start <= end && end <= b.data.size(),
                   "variable-width offsets out of bounds in compute_stat");
    const uint64_t len = end - start;
    max_length = std::max(max_length, len);
    scratch.resize(8 + len);
    std::memcpy(scratch.data(), &len, 8);
    if (len > 0) std::memcpy(scratch.data() + 8, b.data.data() + start, len);
    hll.InsertHash(Xxh3_64(scratch));
  }
  return {SaturatingU64(hll.Estimate()), max_length};
}

void ComputeVariableWidthStat(const VariableWidthBlock& b) {
  EncodingExpect(b.block_info.IsEmpty(),
                 "compute_stat should only be called once during DataBlock construction");
  EncodingExpect(b.bits_per_offset == 32 || b.bits_per_offset == 64,
                 "variable-width blocks have 32- or 64-bit offsets");
  const uint64_t data_size = b.data.size() + b.offsets.size();
  const auto [cardinality, max_length] = b.bits_per_offset == 32
                                             ? VariableCardinalityAndMax<uint32_t>(b)
                                             : VariableCardinalityAndMax<uint64_t>(b);
  const std::pair<Stat, arrow::ArrayPtr> entries[] = {
      {Stat::kDataSize, MakeStatArray(std::array{data_size})},
      {Stat::kCardinality, MakeStatArray(std::array{cardinality})},
      {Stat::kMaxLength, MakeStatArray(std::array{max_length})},
  };
  b.block_info.Insert(entries);
}

void ComputeStructStat(const StructDataBlock& b) {
  const uint64_t data_size = b.ChildrenDataSize();
  uint64_t max_length = 0;
  for (const DataBlock& c : b.children) {
    // An all-null, constant or dictionary member has no length of its own; it
    // adds nothing rather than stopping the writer on ordinary user data.
    arrow::ArrayPtr child = GetStat(c, Stat::kMaxLength);
    if (child == nullptr) continue;
    const std::vector<uint64_t> values = StatValues(*child);
    if (!values.empty()) max_length += values[0];
  }
  const std::pair<Stat, arrow::ArrayPtr> entries[] = {
      {Stat::kDataSize, MakeStatArray(std::array{data_size})},
      {Stat::kMaxLength, MakeStatArray(std::array{max_length})},
  };
  b.block_info.Insert(entries);
}

}  // namespace stats_detail

void ComputeFixedWidthStat(const FixedWidthDataBlock& b) {
  using namespace stats_detail;  // NOLINT
  const uint64_t w = b.bits_per_value;
  const uint64_t n = b.num_values;
  std::vector<uint64_t> bit_widths;
  if (n == 0) {
    bit_widths = {0};
  } else if (w == 8) {
    bit_widths = BitWidths<uint8_t>(b.data);
  } else if (w == 16) {
    bit_widths = BitWidths<uint16_t>(b.data);
  } else if (w == 32) {
    bit_widths = BitWidths<uint32_t>(b.data);
  } else if (w == 64) {
    bit_widths = BitWidths<uint64_t>(b.data);
  } else {
    bit_widths = {w};
  }
  uint64_t runs = n;
  if (n == 0) {
    runs = 0;
  } else if (w == 8) {
    runs = RunCount<uint8_t>(b.data);
  } else if (w == 16) {
    runs = RunCount<uint16_t>(b.data);
  } else if (w == 32) {
    runs = RunCount<uint32_t>(b.data);
  } else if (w == 64) {
    runs = RunCount<uint64_t>(b.data);
  } else if (w == 128) {
    runs = RunCount<U128>(b.data);
  }
  std::vector<std::pair<Stat, arrow::ArrayPtr>> entries = {
      {Stat::kDataSize, MakeStatArray(std::array{b.data.size()})},
      {Stat::kBitWidth, MakeStatArray(bit_widths)},
      {Stat::kMaxLength, MakeStatArray(std::array{w / 8})},
      {Stat::kRunCount, MakeStatArray(std::array{runs})},
      {Stat::kBytePositionEntropy, MakeStatArray(BytePositionEntropy(b))},
  };
  if (w == 64)
    entries.emplace_back(Stat::kCardinality, MakeStatArray(std::array{Cardinality64(b.data)}));
  if (w == 128) {
    entries.emplace_back(Stat::kCardinality, MakeStatArray(std::array{Cardinality128(b.data)}));
  }
  b.block_info.Insert(entries);
}

void ComputeStat(DataBlock& block) {
  switch (block.kind()) {
    case DataBlock::Kind::kFixedWidth:
      ComputeFixedWidthStat(*block.As<FixedWidthDataBlock>());
      break;
    case DataBlock::Kind::kVariableWidth:
      stats_detail::ComputeVariableWidthStat(*block.As<VariableWidthBlock>());
      break;
    case DataBlock::Kind::kOpaque: {
      const auto* b = block.As<OpaqueBlock>();
      uint64_t total = 0;
      for (const QuarnBuffer& buf : b->buffers) total += buf.size();
      const std::pair<Stat, arrow::ArrayPtr> entries[] = {
          {Stat::kDataSize, MakeStatArray(std::array{total})}};
      b->block_info.Insert(entries);
      break;
    }
    case DataBlock::Kind::kStruct:
      stats_detail::ComputeStructStat(*block.As<StructDataBlock>());
      break;
    case DataBlock::Kind::kNullable:
      ComputeStat(*block.As<NullableDataBlock>()->data);
      break;
    case DataBlock::Kind::kFixedSizeList:
      ComputeStat(*block.As<FixedSizeListBlock>()->child);
      break;
    default:
      break;
  }
}

namespace stats_detail {

arrow::ArrayPtr Stored(const BlockInfo& info, Stat stat) {
  EncodingExpect(!info.IsEmpty(), "get_stat should be called after statistics are computed.");
  return info.Get(stat);
}

}  // namespace stats_detail

arrow::ArrayPtr GetStat(const DataBlock& block, Stat stat) {
  using stats_detail::Stored;
  switch (block.kind()) {
    case DataBlock::Kind::kAllNull: {
      const uint64_t n = block.As<AllNullDataBlock>()->num_values;
      if (stat == Stat::kNullCount) return MakeStatArray(std::array{n});
      if (stat == Stat::kDataSize) return MakeStatArray(std::array{uint64_t{0}});
      return nullptr;
    }
    case DataBlock::Kind::kNullable:
      return GetStat(*block.As<NullableDataBlock>()->data, stat);
    case DataBlock::Kind::kFixedWidth:
      return Stored(block.As<FixedWidthDataBlock>()->block_info, stat);
    case DataBlock::Kind::kVariableWidth:
      return Stored(block.As<VariableWidthBlock>()->block_info, stat);
    case DataBlock::Kind::kOpaque:
      return Stored(block.As<OpaqueBlock>()->block_info, stat);
    case DataBlock::Kind::kStruct:
      return Stored(block.As<StructDataBlock>()->block_info, stat);
    case DataBlock::Kind::kFixedSizeList: {
      const auto* b = block.As<FixedSizeListBlock>();
      arrow::ArrayPtr child = GetStat(*b->child, stat);
      if (stat != Stat::kMaxLength || child == nullptr) return child;
      const std::vector<uint64_t> values = StatValues(*child);
      if (values.empty()) return nullptr;
      return MakeStatArray(std::array{values[0] * b->dimension});
    }
    default:
      return nullptr;
  }
}

arrow::ArrayPtr RequireStat(const DataBlock& block, Stat stat) {
  arrow::ArrayPtr value = GetStat(block, stat);
  if (value == nullptr) {
    EncodingContractViolation(
        StrFormat("{} DataBlock does not have `{}` statistics.", block.ToString(), StatName(stat)));
  }
  return value;
}

uint64_t RequireSingleStat(const DataBlock& block, Stat stat) {
  arrow::ArrayPtr value = RequireStat(block, stat);
  if (value->type_id() != arrow::Type::kUInt64 || value->length() != 1) {
    EncodingContractViolation(
        StrFormat("{} DataBlock does not have exactly one value for `{} "
                  "statistics.",
                  block.ToString(), StatName(stat)));
  }
  return arrow::PrimitiveView<uint64_t>(*value).Value(0);
}

// ---- Dictionary decision of 2.0 text columns ------------------------------------------

uint64_t DictEncodingThreshold() {
  constexpr uint64_t kDefault = 100;
  const char* env = std::getenv("QUARN_DICT_ENCODING_THRESHOLD");
  if (env == nullptr) return kDefault;
  std::string_view text(env);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefault;
  uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return kDefault;
  return value;
}

bool ShouldUseDictionary(const arrow::ArrayVector& arrays, uint64_t threshold) {
  if (arrays.empty() || arrays[0]->type_id() != arrow::Type::kUtf8) return false;
  uint64_t rows = 0;
  for (const auto& a : arrays) rows += static_cast<uint64_t>(a->length());
  if (rows < threshold) return false;
  HyperLogLog hll(12);
  const auto [k0, k1] = stats_detail::RandomSipKeys();
  for (const auto& a : arrays) {
    arrow::VarBinaryView<int32_t> view(*a);
    for (int64_t i = 0; i < view.length(); ++i) {
      if (view.IsNull(i)) continue;
      hll.InsertHash(SipHash13(k0, k1, view.Value(i)));
      if (stats_detail::SaturatingU64(hll.Estimate()) >= threshold) return false;
    }
  }
  return true;
}

}  // namespace vantri::quarn
