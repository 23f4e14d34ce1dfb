#include "engine/index/inverted/flat_search.h"

#include <unicode/uchar.h>

#include <unordered_set>

#include "engine/core/error.h"
#include "engine/index/scalar/shared_columns.h"
#include "lib/arrow/builder.h"
#include "lib/arrow/compute.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace flat_search_detail {

bool IsWordChar(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Decodes one UTF-8 character at `pos`; a malformed byte is one non-word
// character.
UChar32 DecodeAt(std::string_view text, size_t* pos) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = static_cast<int32_t>(*pos);
  const int32_t length = static_cast<int32_t>(text.size());
  UChar32 c = 0;
  U8_NEXT(s, i, length, c);
  *pos = static_cast<size_t>(i);
  return c;
}

class PlainTextStream final : public TokenStream {
 public:
  explicit PlainTextStream(std::string_view text) : text_(text) {}
  bool Advance() override {
    size_t pos = next_;
    size_t start = std::string_view::npos;
    while (pos < text_.size()) {
      const size_t here = pos;
      const UChar32 c = DecodeAt(text_, &pos);
      const bool word = c >= 0 && IsWordChar(c);
      if (word && start == std::string_view::npos) start = here;
      if (!word && start != std::string_view::npos) {
        Emit(start, here);
        next_ = pos;
        return true;
      }
    }
    next_ = pos;
    if (start == std::string_view::npos) return false;
    Emit(start, text_.size());
    return true;
  }
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  void Emit(size_t start, size_t end) {
    token_.text.assign(text_.substr(start, end - start));
    token_.start_offset = start;
    token_.end_offset = end;
    token_.position = count_++;
  }
  std::string_view text_;
  size_t next_ = 0;
  uint32_t count_ = 0;
  Token token_;
};

class PlainTextTokenizer final : public QuarnTokenizer {
 public:
  Result<std::unique_ptr<TokenStream>> QueryTokenStream(std::string_view text) override {
    return std::unique_ptr<TokenStream>(std::make_unique<PlainTextStream>(text));
  }
  Result<std::unique_ptr<TokenStream>> DocumentTokenStream(std::string_view text) override {
    return std::unique_ptr<TokenStream>(std::make_unique<PlainTextStream>(text));
  }
  std::unique_ptr<QuarnTokenizer> CloneBox() const override {
    return std::make_unique<PlainTextTokenizer>();
  }
  DocumentKind document_kind() const override { return DocumentKind::kText; }
};

template <typename O>
Status ScoreRows(const arrow::Array& texts, const QueryTokens& query, QuarnTokenizer& tokenizer,
                 FlatSearchStats& stats, arrow::NumericBuilder<float>& scores) {
  arrow::VarBinaryView<O> view(texts);
  std::unordered_map<std::string_view, uint32_t> freq;
  for (int64_t i = 0; i < view.length(); ++i) {
    if (view.IsNull(i)) {
      scores.Append(0.0f);
      continue;
    }
    ASSIGN_OR_RETURN(QueryTokens doc, CollectDocTokens(view.Value(i), tokenizer));
    stats.Update(doc.tokens);
    freq.clear();
    uint32_t dl = 0;
    for (const std::string& t : doc.tokens) {
      if (query.token_set.count(t) == 0) continue;
      ++dl;
      ++freq[t];
    }
    if (dl == 0) {
      scores.Append(0.0f);
      continue;
    }
    float avgdl = static_cast<float>(stats.total_tokens / stats.num_docs);
    // A whole-number average of 0 would make every length factor infinite
    // and every score 0; the unrounded average keeps the row scorable.
    if (avgdl == 0.0f) {
      avgdl = static_cast<float>(stats.total_tokens) / static_cast<float>(stats.num_docs);
    }
    const float factor = Bm25LengthFactor(static_cast<float>(dl), avgdl);
    float score = 0;
    for (const std::string& t : query.tokens) {
      auto f = freq.find(t);
      const uint32_t frequency = f == freq.end() ? 0 : f->second;
      auto n = stats.token_docs.find(t);
      const float idf = Bm25Idf(stats.num_docs, n == stats.token_docs.end() ? 0 : n->second);
      score += Bm25TermScore(static_cast<float>(frequency), factor, idf);
    }
    scores.Append(score);
  }
  return Status::OK();
}

}  // namespace flat_search_detail

namespace fsd = flat_search_detail;

const arrow::FieldPtr& ScoreField() { return SearchScoreField(); }

std::unique_ptr<QuarnTokenizer> MakePlainTextTokenizer() {
  return std::make_unique<fsd::PlainTextTokenizer>();
}

void FlatSearchStats::Update(const std::vector<std::string>& tokens) {
  total_tokens += tokens.size();
  num_docs += 1;
  std::unordered_set<std::string_view> seen;
  for (const std::string& token : tokens) {
    if (seen.insert(token).second) ++token_docs[token];
  }
}

Result<FlatSearchStats> FlatSearchStatsFromPartitions(
    const std::vector<const SearchPartition*>& partitions, const QueryTokens& query) {
  FlatSearchStats stats;
  uint64_t num_docs = 0;
  uint64_t total = 0;
  for (const SearchPartition* p : partitions) {
    num_docs += p->docs().len();
    total += p->docs().total_tokens;
  }
  if (num_docs == 0) return stats;
  for (const std::string& token : query.tokens) {
    uint64_t n = 0;
    for (const SearchPartition* p : partitions) {
      ASSIGN_OR_RETURN(std::optional<uint32_t> id, p->tokens().Get(token));
      if (!id.has_value()) continue;
      ASSIGN_OR_RETURN(uint64_t len, p->PostingLen(*id));
      n += len;
    }
    stats.token_docs[token] = n == 0 ? 1 : n;
  }
  const float avgdl = static_cast<float>(total) / static_cast<float>(num_docs);
  stats.num_docs = num_docs;
  stats.total_tokens = static_cast<uint64_t>(avgdl) * num_docs;
  return stats;
}

Result<arrow::RecordBatchPtr> FlatBm25Search(const arrow::RecordBatch& batch,
                                             std::string_view column, const QueryTokens& query,
                                             QuarnTokenizer& tokenizer, FlatSearchStats& stats,
                                             const arrow::SchemaPtr& output_schema) {
  arrow::ArrayPtr texts = batch.GetColumnByName(column);
  if (texts == nullptr) {
    return Error::InvalidInputMessage(StrFormat("column {} not found", column));
  }
  arrow::NumericBuilder<float> scores(arrow::Float32());
  if (texts->type_id() == arrow::Type::kUtf8) {
    TRY(fsd::ScoreRows<int32_t>(*texts, query, tokenizer, stats, scores));
  } else if (texts->type_id() == arrow::Type::kLargeUtf8) {
    TRY(fsd::ScoreRows<int64_t>(*texts, query, tokenizer, stats, scores));
  } else {
    return Error::InvalidInputMessage(
        StrFormat("Expecting Utf8 or LargeUtf8, found {}", texts->type()->ToString()));
  }
  ASSIGN_OR_RETURN(arrow::ArrayPtr score_array, scores.Finish());
  if (batch.schema()->GetFieldIndex(ScoreField()->name()) >= 0) {
    return Error::InvalidInputMessage("the batch already has a _score column");
  }
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  for (int i = 0; i < output_schema->num_fields(); ++i) {
    const arrow::FieldPtr& field = output_schema->field(i);
    arrow::ArrayPtr array =
        field->name() == ScoreField()->name() ? score_array : batch.GetColumnByName(field->name());
    if (array == nullptr) {
      return Error::Schema(StrFormat("column {} is missing from the scored batch", field->name()));
    }
    columns.push_back(std::move(array));
  }
  return arrow::RecordBatch::Make(output_schema, std::move(columns), batch.num_rows());
}

Result<std::unique_ptr<FlatBm25SearchStream>> FlatBm25SearchStream::Make(
    std::unique_ptr<arrow::RecordBatchStream> input, std::string column, std::string_view query,
    std::unique_ptr<QuarnTokenizer> tokenizer,
    const std::vector<const SearchPartition*>& partitions, arrow::SchemaPtr output_schema) {
  std::unique_ptr<FlatBm25SearchStream> out(new FlatBm25SearchStream());
  ASSIGN_OR_RETURN(out->query_, CollectQueryTokens(query, *tokenizer));
  ASSIGN_OR_RETURN(out->stats_, FlatSearchStatsFromPartitions(partitions, out->query_));
  out->input_ = std::move(input);
  out->column_ = std::move(column);
  out->tokenizer_ = std::move(tokenizer);
  out->schema_ = std::move(output_schema);
  return out;
}

std::optional<Result<arrow::RecordBatchPtr>> FlatBm25SearchStream::Next() {
  std::optional<Result<arrow::RecordBatchPtr>> item = input_->Next();
  if (!item.has_value() || !item->ok()) return item;
  Result<arrow::RecordBatchPtr> scored =
      FlatBm25Search(***item, column_, query_, *tokenizer_, stats_, schema_);
  if (!scored.ok()) return Result<arrow::RecordBatchPtr>(scored.status());
  arrow::ArrayPtr scores = (*scored)->GetColumnByName(ScoreField()->name());
  if (scores == nullptr) {
    return Result<arrow::RecordBatchPtr>(Error::Schema("the output schema has no _score column"));
  }
  arrow::BooleanBuilder keep;
  arrow::PrimitiveView<float> values(*scores);
  for (int64_t i = 0; i < scores->length(); ++i) {
    keep.Append(!scores->IsNull(i) && values.Value(i) > 0.0f);
  }
  Result<arrow::ArrayPtr> mask = keep.Finish();
  if (!mask.ok()) return Result<arrow::RecordBatchPtr>(mask.status());
  return arrow::Filter(**scored, **mask);
}

}  // namespace vantri::quarn
