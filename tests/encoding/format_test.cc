#include "engine/encoding/format.h"

#include <string>
#include <vector>

#include "lib/base/strings.h"
#include "lib/protobuf/decode_error.h"
#include "lib/protobuf/wire.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

namespace e20 = encodings;
namespace e21 = encodings21;

std::string B(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

e20::ArrayEncoding FlatAe(uint64_t bits) {
  e20::ArrayEncoding ae;
  ae.array_encoding = e20::Flat{bits, e20::Buffer{1, e20::kPage}, std::nullopt};
  return ae;
}

TEST(ArrayEncodingTest, ByteVectors) {
  EXPECT_EQ(e20::Encode(e20::ArrayEncoding{}), "");

  e20::Nullable all_null{e20::AllNull{}};
  EXPECT_EQ(e20::Encode(all_null), B({26, 0}));

  e20::ArrayEncoding s;
  s.array_encoding = e20::SimpleStruct{};
  EXPECT_EQ(e20::Encode(s), B({42, 0}));

  e20::ArrayEncoding fsl;
  fsl.array_encoding = e20::FixedSizeList{};
  EXPECT_EQ(e20::Encode(fsl), B({0x1a, 0}));
  fsl.array_encoding = e20::FixedSizeList{0, {}, true};
  EXPECT_EQ(e20::Encode(fsl), B({0x1a, 2, 0x18, 1}));

  e20::Compression none{"zstd", std::nullopt};
  e20::Compression zero{"zstd", 0};
  EXPECT_EQ(e20::Encode(none), B({0x0a, 4, 'z', 's', 't', 'd'}));
  EXPECT_EQ(e20::Encode(zero), B({0x0a, 4, 'z', 's', 't', 'd', 0x10, 0}));
  for (const auto& c : {none, zero}) {
    e20::ArrayEncoding ae;
    ae.array_encoding = e20::GeneralMiniBlock{FlatAe(8), c};
    ASSERT_OK_AND_ASSIGN(e20::ArrayEncoding back, e20::DecodeArrayEncoding(e20::Encode(ae)));
    EXPECT_EQ(back, ae);
  }

  // Member numbers above 15 take two-byte keys.
  e20::ArrayEncoding bss;
  bss.array_encoding = e20::ByteStreamSplit{32};
  EXPECT_EQ(e20::Encode(bss), B({0xaa, 0x01, 2, 0x08, 32}));

  // SomeNull bodies.
  EXPECT_EQ(e20::Encode(e20::SomeNull{}), "");
  EXPECT_EQ(e20::Encode(e20::SomeNull{{}, e20::ArrayEncoding{}}), B({0x12, 0}));
  EXPECT_EQ(e20::Encode(e20::SomeNull{e20::ArrayEncoding{}, {}}), B({0x0a, 0}));
  EXPECT_EQ(e20::NoNullsEncodedLen(e20::NoNull{}), 2u);
  EXPECT_EQ(e20::NoNullsEncodedLen(e20::NoNull{e20::ArrayEncoding{}}), 4u);
  EXPECT_EQ(e20::SomeNullsEncodedLen(e20::SomeNull{FlatAe(1), FlatAe(32)}),
            2 + e20::Encode(e20::SomeNull{FlatAe(1), FlatAe(32)}).size());
}

TEST(ArrayEncodingTest, RoundTripsEveryMember) {
  std::vector<e20::ArrayEncoding> cases;
  auto add = [&](auto member) {
    e20::ArrayEncoding ae;
    ae.array_encoding = std::move(member);
    cases.push_back(std::move(ae));
  };
  add(e20::Flat{64, e20::Buffer{3, 7}, e20::Compression{"lz4", -1}});
  add(e20::Nullable{e20::NoNull{FlatAe(32)}});
  add(e20::Nullable{e20::SomeNull{FlatAe(1), FlatAe(16)}});
  add(e20::FixedSizeList{4, FlatAe(8), true});
  add(e20::List{FlatAe(64), 9, 100});
  add(e20::Binary{FlatAe(32), FlatAe(8), 5});
  add(e20::Dictionary{FlatAe(8), FlatAe(32), 77});
  add(e20::Fsst{FlatAe(8), std::string("\x00\x01table", 7)});
  add(e20::PackedStruct{{FlatAe(8), FlatAe(16), e20::ArrayEncoding{}}, e20::Buffer{2, e20::kFile}});
  add(e20::Bitpacked{3, 8, e20::Buffer{0, e20::kColumn}, true});
  add(e20::FixedSizeBinary{FlatAe(8), 16});
  add(e20::BitpackedForNonNeg{5, 32, e20::Buffer{1, 0}});
  add(e20::Constant{"abc"});
  add(e20::InlineBitpacking{32});
  add(e20::OutOfLineBitpacking{64, 12});
  add(e20::Variable{32});
  add(e20::PackedStructFixedWidthMiniBlock{FlatAe(48), {16, 32, 300}});
  add(e20::Block{"zstd"});
  add(e20::Rle{16});
  add(e20::GeneralMiniBlock{FlatAe(8), e20::Compression{"zstd", 3}});
  add(e20::ByteStreamSplit{64});
  for (const e20::ArrayEncoding& ae : cases) {
    const std::string bytes = e20::Encode(ae);
    EXPECT_EQ(e20::EncodedLen(ae), bytes.size());
    ASSERT_OK_AND_ASSIGN(e20::ArrayEncoding back, e20::DecodeArrayEncoding(bytes));
    EXPECT_EQ(back, ae) << ae.array_encoding.index();
    testing::WriteFuzzSeed("format_fuzz", StrCat("array_", ae.array_encoding.index()), bytes);
  }
}

TEST(ArrayEncodingTest, MergesRepeatedMembersAndPackedForms) {
  // Same member twice: merged. A different member later: replaces.
  std::string twice = e20::Encode(FlatAe(8)) + B({0x0a, 2, 0x08, 16});
  ASSERT_OK_AND_ASSIGN(e20::ArrayEncoding merged, e20::DecodeArrayEncoding(twice));
  const auto* flat = std::get_if<e20::Flat>(&merged.array_encoding);
  ASSERT_NE(flat, nullptr);
  EXPECT_EQ(flat->bits_per_value, 16u);
  EXPECT_TRUE(flat->buffer.has_value());

  e20::ArrayEncoding rle;
  rle.array_encoding = e20::Rle{4};
  ASSERT_OK_AND_ASSIGN(e20::ArrayEncoding replaced,
                       e20::DecodeArrayEncoding(e20::Encode(FlatAe(8)) + e20::Encode(rle)));
  EXPECT_EQ(replaced, rle);

  // bits_per_values as one varint field per element.
  std::string unpacked = B({0x8a, 0x01, 4, 0x10, 16, 0x10, 32});
  ASSERT_OK_AND_ASSIGN(e20::ArrayEncoding p, e20::DecodeArrayEncoding(unpacked));
  EXPECT_EQ(std::get<e20::PackedStructFixedWidthMiniBlock>(p.array_encoding).bits_per_values,
            (std::vector<uint32_t>{16, 32}));

  // Unknown fields and an unknown member are skipped; odd buffer kinds kept.
  ASSERT_OK_AND_ASSIGN(e20::ArrayEncoding skipped,
                       e20::DecodeArrayEncoding(B({0xb0, 0x01, 5, 0x0a, 4, 0x12, 2, 0x10, 9})));
  EXPECT_EQ(std::get<e20::Flat>(skipped.array_encoding).buffer->buffer_type, 9);
}

TEST(ArrayEncodingTest, MalformedInputNamesItsPath) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {B({0x12, 2, 0x0a, 5}),
       "failed to decode Protobuf message: Nullable.nullability: "
       "ArrayEncoding.array_encoding: buffer underflow"},
      {B({0x12, 4, 0x0a, 2, 0x0a, 9}),
       "failed to decode Protobuf message: NoNull.values: Nullable.nullability: "
       "ArrayEncoding.array_encoding: buffer underflow"},
      {B({0x0a, 2, 0x08}),
       "failed to decode Protobuf message: ArrayEncoding.array_encoding: "
       "buffer underflow"},
      {B({0x0a, 1, 0x08}),
       "failed to decode Protobuf message: Flat.bits_per_value: "
       "ArrayEncoding.array_encoding: "},
      {B({0x0a, 3, 0x12, 0x01, 0x08}),
       "Buffer.buffer_index: Flat.buffer: ArrayEncoding.array_encoding: "},
      {B({0x08, 1}), "invalid wire type: Varint (expected LengthDelimited)"},
      {B({0x00}), "invalid tag value: 0"},
      {B({0x92, 0x01, 3, 0x0a, 1, 0xff}),
       "Block.scheme: ArrayEncoding.array_encoding: invalid string value"},
  };
  for (const Case& c : cases) {
    Result<e20::ArrayEncoding> r = e20::DecodeArrayEncoding(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.status().ToString().find(c.text), std::string::npos) << r.status().ToString();
  }
  // Deep nesting stops at the recursion limit rather than the stack.
  std::string deep;
  for (int i = 0; i < 200; ++i) {
    std::string body = deep;
    std::string nested;
    protobuf::WireWriter w(&nested);
    w.WriteBytes(2, body);  // FixedSizeList.items
    std::string outer;
    protobuf::WireWriter o(&outer);
    o.WriteBytes(3, nested);  // ArrayEncoding.FixedSizeList
    deep = outer;
  }
  Result<e20::ArrayEncoding> r = e20::DecodeArrayEncoding(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().ToString().find("recursion limit reached"), std::string::npos);
}

TEST(ColumnEncodingTest, NestedZoneIndexAndBlob) {
  e20::ColumnEncoding values;
  values.column_encoding = e20::Empty{};
  EXPECT_EQ(e20::Encode(values), B({0x0a, 0}));

  e20::ColumnEncoding blob;
  blob.column_encoding = e20::Blob{values};
  e20::ColumnEncoding zone;
  zone.column_encoding = e20::ZoneIndex{8192, e20::Buffer{2, e20::kColumn}, blob};
  const std::string bytes = e20::Encode(zone);
  EXPECT_EQ(bytes, B({0x12, 17, 0x08, 0x80, 0x40, 0x12, 4, 0x08, 2, 0x10, 1, 0x1a, 6, 0x1a, 4, 0x0a,
                      2, 0x0a, 0}));
  ASSERT_OK_AND_ASSIGN(e20::ColumnEncoding back, e20::DecodeColumnEncoding(bytes));
  EXPECT_EQ(back, zone);
  testing::WriteFuzzSeed("format_fuzz", "column_zone_blob", bytes);
}

TEST(PageLayoutTest, ByteVectors) {
  e21::PageLayout all_null;
  all_null.layout = e21::AllNullLayout{};
  EXPECT_EQ(e21::Encode(all_null), B({18, 0}));
  EXPECT_EQ(e21::Encode(e21::AllNullLayout{{1}}), B({42, 1, 1}));

  e21::FullZipLayout fz;
  fz.details = e21::FullZipBitsPerOffset{32};
  EXPECT_EQ(e21::Encode(fz), B({32, 32}));
  fz.details = e21::FullZipBitsPerValue{0};
  EXPECT_EQ(e21::Encode(fz), B({0x18, 0}));

  e21::MiniBlockLayout mb;
  mb.has_large_chunk = true;
  EXPECT_EQ(e21::Encode(mb), B({80, 1}));
  mb.value_compression = e21::CompressiveEncoding{};
  EXPECT_EQ(e21::Encode(mb), B({0x1a, 0, 80, 1}));

  EXPECT_EQ(e21::Encode(e21::BufferCompression{e21::kCompressionAlgorithmZstd, std::nullopt}),
            B({8, 2}));
  EXPECT_EQ(e21::Encode(e21::BufferCompression{e21::kCompressionAlgorithmZstd, 0}),
            B({8, 2, 16, 0}));
  EXPECT_EQ(e21::Encode(e21::BufferCompression{e21::kCompressionAlgorithmZstd, -1}),
            B({8, 2, 16, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));

  ASSERT_OK_AND_ASSIGN(e21::AllNullLayout unpacked_layers, [&]() -> Result<e21::AllNullLayout> {
    ASSIGN_OR_RETURN(e21::PageLayout p, e21::DecodePageLayout(B({18, 4, 40, 1, 40, 3})));
    return std::get<e21::AllNullLayout>(p.layout);
  }());
  EXPECT_EQ(unpacked_layers.layers, (std::vector<int32_t>{1, 3}));
}

e21::CompressiveEncoding FlatCe(uint64_t bits) {
  e21::CompressiveEncoding ce;
  ce.compression = e21::Flat{bits, std::nullopt};
  return ce;
}

TEST(CompressiveEncodingTest, RoundTripsEveryMemberAndLayout) {
  std::vector<e21::CompressiveEncoding> cases;
  auto add = [&](auto member) {
    e21::CompressiveEncoding ce;
    ce.compression = std::move(member);
    cases.push_back(std::move(ce));
  };
  add(e21::Flat{32, e21::BufferCompression{e21::kCompressionAlgorithmLz4, 1}});
  add(e21::Variable{FlatCe(32), e21::BufferCompression{2, std::nullopt}});
  add(e21::Constant{std::string()});
  add(e21::Constant{std::nullopt});
  add(e21::OutOfLineBitpacking{64, FlatCe(11)});
  add(e21::InlineBitpacking{16, e21::BufferCompression{}});
  add(e21::Fsst{std::string(2312, 'x'), FlatCe(8)});
  add(e21::Dictionary{FlatCe(8), FlatCe(64), 200});
  add(e21::Rle{FlatCe(32), FlatCe(8)});
  add(e21::ByteStreamSplit{FlatCe(64)});
  add(e21::General{e21::BufferCompression{2, 0}, FlatCe(16)});
  add(e21::FixedSizeList{3, FlatCe(32), true});
  add(e21::PackedStruct{{32, 64, 8}, FlatCe(104)});
  add(e21::VariablePackedStruct{{e21::FieldEncoding{FlatCe(32), e21::BitsPerValue{32}},
                                 e21::FieldEncoding{FlatCe(8), e21::BitsPerLength{0}}}});
  for (const e21::CompressiveEncoding& ce : cases) {
    const std::string bytes = e21::Encode(ce);
    EXPECT_EQ(e21::EncodedLen(ce), bytes.size());
    ASSERT_OK_AND_ASSIGN(e21::CompressiveEncoding back, e21::DecodeCompressiveEncoding(bytes));
    EXPECT_EQ(back, ce) << e21::CompressionMemberName(ce);
  }
  EXPECT_EQ(e21::CompressionMemberName(cases[10]), "General");
  EXPECT_EQ(e21::CompressionAlgorithmName(2), "CompressionAlgorithmZstd");
  EXPECT_EQ(e21::CompressionAlgorithmName(7), "7");

  e21::MiniBlockLayout mb{FlatCe(1), FlatCe(2), cases[4], cases[7], 12, {3, 4}, 2, 1, 1000, true};
  e21::FullZipLayout fz{1, 2, e21::FullZipBitsPerOffset{64}, 10, 9, cases[1], {5, 6}};
  e21::PageLayout inner;
  inner.layout = fz;
  std::vector<e21::PageLayout> layouts(4);
  layouts[0].layout = mb;
  layouts[1].layout = e21::AllNullLayout{{1, 2}};
  layouts[2].layout = fz;
  layouts[3].layout = e21::BlobLayout{inner, {1}};
  for (const e21::PageLayout& p : layouts) {
    const std::string bytes = e21::Encode(p);
    ASSERT_OK_AND_ASSIGN(e21::PageLayout back, e21::DecodePageLayout(bytes));
    EXPECT_EQ(back, p);
    testing::WriteFuzzSeed("format_fuzz", StrCat("page_", p.layout.index()), bytes);
  }
  Result<e21::PageLayout> bad = e21::DecodePageLayout(B({0x0a, 3, 0x1a, 1, 0x5a}));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.status().ToString().find("MiniBlockLayout.value_compression: PageLayout.layout: "),
            std::string::npos)
      << bad.status().ToString();
}

TEST(EnvelopeTest, PacksAndChecksTypeUrls) {
  e20::Encoding none;
  none.location = e20::Empty{};
  EXPECT_EQ(e20::Encode(none), B({26, 0}));
  EXPECT_EQ(e20::Encode(e20::Encoding{}), "");
  // The data-file writer stores an Encoding as a field of its column metadata.
  std::string column_metadata;
  protobuf::WireWriter w(&column_metadata);
  e20::WriteField(w, 1, none);
  EXPECT_EQ(column_metadata, B({0x0a, 2, 26, 0}));

  e20::Encoding deferred;
  deferred.location = e20::DeferredEncoding{300, 7};
  EXPECT_EQ(e20::Encode(deferred), B({0x0a, 5, 0x08, 0xac, 0x02, 0x10, 7}));

  e20::Encoding packed = e20::PackDirect(e21::PageLayout{});
  const std::string& any_bytes = std::get<e20::DirectEncoding>(packed.location).encoding;
  ASSERT_OK_AND_ASSIGN(e20::Any any, e20::DecodeAny(any_bytes));
  EXPECT_EQ(any.type_url, "/quarn.encodings21.PageLayout");
  EXPECT_EQ(any.value, "");
  ASSERT_OK_AND_ASSIGN(e21::PageLayout layout, e20::UnpackPageLayout(any_bytes));
  EXPECT_EQ(layout, e21::PageLayout{});
  ASSERT_OK_AND_ASSIGN(e20::Encoding round, e20::DecodeEncoding(e20::Encode(packed)));
  EXPECT_EQ(round, packed);

  e20::ColumnEncoding column;
  column.column_encoding = e20::Empty{};
  const std::string col_any =
      std::get<e20::DirectEncoding>(e20::PackDirect(column).location).encoding;
  Result<e21::PageLayout> wrong = e20::UnpackPageLayout(col_any);
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(
      wrong.status().ToString().find(
          "unexpected type URL.type_url: expected type URL: \"/quarn.encodings21.PageLayout\" "
          "(got: \"/quarn.encodings.ColumnEncoding\")"),
      std::string::npos)
      << wrong.status().ToString();
  ASSERT_OK_AND_ASSIGN(e20::ColumnEncoding col_back, e20::UnpackColumnEncoding(col_any));
  EXPECT_EQ(col_back, column);
  testing::WriteFuzzSeed("format_fuzz", "any_column", col_any);

  struct UrlCase {
    std::string url;
    bool ok;
  } urls[] = {{"x/quarn.encodings.ArrayEncoding", true},
              {"type.example/quarn.encodings.ArrayEncoding", true},
              {"quarn.encodings.ArrayEncoding", false},
              {"/.quarn.encodings.ArrayEncoding", false},
              {"/quarn.encodings.ArrayEncodingX", false}};
  for (const UrlCase& c : urls) {
    const std::string bytes = e20::Encode(e20::Any{c.url, e20::Encode(FlatAe(8))});
    EXPECT_EQ(e20::UnpackArrayEncoding(bytes).ok(), c.ok) << c.url;
  }
}

}  // namespace
}  // namespace vantri::quarn
