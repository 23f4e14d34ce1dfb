#include <cstring>
#include <string>

#include "engine/table/vector_messages.h"
#include "lib/protobuf/decode_error.h"
#include "tests/testing/testing.h"

namespace vantri::quarn::pb {
namespace {

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST(TensorCodecTest, DecodeTable) {
  std::string data24(24, '\x07');
  struct Case {
    const char* name;
    std::string bytes;
    Tensor want;
    const char* error;  // null: decodes to `want`
  } cases[] = {
      {"empty", "", Tensor{}, nullptr},
      {"float32 [2, 3]", Bytes({0x08, 0x02, 0x12, 0x02, 0x02, 0x03, 0x1A, 0x18}) + data24,
       Tensor{2, {2, 3}, std::vector<uint8_t>(24, 7)}, nullptr},
      {"packed then unpacked shape", Bytes({0x12, 0x01, 0x04, 0x10, 0x07}), Tensor{0, {4, 7}, {}},
       nullptr},
      {"second data and data_type win",
       Bytes({0x08, 0x01, 0x08, 0x09, 0x1A, 0x01, 0x05, 0x1A, 0x01, 0x06}), Tensor{9, {}, {6}},
       nullptr},
      {"unknown fields and groups skipped", Bytes({0x20, 0x01, 0x2B, 0x08, 0x01, 0x2C, 0x08, 0x03}),
       Tensor{3, {}, {}}, nullptr},
      {"shape run crossing its end", Bytes({0x12, 0x01, 0x80, 0x01, 0x08, 0x01}), Tensor{},
       "failed to decode Protobuf message: Tensor.shape: delimited length exceeded"},
      {"data as a varint", Bytes({0x18, 0x01}), Tensor{},
       "failed to decode Protobuf message: Tensor.data: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {"data longer than the input", Bytes({0x1A, 0x05, 0x01}), Tensor{},
       "failed to decode Protobuf message: Tensor.data: buffer underflow"},
      {"tag 0", Bytes({0x00}), Tensor{}, "failed to decode Protobuf message: invalid tag value: 0"},
      {"wire type 7", Bytes({0x0F}), Tensor{},
       "failed to decode Protobuf message: invalid wire type value: 7"},
      {"end group without start", Bytes({0x24}), Tensor{},
       "failed to decode Protobuf message: unexpected end group tag"},
      {"truncated varint", Bytes({0x08, 0x80}), Tensor{},
       "failed to decode Protobuf message: Tensor.data_type: invalid varint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Tensor> got = DecodeTensor(c.bytes);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().ToString(), c.error);
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
    testing::WriteFuzzSeed("vector_messages_fuzz", c.name, c.bytes);
  }
}

TEST(TensorCodecTest, EncodeTableAndCapacity) {
  Tensor t{2, {2, 3}, std::vector<uint8_t>(24, 7)};
  std::string out;
  ASSERT_OK(EncodeTensor(t, &out));
  EXPECT_EQ(out, Bytes({0x08, 0x02, 0x12, 0x02, 0x02, 0x03, 0x1A, 0x18}) + std::string(24, '\x07'));
  EXPECT_EQ(out.size(), 32u);
  EXPECT_EQ(TensorEncodedLength(t), 32u);
  std::string empty;
  ASSERT_OK(EncodeTensor(Tensor{}, &empty));
  EXPECT_TRUE(empty.empty());
  std::string negative;
  ASSERT_OK(EncodeTensor(Tensor{-1, {}, {}}, &negative));
  EXPECT_EQ(negative.size(), 11u);  // a negative code takes ten bytes
  std::string small = "abc";
  Status full = EncodeTensorWithLimit(t, &small, 10);
  EXPECT_EQ(full.message(),
            "failed to encode Protobuf message; insufficient buffer capacity (required: 32, "
            "remaining: 7)");
  EXPECT_EQ(small, "abc");
  // Round trip, a code without a name included.
  Tensor odd{9, {1, 2}, {1, 2}};
  std::string bytes;
  ASSERT_OK(EncodeTensor(odd, &bytes));
  ASSERT_OK_AND_ASSIGN(Tensor back, DecodeTensor(bytes));
  EXPECT_EQ(back, odd);
}

TEST(VectorIndexMessagesTest, RoundTripsAndPresence) {
  Ivf ivf;
  ivf.offsets = {0, 2};
  ivf.lengths = {2, 5};
  ivf.loss = 0.0;
  ivf.centroids_tensor = Tensor{2, {2, 1}, {0, 0, 128, 63, 0, 0, 0, 64}};
  std::string bytes = EncodeIvf(ivf);
  EXPECT_EQ(bytes.size(), IvfEncodedLength(ivf));
  ASSERT_OK_AND_ASSIGN(Ivf back, DecodeIvf(bytes));
  EXPECT_EQ(back, ivf);
  EXPECT_TRUE(EncodeIvf(Ivf{}).empty());
  // Unpacked single floats decode to the same list.
  ASSERT_OK_AND_ASSIGN(Ivf floats, DecodeIvf(Bytes({0x0D, 0, 0, 128, 63, 0x0D, 0, 0, 0, 64})));
  EXPECT_EQ(floats.centroids, (std::vector<float>{1, 2}));

  Index index;
  index.name = "idx";
  index.columns = {"vec"};
  index.dataset_version = 3;
  VectorIndex vi;
  vi.spec_version = 1;
  vi.dimension = 8;
  vi.metric_type = 2;
  vi.stages.push_back(VectorIndexStage{});
  vi.stages.push_back(VectorIndexStage{EmptyStage{}});
  vi.stages.push_back(VectorIndexStage{ivf});
  vi.stages.push_back(VectorIndexStage{Pq{8, 4, 8, {1.5f}, std::nullopt}});
  vi.stages.push_back(VectorIndexStage{Transform{10, {8, 8}, 0}});
  vi.stages.push_back(VectorIndexStage{DiskAnn{1, "graph", 16, -0.0f, 40, {7}}});
  index.vector_index = vi;
  std::string encoded;
  EncodeIndex(index, &encoded);
  ASSERT_OK_AND_ASSIGN(Index decoded, DecodeIndex(encoded));
  // -0.0 alpha is not written and reads back as +0.0.
  std::get<DiskAnn>(index.vector_index->stages[5].stage).alpha = 0.0f;
  EXPECT_EQ(decoded, index);
  testing::WriteFuzzSeed("vector_messages_fuzz", "index", encoded);
  // A stage whose only field is unknown decodes as a stage without member.
  ASSERT_OK_AND_ASSIGN(Index unknown, DecodeIndex(Bytes({0x2A, 0x04, 0x1A, 0x02, 0x30, 0x01})));
  ASSERT_TRUE(unknown.vector_index.has_value());
  EXPECT_EQ(unknown.vector_index->stages.size(), 1u);
  EXPECT_EQ(unknown.vector_index->stages[0].stage.index(), 0u);
}

TEST(VectorIndexMessagesTest, JsonIndexDetails) {
  ASSERT_OK_AND_ASSIGN(JsonIndexDetails plain, DecodeJsonIndexDetails(Bytes({0x0A, 0x01, 'a'})));
  EXPECT_EQ(plain.path, "a");
  EXPECT_FALSE(plain.target_details.has_value());
  ASSERT_OK_AND_ASSIGN(JsonIndexDetails empty_any, DecodeJsonIndexDetails(Bytes({0x12, 0x00})));
  EXPECT_TRUE(empty_any.target_details.has_value());
  Result<JsonIndexDetails> bad = DecodeJsonIndexDetails(Bytes({0x12, 0x03, 0x0A, 0x01, 0xFF}));
  EXPECT_EQ(bad.status().ToString(),
            "failed to decode Protobuf message: Any.type_url: JsonIndexDetails.target_details: "
            "invalid string value: data is not UTF-8 encoded");
  JsonIndexDetails details{"$.a", Any{"/quarn.index.pb.BTreeIndexDetails", "x"}};
  std::string bytes;
  EncodeJsonIndexDetails(details, &bytes);
  ASSERT_OK_AND_ASSIGN(JsonIndexDetails back, DecodeJsonIndexDetails(bytes));
  EXPECT_EQ(back, details);
}

TEST(TransformTypeTextTest, Table) {
  using R = IntegerTextFormat::Radix;
  struct Case {
    int32_t value;
    IntegerTextFormat format;
    const char* want;
  } cases[] = {
      {0, {}, "Opq"},
      {0, {R::kLowerHex}, "Opq"},
      {7, {}, "7"},
      {-1, {}, "-1"},
      {-1, {R::kLowerHex}, "ffffffff"},
      {255, {R::kUpperHex}, "FF"},
      {7, {R::kDecimal, 3, '0'}, "007"},
      {7, {R::kDecimal, 3, '*', IntegerTextFormat::Align::kLeft}, "7**"},
  };
  for (const Case& c : cases) EXPECT_EQ(TransformTypeText(c.value, c.format), c.want);
  EXPECT_EQ(ToDebugString(Transform{5, {2}, 0}),
            "Transform { position: 5, shape: [2], type: Opq }");
}

}  // namespace
}  // namespace vantri::quarn::pb
