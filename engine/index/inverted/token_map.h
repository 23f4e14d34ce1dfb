// The token map: an immutable, serialised minimal acyclic transducer from key
// bytes to unsigned 64-bit values, the stored form of a full-text partition's
// token dictionary. docs/formats/token-map.md describes the bytes.
//
// `TokenMapBuilder` takes keys in strictly ascending byte order and produces the
// bytes; `TokenMap` opens such bytes (from disk: hostile) and answers exact
// lookups and ordered iteration over a key range. Every read of a node is bounds
// checked, so damaged bytes give an `Index` error, never a read out of range.
//
// Thread safety: a `TokenMap` is immutable and may be read from many threads;
// a builder or an iterator is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/status.h"

namespace vantri::quarn {

namespace token_map_detail {
class Reader;
}  // namespace token_map_detail

// Builds the bytes of a token map from keys in ascending order.
class TokenMapBuilder {
 public:
  TokenMapBuilder();
  ~TokenMapBuilder();
  TokenMapBuilder(TokenMapBuilder&&) noexcept;
  TokenMapBuilder& operator=(TokenMapBuilder&&) noexcept;

  // Adds `key` with `value`. Fails with an `Index` error when `key` equals the
  // previous key (duplicate) or sorts below it (out of order); the builder is
  // then unchanged and may take further keys.
  Status Insert(std::string_view key, uint64_t value);

  // Number of keys inserted so far.
  uint64_t len() const;

  // Writes the remaining nodes and the footer and returns the map's bytes.
  // The builder is empty afterwards.
  std::string Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A key and its value, as yielded by iteration.
struct TokenMapEntry {
  std::string key;
  uint64_t value = 0;
};

// A read-only view of serialised token map bytes, which it owns.
class TokenMap {
 public:
  // Accepts `bytes` when they are at least 36 bytes long, carry format version
  // 1, 2 or 3, a root address within the nodes (0 only for the 36-byte map of
  // the empty key alone) and, for version 3, a matching checksum. Anything else
  // is an `Index` error naming the fault.
  static Result<TokenMap> Open(std::string bytes);

  // The map of no keys.
  static TokenMap Empty();

  // The value of `key`, or nothing when absent. An `Index` error when the nodes
  // on the key's path are damaged.
  Result<std::optional<uint64_t>> Get(std::string_view key) const;

  // Number of keys recorded in the footer.
  uint64_t len() const { return num_keys_; }
  const std::string& bytes() const { return bytes_; }
  uint64_t version() const { return version_; }

  // Ordered iteration over the keys k with lower <= k < upper (an absent bound
  // is open). REQUIRES: the map outlives the iterator.
  class Iterator {
   public:
    // The next entry in ascending key order, nothing at the end, or an
    // `Index` error when a damaged node is met (the iterator then stays ended).
    Result<std::optional<TokenMapEntry>> Next();

   private:
    friend class TokenMap;
    friend class token_map_detail::Reader;
    struct Frame {
      uint64_t addr;
      uint32_t next;  // index of the next transition to follow
      uint64_t output;
      size_t key_len;
    };
    const TokenMap* map_ = nullptr;
    std::vector<Frame> stack_;
    std::string key_;
    std::optional<std::string> upper_;
    // An entry found while seeking the lower bound, yielded first.
    std::optional<TokenMapEntry> pending_;
    bool done_ = false;
    Status deferred_;
  };
  Iterator Range(std::optional<std::string_view> lower = std::nullopt,
                 std::optional<std::string_view> upper = std::nullopt) const;
  // The keys that start with `prefix`.
  Iterator Prefix(std::string_view prefix) const;

 private:
  friend class token_map_detail::Reader;
  TokenMap() = default;
  std::string bytes_;
  uint64_t version_ = 3;
  uint64_t num_keys_ = 0;
  uint64_t root_ = 0;
  uint64_t nodes_end_ = 0;  // first byte past the last node
};

namespace token_map_internal {
// The masked CRC-32C the footer stores for `bytes`.
uint32_t MaskedCrc32c(std::string_view bytes);
// The common-input index (1..63) of `byte`, 0 when it has none.
uint8_t CommonIndex(uint8_t byte);
}  // namespace token_map_internal

}  // namespace vantri::quarn
