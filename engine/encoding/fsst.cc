#include "engine/encoding/fsst.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <utility>

#include "engine/core/error.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace fsst_detail {

constexpr uint32_t kCodeBase = 256;
constexpr uint32_t kCodeNone = 511;
constexpr uint32_t kNumCodes = 512;
constexpr uint32_t kMaxSymbols = 255;
constexpr uint32_t kNoTerminator = 256;
constexpr uint64_t kSlotFree = uint64_t{1} << 32;
constexpr size_t kHashSlots = 1024;
constexpr size_t kSampleTarget = 16384;
constexpr size_t kSampleReserve = 32768;
constexpr size_t kChunkBytes = 511;
constexpr size_t kScratchBytes = 520;
constexpr uint8_t kEscapeByte = 255;
constexpr uint16_t kCountMax = 65535;
constexpr uint32_t kTerminatorCountLimit = 32768;
constexpr std::array<uint32_t, 6> kFractions = {8, 38, 68, 98, 108, 128};

// A symbol of 1 to 8 bytes. `length_code` packs the length (bits 28 and up),
// the code (bits 16..27) and the unused high bits of `value` (bits 0..15).
struct Symbol {
  uint64_t value = 0;
  uint64_t length_code = 0;

  static Symbol Make(uint64_t value, uint32_t len, uint32_t code) {
    Symbol s;
    s.value = value;
    s.SetCodeLen(code, len);
    return s;
  }
  void SetCodeLen(uint32_t code, uint32_t len) {
    length_code = (uint64_t{len} << 28) | (uint64_t{code} << 16) | (len >= 8 ? 0 : 8 * (8 - len));
  }
  uint32_t len() const { return static_cast<uint32_t>(length_code >> 28); }
  uint32_t code() const { return static_cast<uint32_t>((length_code >> 16) & 0x1FF); }
  uint64_t mask() const { return ~uint64_t{0} >> (length_code & 0xFFFF); }
  uint8_t first() const { return static_cast<uint8_t>(value & 0xFF); }
  uint16_t first2() const { return static_cast<uint16_t>(value & 0xFFFF); }
};

inline size_t HashSlot(uint64_t word) {
  const uint64_t x = word & 0xFFFFFF;
  const uint32_t h = static_cast<uint32_t>(x * 0xB11924E1ull);
  return (h ^ (h >> 15)) & (kHashSlots - 1);
}

Symbol Join(const Symbol& a, const Symbol& b) {
  const uint32_t len = std::min(a.len() + b.len(), 8u);
  uint64_t value = a.value;
  if (a.len() < 8) value |= b.value << (8 * a.len());
  return Symbol::Make(value, len, kCodeNone);
}

// Up to eight bytes at `p` (`left` of them readable), zero-padded.
inline uint64_t LoadPadded(const uint8_t* p, size_t left) {
  uint64_t w = 0;
  std::memcpy(&w, p, std::min<size_t>(left, 8));
  return w;
}

// While training, `single_codes` and `pair_codes` hold bare codes (a real
// symbol's code >= 256, else the byte's escape code); once finished they hold
// (length << 12) | code.
struct SymbolTable {
  std::array<uint16_t, 65536> pair_codes;
  std::array<Symbol, kHashSlots> hash_slots;
  std::array<Symbol, kNumCodes> symbols;
  std::array<uint16_t, 256> single_codes;
  uint16_t n_symbols = 0;
  uint16_t terminator = kNoTerminator;
  uint16_t prefix_pair_count = 512;
  std::array<uint8_t, 9> length_counts{};

  explicit SymbolTable(uint16_t term) { Reset(term); }

  void Reset(uint16_t term) {
    for (uint32_t i = 0; i < 256; ++i) symbols[i] = Symbol::Make(i, 1, i);
    for (uint32_t i = 256; i < kNumCodes; ++i) symbols[i] = Symbol::Make(0, 1, kCodeNone);
    for (uint32_t b = 0; b < 256; ++b) single_codes[b] = static_cast<uint16_t>(b);
    for (uint32_t x = 0; x < 65536; ++x) pair_codes[x] = static_cast<uint16_t>(x & 0xFF);
    Symbol free_slot;
    free_slot.length_code = kSlotFree;
    hash_slots.fill(free_slot);
    n_symbols = 0;
    terminator = term;
    prefix_pair_count = 512;
    length_counts.fill(0);
  }

  static bool SlotMatches(const Symbol& slot, uint64_t word) {
    return slot.length_code < kSlotFree && slot.value == (word & slot.mask());
  }

  bool Insert(Symbol s) {
    const uint32_t code = kCodeBase + n_symbols;
    const uint32_t len = s.len();
    s.SetCodeLen(code, len);
    if (len == 1) {
      single_codes[s.first()] = static_cast<uint16_t>(code);
    } else if (len == 2) {
      pair_codes[s.first2()] = static_cast<uint16_t>(code);
    } else {
      Symbol& slot = hash_slots[HashSlot(s.value)];
      if (slot.length_code < kSlotFree) return false;
      slot = s;
      slot.value &= s.mask();
    }
    symbols[code] = s;
    ++n_symbols;
    ++length_counts[len - 1];
    return true;
  }

  // Training-time code of the longest symbol at `s` (`left` >= 1 bytes left).
  uint32_t FindCode(const uint8_t* s, size_t left) const {
    if (left == 1) return single_codes[s[0]];
    if (left >= 3) {
      const uint64_t w = LoadPadded(s, left);
      const Symbol& slot = hash_slots[HashSlot(w)];
      if (SlotMatches(slot, w)) return slot.code();
    }
    const uint16_t pair = pair_codes[static_cast<uint32_t>(s[0]) | uint32_t{s[1]} << 8];
    return pair >= kCodeBase ? pair : single_codes[s[0]];
  }

  // Renumbers the real symbols 0..n-1 (two-byte symbols first, prefix pairs
  // lowest; then longer symbols by length; one-byte symbols last).
  // REQUIRES: n_symbols < 256.
  void AssignFinalCodes() {
    const uint32_t n = n_symbols;
    std::array<uint32_t, 9> h{};
    for (uint32_t k = 1; k <= 8; ++k) h[k] = length_counts[k - 1];
    std::array<uint32_t, 9> start{};
    start[1] = n - h[1];
    start[3] = h[2];
    for (uint32_t k = 4; k <= 8; ++k) start[k] = start[k - 1] + h[k - 1];
    std::array<uint16_t, kNumCodes> new_code{};
    std::array<Symbol, kNumCodes> fresh = symbols;
    uint32_t prefix_next = 0;
    uint32_t non_prefix_taken = 0;
    for (uint32_t i = 0; i < n; ++i) {
      Symbol s = symbols[kCodeBase + i];
      const uint32_t len = s.len();
      uint32_t code = 0;
      if (len == 2) {
        bool prefix = false;
        for (uint32_t j = 0; j < n && !prefix; ++j) {
          const Symbol& o = symbols[kCodeBase + j];
          prefix = o.len() >= 3 && o.first2() == s.first2();
        }
        code = prefix ? prefix_next++ : h[2] - 1 - non_prefix_taken++;
      } else {
        code = start[len]++;
      }
      new_code[kCodeBase + i] = static_cast<uint16_t>(code);
      s.SetCodeLen(code, len);
      fresh[code] = s;
    }
    symbols = fresh;
    for (uint32_t b = 0; b < 256; ++b) {
      const uint16_t old = single_codes[b];
      single_codes[b] = old >= kCodeBase ? static_cast<uint16_t>(0x1000 | new_code[old]) : 0x11FF;
    }
    for (uint32_t x = 0; x < 65536; ++x) {
      const uint16_t old = pair_codes[x];
      pair_codes[x] =
          old >= kCodeBase ? static_cast<uint16_t>(0x2000 | new_code[old]) : single_codes[x & 0xFF];
    }
    for (Symbol& slot : hash_slots) {
      if (slot.length_code < kSlotFree) slot = symbols[new_code[slot.code()]];
    }
    prefix_pair_count = static_cast<uint16_t>(prefix_next);
  }
};

struct SymbolCounts {
  std::vector<uint16_t> single = std::vector<uint16_t>(kNumCodes, 0);
  std::vector<uint16_t> pair = std::vector<uint16_t>(kNumCodes * kNumCodes, 0);

  static void Inc(uint16_t& c) {
    if (c < kCountMax) ++c;
  }
  void IncSingle(uint32_t code) { Inc(single[code]); }
  void IncPair(uint32_t a, uint32_t b) { Inc(pair[a * kNumCodes + b]); }
};

struct Sample {
  std::vector<uint8_t> bytes;
  std::vector<size_t> offsets;  // starts with 0, ends with bytes.size() twice
};

// Counts one training round over the sample; returns the round's gain.
int32_t CountRound(const SymbolTable& t, const Sample& sample, uint32_t fraction,
                   SymbolCounts* counts) {
  int32_t gain = 0;
  auto gain_of = [&t](uint32_t code) {
    const int32_t len = static_cast<int32_t>(t.symbols[code].len());
    const int32_t cost = code >= kCodeBase ? 1 : 2;
    return std::max(len - cost, 0);
  };
  const uint8_t* base = sample.bytes.data();
  for (size_t i = 0; i + 1 < sample.offsets.size(); ++i) {
    const size_t begin = sample.offsets[i];
    const size_t end = sample.offsets[i + 1];
    if (begin >= end) continue;
    size_t p = begin;
    uint32_t c1 = t.FindCode(base + p, end - p);
    gain += gain_of(c1);
    p += t.symbols[c1].len();
    if (p >= end) {
      counts->IncSingle(c1);
      continue;
    }
    while (true) {
      counts->IncSingle(c1);
      if (t.symbols[c1].len() > 1) counts->IncSingle(base[p]);
      const uint32_t c2 = t.FindCode(base + p, end - p);
      gain += gain_of(c2);
      if (fraction < 128) {
        counts->IncPair(c1, c2);
        if (t.symbols[c2].len() > 1) counts->IncPair(c1, base[p]);
      }
      p += t.symbols[c2].len();
      if (p >= end) {
        counts->IncSingle(c2);
        break;
      }
      c1 = c2;
    }
  }
  return gain;
}

// Rebuilds `t` from the candidates the counts give.
void BuildNextTable(SymbolTable* t, SymbolCounts* counts, uint32_t fraction) {
  counts->single[t->terminator] = kCountMax;
  const uint64_t threshold = (uint64_t{fraction} * 5) >> 7;
  const uint8_t term_low = static_cast<uint8_t>(t->terminator & 0xFF);
  // Keyed by (value, length_code): equal byte strings with different codes
  // stay separate candidates.
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> candidates;
  auto add = [&candidates](const Symbol& s, uint64_t gain) {
    candidates[{s.value, s.length_code}] += gain;
  };
  const uint32_t limit = kCodeBase + t->n_symbols;
  for (uint32_t p1 = 0; p1 < limit; ++p1) {
    const uint64_t count = counts->single[p1];
    if (count == 0) continue;
    const Symbol s1 = t->symbols[p1];
    const uint64_t c = s1.len() == 1 ? count * 8 : count;
    if (c >= threshold) add(s1, c * s1.len());
    if (s1.len() == 8 || s1.first() == term_low) continue;
    for (uint32_t p2 = 0; p2 < limit; ++p2) {
      const uint64_t c2 = counts->pair[p1 * kNumCodes + p2];
      if (c2 == 0) continue;
      const Symbol& s2 = t->symbols[p2];
      if (s2.first() == term_low || c2 < threshold) continue;
      const Symbol joined = Join(s1, s2);
      add(joined, c2 * joined.len());
    }
  }
  struct Candidate {
    Symbol symbol;
    uint64_t gain;
  };
  std::vector<Candidate> ordered;
  ordered.reserve(candidates.size());
  for (const auto& [key, gain] : candidates) {
    Symbol s;
    s.value = key.first;
    s.length_code = key.second;
    ordered.push_back({s, gain});
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const Candidate& a, const Candidate& b) {
    if (a.gain != b.gain) return a.gain > b.gain;
    return a.symbol.value < b.symbol.value;
  });
  t->Reset(t->terminator);
  for (const Candidate& c : ordered) {
    if (t->n_symbols >= kMaxSymbols) break;
    (void)t->Insert(c.symbol);  // a taken hash slot skips the candidate
  }
}

void StoreU64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, sizeof v); }  // little-endian host
uint64_t LoadU64(const uint8_t* p) {
  uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

Status InvalidInput(std::string message, SourceLocation location = SourceLocation::Current()) {
  return Error::InvalidInputMessage(std::move(message), location);
}

Status InvalidData() {
  return Error::InvalidInputMessage("the input buffer is not a valid FSST compressed data");
}

template <typename O>
Status CheckOffsets(std::span<const O> offsets, size_t input_size) {
  O prev = 0;
  for (size_t i = 0; i < offsets.size(); ++i) {
    const O o = offsets[i];
    if (o < 0 || static_cast<uint64_t>(o) > input_size || (i > 0 && o < prev)) {
      return InvalidInput(
          StrFormat("FSST offset {} at index {} is negative, decreasing or past the {} input bytes",
                    static_cast<int64_t>(o), i, input_size));
    }
    prev = o;
  }
  return Status::OK();
}

template <typename O>
Sample DrawSample(std::span<const uint8_t> input, std::span<const O> offsets) {
  uint64_t seed = 0;
  Result<uint64_t> os_seed = OsRandomU64();
  seed = os_seed.ok() ? *os_seed : std::random_device{}();
  std::mt19937_64 rng(seed);
  const size_t n = offsets.size();
  std::uniform_int_distribution<size_t> dist(0, n - 1);
  Sample sample;
  sample.bytes.reserve(kSampleReserve);
  sample.offsets.push_back(0);
  // Batches made mostly of empty strings would need very many draws; the
  // sample then stays smaller than usual instead of the loop running on.
  const uint64_t max_draws = 64 * static_cast<uint64_t>(n) + (uint64_t{1} << 20);
  for (uint64_t draws = 0; sample.bytes.size() < kSampleTarget && draws < max_draws; ++draws) {
    const size_t k = dist(rng) % (n - 1);
    const auto begin = static_cast<size_t>(offsets[k]);
    const auto end = static_cast<size_t>(offsets[k + 1]);
    sample.bytes.insert(sample.bytes.end(), input.begin() + static_cast<ptrdiff_t>(begin),
                        input.begin() + static_cast<ptrdiff_t>(end));
    sample.offsets.push_back(sample.bytes.size());
  }
  sample.offsets.push_back(sample.bytes.size());
  return sample;
}

uint16_t ChooseTerminator(const Sample& sample) {
  std::array<uint64_t, 256> counts{};
  for (uint8_t b : sample.bytes) ++counts[b];
  uint16_t best = kNoTerminator;
  for (uint32_t b = 0; b < 256; ++b) {
    if (counts[b] >= kTerminatorCountLimit) continue;
    if (best == kNoTerminator || counts[b] < counts[best]) best = static_cast<uint16_t>(b);
  }
  return best;
}

template <typename O>
Status EncodeStrings(const SymbolTable& t, std::span<const uint8_t> input,
                     std::span<const O> offsets, std::vector<uint8_t>* output,
                     std::vector<O>* output_offsets) {
  const auto first = static_cast<size_t>(offsets.front());
  const auto last = static_cast<size_t>(offsets.back());
  const size_t need = 2 * (last - first) + 8;
  if (output->size() < need) output->resize(need);
  output_offsets->resize(offsets.size());
  uint8_t* out = output->data();
  size_t out_pos = 0;
  std::array<uint8_t, kScratchBytes> scratch{};
  const auto term = static_cast<uint8_t>(t.terminator & 0xFF);
  (*output_offsets)[0] = 0;
  for (size_t k = 1; k < offsets.size(); ++k) {
    const auto begin = static_cast<size_t>(offsets[k - 1]);
    const auto end = static_cast<size_t>(offsets[k]);
    for (size_t pos = begin; pos < end;) {
      const size_t m = std::min(kChunkBytes, end - pos);
      std::memcpy(scratch.data(), input.data() + pos, m);
      scratch[m] = term;
      size_t p = 0;
      while (p < m) {
        const uint64_t w = LoadU64(scratch.data() + p);
        uint32_t e = t.pair_codes[w & 0xFFFF];
        const Symbol& slot = t.hash_slots[HashSlot(w)];
        if (SymbolTable::SlotMatches(slot, w)) e = (slot.len() << 12) | slot.code();
        out[out_pos] = static_cast<uint8_t>(e & 0xFF);
        out[out_pos + 1] = static_cast<uint8_t>(w & 0xFF);
        out_pos += (e & 0x100) != 0 ? 2 : 1;
        p += e >> 12;
      }
      pos += m;
    }
    if (out_pos > static_cast<uint64_t>(std::numeric_limits<O>::max())) {
      return InvalidInput("FSST encoded strings do not fit the offset type");
    }
    (*output_offsets)[k] = static_cast<O>(out_pos);
  }
  output->resize(out_pos);
  return Status::OK();
}

template <typename O>
Status CompressImpl(std::span<uint8_t> table_buffer, std::span<const uint8_t> input,
                    std::span<const O> input_offsets, std::vector<uint8_t>* output,
                    std::vector<O>* output_offsets) {
  if (table_buffer.size() < kFsstTableBufferSize) {
    return InvalidInput(StrFormat("the FSST table buffer must hold {} bytes, got {}",
                                  kFsstTableBufferSize, table_buffer.size()));
  }
  if (input.size() < kFsstMinTrainBytes) {
    StoreU64(table_buffer.data(), kFsstMagic << 32);
    output->assign(input.begin(), input.end());
    output_offsets->assign(input_offsets.begin(), input_offsets.end());
    return Status::OK();
  }
  if (output->size() < input.size()) {
    return InvalidInput(
        StrFormat("output buffer ({}) too small for FSST encoder (need at least {})",
                  output->size(), input.size()));
  }
  if (output_offsets->size() < input_offsets.size()) {
    return InvalidInput(
        StrFormat("output offsets buffer ({}) too small for FSST encoder (need at least {})",
                  output_offsets->size(), input_offsets.size()));
  }
  TRY(CheckOffsets(input_offsets, input.size()));
  if (input_offsets.size() < 2 || input_offsets.front() == input_offsets.back()) {
    return InvalidInput(
        StrFormat("Fsst failed to build symbol table, input len: {}, input_offsets len: {}", 0,
                  input_offsets.size()));
  }
  const Sample sample = DrawSample(input, input_offsets);
  auto current = std::make_unique<SymbolTable>(ChooseTerminator(sample));
  auto best = std::make_unique<SymbolTable>(current->terminator);
  int32_t best_gain = -32768;
  for (uint32_t fraction : kFractions) {
    auto counts = std::make_unique<SymbolCounts>();
    const int32_t gain = CountRound(*current, sample, fraction, counts.get());
    if (gain >= best_gain) {
      *best = *current;
      best_gain = gain;
    }
    if (fraction < 128) BuildNextTable(current.get(), counts.get(), fraction);
  }
  if (best->n_symbols == 0) {
    return InvalidInput(
        StrFormat("Fsst failed to build symbol table, input len: {}, input_offsets len: {}",
                  sample.bytes.size(), sample.offsets.size()));
  }
  best->AssignFinalCodes();
  const uint64_t n = best->n_symbols;
  const uint64_t header = (kFsstMagic << 32) | (uint64_t{1} << 24) |
                          (uint64_t{best->prefix_pair_count & 0xFFu} << 16) |
                          (uint64_t{best->terminator & 0xFFu} << 8) | n;
  StoreU64(table_buffer.data(), header);
  for (uint64_t i = 0; i < n; ++i) {
    StoreU64(table_buffer.data() + 8 + 8 * i, best->symbols[i].value);
    table_buffer[8 + 8 * n + i] = static_cast<uint8_t>(best->symbols[i].len());
  }
  return EncodeStrings(*best, input, input_offsets, output, output_offsets);
}

template <typename O>
Status DecompressImpl(std::span<const uint8_t> table_buffer, std::span<const uint8_t> input,
                      std::span<const O> input_offsets, std::vector<uint8_t>* output,
                      std::vector<O>* output_offsets) {
  const std::string size_message =
      StrFormat("the symbol table buffer for FSST decoder must have size {}", kFsstTableBufferSize);
  if (table_buffer.size() < 8) return InvalidInput(size_message);
  const uint64_t header = LoadU64(table_buffer.data());
  if ((header & (kFsstMagic << 32)) != (kFsstMagic << 32)) return InvalidData();
  if (table_buffer.size() != kFsstTableBufferSize) return InvalidInput(size_message);
  const bool encoded = ((header >> 24) & 1) != 0;
  if (output->size() < (encoded ? 3 : 1) * input.size()) {
    return InvalidInput("output buffer too small for FSST decoder");
  }
  if (output_offsets->size() < input_offsets.size()) {
    return InvalidInput(
        StrFormat("output offsets buffer ({}) too small for FSST decoder (need at least {})",
                  output_offsets->size(), input_offsets.size()));
  }
  if (!encoded) {
    // Stored bytes come from a file: their offsets must lie within them too.
    TRY(CheckOffsets(input_offsets, input.size()));
    output->assign(input.begin(), input.end());
    output_offsets->assign(input_offsets.begin(), input_offsets.end());
    return Status::OK();
  }
  const uint64_t n = header & 0xFF;
  // Codes without a symbol decode to nothing.
  std::array<uint64_t, 256> values{};
  std::array<uint8_t, 256> lengths{};
  for (uint64_t i = 0; i < n; ++i) {
    values[i] = LoadU64(table_buffer.data() + 8 + 8 * i);
    lengths[i] = table_buffer[8 + 8 * n + i];
    if (lengths[i] == 0 || lengths[i] > 8) return InvalidData();
  }
  TRY(CheckOffsets(input_offsets, input.size()));
  output_offsets->resize(input_offsets.size());
  if (input_offsets.empty()) {
    output->clear();
    return Status::OK();
  }
  uint8_t* dst = output->data();
  const size_t capacity = output->size();
  size_t pos = 0;
  const uint8_t* src = input.data();
  (*output_offsets)[0] = 0;
  for (size_t i = 1; i < input_offsets.size(); ++i) {
    size_t j = static_cast<size_t>(input_offsets[i - 1]);
    const auto end = static_cast<size_t>(input_offsets[i]);
    while (j < end) {
      const uint8_t c = src[j++];
      if (c != kEscapeByte) {
        const size_t len = lengths[c];
        if (pos + 8 <= capacity) {
          StoreU64(dst + pos, values[c]);
        } else if (pos + len <= capacity) {
          std::memcpy(dst + pos, &values[c], len);
        } else {
          return InvalidInput("output buffer too small for FSST decoder");
        }
        pos += len;
        continue;
      }
      if (j >= end) return InvalidInput("FSST escape byte at the end of a string");
      if (pos >= capacity) return InvalidInput("output buffer too small for FSST decoder");
      dst[pos++] = src[j++];
    }
    if (pos > static_cast<uint64_t>(std::numeric_limits<O>::max())) {
      return InvalidInput("FSST decoded strings do not fit the offset type");
    }
    (*output_offsets)[i] = static_cast<O>(pos);
  }
  output->resize(pos);
  return Status::OK();
}

}  // namespace fsst_detail

template <typename O>
Status FsstCompress(std::span<uint8_t> table_buffer, std::span<const uint8_t> input,
                    std::span<const O> input_offsets, std::vector<uint8_t>* output,
                    std::vector<O>* output_offsets) {
  return fsst_detail::CompressImpl(table_buffer, input, input_offsets, output, output_offsets);
}

template <typename O>
Status FsstDecompress(std::span<const uint8_t> table_buffer, std::span<const uint8_t> input,
                      std::span<const O> input_offsets, std::vector<uint8_t>* output,
                      std::vector<O>* output_offsets) {
  return fsst_detail::DecompressImpl(table_buffer, input, input_offsets, output, output_offsets);
}

template Status FsstCompress<int32_t>(std::span<uint8_t>, std::span<const uint8_t>,
                                      std::span<const int32_t>, std::vector<uint8_t>*,
                                      std::vector<int32_t>*);
template Status FsstCompress<int64_t>(std::span<uint8_t>, std::span<const uint8_t>,
                                      std::span<const int64_t>, std::vector<uint8_t>*,
                                      std::vector<int64_t>*);
template Status FsstDecompress<int32_t>(std::span<const uint8_t>, std::span<const uint8_t>,
                                        std::span<const int32_t>, std::vector<uint8_t>*,
                                        std::vector<int32_t>*);
template Status FsstDecompress<int64_t>(std::span<const uint8_t>, std::span<const uint8_t>,
                                        std::span<const int64_t>, std::vector<uint8_t>*,
                                        std::vector<int64_t>*);

}  // namespace vantri::quarn
