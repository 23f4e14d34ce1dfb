#include "engine/encoding/compression.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <random>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<uint8_t> Sample(size_t n, bool repetitive) {
  std::vector<uint8_t> out(n);
  std::mt19937 rng(7);
  for (size_t i = 0; i < n; ++i) {
    out[i] =
        repetitive ? static_cast<uint8_t>("quarn pages "[i % 12]) : static_cast<uint8_t>(rng());
  }
  return out;
}

std::string ErrorText(const Status& status) {
  const Error* e = AsQuarnError(status);
  return e == nullptr ? status.ToString() : e->Display();
}

// The error's display text contains `text` (the kind's prefix and the site vary).
bool HasMessage(const Status& status, std::string_view text) {
  return ErrorText(status).find(text) != std::string::npos;
}

TEST(CompressionTest, RoundTripsEveryScheme) {
  const std::vector<CompressionConfig> configs = {
      {CompressionScheme::kNone, std::nullopt},
      {CompressionScheme::kZstd, std::nullopt},
      {CompressionScheme::kZstd, 9},
      {CompressionScheme::kLz4, std::nullopt},
  };
  const std::vector<std::vector<uint8_t>> inputs = {
      {}, Bytes("x"), Sample(100000, true), Sample(5000, false)};
  for (const CompressionConfig& config : configs) {
    ASSERT_OK_AND_ASSIGN(auto compressor, MakeBufferCompressor(config));
    EXPECT_EQ(compressor->config().scheme, config.scheme);
    for (const auto& input : inputs) {
      SCOPED_TRACE(StrCat(CompressionSchemeText(config.scheme), " ", input.size()));
      // Both operations append: a prefix already in the output stays.
      std::vector<uint8_t> compressed = Bytes("AB");
      ASSERT_OK(compressor->Compress(input, &compressed));
      std::vector<uint8_t> restored = Bytes("CD");
      ASSERT_OK(compressor->Decompress(std::span(compressed).subspan(2), &restored));
      ASSERT_EQ(restored.size(), input.size() + 2);
      EXPECT_TRUE(std::equal(input.begin(), input.end(), restored.begin() + 2));
      if (config.scheme != CompressionScheme::kNone && !input.empty()) {
        // Seeds for the decompression fuzzer: a selector byte, then the block.
        std::string seed(1, config.scheme == CompressionScheme::kZstd ? '\x01' : '\x00');
        seed.append(compressed.begin() + 2, compressed.end());
        testing::WriteFuzzSeed(
            "compression_fuzz",
            StrFormat("{}_{}", CompressionSchemeText(config.scheme), input.size()), seed);
      }
      if (config.scheme != CompressionScheme::kNone && input.size() == 100000) {
        EXPECT_LT(compressed.size(), input.size() / 10);
      }
    }
  }
}

TEST(CompressionTest, LayoutsCarryTheirLengthPrefix) {
  const std::vector<uint8_t> input = Sample(1000, true);
  ASSERT_OK_AND_ASSIGN(auto zstd, MakeBufferCompressor({CompressionScheme::kZstd, std::nullopt}));
  std::vector<uint8_t> z;
  ASSERT_OK(zstd->Compress(input, &z));
  EXPECT_EQ(z[0] | (z[1] << 8), 1000);
  EXPECT_EQ(std::vector<uint8_t>(z.begin() + 2, z.begin() + 8), std::vector<uint8_t>(6, 0));
  EXPECT_EQ(ZSTD_getFrameContentSize(z.data() + 8, z.size() - 8), 1000u);

  ASSERT_OK_AND_ASSIGN(auto lz4, MakeBufferCompressor({CompressionScheme::kLz4, std::nullopt}));
  std::vector<uint8_t> l;
  ASSERT_OK(lz4->Compress(input, &l));
  EXPECT_EQ(l[0] | (l[1] << 8) | (l[2] << 16) | (l[3] << 24), 1000);
}

TEST(CompressionTest, ZstdReadsBareStreamsOfSeveralFrames) {
  const std::string a(300, 'a');
  const std::string b = "tail of the second frame";
  std::vector<uint8_t> stream;
  for (const std::string& part : {a, b}) {
    std::vector<uint8_t> frame(ZSTD_compressBound(part.size()));
    frame.resize(ZSTD_compress(frame.data(), frame.size(), part.data(), part.size(), 1));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  ASSERT_OK_AND_ASSIGN(auto zstd, MakeBufferCompressor({CompressionScheme::kZstd, std::nullopt}));
  std::vector<uint8_t> out;
  ASSERT_OK(zstd->Decompress(stream, &out));
  EXPECT_EQ(std::string(out.begin(), out.end()), a + b);

  std::vector<uint8_t> cut(stream.begin(), stream.end() - 3);
  out.clear();
  Status st = zstd->Decompress(cut, &out);
  ASSERT_TRUE(st.Is(ErrorKind::kIO));
  EXPECT_NE(ErrorText(st).find("incomplete frame"), std::string::npos);

  out.clear();
  ASSERT_OK(zstd->Decompress({}, &out));
  EXPECT_TRUE(out.empty());
}

TEST(CompressionTest, DamagedInputIsRefused) {
  ASSERT_OK_AND_ASSIGN(auto zstd, MakeBufferCompressor({CompressionScheme::kZstd, std::nullopt}));
  ASSERT_OK_AND_ASSIGN(auto lz4, MakeBufferCompressor({CompressionScheme::kLz4, std::nullopt}));
  const std::vector<uint8_t> input = Sample(2000, true);
  std::vector<uint8_t> z;
  ASSERT_OK(zstd->Compress(input, &z));
  std::vector<uint8_t> l;
  ASSERT_OK(lz4->Compress(input, &l));

  struct Case {
    const char* name;
    const BufferCompressor* codec;
    std::vector<uint8_t> bytes;
    ErrorKind kind;
    const char* text;
  };
  std::vector<uint8_t> z_big_prefix = z;
  z_big_prefix[7] = 0x7f;  // a length prefix far beyond the frame's own size
  std::vector<uint8_t> z_garbage = Bytes("\x10\x00\x00\x00\x00\x00\x00\x00garbage!");
  std::vector<uint8_t> l_negative = l;
  l_negative[3] = 0x80;
  std::vector<uint8_t> l_big = l;
  l_big[3] = 0x7f;
  std::vector<uint8_t> l_cut(l.begin(), l.begin() + 10);
  const std::vector<Case> cases = {
      {"zstd prefix", zstd.get(), z_big_prefix, ErrorKind::kIO, "length prefix"},
      {"zstd garbage", zstd.get(), z_garbage, ErrorKind::kIO, "zstd decompression error"},
      {"lz4 short", lz4.get(), Bytes("abc"), ErrorKind::kInternal, "LZ4 compressed data too short"},
      {"lz4 negative", lz4.get(), l_negative, ErrorKind::kInternal, "must not be negative"},
      {"lz4 too big", lz4.get(), l_big, ErrorKind::kInternal, "LZ4 decompression error"},
      {"lz4 cut", lz4.get(), l_cut, ErrorKind::kInternal, "Decompression failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out;
    Status st = c.codec->Decompress(c.bytes, &out);
    ASSERT_TRUE(st.Is(c.kind)) << st.ToString();
    EXPECT_NE(ErrorText(st).find(c.text), std::string::npos) << ErrorText(st);
  }
}

TEST(CompressionTest, SchemesAndAlgorithmNumbers) {
  EXPECT_EQ(*SchemeFromAlgorithm(1), CompressionScheme::kLz4);
  EXPECT_EQ(*SchemeFromAlgorithm(2), CompressionScheme::kZstd);
  EXPECT_TRUE(HasMessage(SchemeFromAlgorithm(0).status(),
                         "Unsupported compression scheme: CompressionAlgorithmUnspecified"));
  EXPECT_EQ(*SchemeToAlgorithm(CompressionScheme::kZstd), 2);
  EXPECT_EQ(*SchemeToAlgorithm(CompressionScheme::kLz4), 1);
  EXPECT_TRUE(HasMessage(SchemeToAlgorithm(CompressionScheme::kNone).status(),
                         "Unsupported compression scheme: None"));
  EXPECT_TRUE(HasMessage(SchemeToAlgorithm(CompressionScheme::kFsst).status(),
                         "Unsupported compression scheme: Fsst"));
  for (const char* text : {"none", "fsst", "zstd", "lz4"}) {
    ASSERT_OK_AND_ASSIGN(CompressionScheme s, ParseCompressionScheme(text));
    EXPECT_EQ(CompressionSchemeText(s), text);
  }
  EXPECT_TRUE(
      HasMessage(ParseCompressionScheme("gzip").status(), "Unknown compression scheme: gzip"));
  Status fsst = MakeBufferCompressor({CompressionScheme::kFsst, std::nullopt}).status();
  EXPECT_TRUE(fsst.Is(ErrorKind::kInvalidInput));
  EXPECT_TRUE(HasMessage(fsst, "fsst is not usable as a general buffer compressor"));
}

}  // namespace
}  // namespace vantri::quarn
