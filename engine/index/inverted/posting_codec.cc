#include "engine/index/inverted/posting_codec.h"

#include <algorithm>
#include <cstring>

#include "engine/core/error.h"
#include "lib/arrow/builder.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace posting_codec_detail {

constexpr int kLanes = 4;
constexpr int kPerLane = kPackedBlockLen / kLanes;

void AppendU32(std::string* out, uint32_t v) {
  char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
               static_cast<char>(v >> 24)};
  out->append(b, 4);
}

uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void AppendF32(std::string* out, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  AppendU32(out, bits);
}

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Reads the delta-coded full block at `*pos` of `cell`: base, width, deltas.
Status ReadDeltaBlock(std::string_view cell, size_t* pos, uint32_t* out, const char* what) {
  if (cell.size() < *pos + 5) {
    return Error::Index(StrFormat("{} block is truncated: {} bytes", what, cell.size()));
  }
  const uint32_t base = ReadU32(Bytes(cell) + *pos);
  const uint8_t width = Bytes(cell)[*pos + 4];
  *pos += 5;
  if (width > 32) return Error::Index(StrFormat("{} block has bit width {}", what, width));
  const size_t packed = 16u * width;
  if (cell.size() < *pos + packed) {
    return Error::Index(StrFormat("{} block is truncated: {} bytes", what, cell.size()));
  }
  Unpack128(Bytes(cell) + *pos, width, out);
  *pos += packed;
  uint32_t running = base;
  for (uint32_t i = 0; i < kPackedBlockLen; ++i) {
    running += out[i];  // modulo 2^32, as written
    out[i] = running;
  }
  return Status::OK();
}

}  // namespace posting_codec_detail

namespace pcd = posting_codec_detail;

uint8_t BitWidth128(const uint32_t* values) {
  uint32_t all = 0;
  for (uint32_t i = 0; i < kPackedBlockLen; ++i) all |= values[i];
  uint8_t width = 0;
  while (all != 0) {
    ++width;
    all >>= 1;
  }
  return width;
}

void Pack128(const uint32_t* values, uint8_t width, std::string* out) {
  if (width == 0) return;
  std::vector<uint32_t> words(4u * width, 0);
  for (int lane = 0; lane < pcd::kLanes; ++lane) {
    uint64_t bit = 0;
    for (int r = 0; r < pcd::kPerLane; ++r, bit += width) {
      const uint64_t v = values[lane + pcd::kLanes * r];
      const uint64_t word = bit / 32;
      const uint64_t shift = bit % 32;
      const uint64_t spread = v << shift;
      words[4 * word + lane] |= static_cast<uint32_t>(spread);
      if (shift + width > 32) words[4 * (word + 1) + lane] |= static_cast<uint32_t>(spread >> 32);
    }
  }
  for (uint32_t w : words) pcd::AppendU32(out, w);
}

void Unpack128(const uint8_t* in, uint8_t width, uint32_t* out) {
  if (width == 0) {
    std::fill(out, out + kPackedBlockLen, 0u);
    return;
  }
  const uint64_t mask = width == 32 ? 0xFFFFFFFFull : ((1ull << width) - 1);
  for (int lane = 0; lane < pcd::kLanes; ++lane) {
    uint64_t bit = 0;
    for (int r = 0; r < pcd::kPerLane; ++r, bit += width) {
      const uint64_t word = bit / 32;
      const uint64_t shift = bit % 32;
      uint64_t v = pcd::ReadU32(in + 4 * (4 * word + lane)) >> shift;
      if (shift + width > 32)
        v |= static_cast<uint64_t>(pcd::ReadU32(in + 4 * (4 * (word + 1) + lane))) << (32 - shift);
      out[lane + pcd::kLanes * r] = static_cast<uint32_t>(v & mask);
    }
  }
}

std::vector<std::string> EncodePostingBlocks(const std::vector<uint32_t>& doc_ids,
                                             const std::vector<uint32_t>& frequencies,
                                             const std::vector<float>& block_scores) {
  std::vector<std::string> blocks;
  const size_t n = doc_ids.size();
  size_t start = 0;
  size_t block = 0;
  uint32_t deltas[kPackedBlockLen];
  for (; start + kPackedBlockLen <= n; start += kPackedBlockLen, ++block) {
    std::string out;
    pcd::AppendF32(&out, block_scores[block]);
    pcd::AppendU32(&out, doc_ids[start]);
    uint32_t prev = doc_ids[start];
    for (uint32_t i = 0; i < kPackedBlockLen; ++i) {
      deltas[i] = doc_ids[start + i] - prev;
      prev = doc_ids[start + i];
    }
    uint8_t wd = BitWidth128(deltas);
    out.push_back(static_cast<char>(wd));
    Pack128(deltas, wd, &out);
    uint8_t wf = BitWidth128(frequencies.data() + start);
    out.push_back(static_cast<char>(wf));
    Pack128(frequencies.data() + start, wf, &out);
    blocks.push_back(std::move(out));
  }
  if (start < n) {
    std::string out;
    pcd::AppendF32(&out, block_scores[block]);
    for (size_t i = start; i < n; ++i) pcd::AppendU32(&out, doc_ids[i]);
    for (size_t i = start; i < n; ++i) pcd::AppendU32(&out, frequencies[i]);
    blocks.push_back(std::move(out));
  }
  return blocks;
}

Status DecodePostingBlocks(const std::vector<std::string_view>& blocks, uint32_t length,
                           std::vector<uint32_t>* doc_ids, std::vector<uint32_t>* frequencies) {
  const uint32_t full = length / kPackedBlockLen;
  const uint32_t tail = length % kPackedBlockLen;
  const size_t expected = full + (tail != 0 ? 1 : 0);
  if (blocks.size() != expected) {
    return Error::Index(StrFormat("posting list of {} postings has {} blocks, expected {}", length,
                                  blocks.size(), expected));
  }
  uint32_t values[kPackedBlockLen];
  for (uint32_t b = 0; b < full; ++b) {
    std::string_view cell = blocks[b];
    size_t pos = 4;
    TRY(pcd::ReadDeltaBlock(cell, &pos, values, "posting"));
    doc_ids->insert(doc_ids->end(), values, values + kPackedBlockLen);
    if (cell.size() < pos + 1) return Error::Index("posting block is truncated");
    const uint8_t wf = pcd::Bytes(cell)[pos++];
    if (wf > 32) return Error::Index(StrFormat("posting block has bit width {}", wf));
    if (cell.size() < pos + 16u * wf) return Error::Index("posting block is truncated");
    Unpack128(pcd::Bytes(cell) + pos, wf, values);
    frequencies->insert(frequencies->end(), values, values + kPackedBlockLen);
  }
  if (tail != 0) {
    std::string_view cell = blocks[full];
    if (cell.size() < 4 + 8u * tail) {
      return Error::Index(
          StrFormat("posting tail block of {} postings has {} bytes", tail, cell.size()));
    }
    const uint8_t* p = pcd::Bytes(cell) + 4;
    for (uint32_t i = 0; i < tail; ++i) doc_ids->push_back(pcd::ReadU32(p + 4 * i));
    p += 4 * tail;
    for (uint32_t i = 0; i < tail; ++i) frequencies->push_back(pcd::ReadU32(p + 4 * i));
  }
  return Status::OK();
}

std::vector<std::string> EncodePositions(const uint32_t* positions, size_t count) {
  std::vector<std::string> values;
  std::string head;
  pcd::AppendU32(&head, static_cast<uint32_t>(count));
  values.push_back(std::move(head));
  size_t start = 0;
  uint32_t deltas[kPackedBlockLen];
  for (; start + kPackedBlockLen <= count; start += kPackedBlockLen) {
    std::string out;
    pcd::AppendU32(&out, positions[start]);
    uint32_t prev = positions[start];
    for (uint32_t i = 0; i < kPackedBlockLen; ++i) {
      deltas[i] = positions[start + i] - prev;
      prev = positions[start + i];
    }
    const uint8_t w = BitWidth128(deltas);
    out.push_back(static_cast<char>(w));
    Pack128(deltas, w, &out);
    values.push_back(std::move(out));
  }
  if (start < count) {
    std::string out;
    for (size_t i = start; i < count; ++i) pcd::AppendU32(&out, positions[i]);
    values.push_back(std::move(out));
  }
  return values;
}

Status DecodePositions(const std::vector<std::string_view>& values, std::vector<uint32_t>* out) {
  if (values.empty() || values[0].size() != 4) {
    return Error::Index("position entry lacks its 4-byte count");
  }
  const uint32_t count = pcd::ReadU32(pcd::Bytes(values[0]));
  const uint32_t full = count / kPackedBlockLen;
  const uint32_t tail = count % kPackedBlockLen;
  if (values.size() != 1 + full + (tail != 0 ? 1 : 0)) {
    return Error::Index(
        StrFormat("position entry of {} positions has {} values", count, values.size()));
  }
  uint32_t block[kPackedBlockLen];
  for (uint32_t b = 0; b < full; ++b) {
    size_t pos = 0;
    TRY(pcd::ReadDeltaBlock(values[1 + b], &pos, block, "position"));
    out->insert(out->end(), block, block + kPackedBlockLen);
  }
  if (tail != 0) {
    std::string_view cell = values[1 + full];
    if (cell.size() < 4u * tail) {
      return Error::Index(
          StrFormat("position tail of {} positions has {} bytes", tail, cell.size()));
    }
    for (uint32_t i = 0; i < tail; ++i) out->push_back(pcd::ReadU32(pcd::Bytes(cell) + 4 * i));
  }
  return Status::OK();
}

Result<arrow::RecordBatchPtr> PostingListToBatch(const PostingListBuilder& list,
                                                 const std::vector<float>& block_scores) {
  const std::vector<uint32_t> doc_ids = list.doc_ids().ToVector();
  const std::vector<uint32_t> freqs = list.frequencies().ToVector();
  const size_t blocks_needed = (doc_ids.size() + kPackedBlockLen - 1) / kPackedBlockLen;
  if (doc_ids.empty() || block_scores.size() != blocks_needed) {
    return Error::Internal(StrFormat("posting list of {} postings with {} block scores",
                                     doc_ids.size(), block_scores.size()));
  }
  const bool with_position = list.has_positions();
  const arrow::SchemaPtr& schema = InvertedListSchema(with_position);

  arrow::ListBuilder posting(
      schema->field(0)->type(),
      std::make_unique<arrow::VarBinaryBuilder<int64_t>>(arrow::LargeBinary()));
  auto* blocks = static_cast<arrow::VarBinaryBuilder<int64_t>*>(posting.value_builder());
  posting.Append();
  for (const std::string& b : EncodePostingBlocks(doc_ids, freqs, block_scores)) blocks->Append(b);

  float max_score = block_scores[0];
  for (float s : block_scores) max_score = std::max(max_score, s);
  arrow::NumericBuilder<float> max_scores(arrow::Float32());
  max_scores.Append(max_score);
  arrow::NumericBuilder<uint32_t> lengths(arrow::UInt32());
  lengths.Append(static_cast<uint32_t>(doc_ids.size()));

  arrow::ArrayVector columns;
  ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr posting_array, posting.Finish(), FromArrowError);
  ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr max_array, max_scores.Finish(), FromArrowError);
  ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr length_array, lengths.Finish(), FromArrowError);
  columns = {posting_array, max_array, length_array};

  if (with_position) {
    const arrow::DataTypePtr& outer = schema->field(3)->type();
    const arrow::DataTypePtr& inner = outer->field(0)->type();
    auto inner_builder = std::make_unique<arrow::ListBuilder>(
        inner, std::make_unique<arrow::VarBinaryBuilder<int64_t>>(arrow::LargeBinary()));
    arrow::ListBuilder* docs = inner_builder.get();
    arrow::ListBuilder position(outer, std::move(inner_builder));
    auto* cells = static_cast<arrow::VarBinaryBuilder<int64_t>*>(docs->value_builder());
    position.Append();
    const std::vector<uint32_t>& flat = list.positions();
    const std::vector<uint32_t>& offsets = list.position_offsets();
    if (offsets.size() != doc_ids.size() + 1 || offsets.back() > flat.size()) {
      return Error::Internal("posting list positions do not match its postings");
    }
    for (size_t i = 0; i < doc_ids.size(); ++i) {
      docs->Append();
      for (const std::string& v :
           EncodePositions(flat.data() + offsets[i], offsets[i + 1] - offsets[i])) {
        cells->Append(v);
      }
    }
    ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr position_array, position.Finish(), FromArrowError);
    columns.push_back(position_array);
  }
  ASSIGN_OR_RETURN_WITH(arrow::RecordBatchPtr batch, arrow::RecordBatch::Make(schema, columns),
                        FromArrowError);
  return batch;
}

}  // namespace vantri::quarn
