// The parameters of a full-text (inverted) index: how text becomes tokens and
// how the index is built, with their JSON text, JSON value and stored details
// forms.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/debug_format.h"
#include "lib/base/status.h"
#include "lib/json/json.h"

namespace vantri::quarn {

// The stemmer languages, in stored order.
enum class Language : uint8_t {
  kArabic = 0,
  kDanish = 1,
  kDutch = 2,
  kEnglish = 3,
  kFinnish = 4,
  kFrench = 5,
  kGerman = 6,
  kGreek = 7,
  kHungarian = 8,
  kItalian = 9,
  kNorwegian = 10,
  kPortuguese = 11,
  kRomanian = 12,
  kRussian = 13,
  kSpanish = 14,
  kSwedish = 15,
  kTamil = 16,
  kTurkish = 17,
};
inline constexpr int kLanguageCount = 18;

// "Arabic", "Danish", ...
const char* LanguageName(Language language);
// Exact, case-sensitive match of a name.
std::optional<Language> LanguageFromName(std::string_view name);
// The text form: the name, as `LanguageName` gives it.
Status FormatDebug(DebugFormatter& f, Language language);

struct InvertedIndexDetails;

struct InvertedIndexParams {
  // "text" or "json"; absent reads as "text".
  std::optional<std::string> quarn_tokenizer;
  std::string base_tokenizer = "simple";
  Language language = Language::kEnglish;
  bool with_position = false;
  // Tokens of this many bytes or more are dropped; absent: no limit.
  std::optional<uint64_t> max_token_length = 40;
  bool lower_case = true;
  bool stem = true;
  bool remove_stop_words = true;
  // Replaces the language's built-in stop words when present.
  std::optional<std::vector<std::string>> custom_stop_words;
  bool ascii_folding = true;
  uint32_t min_ngram_length = 3;
  uint32_t max_ngram_length = 3;
  bool prefix_only = false;
  // Build-time only: keep new partitions beside the old ones.
  bool skip_merge = false;

  bool operator==(const InvertedIndexParams&) const = default;

  // Reads the JSON text of an index request or of stored parameters: an
  // object (unknown keys skipped; `base_tokenizer` and `language` required) or
  // an array of the fourteen values in declaration order (at least nine). An
  // `Arrow` error with the reader's message and " at line {} column {}".
  static Result<InvertedIndexParams> FromJson(std::string_view text);
  // Compact JSON, the fourteen keys in declaration order.
  std::string ToJson() const;
  // The same content as an object value (absent values as null).
  json::Value ToJsonValue() const;
  // Back from the stored details: the defaults for what the details do not
  // keep. An `Arrow` error when the language text is not a quoted name.
  static Result<InvertedIndexParams> FromDetails(const InvertedIndexDetails& details);
};

// The fields of the stored details message of a full-text index.
struct InvertedIndexDetails {
  std::optional<std::string> base_tokenizer;  // field 1
  std::string language;                       // field 2: the name as JSON text
  bool with_position = false;                 // field 3
  std::optional<uint32_t> max_token_length;   // field 4
  bool lower_case = false;                    // field 5
  bool stem = false;                          // field 6
  bool remove_stop_words = false;             // field 7
  bool ascii_folding = false;                 // field 8
  uint32_t min_ngram_length = 0;              // field 9
  uint32_t max_ngram_length = 0;              // field 10
  bool prefix_only = false;                   // field 11

  bool operator==(const InvertedIndexDetails&) const = default;

  static InvertedIndexDetails FromParams(const InvertedIndexParams& params);
};

}  // namespace vantri::quarn
