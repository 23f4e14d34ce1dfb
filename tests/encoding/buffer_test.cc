#include "engine/encoding/buffer.h"

#include <cstring>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/io/bytes.h"
#include "tests/encoding/block_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using testing_util::Bytes;

TEST(QuarnBufferTest, FromVecTakesOverWithoutCopy) {
  std::vector<uint32_t> v = {1, 2, 3};
  const uint32_t* before = v.data();
  QuarnBuffer b = QuarnBuffer::FromVec(std::move(v));
  EXPECT_EQ(b.size(), 12u);
  EXPECT_EQ(reinterpret_cast<const uint32_t*>(b.data()), before);
  QuarnBuffer copy = b;
  EXPECT_TRUE(copy.SameMemory(b));
}

TEST(QuarnBufferTest, EnsureAlignedCopiesOnlyMisalignedPowersOfTwo) {
  std::shared_ptr<arrow::Buffer> base = arrow::Buffer::Allocate(64);
  const uint8_t* start = base->data() + 4;  // 8k + 4
  struct Case {
    uint64_t alignment;
    bool copies;
  } cases[] = {{1, false}, {2, false}, {3, false}, {4, false}, {6, false}, {8, true}, {16, true}};
  for (const Case& c : cases) {
    QuarnBuffer b = QuarnBuffer::EnsureAligned(base, start, 16, c.alignment);
    EXPECT_EQ(b.data() != start, c.copies) << c.alignment;
    EXPECT_EQ(b.size(), 16u);
    if (c.copies) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % c.alignment, 0u);
    }
  }
}

TEST(QuarnBufferTest, EnsureAlignedKeepsIoBytesAlive) {
  QuarnBuffer b;
  {
    ByteBuffer io = ByteBuffer::FromString(std::string(100, 'x'));
    b = QuarnBuffer::EnsureAligned(io, 1);
    EXPECT_EQ(b.data(), io.data());
  }
  EXPECT_EQ(b.view(), std::string(100, 'x'));
}

TEST(QuarnBufferTest, SliceAndConcatenate) {
  QuarnBuffer b = QuarnBuffer::CopyOf("abcdef");
  EXPECT_EQ(b.Slice(2, 3).view(), "cde");
  EXPECT_EQ(b.Slice(2, 3).data(), b.data() + 2);
  EXPECT_TRUE(b.Slice(6, 0).empty());

  std::vector<QuarnBuffer> parts = {QuarnBuffer::CopyOf("ab"), QuarnBuffer::CopyOf(""),
                                    QuarnBuffer::CopyOf("cd")};
  EXPECT_EQ(QuarnBuffer::Concatenate(parts).view(), "abcd");
  QuarnBuffer one = QuarnBuffer::Concatenate(std::span(&b, 1));
  EXPECT_EQ(one.view(), b.view());
  EXPECT_NE(one.data(), b.data());
  EXPECT_TRUE(QuarnBuffer::ConcatenateOwned({b}).SameMemory(b));
  EXPECT_TRUE(QuarnBuffer::ConcatenateOwned({}).empty());
  EXPECT_EQ(QuarnBuffer::ConcatenateOwned(std::move(parts)).view(), "abcd");
}

TEST(QuarnBufferDeathTest, SliceBeyondEndStops) {
  QuarnBuffer b = QuarnBuffer::CopyOf("abcdef");
  EXPECT_DEATH((void)b.Slice(4, 3), "cannot exceed the existing length");
  EXPECT_DEATH((void)b.Slice(1, ~uint64_t{0}), "cannot exceed the existing length");
}

TEST(QuarnBufferTest, ZipIntoOneInterleaves) {
  std::vector<std::pair<QuarnBuffer, uint64_t>> in;
  in.emplace_back(QuarnBuffer::CopyOf(std::string("\x01\x02\x03", 3)), 8);
  in.emplace_back(QuarnBuffer::CopyOf(std::string("\x0a\x0b\x14\x15\x1e\x1f", 6)), 16);
  ASSERT_OK_AND_ASSIGN(QuarnBuffer out, QuarnBuffer::ZipIntoOne(std::move(in), 3));
  EXPECT_EQ(out.view(), std::string("\x01\x0a\x0b\x02\x14\x15\x03\x1e\x1f", 9));

  ASSERT_OK_AND_ASSIGN(QuarnBuffer empty, QuarnBuffer::ZipIntoOne({}, 5));
  EXPECT_TRUE(empty.empty());

  std::vector<std::pair<QuarnBuffer, uint64_t>> bad;
  bad.emplace_back(QuarnBuffer(), 12);
  Result<QuarnBuffer> r = QuarnBuffer::ZipIntoOne(std::move(bad), 0);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().Is(ErrorKind::kInvalidInput));
  EXPECT_NE(r.status().ToString().find("received a buffer with 12 bits per value"),
            std::string::npos);
}

TEST(QuarnBufferTest, TypedSliceAlignsOnlyWhenNeeded) {
  std::string bytes = Bytes<uint32_t>({7, 8, 9});
  QuarnBuffer aligned = QuarnBuffer::CopyOf(bytes);
  TypedValues<uint32_t> v = aligned.BorrowToTypedSlice<uint32_t>();
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(v.data()), aligned.data());
  EXPECT_EQ(v[2], 9u);

  QuarnBuffer odd = QuarnBuffer::CopyOf("x" + bytes).Slice(1, 12);
  TypedValues<uint32_t> w = odd.TypedView<uint32_t>();
  EXPECT_NE(reinterpret_cast<const uint8_t*>(w.data()), odd.data());
  EXPECT_EQ(std::vector<uint32_t>(w.begin(), w.end()), (std::vector<uint32_t>{7, 8, 9}));
  EXPECT_EQ(QuarnBuffer().BorrowToTypedSlice<uint32_t>().size(), 0u);
  EXPECT_EQ(QuarnBuffer::ZerosU32(0).size(), 0u);
  EXPECT_EQ(QuarnBuffer::ZerosU32(3).view(), std::string(12, '\0'));
}

TEST(QuarnBufferDeathTest, TypedSliceOfUnevenLengthStops) {
  QuarnBuffer b = QuarnBuffer::CopyOf(std::string(10, 'x'));
  EXPECT_DEATH((void)b.BorrowToTypedSlice<uint32_t>(),
               "borrow_to_typed_slice to data type of size 4 but we have 10 bytes");
}

}  // namespace
}  // namespace vantri::quarn
