#include "engine/index/inverted/params.h"

#include <algorithm>
#include <array>
#include <limits>

#include "engine/core/error.h"
#include "engine/index/inverted/tokenizer_internal.h"
#include "engine/index/scalar/stemming.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace params_detail {

// The tokenizer's languages are the stemming languages, code for code.
static_assert(kLanguageCount == kStemmingLanguageCount);

constexpr std::array<const char*, 14> kKeys = {"quarn_tokenizer",
                                               "base_tokenizer",
                                               "language",
                                               "with_position",
                                               "max_token_length",
                                               "lower_case",
                                               "stem",
                                               "remove_stop_words",
                                               "custom_stop_words",
                                               "ascii_folding",
                                               "min_ngram_length",
                                               "max_ngram_length",
                                               "prefix_only",
                                               "skip_merge"};
enum Key : size_t {
  kQuarnTokenizer,
  kBaseTokenizer,
  kLanguage,
  kWithPosition,
  kMaxTokenLength,
  kLowerCase,
  kStem,
  kRemoveStopWords,
  kCustomStopWords,
  kAsciiFolding,
  kMinNgram,
  kMaxNgram,
  kPrefixOnly,
  kSkipMerge,
};
// Array elements from this index on may be left out.
constexpr size_t kMinArrayElements = 9;
constexpr const char* kStructName = "struct InvertedIndexParams";
// JSON text nested this deep is refused.
constexpr int kNestingLimit = 128;

// A reader failure: the message and where it was found.
struct Fault {
  std::string message;
  json::Position at;
};

Status ToArrowError(const Fault& fault, SourceLocation location = SourceLocation::Current()) {
  return Error::Arrow(
      StrFormat("{} at line {} column {}", fault.message, fault.at.line, fault.at.column),
      location);
}

std::string Unexpected(const json::Value& v) {
  switch (v.type()) {
    case json::Type::kNull:
      return "null";
    case json::Type::kBool:
      return StrFormat("boolean `{}`", v.bool_value() ? "true" : "false");
    case json::Type::kNumber: {
      const std::string& t = v.number_text();
      bool integer = t.find_first_of(".eE") == std::string::npos;
      return StrFormat("{} `{}`", integer ? "integer" : "floating point", t);
    }
    case json::Type::kString:
      return StrFormat("string {}", QuoteString(v.string_value()));
    case json::Type::kArray:
      return "sequence";
    case json::Type::kObject:
      return "map";
  }
  return "value";
}

Fault InvalidType(const json::Value& v, std::string_view expected) {
  return Fault{StrFormat("invalid type: {}, expected {}", Unexpected(v), expected), v.end()};
}

std::optional<Fault> ReadString(const json::Value& v, std::string* out) {
  if (v.type() != json::Type::kString) return InvalidType(v, "a string");
  *out = v.string_value();
  return std::nullopt;
}

std::optional<Fault> ReadOptString(const json::Value& v, std::optional<std::string>* out) {
  if (v.is_null()) {
    out->reset();
    return std::nullopt;
  }
  if (v.type() != json::Type::kString) return InvalidType(v, "a string");
  *out = v.string_value();
  return std::nullopt;
}

std::optional<Fault> ReadBool(const json::Value& v, bool* out) {
  if (v.type() != json::Type::kBool) return InvalidType(v, "a boolean");
  *out = v.bool_value();
  return std::nullopt;
}

std::optional<Fault> ReadUInt(const json::Value& v, uint64_t max, std::string_view expected,
                              uint64_t* out) {
  if (v.type() != json::Type::kNumber) return InvalidType(v, expected);
  const std::string& t = v.number_text();
  if (t.find_first_of(".eE") != std::string::npos) return InvalidType(v, expected);
  std::optional<uint64_t> n = json::AsUInt64(v);
  if (!n || *n > max) {
    return Fault{StrFormat("invalid value: integer `{}`, expected {}", t, expected), v.end()};
  }
  *out = *n;
  return std::nullopt;
}

// A language in either JSON form the stemming languages accept: a name, or an
// object whose one member is the name with a null value.
std::optional<Fault> ReadLanguage(const json::Value& v, Language* out) {
  if (v.type() != json::Type::kString && v.type() != json::Type::kObject) {
    return InvalidType(v, "enum Language");
  }
  Result<uint8_t> code = StemmingLanguageFromJson(v);
  if (!code.ok()) {
    const json::JsonError* e = code.status().As<json::JsonError>();
    json::Position at = v.end();
    if (e != nullptr && e->position()) at = *e->position();
    return Fault{code.status().message(), at};
  }
  *out = static_cast<Language>(*code);
  return std::nullopt;
}

std::optional<Fault> ReadStopWords(const json::Value& v,
                                   std::optional<std::vector<std::string>>* out) {
  if (v.is_null()) {
    out->reset();
    return std::nullopt;
  }
  if (v.type() != json::Type::kArray) return InvalidType(v, "a sequence");
  std::vector<std::string> words;
  for (const json::Value& item : v.array()) {
    if (item.type() != json::Type::kString) return InvalidType(item, "a string");
    words.push_back(item.string_value());
  }
  *out = std::move(words);
  return std::nullopt;
}

// Reads the value of key `key` into `p`.
std::optional<Fault> ReadField(size_t key, const json::Value& v, InvertedIndexParams* p) {
  uint64_t n = 0;
  std::optional<Fault> fault;
  switch (key) {
    case kQuarnTokenizer:
      return ReadOptString(v, &p->quarn_tokenizer);
    case kBaseTokenizer:
      return ReadString(v, &p->base_tokenizer);
    case kLanguage:
      return ReadLanguage(v, &p->language);
    case kWithPosition:
      return ReadBool(v, &p->with_position);
    case kMaxTokenLength:
      if (v.is_null()) {
        p->max_token_length.reset();
        return std::nullopt;
      }
      fault = ReadUInt(v, UINT64_MAX, "u64", &n);
      if (!fault) p->max_token_length = n;
      return fault;
    case kLowerCase:
      return ReadBool(v, &p->lower_case);
    case kStem:
      return ReadBool(v, &p->stem);
    case kRemoveStopWords:
      return ReadBool(v, &p->remove_stop_words);
    case kCustomStopWords:
      return ReadStopWords(v, &p->custom_stop_words);
    case kAsciiFolding:
      return ReadBool(v, &p->ascii_folding);
    case kMinNgram:
      fault = ReadUInt(v, UINT32_MAX, "u32", &n);
      if (!fault) p->min_ngram_length = static_cast<uint32_t>(n);
      return fault;
    case kMaxNgram:
      fault = ReadUInt(v, UINT32_MAX, "u32", &n);
      if (!fault) p->max_ngram_length = static_cast<uint32_t>(n);
      return fault;
    case kPrefixOnly:
      return ReadBool(v, &p->prefix_only);
    case kSkipMerge:
      return ReadBool(v, &p->skip_merge);
    default:
      return std::nullopt;
  }
}

// The reader's values for keys absent from an object or cut off an array.
InvertedIndexParams AbsentDefaults() {
  InvertedIndexParams p;
  p.max_token_length.reset();
  return p;
}

std::optional<Fault> ReadObject(const json::Value& obj, InvertedIndexParams* out) {
  InvertedIndexParams p = AbsentDefaults();
  std::array<bool, kKeys.size()> seen{};
  for (const json::Member& m : obj.members()) {
    size_t key = kKeys.size();
    for (size_t i = 0; i < kKeys.size(); ++i) {
      if (m.key == kKeys[i]) key = i;
    }
    if (key == kKeys.size()) continue;
    if (seen[key]) return Fault{StrFormat("duplicate field `{}`", kKeys[key]), m.key_end};
    seen[key] = true;
    if (std::optional<Fault> f = ReadField(key, m.value, &p)) return f;
  }
  for (size_t key : {kBaseTokenizer, kLanguage}) {
    if (!seen[key]) return Fault{StrFormat("missing field `{}`", kKeys[key]), obj.end()};
  }
  *out = std::move(p);
  return std::nullopt;
}

std::optional<Fault> ReadArray(const json::Value& arr, InvertedIndexParams* out) {
  InvertedIndexParams p = AbsentDefaults();
  const std::vector<json::Value>& items = arr.array();
  if (items.size() > kKeys.size()) {
    return Fault{StrFormat("invalid length {}, expected fewer elements in array", items.size()),
                 arr.end()};
  }
  if (items.size() < kMinArrayElements) {
    // Reported: the first missing element that has no default of its own.
    constexpr std::array<size_t, 5> kRequired = {0, 1, 2, 4, 8};
    size_t missing = kMinArrayElements - 1;
    for (size_t r : kRequired) {
      if (r >= items.size()) {
        missing = r;
        break;
      }
    }
    return Fault{StrFormat("invalid length {}, expected {} with 14 elements", missing, kStructName),
                 arr.end()};
  }
  for (size_t i = 0; i < items.size(); ++i) {
    if (std::optional<Fault> f = ReadField(i, items[i], &p)) return f;
  }
  *out = std::move(p);
  return std::nullopt;
}

void AppendOptString(std::string* out, const std::optional<std::string>& s) {
  if (s) {
    json::AppendQuoted(out, *s);
  } else {
    out->append("null");
  }
}

}  // namespace params_detail

const char* LanguageName(Language language) {
  // The names are literals, so each view ends in a terminating zero.
  return StemmingLanguageNames()[static_cast<size_t>(language)].data();
}

std::optional<Language> LanguageFromName(std::string_view name) {
  std::optional<uint8_t> code = StemmingLanguageCode(name);
  if (!code) return std::nullopt;
  return static_cast<Language>(*code);
}

Status FormatDebug(DebugFormatter& f, Language language) {
  return f.WriteText(LanguageName(language));
}

Result<InvertedIndexParams> InvertedIndexParams::FromJson(std::string_view text) {
  using namespace params_detail;  // NOLINT(google-build-using-namespace)
  Result<json::Value> parsed = json::Parse(text);
  if (!parsed.ok()) {
    const json::JsonError* e = parsed.status().As<json::JsonError>();
    return Error::Arrow(e != nullptr ? e->Display() : parsed.status().message());
  }
  if (std::optional<json::Position> at =
          tokenizer_internal::FindNestingAtLeast(text, kNestingLimit)) {
    return ToArrowError(Fault{"recursion limit exceeded", *at});
  }
  const json::Value& root = *parsed;
  InvertedIndexParams params;
  std::optional<Fault> fault;
  if (root.type() == json::Type::kObject) {
    fault = ReadObject(root, &params);
  } else if (root.type() == json::Type::kArray) {
    fault = ReadArray(root, &params);
  } else {
    fault = InvalidType(root, kStructName);
  }
  if (fault) return ToArrowError(*fault);
  return params;
}

std::string InvertedIndexParams::ToJson() const {
  using params_detail::AppendOptString;
  auto b = [](bool v) { return v ? "true" : "false"; };
  std::string out = "{\"quarn_tokenizer\":";
  AppendOptString(&out, quarn_tokenizer);
  out += ",\"base_tokenizer\":";
  json::AppendQuoted(&out, base_tokenizer);
  StrAppend(&out, ",\"language\":\"", LanguageName(language), "\"");
  StrAppend(&out, ",\"with_position\":", b(with_position));
  out += ",\"max_token_length\":";
  out += max_token_length ? std::to_string(*max_token_length) : "null";
  StrAppend(&out, ",\"lower_case\":", b(lower_case), ",\"stem\":", b(stem),
            ",\"remove_stop_words\":", b(remove_stop_words));
  out += ",\"custom_stop_words\":";
  if (custom_stop_words) {
    out += "[";
    for (size_t i = 0; i < custom_stop_words->size(); ++i) {
      if (i != 0) out += ",";
      json::AppendQuoted(&out, (*custom_stop_words)[i]);
    }
    out += "]";
  } else {
    out += "null";
  }
  StrAppend(&out, ",\"ascii_folding\":", b(ascii_folding),
            ",\"min_ngram_length\":", min_ngram_length, ",\"max_ngram_length\":", max_ngram_length,
            ",\"prefix_only\":", b(prefix_only), ",\"skip_merge\":", b(skip_merge), "}");
  return out;
}

json::Value InvertedIndexParams::ToJsonValue() const {
  json::Value v = json::Value::Object();
  v.Add("quarn_tokenizer", json::Value::OptString(quarn_tokenizer));
  v.Add("base_tokenizer", json::Value::String(base_tokenizer));
  v.Add("language", json::Value::String(LanguageName(language)));
  v.Add("with_position", json::Value::Bool(with_position));
  v.Add("max_token_length", json::Value::OptUInt(max_token_length));
  v.Add("lower_case", json::Value::Bool(lower_case));
  v.Add("stem", json::Value::Bool(stem));
  v.Add("remove_stop_words", json::Value::Bool(remove_stop_words));
  v.Add("custom_stop_words",
        custom_stop_words ? json::Value::StringList(*custom_stop_words) : json::Value::Null());
  v.Add("ascii_folding", json::Value::Bool(ascii_folding));
  v.Add("min_ngram_length", json::Value::UInt(min_ngram_length));
  v.Add("max_ngram_length", json::Value::UInt(max_ngram_length));
  v.Add("prefix_only", json::Value::Bool(prefix_only));
  v.Add("skip_merge", json::Value::Bool(skip_merge));
  // Written out, the keys come in byte-wise order, as maps of this form do.
  std::sort(v.members().begin(), v.members().end(),
            [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  return v;
}

InvertedIndexDetails InvertedIndexDetails::FromParams(const InvertedIndexParams& params) {
  InvertedIndexDetails d;
  d.base_tokenizer = params.base_tokenizer;
  d.language = StrCat("\"", LanguageName(params.language), "\"");
  d.with_position = params.with_position;
  if (params.max_token_length) {
    // The stored field is 32 bits wide. A larger limit is kept as the largest
    // storable one (still above any real token), not cut to its low bits,
    // which would give the reloaded index a different, much smaller limit.
    d.max_token_length = static_cast<uint32_t>(
        std::min<uint64_t>(*params.max_token_length, std::numeric_limits<uint32_t>::max()));
  }
  d.lower_case = params.lower_case;
  d.stem = params.stem;
  d.remove_stop_words = params.remove_stop_words;
  d.ascii_folding = params.ascii_folding;
  d.min_ngram_length = params.min_ngram_length;
  d.max_ngram_length = params.max_ngram_length;
  d.prefix_only = params.prefix_only;
  return d;
}

Result<InvertedIndexParams> InvertedIndexParams::FromDetails(const InvertedIndexDetails& details) {
  InvertedIndexParams p;
  if (details.base_tokenizer) p.base_tokenizer = *details.base_tokenizer;
  Result<json::Value> lang = json::Parse(details.language);
  if (!lang.ok()) {
    const json::JsonError* e = lang.status().As<json::JsonError>();
    return Error::Arrow(e != nullptr ? e->Display() : lang.status().message());
  }
  if (std::optional<params_detail::Fault> f = params_detail::ReadLanguage(*lang, &p.language)) {
    return params_detail::ToArrowError(*f);
  }
  p.max_token_length.reset();
  if (details.max_token_length) p.max_token_length = *details.max_token_length;
  p.with_position = details.with_position;
  p.lower_case = details.lower_case;
  p.stem = details.stem;
  p.remove_stop_words = details.remove_stop_words;
  p.ascii_folding = details.ascii_folding;
  p.min_ngram_length = details.min_ngram_length;
  p.max_ngram_length = details.max_ngram_length;
  p.prefix_only = details.prefix_only;
  return p;
}

}  // namespace vantri::quarn
