// A full-text partition on disk: writing the three files of an in-memory
// partition (posting file, token file, document file) through an index store,
// and loading a partition back for search or merging.
//
// Files of partition N: part_N_invert.quarn (one row per token id),
// part_N_tokens.quarn (the token map, or token rows) and part_N_docs.quarn
// (row id and token count per document id). docs/formats/full-text-index.md
// describes them.
//
// Thread safety: a `PartitionBuilder` is used by one thread; a loaded
// `InvertedPartition` is immutable and may be shared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/cache.h"
#include "engine/index/inverted/partition_builder.h"
#include "engine/index/inverted/posting_list.h"
#include "engine/index/scalar/index_store.h"
#include "lib/base/status.h"

namespace vantri::quarn {

inline constexpr std::string_view kTokensFileName = "tokens.quarn";
inline constexpr std::string_view kInvertFileName = "invert.quarn";
inline constexpr std::string_view kDocsFileName = "docs.quarn";
inline constexpr std::string_view kMetadataFileName = "metadata.quarn";

// "part_{id}_{kind}".
std::string PartitionFileName(uint64_t id, std::string_view kind);

// One partition being built in memory. Posting list i belongs to token id i.
struct PartitionBuilder {
  PartitionBuilder(uint64_t id, bool with_position, TokenSetFormat token_set_format)
      : id(id), with_position(with_position), token_set_format(token_set_format) {}

  std::vector<PostingListBuilder> posting_lists;
  DocSet docs;
  TokenSet tokens;
  uint64_t id;
  bool with_position;
  TokenSetFormat token_set_format;

  // Writes the posting file, the token file and the document file of `id`
  // into `store`, in that order. Posting lists are scored and compressed on
  // the compute pool, at most one job per compute thread in flight, and
  // written in batches of about `QUARN_FTS_FLUSH_SIZE` MiB. The builder's
  // posting lists, tokens and docs are empty afterwards, whatever the result.
  // REQUIRES: every posting list holds a posting; every doc id is a document.
  Status Write(const IndexStore& store);
};

// Maps a stored row id to its current one, or nothing for a removed row.
using RowIdRemap = std::function<std::optional<uint64_t>(uint64_t)>;

// The token set of a token file: read whole and, for the text form, turned
// into a token map. `Index` errors "token set batch is empty", "failed to load
// fst tokens: {}", "token next id column is empty", "token total length
// column is empty", and for missing or mistyped columns.
Result<TokenSet> LoadTokenSet(const IndexFileReader& reader, TokenSetFormat format);
// The document table of a docs file, row ids remapped when `remap` is set
// (removed rows dropped and later documents renumbered).
Result<DocSet> LoadDocSet(const IndexFileReader& reader, const RowIdRemap& remap);
// `Index` "docs file lacks UInt64 _rowid or UInt32 _num_tokens" unless the
// file's schema has both columns with those types.
Status CheckDocsFileSchema(const IndexFileReader& reader);

// One partition loaded from its files.
struct InvertedPartition {
  uint64_t id = 0;
  std::shared_ptr<const IndexStore> store;
  TokenSet tokens;
  std::shared_ptr<const InvertedListReader> inverted_list;
  DocSet docs;
  TokenSetFormat token_set_format = TokenSetFormat::kFst;

  // Opens the token, posting and document files one after the other. The
  // posting reader keeps its file open and a weak handle of `cache`.
  static Result<std::shared_ptr<const InvertedPartition>> Load(
      std::shared_ptr<const IndexStore> store, uint64_t id, const RowIdRemap& remap,
      const QuarnCache& cache, TokenSetFormat format);
};

}  // namespace vantri::quarn
