#include "engine/core/json_binary.h"

#include <string>
#include <vector>

#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

// Hex text to bytes; blanks ignored.
std::string Hex(std::string_view hex) {
  std::string out;
  int nibble = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<char>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

TEST(BinaryJsonTest, EncodesTheDocumentedVectors) {
  struct Case {
    const char* text;
    const char* hex;
  };
  const std::vector<Case> cases = {
      {"0", "20000000 20000001 00"},
      {"-0", "20000000 20000001 00"},
      {"-1", "20000000 20000002 40ff"},
      {"-128", "20000000 20000002 4080"},
      {"-129", "20000000 20000003 40ff7f"},
      {"255", "20000000 20000002 50ff"},
      {"256", "20000000 20000003 500100"},
      {"65536", "20000000 20000005 5000010000"},
      {"18446744073709551615", "20000000 20000009 50ffffffffffffffff"},
      {"-9223372036854775808", "20000000 20000009 408000000000000000"},
      {"18446744073709551616", "20000000 20000009 6043f0000000000000"},
      {"1.0", "20000000 20000009 603ff0000000000000"},
      {"1e999", "20000000 20000001 20"},
      {"-1e999", "20000000 20000001 30"},
      {"null", "20000000 00000000"},
      {"true", "20000000 40000000"},
      {"false", "20000000 30000000"},
      {"\"ab\"", "20000000 10000002 6162"},
      {"{}", "40000000"},
      {"[]", "80000000"},
      {"[[]]", "80000001 50000004 80000000"},
      {"{\"b\": 1, \"a\": true}", "40000002 10000001 10000001 40000000 20000002 6162 5001"},
      {"[1, \"x\", null]", "80000003 20000002 10000001 00000000 5001 78"},
      {" {\"k\":{\"z\":[]}} ",
       "40000001 10000001 50000011 6b 40000001 10000001 50000004 7a 80000000"},
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(std::string bytes, EncodeJson(c.text));
    EXPECT_EQ(bytes, Hex(c.hex)) << c.text;
    vantri::testing::WriteFuzzSeed("json_binary_fuzz", "doc" + std::to_string(&c - cases.data()),
                                   bytes);
  }
}

TEST(BinaryJsonTest, ReadsBackAsCompactText) {
  struct Case {
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"{ \"b\" : [1, -2, 3.5], \"a\": {\"y\": null, \"x\": false} }",
       "{\"a\":{\"x\":false,\"y\":null},\"b\":[1,-2,3.5]}"},
      {"1.0", "1.0"},
      {"-0.0", "-0.0"},
      {"0.0", "0.0"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e+16"},
      {"123.456", "123.456"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"1.5e300", "1.5e+300"},
      {"-2.5e-7", "-2.5e-7"},
      {"1e999", "null"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"\"line\\nquote\\\" tab\\t \\u0001 \\u00e9 \\ud83d\\ude00\"",
       "\"line\\nquote\\\" tab\\t \\u0001 \xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\"\\/\\b\\f\\r\"", "\"/\\b\\f\\r\""},
      {"\"\x7f\"", "\"\x7f\""},
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(std::string bytes, EncodeJson(c.in));
    EXPECT_EQ(BinaryJsonToText(bytes), c.out) << c.in;
  }
  // Bytes not in the binary form read back as their own text.
  EXPECT_EQ(BinaryJsonToText(""), "null");
  EXPECT_EQ(BinaryJsonToText("hello"), "hello");
  EXPECT_EQ(BinaryJsonToText("a\xff"
                             "b"),
            "a\xef\xbf\xbd"
            "b");
  // A document with a trailing byte, a truncated one, or a bad entry kind.
  ASSERT_OK_AND_ASSIGN(std::string arr, EncodeJson("[1,2]"));
  for (size_t n = 1; n < arr.size(); ++n) {
    const std::string cut = arr.substr(0, n);
    EXPECT_NE(BinaryJsonToText(cut), "[1,2]");
  }
  EXPECT_NE(BinaryJsonToText(arr + "x"), "[1,2]");
  EXPECT_EQ(BinaryJsonToText(Hex("20000000 60000000")), Hex("20000000 60000000"));
}

TEST(BinaryJsonTest, RefusesMalformedText) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value, pos 0"},
      {"[1,]", "expected value, pos 3"},
      {"[1 2]", "expected `,` or `]`, pos 3"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`, pos 7"},
      {"{1:2}", "key must be a string, pos 1"},
      {"{\"a\" 1}", "expected `:`, pos 5"},
      {"trux", "expected ident, pos 3"},
      {"tru", "EOF while parsing a value, pos 3"},
      {"1 2", "trailing characters, pos 2"},
      {"-", "EOF while parsing a value, pos 1"},
      {"1.", "invalid number, pos 2"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string, pos 2"},
      {"\"\\x\"", "invalid escaped '78', pos 2"},
      {"\"\\u12G4\"", "invalid hex '47', pos 5"},
      {"\"\\u12", "unexpected end of hex escape, pos 5"},
      {"\"\\uD800\"", "lone leading surrogate in hex escape 'D800', pos 7"},
      {"\"\\uDC00\"", "invalid surrogate in hex escape 'DC00', pos 7"},
      {"\"\xff\"", "invalid string, pos 1"},
      {"{\"a\":1,\"a\":2}", "duplicate object attribute \"a\", pos 7"},
      {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded, pos 128"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = EncodeJson(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_TRUE(r.status().Is(BaseCode::kInvalidArgument));
    EXPECT_EQ(r.status().message(), c.message) << c.text;
  }
  ASSERT_OK(EncodeJson(std::string(128, '[') + std::string(128, ']')));
}

}  // namespace
}  // namespace vantri::quarn
