// The binary cells of a full-text partition's posting file: blocks of 128
// postings (delta-coded document ids and frequencies, bit packed in four
// interleaved lanes) with a tail block kept raw, and per-document position
// lists in the same block scheme. docs/formats/full-text-index.md describes the
// bytes. All integers are little-endian.
//
// Decoders take bytes read from disk and never read past a cell: a cell too
// short for its count or bit widths is an `Index` error.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/index/inverted/partition_builder.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"

namespace vantri::quarn {

inline constexpr uint32_t kPackedBlockLen = 128;

// Significant bits of the OR of the 128 values (0..32).
uint8_t BitWidth128(const uint32_t* values);
// Appends the 128 values packed with `width` bits each: 16 x width bytes.
// REQUIRES: every value fits `width` bits.
void Pack128(const uint32_t* values, uint8_t width, std::string* out);
// Unpacks 128 values of `width` bits. REQUIRES: `in` holds 16 x width bytes.
void Unpack128(const uint8_t* in, uint8_t width, uint32_t* out);

// The blocks of one posting list: one value per block of 128 postings and a
// raw tail block for the remainder. REQUIRES: equal lengths, at least one
// posting, one score per block.
std::vector<std::string> EncodePostingBlocks(const std::vector<uint32_t>& doc_ids,
                                             const std::vector<uint32_t>& frequencies,
                                             const std::vector<float>& block_scores);

// Decodes `length` postings from their blocks, appending to the outputs.
Status DecodePostingBlocks(const std::vector<std::string_view>& blocks, uint32_t length,
                           std::vector<uint32_t>* doc_ids, std::vector<uint32_t>* frequencies);

// The position values of one document: its count, then full blocks, then the
// raw remainder. REQUIRES: ascending positions.
std::vector<std::string> EncodePositions(const uint32_t* positions, size_t count);
// Appends the positions of one document entry to `out`.
Status DecodePositions(const std::vector<std::string_view>& values, std::vector<uint32_t>* out);

// The one-row posting batch of `list` (schema `InvertedListSchema(with
// positions)`): `_posting` blocks, `_max_score` the largest block score,
// `_length`, and `_position` when the list keeps positions. REQUIRES: at least
// one posting and one score per block.
Result<arrow::RecordBatchPtr> PostingListToBatch(const PostingListBuilder& list,
                                                 const std::vector<float>& block_scores);

}  // namespace vantri::quarn
