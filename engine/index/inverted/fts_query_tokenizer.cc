#include "engine/index/inverted/fts_query_tokenizer.h"

#include "engine/index/inverted/flat_search.h"
#include "engine/index/inverted/tokenizer_internal.h"

namespace vantri::quarn {

std::unique_ptr<QuarnTokenizer> MakeFuzzyQueryTokenizer(DocumentKind kind) {
  if (kind != DocumentKind::kJson) return MakePlainTextTokenizer();
  // The default configuration is the simple word split with no filters.
  return tokenizer_internal::MakeJsonDocumentTokenizer(
      tokenizer_internal::TokenPipeline(tokenizer_internal::TokenPipeline::Config{}));
}

}  // namespace vantri::quarn
