#include "engine/index/inverted/posting_list.h"

#include <cmath>
#include <cstdlib>

#include "engine/core/error.h"
#include "engine/index/inverted/posting_codec.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"

namespace vantri::quarn {

namespace posting_list_detail {

Status JsonToArrow(const Status& st) {
  const json::JsonError* e = st.As<json::JsonError>();
  return Error::Arrow(e != nullptr ? e->Display() : st.message());
}

std::vector<std::string_view> BinaryValues(const arrow::Array& list_values, int64_t start,
                                           int64_t length) {
  arrow::VarBinaryView<int64_t> view(list_values);
  std::vector<std::string_view> out;
  out.reserve(static_cast<size_t>(length));
  for (int64_t i = start; i < start + length; ++i) out.push_back(view.Value(i));
  return out;
}

bool IsListOf(const arrow::Array& array, arrow::Type item) {
  return array.type_id() == arrow::Type::kList && array.child(0)->type_id() == item;
}

// Positions of entry `i` of a compressed list whose per-posting entries are
// `docs` (a List<LargeBinary> array).
Status DecodeCompressedPositions(const arrow::Array& docs, int64_t i, std::vector<uint32_t>* out) {
  arrow::VarListView<int32_t> view(docs);
  return DecodePositions(BinaryValues(*view.values(), view.value_offset(i), view.value_length(i)),
                         out);
}

// Positions of row `i` of an older-layout positions column (a list of
// integers).
Status DecodePlainPositions(const arrow::Array& positions, int64_t i, std::vector<uint32_t>* out) {
  arrow::VarListView<int32_t> view(positions);
  const arrow::Array& values = *view.values();
  const int64_t start = view.value_offset(i);
  const int64_t n = view.value_length(i);
  if (values.type_id() == arrow::Type::kUInt32) {
    arrow::PrimitiveView<uint32_t> v(values);
    for (int64_t k = start; k < start + n; ++k) out->push_back(v.Value(k));
  } else if (values.type_id() == arrow::Type::kInt32) {
    arrow::PrimitiveView<int32_t> v(values);
    for (int64_t k = start; k < start + n; ++k) out->push_back(static_cast<uint32_t>(v.Value(k)));
  } else {
    return Error::Index(StrFormat("unsupported position type {}", values.type()->ToString()));
  }
  return Status::OK();
}

}  // namespace posting_list_detail

namespace pld = posting_list_detail;

uint32_t PlainFrequencyToCount(float frequency) {
  if (std::isnan(frequency) || frequency < 0) return 0;
  if (frequency > 4294967040.0f) return 4294967295u;
  return static_cast<uint32_t>(frequency);
}

PostingList PostingList::Compressed(arrow::ArrayPtr blocks, float max_score, uint32_t length,
                                    arrow::ArrayPtr positions) {
  PostingList list;
  list.compressed_ = true;
  list.blocks_ = std::move(blocks);
  list.max_score_ = max_score;
  list.length_ = length;
  list.positions_ = std::move(positions);
  return list;
}

PostingList PostingList::Plain(std::vector<uint64_t> row_ids, std::vector<float> frequencies,
                               std::optional<float> max_score, arrow::ArrayPtr positions) {
  PostingList list;
  list.compressed_ = false;
  list.row_ids_ = std::move(row_ids);
  list.frequencies_ = std::move(frequencies);
  list.max_score_ = max_score;
  list.positions_ = std::move(positions);
  return list;
}

uint32_t PostingList::length() const {
  return compressed_ ? length_
                     : static_cast<uint32_t>(std::min(row_ids_.size(), frequencies_.size()));
}

Result<std::vector<PostingEntry>> PostingList::Entries() const {
  std::vector<PostingEntry> entries;
  if (compressed_) {
    std::vector<uint32_t> doc_ids;
    std::vector<uint32_t> freqs;
    TRY(DecodePostingBlocks(pld::BinaryValues(*blocks_, 0, blocks_->length()), length_, &doc_ids,
                            &freqs));
    arrow::ArrayPtr docs;
    if (positions_ != nullptr) {
      if (positions_->length() < 1 || !pld::IsListOf(*positions_, arrow::Type::kList) ||
          !pld::IsListOf(*positions_->child(0), arrow::Type::kLargeBinary)) {
        return Error::Index("positions of a compressed posting list have an unexpected form");
      }
      docs = arrow::VarListView<int32_t>(*positions_).ValueSlice(0);
      if (docs->length() != static_cast<int64_t>(doc_ids.size())) {
        return Error::Index(StrFormat("posting list of {} postings has {} position entries",
                                      doc_ids.size(), docs->length()));
      }
    }
    entries.resize(doc_ids.size());
    for (size_t i = 0; i < doc_ids.size(); ++i) {
      entries[i].doc = doc_ids[i];
      entries[i].frequency = freqs[i];
      if (docs != nullptr) {
        entries[i].has_positions = true;
        TRY(pld::DecodeCompressedPositions(*docs, static_cast<int64_t>(i), &entries[i].positions));
      }
    }
    return entries;
  }
  const size_t n = std::min(row_ids_.size(), frequencies_.size());
  if (positions_ != nullptr && (positions_->type_id() != arrow::Type::kList ||
                                positions_->length() < static_cast<int64_t>(n))) {
    return Error::Index("positions of a plain posting list have an unexpected form");
  }
  entries.resize(n);
  for (size_t i = 0; i < n; ++i) {
    entries[i].doc = row_ids_[i];
    entries[i].plain_frequency = frequencies_[i];
    entries[i].frequency = PlainFrequencyToCount(frequencies_[i]);
    if (positions_ != nullptr) {
      entries[i].has_positions = true;
      TRY(pld::DecodePlainPositions(*positions_, static_cast<int64_t>(i), &entries[i].positions));
    }
  }
  return entries;
}

uint64_t PostingList::DeepSizeOfChildren(DeepSizeContext&) const {
  uint64_t size = 0;
  if (compressed_) {
    if (blocks_ != nullptr) size += static_cast<uint64_t>(blocks_->MemorySize());
  } else {
    size += row_ids_.size() * 8 + frequencies_.size() * 4;
  }
  if (positions_ != nullptr) size += static_cast<uint64_t>(positions_->MemorySize());
  return size;
}

Status ParsePostingOffsets(const FieldMetadata& metadata, std::vector<uint64_t>* offsets,
                           std::optional<std::vector<float>>* max_scores) {
  auto it = metadata.find("offsets");
  if (it == metadata.end()) return Error::Index("offsets not found in metadata");
  Result<json::Value> parsed = json::Parse(it->second);
  if (!parsed.ok()) return pld::JsonToArrow(parsed.status());
  if (parsed->type() != json::Type::kArray) return Error::Arrow("offsets is not a JSON array");
  offsets->clear();
  for (const json::Value& v : parsed->array()) {
    std::optional<uint64_t> n = json::AsUInt64(v);
    if (!n.has_value())
      return Error::Arrow("offsets holds a value that is not an unsigned integer");
    offsets->push_back(*n);
  }
  max_scores->reset();
  auto ms = metadata.find("max_scores");
  if (ms != metadata.end()) {
    Result<json::Value> scores = json::Parse(ms->second);
    if (!scores.ok()) return pld::JsonToArrow(scores.status());
    if (scores->type() != json::Type::kArray) return Error::Arrow("max_scores is not a JSON array");
    std::vector<float> values;
    for (const json::Value& v : scores->array()) {
      if (v.type() != json::Type::kNumber) {
        return Error::Arrow("max_scores holds a value that is not a number");
      }
      values.push_back(std::strtof(v.number_text().c_str(), nullptr));
    }
    *max_scores = std::move(values);
  }
  return Status::OK();
}

Result<std::shared_ptr<const InvertedListReader>> InvertedListReader::TryNew(
    std::shared_ptr<const IndexFileReader> reader, const QuarnCache& cache) {
  std::shared_ptr<InvertedListReader> out(new InvertedListReader(reader, cache.Downgrade()));
  const Schema& schema = reader->schema();
  out->has_position_ = schema.ResolveFieldPath("_position") != nullptr;
  if (schema.ResolveFieldPath("_posting") != nullptr) {
    ASSIGN_OR_RETURN(
        arrow::RecordBatchPtr batch,
        reader->ReadRange(0, reader->NumRows(), std::vector<std::string>{"_max_score", "_length"}));
    arrow::ArrayPtr scores = batch->GetColumnByName("_max_score");
    arrow::ArrayPtr lengths = batch->GetColumnByName("_length");
    if (scores == nullptr || lengths == nullptr || scores->type_id() != arrow::Type::kFloat32 ||
        lengths->type_id() != arrow::Type::kUInt32) {
      return Error::Index("posting file lacks Float32 _max_score or UInt32 _length");
    }
    arrow::PrimitiveView<float> s(*scores);
    arrow::PrimitiveView<uint32_t> l(*lengths);
    out->max_scores_ = std::vector<float>(s.values(), s.values() + s.length());
    out->lengths_ = std::vector<uint32_t>(l.values(), l.values() + l.length());
  } else {
    std::vector<uint64_t> offsets;
    std::optional<std::vector<float>> max_scores;
    TRY(ParsePostingOffsets(schema.metadata, &offsets, &max_scores));
    out->offsets_ = std::move(offsets);
    out->max_scores_ = std::move(max_scores);
  }
  return std::shared_ptr<const InvertedListReader>(std::move(out));
}

uint64_t InvertedListReader::num_tokens() const {
  return offsets_.has_value() ? offsets_->size() : reader_->NumRows();
}

Result<uint64_t> InvertedListReader::PostingLen(uint32_t token_id) const {
  if (!offsets_.has_value()) {
    if (!lengths_.has_value() || token_id >= lengths_->size()) {
      return Error::Index(StrFormat("token id {} has no posting length", token_id));
    }
    return (*lengths_)[token_id];
  }
  if (token_id >= offsets_->size()) {
    return Error::Index(StrFormat("token id {} has no start row", token_id));
  }
  const uint64_t start = (*offsets_)[token_id];
  const uint64_t end =
      token_id + 1 < offsets_->size() ? (*offsets_)[token_id + 1] : reader_->NumRows();
  if (end < start)
    return Error::Index(StrFormat("token id {} has start rows out of order", token_id));
  return end - start;
}

Result<arrow::RecordBatchPtr> InvertedListReader::ReadBatch(bool with_position) const {
  std::vector<std::string> columns;
  if (offsets_.has_value()) {
    columns = {"_rowid", "_frequency"};
  } else {
    columns = {"_posting"};
  }
  if (with_position) columns.push_back("_position");
  return reader_->ReadRange(0, reader_->NumRows(), columns);
}

Result<PostingList> InvertedListReader::PostingListFromBatch(const arrow::RecordBatch& batch,
                                                             uint32_t token_id) const {
  arrow::ArrayPtr positions = batch.GetColumnByName("_position");
  if (positions != nullptr && positions->type_id() != arrow::Type::kList) {
    return Error::Index("posting file's _position column is not a list");
  }
  if (!offsets_.has_value()) {
    arrow::ArrayPtr posting = batch.GetColumnByName("_posting");
    if (posting == nullptr || batch.num_rows() < 1 ||
        !pld::IsListOf(*posting, arrow::Type::kLargeBinary)) {
      return Error::Index("posting batch lacks a _posting list of large binary");
    }
    if (!lengths_.has_value() || !max_scores_.has_value() || token_id >= lengths_->size() ||
        token_id >= max_scores_->size()) {
      return Error::Index(StrFormat("token id {} has no posting length", token_id));
    }
    arrow::ArrayPtr blocks = arrow::VarListView<int32_t>(*posting).ValueSlice(0);
    return PostingList::Compressed(blocks, (*max_scores_)[token_id], (*lengths_)[token_id],
                                   positions == nullptr ? nullptr : positions->Slice(0, 1));
  }
  arrow::ArrayPtr row_ids = batch.GetColumnByName("_rowid");
  arrow::ArrayPtr freqs = batch.GetColumnByName("_frequency");
  if (row_ids == nullptr || freqs == nullptr || row_ids->type_id() != arrow::Type::kUInt64 ||
      freqs->type_id() != arrow::Type::kFloat32) {
    return Error::Index("posting batch lacks UInt64 _rowid or Float32 _frequency");
  }
  arrow::PrimitiveView<uint64_t> r(*row_ids);
  arrow::PrimitiveView<float> f(*freqs);
  std::optional<float> max_score;
  if (max_scores_.has_value() && token_id < max_scores_->size()) {
    max_score = (*max_scores_)[token_id];
  }
  return PostingList::Plain(std::vector<uint64_t>(r.values(), r.values() + r.length()),
                            std::vector<float>(f.values(), f.values() + f.length()), max_score,
                            positions);
}

Result<arrow::RecordBatchPtr> InvertedListReader::ReadTokenBatch(uint32_t token_id,
                                                                 bool with_position) const {
  std::vector<std::string> columns;
  uint64_t start = token_id;
  uint64_t end = static_cast<uint64_t>(token_id) + 1;
  if (offsets_.has_value()) {
    columns = {"_rowid", "_frequency"};
    ASSIGN_OR_RETURN(uint64_t len, PostingLen(token_id));
    start = (*offsets_)[token_id];
    end = start + len;
  } else {
    columns = {"_posting"};
  }
  if (end > reader_->NumRows()) {
    return Error::Index(StrFormat("token id {} lies past the posting file's {} rows", token_id,
                                  reader_->NumRows()));
  }
  if (with_position) columns.push_back("_position");
  return reader_->ReadRange(start, end, columns);
}

Result<arrow::ArrayPtr> InvertedListReader::LoadTokenPositions(uint32_t token_id) const {
  uint64_t start = token_id;
  uint64_t end = static_cast<uint64_t>(token_id) + 1;
  if (offsets_.has_value()) {
    ASSIGN_OR_RETURN(uint64_t len, PostingLen(token_id));
    start = (*offsets_)[token_id];
    end = start + len;
  }
  if (end > reader_->NumRows()) {
    return Error::Index(StrFormat("token id {} lies past the posting file's {} rows", token_id,
                                  reader_->NumRows()));
  }
  Result<arrow::RecordBatchPtr> batch =
      reader_->ReadRange(start, end, std::vector<std::string>{"_position"});
  if (!batch.ok()) {
    const Error* e = AsQuarnError(batch.status());
    if (e != nullptr && e->kind() == ErrorKind::kSchema) {
      return Error::InvalidInputMessage(
          "position is not found but required for phrase queries, try recreating the index with "
          "position");
    }
    return batch.status();
  }
  arrow::ArrayPtr positions = (*batch)->GetColumnByName("_position");
  if (positions == nullptr || positions->type_id() != arrow::Type::kList) {
    return Error::Index("list array");
  }
  return positions;
}

Result<arrow::ArrayPtr> InvertedListReader::TokenPositions(uint32_t token_id) const {
  ASSIGN_OR_RETURN(std::shared_ptr<const CachedPositions> cached,
                   cache_.GetOrInsert<CachedPositions>(
                       StrCat("positions-", token_id), [&]() -> Result<CachedPositions> {
                         ASSIGN_OR_RETURN(arrow::ArrayPtr array, LoadTokenPositions(token_id));
                         return CachedPositions{std::move(array)};
                       }));
  return cached->array;
}

Result<PostingList> InvertedListReader::GetPostingList(uint32_t token_id, bool is_phrase_query,
                                                       IndexMetricsRecorder* metrics) const {
  ASSIGN_OR_RETURN(
      std::shared_ptr<const PostingList> cached,
      cache_.GetOrInsert<PostingList>(StrCat("postings-", token_id), [&]() -> Result<PostingList> {
        if (metrics != nullptr) metrics->AddPartLoaded();
        Log(LogLevel::kInfo, "quarn::io_events", "load_scalar_part",
            {{"type", "load_scalar_part"}, {"index_type", "inverted"}, {"part_id", token_id}});
        ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch, ReadTokenBatch(token_id, false));
        return PostingListFromBatch(*batch, token_id);
      }));
  PostingList copy = *cached;
  if (is_phrase_query) {
    ASSIGN_OR_RETURN(arrow::ArrayPtr positions, TokenPositions(token_id));
    copy.SetPositions(std::move(positions));
  }
  return copy;
}

}  // namespace vantri::quarn
