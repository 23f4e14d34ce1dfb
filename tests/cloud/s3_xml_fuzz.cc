// Feeds arbitrary bytes to the readers of the S3 and token-service answers:
// listings, multipart and copy results, bulk-delete results, errors and
// temporary credentials, and the date formats inside them.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/io/cloud/credentials.h"
#include "engine/io/cloud/s3_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantri::quarn;  // NOLINT
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static_cast<void>(ParseS3Error(text));
  ParseListObjectsV2(text).IgnoreError();
  ParseInitiateMultipartUpload(text).IgnoreError();
  ParseDeleteResult(text).IgnoreError();
  ParseXmlCredentials(text).IgnoreError();
  ParseCopyResultETag(text).IgnoreError();
  static_cast<void>(ParseHttpDate(text));
  static_cast<void>(ParseIso8601(text));
  return 0;
}
