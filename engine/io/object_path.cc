#include "engine/io/object_path.h"

#include "engine/io/client.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

bool ObjectPath::IsValidSegment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  for (char c : segment) {
    auto u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

Result<ObjectPath> ObjectPath::Parse(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return ObjectPath();
  for (std::string_view segment : StrSplit(rest, '/')) {
    if (!IsValidSegment(segment)) {
      return StoreError(StoreErrorCode::kInvalidPath,
                        StrFormat("Path \"{}\" contained invalid segment \"{}\"", text, segment));
    }
  }
  return ObjectPath(std::string(rest));
}

namespace object_path_detail {

// Appends `segment` to `out`, escaping what a segment may not hold so that the
// text stays one segment with its meaning unchanged.
void AppendSegment(std::string* out, std::string_view segment) {
  if (ObjectPath::IsValidSegment(segment)) {
    out->append(segment);
    return;
  }
  out->append(PercentEncodeIf(segment, [](unsigned char u) {
    return u < 0x20 || u == 0x7f || u == '.' || u == '%' || u == '/';
  }));
}

}  // namespace object_path_detail

ObjectPath ObjectPath::FromLoose(std::string_view text) {
  std::string out;
  for (std::string_view segment : StrSplit(text, '/')) {
    if (segment.empty()) continue;
    if (!out.empty()) out.push_back('/');
    object_path_detail::AppendSegment(&out, segment);
  }
  return ObjectPath(std::move(out));
}

ObjectPath ObjectPath::ChildEscaped(std::string_view segment) const {
  std::string out = text_;
  if (!out.empty()) out.push_back('/');
  object_path_detail::AppendSegment(&out, segment);
  return ObjectPath(std::move(out));
}

std::vector<std::string_view> ObjectPath::Segments() const {
  if (text_.empty()) return {};
  return StrSplit(text_, '/');
}

std::string_view ObjectPath::Filename() const {
  std::string_view view(text_);
  size_t slash = view.rfind('/');
  return slash == std::string_view::npos ? view : view.substr(slash + 1);
}

ObjectPath ObjectPath::Child(std::string_view segment) const {
  if (text_.empty()) return ObjectPath(std::string(segment));
  return ObjectPath(StrCat(text_, "/", segment));
}

bool ObjectPath::HasPrefix(const ObjectPath& prefix) const {
  if (prefix.text_.empty()) return true;
  if (text_.size() < prefix.text_.size()) return false;
  if (text_.compare(0, prefix.text_.size(), prefix.text_) != 0) return false;
  return text_.size() == prefix.text_.size() || text_[prefix.text_.size()] == '/';
}

}  // namespace vantri::quarn
