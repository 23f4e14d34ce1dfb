// Round trips of the 2.0 page encoders through a small reader written from
// the page layouts, reading arbitrary row ranges (several per page).
#include "engine/encoding/v2_encode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/error.h"
#include "lib/arrow/builder.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using encodings::ArrayEncoding;
using Rows = std::vector<std::pair<uint64_t, uint64_t>>;

// ---- test-only reader of the layouts ----------------------------------------

std::vector<uint8_t> PageBytes(const std::vector<QuarnBuffer>& buffers,
                               const encodings::Flat& flat) {
  const QuarnBuffer& b = buffers.at(flat.buffer->buffer_index);
  std::vector<uint8_t> out;
  if (!flat.compression.has_value()) return std::vector<uint8_t>(b.data(), b.data() + b.size());
  CompressionScheme scheme = *ParseCompressionScheme(flat.compression->scheme);
  auto codec = *MakeBufferCompressor({scheme, flat.compression->level});
  EXPECT_OK(codec->Decompress(b.bytes(), &out));
  return out;
}

// Values of one fixed-width row, as little-endian integers (or 0/1 for bits).
uint64_t FlatValue(const std::vector<uint8_t>& bytes, uint64_t bits, uint64_t row) {
  if (bits == 1) return (bytes.at(row / 8) >> (row % 8)) & 1;
  uint64_t v = 0;
  std::memcpy(&v, bytes.data() + row * (bits / 8), bits / 8);
  return v;
}

// Reads rows of a Nullable/Flat page tree as optional integers.
std::vector<std::optional<uint64_t>> ReadFixed(const std::vector<QuarnBuffer>& buffers,
                                               const ArrayEncoding& enc, uint64_t num_rows,
                                               const Rows& ranges) {
  std::vector<std::optional<uint64_t>> out;
  const auto& nullable = std::get<encodings::Nullable>(enc.array_encoding);
  if (std::holds_alternative<encodings::AllNull>(nullable.nullability)) {
    for (auto [s, e] : ranges) out.insert(out.end(), e - s, std::nullopt);
    return out;
  }
  const ArrayEncoding* values = nullptr;
  std::optional<std::vector<uint8_t>> validity;
  if (const auto* some = std::get_if<encodings::SomeNull>(&nullable.nullability)) {
    const auto& vflat = std::get<encodings::Flat>(some->validity->array_encoding);
    EXPECT_EQ(vflat.bits_per_value, 1u);
    validity = PageBytes(buffers, vflat);
    values = &*some->values;
  } else {
    values = &*std::get<encodings::NoNull>(nullable.nullability).values;
  }
  const auto& flat = std::get<encodings::Flat>(values->array_encoding);
  const std::vector<uint8_t> bytes = PageBytes(buffers, flat);
  EXPECT_GE(bytes.size(),
            flat.bits_per_value == 1 ? (num_rows + 7) / 8 : num_rows * flat.bits_per_value / 8);
  for (auto [s, e] : ranges) {
    for (uint64_t r = s; r < e; ++r) {
      if (validity && FlatValue(*validity, 1, r) == 0) {
        out.push_back(std::nullopt);
      } else {
        out.push_back(FlatValue(bytes, flat.bits_per_value, r));
      }
    }
  }
  return out;
}

// Reads rows of a Binary page: end offsets first, then only the bytes of the
// requested rows, as the two-stage reader does.
std::vector<std::optional<std::string>> ReadBinary(const std::vector<QuarnBuffer>& buffers,
                                                   const ArrayEncoding& enc, uint64_t num_rows,
                                                   const Rows& ranges) {
  const auto& binary = std::get<encodings::Binary>(enc.array_encoding);
  const auto ends = ReadFixed(buffers, *binary.indices, num_rows, {{0, num_rows}});
  const std::vector<uint8_t> bytes =
      PageBytes(buffers, std::get<encodings::Flat>(binary.bytes->array_encoding));
  const uint64_t adj = binary.null_adjustment;
  std::vector<std::optional<std::string>> out;
  for (auto [s, e] : ranges) {
    uint64_t start = s == 0 ? 0 : *ends[s - 1] % adj;
    for (uint64_t r = s; r < e; ++r) {
      const uint64_t stored = *ends[r];
      const uint64_t end = stored % adj;
      if (stored >= adj) {
        out.push_back(std::nullopt);
      } else {
        out.push_back(std::string(bytes.begin() + start, bytes.begin() + end));
      }
      start = end;
    }
  }
  return out;
}

// ---- block constructors -----------------------------------------------------

DataBlock FixedBlock(const std::vector<uint64_t>& values, uint64_t bits) {
  std::vector<uint8_t> data(bits == 1 ? (values.size() + 7) / 8 : values.size() * bits / 8);
  for (size_t i = 0; i < values.size(); ++i) {
    if (bits == 1) {
      data[i / 8] |= static_cast<uint8_t>((values[i] & 1) << (i % 8));
    } else {
      std::memcpy(data.data() + i * bits / 8, &values[i], bits / 8);
    }
  }
  return FixedWidthDataBlock{QuarnBuffer::FromVec(std::move(data)), bits, values.size(),
                             BlockInfo::New()};
}

QuarnBuffer Bitmap(const std::vector<bool>& valid) {
  std::vector<uint8_t> bits((valid.size() + 7) / 8);
  for (size_t i = 0; i < valid.size(); ++i) {
    if (valid[i]) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return QuarnBuffer::FromVec(std::move(bits));
}

DataBlock WithNulls(DataBlock values, const std::vector<bool>& valid) {
  return NullableDataBlock{std::make_unique<DataBlock>(std::move(values)), Bitmap(valid),
                           BlockInfo::New()};
}

template <typename Offset>
DataBlock StringsBlock(const std::vector<std::string>& values, Offset first = 0) {
  std::string data(first, '#');  // offsets need not start at 0
  std::vector<Offset> offsets = {first};
  for (const std::string& v : values) {
    data += v;
    offsets.push_back(static_cast<Offset>(data.size()));
  }
  data += "##";
  return VariableWidthBlock{QuarnBuffer::CopyOf(data), QuarnBuffer::FromVec(std::move(offsets)),
                            static_cast<uint8_t>(sizeof(Offset) * 8), values.size(),
                            BlockInfo::New()};
}

const std::vector<CompressionConfig> kCompressions = {
    {CompressionScheme::kNone, std::nullopt},
    {CompressionScheme::kZstd, std::nullopt},
    {CompressionScheme::kLz4, std::nullopt},
};

// Row ranges that cover single rows, the page edges and long runs.
std::vector<Rows> RangeSets(uint64_t n) {
  return {{{0, n}},
          {{0, 1}, {n - 1, n}},
          {{1, n / 3}, {n / 3, n / 2 + 1}, {n - 2, n}},
          {{n / 2, n / 2 + 1}}};
}

// The description survives its own wire form, as the reader meets it.
void ExpectWireRoundTrip(const ArrayEncoding& enc) {
  ASSERT_OK_AND_ASSIGN(ArrayEncoding back, encodings::DecodeArrayEncoding(encodings::Encode(enc)));
  EXPECT_EQ(back, enc);
}

// ---- tests ------------------------------------------------------------------

TEST(V2EncodeTest, FixedWidthPagesRoundTripEveryWidthAndNullPattern) {
  std::mt19937_64 rng(11);
  const uint64_t n = 1000;
  for (uint64_t bits : {1, 8, 16, 32, 64}) {
    for (int nulls : {0, 1, 2}) {  // none, some, all
      for (const CompressionConfig& compression : kCompressions) {
        if (bits == 1 && compression.scheme != CompressionScheme::kNone) continue;
        SCOPED_TRACE(StrFormat("bits {} nulls {} {}", bits, nulls,
                               CompressionSchemeText(compression.scheme)));
        std::vector<uint64_t> values(n);
        std::vector<bool> valid(n, true);
        const uint64_t mask = bits == 64 ? ~0ull : (1ull << bits) - 1;
        for (uint64_t i = 0; i < n; ++i) {
          values[i] = (i % 7 == 0 ? rng() : i) & mask;
          if (nulls == 1) valid[i] = i % 5 != 3;
        }
        DataBlock block = nulls == 2   ? DataBlock(AllNullDataBlock{n})
                          : nulls == 1 ? WithNulls(FixedBlock(values, bits), valid)
                                       : FixedBlock(values, bits);
        std::vector<QuarnBuffer> buffers;
        ASSERT_OK_AND_ASSIGN(ArrayEncoding enc,
                             EncodeNullablePage(block, FlatValuesEncoder(compression), &buffers));
        ExpectWireRoundTrip(enc);
        EXPECT_EQ(buffers.size(), static_cast<size_t>(nulls == 2 ? 0 : nulls == 1 ? 2 : 1));
        for (const Rows& ranges : RangeSets(n)) {
          std::vector<std::optional<uint64_t>> expected;
          for (auto [s, e] : ranges) {
            for (uint64_t r = s; r < e; ++r) {
              if (nulls == 2 || !valid[r]) {
                expected.push_back(std::nullopt);
              } else {
                expected.push_back(values[r]);
              }
            }
          }
          EXPECT_EQ(ReadFixed(buffers, enc, n, ranges), expected);
        }
      }
    }
  }
}

TEST(V2EncodeTest, NullableLayoutNumbersValidityFirst) {
  std::vector<QuarnBuffer> buffers = {QuarnBuffer::CopyOf("earlier buffer")};
  DataBlock block = WithNulls(FixedBlock({7, 8, 9}, 32), {true, false, true});
  ASSERT_OK_AND_ASSIGN(ArrayEncoding enc,
                       EncodeNullablePage(block, FlatValuesEncoder({}), &buffers));
  const auto& some =
      std::get<encodings::SomeNull>(std::get<encodings::Nullable>(enc.array_encoding).nullability);
  const auto& validity = std::get<encodings::Flat>(some.validity->array_encoding);
  const auto& values = std::get<encodings::Flat>(some.values->array_encoding);
  EXPECT_EQ(validity.bits_per_value, 1u);
  EXPECT_EQ(validity.buffer->buffer_index, 1u);
  EXPECT_FALSE(validity.compression.has_value());
  EXPECT_EQ(values.bits_per_value, 32u);
  EXPECT_EQ(values.buffer->buffer_index, 2u);
  ASSERT_EQ(buffers.size(), 3u);
  EXPECT_EQ(buffers[1].view(), std::string("\x05", 1));
  EXPECT_EQ(buffers[2].view(), std::string("\x07\0\0\0\x08\0\0\0\x09\0\0\0", 12));

  // Fixed-size lists of fixed-width values are one flat page of the whole rows.
  DataBlock fsl = FixedSizeListBlock{std::make_unique<DataBlock>(FixedBlock({1, 2, 3, 4}, 16)), 2};
  buffers.clear();
  ASSERT_OK_AND_ASSIGN(ArrayEncoding fenc,
                       EncodeNullablePage(fsl, FlatValuesEncoder({}), &buffers));
  const auto& fflat = std::get<encodings::Flat>(
      std::get<encodings::NoNull>(std::get<encodings::Nullable>(fenc.array_encoding).nullability)
          .values->array_encoding);
  EXPECT_EQ(fflat.bits_per_value, 32u);
  EXPECT_EQ(buffers.at(0).view(), std::string("\x01\0\x02\0\x03\0\x04\0", 8));
}

TEST(V2EncodeTest, FlatPageRefusesWhatNoReaderTakes) {
  std::vector<QuarnBuffer> buffers;
  FixedWidthDataBlock odd{QuarnBuffer::CopyOf("abc"), 12, 2, BlockInfo::New()};
  EXPECT_TRUE(EncodeFlatPage(odd, {}, &buffers).status().Is(ErrorKind::kInvalidInput));
  FixedWidthDataBlock bits{QuarnBuffer::CopyOf("a"), 1, 8, BlockInfo::New()};
  EXPECT_TRUE(EncodeFlatPage(bits, {CompressionScheme::kZstd, std::nullopt}, &buffers)
                  .status()
                  .Is(ErrorKind::kInvalidInput));
  EXPECT_TRUE(EncodeFlatPage(bits, {CompressionScheme::kFsst, std::nullopt}, &buffers)
                  .status()
                  .Is(ErrorKind::kInvalidInput));
  FixedWidthDataBlock short_data{QuarnBuffer::CopyOf("abc"), 32, 2, BlockInfo::New()};
  EXPECT_TRUE(EncodeFlatPage(short_data, {}, &buffers).status().Is(ErrorKind::kInvalidInput));
  EXPECT_TRUE(buffers.empty());
}

TEST(V2EncodeTest, BinaryPageLayoutOfTheWorkedExample) {
  // Rows of 4, 5, null, 2, 0 and 5 bytes.
  DataBlock block = WithNulls(StringsBlock<int32_t>({"abcd", "efghi", "", "jk", "", "lmnop"}, 3),
                              {true, true, false, true, true, true});
  std::vector<QuarnBuffer> buffers;
  ASSERT_OK_AND_ASSIGN(ArrayEncoding enc, EncodeBinaryPage(block, {}, &buffers));
  ExpectWireRoundTrip(enc);
  const auto& binary = std::get<encodings::Binary>(enc.array_encoding);
  EXPECT_EQ(binary.null_adjustment, 17u);
  ASSERT_EQ(buffers.size(), 2u);
  const auto ends = buffers[0].TypedView<uint64_t>();
  EXPECT_EQ(std::vector<uint64_t>(ends.begin(), ends.end()),
            (std::vector<uint64_t>{4, 9, 26, 11, 11, 16}));
  EXPECT_EQ(buffers[1].view(), "abcdefghijklmnop");
  const std::vector<std::optional<std::string>> expected = {"efghi", std::nullopt, "", "lmnop"};
  EXPECT_EQ(ReadBinary(buffers, enc, 6, {{1, 3}, {4, 6}}), expected);
  EXPECT_EQ(ReadBinary(buffers, enc, 6, {{3, 4}}), (std::vector<std::optional<std::string>>{"jk"}));
}

TEST(V2EncodeTest, BinaryPagesRoundTripShapes) {
  std::mt19937 rng(5);
  struct Shape {
    const char* name;
    uint64_t max_len;
    int nulls;  // 0 none, 1 some, 2 all
    bool large;
    CompressionConfig bytes;
  };
  const std::vector<Shape> shapes = {
      {"short", 8, 0, false, {}},
      {"short nulls", 8, 1, false, {}},
      {"long nulls large", 300, 1, true, {}},
      {"long zstd", 300, 0, false, {CompressionScheme::kZstd, 3}},
      {"lz4 nulls", 40, 1, true, {CompressionScheme::kLz4, std::nullopt}},
      {"all null", 0, 2, false, {}},
  };
  const uint64_t n = 200;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::vector<std::string> values(n);
    std::vector<bool> valid(n, true);
    for (uint64_t i = 0; i < n; ++i) {
      if (shape.nulls == 1 && i % 4 == 1) {
        valid[i] = false;
        continue;
      }
      values[i].resize(shape.max_len == 0 ? 0 : rng() % shape.max_len);
      for (char& c : values[i]) c = static_cast<char>('a' + rng() % 26);
    }
    DataBlock strings =
        shape.large ? StringsBlock<int64_t>(values, 5) : StringsBlock<int32_t>(values, 0);
    DataBlock block = shape.nulls == 2   ? DataBlock(AllNullDataBlock{n})
                      : shape.nulls == 1 ? WithNulls(std::move(strings), valid)
                                         : std::move(strings);
    std::vector<QuarnBuffer> buffers;
    ASSERT_OK_AND_ASSIGN(ArrayEncoding enc, EncodeBinaryPage(block, shape.bytes, &buffers));
    if (shape.nulls == 2) {
      EXPECT_EQ(std::get<encodings::Binary>(enc.array_encoding).null_adjustment, 1u);
    }
    for (const Rows& ranges : RangeSets(n)) {
      std::vector<std::optional<std::string>> expected;
      for (auto [s, e] : ranges) {
        for (uint64_t r = s; r < e; ++r) {
          if (shape.nulls == 2 || !valid[r]) {
            expected.push_back(std::nullopt);
          } else {
            expected.push_back(values[r]);
          }
        }
      }
      EXPECT_EQ(ReadBinary(buffers, enc, n, ranges), expected);
    }
  }

  std::vector<QuarnBuffer> buffers;
  ASSERT_OK_AND_ASSIGN(ArrayEncoding empty,
                       EncodeBinaryPage(StringsBlock<int32_t>({}), {}, &buffers));
  EXPECT_EQ(std::get<encodings::Binary>(empty.array_encoding).null_adjustment, 0u);
  EXPECT_TRUE(
      EncodeBinaryPage(FixedBlock({1}, 8), {}, &buffers).status().Is(ErrorKind::kInvalidInput));
}

TEST(V2EncodeTest, ListOffsetsPageOfTheWorkedExample) {
  const std::vector<ListOffsetsChunk> chunks = {
      {{5, 7, 7, 10}, {true, false, true}},
      {{0, 2}, {}},
  };
  ASSERT_OK_AND_ASSIGN(EncodedPage page, EncodeListOffsetsPage(chunks));
  ExpectWireRoundTrip(page.encoding);
  const auto& list = std::get<encodings::List>(page.encoding.array_encoding);
  EXPECT_EQ(list.null_offset_adjustment, 8u);
  EXPECT_EQ(list.num_items, 7u);
  EXPECT_EQ(page.num_rows, 4u);
  const auto values = ReadFixed(page.buffers, *list.offsets, 4, {{0, 4}});
  EXPECT_EQ(values, (std::vector<std::optional<uint64_t>>{2, 10, 5, 7}));
}

TEST(V2EncodeTest, ListOffsetsEdgeCases) {
  // Empty lists only: no items, adjustment 1; a sliced array stores as unsliced.
  ASSERT_OK_AND_ASSIGN(
      EncodedPage empty,
      EncodeListOffsetsPage(std::vector<ListOffsetsChunk>{{{3, 3, 3}, {true, false}}}));
  const auto& el = std::get<encodings::List>(empty.encoding.array_encoding);
  EXPECT_EQ(el.num_items, 0u);
  EXPECT_EQ(el.null_offset_adjustment, 1u);
  EXPECT_EQ(ReadFixed(empty.buffers, *el.offsets, 2, {{0, 2}}),
            (std::vector<std::optional<uint64_t>>{0, 1}));

  ASSERT_OK_AND_ASSIGN(EncodedPage sliced,
                       EncodeListOffsetsPage(std::vector<ListOffsetsChunk>{{{10, 12, 15}, {}}}));
  ASSERT_OK_AND_ASSIGN(EncodedPage plain,
                       EncodeListOffsetsPage(std::vector<ListOffsetsChunk>{{{0, 2, 5}, {}}}));
  EXPECT_EQ(sliced.encoding, plain.encoding);
  EXPECT_EQ(sliced.buffers[0].view(), plain.buffers[0].view());

  // A chunk of zero lists adds nothing.
  ASSERT_OK_AND_ASSIGN(EncodedPage none,
                       EncodeListOffsetsPage(std::vector<ListOffsetsChunk>{{{4}, {}}}));
  EXPECT_EQ(none.num_rows, 0u);

  EXPECT_TRUE(EncodeListOffsetsPage(std::vector<ListOffsetsChunk>{{{}, {}}})
                  .status()
                  .Is(ErrorKind::kInvalidInput));
  EXPECT_TRUE(EncodeListOffsetsPage(std::vector<ListOffsetsChunk>{{{0, 3, 2}, {}}})
                  .status()
                  .Is(ErrorKind::kInvalidInput));
  EXPECT_TRUE(EncodeListOffsetsPage(std::vector<ListOffsetsChunk>{{{0, 3}, {true, true}}})
                  .status()
                  .Is(ErrorKind::kInvalidInput));
}

TEST(V2EncodeTest, BlobDescriptionsAndSideBuffers) {
  arrow::VarBinaryBuilder<int64_t> b(arrow::LargeBinary());
  b.Append(std::string(3, 'x'));
  b.AppendNull();
  b.Append(std::string());
  b.Append(std::string(70, 'y'));
  ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr whole, b.Finish());
  // A slice describes its own rows only.
  arrow::ArrayPtr array = whole;
  SideBufferSet side(1000);
  ASSERT_OK_AND_ASSIGN(BlobDescriptions d, DescribeBlobs(*array, &side));
  EXPECT_EQ(d.positions, (std::vector<uint64_t>{1000, 1, 0, 1064}));
  EXPECT_EQ(d.sizes, (std::vector<uint64_t>{3, 0, 0, 70}));
  EXPECT_EQ(side.position(), 1192u);
  ASSERT_EQ(side.buffers().size(), 2u);
  EXPECT_EQ(side.buffers()[1].second.view(), std::string(70, 'y'));

  SideBufferSet side2(0);
  ASSERT_OK_AND_ASSIGN(BlobDescriptions tail, DescribeBlobs(*whole->Slice(1, 2), &side2));
  EXPECT_EQ(tail.positions, (std::vector<uint64_t>{1, 0}));
  EXPECT_TRUE(side2.buffers().empty());

  arrow::VarBinaryBuilder<int32_t> small(arrow::Binary());
  small.Append(std::string("abc"));
  ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr binary, small.Finish());
  Status st = DescribeBlobs(*binary, &side2).status();
  EXPECT_TRUE(st.Is(ErrorKind::kInvalidInput));
  EXPECT_NE(AsQuarnError(st)->Display().find("Expected large_binary and received"),
            std::string::npos);
  EXPECT_TRUE(side2.buffers().empty());

  EncodedPage header = StructHeaderPage(42);
  EXPECT_EQ(header.num_rows, 42u);
  EXPECT_TRUE(header.buffers.empty());
  EXPECT_TRUE(std::holds_alternative<encodings::SimpleStruct>(header.encoding.array_encoding));
}

Field ArrowField(const std::string& name, arrow::DataTypePtr type, FieldMetadata metadata = {}) {
  Field f = *Field::NewArrow(name, std::move(type), true);
  f.metadata = std::move(metadata);
  return f;
}

TEST(V2EncodeTest, CoreStrategyNumbersColumnsDepthFirst) {
  // Int64, List<Utf8>, Struct<Int32, packed Struct<UInt64>>.
  Field packed = ArrowField("p", arrow::Struct({arrow::MakeField("q", arrow::UInt64(), true)}),
                            {{"quarn-encoding:packed", "yes"}});
  std::vector<Field> schema = {
      ArrowField("a", arrow::Int64()),
      ArrowField("b", arrow::List(arrow::MakeField("item", arrow::Utf8(), true))),
      ArrowField("c",
                 arrow::Struct({arrow::MakeField("d", arrow::Int32(), true), *packed.ToArrow()})),
  };
  int32_t next_id = 0;
  for (Field& f : schema) f.AssignIds(-1, &next_id);
  // The packed marker lives on the engine field of the nested struct.
  schema[2].children[1].metadata = {{"quarn-encoding:packed", "yes"}};
  ColumnCounter counter;
  std::vector<ColumnEncoderPlan> plans;
  for (const Field& f : schema) {
    ASSERT_OK_AND_ASSIGN(ColumnEncoderPlan plan, PlanCoreFieldEncoder(f, &counter));
    plans.push_back(std::move(plan));
  }
  EXPECT_EQ(counter.next_column(), 6u);
  std::vector<uint32_t> indices;
  for (const auto& [id, index] : counter.pairs()) indices.push_back(index);
  EXPECT_EQ(indices, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(plans[1].kind, ColumnEncoderKind::kList);
  EXPECT_EQ(plans[1].children.at(0).column_index, 2u);
  EXPECT_EQ(plans[2].kind, ColumnEncoderKind::kStruct);
  EXPECT_EQ(plans[2].column_count(), 3u);
  EXPECT_EQ(plans[2].children.at(1).kind, ColumnEncoderKind::kLeaf);
  EXPECT_EQ(counter.pairs()[4].first, static_cast<uint32_t>(schema[2].children[0].id));
}

TEST(V2EncodeTest, CoreStrategyChoicesAndRefusals) {
  struct Case {
    const char* name;
    Field field;
    ColumnEncoderKind kind;
    uint32_t columns;
  };
  const auto s = arrow::Struct({arrow::MakeField("x", arrow::Int32(), true)});
  const std::vector<Case> cases = {
      {"packed false wins",
       ArrowField("s", s, {{"packed", "false"}, {"quarn-encoding:packed", "1"}}),
       ColumnEncoderKind::kStruct, 2},
      {"packed TRUE is unpacked", ArrowField("s", s, {{"packed", "TRUE"}}),
       ColumnEncoderKind::kStruct, 2},
      {"packed true", ArrowField("s", s, {{"packed", "true"}}), ColumnEncoderKind::kLeaf, 1},
      {"empty struct", ArrowField("s", arrow::Struct({})), ColumnEncoderKind::kStruct, 1},
      {"blob", ArrowField("b", arrow::LargeBinary(), {{"quarn-encoding:blob", ""}}),
       ColumnEncoderKind::kBlob, 1},
      {"fixed-size list of structs",
       ArrowField("f", arrow::FixedSizeList(arrow::MakeField("i", s, true), 2)),
       ColumnEncoderKind::kLeaf, 1},
      {"dictionary of utf8", ArrowField("d", arrow::Dictionary(arrow::Int32(), arrow::Utf8())),
       ColumnEncoderKind::kLeaf, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ColumnCounter counter;
    ASSERT_OK_AND_ASSIGN(ColumnEncoderPlan plan, PlanCoreFieldEncoder(c.field, &counter));
    EXPECT_EQ(plan.kind, c.kind);
    EXPECT_EQ(plan.column_count(), c.columns);
    EXPECT_EQ(counter.next_column(), c.columns);
  }

  ColumnCounter counter;
  Status map =
      PlanCoreFieldEncoder(ArrowField("m", arrow::Map(arrow::Utf8(), arrow::Int32())), &counter)
          .status();
  ASSERT_TRUE(map.Is(ErrorKind::kNotSupported));
  EXPECT_NE(AsQuarnError(map)->Display().find("Implement encoding for field"), std::string::npos);
  EXPECT_EQ(counter.next_column(), 0u);

  EXPECT_OK(CheckCoreStrategyVersion(QuarnFileVersion::kV2_0));
  EXPECT_OK(CheckCoreStrategyVersion(QuarnFileVersion::kStable));
  Status next = CheckCoreStrategyVersion(QuarnFileVersion::kV2_1);
  ASSERT_TRUE(next.Is(ErrorKind::kNotSupported));
  EXPECT_NE(AsQuarnError(next)->Display().find("2.1"), std::string::npos);
}

}  // namespace
}  // namespace vantri::quarn
