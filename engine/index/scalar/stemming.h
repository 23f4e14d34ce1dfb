// The languages of full-text stemming and their JSON forms. A language is
// written as a JSON string of its name; it is read from that string or from
// an object with exactly one member, the name, whose value is null. Names
// compare byte for byte ("english" is unknown).
//
// Thread safety: stateless functions over constant tables.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/base/status.h"
#include "lib/json/json.h"

namespace vantri::quarn {

inline constexpr size_t kStemmingLanguageCount = 18;

// "Arabic", "Danish", ..., "Turkish": the name of code i at index i.
const std::array<std::string_view, kStemmingLanguageCount>& StemmingLanguageNames();

// The code of `name`, or none.
std::optional<uint8_t> StemmingLanguageCode(std::string_view name);

// The JSON string of code `code`. REQUIRES: code < kStemmingLanguageCount.
json::Value StemmingLanguageToJson(uint8_t code);

// The code of a JSON language value. A JSON error (kind kData) "unknown
// variant `{}`, expected one of `Arabic`, ..." for an unknown name, "invalid
// type: ..., expected enum Language" for any other kind of value, and errors
// for an object whose member value is not null or that holds more members.
Result<uint8_t> StemmingLanguageFromJson(const json::Value& value);

}  // namespace vantri::quarn
