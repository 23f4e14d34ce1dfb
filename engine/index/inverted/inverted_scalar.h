// The full-text index's answers as a scalar index: the "contains_tokens"
// filter search, the query parser that routes such filters to the index, and
// the rewrite of every partition after compaction moved or removed rows.
//
// Thread safety: every function only reads the index; a remap holds one
// partition in memory at a time and shares nothing with searches.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "engine/index/inverted/inverted_index.h"
#include "engine/index/scalar/index_expr.h"
#include "engine/index/scalar/scalar_index.h"

namespace vantri::quarn {

// The rows that may hold every token of the query's text: the BM25 search
// with the And operator, no limit and no fuzziness over every partition.
// Always kind AtMost, because a partition ignores tokens it does not hold.
// REQUIRES: `query` is a `TokenQuery`; InvalidInput otherwise.
Result<IndexSearchResult> SearchInvertedIndex(const InvertedIndex& index, const IndexQuery& query);

// The `FtsQueryParser` of `index_name`, offered only for plainly tokenised
// indexes (base tokenizer "simple", no maximum token length, English, no
// stemming); null for other settings or details that do not unpack.
std::shared_ptr<const IndexQueryParser> NewInvertedQueryParser(std::string_view index_name,
                                                               const pb::Any& details);

// Writes a copy of `index` into `dest` with every row id moved through
// `mapping` (a key without value: the row is gone; no key: unchanged). Each
// partition keeps its id; its documents keep their order with removed ones
// dropped, and tokens left without postings are dropped with the ids above
// them moving down. The metadata file is written last, so a failure leaves no
// metadata naming a partial set. The built index's version is the code of its
// token-set format (arrow 0, fst 1).
Result<BuiltIndex> RemapInvertedIndex(
    const InvertedIndex& index,
    const std::unordered_map<uint64_t, std::optional<uint64_t>>& mapping, const IndexStore& dest);

}  // namespace vantri::quarn
