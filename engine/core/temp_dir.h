// Scratch directories for index builds: a fresh, uniquely named, empty
// directory under the system's temporary directory, deleted with everything
// in it when its last holder lets go.
//
// Thread safety: any thread may create directories; a TemporaryDirectory is
// immutable and may be shared.
#pragma once

#include <memory>
#include <string>

#include "lib/base/status.h"

namespace vantri::quarn {

class TemporaryDirectory {
 public:
  // Name: ".tmp" + 6 characters from A-Z, a-z, 0-9. The parent is $TMPDIR (or
  // /tmp), made absolute. A name clash draws another name, up to 65,536
  // attempts; then IO "too many temporary files exist".
  static Result<std::shared_ptr<const TemporaryDirectory>> Create();
  // As Create, under `parent`.
  static Result<std::shared_ptr<const TemporaryDirectory>> CreateIn(const std::string& parent);

  // Removes the directory and its contents; failures are ignored.
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  // The absolute file-system path.
  const std::string& path() const { return path_; }

  struct Tag {};
  TemporaryDirectory(Tag, std::string path) : path_(std::move(path)) {}

 private:
  std::string path_;
};

}  // namespace vantri::quarn
