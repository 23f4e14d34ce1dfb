#include "engine/index/inverted/partition_builder.h"

#include <algorithm>

#include "engine/core/error.h"
#include "lib/arrow/array.h"
#include "lib/arrow/builder.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace partition_builder_detail {

// Runs of ascending entries beyond which `SortByRowId` sorts in general.
constexpr size_t kMaxMergedRuns = 64;

// Sorts (row id, position) entries. A docs file built over several fragments
// holds a few ascending runs one after another; merging them is linear per
// level, where a general sort of such input degrades towards heap sort. Both
// give the same order, the entries being distinct.
void SortByRowId(std::vector<std::pair<uint64_t, uint32_t>>* entries) {
  auto begin = entries->begin();
  std::vector<size_t> bounds{0};
  for (size_t i = 1; i < entries->size(); ++i) {
    if ((*entries)[i] < (*entries)[i - 1]) {
      bounds.push_back(i);
      if (bounds.size() > kMaxMergedRuns) {
        std::sort(begin, entries->end());
        return;
      }
    }
  }
  bounds.push_back(entries->size());
  while (bounds.size() > 2) {
    std::vector<size_t> merged;
    size_t k = 0;
    for (; k + 2 < bounds.size(); k += 2) {
      std::inplace_merge(begin + static_cast<ptrdiff_t>(bounds[k]),
                         begin + static_cast<ptrdiff_t>(bounds[k + 1]),
                         begin + static_cast<ptrdiff_t>(bounds[k + 2]));
      merged.push_back(bounds[k]);
    }
    for (; k < bounds.size(); ++k) merged.push_back(bounds[k]);
    bounds.swap(merged);
  }
}

}  // namespace partition_builder_detail

void ChunkList::Push(uint32_t value) {
  if (chunks_.empty() || chunks_.back().size == chunks_.back().capacity) {
    uint32_t capacity = 1;
    if (!chunks_.empty()) {
      capacity = chunks_.back().capacity * 2;
      if (chunk_limit_ != 0) capacity = std::min<uint32_t>(capacity, chunk_limit_);
    }
    Chunk chunk;
    chunk.values = std::make_unique<uint32_t[]>(capacity);
    chunk.capacity = capacity;
    chunks_.push_back(std::move(chunk));
  }
  Chunk& last = chunks_.back();
  last.values[last.size++] = value;
  ++length_;
}

std::vector<uint32_t> ChunkList::ChunkCapacities() const {
  std::vector<uint32_t> out;
  for (const Chunk& c : chunks_) out.push_back(c.capacity);
  return out;
}

std::vector<uint32_t> ChunkList::ToVector() const {
  std::vector<uint32_t> out;
  out.reserve(length_);
  ForEach([&out](uint32_t v) { out.push_back(v); });
  return out;
}

void PositionRecorder::Push(uint32_t position) {
  if (is_count_) {
    ++count_;
    return;
  }
  if (count_ < kInline) {
    inline_[count_] = position;
  } else {
    if (count_ == kInline) spilled_.assign(inline_.begin(), inline_.end());
    spilled_.push_back(position);
  }
  ++count_;
}

uint32_t PositionRecorder::len() const { return count_; }

std::vector<uint32_t> PositionRecorder::IntoPositions() && {
  if (is_count_) return {0};
  if (count_ > kInline) return std::move(spilled_);
  return std::vector<uint32_t>(inline_.begin(), inline_.begin() + count_);
}

PostingListBuilder::PostingListBuilder(bool with_position)
    : has_positions_(with_position), doc_ids_(kChunkLimit), frequencies_(kChunkLimit) {
  if (has_positions_) position_offsets_.push_back(0);
}

void PostingListBuilder::Add(uint32_t doc_id, PositionRecorder recorder) {
  doc_ids_.Push(doc_id);
  frequencies_.Push(recorder.len());
  if (!has_positions_) return;
  std::vector<uint32_t> positions = std::move(recorder).IntoPositions();
  positions_.insert(positions_.end(), positions.begin(), positions.end());
  position_offsets_.push_back(static_cast<uint32_t>(positions_.size()));
}

uint64_t PostingListBuilder::Size() const {
  uint64_t size = 4 * (doc_ids_.len() + frequencies_.len());
  if (has_positions_) size += 4 * (positions_.size() + position_offsets_.size());
  return size;
}

TokenSet TokenSet::FromTokenMap(TokenMap map, uint32_t next_id, uint64_t total_length) {
  TokenSet set;
  set.map_ = std::move(map);
  set.next_id_ = next_id;
  set.total_length_ = total_length;
  return set;
}

Result<uint32_t> TokenSet::Add(std::string text) {
  if (map_) {
    return Error::Internal(
        "internal error: entered unreachable code: tokens must be HashMap while indexing");
  }
  const uint32_t candidate = next_id_;
  const size_t length = text.size();
  auto [it, inserted] = tokens_.try_emplace(std::move(text), candidate);
  if (inserted) {
    ++next_id_;
    total_length_ += length;
  }
  return it->second;
}

Result<std::optional<uint32_t>> TokenSet::Get(std::string_view text) const {
  if (map_) {
    ASSIGN_OR_RETURN(std::optional<uint64_t> v, map_->Get(text));
    if (!v) return std::optional<uint32_t>();
    return std::optional<uint32_t>(static_cast<uint32_t>(*v));
  }
  auto it = tokens_.find(text);
  if (it == tokens_.end()) return std::optional<uint32_t>();
  return std::optional<uint32_t>(it->second);
}

uint64_t TokenSet::len() const { return map_ ? map_->len() : tokens_.size(); }

Result<std::vector<std::pair<std::string, uint32_t>>> TokenSet::SortedEntries() const {
  std::vector<std::pair<std::string, uint32_t>> out;
  if (map_) {
    TokenMap::Iterator it = map_->Range();
    while (true) {
      ASSIGN_OR_RETURN(std::optional<TokenMapEntry> e, it.Next());
      if (!e) break;
      out.emplace_back(std::move(e->key), static_cast<uint32_t>(e->value));
    }
    return out;
  }
  out.assign(tokens_.begin(), tokens_.end());
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::string> TokenSet::ToTokenMapBytes() const {
  if (map_) return map_->bytes();
  ASSIGN_OR_RETURN(auto entries, SortedEntries());
  TokenMapBuilder builder;
  for (const auto& [text, id] : entries) {
    Status st = builder.Insert(text, id);
    if (!st.ok()) {
      const Error* e = AsQuarnError(st);
      return Error::Index(StrFormat("failed to insert token {}: {}", text,
                                    e != nullptr ? e->text() : st.message()));
    }
  }
  return builder.Finish();
}

const char* TokenSetFormatName(TokenSetFormat format) {
  return format == TokenSetFormat::kArrow ? "arrow" : "fst";
}

Result<arrow::RecordBatchPtr> TokenSet::ToBatch(TokenSetFormat format) const {
  if (format == TokenSetFormat::kFst) {
    ASSIGN_OR_RETURN(std::string bytes, ToTokenMapBytes());
    arrow::VarBinaryBuilder<int64_t> fst(arrow::LargeBinary());
    fst.Append(bytes);
    arrow::NumericBuilder<uint32_t> next(arrow::UInt32());
    next.Append(next_id_);
    arrow::NumericBuilder<uint64_t> total(arrow::UInt64());
    total.Append(total_length_);
    ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr a, fst.Finish(), FromArrowError);
    ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr b, next.Finish(), FromArrowError);
    ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr c, total.Finish(), FromArrowError);
    static const arrow::SchemaPtr schema =
        arrow::MakeSchema({arrow::MakeField("_token_fst_bytes", arrow::LargeBinary(), false),
                           arrow::MakeField("_token_next_id", arrow::UInt32(), false),
                           arrow::MakeField("_token_total_length", arrow::UInt64(), false)});
    ASSIGN_OR_RETURN_WITH(arrow::RecordBatchPtr batch, arrow::RecordBatch::Make(schema, {a, b, c}),
                          FromArrowError);
    return batch;
  }
  ASSIGN_OR_RETURN(auto entries, SortedEntries());
  arrow::StringBuilder texts(arrow::Utf8());
  arrow::NumericBuilder<uint32_t> ids(arrow::UInt32());
  for (const auto& [text, id] : entries) {
    texts.Append(text);
    ids.Append(id);
  }
  ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr a, texts.Finish(), FromArrowError);
  ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr b, ids.Finish(), FromArrowError);
  static const arrow::SchemaPtr schema =
      arrow::MakeSchema({arrow::MakeField("_token", arrow::Utf8(), false),
                         arrow::MakeField("_token_id", arrow::UInt32(), false)});
  ASSIGN_OR_RETURN_WITH(arrow::RecordBatchPtr batch, arrow::RecordBatch::Make(schema, {a, b}),
                        FromArrowError);
  return batch;
}

const DocSet::InverseMap& DocSet::inv() const {
  static const InverseMap kNone;
  if (inverse_ == nullptr) return kNone;
  std::call_once(inverse_->built, [this] {
    InverseMap& entries = inverse_->entries;
    entries.reserve(row_ids.size());
    for (size_t i = 0; i < row_ids.size(); ++i) {
      entries.emplace_back(row_ids[i], static_cast<uint32_t>(i));
    }
    if (!std::is_sorted(row_ids.begin(), row_ids.end())) {
      partition_builder_detail::SortByRowId(&entries);
    }
  });
  return inverse_->entries;
}

void DocSet::BuildInverseOnFirstUse() { inverse_ = std::make_shared<LazyInverse>(); }

size_t DocSet::InverseBytes() const {
  if (inverse_ == nullptr) return 0;
  return inverse_->entries.capacity() * sizeof(InverseMap::value_type);
}

Result<arrow::RecordBatchPtr> DocSet::ToBatch() const {
  arrow::NumericBuilder<uint64_t> rows(arrow::UInt64());
  rows.AppendValues(row_ids.data(), static_cast<int64_t>(row_ids.size()));
  arrow::NumericBuilder<uint32_t> counts(arrow::UInt32());
  counts.AppendValues(num_tokens.data(), static_cast<int64_t>(num_tokens.size()));
  ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr a, rows.Finish(), FromArrowError);
  ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr b, counts.Finish(), FromArrowError);
  static const arrow::SchemaPtr schema =
      arrow::MakeSchema({arrow::MakeField("_rowid", arrow::UInt64(), false),
                         arrow::MakeField("_num_tokens", arrow::UInt32(), false)});
  ASSIGN_OR_RETURN_WITH(arrow::RecordBatchPtr batch, arrow::RecordBatch::Make(schema, {a, b}),
                        FromArrowError);
  return batch;
}

const arrow::SchemaPtr& InvertedListSchema(bool with_position) {
  static const std::array<arrow::SchemaPtr, 2> schemas = [] {
    auto item = [] { return arrow::MakeField("item", arrow::LargeBinary(), true); };
    arrow::FieldVector base = {
        arrow::MakeField("_posting", arrow::List(item()), false),
        arrow::MakeField("_max_score", arrow::Float32(), false),
        arrow::MakeField("_length", arrow::UInt32(), false),
    };
    arrow::FieldVector with = base;
    with.push_back(arrow::MakeField(
        "_position", arrow::List(arrow::MakeField("item", arrow::List(item()), true)), false));
    return std::array<arrow::SchemaPtr, 2>{arrow::MakeSchema(base), arrow::MakeSchema(with)};
  }();
  return schemas[with_position ? 1 : 0];
}

Result<TokenSet> BuildFstTokenSet(const arrow::RecordBatch& batch) {
  arrow::ArrayPtr tokens = batch.GetColumnByName("_token");
  arrow::ArrayPtr ids = batch.GetColumnByName("_token_id");
  if (tokens == nullptr || ids == nullptr) {
    return Error::Index("token batch lacks the _token or _token_id column");
  }
  if (tokens->type_id() != arrow::Type::kUtf8 || ids->type_id() != arrow::Type::kUInt32) {
    return Error::Index(
        StrFormat("token batch has column types {} and {}, expected Utf8 and UInt32",
                  tokens->type()->ToString(), ids->type()->ToString()));
  }
  arrow::VarBinaryView<int32_t> texts(*tokens);
  arrow::PrimitiveView<uint32_t> values(*ids);
  const int64_t rows = std::min(texts.length(), values.length());
  TokenMapBuilder builder;
  uint32_t next_id = 0;
  uint64_t total_length = 0;
  for (int64_t i = 0; i < rows; ++i) {
    if (texts.IsNull(i)) return Error::Index("found null token in token set");
    const uint32_t id = values.Value(i);
    next_id = std::max(next_id, id + 1);  // 32-bit arithmetic, as stored
    std::string_view text = texts.Value(i);
    Status st = builder.Insert(text, id);
    if (!st.ok()) {
      const Error* e = AsQuarnError(st);
      return Error::Index(StrFormat("failed to insert token {}: {}", text,
                                    e != nullptr ? e->text() : st.message()));
    }
    total_length += text.size();
  }
  ASSIGN_OR_RETURN(TokenMap map, TokenMap::Open(builder.Finish()));
  return TokenSet::FromTokenMap(std::move(map), next_id, total_length);
}

}  // namespace vantri::quarn
