#include <cstdlib>
#include <string>
#include <vector>

#include "lib/base/env.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"
#include "tests/testing/testing.h"

namespace vantri {
namespace {

TEST(Utf8Test, Cases) {
  constexpr size_t kValid = std::string_view::npos;
  struct Case {
    std::string text;
    size_t first_invalid;
  };
  const std::vector<Case> cases = {
      {"", kValid},
      {"plain ascii text, longer than eight bytes", kValid},
      {"caf\xC3\xA9", kValid},           // U+00E9
      {"\xE2\x82\xAC", kValid},          // U+20AC
      {"\xF0\x9F\x98\x80", kValid},      // U+1F600
      {"\xF4\x8F\xBF\xBF", kValid},      // U+10FFFF, the largest
      {"\xEF\xBF\xBF", kValid},          // U+FFFF
      {"abcdefgh\x80", 8},               // lone continuation after a fast block
      {"\xC0\xAF", 0},                   // overlong '/'
      {"\xC1\xBF", 0},                   // overlong
      {"\xE0\x80\xAF", 0},               // overlong, three bytes
      {"\xF0\x8F\xBF\xBF", 0},           // overlong, four bytes
      {"\xED\xA0\x80", 0},               // surrogate U+D800
      {"\xED\xBF\xBF", 0},               // surrogate U+DFFF
      {"\xF4\x90\x80\x80", 0},           // U+110000
      {"\xF5\x80\x80\x80", 0},           // never-valid lead byte
      {"\xFF", 0},                       //
      {"ab\xE2\x82", 2},                 // truncated at the end
      {"ab\xC3", 2},                     //
      {"\xC3\x28", 0},                   // bad continuation
      {std::string("a\0b", 3), kValid},  // NUL is valid
      {"0123456789abcdef\xC3\xA9\xE2\x82\xAC"
       "0123456789\xF0\x9F",
       31},  // mixed
  };
  int seed = 0;
  for (const Case& c : cases) {
    testing::WriteFuzzSeed("utf8_fuzz", StrCat("case-", seed++), c.text);
    EXPECT_EQ(FindInvalidUtf8(c.text), c.first_invalid) << QuoteString(c.text);
    EXPECT_EQ(IsValidUtf8(c.text), c.first_invalid == kValid) << QuoteString(c.text);
  }
}

TEST(EnvTest, DistinguishesUnsetEmptyInvalidAndValue) {
  struct Case {
    const char* value;  // null: unset
    EnvLookup::State state;
  };
  const std::vector<Case> cases = {
      {nullptr, EnvLookup::State::kUnset},
      {"", EnvLookup::State::kEmpty},
      {"caf\xC3\xA9", EnvLookup::State::kValue},
      {"bad\xFF", EnvLookup::State::kInvalidUtf8},
  };
  const char* kName = "VANTRI_BASE_ENV_TEST";
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      ASSERT_EQ(unsetenv(kName), 0);
    } else {
      ASSERT_EQ(setenv(kName, c.value, 1), 0);
    }
    EnvLookup got = LookupEnv(kName);
    EXPECT_EQ(got.state, c.state) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(got.value, c.value ? c.value : "");
    EXPECT_EQ(got.has_value(), c.state == EnvLookup::State::kValue);
  }
  ASSERT_EQ(unsetenv(kName), 0);
}

}  // namespace
}  // namespace vantri

namespace vantri {
namespace {

TEST(LossyUtf8Test, ReplacesEachMaximalIllFormedSubsequenceOnce) {
  const std::string kR = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xFF", kR},
      {"\x80\x80", kR + kR},                    // stray continuation bytes
      {"\xC0\xAF", kR + kR},                    // overlong lead never starts a sequence
      {"\xE0\x80\xAF", kR + kR + kR},           // overlong 3-byte form
      {"\xED\xA0\x80", kR + kR + kR},           // surrogate
      {"\xF4\x90\x80\x80", kR + kR + kR + kR},  // above U+10FFFF
      {"\xF0\x9F\x98", kR},                     // truncated at the end: one unit
      {"\xF0\x9F\x98x", kR + "x"},              // truncated before ASCII
      {"\xE2\x82\xC3\xA9", kR + "\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(LossyUtf8(c.in), c.out) << QuoteString(c.in);
}

}  // namespace
}  // namespace vantri
