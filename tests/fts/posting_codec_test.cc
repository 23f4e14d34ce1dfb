#include "engine/index/inverted/posting_codec.h"

#include <cstring>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/index/inverted/posting_list.h"
#include "engine/index/inverted/scoring.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using testing::KindOf;

std::vector<std::string_view> Views(const std::vector<std::string>& cells) {
  return std::vector<std::string_view>(cells.begin(), cells.end());
}

// The input form of posting_cell_fuzz: mode byte, count, length-prefixed cells.
std::string FuzzInput(bool positions, uint32_t count, const std::vector<std::string>& cells) {
  std::string out(1, positions ? '\1' : '\0');
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(count >> (8 * i)));
  for (const std::string& c : cells) {
    out.push_back(static_cast<char>(c.size() & 0xFF));
    out.push_back(static_cast<char>(c.size() >> 8));
    out += c;
  }
  return out;
}

TEST(BitPackTest, RoundTripEveryWidth) {
  for (uint8_t width = 0; width <= 32; ++width) {
    SCOPED_TRACE(static_cast<int>(width));
    uint32_t values[kPackedBlockLen];
    const uint64_t max = width == 0 ? 0 : (width == 32 ? 0xFFFFFFFFull : (1ull << width) - 1);
    for (uint32_t i = 0; i < kPackedBlockLen; ++i) {
      values[i] = static_cast<uint32_t>((i * 2654435761ull) & max);
    }
    values[kPackedBlockLen - 1] = static_cast<uint32_t>(max);  // forces the width
    EXPECT_EQ(BitWidth128(values), width);
    std::string packed;
    Pack128(values, width, &packed);
    EXPECT_EQ(packed.size(), 16u * width);
    uint32_t back[kPackedBlockLen];
    Unpack128(reinterpret_cast<const uint8_t*>(packed.data()), width, back);
    EXPECT_EQ(std::vector<uint32_t>(back, back + kPackedBlockLen),
              std::vector<uint32_t>(values, values + kPackedBlockLen));
  }
}

TEST(BitPackTest, LanesAreInterleavedWordByWord) {
  // Width 1: lane k holds values k, k+4, ...; word j of lane k is word 4j+k.
  uint32_t values[kPackedBlockLen] = {};
  values[1] = 1;    // lane 1, bit 0 of its first word
  values[4] = 1;    // lane 0, bit 1
  values[127] = 1;  // lane 3, bit 31
  std::string packed;
  Pack128(values, 1, &packed);
  ASSERT_EQ(packed.size(), 16u);
  uint32_t words[4];
  std::memcpy(words, packed.data(), 16);
  EXPECT_EQ(words[0], 0x2u);
  EXPECT_EQ(words[1], 0x1u);
  EXPECT_EQ(words[2], 0x0u);
  EXPECT_EQ(words[3], 0x80000000u);
}

TEST(PostingBlocksTest, RoundTripAndBlockSizes) {
  struct Case {
    uint32_t length;
    std::vector<size_t> block_sizes;  // empty: not checked
  };
  const std::vector<Case> cases = {
      {1, {4 + 8}}, {127, {4 + 8 * 127}}, {128, {}}, {129, {}}, {300, {}},
  };
  FastRandom rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<uint32_t> ids;
    std::vector<uint32_t> freqs;
    uint32_t doc = static_cast<uint32_t>(rng.Uniform(5));
    for (uint32_t i = 0; i < c.length; ++i) {
      doc += 1 + static_cast<uint32_t>(rng.Uniform(1000));
      ids.push_back(doc);
      freqs.push_back(1 + static_cast<uint32_t>(rng.Uniform(9)));
    }
    const size_t blocks = (c.length + 127) / 128;
    std::vector<float> scores(blocks, 1.5f);
    std::vector<std::string> cells = EncodePostingBlocks(ids, freqs, scores);
    ASSERT_EQ(cells.size(), blocks);
    if (!c.block_sizes.empty()) {
      std::vector<size_t> sizes;
      for (const std::string& s : cells) sizes.push_back(s.size());
      EXPECT_EQ(sizes, c.block_sizes);
    }
    vantri::testing::WriteFuzzSeed("posting_cell_fuzz", StrCat("postings_", c.length),
                                   FuzzInput(false, c.length, cells));
    std::vector<uint32_t> got_ids;
    std::vector<uint32_t> got_freqs;
    ASSERT_OK(DecodePostingBlocks(Views(cells), c.length, &got_ids, &got_freqs));
    EXPECT_EQ(got_ids, ids);
    EXPECT_EQ(got_freqs, freqs);
  }
}

TEST(PostingBlocksTest, FullBlockOfUnitFrequenciesPacksThemInOneBit) {
  std::vector<uint32_t> ids(128);
  for (uint32_t i = 0; i < 128; ++i) ids[i] = i * 2;
  std::vector<uint32_t> freqs(128, 1);
  std::vector<std::string> cells = EncodePostingBlocks(ids, freqs, {0.5f});
  ASSERT_EQ(cells.size(), 1u);
  // score, base, Wd = 2 (deltas of 2), 32 bytes, Wf = 1, 16 bytes.
  EXPECT_EQ(cells[0].size(), 4u + 4 + 1 + 32 + 1 + 16);
  EXPECT_EQ(static_cast<uint8_t>(cells[0][8]), 2);
  EXPECT_EQ(static_cast<uint8_t>(cells[0][8 + 1 + 32]), 1);
}

TEST(PostingBlocksTest, DamagedCellsAreErrors) {
  std::vector<uint32_t> ids(200);
  for (uint32_t i = 0; i < 200; ++i) ids[i] = i;
  std::vector<uint32_t> freqs(200, 3);
  std::vector<std::string> cells = EncodePostingBlocks(ids, freqs, {1, 1});
  struct Case {
    const char* name;
    std::vector<std::string> cells;
    uint32_t length;
  };
  std::string wide = cells[0];
  wide[8] = 40;  // bit width out of range
  const std::vector<Case> cases = {
      {"truncated full block", {cells[0].substr(0, 20), cells[1]}, 200},
      {"truncated tail", {cells[0], cells[1].substr(0, 10)}, 200},
      {"missing block", {cells[0]}, 200},
      {"too many blocks", cells, 100},
      {"bad width", {wide, cells[1]}, 200},
      {"empty full block", {"", cells[1]}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> a;
    std::vector<uint32_t> b;
    Status st = DecodePostingBlocks(Views(c.cells), c.length, &a, &b);
    EXPECT_EQ(KindOf(st), ErrorKind::kIndex) << st.ToString();
  }
}

TEST(PositionsTest, RoundTripAndValueCounts) {
  struct Case {
    size_t count;
    size_t values;
  };
  const std::vector<Case> cases = {{1, 2}, {127, 2}, {128, 2}, {129, 3}, {300, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    std::vector<uint32_t> positions;
    for (size_t i = 0; i < c.count; ++i) positions.push_back(static_cast<uint32_t>(i * 3 + 1));
    std::vector<std::string> values = EncodePositions(positions.data(), positions.size());
    EXPECT_EQ(values.size(), c.values);
    EXPECT_EQ(values[0].size(), 4u);
    vantri::testing::WriteFuzzSeed("posting_cell_fuzz", StrCat("positions_", c.count),
                                   FuzzInput(true, 0, values));
    std::vector<uint32_t> back;
    ASSERT_OK(DecodePositions(Views(values), &back));
    EXPECT_EQ(back, positions);
  }
}

TEST(PositionsTest, DamagedEntriesAreErrors) {
  std::vector<uint32_t> positions(130);
  for (uint32_t i = 0; i < 130; ++i) positions[i] = i;
  std::vector<std::string> values = EncodePositions(positions.data(), positions.size());
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"abc"},
      {values[0]},
      {values[0], values[1]},
      {values[0], values[1].substr(0, 3), values[2]},
      {values[0], values[1], values[2].substr(0, 4)},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<uint32_t> out;
    EXPECT_EQ(KindOf(DecodePositions(Views(cases[i]), &out)), ErrorKind::kIndex);
  }
}

TEST(PostingListToBatchTest, OneRowWithScoresLengthAndPositions) {
  PostingListBuilder list(true);
  DocSet docs;
  for (uint32_t d = 0; d < 130; ++d) {
    docs.Append(d + 100, 4);
    PositionRecorder r = PositionRecorder::Positions();
    r.Push(d % 3);
    r.Push(d % 3 + 2);
    list.Add(d, std::move(r));
  }
  std::vector<float> scores = CalculateBlockMaxScores(list, docs);
  ASSERT_EQ(scores.size(), 2u);
  ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr batch, PostingListToBatch(list, scores));
  ASSERT_EQ(batch->num_rows(), 1);
  EXPECT_TRUE(batch->schema()->Equals(*InvertedListSchema(true)));
  // Read it back the way a loaded partition does.
  PostingList read =
      PostingList::Compressed(arrow::VarListView<int32_t>(*batch->column(0)).ValueSlice(0),
                              std::max(scores[0], scores[1]), 130, batch->column(3));
  ASSERT_OK_AND_ASSIGN(std::vector<PostingEntry> entries, read.Entries());
  ASSERT_EQ(entries.size(), 130u);
  for (uint32_t d = 0; d < 130; ++d) {
    EXPECT_EQ(entries[d].doc, d);
    EXPECT_EQ(entries[d].frequency, 2u);
    EXPECT_EQ(entries[d].positions, (std::vector<uint32_t>{d % 3, d % 3 + 2}));
  }
}

TEST(PlainFrequencyTest, Conversion) {
  struct Case {
    float in;
    uint32_t out;
  };
  const std::vector<Case> cases = {{2.7f, 2},           {-1.0f, 0}, {std::nanf(""), 0},
                                   {5e9f, 4294967295u}, {0.0f, 0},  {4294967040.0f, 4294967040u}};
  for (const Case& c : cases) EXPECT_EQ(PlainFrequencyToCount(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vantri::quarn
