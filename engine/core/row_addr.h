// Sets of row addresses across fragments (`RowAddrTreeMap`), and row filters
// built from them (`RowAddrMask`).
//
// A row address is fragment id × 2^32 + row offset. A tree map holds, per
// fragment, either the whole fragment (row count unknown) or a bitmap of
// offsets. The byte form (stored in scalar index files) is little-endian:
//   u32 N; N × { u32 fragment id; u32 B; B bytes of portable Roaring bitmap }
// with B = 0 for a whole fragment.
//
// Thread safety: plain values; const methods may run concurrently.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/core/bitmap.h"
#include "engine/core/deep_size.h"
#include "lib/base/status.h"

namespace vantri::quarn {

inline constexpr uint64_t RowAddress(uint32_t fragment_id, uint32_t offset) {
  return (uint64_t{fragment_id} << 32) | offset;
}
inline constexpr uint32_t RowAddrFragment(uint64_t addr) {
  return static_cast<uint32_t>(addr >> 32);
}
inline constexpr uint32_t RowAddrOffset(uint64_t addr) { return static_cast<uint32_t>(addr); }

// The selection of one fragment: whole, or a bitmap of offsets.
struct WholeFragment {
  bool operator==(const WholeFragment&) const = default;
};
using RowAddrSelection = std::variant<WholeFragment, Bitmap>;

class RowAddrTreeMapIter;

class RowAddrTreeMap {
 public:
  RowAddrTreeMap() = default;

  // Adds one row; true when it was not selected before. A fragment selected
  // whole is left unchanged (false).
  bool Insert(uint64_t row_addr);
  // Replaces the fragment's entry.
  void InsertFragment(uint32_t fragment_id, RowAddrSelection selection);
  void InsertFullFragment(uint32_t fragment_id);

  // The rows of [start, end).
  static RowAddrTreeMap FromRange(uint64_t start, uint64_t end);
  static RowAddrTreeMap FromFragmentBitmaps(const std::map<uint32_t, Bitmap>& bitmaps);
  // Builds from ascending addresses. An offset not above the previous offset
  // of the same fragment fails with Internal at `location`.
  static Result<RowAddrTreeMap> FromSortedIter(const std::vector<uint64_t>& addrs,
                                               SourceLocation location = SourceLocation::Current());

  void UnionWith(const RowAddrTreeMap& other);
  void IntersectWith(const RowAddrTreeMap& other);
  void DifferenceWith(const RowAddrTreeMap& other);

  bool Contains(uint64_t row_addr) const;
  bool IsEmpty() const { return fragments_.empty(); }
  // Selected rows, or nullopt when any fragment is selected whole.
  std::optional<uint64_t> Len() const;
  // Ascending iterator over every selected row, or nullopt when any fragment
  // is selected whole.
  std::optional<RowAddrTreeMapIter> RowAddrs() const;

  const std::map<uint32_t, RowAddrSelection>& fragments() const { return fragments_; }

  size_t SerializedSize() const;
  // Writes the byte form into `buffer` of `size` bytes. A buffer that is too
  // small fails with IO ("failed to write whole buffer"), keeping what fitted.
  Status SerializeInto(uint8_t* buffer, size_t size) const;
  std::string Serialize() const;
  // Reads a byte form; bytes after the last entry are ignored. Malformed input
  // fails with IO carrying the reader's description.
  static Result<RowAddrTreeMap> Deserialize(std::string_view bytes);

  // The 64-bit treemap form: u64 count of fragments, then per fragment in
  // ascending id its u32 id and its offsets as a portable bitmap (an empty
  // map is eight zero bytes). It cannot say "whole fragment": InvalidInput
  // for a map that selects one.
  Result<std::string> SerializeTreemap() const;
  // Reads the treemap form; the bitmaps must follow each other in ascending
  // id and end exactly with the bytes. Anything else is an IO error.
  static Result<RowAddrTreeMap> DeserializeTreemap(std::string_view bytes);

  bool operator==(const RowAddrTreeMap& other) const { return fragments_ == other.fragments_; }

  // Cache weight: a fixed part per fragment entry, plus the portable size of
  // each partly selected fragment's bitmap.
  uint64_t DeepSizeOfChildren(DeepSizeContext& context) const;

 private:
  std::map<uint32_t, RowAddrSelection> fragments_;
};

// Ascending iterator over the rows of a tree map without whole fragments.
// REQUIRES: the map outlives the iterator and is not changed meanwhile.
class RowAddrTreeMapIter {
 public:
  explicit RowAddrTreeMapIter(const RowAddrTreeMap& map);
  std::optional<uint64_t> Next();
  // Skips up to `n` rows.
  void Skip(uint64_t n);
  // Lower bound: rows left in the bitmap already opened; the upper bound is
  // known only once no unopened fragment is left.
  std::pair<uint64_t, std::optional<uint64_t>> SizeHint() const;

 private:
  bool OpenNext();
  const RowAddrTreeMap* map_;
  std::map<uint32_t, RowAddrSelection>::const_iterator next_fragment_;
  uint32_t current_fragment_ = 0;
  std::optional<Bitmap::Iterator> current_;
};

// A row filter: keep exactly the rows of the map (allow list), or drop them
// (block list).
class RowAddrMask {
 public:
  enum class Kind { kAllowList, kBlockList };

  static RowAddrMask AllowList(RowAddrTreeMap map) {
    return RowAddrMask(Kind::kAllowList, std::move(map));
  }
  static RowAddrMask BlockList(RowAddrTreeMap map) {
    return RowAddrMask(Kind::kBlockList, std::move(map));
  }
  // Selects every row.
  static RowAddrMask AllRows() { return BlockList(RowAddrTreeMap()); }

  Kind kind() const { return kind_; }
  const RowAddrTreeMap& map() const { return map_; }

  bool Selected(uint64_t row_addr) const;
  // Additionally drops the rows of `blocked`.
  RowAddrMask AlsoBlock(RowAddrTreeMap blocked) &&;
  // Selects the rows both masks select.
  RowAddrMask And(const RowAddrMask& other) const;

  // The two byte forms a mask travels as: (block list, allow list), the one
  // the mask does not have absent.
  std::pair<std::optional<std::string>, std::optional<std::string>> ToByteForms() const;
  uint64_t DeepSizeOfChildren(DeepSizeContext& context) const {
    return map_.DeepSizeOfChildren(context);
  }

  static Result<RowAddrMask> FromByteForms(const std::optional<std::string_view>& block,
                                           const std::optional<std::string_view>& allow);

 private:
  RowAddrMask(Kind kind, RowAddrTreeMap map) : kind_(kind), map_(std::move(map)) {}
  Kind kind_;
  RowAddrTreeMap map_;
};

}  // namespace vantri::quarn
