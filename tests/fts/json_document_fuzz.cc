// Tokenizes hostile text as a JSON document and as a query of path,type,value
// triples; both must answer or refuse.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/index/inverted/params.h"
#include "engine/index/inverted/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantri::quarn;  // NOLINT(google-build-using-namespace)
  static const std::unique_ptr<QuarnTokenizer> tokenizer = [] {
    InvertedIndexParams params;
    params.quarn_tokenizer = "json";
    return std::move(BuildTokenizer(params)).value();
  }();
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto doc = tokenizer->DocumentTokenStream(text);
  if (doc.ok()) {
    while ((*doc)->Advance()) (void)JsonTokenValueStart(DocumentKind::kJson, (*doc)->token().text);
  }
  auto query = tokenizer->QueryTokenStream(text);
  if (query.ok()) {
    while ((*query)->Advance()) {
    }
  }
  return 0;
}
