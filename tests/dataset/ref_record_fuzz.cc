// Drives the decoders of tag and branch record files and of branch record file
// names over arbitrary bytes: each must fail cleanly, and a record that
// decodes must come back unchanged from its written form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/dataset/tags.h"

namespace vantri::quarn {
namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace
}  // namespace vantri::quarn

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantri::quarn;  // NOLINT(google-build-using-namespace)
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vantri::Result<TagContents> tag = TagContentsFromJson(text);
  if (tag.ok()) {
    vantri::Result<TagContents> again = TagContentsFromJson(TagContentsToJson(*tag));
    Check(again.ok() && *again == *tag);
  }
  vantri::Result<BranchContents> branch = BranchContentsFromJson(text);
  if (branch.ok()) {
    vantri::Result<BranchContents> again = BranchContentsFromJson(BranchContentsToJson(*branch));
    Check(again.ok() && *again == *branch);
  }
  (void)BranchNameFromFileName(text);
  return 0;
}
