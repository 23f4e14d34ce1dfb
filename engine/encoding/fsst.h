// FSST: static symbol-table compression of batches of short strings.
//
// A batch (one byte buffer cut into strings by n + 1 offsets) is compressed by
// replacing frequent substrings of 1 to 8 bytes with one-byte codes. A table
// of at most 255 symbols is trained per batch on a random sample, so encoded
// bytes differ from run to run; only the round trip is fixed. Every string is
// encoded on its own and can be decoded alone. Decoding needs only the table
// buffer.
//
// Table buffer (kFsstTableBufferSize bytes, little-endian):
//   0      1    n, the number of symbols (0..255)
//   1      1    low byte of the chunk terminator
//   2      1    low byte of the count of two-byte prefix symbols
//   3      1    1 = strings are encoded, 0 = stored unchanged
//   4      4    magic "TSSF" (0x46535354 as a u32)
//   8      8n   symbol values of codes 0..n-1 (first byte lowest)
//   8+8n   n    symbol lengths (1..8) of codes 0..n-1
//   the rest is left as the caller gave it (zeros).
// Encoded string: a byte c != 255 is symbol c; 255 is followed by one literal
// byte. Batches of fewer than kFsstMinTrainBytes bytes are stored unchanged
// (flag 0, no symbols).
//
// Both operations exist for 32- and 64-bit signed offsets. Errors are engine
// InvalidInput errors carrying the messages documented below; the table buffer
// and the encoded bytes are hostile on decode and never read or written out of
// bounds.
//
// Thread safety: pure functions (apart from the random sample seed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/base/status.h"

namespace vantri::quarn {

inline constexpr size_t kFsstTableBufferSize = 2312;
// Inputs below this many bytes are copied through unchanged.
inline constexpr size_t kFsstMinTrainBytes = 32768;
inline constexpr uint64_t kFsstMagic = 0x46535354;

// Compresses the batch `input` cut by `input_offsets` (string k is
// input[offsets[k-1], offsets[k])).
// REQUIRES: table_buffer.size() >= kFsstTableBufferSize and zero-filled.
// On success `table_buffer` holds the table, `output` the encoded strings (cut
// to their length) and `output_offsets` one offset per input offset starting
// at 0; a batch stored unchanged gets exact copies of its bytes and offsets.
// The vectors are resized as needed (callers may pre-size them).
// Errors (batches of kFsstMinTrainBytes or more): offsets that decrease, are
// negative or point past the input; fewer than two offsets or only empty
// strings; "Fsst failed to build symbol table, input len: {}, input_offsets
// len: {}"; an encoded length that does not fit the offset type.
template <typename O>
Status FsstCompress(std::span<uint8_t> table_buffer, std::span<const uint8_t> input,
                    std::span<const O> input_offsets, std::vector<uint8_t>* output,
                    std::vector<O>* output_offsets);

// Expands strings encoded with `table_buffer`. `output` must already hold at
// least 3 * input.size() bytes (input.size() for a batch stored unchanged) and
// `output_offsets` at least as many entries as `input_offsets`; on success
// both are cut to the decoded length and the number of input offsets.
// Errors, in this order: "the symbol table buffer for FSST decoder must have
// size 2312"; "the input buffer is not a valid FSST compressed data" (bad
// magic, symbol lengths outside 1..8); "output buffer too small for FSST
// decoder"; "output offsets buffer ({}) too small for FSST decoder (need at
// least {})"; offsets that decrease or point past the input; a trailing
// escape without its byte; decoded bytes that do not fit `output` or the
// offset type. `output` and `output_offsets` are unspecified after an error.
template <typename O>
Status FsstDecompress(std::span<const uint8_t> table_buffer, std::span<const uint8_t> input,
                      std::span<const O> input_offsets, std::vector<uint8_t>* output,
                      std::vector<O>* output_offsets);

extern template Status FsstCompress<int32_t>(std::span<uint8_t>, std::span<const uint8_t>,
                                             std::span<const int32_t>, std::vector<uint8_t>*,
                                             std::vector<int32_t>*);
extern template Status FsstCompress<int64_t>(std::span<uint8_t>, std::span<const uint8_t>,
                                             std::span<const int64_t>, std::vector<uint8_t>*,
                                             std::vector<int64_t>*);
extern template Status FsstDecompress<int32_t>(std::span<const uint8_t>, std::span<const uint8_t>,
                                               std::span<const int32_t>, std::vector<uint8_t>*,
                                               std::vector<int32_t>*);
extern template Status FsstDecompress<int64_t>(std::span<const uint8_t>, std::span<const uint8_t>,
                                               std::span<const int64_t>, std::vector<uint8_t>*,
                                               std::vector<int64_t>*);

}  // namespace vantri::quarn
