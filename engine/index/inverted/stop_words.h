// The built-in stop-word lists of the full-text tokenizer.
#pragma once

#include <string_view>

#include "engine/index/inverted/params.h"

namespace vantri::quarn {

// The built-in stop words of `language`, separated by single spaces; empty for
// a language without a list (Arabic, Greek, Romanian, Tamil, Turkish).
std::string_view BuiltinStopWordText(Language language);

}  // namespace vantri::quarn
