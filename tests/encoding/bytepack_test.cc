#include "engine/encoding/bytepack.h"

#include <tuple>
#include <vector>

#include "engine/core/error.h"
#include "engine/encoding/accumulation.h"
#include "engine/encoding/version.h"
#include "lib/base/strings.h"
#include "tests/encoding/block_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using testing_util::Bytes;
using testing_util::I32;

TEST(BytePackTest, WidthFollowsLargestValue) {
  struct Case {
    uint64_t max;
    uint64_t width;
  } cases[] = {{0, 0}, {255, 1}, {256, 2}, {65535, 2}, {65536, 4}, {4294967296ull, 8}};
  for (const Case& c : cases) {
    EXPECT_EQ(BytePackedWriter(4, c.max).width(), c.width) << c.max;
  }
  BytePackedWriter zero(3, 0);
  zero.Append(0);
  EXPECT_TRUE(std::move(zero).Finish().empty());
}

TEST(BytePackTest, RoundTripsAtEveryWidth) {
  BytePackedWriter w(2, 258);
  w.Append(1);
  w.Append(258);
  QuarnBuffer bytes = std::move(w).Finish();
  EXPECT_EQ(bytes.view(), std::string("\x01\x00\x02\x01", 4));
  ASSERT_OK_AND_ASSIGN(BytePackedReader r, BytePackedReader::Make(bytes, 2));
  EXPECT_EQ(r.Next(), 1u);
  EXPECT_EQ(r.Next(), 258u);
  EXPECT_EQ(r.Next(), std::nullopt);

  for (uint64_t max : {200ull, 60000ull, 4000000000ull, 1ull << 40}) {
    BytePackedWriter writer(5, max);
    std::vector<uint64_t> values = {0, max / 3, max / 2, 1, max};
    for (uint64_t v : values) writer.Append(v);
    const uint64_t width = writer.width();
    QuarnBuffer out = std::move(writer).Finish();
    ASSERT_OK_AND_ASSIGN(BytePackedReader reader, BytePackedReader::Make(out, width));
    std::vector<uint64_t> back;
    while (auto v = reader.Next()) back.push_back(*v);
    EXPECT_EQ(back, values);
  }
  Result<BytePackedReader> bad = BytePackedReader::Make(QuarnBuffer(), 3);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.status().Is(ErrorKind::kInvalidInput));
  EXPECT_NE(bad.status().ToString().find("Invalid size"), std::string::npos);
}

TEST(BytePackTest, Ranges) {
  QuarnBuffer b = QuarnBuffer::CopyOf(Bytes<uint32_t>({10, 20, 20, 35}));
  ASSERT_OK_AND_ASSIGN(auto ranges, BytePackedRanges(b, 4, 1000));
  EXPECT_EQ(ranges, (std::vector<std::pair<uint64_t, uint64_t>>{{1010, 1020}, {1020, 1035}}));
}

// Stored bytes that end in a partial value, or ranges without an end, are
// refused as invalid input by every entry point.
TEST(BytePackTest, RefusesBytesThatAreNotWholeValues) {
  struct Case {
    std::string bytes;
    uint64_t width;
    const char* message;
  } cases[] = {
      {"\x01\x02\x03", 2, "byte-packed sequence of 3 bytes ends in a partial 2-byte value"},
      {"\x01\x02\x03\x04\x05", 4, "ends in a partial 4-byte value"},
      {std::string(9, '\x07'), 8, "ends in a partial 8-byte value"},
      {"\x01\x02\x03", 5, "Invalid size"},
  };
  for (const Case& c : cases) {
    const QuarnBuffer bytes = QuarnBuffer::CopyOf(c.bytes);
    for (const Status& status : {BytePackedReader::Make(bytes, c.width).status(),
                                 BytePackedReader::Make(bytes.bytes(), c.width).status(),
                                 BytePackedRanges(bytes, c.width, 0).status()}) {
      EXPECT_TRUE(status.Is(ErrorKind::kInvalidInput))
          << c.bytes.size() << " " << status.ToString();
      EXPECT_NE(status.ToString().find(c.message), std::string::npos) << status.ToString();
    }
  }
  Result<std::vector<std::pair<uint64_t, uint64_t>>> odd =
      BytePackedRanges(QuarnBuffer::CopyOf("\x01\x02\x03"), 1, 0);
  EXPECT_TRUE(odd.status().Is(ErrorKind::kInvalidInput));
  EXPECT_NE(odd.status().ToString().find("odd number (3) of bounds"), std::string::npos);
}

TEST(AccumulationQueueTest, HandsOverPastBudget) {
  arrow::ArrayPtr a = I32({1, 2, 3});
  const uint64_t size = static_cast<uint64_t>(a->MemorySize()) + sizeof(arrow::Array);

  AccumulationQueue eager(0, 1, true);
  auto h = eager.Insert(a, 7, 3);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->arrays.size(), 1u);
  EXPECT_EQ(h->arrays[0], a);
  EXPECT_EQ(h->first_row_number, 7u);

  AccumulationQueue q(size + size / 2, 1, false);
  EXPECT_FALSE(q.Insert(a, 10, 3).has_value());
  auto both = q.Insert(a, 13, 3);
  ASSERT_TRUE(both.has_value());
  ASSERT_EQ(both->arrays.size(), 2u);
  EXPECT_NE(both->arrays[0], a);  // buffered as a deep copy
  EXPECT_TRUE(arrow::ArraysEqual(*both->arrays[0], *a));
  EXPECT_EQ(both->arrays[1], a);  // the array that fills the page goes over itself
  EXPECT_EQ(both->first_row_number, 10u);
  EXPECT_EQ(both->num_rows, 6u);

  EXPECT_FALSE(q.Flush().has_value());

  // A buffered slice is compacted: its copy does not hold the parent's bytes.
  arrow::ArrayPtr big = testing_util::Ints<int32_t>(
      arrow::Int32(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
  AccumulationQueue slices(1 << 20, 2, false);
  EXPECT_FALSE(slices.Insert(big->Slice(18, 2), 0, 2).has_value());
  auto held = slices.Flush();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->arrays[0]->length(), 2);
  EXPECT_EQ(held->arrays[0]->buffer(1)->size(), 8);
  EXPECT_TRUE(arrow::ArraysEqual(*held->arrays[0], *big->Slice(18, 2)));
  EXPECT_FALSE(q.Insert(a, 20, 3).has_value());
  auto last = q.Flush();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->first_row_number, 20u);
  EXPECT_EQ(q.buffered_bytes(), 0u);
}

TEST(FileVersionTest, TextsNumbersAndOrder) {
  struct Case {
    const char* text;
    QuarnFileVersion version;
    const char* printed;
    std::pair<uint32_t, uint32_t> numbers;
    QuarnFileVersion read_back;
  } cases[] = {
      {"legacy", QuarnFileVersion::kLegacy, "0.1", {0, 2}, QuarnFileVersion::kLegacy},
      {"0.3", QuarnFileVersion::kV2_0, "2.0", {2, 0}, QuarnFileVersion::kV2_0},
      {"STABLE", QuarnFileVersion::kStable, "stable", {2, 0}, QuarnFileVersion::kV2_0},
      {"2.1", QuarnFileVersion::kV2_1, "2.1", {2, 1}, QuarnFileVersion::kV2_1},
      {"Next", QuarnFileVersion::kNext, "next", {2, 1}, QuarnFileVersion::kV2_1},
      {"2.2", QuarnFileVersion::kV2_2, "2.2", {2, 2}, QuarnFileVersion::kV2_2},
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(QuarnFileVersion v, FileVersionFromStr(c.text));
    EXPECT_EQ(v, c.version) << c.text;
    EXPECT_EQ(FileVersionText(v), c.printed);
    EXPECT_EQ(FileVersionResolveNumbers(v), c.numbers);
    ASSERT_OK_AND_ASSIGN(QuarnFileVersion back,
                         FileVersionTryFromMajorMinor(c.numbers.first, c.numbers.second));
    EXPECT_EQ(back, c.read_back);
  }
  for (auto [major, minor] : {std::pair{0u, 0u}, {0u, 1u}}) {
    ASSERT_OK_AND_ASSIGN(QuarnFileVersion v, FileVersionTryFromMajorMinor(major, minor));
    EXPECT_EQ(v, QuarnFileVersion::kLegacy);
  }
  for (const char* bad : {"2.3", "1.0", "", "2.1.0", " 2.1"}) {
    Result<QuarnFileVersion> r = FileVersionFromStr(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.status().Is(ErrorKind::kInvalidInput));
    EXPECT_NE(r.status().ToString().find(StrCat("Unknown Quarn storage version: ", bad)),
              std::string::npos);
  }
  for (auto [major, minor, text] :
       {std::tuple{1u, 0u, "1.0"}, {2u, 3u, "2.3"}, {0u, 4u, "0.4"}, {3u, 0u, "3.0"}}) {
    Result<QuarnFileVersion> r = FileVersionTryFromMajorMinor(major, minor);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.status().ToString().find(StrCat("Unknown Quarn storage version: ", text)),
              std::string::npos);
  }
  EXPECT_LT(QuarnFileVersion::kNext, QuarnFileVersion::kV2_2);
  EXPECT_LT(QuarnFileVersion::kStable, QuarnFileVersion::kV2_1);
  EXPECT_EQ(FileVersionOrDefault(std::nullopt), QuarnFileVersion::kV2_0);
  EXPECT_EQ(FileVersionResolvedText(QuarnFileVersion::kNext), "2.1");
}

}  // namespace
}  // namespace vantri::quarn
