// `Bitmap`: a compressed set of unsigned 32-bit values (Roaring), with the
// portable Roaring byte form that our index files and deletion files store.
//
// The byte form is written by our own serialiser so that its layout is fixed:
// never run containers; a container of more than 4,096 values is a bitmap
// container, any other an array container. The reader accepts both cookies of
// the portable format (with and without run containers) and refuses malformed
// input with an error, never a crash.
//
// Thread safety: const methods may run concurrently; mutation needs exclusive
// access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/status.h"

struct roaring_bitmap_s;

namespace vantri::quarn {

class Bitmap {
 public:
  Bitmap();
  ~Bitmap();
  Bitmap(const Bitmap& other);
  Bitmap& operator=(const Bitmap& other);
  Bitmap(Bitmap&& other) noexcept;
  Bitmap& operator=(Bitmap&& other) noexcept;

  static Bitmap Of(std::initializer_list<uint32_t> values);
  static Bitmap FromValues(const std::vector<uint32_t>& values);
  // Every value of [start, end); empty when end <= start.
  static Bitmap FromRange(uint64_t start, uint64_t end);

  // Adds `value`; true when it was not there before.
  bool Add(uint32_t value);
  // Adds every value of [start, end) (end up to 2^32).
  void AddRange(uint64_t start, uint64_t end);
  bool Remove(uint32_t value);
  void Clear();

  bool Contains(uint32_t value) const;
  // True when every value of [start, end) is present; true for an empty range.
  bool ContainsRange(uint64_t start, uint64_t end) const;
  uint64_t Cardinality() const;
  bool IsEmpty() const;
  // Number of values <= `value`.
  uint64_t Rank(uint32_t value) const;
  // REQUIRES: !IsEmpty().
  uint32_t Minimum() const;
  uint32_t Maximum() const;

  void UnionWith(const Bitmap& other);
  void IntersectWith(const Bitmap& other);
  void DifferenceWith(const Bitmap& other);

  bool operator==(const Bitmap& other) const;

  // All values, ascending.
  std::vector<uint32_t> ToVector() const;

  // Per container: its key (high 16 bits) and cardinality, ascending by key.
  struct ContainerInfo {
    uint16_t key;
    uint32_t cardinality;
  };
  std::vector<ContainerInfo> Containers() const;

  // Byte length of the portable form: 8 + per container 8 + (2 × cardinality
  // for an array container, or 8,192 for a bitmap container).
  size_t PortableSerializedSize() const;
  // Appends the portable form to `out`.
  void SerializePortable(std::string* out) const;
  // Reads one portable bitmap from the front of `bytes`; `*consumed` receives
  // the bytes it used. Errors are TextErrors with the reader's description.
  static Result<Bitmap> DeserializePortable(std::string_view bytes, size_t* consumed);

  // Ascending iteration in chunks, without materialising the whole set.
  class Iterator {
   public:
    explicit Iterator(const Bitmap& bitmap);
    ~Iterator();
    Iterator(Iterator&&) noexcept;
    Iterator& operator=(Iterator&&) noexcept;
    Iterator(const Iterator&) = delete;
    Iterator& operator=(const Iterator&) = delete;
    // Next value, or false at the end.
    bool Next(uint32_t* value);
    // Values not yet returned.
    uint64_t Remaining() const { return remaining_; }
    // Skips up to `n` values.
    void Skip(uint64_t n);

   private:
    void Refill();
    struct State;
    std::unique_ptr<State> state_;
    std::vector<uint32_t> buffer_;
    size_t pos_ = 0;
    uint64_t remaining_ = 0;
  };

  // The raw bitmap, for engine code that calls the library directly.
  roaring_bitmap_s* raw() { return rb_; }
  const roaring_bitmap_s* raw() const { return rb_; }

 private:
  explicit Bitmap(roaring_bitmap_s* rb) : rb_(rb) {}
  roaring_bitmap_s* rb_;
};

// Tag values of the portable form.
inline constexpr uint32_t kRoaringCookieNoRuns = 12346;
inline constexpr uint32_t kRoaringCookieRuns = 12347;
inline constexpr uint32_t kRoaringArrayContainerMax = 4096;

}  // namespace vantri::quarn
