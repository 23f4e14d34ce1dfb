// `ObjectPath`: the location of an object inside one object store, in its
// normalised form: segments joined by "/", no leading or trailing "/", no
// empty segment, no segment "." or "..", no control character. The empty path
// names the store's root.
//
// Thread safety: a plain value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/status.h"

namespace vantri::quarn {

class ObjectPath {
 public:
  ObjectPath() = default;

  // Parses a "/"-separated text: one leading and one trailing "/" are dropped,
  // then every segment must be valid. Errors are of the object-store client's
  // invalid-path kind.
  static Result<ObjectPath> Parse(std::string_view text);
  // Builds a path from arbitrary text: splits at "/", drops empty segments and
  // percent-escapes what a segment may not hold. Never fails.
  static ObjectPath FromLoose(std::string_view text);
  // Whether `segment` may stand as one segment of a path.
  static bool IsValidSegment(std::string_view segment);

  const std::string& str() const noexcept { return text_; }
  bool empty() const noexcept { return text_.empty(); }
  std::vector<std::string_view> Segments() const;
  // The last segment, or "" for the root.
  std::string_view Filename() const;
  // This path with `segment` appended. REQUIRES: IsValidSegment(segment).
  ObjectPath Child(std::string_view segment) const;
  // This path with `segment` appended as exactly one segment: a segment that
  // would change the path's meaning ("", ".", "..", a "/" or a control
  // character in it) is percent-escaped first, so "." becomes "%2E".
  ObjectPath ChildEscaped(std::string_view segment) const;
  // Whether `prefix` is this path or one of its ancestors (segment-wise).
  bool HasPrefix(const ObjectPath& prefix) const;

  std::string ToString() const { return text_; }
  friend bool operator==(const ObjectPath& a, const ObjectPath& b) = default;
  friend auto operator<=>(const ObjectPath& a, const ObjectPath& b) = default;

 private:
  explicit ObjectPath(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace vantri::quarn
