// The FSST, packed struct and bit-packed non-negative page kinds of format
// 2.0 (encode, lay out in a file, schedule row ranges, decode windows) against
// the source arrays; the FSST compressor on its own; the constant and
// all-null block producers; binary columns rebuilt from lists of bytes.
#include "engine/encoding/v2_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/encoding/fsst.h"
#include "engine/encoding/v2_decode.h"
#include "engine/encoding/v2_encode.h"
#include "lib/arrow/array.h"
#include "lib/arrow/builder.h"
#include "lib/arrow/type.h"
#include "lib/base/strings.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace v2_pages_test {

namespace a = arrow;
namespace e = encodings;
namespace e21 = encodings21;

// ---- page round trips ------------------------------------------------------------

// Page buffers laid out in one file behind a few bytes of padding, so that
// positions are never 0.
struct PageFile {
  std::string bytes = "pad";
  PageBuffers table;
};

PageFile Lay(const std::vector<QuarnBuffer>& buffers) {
  PageFile file;
  for (const QuarnBuffer& b : buffers) {
    file.table.page_buffers.push_back({file.bytes.size(), b.size()});
    file.bytes.append(b.view());
    file.bytes.append("xy");  // a gap between buffers
  }
  return file;
}

// A seed of v2_decode_fuzz: its type tag, rows, buffer table, message and file.
void WriteDecodeSeed(std::string_view name, const a::DataTypePtr& type, const PageFile& file,
                     const e::ArrayEncoding& encoding) {
  const char tag = type->id() == a::Type::kUtf8 ? 3 : type->id() == a::Type::kUInt64 ? 1 : 0;
  std::string out = {tag, 20, static_cast<char>(file.table.page_buffers.size())};
  for (const PageBuffers::Entry& b : file.table.page_buffers) {
    const uint32_t pair[2] = {static_cast<uint32_t>(b.position), static_cast<uint32_t>(b.size)};
    out.append(reinterpret_cast<const char*>(pair), sizeof pair);
  }
  const std::string message = e::Encode(encoding);
  const uint16_t len = static_cast<uint16_t>(message.size());
  out.append(reinterpret_cast<const char*>(&len), 2);
  out += message;
  out += file.bytes;
  testing::WriteFuzzSeed("v2_decode_fuzz", name, out);
}

using PageEncoder =
    std::function<Result<e::ArrayEncoding>(const DataBlock&, std::vector<QuarnBuffer>*)>;

// Encodes `array` with `encode`, then for every range set reads the page and
// decodes it in windows of `window` rows, comparing every row with the row of
// `array` it stands for.
void RoundTrip(const a::ArrayPtr& array, const PageEncoder& encode,
               const std::vector<std::vector<RowRange>>& range_sets, uint64_t window,
               std::string_view seed_name = {}) {
  ASSERT_OK_AND_ASSIGN(DataBlock block, DataBlock::FromArray(array));
  std::vector<QuarnBuffer> buffers;
  ASSERT_OK_AND_ASSIGN(e::ArrayEncoding encoding, encode(block, &buffers));
  ASSERT_OK_AND_ASSIGN(e::ArrayEncoding reparsed, e::DecodeArrayEncoding(e::Encode(encoding)));
  const PageFile file = Lay(buffers);
  if (!seed_name.empty() && buffers.size() <= 8) {
    WriteDecodeSeed(seed_name, array->type(), file, encoding);
  }
  ASSERT_OK_AND_ASSIGN(std::unique_ptr<PageScheduler> scheduler,
                       DecoderFromArrayEncoding(reparsed, file.table, array->type()));
  for (const std::vector<RowRange>& ranges : range_sets) {
    InMemoryEncodingsIo io(QuarnBuffer::CopyOf(file.bytes));
    ASSERT_OK_AND_ASSIGN(std::shared_ptr<const PageDecoder> decoder,
                         scheduler->ScheduleRanges(ranges, io, 0));
    std::vector<int64_t> rows;
    for (const RowRange& r : ranges) {
      for (uint64_t i = r.start; i < r.end; ++i) rows.push_back(static_cast<int64_t>(i));
    }
    for (uint64_t skip = 0; skip < rows.size(); skip += window) {
      const uint64_t take = std::min<uint64_t>(window, rows.size() - skip);
      ASSERT_OK_AND_ASSIGN(DataBlock out, decoder->Decode(skip, take));
      ASSERT_OK_AND_ASSIGN(a::ArrayPtr decoded, std::move(out).IntoArrow(array->type(), true));
      ASSERT_EQ(decoded->length(), static_cast<int64_t>(take));
      for (uint64_t i = 0; i < take; ++i) {
        const int64_t want = rows[skip + i];
        ASSERT_EQ(decoded->IsNull(static_cast<int64_t>(i)), array->IsNull(want)) << "row " << want;
        ASSERT_EQ(a::CompareValues(*decoded, static_cast<int64_t>(i), *array, want), 0)
            << "row " << want << " of " << decoder.get();
      }
    }
  }
}

// Random ascending, non-overlapping, non-empty range sets over `n` rows, plus
// the whole page and a single row.
std::vector<std::vector<RowRange>> RangeSets(uint64_t n, uint32_t seed) {
  std::vector<std::vector<RowRange>> sets = {{{0, n}}, {{n - 1, n}}};
  std::mt19937 rng(seed);
  for (int s = 0; s < 4; ++s) {
    std::vector<RowRange> ranges;
    uint64_t pos = rng() % 3;
    while (pos < n) {
      const uint64_t len = 1 + rng() % (1 + n / 5);
      const uint64_t end = std::min(n, pos + len);
      ranges.push_back({pos, end});
      pos = end + rng() % (1 + n / 7);
    }
    if (!ranges.empty()) sets.push_back(ranges);
  }
  return sets;
}

template <typename O>
a::ArrayPtr StringsOf(const a::DataTypePtr& type, uint64_t n, uint32_t seed, int null_every,
                      uint64_t max_len) {
  static const char* kWords[] = {"memory", "agent", "recall",   "scope",
                                 "vantri", "note",  "decision", "\xc3\xa9t\xc3\xa9",
                                 "fact",   ""};
  std::mt19937 rng(seed);
  a::VarBinaryBuilder<O> builder(type);
  for (uint64_t i = 0; i < n; ++i) {
    if (null_every > 0 && rng() % null_every == 0) {
      builder.AppendNull();
      continue;
    }
    std::string s;
    const uint64_t len = rng() % (max_len + 1);
    while (s.size() < len) s += kWords[rng() % std::size(kWords)];
    builder.Append(s);
  }
  return *builder.Finish();
}

a::ArrayPtr Strings(const a::DataTypePtr& type, uint64_t n, uint32_t seed, int null_every,
                    uint64_t max_len) {
  if (type->has_large_offsets()) return StringsOf<int64_t>(type, n, seed, null_every, max_len);
  return StringsOf<int32_t>(type, n, seed, null_every, max_len);
}

PageEncoder FsstEncoder() {
  return [](const DataBlock& b, std::vector<QuarnBuffer>* buffers) {
    return EncodeFsstPage(b, buffers);
  };
}

TEST(V2FsstPage, RoundTripsSmallAndTrainedPages) {
  struct Case {
    a::DataTypePtr type;
    uint64_t rows;
    int null_every;
    uint64_t max_len;
    uint8_t flag;  // 0: stored unchanged, 1: trained
  };
  const Case cases[] = {
      {a::Utf8(), 200, 0, 20, 0},  {a::Binary(), 300, 4, 30, 0},  {a::Utf8(), 5000, 0, 40, 1},
      {a::Utf8(), 6000, 3, 40, 1}, {a::Binary(), 900, 5, 200, 1}, {a::Utf8(), 1, 0, 5, 0},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(StrFormat("{} rows {}", c.type->ToString(), c.rows));
    const a::ArrayPtr array = Strings(c.type, c.rows, seed++, c.null_every, c.max_len);
    ASSERT_OK_AND_ASSIGN(DataBlock block, DataBlock::FromArray(array));
    std::vector<QuarnBuffer> buffers;
    ASSERT_OK_AND_ASSIGN(e::ArrayEncoding encoding, EncodeFsstPage(block, &buffers));
    const auto& fsst = std::get<e::Fsst>(encoding.array_encoding);
    ASSERT_EQ(fsst.symbol_table.size(), kFsstTableBufferSize);
    EXPECT_EQ(static_cast<uint8_t>(fsst.symbol_table[3]), c.flag);
    EXPECT_EQ(fsst.symbol_table.substr(4, 4), "TSSF");
    ASSERT_TRUE(std::holds_alternative<e::Binary>(fsst.binary->array_encoding));
    if (c.flag == 1) {
      const uint64_t stored = buffers.back().size();
      const uint64_t raw = DataBlock::FromArray(array)->data_size();
      EXPECT_LT(stored, raw) << "trained page did not shrink";
    }
    RoundTrip(array, FsstEncoder(), RangeSets(c.rows, seed), 1 + c.rows / 3,
              c.rows == 200 ? "fsst_page" : "");
  }
}

TEST(V2FsstPage, AllNullAndEmptyPages) {
  a::VarBinaryBuilder<int32_t> nulls(a::Utf8());
  for (int i = 0; i < 10; ++i) nulls.AppendNull();
  RoundTrip(*nulls.Finish(), FsstEncoder(), {{{0, 10}}, {{2, 3}, {5, 9}}}, 4);
}

TEST(V2FsstPage, RefusesOtherBlocksAndLargeOffsets) {
  std::vector<QuarnBuffer> buffers;
  DataBlock fixed = FixedWidthDataBlock{QuarnBuffer::CopyOf("abcd"), 32, 1, BlockInfo::New()};
  Status st = EncodeFsstPage(fixed, &buffers).status();
  EXPECT_TRUE(st.Is(ErrorKind::kInvalidInput)) << st.ToString();
  EXPECT_NE(st.ToString().find("Expected variable width data block"), std::string::npos);
  ASSERT_OK_AND_ASSIGN(DataBlock large, DataBlock::FromArray(Strings(a::LargeUtf8(), 10, 1, 0, 5)));
  EXPECT_FALSE(EncodeFsstPage(large, &buffers).ok());
}

// An Fsst page whose binary page holds the given compressed strings verbatim.
struct HandMadeFsst {
  PageFile file;
  e::ArrayEncoding encoding;
};

HandMadeFsst MakeFsstPage(const std::string& table, const std::vector<std::string>& compressed) {
  a::VarBinaryBuilder<int32_t> builder(a::Binary());
  for (const std::string& s : compressed) builder.Append(s);
  DataBlock block = *DataBlock::FromArray(*builder.Finish());
  std::vector<QuarnBuffer> buffers;
  e::ArrayEncoding inner = *EncodeBinaryPage(block, CompressionConfig{}, &buffers);
  HandMadeFsst page;
  page.file = Lay(buffers);
  page.encoding.array_encoding = e::Fsst{std::move(inner), table};
  return page;
}

std::string TableBuffer(std::vector<std::pair<std::string, uint8_t>> symbols) {
  std::string t(kFsstTableBufferSize, '\0');
  const uint64_t n = symbols.size();
  const uint64_t header = (kFsstMagic << 32) | (uint64_t{1} << 24) | n;
  std::memcpy(t.data(), &header, 8);
  for (uint64_t i = 0; i < n; ++i) {
    std::memcpy(t.data() + 8 + 8 * i, symbols[i].first.data(), symbols[i].first.size());
    t[8 + 8 * n + i] = static_cast<char>(symbols[i].second);
  }
  return t;
}

TEST(V2FsstPage, DecodesHandMadeCodesAndRefusesBadTables) {
  // Codes: 0 = "ab", 1 = "xyz"; 7 is past the table and decodes to nothing.
  const std::string table = TableBuffer({{"ab", 2}, {"xyz", 3}});
  const std::vector<std::string> compressed = {std::string("\x00\x01", 2),
                                               "\xff"
                                               "q",
                                               std::string("\x07\x00", 2), ""};
  HandMadeFsst page = MakeFsstPage(table, compressed);
  InMemoryEncodingsIo io(QuarnBuffer::CopyOf(page.file.bytes));
  ASSERT_OK_AND_ASSIGN(auto scheduler,
                       DecoderFromArrayEncoding(page.encoding, page.file.table, a::Binary()));
  ASSERT_OK_AND_ASSIGN(auto decoder, scheduler->ScheduleRanges({{0, 4}}, io, 0));
  ASSERT_OK_AND_ASSIGN(DataBlock block, decoder->Decode(0, 4));
  ASSERT_OK_AND_ASSIGN(a::ArrayPtr out, std::move(block).IntoArrow(a::Binary(), true));
  a::VarBinaryView<int32_t> view(*out);
  EXPECT_EQ(view.Value(0), "abxyz");
  EXPECT_EQ(view.Value(1), "q");
  EXPECT_EQ(view.Value(2), "ab");
  EXPECT_EQ(view.Value(3), "");

  struct Bad {
    std::string table;
    std::vector<std::string> data;
    std::string message;
  };
  std::string short_table = table.substr(0, 2311);
  std::string bad_len = TableBuffer({{"ab", 9}});
  const Bad bad[] = {
      {short_table, compressed, "must have size 2312"},
      {std::string(2312, '\0'), compressed, "not a valid FSST compressed data"},
      {bad_len, compressed, "not a valid FSST compressed data"},
      {table, {"\x01\xff"}, "escape byte at the end"},
  };
  for (const Bad& b : bad) {
    HandMadeFsst p = MakeFsstPage(b.table, b.data);
    InMemoryEncodingsIo bad_io(QuarnBuffer::CopyOf(p.file.bytes));
    ASSERT_OK_AND_ASSIGN(auto s, DecoderFromArrayEncoding(p.encoding, p.file.table, a::Binary()));
    ASSERT_OK_AND_ASSIGN(auto d, s->ScheduleRanges({{0, b.data.size()}}, bad_io, 0));
    Status st = d->Decode(0, b.data.size()).status();
    EXPECT_TRUE(st.Is(ErrorKind::kIO)) << st.ToString();
    EXPECT_NE(st.ToString().find(b.message), std::string::npos) << st.ToString();
  }
  e::ArrayEncoding missing;
  missing.array_encoding = e::Fsst{};
  EXPECT_FALSE(DecoderFromArrayEncoding(missing, page.file.table, a::Binary()).ok());
}

// ---- the FSST compressor alone -------------------------------------------------------

// The input of fsst_fuzz: flags (bit 0: 64-bit offsets), the table's length
// (u16) and bytes, the offset count (u8) and offsets (u16 each), the data.
std::string FuzzInput(bool wide, std::span<const uint8_t> table,
                      const std::vector<uint16_t>& offsets, std::span<const uint8_t> data) {
  std::string out(1, wide ? '\x01' : '\x00');
  const uint16_t len = static_cast<uint16_t>(table.size());
  out.append(reinterpret_cast<const char*>(&len), 2);
  out.append(reinterpret_cast<const char*>(table.data()), table.size());
  out.push_back(static_cast<char>(offsets.size()));
  for (uint16_t o : offsets) out.append(reinterpret_cast<const char*>(&o), 2);
  out.append(reinterpret_cast<const char*>(data.data()), data.size());
  return out;
}

template <typename O>
void CompressRoundTrip(const std::string& bytes, const std::vector<O>& offsets,
                       std::string_view seed_name = {}) {
  std::vector<uint8_t> table(kFsstTableBufferSize, 0);
  std::vector<uint8_t> out(2 * bytes.size());
  std::vector<O> out_offsets(2 * offsets.size());
  const std::span<const uint8_t> input(reinterpret_cast<const uint8_t*>(bytes.data()),
                                       bytes.size());
  ASSERT_OK(FsstCompress<O>(table, input, offsets, &out, &out_offsets));
  ASSERT_EQ(out_offsets.size(), offsets.size());
  if (!seed_name.empty()) {
    std::vector<uint16_t> head;
    for (size_t k = 0; k < offsets.size() && k < 40 && out_offsets[k] < 60000; ++k) {
      head.push_back(static_cast<uint16_t>(out_offsets[k]));
    }
    testing::WriteFuzzSeed("fsst_fuzz", seed_name,
                           FuzzInput(sizeof(O) == 8, table, head,
                                     std::span<const uint8_t>(out).subspan(0, head.back())));
  }
  std::vector<uint8_t> back(8 * out.size() + 8);
  std::vector<O> back_offsets(out_offsets.size());
  ASSERT_OK(FsstDecompress<O>(table, out, out_offsets, &back, &back_offsets));
  // Decoded strings equal the input strings, offsets rebased to 0.
  ASSERT_EQ(back_offsets.size(), offsets.size());
  for (size_t k = 0; k < offsets.size(); ++k) {
    ASSERT_EQ(back_offsets[k], offsets[k] - offsets[0]) << k;
  }
  ASSERT_EQ(std::string(back.begin(), back.end()),
            bytes.substr(static_cast<size_t>(offsets.front()),
                         static_cast<size_t>(offsets.back() - offsets.front())));
}

TEST(Fsst, StoresSmallBatchesUnchanged) {
  const std::string bytes(32767, 'a');
  const std::vector<int32_t> offsets = {5, 100, 32767};
  std::vector<uint8_t> table(kFsstTableBufferSize, 0);
  std::vector<uint8_t> out(2 * bytes.size());
  std::vector<int32_t> out_offsets(6);
  ASSERT_OK(FsstCompress<int32_t>(
      table, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
      offsets, &out, &out_offsets));
  EXPECT_EQ(std::vector<uint8_t>(table.begin(), table.begin() + 8),
            (std::vector<uint8_t>{0, 0, 0, 0, 0x54, 0x53, 0x53, 0x46}));
  EXPECT_EQ(out_offsets, offsets);
  EXPECT_EQ(std::string(out.begin(), out.end()), bytes);
}

TEST(Fsst, TrainedBatchesRoundTrip) {
  std::mt19937 rng(7);
  // 32768 bytes exactly, chunk borders (a 1,200-byte string), empty strings,
  // every byte value, and a leading offset other than 0.
  std::string bytes;
  std::vector<int32_t> offsets = {0};
  while (bytes.size() < 32768) {
    const size_t len = std::min<size_t>(rng() % 40, 32768 - bytes.size());
    for (size_t i = 0; i < len; ++i) bytes.push_back("abcabcxyz"[rng() % 9]);
    offsets.push_back(static_cast<int32_t>(bytes.size()));
  }
  CompressRoundTrip<int32_t>(bytes, offsets, "trained_narrow");

  std::string mixed = std::string(3, 'Q');
  std::vector<int64_t> wide = {3};
  for (int i = 0; i < 200; ++i) {
    std::string s;
    const size_t len = i == 17 ? 1200 : 50 + rng() % 400;
    for (size_t j = 0; j < len; ++j)
      s.push_back(static_cast<char>(i % 3 == 0 ? rng() : 'a' + j % 7));
    mixed += s;
    wide.push_back(static_cast<int64_t>(mixed.size()));
    wide.push_back(static_cast<int64_t>(mixed.size()));  // an empty string
  }
  ASSERT_GE(mixed.size(), 32768u);
  CompressRoundTrip<int64_t>(mixed, wide, "trained_wide");
}

TEST(Fsst, TerminatorlessBatchRoundTrips) {
  // Every byte value occurs far more than 32,768 times in the sample (the one
  // string is taken whole), so no byte can end chunks.
  std::string s;
  for (int r = 0; r < 33000; ++r) {
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(r % 2 ? b : 255 - b));
  }
  CompressRoundTrip<int64_t>(s, {0, static_cast<int64_t>(s.size())});
}

TEST(Fsst, RefusesBadArguments) {
  const std::string bytes(40000, 'z');
  const std::span<const uint8_t> input(reinterpret_cast<const uint8_t*>(bytes.data()),
                                       bytes.size());
  std::vector<uint8_t> table(kFsstTableBufferSize, 0);
  struct Case {
    std::vector<int32_t> offsets;
    size_t out_bytes;
    size_t out_offsets;
    std::string message;
  };
  const Case cases[] = {
      {{0, 40000}, 100, 4, "output buffer (100) too small for FSST encoder"},
      {{0, 40000}, 80000, 1, "output offsets buffer (1) too small"},
      {{0, 50000}, 80000, 4, "past the 40000 input bytes"},
      {{0, 30000, 20000}, 80000, 6, "decreasing"},
      {{7, 7}, 80000, 4, "Fsst failed to build symbol table"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out(c.out_bytes);
    std::vector<int32_t> out_offsets(c.out_offsets);
    Status st = FsstCompress<int32_t>(table, input, c.offsets, &out, &out_offsets);
    EXPECT_NE(st.ToString().find(c.message), std::string::npos) << st.ToString();
  }
  std::vector<uint8_t> out(40);
  std::vector<int32_t> out_offsets(1);
  const std::string t = TableBuffer({{"a", 1}});
  const std::span<const uint8_t> ts(reinterpret_cast<const uint8_t*>(t.data()), t.size());
  EXPECT_NE(FsstDecompress<int32_t>(ts, input.subspan(0, 5), std::vector<int32_t>{0, 5}, &out,
                                    &out_offsets)
                .ToString()
                .find("output offsets buffer (1) too small for FSST decoder"),
            std::string::npos);
  out_offsets.resize(2);
  out.resize(10);
  EXPECT_NE(FsstDecompress<int32_t>(ts, input.subspan(0, 5), std::vector<int32_t>{0, 5}, &out,
                                    &out_offsets)
                .ToString()
                .find("output buffer too small for FSST decoder"),
            std::string::npos);
  // A batch stored unchanged still has its offsets checked against its bytes.
  std::string stored(kFsstTableBufferSize, '\0');
  const uint64_t header = kFsstMagic << 32;
  std::memcpy(stored.data(), &header, 8);
  EXPECT_FALSE(
      FsstDecompress<int32_t>(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(stored.data()), stored.size()),
          input.subspan(0, 5), std::vector<int32_t>{0, 50}, &out, &out_offsets)
          .ok());
  // Between three and eight times the input: refused once it runs out, never overrun.
  std::vector<uint8_t> snug(15);
  const std::string eights = TableBuffer({{"abcdefgh", 8}});
  const std::span<const uint8_t> es(reinterpret_cast<const uint8_t*>(eights.data()), eights.size());
  const std::vector<uint8_t> codes(5, 0);
  EXPECT_FALSE(
      FsstDecompress<int32_t>(es, codes, std::vector<int32_t>{0, 5}, &snug, &out_offsets).ok());
}

// ---- packed structs --------------------------------------------------------------------

a::DataTypePtr PackedType() {
  return a::Struct({a::MakeField("i", a::Int32()), a::MakeField("d", a::Float64()),
                    a::MakeField("v", a::FixedSizeList(a::Float32(), 3))});
}

a::ArrayPtr PackedRows(uint64_t n) {
  const a::DataTypePtr type = PackedType();
  auto b = *a::MakeBuilder(type);
  auto* s = static_cast<a::StructBuilder*>(b.get());
  for (uint64_t r = 0; r < n; ++r) {
    s->Append();
    static_cast<a::NumericBuilder<int32_t>*>(s->member(0))->Append(static_cast<int32_t>(r * 7));
    static_cast<a::NumericBuilder<double>*>(s->member(1))->Append(0.5 * static_cast<double>(r));
    auto* list = static_cast<a::FixedSizeListBuilder*>(s->member(2));
    list->Append();
    for (int k = 0; k < 3; ++k) {
      static_cast<a::NumericBuilder<float>*>(list->value_builder())
          ->Append(static_cast<float>(r) + 0.25f * static_cast<float>(k));
    }
  }
  return *s->Finish();
}

PageEncoder PackedEncoder(a::DataTypePtr type) {
  return [type](const DataBlock& b, std::vector<QuarnBuffer>* buffers) {
    return EncodePackedStructPage(b, type, buffers);
  };
}

TEST(V2PackedStructPage, RowLayoutAndReads) {
  const a::ArrayPtr rows = PackedRows(40);
  ASSERT_OK_AND_ASSIGN(DataBlock block, DataBlock::FromArray(rows));
  std::vector<QuarnBuffer> buffers(2);  // the row buffer takes the counter's value
  ASSERT_OK_AND_ASSIGN(e::ArrayEncoding encoding,
                       EncodePackedStructPage(block, PackedType(), &buffers));
  const auto& packed = std::get<e::PackedStruct>(encoding.array_encoding);
  ASSERT_EQ(packed.inner.size(), 3u);
  EXPECT_EQ(packed.buffer->buffer_index, 2u);
  ASSERT_EQ(buffers.size(), 3u);
  const QuarnBuffer& row_buffer = buffers[2];
  ASSERT_EQ(row_buffer.size(), 40u * 24);
  int32_t i5 = 0;
  double d5 = 0;
  float v5 = 0;
  std::memcpy(&i5, row_buffer.data() + 24 * 5, 4);
  std::memcpy(&d5, row_buffer.data() + 24 * 5 + 4, 8);
  std::memcpy(&v5, row_buffer.data() + 24 * 5 + 12 + 8, 4);
  EXPECT_EQ(i5, 35);
  EXPECT_EQ(d5, 2.5);
  EXPECT_EQ(v5, 5.5f);

  const PageFile file = Lay(buffers);
  ASSERT_OK_AND_ASSIGN(auto scheduler,
                       DecoderFromArrayEncoding(encoding, file.table, PackedType()));
  InMemoryEncodingsIo io(QuarnBuffer::CopyOf(file.bytes));
  ASSERT_OK(scheduler->ScheduleRanges({{2, 5}}, io, 0).status());
  ASSERT_OK(scheduler->ScheduleRanges({{0, 1}, {10, 12}}, io, 0).status());
  const uint64_t at = file.table.page_buffers[2].position;
  ASSERT_EQ(io.requests().size(), 2u);
  EXPECT_EQ(io.requests()[0], (std::vector<RowRange>{{at + 48, at + 120}}));
  EXPECT_EQ(io.requests()[1], (std::vector<RowRange>{{at, at + 24}, {at + 240, at + 288}}));

  RoundTrip(rows, PackedEncoder(PackedType()), RangeSets(40, 3), 7);
  RoundTrip(PackedRows(0), PackedEncoder(PackedType()), {{}}, 1);
}

TEST(V2PackedStructPage, NestedStructChildRoundTrips) {
  const a::DataTypePtr inner =
      a::Struct({a::MakeField("x", a::UInt16()), a::MakeField("y", a::Int64())});
  const a::DataTypePtr type = a::Struct({a::MakeField("a", a::UInt8()), a::MakeField("s", inner)});
  auto b = *a::MakeBuilder(type);
  auto* s = static_cast<a::StructBuilder*>(b.get());
  for (int r = 0; r < 30; ++r) {
    s->Append();
    static_cast<a::NumericBuilder<uint8_t>*>(s->member(0))->Append(static_cast<uint8_t>(r));
    auto* in = static_cast<a::StructBuilder*>(s->member(1));
    in->Append();
    static_cast<a::NumericBuilder<uint16_t>*>(in->member(0))->Append(static_cast<uint16_t>(r * 3));
    static_cast<a::NumericBuilder<int64_t>*>(in->member(1))->Append(-r);
  }
  RoundTrip(*s->Finish(), PackedEncoder(type), RangeSets(30, 9), 4);
}

TEST(V2PackedStructPage, RefusesChildrenItCannotPack) {
  struct Case {
    a::DataTypePtr child;
    bool with_null;
    std::string message;
  };
  const Case cases[] = {
      {a::Int32(), true, "only implemented for fixed-width data blocks"},
      {a::Boolean(), false, "received a buffer with 1 bits per value"},
      {a::Utf8(), false, "only implemented for fixed-width data blocks"},
  };
  for (const Case& c : cases) {
    const a::DataTypePtr type =
        a::Struct({a::MakeField("k", a::Int64()), a::MakeField("c", c.child)});
    auto b = *a::MakeBuilder(type);
    auto* s = static_cast<a::StructBuilder*>(b.get());
    for (int r = 0; r < 4; ++r) {
      s->Append();
      static_cast<a::NumericBuilder<int64_t>*>(s->member(0))->Append(r);
      if (c.with_null && r == 2) {
        s->member(1)->AppendNull();
      } else if (c.child->id() == a::Type::kInt32) {
        static_cast<a::NumericBuilder<int32_t>*>(s->member(1))->Append(r);
      } else if (c.child->id() == a::Type::kBoolean) {
        static_cast<a::BooleanBuilder*>(s->member(1))->Append(r % 2 == 0);
      } else {
        static_cast<a::VarBinaryBuilder<int32_t>*>(s->member(1))->Append("s");
      }
    }
    ASSERT_OK_AND_ASSIGN(DataBlock block, DataBlock::FromArray(*s->Finish()));
    std::vector<QuarnBuffer> buffers;
    Status st = EncodePackedStructPage(block, type, &buffers).status();
    EXPECT_TRUE(st.Is(ErrorKind::kInvalidInput)) << st.ToString();
    EXPECT_NE(st.ToString().find(c.message), std::string::npos) << st.ToString();
  }
}

TEST(V2PackedStructPage, RefusesBadDescriptions) {
  std::vector<QuarnBuffer> buffers;
  ASSERT_OK_AND_ASSIGN(DataBlock block, DataBlock::FromArray(PackedRows(3)));
  ASSERT_OK_AND_ASSIGN(e::ArrayEncoding good,
                       EncodePackedStructPage(block, PackedType(), &buffers));
  const PageFile file = Lay(buffers);
  e::ArrayEncoding few = good;
  std::get<e::PackedStruct>(few.array_encoding).inner.pop_back();
  e::ArrayEncoding no_buffer = good;
  std::get<e::PackedStruct>(no_buffer.array_encoding).buffer.reset();
  const std::pair<e::ArrayEncoding, a::DataTypePtr> cases[] = {
      {few, PackedType()},
      {no_buffer, PackedType()},
      {good, a::Int32()},
      {good, a::Struct({a::MakeField("u", a::Utf8()), a::MakeField("d", a::Float64()),
                        a::MakeField("v", a::Int8())})},
  };
  for (const auto& [encoding, type] : cases) {
    EXPECT_FALSE(DecoderFromArrayEncoding(encoding, file.table, type).ok()) << type->ToString();
  }
  // A file cut short fails the read, not the process.
  ASSERT_OK_AND_ASSIGN(auto scheduler, DecoderFromArrayEncoding(good, file.table, PackedType()));
  InMemoryEncodingsIo io(QuarnBuffer::CopyOf(file.bytes.substr(0, file.bytes.size() - 20)));
  EXPECT_FALSE(scheduler->ScheduleRanges({{0, 3}}, io, 0).ok());
}

// ---- bit-packed non-negative integers ------------------------------------------------

template <typename T>
a::ArrayPtr Ints(const a::DataTypePtr& type, uint64_t n, uint64_t max_bits, int null_every,
                 uint32_t seed, bool negatives = false) {
  std::mt19937_64 rng(seed);
  a::NumericBuilder<T> b(type);
  for (uint64_t i = 0; i < n; ++i) {
    if (null_every > 0 && rng() % null_every == 0) {
      b.AppendNull();
      continue;
    }
    uint64_t v = max_bits == 0 ? 0 : rng() >> (64 - max_bits);
    T value = static_cast<T>(v);
    if (negatives && i % 11 == 0) value = static_cast<T>(-static_cast<int64_t>(v) - 1);
    b.Append(value);
  }
  return *b.Finish();
}

PageEncoder BitpackEncoder(a::DataTypePtr type) {
  return [type](const DataBlock& b, std::vector<QuarnBuffer>* buffers) {
    return EncodeBitpackedForNonNegPage(b, type, buffers);
  };
}

uint64_t PackedWidth(const e::ArrayEncoding& enc) {
  if (const auto* bp = std::get_if<e::BitpackedForNonNeg>(&enc.array_encoding)) {
    return bp->compressed_bits_per_value;
  }
  const auto& some = std::get<e::SomeNull>(std::get<e::Nullable>(enc.array_encoding).nullability);
  return std::get<e::BitpackedForNonNeg>(some.values->array_encoding).compressed_bits_per_value;
}

TEST(V2BitpackedForNonNegPage, RoundTripsEveryIntegerType) {
  struct Case {
    a::ArrayPtr array;
    uint64_t width;
  };
  const Case cases[] = {
      {Ints<uint32_t>(a::UInt32(), 1500, 3, 0, 1), 3},
      {Ints<uint8_t>(a::UInt8(), 3000, 8, 0, 2), 8},
      {Ints<int8_t>(a::Int8(), 2100, 5, 4, 3), 5},
      {Ints<uint16_t>(a::UInt16(), 1024, 11, 0, 4), 11},
      {Ints<int16_t>(a::Int16(), 700, 4, 0, 5, true), 16},
      {Ints<int32_t>(a::Int32(), 5000, 17, 6, 6), 17},
      {Ints<uint64_t>(a::UInt64(), 2500, 64, 3, 7), 64},
      {Ints<int64_t>(a::Int64(), 4096, 40, 0, 8), 40},
      {Ints<uint32_t>(a::UInt32(), 300, 0, 0, 9), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.array->type()->ToString());
    const uint64_t n = static_cast<uint64_t>(c.array->length());
    ASSERT_OK_AND_ASSIGN(uint64_t width, ComputeCompressedBitWidth({c.array}));
    if (c.array->null_count() == 0) {
      EXPECT_EQ(width, c.width);
    }
    ASSERT_OK_AND_ASSIGN(DataBlock block, DataBlock::FromArray(c.array));
    std::vector<QuarnBuffer> buffers;
    ASSERT_OK_AND_ASSIGN(e::ArrayEncoding encoding,
                         EncodeBitpackedForNonNegPage(block, c.array->type(), &buffers));
    EXPECT_EQ(PackedWidth(encoding), width);
    EXPECT_EQ(buffers.back().size(), (n + 1023) / 1024 * 128 * width);
    RoundTrip(c.array, BitpackEncoder(c.array->type()), RangeSets(n, 11), 333,
              c.array->type()->id() == a::Type::kUInt64 ? "bitpacked_non_neg_page" : "");
  }
}

TEST(V2BitpackedForNonNegPage, ChunkGroupingAndWindows) {
  const a::ArrayPtr array = Ints<uint32_t>(a::UInt32(), 6000, 9, 0, 21);
  ASSERT_OK_AND_ASSIGN(DataBlock block, DataBlock::FromArray(array));
  std::vector<QuarnBuffer> buffers;
  ASSERT_OK_AND_ASSIGN(e::ArrayEncoding encoding,
                       EncodeBitpackedForNonNegPage(block, a::UInt32(), &buffers));
  const PageFile file = Lay(buffers);
  ASSERT_OK_AND_ASSIGN(auto scheduler, DecoderFromArrayEncoding(encoding, file.table, a::UInt32()));
  const uint64_t o = file.table.page_buffers[0].position;
  const uint64_t c = 128 * 9;
  struct Case {
    std::vector<RowRange> ranges;
    std::vector<RowRange> reads;
  };
  const Case cases[] = {
      {{{10, 20}, {30, 40}}, {{o, o + c}}},
      {{{1000, 1030}, {1030, 1040}}, {{o, o + 2 * c}}},
      {{{0, 1024}, {1024, 2048}}, {{o, o + c}, {o + c, o + 2 * c}}},
      {{{0, 10}, {5000, 5010}}, {{o, o + c}, {o + 4 * c, o + 5 * c}}},
  };
  for (const Case& k : cases) {
    InMemoryEncodingsIo io(QuarnBuffer::CopyOf(file.bytes));
    ASSERT_OK(scheduler->ScheduleRanges(k.ranges, io, 0).status());
    ASSERT_EQ(io.requests().size(), 1u);
    EXPECT_EQ(io.requests()[0], k.reads);
  }
  InMemoryEncodingsIo io(QuarnBuffer::CopyOf(file.bytes));
  ASSERT_OK_AND_ASSIGN(auto decoder, scheduler->ScheduleRanges({{10, 20}, {30, 40}}, io, 0));
  ASSERT_OK_AND_ASSIGN(DataBlock out, decoder->Decode(5, 10));
  ASSERT_OK_AND_ASSIGN(a::ArrayPtr got, std::move(out).IntoArrow(a::UInt32(), true));
  a::PrimitiveView<uint32_t> g(*got), want(*array);
  for (int64_t i = 0; i < 10; ++i) EXPECT_EQ(g.Value(i), want.Value(i < 5 ? 15 + i : 25 + i));
  EXPECT_FALSE(decoder->Decode(15, 6).ok());
}

TEST(V2BitpackedForNonNegPage, NullableAllNullAndEmptyBlocks) {
  // Nullable: the validity buffer takes the counter's value, the packed buffer the next.
  ASSERT_OK_AND_ASSIGN(DataBlock nullable,
                       DataBlock::FromArray(Ints<int32_t>(a::Int32(), 50, 6, 3, 31)));
  std::vector<QuarnBuffer> buffers(5);
  ASSERT_OK_AND_ASSIGN(e::ArrayEncoding enc,
                       EncodeBitpackedForNonNegPage(nullable, a::Int32(), &buffers));
  const auto& some = std::get<e::SomeNull>(std::get<e::Nullable>(enc.array_encoding).nullability);
  EXPECT_EQ(std::get<e::Flat>(some.validity->array_encoding).buffer->buffer_index, 5u);
  EXPECT_EQ(std::get<e::BitpackedForNonNeg>(some.values->array_encoding).buffer->buffer_index, 6u);
  EXPECT_EQ(buffers.size(), 7u);

  std::vector<QuarnBuffer> none;
  ASSERT_OK_AND_ASSIGN(e::ArrayEncoding all_null,
                       EncodeBitpackedForNonNegPage(AllNullDataBlock{9}, a::Int64(), &none));
  EXPECT_TRUE(std::holds_alternative<e::AllNull>(
      std::get<e::Nullable>(all_null.array_encoding).nullability));
  EXPECT_TRUE(none.empty());
  a::NumericBuilder<int64_t> nulls(a::Int64());
  nulls.AppendNulls(9);
  RoundTrip(*nulls.Finish(), BitpackEncoder(a::Int64()), {{{0, 9}}, {{3, 4}}}, 2);

  ASSERT_OK_AND_ASSIGN(
      e::ArrayEncoding empty,
      EncodeBitpackedForNonNegPage(FixedWidthDataBlock{QuarnBuffer(), 16, 0, BlockInfo::New()},
                                   a::UInt16(), &none));
  EXPECT_EQ(std::get<e::BitpackedForNonNeg>(empty.array_encoding).compressed_bits_per_value, 1u);
  EXPECT_EQ(none.back().size(), 0u);

  ASSERT_OK_AND_ASSIGN(DataBlock strings, DataBlock::FromArray(Strings(a::Utf8(), 4, 1, 0, 3)));
  Status st = EncodeBitpackedForNonNegPage(strings, a::Utf8(), &none).status();
  EXPECT_TRUE(st.Is(ErrorKind::kInternal)) << st.ToString();
  st = EncodeBitpackedForNonNegPage(strings, a::Int32(), &none).status();
  EXPECT_NE(st.ToString().find("Bitpacking only supports fixed width data blocks"),
            std::string::npos);
}

TEST(V2BitpackedForNonNegPage, RefusesBadDescriptions) {
  PageBuffers table;
  table.page_buffers.push_back({0, 1024});
  struct Case {
    uint64_t width;
    uint64_t bits;
    bool buffer;
    std::string message;
  };
  const Case cases[] = {
      {3, 12, true, "should only has uncompressed_bits_per_value of 8, 16, 32, or 64"},
      {0, 32, true, "at 0 bits"},
      {9, 8, true, "at 9 bits"},
      {3, 32, false, "missing its buffer"},
  };
  for (const Case& c : cases) {
    e::BitpackedForNonNeg bp;
    bp.compressed_bits_per_value = c.width;
    bp.uncompressed_bits_per_value = c.bits;
    if (c.buffer) bp.buffer = e::Buffer{0, e::kPage};
    Status st = DecoderFromArrayEncoding(e::ArrayEncoding{bp}, table, a::UInt32()).status();
    EXPECT_TRUE(st.Is(ErrorKind::kInvalidInput)) << st.ToString();
    EXPECT_NE(st.ToString().find(c.message), std::string::npos) << st.ToString();
  }
  // A page shorter than its chunks.
  e::BitpackedForNonNeg bp{4, 32, e::Buffer{0, e::kPage}};
  ASSERT_OK_AND_ASSIGN(auto scheduler,
                       DecoderFromArrayEncoding(e::ArrayEncoding{bp}, table, a::UInt32()));
  InMemoryEncodingsIo io(QuarnBuffer::CopyOf(std::string(100, '\0')));
  EXPECT_FALSE(scheduler->ScheduleRanges({{0, 5}}, io, 0).ok());
  EXPECT_FALSE(scheduler->ScheduleRanges({{3, 3}}, io, 0).ok());
  EXPECT_FALSE(ComputeCompressedBitWidth({}).ok());
  EXPECT_FALSE(ComputeCompressedBitWidth({Strings(a::Utf8(), 2, 1, 0, 2)}).ok());
}

// ---- bit-stream pages, read with a reference packer ----------------------------------

TEST(V2BitpackedPage, BitStreamAgainstReferencePacker) {
  std::mt19937_64 rng(5);
  for (uint64_t out_bits : {8, 16, 32, 64}) {
    for (uint64_t v : {uint64_t{1}, uint64_t{3}, out_bits / 2 + 1, out_bits}) {
      for (bool is_signed : {false, true}) {
        const uint64_t n = 1 + rng() % 300;
        std::vector<uint64_t> values(n);
        std::string packed((n * v + 7) / 8, '\0');
        for (uint64_t i = 0; i < n; ++i) {
          values[i] = v == 64 ? rng() : rng() & ((uint64_t{1} << v) - 1);
          for (uint64_t b = 0; b < v; ++b) {
            if ((values[i] >> b) & 1)
              packed[(i * v + b) / 8] |= static_cast<char>(1 << ((i * v + b) % 8));
          }
        }
        e::Bitpacked bp{v, out_bits, e::Buffer{0, e::kPage}, is_signed};
        PageFile file = Lay({QuarnBuffer::CopyOf(packed)});
        ASSERT_OK_AND_ASSIGN(auto scheduler, DecoderFromArrayEncoding(e::ArrayEncoding{bp},
                                                                      file.table, a::UInt64()));
        for (const auto& ranges : RangeSets(n, static_cast<uint32_t>(n))) {
          InMemoryEncodingsIo io(QuarnBuffer::CopyOf(file.bytes));
          ASSERT_OK_AND_ASSIGN(auto decoder, scheduler->ScheduleRanges(ranges, io, 0));
          uint64_t k = 0;
          for (const RowRange& r : ranges) {
            for (uint64_t row = r.start; row < r.end; ++row, ++k) {
              ASSERT_OK_AND_ASSIGN(DataBlock one, decoder->Decode(k, 1));
              uint64_t got = 0;
              std::memcpy(&got, one.As<FixedWidthDataBlock>()->data.data(), out_bits / 8);
              uint64_t want = values[row];
              if (is_signed && v < 64 && ((want >> (v - 1)) & 1)) want |= ~uint64_t{0} << v;
              if (out_bits < 64) want &= (uint64_t{1} << out_bits) - 1;
              ASSERT_EQ(got, want) << "v=" << v << " row " << row;
            }
          }
        }
      }
    }
  }
}

// ---- constant and all-null blocks ----------------------------------------------------------

TEST(ConstantAndAllNullBlocks, ProduceTheirRows) {
  const ConstantDecompressor with =
      ConstantDecompressor::FromEncoding(e21::Constant{std::string("\x2a\x00\x00\x00", 4)});
  for (uint64_t n : {0, 1, 7}) {
    DataBlock block = with.Decompress(QuarnBuffer::CopyOf("ignored"), n);
    ASSERT_NE(block.As<ConstantDataBlock>(), nullptr);
    EXPECT_EQ(block.num_values(), n);
    EXPECT_EQ(block.As<ConstantDataBlock>()->data.view(), std::string("\x2a\x00\x00\x00", 4));
    DataBlock nulls =
        ConstantDecompressor::FromEncoding(e21::Constant{}).Decompress(QuarnBuffer(), n);
    ASSERT_NE(nulls.As<AllNullDataBlock>(), nullptr);
    EXPECT_EQ(nulls.num_values(), n);

    AllNullDecodedPage page = DecodeSimpleAllNullPage(n);
    EXPECT_EQ(page.data.num_values(), n);
    EXPECT_NE(page.data.As<AllNullDataBlock>(), nullptr);
    EXPECT_EQ(*page.definition_levels, std::vector<uint16_t>(n, 1));
    EXPECT_FALSE(page.repetition_levels.has_value());
    EXPECT_EQ(page.layers, std::vector<DefLayerMeaning>{DefLayerMeaning::kNullableItem});
  }
  CachedComplexAllNullState state;
  const uint64_t base = state.DeepSize();
  state.def = std::vector<uint16_t>(5, 1);
  state.rep = std::vector<uint16_t>(3, 0);
  EXPECT_EQ(state.DeepSize(), base + 16);
}

// ---- binary columns from lists of bytes ---------------------------------------------------

a::ArrayPtr ByteLists(const a::DataTypePtr& list_type,
                      const std::vector<std::optional<std::string>>& rows) {
  auto b = *a::MakeBuilder(list_type);
  for (const auto& row : rows) {
    if (!row) {
      b->AppendNull();
      continue;
    }
    if (list_type->id() == a::Type::kList) {
      auto* l = static_cast<a::ListBuilder*>(b.get());
      l->Append();
      for (char ch : *row)
        static_cast<a::NumericBuilder<uint8_t>*>(l->value_builder())
            ->Append(static_cast<uint8_t>(ch));
    } else {
      auto* l = static_cast<a::LargeListBuilder*>(b.get());
      l->Append();
      for (char ch : *row)
        static_cast<a::NumericBuilder<uint8_t>*>(l->value_builder())
            ->Append(static_cast<uint8_t>(ch));
    }
  }
  return *b->Finish();
}

TEST(BinaryFromList, SharesBuffersAndChecksStrings) {
  const std::vector<std::optional<std::string>> rows = {"ab", std::nullopt, "", "\xc3\xa9x", "z"};
  const std::pair<a::DataTypePtr, a::DataTypePtr> kinds[] = {
      {a::List(a::UInt8()), a::Binary()},
      {a::List(a::UInt8()), a::Utf8()},
      {a::LargeList(a::UInt8()), a::LargeBinary()},
      {a::LargeList(a::UInt8()), a::LargeUtf8()}};
  for (const auto& [list_type, type] : kinds) {
    SCOPED_TRACE(type->ToString());
    const a::ArrayPtr list = ByteLists(list_type, rows);
    for (int64_t offset : {0, 2}) {
      const a::ArrayPtr slice = list->Slice(offset, 5 - offset);
      ASSERT_OK_AND_ASSIGN(a::ArrayPtr out, BinaryFromListArray(slice, type));
      ASSERT_EQ(out->length(), slice->length());
      EXPECT_EQ(out->buffer(1).get(), slice->buffer(1).get()) << "offsets were copied";
      for (int64_t i = 0; i < out->length(); ++i) {
        const auto& want = rows[static_cast<size_t>(offset + i)];
        ASSERT_EQ(out->IsNull(i), !want.has_value());
        if (!want) continue;
        const std::string_view got = type->has_large_offsets()
                                         ? a::VarBinaryView<int64_t>(*out).Value(i)
                                         : a::VarBinaryView<int32_t>(*out).Value(i);
        EXPECT_EQ(got, *want);
      }
    }
  }
  // Not UTF-8, and an offset inside a two-byte character.
  EXPECT_FALSE(BinaryFromListArray(ByteLists(a::List(a::UInt8()), {"\xff"}), a::Utf8()).ok());
  EXPECT_FALSE(
      BinaryFromListArray(ByteLists(a::List(a::UInt8()), {"\xc3", "\xa9"}), a::Utf8()).ok());
  EXPECT_TRUE(
      BinaryFromListArray(ByteLists(a::List(a::UInt8()), {"\xc3", "\xa9"}), a::Binary()).ok());
  Status st = BinaryFromListArray(ByteLists(a::List(a::UInt8()), {"a"}), a::Int32()).status();
  EXPECT_TRUE(st.Is(ErrorKind::kInternal));
  EXPECT_NE(st.ToString().find("Binary decoder does not support this data type"),
            std::string::npos);
  EXPECT_FALSE(BinaryFromListArray(ByteLists(a::List(a::UInt8()), {"a"}), a::LargeUtf8()).ok());
}

}  // namespace v2_pages_test
}  // namespace vantri::quarn
