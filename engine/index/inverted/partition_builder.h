// The in-memory pieces a full-text partition is assembled from while it is
// built: chunked value lists, per-document position recorders, posting lists,
// the token dictionary and the document table.
//
// Thread safety: plain data, one writer at a time; a `TokenSet` in its map
// form may be read from many threads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/index/inverted/token_map.h"
#include "lib/arrow/record_batch.h"
#include "lib/arrow/type.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// A growable list of u32 whose values never move once pushed: chunks of
// doubling capacity (1, 2, 4, ...) up to `chunk_limit` (0: no limit).
class ChunkList {
 public:
  explicit ChunkList(uint16_t chunk_limit) : chunk_limit_(chunk_limit) {}

  void Push(uint32_t value);
  uint64_t len() const { return length_; }
  // The last value pushed. REQUIRES: len() > 0.
  uint32_t Last() const { return chunks_.back().values[chunks_.back().size - 1]; }
  uint64_t chunk_count() const { return chunks_.size(); }
  // The capacity of every chunk, first to last.
  std::vector<uint32_t> ChunkCapacities() const;
  // The values in push order.
  std::vector<uint32_t> ToVector() const;
  template <typename F>
  void ForEach(F&& f) const {
    for (const Chunk& c : chunks_) {
      for (uint32_t i = 0; i < c.size; ++i) f(c.values[i]);
    }
  }

 private:
  struct Chunk {
    std::unique_ptr<uint32_t[]> values;
    uint32_t capacity = 0;
    uint32_t size = 0;
  };
  std::list<Chunk> chunks_;
  uint64_t length_ = 0;
  uint16_t chunk_limit_;
};

// What one document contributes to one token's posting list: its positions,
// or only a count.
class PositionRecorder {
 public:
  static PositionRecorder Positions() { return PositionRecorder(false, 0); }
  static PositionRecorder Count(uint32_t count) { return PositionRecorder(true, count); }

  void Push(uint32_t position);
  uint32_t len() const;
  // The positions in push order; [0] for a count, whatever the count.
  std::vector<uint32_t> IntoPositions() &&;

 private:
  static constexpr size_t kInline = 4;
  PositionRecorder(bool is_count, uint32_t count) : is_count_(is_count), count_(count) {}
  bool is_count_;
  uint32_t count_;  // the count, or the number of positions held
  std::array<uint32_t, kInline> inline_{};
  std::vector<uint32_t> spilled_;  // all positions once there are more than kInline
};

// The postings of one token in one partition, in ascending document order.
class PostingListBuilder {
 public:
  static constexpr uint16_t kChunkLimit = 128;

  explicit PostingListBuilder(bool with_position);

  // REQUIRES: `doc_id` above every doc id added before.
  void Add(uint32_t doc_id, PositionRecorder recorder);
  // Bytes of values held: 4 x (doc ids + frequencies [+ positions + offsets]).
  uint64_t Size() const;
  uint64_t len() const { return doc_ids_.len(); }
  bool has_positions() const { return has_positions_; }

  const ChunkList& doc_ids() const { return doc_ids_; }
  const ChunkList& frequencies() const { return frequencies_; }
  // Flat positions; those of posting i are [offsets[i], offsets[i+1]).
  const std::vector<uint32_t>& positions() const { return positions_; }
  const std::vector<uint32_t>& position_offsets() const { return position_offsets_; }

 private:
  bool has_positions_;
  ChunkList doc_ids_;
  ChunkList frequencies_;
  std::vector<uint32_t> positions_;
  std::vector<uint32_t> position_offsets_;
};

// The stored form of a partition's token file, one per index.
enum class TokenSetFormat { kArrow, kFst };
// "arrow" or "fst".
const char* TokenSetFormatName(TokenSetFormat format);

// The token dictionary of one partition: a hash map while the partition is
// built, a token map once loaded.
class TokenSet {
 public:
  TokenSet() = default;
  // The loaded form.
  static TokenSet FromTokenMap(TokenMap map, uint32_t next_id, uint64_t total_length);

  // The id of `text`, handing out the next id to a new text. An `Internal`
  // error on a loaded set, which takes no new tokens.
  Result<uint32_t> Add(std::string text);
  // The id of `text`, or nothing. An `Index` error when a loaded set's map is
  // damaged along the key.
  Result<std::optional<uint32_t>> Get(std::string_view text) const;
  uint64_t len() const;
  bool is_map_form() const { return map_.has_value(); }
  // The token map of a loaded set, or null while the set is a hash map.
  const TokenMap* token_map() const { return map_.has_value() ? &*map_ : nullptr; }
  uint32_t next_id() const { return next_id_; }
  uint64_t total_length() const { return total_length_; }

  // The tokens and ids in ascending byte order of the text.
  Result<std::vector<std::pair<std::string, uint32_t>>> SortedEntries() const;
  // The serialised token map of the set: a hash-form set's tokens inserted in
  // ascending byte order, or a loaded set's existing bytes. An `Index` error
  // "failed to insert token {}: {}" when the map refuses a token.
  Result<std::string> ToTokenMapBytes() const;
  // The single batch of the partition's token file: for `kArrow` the rows
  // (`_token` Utf8, `_token_id` UInt32) in ascending byte order of the text;
  // for `kFst` one row (`_token_fst_bytes` LargeBinary, `_token_next_id`
  // UInt32, `_token_total_length` UInt64).
  Result<arrow::RecordBatchPtr> ToBatch(TokenSetFormat format) const;

 private:
  // Looks texts up without copying them.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>()(text);
    }
  };
  std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> tokens_;
  std::optional<TokenMap> map_;
  uint32_t next_id_ = 0;
  uint64_t total_length_ = 0;
};

// The documents of one partition: document id i is entry i.
struct DocSet {
  using InverseMap = std::vector<std::pair<uint64_t, uint32_t>>;

  std::vector<uint64_t> row_ids;
  std::vector<uint32_t> num_tokens;
  uint64_t total_tokens = 0;

  void Append(uint64_t row_id, uint32_t tokens) {
    row_ids.push_back(row_id);
    num_tokens.push_back(tokens);
    total_tokens += tokens;
    inverse_.reset();
  }
  size_t len() const { return row_ids.size(); }
  // (row id, document id) ascending by row id for a loaded partition, empty
  // while one is built. Built from `row_ids` on first call, because most
  // searches never look a row up and sorting a large partition's rows costs
  // more than the rest of its load; safe to call from many threads.
  // REQUIRES: `row_ids` is changed only through `Append` (which makes the set
  // one being built again) once `BuildInverseOnFirstUse` is called.
  const InverseMap& inv() const;
  // Marks a loaded set, whose inverse map `inv()` then provides.
  void BuildInverseOnFirstUse();
  // Bytes held by the inverse map, 0 while it is not built.
  size_t InverseBytes() const;
  // The single batch of the partition's document file: `_rowid` UInt64 and
  // `_num_tokens` UInt32, row i for document i.
  Result<arrow::RecordBatchPtr> ToBatch() const;

 private:
  struct LazyInverse {
    std::once_flag built;
    InverseMap entries;
  };
  // Shared by copies, which hold the same rows.
  std::shared_ptr<LazyInverse> inverse_;
};

// The schema of a partition's posting-file batches: `_posting` (list of large
// binary), `_max_score` (float32), `_length` (uint32) and, with positions,
// `_position` (list of list of large binary); no metadata. Built once.
const arrow::SchemaPtr& InvertedListSchema(bool with_position);

// Builds a loaded token set from a token batch of the text form (`_token`
// Utf8 in strictly ascending order, `_token_id` UInt32). `Index` errors:
// "found null token in token set", "failed to insert token {}: {}", and for a
// batch without those columns or types.
Result<TokenSet> BuildFstTokenSet(const arrow::RecordBatch& batch);

}  // namespace vantri::quarn
