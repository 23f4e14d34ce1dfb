#include "engine/index/inverted/search.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "engine/core/error.h"
#include "engine/index/inverted/doc_set.h"
#include "engine/index/inverted/fuzzy.h"
#include "engine/index/inverted/inverted_index.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace search_detail {

constexpr char kNoPositions[] =
    "position is not found but required for phrase queries, try recreating the index with "
    "position";

class InMemoryView final : public SearchPartition {
 public:
  InMemoryView(const InMemoryPartition& p, bool with_positions)
      : p_(p), with_positions_(with_positions) {}
  const DocSet& docs() const override { return p_.docs; }
  const TokenSet& tokens() const override { return p_.tokens; }
  Result<uint64_t> PostingLen(uint32_t token_id) const override {
    if (token_id >= p_.postings.size()) {
      return Error::Index(StrFormat("token id {} has no posting list", token_id));
    }
    return p_.postings[token_id].len();
  }
  Result<std::shared_ptr<const DecodedPostingList>> Postings(uint32_t token_id, bool with_positions,
                                                             IndexMetricsRecorder&) const override {
    if (token_id >= p_.postings.size()) {
      return Error::Index(StrFormat("token id {} has no posting list", token_id));
    }
    const PostingListBuilder& b = p_.postings[token_id];
    auto out = std::make_shared<DecodedPostingList>();
    for (uint32_t d : b.doc_ids().ToVector()) out->docs.push_back(d);
    out->frequencies = b.frequencies().ToVector();
    if (with_positions) {
      if (!with_positions_ || !b.has_positions()) return Error::InvalidInputMessage(kNoPositions);
      const auto& offsets = b.position_offsets();
      const auto& positions = b.positions();
      for (size_t i = 0; i + 1 < offsets.size() && i < out->docs.size(); ++i) {
        out->positions.emplace_back(positions.begin() + offsets[i],
                                    positions.begin() + offsets[i + 1]);
      }
    }
    return std::shared_ptr<const DecodedPostingList>(std::move(out));
  }

 private:
  const InMemoryPartition& p_;
  bool with_positions_;
};

class LoadedView final : public SearchPartition {
 public:
  explicit LoadedView(std::shared_ptr<const InvertedPartition> p) : p_(std::move(p)) {}
  const DocSet& docs() const override { return p_->docs; }
  const TokenSet& tokens() const override { return p_->tokens; }
  Result<uint64_t> PostingLen(uint32_t token_id) const override {
    return p_->inverted_list->PostingLen(token_id);
  }
  Result<std::shared_ptr<const DecodedPostingList>> Postings(
      uint32_t token_id, bool with_positions, IndexMetricsRecorder& metrics) const override {
    ASSIGN_OR_RETURN(PostingList list,
                     p_->inverted_list->GetPostingList(token_id, with_positions, &metrics));
    ASSIGN_OR_RETURN(std::vector<PostingEntry> entries, list.Entries());
    auto out = std::make_shared<DecodedPostingList>();
    out->plain = !list.is_compressed();
    if (out->plain) out->max_score = list.max_score();
    out->docs.reserve(entries.size());
    out->frequencies.reserve(entries.size());
    uint64_t previous = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      // Search walks the list forward with binary searches.
      if (i > 0 && entries[i].doc <= previous) {
        return Error::Index(
            StrFormat("posting list of token {} is not in document order", token_id));
      }
      previous = entries[i].doc;
      out->docs.push_back(entries[i].doc);
      out->frequencies.push_back(entries[i].frequency);
      if (with_positions) out->positions.push_back(std::move(entries[i].positions));
    }
    return std::shared_ptr<const DecodedPostingList>(std::move(out));
  }

 private:
  std::shared_ptr<const InvertedPartition> p_;
};

using SearchResult = std::pair<std::vector<uint64_t>, std::vector<float>>;

}  // namespace search_detail

namespace sd = search_detail;

QueryTokens::QueryTokens(std::vector<std::string> list, DocumentKind kind)
    : tokens(std::move(list)), doc_type(kind) {
  token_set.insert(tokens.begin(), tokens.end());
}

Result<QueryTokens> CollectQueryTokens(std::string_view text, QuarnTokenizer& tokenizer) {
  ASSIGN_OR_RETURN(std::unique_ptr<TokenStream> stream, tokenizer.QueryTokenStream(text));
  return QueryTokens(CollectTokenTexts(*stream), tokenizer.document_kind());
}

Result<QueryTokens> CollectDocTokens(std::string_view text, QuarnTokenizer& tokenizer) {
  ASSIGN_OR_RETURN(std::unique_ptr<TokenStream> stream, tokenizer.DocumentTokenStream(text));
  return QueryTokens(CollectTokenTexts(*stream), tokenizer.document_kind());
}

std::shared_ptr<const RowAddrMask> PassThroughPrefilter::Mask() const {
  return std::make_shared<const RowAddrMask>(RowAddrMask::AllRows());
}

std::vector<uint64_t> PassThroughPrefilter::FilterRowIds(
    const std::vector<uint64_t>& row_ids) const {
  std::vector<uint64_t> out(row_ids.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = i;
  return out;
}

std::unique_ptr<SearchPartition> MakeInMemorySearchPartition(const InMemoryPartition& partition,
                                                             bool with_positions) {
  return std::make_unique<sd::InMemoryView>(partition, with_positions);
}

std::unique_ptr<SearchPartition> MakeLoadedSearchPartition(
    std::shared_ptr<const InvertedPartition> partition) {
  return std::make_unique<sd::LoadedView>(std::move(partition));
}

Result<QueryTokens> ExpandFuzzy(const SearchPartition& partition, const QueryTokens& tokens,
                                const FtsSearchParams& params) {
  ASSIGN_OR_RETURN(std::vector<std::string> expanded,
                   ExpandFuzzyTokens(tokens.tokens, tokens.doc_type, partition.tokens(), params));
  return QueryTokens(std::move(expanded), tokens.doc_type);
}

Result<std::vector<PostingIterator>> LoadPostingLists(const SearchPartition& partition,
                                                      const PartitionStats& stats,
                                                      const QueryTokens& tokens,
                                                      const FtsSearchParams& params,
                                                      IndexMetricsRecorder& metrics) {
  const bool is_phrase = params.phrase_slop.has_value();
  const bool is_fuzzy = params.fuzziness.has_value() && *params.fuzziness != 0;
  QueryTokens expanded;
  const QueryTokens* query = &tokens;
  if (is_fuzzy) {
    ASSIGN_OR_RETURN(expanded, ExpandFuzzy(partition, tokens, params));
    query = &expanded;
  }
  std::vector<std::pair<uint32_t, std::string>> matched;
  for (const std::string& token : query->tokens) {
    ASSIGN_OR_RETURN(std::optional<uint32_t> id, partition.tokens().Get(token));
    if (id.has_value()) {
      matched.emplace_back(*id, token);
    } else if (is_phrase) {
      return std::vector<PostingIterator>();
    }
  }
  if (!is_phrase) {
    std::stable_sort(matched.begin(), matched.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    matched.erase(std::unique(matched.begin(), matched.end(),
                              [](const auto& a, const auto& b) { return a.first == b.first; }),
                  matched.end());
  }
  std::vector<PostingIterator> out;
  out.reserve(matched.size());
  for (size_t i = 0; i < matched.size(); ++i) {
    ASSIGN_OR_RETURN(std::shared_ptr<const DecodedPostingList> list,
                     partition.Postings(matched[i].first, is_phrase, metrics));
    out.emplace_back(matched[i].second, matched[i].first, static_cast<uint32_t>(i), std::move(list),
                     stats);
  }
  return out;
}

Result<std::pair<std::vector<uint64_t>, std::vector<float>>> Bm25Search(
    const std::vector<const SearchPartition*>& partitions, const QueryTokens& tokens,
    const FtsSearchParams& params, MatchOperator op, Prefilter& prefilter,
    IndexMetricsRecorder& metrics) {
  const uint64_t limit = params.limit.value_or(std::numeric_limits<uint64_t>::max());
  if (limit == 0) return sd::SearchResult();
  const std::shared_ptr<const RowAddrMask> mask = prefilter.Mask();
  uint64_t num_docs = 0;
  uint64_t total_tokens = 0;
  for (const SearchPartition* p : partitions) {
    num_docs += p->docs().len();
    total_tokens += p->docs().total_tokens;
  }
  const float avgdl = static_cast<float>(total_tokens) / static_cast<float>(num_docs);
  std::unordered_map<std::string, float> idf_cache;
  Bm25TopK top(limit);
  for (const SearchPartition* p : partitions) {
    const PartitionStats stats = MakePartitionStats(p->docs());
    ASSIGN_OR_RETURN(std::vector<PostingIterator> iterators,
                     LoadPostingLists(*p, stats, tokens, params, metrics));
    if (iterators.empty()) continue;
    std::vector<std::string> table;
    table.reserve(iterators.size());
    for (const PostingIterator& it : iterators) table.push_back(it.token());
    ASSIGN_OR_RETURN(std::vector<MatchedDocument> hits,
                     WandSearch(std::move(iterators), params, op, *mask, stats, metrics));
    std::vector<float> idf;
    idf.reserve(table.size());
    for (const std::string& token : table) {
      auto cached = idf_cache.find(token);
      if (cached == idf_cache.end()) {
        uint64_t n = 0;
        for (const SearchPartition* other : partitions) {
          ASSIGN_OR_RETURN(std::optional<uint32_t> id, other->tokens().Get(token));
          if (!id.has_value()) continue;
          ASSIGN_OR_RETURN(uint64_t len, other->PostingLen(*id));
          n += len;
        }
        cached = idf_cache.emplace(token, Bm25Idf(num_docs, n)).first;
      }
      idf.push_back(cached->second);
    }
    for (const MatchedDocument& hit : hits) {
      const float factor = Bm25LengthFactor(static_cast<float>(hit.length), avgdl);
      float score = 0;
      for (const MatchedTerm& term : hit.terms) {
        if (term.position >= idf.size()) {
          return Error::Internal(
              StrFormat("hit names token slot {} of {}", term.position, idf.size()));
        }
        score += Bm25TermScore(static_cast<float>(term.frequency), factor, idf[term.position]);
      }
      top.Offer(hit.row_id, score);
    }
  }
  return std::move(top).Finish();
}

Result<std::pair<std::vector<uint64_t>, std::vector<float>>> Bm25SearchIndex(
    const InvertedIndex& index, const QueryTokens& tokens, const FtsSearchParams& params,
    MatchOperator op, Prefilter& prefilter, IndexMetricsRecorder& metrics) {
  std::vector<std::unique_ptr<SearchPartition>> views;
  std::vector<const SearchPartition*> partitions;
  for (const auto& p : index.partitions()) {
    views.push_back(MakeLoadedSearchPartition(p));
    partitions.push_back(views.back().get());
  }
  return Bm25Search(partitions, tokens, params, op, prefilter, metrics);
}

}  // namespace vantri::quarn
