#include "engine/io/temp_paths.h"

#include <cstdio>
#include <string>

#include "engine/core/error.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"

namespace vantri::quarn {

Result<ObjectPath> TempDirObjectPath(const TemporaryDirectory& dir, SourceLocation location) {
  std::string text = dir.path();
  if (!IsValidUtf8(text)) {
    return Error::InvalidInputMessage(
        StrFormat("temporary directory path is not valid UTF-8: {}", QuoteString(text)), location);
  }
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  Result<ObjectPath> path = ObjectPath::Parse(text);
  if (!path.ok()) {
    return Error::InvalidInputMessage(
        StrFormat("temporary directory path {} is not a valid object path: {}", QuoteString(text),
                  path.status().ToString()),
        location);
  }
  return path;
}

ObjectPath BlobFilePath(const ObjectPath& base, std::string_view segment, uint32_t blob_id) {
  char name[16];
  std::snprintf(name, sizeof(name), "%08x.blob", blob_id);
  return base.ChildEscaped(segment).Child(name);
}

}  // namespace vantri::quarn
