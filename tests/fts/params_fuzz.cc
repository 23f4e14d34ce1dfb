// Reads hostile text as stored index parameters and as a stored language, and
// builds and runs the tokenizer the accepted parameters describe.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/index/inverted/params.h"
#include "engine/index/inverted/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantri::quarn;  // NOLINT(google-build-using-namespace)
  const std::string text(reinterpret_cast<const char*>(data), size);
  InvertedIndexDetails details;
  details.language = text;
  (void)InvertedIndexParams::FromDetails(details);
  vantri::Result<InvertedIndexParams> params = InvertedIndexParams::FromJson(text);
  if (!params.ok()) return 0;
  // What the writer produces must read back as the same parameters.
  vantri::Result<InvertedIndexParams> again = InvertedIndexParams::FromJson(params->ToJson());
  if (!again.ok() || !(*again == *params)) __builtin_trap();
  auto tokenizer = BuildTokenizer(*params);
  if (!tokenizer.ok()) return 0;
  for (const char* sample : {"The quick Brown fox, a,str,x", "{\"k\": [\"Straße\", 1.5, null]}"}) {
    auto doc = (*tokenizer)->DocumentTokenStream(sample);
    if (doc.ok()) {
      while ((*doc)->Advance()) {
      }
    }
    auto query = (*tokenizer)->QueryTokenStream(sample);
    if (query.ok()) {
      while ((*query)->Advance()) {
      }
    }
  }
  return 0;
}
