// Page schedulers and decoders of format 2.0, against page bytes laid out by
// hand and against brute-force reads of random pages.
#include "engine/encoding/v2_decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/encoding/compression.h"
#include "engine/encoding/v2_encode.h"
#include "lib/arrow/array.h"
#include "lib/arrow/type.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

namespace e = encodings;

e::ArrayEncoding FlatEnc(uint64_t bits, uint32_t index, int32_t kind = e::kPage,
                         std::optional<std::string> scheme = std::nullopt) {
  e::Flat flat;
  flat.bits_per_value = bits;
  flat.buffer = e::Buffer{index, kind};
  if (scheme) flat.compression = e::Compression{*scheme, std::nullopt};
  return e::ArrayEncoding{flat};
}
e::ArrayEncoding NoNulls(e::ArrayEncoding values) {
  return e::ArrayEncoding{e::Nullable{e::NoNull{std::move(values)}}};
}
e::ArrayEncoding SomeNulls(e::ArrayEncoding validity, e::ArrayEncoding values) {
  return e::ArrayEncoding{e::Nullable{e::SomeNull{std::move(validity), std::move(values)}}};
}
e::ArrayEncoding BinaryEnc(e::ArrayEncoding indices, e::ArrayEncoding bytes, uint64_t adj) {
  return e::ArrayEncoding{e::Binary{std::move(indices), std::move(bytes), adj}};
}

template <typename T>
std::string LeBytes(const std::vector<T>& values) {
  std::string out(values.size() * sizeof(T), '\0');
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// A file of page buffers laid one after the other, and their table.
struct Page {
  std::string file;
  PageBuffers buffers;
  Page& Add(const std::string& bytes) {
    buffers.page_buffers.push_back({file.size(), bytes.size()});
    file += bytes;
    return *this;
  }
};

// Schedules `ranges` of the page and decodes rows [skip, skip + take) to an array.
Result<arrow::ArrayPtr> Read(const Page& page, const e::ArrayEncoding& enc,
                             const arrow::DataTypePtr& type, const std::vector<RowRange>& ranges,
                             uint64_t skip, uint64_t take, InMemoryEncodingsIo* io_out = nullptr) {
  ASSIGN_OR_RETURN(std::unique_ptr<PageScheduler> scheduler,
                   DecoderFromArrayEncoding(enc, page.buffers, type));
  InMemoryEncodingsIo local(QuarnBuffer::CopyOf(page.file));
  InMemoryEncodingsIo& io = io_out ? *io_out : local;
  ASSIGN_OR_RETURN(std::shared_ptr<const PageDecoder> decoder,
                   scheduler->ScheduleRanges(ranges, io, 0));
  ASSIGN_OR_RETURN(DataBlock block, decoder->Decode(skip, take));
  return std::move(block).IntoArrow(type, /*validate=*/true);
}

std::vector<std::optional<int32_t>> Ints(const arrow::Array& a) {
  arrow::PrimitiveView<int32_t> v(a);
  std::vector<std::optional<int32_t>> out;
  for (int64_t i = 0; i < v.length(); ++i) {
    out.push_back(v.IsNull(i) ? std::nullopt : std::optional<int32_t>(v.Value(i)));
  }
  return out;
}

std::vector<std::optional<std::string>> Strings(const arrow::Array& a) {
  std::vector<std::optional<std::string>> out;
  auto fill = [&](auto view) {
    for (int64_t i = 0; i < view.length(); ++i) {
      out.push_back(view.IsNull(i) ? std::nullopt
                                   : std::optional<std::string>(std::string(view.Value(i))));
    }
  };
  if (a.type()->id() == arrow::Type::kLargeUtf8 || a.type()->id() == arrow::Type::kLargeBinary) {
    fill(arrow::VarBinaryView<int64_t>(a));
  } else {
    fill(arrow::VarBinaryView<int32_t>(a));
  }
  return out;
}

std::vector<int32_t> Iota(int32_t n) {
  std::vector<int32_t> v(n);
  for (int32_t i = 0; i < n; ++i) v[i] = i * 10;
  return v;
}

TEST(V2ValuePage, ReadsOnlyRequestedBytesAndJoinsAcrossReads) {
  Page page;
  page.Add(LeBytes(Iota(10)));
  InMemoryEncodingsIo io(QuarnBuffer::CopyOf(page.file));
  ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr a,
                       Read(page, FlatEnc(32, 0), arrow::Int32(), {{0, 2}, {5, 6}}, 1, 2, &io));
  ASSERT_EQ(io.requests().size(), 1u);
  EXPECT_EQ(io.requests()[0], (std::vector<RowRange>{{0, 8}, {20, 24}}));
  EXPECT_EQ(Ints(*a), (std::vector<std::optional<int32_t>>{10, 50}));
}

TEST(V2ValuePage, Int64AtBufferOffset) {
  Page page;
  page.Add(std::string(4096, 'x')).Add(LeBytes(std::vector<int64_t>(30, 7)));
  InMemoryEncodingsIo io(QuarnBuffer::CopyOf(page.file));
  ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr a,
                       Read(page, FlatEnc(64, 1), arrow::Int64(), {{10, 20}}, 0, 10, &io));
  EXPECT_EQ(io.requests()[0], (std::vector<RowRange>{{4176, 4256}}));
  EXPECT_EQ(a->length(), 10);
}

TEST(V2ValuePage, CompressedPageIsReadWholeAndDecodedOnce) {
  for (const char* scheme : {"zstd", "lz4"}) {
    SCOPED_TRACE(scheme);
    ASSERT_OK_AND_ASSIGN(CompressionScheme s, ParseCompressionScheme(scheme));
    ASSERT_OK_AND_ASSIGN(auto compressor, MakeBufferCompressor(CompressionConfig{s, {}}));
    const std::string raw = LeBytes(Iota(10));
    std::vector<uint8_t> packed;
    ASSERT_OK(compressor->Compress(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()),
        &packed));
    Page page;
    page.Add("pad").Add(std::string(packed.begin(), packed.end()));
    ASSERT_OK_AND_ASSIGN(auto scheduler, DecoderFromArrayEncoding(FlatEnc(32, 1, e::kPage, scheme),
                                                                  page.buffers, arrow::Int32()));
    InMemoryEncodingsIo io(QuarnBuffer::CopyOf(page.file));
    ASSERT_OK_AND_ASSIGN(auto decoder, scheduler->ScheduleRanges({{0, 2}, {5, 6}}, io, 0));
    EXPECT_EQ(io.requests()[0], (std::vector<RowRange>{{3, 3 + packed.size()}}));
    for (int repeat = 0; repeat < 2; ++repeat) {
      ASSERT_OK_AND_ASSIGN(DataBlock block, decoder->Decode(1, 2));
      ASSERT_OK_AND_ASSIGN(auto a, std::move(block).IntoArrow(arrow::Int32(), true));
      EXPECT_EQ(Ints(*a), (std::vector<std::optional<int32_t>>{10, 50}));
    }
  }
}

TEST(V2ValuePage, CorruptCompressedPageIsAnError) {
  Page page;
  page.Add("\x05\0\0\0\0\0\0\0garbage");
  ASSERT_OK_AND_ASSIGN(auto scheduler, DecoderFromArrayEncoding(FlatEnc(32, 0, e::kPage, "zstd"),
                                                                page.buffers, arrow::Int32()));
  InMemoryEncodingsIo io(QuarnBuffer::CopyOf(page.file));
  ASSERT_OK_AND_ASSIGN(auto decoder, scheduler->ScheduleRanges({{0, 2}}, io, 0));
  EXPECT_FALSE(decoder->Decode(0, 2).ok());
}

// Nullable pages: the bitmap bytes 0x77 0x03 mark rows 3 and 7 of 10 as null.
TEST(V2NullablePage, SomeNullsLayoutAndWindows) {
  Page page;
  page.Add(std::string("\x77\x03", 2)).Add(LeBytes(Iota(10)));
  const e::ArrayEncoding enc = SomeNulls(FlatEnc(1, 0), FlatEnc(32, 1));
  ASSERT_OK_AND_ASSIGN(auto scheduler, DecoderFromArrayEncoding(enc, page.buffers, arrow::Int32()));
  EXPECT_EQ(scheduler->DebugString(),
            "BasicPageScheduler { mode: SomeNulls(DenseBitmapScheduler { buffer_offset: 0 }, "
            "ValuePageScheduler { bytes_per_value: 4, buffer_offset: 2, buffer_size: 40, "
            "compression: none }) }");
  ASSERT_OK_AND_ASSIGN(auto all, Read(page, enc, arrow::Int32(), {{0, 10}}, 0, 10));
  EXPECT_EQ(Ints(*all), (std::vector<std::optional<int32_t>>{0, 10, 20, std::nullopt, 40, 50, 60,
                                                             std::nullopt, 80, 90}));
  // Ranges that start mid-byte and a window that starts inside the first range.
  ASSERT_OK_AND_ASSIGN(auto part, Read(page, enc, arrow::Int32(), {{2, 4}, {6, 9}}, 1, 4));
  EXPECT_EQ(Ints(*part), (std::vector<std::optional<int32_t>>{std::nullopt, 60, std::nullopt, 80}));
}

TEST(V2NullablePage, AllNullsReadsNothing) {
  Page page;
  const e::ArrayEncoding enc{e::Nullable{e::AllNull{}}};
  InMemoryEncodingsIo io(QuarnBuffer::CopyOf(""));
  ASSERT_OK_AND_ASSIGN(auto a, Read(page, enc, arrow::Int32(), {{5, 8}}, 0, 3, &io));
  EXPECT_EQ(a->length(), 3);
  EXPECT_EQ(a->null_count(), 3);
  EXPECT_TRUE(io.requests().empty());
}

// Random nullable Int32 pages against a brute-force read of the same rows.
TEST(V2NullablePage, RandomRangesMatchBruteForce) {
  std::mt19937_64 rng(42);
  for (int iter = 0; iter < 200; ++iter) {
    const int n = 1 + static_cast<int>(rng() % 100);
    std::vector<int32_t> values(n);
    std::string bitmap((n + 7) / 8, '\0');
    std::vector<std::optional<int32_t>> expect_all;
    const int null_pct = static_cast<int>(rng() % 3) * 40;  // 0, 40, 80 %
    for (int i = 0; i < n; ++i) {
      values[i] = static_cast<int32_t>(rng());
      const bool valid = static_cast<int>(rng() % 100) >= null_pct;
      if (valid) bitmap[i / 8] = static_cast<char>(bitmap[i / 8] | (1 << (i % 8)));
      expect_all.push_back(valid ? std::optional<int32_t>(values[i]) : std::nullopt);
    }
    Page page;
    page.Add(bitmap).Add(LeBytes(values));
    std::vector<RowRange> ranges;
    std::vector<std::optional<int32_t>> loaded;
    for (uint64_t at = 0; at < static_cast<uint64_t>(n);) {
      const uint64_t start = at + rng() % 5;
      const uint64_t end = std::min<uint64_t>(n, start + 1 + rng() % 20);
      if (start >= end) break;
      ranges.push_back({start, end});
      for (uint64_t r = start; r < end; ++r) loaded.push_back(expect_all[r]);
      at = end;
    }
    if (ranges.empty()) continue;
    const uint64_t skip = rng() % loaded.size();
    const uint64_t take = rng() % (loaded.size() - skip + 1);
    ASSERT_OK_AND_ASSIGN(auto a, Read(page, SomeNulls(FlatEnc(1, 0), FlatEnc(32, 1)),
                                      arrow::Int32(), ranges, skip, take));
    EXPECT_EQ(Ints(*a), std::vector<std::optional<int32_t>>(
                            loaded.begin() + static_cast<ptrdiff_t>(skip),
                            loaded.begin() + static_cast<ptrdiff_t>(skip + take)));
  }
}

TEST(V2BitmapPage, BooleansAcrossByteBoundaries) {
  Page page;
  page.Add(std::string("\xA5\x0F\xF0", 3));  // 24 booleans
  ASSERT_OK_AND_ASSIGN(
      auto a, Read(page, NoNulls(FlatEnc(1, 0)), arrow::Boolean(), {{3, 11}, {20, 23}}, 2, 8));
  arrow::BooleanView v(*a);
  // Loaded rows: bits 3..10 then 20..22; window is bits 5..10, 20, 21.
  const std::vector<bool> expect{true, false, true, true, true, true, true, true};
  ASSERT_EQ(v.length(), 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(v.Value(i), expect[i]) << i;
}

// Four rows "abcd", "efghi", null, "jkl": A = 13, indices 4, 9, 22, 12.
Page FourStrings() {
  Page page;
  page.Add(LeBytes(std::vector<uint64_t>{4, 9, 22, 12})).Add("abcdefghijkl");
  return page;
}
const e::ArrayEncoding kFourStringsEnc = BinaryEnc(NoNulls(FlatEnc(64, 0)), FlatEnc(8, 1), 13);

TEST(V2BinaryPage, SparseRangesFetchIndicesThenBytes) {
  const Page page = FourStrings();
  InMemoryEncodingsIo io(QuarnBuffer::CopyOf(page.file));
  ASSERT_OK_AND_ASSIGN(auto a,
                       Read(page, kFourStringsEnc, arrow::Utf8(), {{1, 2}, {3, 4}}, 0, 2, &io));
  ASSERT_EQ(io.requests().size(), 2u);
  EXPECT_EQ(io.requests()[0], (std::vector<RowRange>{{0, 16}, {16, 32}}));
  EXPECT_EQ(io.requests()[1], (std::vector<RowRange>{{32 + 4, 32 + 9}, {32 + 9, 32 + 12}}));
  EXPECT_EQ(Strings(*a), (std::vector<std::optional<std::string>>{"efghi", "jkl"}));
}

TEST(V2BinaryPage, WindowsAndOffsetWidths) {
  const Page page = FourStrings();
  for (const auto& type :
       {arrow::Utf8(), arrow::LargeUtf8(), arrow::Binary(), arrow::LargeBinary()}) {
    SCOPED_TRACE(type->ToString());
    ASSERT_OK_AND_ASSIGN(auto a, Read(page, kFourStringsEnc, type, {{0, 4}}, 1, 3));
    EXPECT_EQ(Strings(*a), (std::vector<std::optional<std::string>>{"efghi", std::nullopt, "jkl"}));
  }
}

TEST(V2BinaryPage, NullFirstRowAndAllNullPage) {
  Page page;  // rows: null "", "xy"; A = 3
  page.Add(LeBytes(std::vector<uint64_t>{3, 2})).Add("xy");
  ASSERT_OK_AND_ASSIGN(auto a, Read(page, BinaryEnc(NoNulls(FlatEnc(64, 0)), FlatEnc(8, 1), 3),
                                    arrow::Utf8(), {{0, 2}}, 0, 2));
  EXPECT_EQ(Strings(*a), (std::vector<std::optional<std::string>>{std::nullopt, "xy"}));

  Page nulls;  // three null rows: indices 1, 1, 1, A = 1, no bytes
  nulls.Add(LeBytes(std::vector<uint64_t>{1, 1, 1})).Add("");
  ASSERT_OK_AND_ASSIGN(auto b, Read(nulls, BinaryEnc(NoNulls(FlatEnc(64, 0)), FlatEnc(8, 1), 1),
                                    arrow::Utf8(), {{1, 3}}, 0, 2));
  EXPECT_EQ(b->null_count(), 2);
}

TEST(V2BinaryPage, DecreasingOffsetsAreRefused) {
  Page page;
  page.Add(LeBytes(std::vector<uint64_t>{5, 2})).Add("abcde");
  EXPECT_FALSE(Read(page, BinaryEnc(NoNulls(FlatEnc(64, 0)), FlatEnc(8, 1), 6), arrow::Utf8(),
                    {{0, 2}}, 0, 2)
                   .ok());
}

TEST(V2FixedSizeBinaryPage, RebuildsOffsets) {
  Page page;
  page.Add("aaabbbcccddd");
  const e::ArrayEncoding enc{e::FixedSizeBinary{NoNulls(FlatEnc(8, 0)), 3}};
  for (const auto& type : {arrow::Utf8(), arrow::LargeBinary()}) {
    ASSERT_OK_AND_ASSIGN(auto a, Read(page, enc, type, {{0, 1}, {2, 4}}, 1, 2));
    EXPECT_EQ(Strings(*a), (std::vector<std::optional<std::string>>{"ccc", "ddd"}));
  }
  EXPECT_FALSE(DecoderFromArrayEncoding(enc, page.buffers, arrow::Int32()).ok());
}

TEST(V2FixedSizeListPage, ItemsScaleByDimension) {
  Page page;
  page.Add(LeBytes(std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7}));
  const e::ArrayEncoding enc =
      NoNulls(e::ArrayEncoding{e::FixedSizeList{2, FlatEnc(32, 0), false}});
  const auto type = arrow::FixedSizeList(arrow::Float32(), 2);
  InMemoryEncodingsIo io(QuarnBuffer::CopyOf(page.file));
  ASSERT_OK_AND_ASSIGN(auto a, Read(page, enc, type, {{1, 2}, {3, 4}}, 0, 2, &io));
  EXPECT_EQ(io.requests()[0], (std::vector<RowRange>{{8, 16}, {24, 32}}));
  ASSERT_EQ(a->length(), 2);
  arrow::PrimitiveView<float> items(*a->child(0));
  EXPECT_EQ(items.Value(0), 2);
  EXPECT_EQ(items.Value(3), 7);
}

// Items "foo", "ba" as a binary page (A = 6) after the 8-bit indices.
Page DictPage(const std::string& indices) {
  Page page;
  page.Add(indices).Add(LeBytes(std::vector<uint64_t>{3, 5})).Add("fooba");
  return page;
}
e::ArrayEncoding DictEnc(uint32_t items) {
  return e::ArrayEncoding{e::Dictionary{
      NoNulls(FlatEnc(8, 0)), BinaryEnc(NoNulls(FlatEnc(64, 1)), FlatEnc(8, 2), 6), items}};
}

TEST(V2DictionaryPage, StringPageMapsIndicesFromOne) {
  const Page page = DictPage(std::string("\x01\x00\x02\x01", 4));
  ASSERT_OK_AND_ASSIGN(auto a, Read(page, DictEnc(2), arrow::Utf8(), {{0, 4}}, 0, 4));
  EXPECT_EQ(Strings(*a),
            (std::vector<std::optional<std::string>>{"foo", std::nullopt, "ba", "foo"}));
  ASSERT_OK_AND_ASSIGN(auto b, Read(page, DictEnc(2), arrow::Utf8(), {{0, 1}, {2, 4}}, 1, 2));
  EXPECT_EQ(Strings(*b), (std::vector<std::optional<std::string>>{"ba", "foo"}));
  // An index past the items is refused, not read out of bounds.
  EXPECT_FALSE(Read(DictPage("\x03"), DictEnc(2), arrow::Utf8(), {{0, 1}}, 0, 1).ok());
}

TEST(V2DictionaryPage, DictionaryTypedPageKeepsKeys) {
  const auto type = arrow::Dictionary(arrow::Int8(), arrow::Utf8());
  const Page page = DictPage(std::string("\x01\x00\x01", 3));
  ASSERT_OK_AND_ASSIGN(auto scheduler, DecoderFromArrayEncoding(DictEnc(2), page.buffers, type));
  EXPECT_NE(scheduler->DebugString().find("should_decode_dict: false"), std::string::npos);
  InMemoryEncodingsIo io(QuarnBuffer::CopyOf(page.file));
  ASSERT_OK_AND_ASSIGN(auto decoder, scheduler->ScheduleRanges({{0, 3}}, io, 0));
  ASSERT_OK_AND_ASSIGN(DataBlock block, decoder->Decode(1, 2));
  ASSERT_NE(block.As<DictionaryDataBlock>(), nullptr);
  ASSERT_OK_AND_ASSIGN(auto a, std::move(block).IntoArrow(type, true));
  EXPECT_EQ(a->length(), 2);
  EXPECT_FALSE(Read(DictPage("\x02"), DictEnc(2), type, {{0, 1}}, 0, 1).ok());
}

// Round trips through the encode side: random pages with random null
// patterns, read back over random range lists and windows, against the rows
// they were built from.
struct RoundTripCase {
  const char* name;
  bool strings;
  int null_pct;
  CompressionScheme scheme;
};

class V2RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(V2RoundTrip, RandomRangesMatchSource) {
  const RoundTripCase& c = GetParam();
  std::mt19937_64 rng(7);
  for (int iter = 0; iter < 60; ++iter) {
    const uint64_t n = 1 + rng() % 300;
    std::vector<std::optional<std::string>> rows(n);
    std::string bitmap((n + 7) / 8, '\0');
    std::vector<int32_t> ints(n);
    std::string bytes;
    std::vector<int32_t> offsets{0};
    bool any_null = false;
    for (uint64_t i = 0; i < n; ++i) {
      const bool valid = static_cast<int>(rng() % 100) >= c.null_pct;
      ints[i] = static_cast<int32_t>(rng());
      std::string s(rng() % (iter % 2 ? 40 : 4), static_cast<char>('a' + rng() % 26));
      if (valid) {
        bitmap[i / 8] = static_cast<char>(bitmap[i / 8] | (1 << (i % 8)));
        bytes += s;
        rows[i] = c.strings ? s : std::to_string(ints[i]);
      }
      any_null = any_null || !valid;
      offsets.push_back(static_cast<int32_t>(bytes.size()));
    }
    DataBlock values;
    if (c.strings) {
      VariableWidthBlock vw;
      vw.data = QuarnBuffer::CopyOf(bytes);
      vw.offsets = QuarnBuffer::FromVec(offsets);
      vw.bits_per_offset = 32;
      vw.num_values = n;
      values = DataBlock(std::move(vw));
    } else {
      FixedWidthDataBlock fw;
      fw.data = QuarnBuffer::FromVec(ints);
      fw.bits_per_value = 32;
      fw.num_values = n;
      values = DataBlock(std::move(fw));
    }
    DataBlock block;
    if (c.null_pct == 100) {
      block = DataBlock(AllNullDataBlock{n});
    } else if (any_null) {
      NullableDataBlock nb;
      nb.data = std::make_unique<DataBlock>(std::move(values));
      nb.nulls = QuarnBuffer::CopyOf(bitmap);
      block = DataBlock(std::move(nb));
    } else {
      block = std::move(values);
    }
    std::vector<QuarnBuffer> buffers;
    e::ArrayEncoding enc;
    if (c.strings) {
      ASSERT_OK_AND_ASSIGN(enc, EncodeBinaryPage(block, CompressionConfig{c.scheme, {}}, &buffers));
    } else {
      ASSERT_OK_AND_ASSIGN(
          enc,
          EncodeNullablePage(block, FlatValuesEncoder(CompressionConfig{c.scheme, {}}), &buffers));
    }
    Page page;
    for (const QuarnBuffer& b : buffers) page.Add(std::string(b.view()));
    std::vector<RowRange> ranges;
    std::vector<std::optional<std::string>> loaded;
    for (uint64_t at = 0; at < n;) {
      const uint64_t start = at + rng() % 8;
      const uint64_t end = std::min<uint64_t>(n, start + 1 + rng() % 70);
      if (start >= end) break;
      ranges.push_back({start, end});
      loaded.insert(loaded.end(), rows.begin() + static_cast<ptrdiff_t>(start),
                    rows.begin() + static_cast<ptrdiff_t>(end));
      at = end;
    }
    if (ranges.empty()) continue;
    const uint64_t skip = rng() % loaded.size();
    const uint64_t take = rng() % (loaded.size() - skip + 1);
    const auto type = c.strings ? arrow::Utf8() : arrow::Int32();
    ASSERT_OK_AND_ASSIGN(auto a, Read(page, enc, type, ranges, skip, take));
    std::vector<std::optional<std::string>> got;
    if (c.strings) {
      got = Strings(*a);
    } else {
      for (const auto& v : Ints(*a))
        got.push_back(v ? std::optional(std::to_string(*v)) : std::nullopt);
    }
    ASSERT_EQ(got, std::vector<std::optional<std::string>>(
                       loaded.begin() + static_cast<ptrdiff_t>(skip),
                       loaded.begin() + static_cast<ptrdiff_t>(skip + take)))
        << "iteration " << iter;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, V2RoundTrip,
    ::testing::Values(RoundTripCase{"ints", false, 0, CompressionScheme::kNone},
                      RoundTripCase{"ints_nulls", false, 30, CompressionScheme::kNone},
                      RoundTripCase{"ints_all_null", false, 100, CompressionScheme::kNone},
                      RoundTripCase{"ints_zstd", false, 30, CompressionScheme::kZstd},
                      RoundTripCase{"strings", true, 0, CompressionScheme::kNone},
                      RoundTripCase{"strings_nulls", true, 30, CompressionScheme::kNone},
                      RoundTripCase{"strings_all_null", true, 100, CompressionScheme::kNone},
                      RoundTripCase{"strings_lz4", true, 30, CompressionScheme::kLz4}),
    [](const auto& info) { return std::string(info.param.name); });

// 3-bit values in bytes 0x8B 0x01 are 3, 1, 6; as signed they are 3, 1, -2.
TEST(V2BitpackedPage, ValuesSpanByteBoundaries) {
  Page page;
  page.Add(std::string("\x8B\x01", 2));
  for (bool is_signed : {false, true}) {
    e::Bitpacked bp;
    bp.compressed_bits_per_value = 3;
    bp.uncompressed_bits_per_value = 32;
    bp.buffer = e::Buffer{0, e::kPage};
    bp.is_signed = is_signed;
    ASSERT_OK_AND_ASSIGN(auto all,
                         Read(page, e::ArrayEncoding{bp}, arrow::Int32(), {{0, 3}}, 0, 3));
    EXPECT_EQ(Ints(*all), (std::vector<std::optional<int32_t>>{3, 1, is_signed ? -2 : 6}));
    ASSERT_OK_AND_ASSIGN(auto tail,
                         Read(page, e::ArrayEncoding{bp}, arrow::Int32(), {{2, 3}}, 0, 1));
    EXPECT_EQ(Ints(*tail), (std::vector<std::optional<int32_t>>{is_signed ? -2 : 6}));
    bp.compressed_bits_per_value = 33;
    EXPECT_FALSE(DecoderFromArrayEncoding(e::ArrayEncoding{bp}, page.buffers, arrow::Int32()).ok());
  }
}

TEST(V2Construction, BufferKindsResolveToTheirTables) {
  PageBuffers buffers;
  buffers.file_buffers = {{100, 8}};
  buffers.column_buffers = {{200, 8}};
  buffers.page_buffers = {{300, 8}};
  for (auto [kind, pos] : {std::pair{e::kPage, 300}, {e::kColumn, 200}, {e::kFile, 100}}) {
    ASSERT_OK_AND_ASSIGN(auto s,
                         DecoderFromArrayEncoding(FlatEnc(32, 0, kind), buffers, arrow::Int32()));
    EXPECT_NE(s->DebugString().find(StrCat("buffer_offset: ", pos)), std::string::npos);
  }
  ASSERT_OK_AND_ASSIGN(
      auto s, DecoderFromArrayEncoding(e::ArrayEncoding{e::List{FlatEnc(64, 0), 0, 0}}, buffers,
                                       arrow::Int64()));
  EXPECT_EQ(s->DebugString().rfind("ValuePageScheduler", 0), 0u);
}

TEST(V2Construction, MalformedMessagesAreRefused) {
  PageBuffers buffers;
  buffers.page_buffers = {{0, 8}};
  e::Flat no_buffer;
  no_buffer.bits_per_value = 32;
  struct Case {
    const char* name;
    e::ArrayEncoding enc;
    arrow::DataTypePtr type;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"no member", e::ArrayEncoding{}, arrow::Int32(), ErrorKind::kInvalidInput},
      {"flat without buffer", e::ArrayEncoding{no_buffer}, arrow::Int32(),
       ErrorKind::kInvalidInput},
      {"12 bits", FlatEnc(12, 0), arrow::Int32(), ErrorKind::kInvalidInput},
      {"0 bits", FlatEnc(0, 0), arrow::Int32(), ErrorKind::kInvalidInput},
      {"buffer kind 7", FlatEnc(32, 0, 7), arrow::Int32(), ErrorKind::kInvalidInput},
      {"buffer index past end", FlatEnc(32, 1), arrow::Int32(), ErrorKind::kInvalidInput},
      {"unknown scheme", FlatEnc(32, 0, e::kPage, "ZSTD"), arrow::Int32(),
       ErrorKind::kInvalidInput},
      {"nullable without mode", e::ArrayEncoding{e::Nullable{}}, arrow::Int32(),
       ErrorKind::kInvalidInput},
      {"no nulls without values", e::ArrayEncoding{e::Nullable{e::NoNull{}}}, arrow::Int32(),
       ErrorKind::kInvalidInput},
      {"struct", e::ArrayEncoding{e::SimpleStruct{}}, arrow::Int32(), ErrorKind::kInvalidInput},
      {"list without offsets", e::ArrayEncoding{e::List{}}, arrow::Int32(),
       ErrorKind::kInvalidInput},
      {"fsl dimension 0", e::ArrayEncoding{e::FixedSizeList{0, FlatEnc(32, 0), false}},
       arrow::Int32(), ErrorKind::kInvalidInput},
      {"binary without bytes", e::ArrayEncoding{e::Binary{FlatEnc(64, 0), {}, 0}}, arrow::Utf8(),
       ErrorKind::kInvalidInput},
      {"2.1 member", e::ArrayEncoding{e::Constant{"x"}}, arrow::Int32(), ErrorKind::kInvalidInput},
      {"fsb on ints", e::ArrayEncoding{e::FixedSizeBinary{FlatEnc(8, 0), 4}}, arrow::Int32(),
       ErrorKind::kInvalidInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = DecoderFromArrayEncoding(c.enc, buffers, c.type);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.status().Is(c.kind)) << result.status().ToString();
  }
}

TEST(V2Construction, ReadsPastTheLoadedRowsAreErrors) {
  Page page;
  page.Add(LeBytes(Iota(4)));
  ASSERT_OK_AND_ASSIGN(auto scheduler,
                       DecoderFromArrayEncoding(FlatEnc(32, 0), page.buffers, arrow::Int32()));
  InMemoryEncodingsIo io(QuarnBuffer::CopyOf(page.file));
  EXPECT_FALSE(scheduler->ScheduleRanges({{0, 5}}, io, 0).ok());  // past the file
  ASSERT_OK_AND_ASSIGN(auto decoder, scheduler->ScheduleRanges({{0, 4}}, io, 0));
  EXPECT_FALSE(decoder->Decode(2, 3).ok());
  EXPECT_FALSE(decoder->Decode(UINT64_MAX, 2).ok());
}

// Seeds for the page-decode fuzzer: type tag, rows, buffer table, message, file.
TEST(V2DecodeFuzzSeeds, Write) {
  auto seed = [](uint8_t tag, uint8_t rows, const Page& page, const e::ArrayEncoding& enc) {
    std::string out{static_cast<char>(tag), static_cast<char>(rows),
                    static_cast<char>(page.buffers.page_buffers.size())};
    for (const auto& b : page.buffers.page_buffers) {
      out += LeBytes(
          std::vector<uint32_t>{static_cast<uint32_t>(b.position), static_cast<uint32_t>(b.size)});
    }
    const std::string message = e::Encode(enc);
    out += static_cast<char>(message.size() & 0xff);
    out += static_cast<char>(message.size() >> 8);
    return out + message + page.file;
  };
  Page nullable;
  nullable.Add(std::string("\x77\x03", 2)).Add(LeBytes(Iota(10)));
  vantri::testing::WriteFuzzSeed("v2_decode_fuzz", "nullable_int32",
                                 seed(0, 6, nullable, SomeNulls(FlatEnc(1, 0), FlatEnc(32, 1))));
  vantri::testing::WriteFuzzSeed(
      "v2_decode_fuzz", "dictionary_utf8",
      seed(3, 2, DictPage(std::string("\x01\x00\x02\x01", 4)), DictEnc(2)));
  vantri::testing::WriteFuzzSeed("v2_decode_fuzz", "binary_utf8",
                                 seed(3, 0, FourStrings(), kFourStringsEnc));
  e::Bitpacked bp;
  bp.compressed_bits_per_value = 3;
  bp.uncompressed_bits_per_value = 32;
  bp.buffer = e::Buffer{0, e::kPage};
  bp.is_signed = true;
  Page packed;
  packed.Add(std::string(8, '\x8B'));
  vantri::testing::WriteFuzzSeed("v2_decode_fuzz", "bitpacked",
                                 seed(0, 10, packed, e::ArrayEncoding{bp}));
  Page fsl;
  fsl.Add(LeBytes(std::vector<float>(16, 1.5f)));
  vantri::testing::WriteFuzzSeed(
      "v2_decode_fuzz", "fixed_size_list",
      seed(5, 4, fsl, NoNulls(e::ArrayEncoding{e::FixedSizeList{2, FlatEnc(32, 0), false}})));
}

}  // namespace
}  // namespace vantri::quarn
