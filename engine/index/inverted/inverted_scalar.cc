#include "engine/index/inverted/inverted_scalar.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/core/error.h"
#include "engine/index/inverted/index_builder.h"
#include "engine/index/inverted/inverted_details.h"
#include "engine/index/inverted/query_tree.h"
#include "engine/index/inverted/search.h"
#include "engine/index/inverted/tokenizer.h"
#include "engine/index/scalar/query_parsers.h"
#include "engine/index/scalar/substring.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace inverted_scalar_detail {

using Mapping = std::unordered_map<uint64_t, std::optional<uint64_t>>;

// The document table after the remap, and for each old document id its new
// id (or none when the row is gone).
struct DocRemap {
  DocSet docs;
  std::vector<std::optional<uint32_t>> new_ids;
};

DocRemap RemapDocs(const DocSet& old, const Mapping& mapping) {
  DocRemap out;
  const size_t n = std::min(old.row_ids.size(), old.num_tokens.size());
  out.new_ids.resize(n);
  for (size_t d = 0; d < n; ++d) {
    uint64_t row = old.row_ids[d];
    auto it = mapping.find(row);
    if (it != mapping.end()) {
      if (!it->second.has_value()) continue;
      row = *it->second;
    }
    out.new_ids[d] = static_cast<uint32_t>(out.docs.len());
    out.docs.Append(row, old.num_tokens[d]);
  }
  return out;
}

// The rows of token `t` in a posting file read whole: one row per token, or
// the token's run of rows in the older one-row-per-posting layout.
Result<arrow::RecordBatchPtr> TokenRows(const InvertedListReader& reader,
                                        const arrow::RecordBatchPtr& batch, uint32_t t) {
  if (!reader.offsets().has_value()) {
    if (static_cast<int64_t>(t) >= batch->num_rows()) {
      return Error::Index(StrFormat("posting file has no row for token id {}", t));
    }
    return batch->Slice(static_cast<int64_t>(t), 1);
  }
  const std::vector<uint64_t>& offsets = *reader.offsets();
  ASSIGN_OR_RETURN(uint64_t length, reader.PostingLen(t));
  const uint64_t start = offsets[t];
  if (start > static_cast<uint64_t>(batch->num_rows()) ||
      length > static_cast<uint64_t>(batch->num_rows()) - start) {
    return Error::Index(StrFormat("posting rows of token id {} lie outside the file", t));
  }
  return batch->Slice(static_cast<int64_t>(start), static_cast<int64_t>(length));
}

// One partition rewritten under the mapping, written to `dest` under its id.
Status RemapPartition(const InvertedPartition& partition, const Mapping& mapping,
                      TokenSetFormat format, const IndexStore& dest) {
  const InvertedListReader& reader = *partition.inverted_list;
  const bool with_position = reader.has_position();
  DocRemap remapped = RemapDocs(partition.docs, mapping);

  // Plain (older) posting lists name rows by row id; their doc ids come from
  // the document table.
  std::unordered_map<uint64_t, uint32_t> doc_of_row;
  if (reader.offsets().has_value()) {
    for (size_t d = 0; d < partition.docs.row_ids.size(); ++d) {
      doc_of_row.emplace(partition.docs.row_ids[d], static_cast<uint32_t>(d));
    }
  }

  ASSIGN_OR_RETURN(auto entries, partition.tokens.SortedEntries());
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });

  PartitionBuilder builder(partition.id, with_position, format);
  builder.docs = std::move(remapped.docs);
  ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch, reader.ReadBatch(with_position));
  for (auto& [text, token_id] : entries) {
    ASSIGN_OR_RETURN(arrow::RecordBatchPtr rows, TokenRows(reader, batch, token_id));
    ASSIGN_OR_RETURN(PostingList list, reader.PostingListFromBatch(*rows, token_id));
    ASSIGN_OR_RETURN(std::vector<PostingEntry> postings, list.Entries());

    struct Kept {
      uint32_t doc;
      uint32_t frequency;
      std::vector<uint32_t> positions;
    };
    std::vector<Kept> kept;
    kept.reserve(postings.size());
    for (PostingEntry& e : postings) {
      uint64_t old_doc = e.doc;
      uint32_t frequency = e.frequency;
      if (!list.is_compressed()) {
        auto it = doc_of_row.find(e.doc);
        if (it == doc_of_row.end()) {
          return Error::Index(
              StrFormat("partition {} has a posting of row {} that is not one of its documents",
                        partition.id, e.doc));
        }
        old_doc = it->second;
        frequency = PlainFrequencyToCount(e.plain_frequency);
      }
      if (old_doc >= remapped.new_ids.size()) {
        return Error::Index(StrFormat("partition {} has a posting of document {} of {}",
                                      partition.id, old_doc, remapped.new_ids.size()));
      }
      const std::optional<uint32_t> doc = remapped.new_ids[old_doc];
      if (!doc.has_value()) continue;
      kept.push_back(Kept{*doc, frequency, std::move(e.positions)});
    }
    // A token left without postings disappears; later ids move down.
    if (kept.empty()) continue;
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.doc < b.doc; });
    PostingListBuilder postings_out(with_position);
    for (Kept& k : kept) {
      if (with_position) {
        PositionRecorder recorder = PositionRecorder::Positions();
        for (uint32_t p : k.positions) recorder.Push(p);
        postings_out.Add(k.doc, std::move(recorder));
      } else {
        postings_out.Add(k.doc, PositionRecorder::Count(k.frequency));
      }
    }
    ASSIGN_OR_RETURN(uint32_t new_id, builder.tokens.Add(std::move(text)));
    if (new_id != builder.posting_lists.size()) {
      return Error::Internal("token ids of a remapped partition are not dense");
    }
    builder.posting_lists.push_back(std::move(postings_out));
  }
  return builder.Write(dest);
}

}  // namespace inverted_scalar_detail

namespace isd = inverted_scalar_detail;

Result<IndexSearchResult> SearchInvertedIndex(const InvertedIndex& index, const IndexQuery& query) {
  const auto* tokens_query = dynamic_cast<const TokenQuery*>(&query);
  if (tokens_query == nullptr) {
    return Error::InvalidInputMessage(
        StrFormat("a full-text index cannot answer the query {}", query.DebugString()));
  }
  ASSIGN_OR_RETURN(std::unique_ptr<QuarnTokenizer> tokenizer, BuildTokenizer(index.params()));
  ASSIGN_OR_RETURN(QueryTokens tokens, CollectQueryTokens(tokens_query->text(), *tokenizer));

  FtsSearchParams params;
  params.limit = std::nullopt;
  params.wand_factor = 1.0f;
  params.fuzziness = 0;
  params.max_expansions = kDefaultMaxExpansions;
  params.phrase_slop = std::nullopt;
  params.prefix_length = 0;
  PassThroughPrefilter prefilter;
  ASSIGN_OR_RETURN(auto found, Bm25SearchIndex(index, tokens, params, MatchOperator::kAnd,
                                               prefilter, NoOpMetricsRecorder::Instance()));
  RowAddrTreeMap rows;
  for (uint64_t row : found.first) rows.Insert(row);
  return IndexSearchResult{SearchResultKind::kAtMost, NullableRowAddrSet(std::move(rows), {})};
}

std::shared_ptr<const IndexQueryParser> NewInvertedQueryParser(std::string_view index_name,
                                                               const pb::Any& details) {
  Result<InvertedIndexDetails> decoded = InvertedIndexDetailsFromAny(details);
  if (!decoded.ok()) return nullptr;
  const bool plain = decoded->base_tokenizer == std::optional<std::string>("simple") &&
                     !decoded->max_token_length.has_value() && decoded->language == "\"English\"" &&
                     !decoded->stem;
  if (!plain) return nullptr;
  return std::make_shared<const FtsQueryParser>(std::string(index_name));
}

Result<BuiltIndex> RemapInvertedIndex(const InvertedIndex& index, const isd::Mapping& mapping,
                                      const IndexStore& dest) {
  std::vector<uint64_t> ids;
  for (const auto& partition : index.partitions()) {
    // Loaded apart from the session cache, so a rewrite neither fills it nor
    // sees rows remapped at load time.
    ASSIGN_OR_RETURN(std::shared_ptr<const InvertedPartition> fresh,
                     InvertedPartition::Load(index.store(), partition->id, nullptr,
                                             QuarnCache::NoCache(), index.token_set_format()));
    TRY(isd::RemapPartition(*fresh, mapping, index.token_set_format(), dest));
    ids.push_back(partition->id);
  }
  TRY(WriteMetadataFile(dest, std::string(kMetadataFileName),
                        IndexMetadataEntries(ids, index.params(), index.token_set_format())));
  const uint32_t version = index.token_set_format() == TokenSetFormat::kFst ? 1 : 0;
  return BuiltIndex{InvertedIndexDetailsToAny(InvertedIndexDetails::FromParams(index.params())),
                    version};
}

}  // namespace vantri::quarn
