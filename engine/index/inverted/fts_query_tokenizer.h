// The tokenizer a fuzzy match query is split with: words as typed (maximal
// runs of Unicode letters and digits, no lower-casing, stemming, stop words or
// folding), so that the fuzzy expansion sees the user's own spelling.
//
// Thread safety: each call returns an independent tokenizer.
#pragma once

#include <memory>

#include "engine/index/inverted/tokenizer.h"

namespace vantri::quarn {

// Of the JSON-document kind (query triples "path,type,value" whose string
// values are split into words) when `kind` is kJson, else of the text kind.
std::unique_ptr<QuarnTokenizer> MakeFuzzyQueryTokenizer(DocumentKind kind);

}  // namespace vantri::quarn
