#include "engine/core/bitmap.h"

#include <roaring/roaring.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "engine/core/error.h"

namespace vantri::quarn {

namespace bitmap_detail {

constexpr size_t kBitmapContainerBytes = 8192;
constexpr size_t kReadChunk = 1024;

roaring_bitmap_t* Checked(roaring_bitmap_t* rb) {
  // The library returns null only when it cannot allocate; like every other
  // allocation failure, that ends the process.
  if (rb == nullptr) std::abort();
  return rb;
}

void PutU16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>(v >> 8));
}
void PutU32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Bounds-checked little-endian reader over one input.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool Has(size_t n) const { return bytes_.size() - pos_ >= n; }
  size_t pos() const { return pos_; }
  uint16_t U16() {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes_.data() + pos_);
    pos_ += 2;
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
  }
  uint32_t U32() {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes_.data() + pos_);
    pos_ += 4;
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  }
  uint64_t U64() {
    uint64_t lo = U32();
    uint64_t hi = U32();
    return lo | (hi << 32);
  }
  void Skip(size_t n) { pos_ += n; }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

Status ShortRead() { return TextError::Box("failed to fill whole buffer"); }

}  // namespace bitmap_detail

using bitmap_detail::Checked;

Bitmap::Bitmap() : rb_(Checked(roaring_bitmap_create())) {}
Bitmap::~Bitmap() {
  if (rb_ != nullptr) roaring_bitmap_free(rb_);
}
Bitmap::Bitmap(const Bitmap& other) : rb_(Checked(roaring_bitmap_copy(other.rb_))) {}
Bitmap& Bitmap::operator=(const Bitmap& other) {
  if (this != &other) {
    roaring_bitmap_t* copy = Checked(roaring_bitmap_copy(other.rb_));
    roaring_bitmap_free(rb_);
    rb_ = copy;
  }
  return *this;
}
// A moved-from bitmap is left empty and usable.
Bitmap::Bitmap(Bitmap&& other) noexcept : rb_(other.rb_) {
  other.rb_ = Checked(roaring_bitmap_create());
}
Bitmap& Bitmap::operator=(Bitmap&& other) noexcept {
  if (this != &other) std::swap(rb_, other.rb_);
  return *this;
}

Bitmap Bitmap::Of(std::initializer_list<uint32_t> values) {
  Bitmap b;
  for (uint32_t v : values) b.Add(v);
  return b;
}
Bitmap Bitmap::FromValues(const std::vector<uint32_t>& values) {
  Bitmap b;
  if (!values.empty()) roaring_bitmap_add_many(b.rb_, values.size(), values.data());
  return b;
}
Bitmap Bitmap::FromRange(uint64_t start, uint64_t end) {
  Bitmap b;
  b.AddRange(start, end);
  return b;
}

bool Bitmap::Add(uint32_t value) { return roaring_bitmap_add_checked(rb_, value); }
void Bitmap::AddRange(uint64_t start, uint64_t end) {
  end = std::min<uint64_t>(end, uint64_t{1} << 32);
  if (end <= start) return;
  roaring_bitmap_add_range_closed(rb_, static_cast<uint32_t>(start),
                                  static_cast<uint32_t>(end - 1));
}
bool Bitmap::Remove(uint32_t value) { return roaring_bitmap_remove_checked(rb_, value); }
void Bitmap::Clear() { roaring_bitmap_clear(rb_); }
bool Bitmap::Contains(uint32_t value) const { return roaring_bitmap_contains(rb_, value); }
bool Bitmap::ContainsRange(uint64_t start, uint64_t end) const {
  if (end <= start) return true;
  // Counting avoids relying on the library's range test for ranges that reach 2^32.
  return roaring_bitmap_range_cardinality(rb_, start, end) == end - start;
}
uint64_t Bitmap::Cardinality() const { return roaring_bitmap_get_cardinality(rb_); }
bool Bitmap::IsEmpty() const { return roaring_bitmap_is_empty(rb_); }
uint64_t Bitmap::Rank(uint32_t value) const { return roaring_bitmap_rank(rb_, value); }
uint32_t Bitmap::Minimum() const { return roaring_bitmap_minimum(rb_); }
uint32_t Bitmap::Maximum() const { return roaring_bitmap_maximum(rb_); }
void Bitmap::UnionWith(const Bitmap& other) { roaring_bitmap_or_inplace(rb_, other.rb_); }
void Bitmap::IntersectWith(const Bitmap& other) { roaring_bitmap_and_inplace(rb_, other.rb_); }
void Bitmap::DifferenceWith(const Bitmap& other) { roaring_bitmap_andnot_inplace(rb_, other.rb_); }
bool Bitmap::operator==(const Bitmap& other) const { return roaring_bitmap_equals(rb_, other.rb_); }

std::vector<uint32_t> Bitmap::ToVector() const {
  std::vector<uint32_t> out(Cardinality());
  if (!out.empty()) roaring_bitmap_to_uint32_array(rb_, out.data());
  return out;
}

std::vector<Bitmap::ContainerInfo> Bitmap::Containers() const {
  std::vector<ContainerInfo> out;
  roaring_uint32_iterator_t it;
  roaring_init_iterator(rb_, &it);
  while (it.has_value) {
    const uint32_t key = it.current_value >> 16;
    const uint64_t lo = uint64_t{key} << 16;
    const uint64_t card = roaring_bitmap_range_cardinality(rb_, lo, lo + 65536);
    out.push_back(ContainerInfo{static_cast<uint16_t>(key), static_cast<uint32_t>(card)});
    if (key == 0xFFFF) break;
    roaring_move_uint32_iterator_equalorlarger(&it, static_cast<uint32_t>(lo + 65536));
  }
  return out;
}

size_t Bitmap::PortableSerializedSize() const {
  size_t size = 8;
  for (const ContainerInfo& c : Containers()) {
    size += 8 + (c.cardinality > kRoaringArrayContainerMax ? bitmap_detail::kBitmapContainerBytes
                                                           : 2 * size_t{c.cardinality});
  }
  return size;
}

void Bitmap::SerializePortable(std::string* out) const {
  using bitmap_detail::PutU16;
  using bitmap_detail::PutU32;
  const std::vector<ContainerInfo> containers = Containers();
  PutU32(out, kRoaringCookieNoRuns);
  PutU32(out, static_cast<uint32_t>(containers.size()));
  for (const ContainerInfo& c : containers) {
    PutU16(out, c.key);
    PutU16(out, static_cast<uint16_t>(c.cardinality - 1));
  }
  uint32_t offset = static_cast<uint32_t>(8 + 8 * containers.size());
  for (const ContainerInfo& c : containers) {
    PutU32(out, offset);
    offset += static_cast<uint32_t>(c.cardinality > kRoaringArrayContainerMax
                                        ? bitmap_detail::kBitmapContainerBytes
                                        : 2 * c.cardinality);
  }
  // Payloads, read from one ascending pass over the values.
  roaring_uint32_iterator_t it;
  roaring_init_iterator(rb_, &it);
  std::vector<uint32_t> values;
  std::vector<uint64_t> words;
  for (const ContainerInfo& c : containers) {
    values.resize(c.cardinality);
    const uint32_t got = roaring_read_uint32_iterator(&it, values.data(), c.cardinality);
    values.resize(got);
    if (c.cardinality > kRoaringArrayContainerMax) {
      words.assign(1024, 0);
      for (uint32_t v : values) words[(v & 0xFFFF) / 64] |= uint64_t{1} << (v % 64);
      for (uint64_t w : words) {
        PutU32(out, static_cast<uint32_t>(w));
        PutU32(out, static_cast<uint32_t>(w >> 32));
      }
    } else {
      for (uint32_t v : values) PutU16(out, static_cast<uint16_t>(v & 0xFFFF));
    }
  }
}

Result<Bitmap> Bitmap::DeserializePortable(std::string_view bytes, size_t* consumed) {
  using bitmap_detail::ShortRead;
  bitmap_detail::Reader r(bytes);
  if (!r.Has(4)) return ShortRead();
  const uint32_t cookie = r.U32();
  uint32_t size = 0;
  bool has_runs = false;
  std::string run_flags;
  if (cookie == kRoaringCookieNoRuns) {
    if (!r.Has(4)) return ShortRead();
    size = r.U32();
    if (size > 65536) return TextError::Box("size is greater than supported");
  } else if ((cookie & 0xFFFF) == kRoaringCookieRuns) {
    has_runs = true;
    size = (cookie >> 16) + 1;
    const size_t flag_bytes = (size + 7) / 8;
    if (!r.Has(flag_bytes)) return ShortRead();
    run_flags.assign(bytes.substr(r.pos(), flag_bytes));
    r.Skip(flag_bytes);
  } else {
    return TextError::Box("unknown cookie value");
  }
  if (!r.Has(size_t{size} * 4)) return ShortRead();
  std::vector<std::pair<uint16_t, uint32_t>> header(size);
  for (auto& [key, card] : header) {
    key = r.U16();
    card = uint32_t{r.U16()} + 1;
  }
  if (!has_runs || size >= 4) {
    if (!r.Has(size_t{size} * 4)) return ShortRead();
    r.Skip(size_t{size} * 4);
  }
  Bitmap out;
  std::vector<uint32_t> values;
  for (uint32_t i = 0; i < size; ++i) {
    const uint32_t base = uint32_t{header[i].first} << 16;
    const uint32_t card = header[i].second;
    const bool is_run = has_runs && (static_cast<uint8_t>(run_flags[i / 8]) >> (i % 8) & 1U) != 0;
    if (is_run) {
      if (!r.Has(2)) return ShortRead();
      const uint16_t runs = r.U16();
      if (!r.Has(size_t{runs} * 4)) return ShortRead();
      for (uint16_t k = 0; k < runs; ++k) {
        const uint32_t run_start = r.U16();
        const uint32_t run_len = uint32_t{r.U16()} + 1;
        if (run_start + run_len > 65536) {
          return TextError::Box("run container passes the end of its container");
        }
        out.AddRange(uint64_t{base} + run_start, uint64_t{base} + run_start + run_len);
      }
    } else if (card > kRoaringArrayContainerMax) {
      if (!r.Has(bitmap_detail::kBitmapContainerBytes)) return ShortRead();
      values.clear();
      for (uint32_t w = 0; w < 1024; ++w) {
        uint64_t word = r.U64();
        while (word != 0) {
          const int bit = std::countr_zero(word);
          values.push_back(base + w * 64 + static_cast<uint32_t>(bit));
          word &= word - 1;
        }
      }
      if (values.size() != card) {
        return TextError::Box("bitmap container cardinality does not match its header");
      }
      roaring_bitmap_add_many(out.rb_, values.size(), values.data());
    } else {
      if (!r.Has(size_t{card} * 2)) return ShortRead();
      values.clear();
      uint32_t prev = 0;
      for (uint32_t k = 0; k < card; ++k) {
        const uint32_t low = r.U16();
        if (k > 0 && low <= prev) {
          return TextError::Box("array container values are not strictly ascending");
        }
        prev = low;
        values.push_back(base + low);
      }
      roaring_bitmap_add_many(out.rb_, values.size(), values.data());
    }
  }
  if (consumed != nullptr) *consumed = r.pos();
  return out;
}

struct Bitmap::Iterator::State {
  roaring_uint32_iterator_t it;
};

Bitmap::Iterator::Iterator(const Bitmap& bitmap) : state_(std::make_unique<State>()) {
  roaring_init_iterator(bitmap.rb_, &state_->it);
  remaining_ = bitmap.Cardinality();
}
Bitmap::Iterator::~Iterator() = default;
Bitmap::Iterator::Iterator(Iterator&&) noexcept = default;
Bitmap::Iterator& Bitmap::Iterator::operator=(Iterator&&) noexcept = default;

void Bitmap::Iterator::Refill() {
  buffer_.resize(bitmap_detail::kReadChunk);
  const uint32_t got = roaring_read_uint32_iterator(&state_->it, buffer_.data(),
                                                    static_cast<uint32_t>(buffer_.size()));
  buffer_.resize(got);
  pos_ = 0;
}

bool Bitmap::Iterator::Next(uint32_t* value) {
  if (remaining_ == 0) return false;
  if (pos_ >= buffer_.size()) Refill();
  if (pos_ >= buffer_.size()) return false;
  *value = buffer_[pos_++];
  --remaining_;
  return true;
}

void Bitmap::Iterator::Skip(uint64_t n) {
  uint32_t ignored;
  while (n > 0 && remaining_ > 0) {
    const uint64_t buffered = buffer_.size() - pos_;
    if (buffered > 0) {
      const uint64_t step = std::min(n, buffered);
      pos_ += step;
      remaining_ -= step;
      n -= step;
      continue;
    }
    if (!Next(&ignored)) return;
    --n;
  }
}

}  // namespace vantri::quarn
