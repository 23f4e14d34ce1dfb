#include "engine/table/row_id_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "engine/core/error.h"
#include "engine/table/row_version_meta.h"
#include "lib/protobuf/decode_error.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using Seg = U64Segment;
using Enc = EncodedU64Array;

std::string Hex(std::string_view bytes) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

TEST(RowIdCodecTest, KnownBytes) {
  struct Case {
    const char* name;
    RowIdSequence sequence;
    const char* hex;
  };
  const std::vector<Case> cases = {
      {"empty", RowIdSequence{}, ""},
      {"range", RowIdSequence{{Seg::Range{0, 100}}}, "0A 04 0A 02 10 64"},
      {"empty_range", RowIdSequence{{Seg::Range{0, 0}}}, "0A 02 0A 00"},
      {"sorted_u16", RowIdSequence{{Seg::SortedArray{Enc(Enc::U16Array{0, {0, 1000}})}}},
       "0A 0A 22 08 0A 06 12 04 00 00 E8 03"},
      {"bitmap", RowIdSequence{{Seg::RangeWithBitmap{0, 3, SegmentBitmap({0x05}, 3)}}},
       "0A 07 1A 05 10 03 1A 01 05"},
  };
  for (const Case& c : cases) {
    const std::string bytes = WriteRowIdSequence(c.sequence);
    EXPECT_EQ(Hex(bytes), c.hex) << c.name;
    testing::WriteFuzzSeed("row_id_sequence_fuzz", c.name, bytes);
    ASSERT_OK_AND_ASSIGN(RowIdSequence back, ReadRowIdSequence(bytes));
    EXPECT_EQ(back, c.sequence) << c.name;
  }
  ASSERT_OK_AND_ASSIGN(
      RowIdSequence bitmap,
      ReadRowIdSequence(Bytes({0x0A, 0x07, 0x1A, 0x05, 0x10, 0x03, 0x1A, 0x01, 0x05})));
  EXPECT_EQ(std::get<Seg::RangeWithBitmap>(bitmap.segments[0].rep()).bitmap.bit_len(), 3u);
}

// Every form and array width survives a round trip.
TEST(RowIdCodecTest, RoundTripOfBuiltSequences) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 200; ++round) {
    RowIdSequence sequence;
    const int segments = static_cast<int>(rng() % 4);
    for (int s = 0; s < segments; ++s) {
      std::set<uint64_t> picked;
      const uint64_t base = rng() % (1ull << 50);
      const uint64_t spread = 1 + rng() % (s % 2 == 0 ? 100 : (1ull << 34));
      const size_t n = rng() % 40;
      for (size_t i = 0; i < n; ++i) picked.insert(base + rng() % spread);
      std::vector<uint64_t> values(picked.begin(), picked.end());
      if (rng() % 3 == 0) std::shuffle(values.begin(), values.end(), rng);
      sequence.segments.push_back(Seg::FromSlice(values));
    }
    const std::string bytes = WriteRowIdSequence(sequence);
    ASSERT_OK_AND_ASSIGN(RowIdSequence back, ReadRowIdSequence(bytes));
    ASSERT_EQ(back, sequence);
    if (round < 5)
      testing::WriteFuzzSeed("row_id_sequence_fuzz", "random_" + std::to_string(round), bytes);
  }
}

TEST(RowIdCodecTest, ConversionErrors) {
  struct Case {
    std::string bytes;
    const char* message;
  };
  const std::vector<Case> cases = {
      {Bytes({0x0A, 0x00}), "missing segment type"},
      {Bytes({0x0A, 0x02, 0x12, 0x00}), "missing hole"},
      {Bytes({0x0A, 0x02, 0x22, 0x00}), "missing array type"},
      {Bytes({0x0A, 0x07, 0x22, 0x05, 0x0A, 0x03, 0x12, 0x01, 0x00}),
       "Must have even number of bytes to store u16 array"},
      {Bytes({0x0A, 0x07, 0x2A, 0x05, 0x12, 0x03, 0x12, 0x01, 0x00}),
       "Must have even number of bytes to store u32 array"},
      {Bytes({0x0A, 0x07, 0x22, 0x05, 0x1A, 0x03, 0x12, 0x01, 0x00}),
       "Must have even number of bytes to store u64 array"},
  };
  for (const Case& c : cases) {
    auto result = ReadRowIdSequence(c.bytes);
    ASSERT_FALSE(result.ok()) << c.message;
    EXPECT_TRUE(result.status().Is(ErrorKind::kInvalidInput)) << result.status().ToString();
    EXPECT_NE(result.status().ToString().find(c.message), std::string::npos)
        << result.status().ToString();
  }
}

TEST(RowIdCodecTest, MalformedBytesAreIoErrorsAndUnknownFieldsSkipped) {
  // Truncated nested message.
  auto truncated = ReadRowIdSequence(Bytes({0x0A, 0x04, 0x0A, 0x02, 0x10}));
  ASSERT_FALSE(truncated.ok());
  EXPECT_TRUE(truncated.status().Is(ErrorKind::kIO));
  const Error* error = AsQuarnError(truncated.status());
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->source().As<protobuf::DecodeError>(), nullptr);
  EXPECT_NE(truncated.status().ToString().find("RowIdSequence.segments"), std::string::npos)
      << truncated.status().ToString();
  // Unknown fields at every level: top (field 9), segment (field 7), range (field 5).
  ASSERT_OK_AND_ASSIGN(RowIdSequence s,
                       ReadRowIdSequence(Bytes({0x48, 0x01, 0x0A, 0x08, 0x38, 0x02, 0x0A, 0x04,
                                                0x10, 0x64, 0x28, 0x07})));
  EXPECT_EQ(s, (RowIdSequence{{Seg::Range{0, 100}}}));
}

TEST(RowVersionCodecTest, KnownBytesAndErrors) {
  Fragment fragment;
  fragment.physical_rows = 1000;
  fragment.row_id_meta = SequenceMeta(WriteRowIdSequence(RowIdSequence{{Seg::Range{0, 1000}}}));
  ASSERT_OK_AND_ASSIGN(std::optional<SequenceMeta> meta, UniformVersionMeta(fragment, 7));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(Hex(std::get<std::string>(*meta)), "0A 09 0A 05 0A 03 10 E8 07 10 07");
  testing::WriteFuzzSeed("row_id_sequence_fuzz", "version_uniform", std::get<std::string>(*meta));

  RowDatasetVersionSequence zero;
  zero.runs.push_back({Seg::Range{0, 2}, 0});
  const std::string zero_bytes = WriteDatasetVersionSequence(zero);
  EXPECT_EQ(Hex(zero_bytes), "0A 06 0A 04 0A 02 10 02");
  ASSERT_OK_AND_ASSIGN(RowDatasetVersionSequence zero_back, ReadDatasetVersionSequence(zero_bytes));
  EXPECT_EQ(zero_back, zero);

  auto malformed = ReadDatasetVersionSequence(Bytes({0x0A, 0x05, 0x0A}));
  ASSERT_FALSE(malformed.ok());
  EXPECT_TRUE(malformed.status().Is(ErrorKind::kInternal));
  EXPECT_NE(malformed.status().message().find("Failed to decode RowDatasetVersionSequence: "),
            std::string::npos);
  auto no_span = ReadDatasetVersionSequence(Bytes({0x0A, 0x02, 0x10, 0x03}));
  ASSERT_FALSE(no_span.ok());
  EXPECT_EQ(no_span.status().message(), "Missing positions in RowDatasetVersionRun");
  auto bad_span = ReadDatasetVersionSequence(Bytes({0x0A, 0x04, 0x0A, 0x00, 0x10, 0x03}));
  ASSERT_FALSE(bad_span.ok());
  EXPECT_TRUE(bad_span.status().Is(ErrorKind::kInvalidInput));
  auto external = LoadVersionSequence(SequenceMeta(ExternalFile{"f", 0, 4}));
  ASSERT_FALSE(external.ok());
  EXPECT_NE(external.status().ToString().find("External file loading not yet implemented"),
            std::string::npos);
}

}  // namespace
}  // namespace vantri::quarn
