#include "engine/io/cloud/s3_xml.h"

#include <ctime>
#include <pugixml.hpp>

#include "lib/base/strings.h"

namespace vantri::quarn {

namespace s3_xml_detail {

Result<pugi::xml_node> Root(pugi::xml_document& doc, std::string_view xml, const char* name) {
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) {
    return InvalidArgument(StrFormat("malformed XML answer: {}", parsed.description()));
  }
  pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != name) {
    return InvalidArgument(StrFormat("expected the XML element {}, found {}", name, root.name()));
  }
  return root;
}

std::string Text(const pugi::xml_node& node, const char* child) {
  return node.child(child).text().as_string();
}

std::optional<uint64_t> Unsigned(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t next = value * 10 + static_cast<uint64_t>(c - '0');
    if (next / 10 != value) return std::nullopt;
    value = next;
  }
  return value;
}

}  // namespace s3_xml_detail

std::optional<S3ErrorInfo> ParseS3Error(std::string_view xml) {
  pugi::xml_document doc;
  Result<pugi::xml_node> root = s3_xml_detail::Root(doc, xml, "Error");
  if (!root.ok()) return std::nullopt;
  return S3ErrorInfo{s3_xml_detail::Text(*root, "Code"), s3_xml_detail::Text(*root, "Message")};
}

Result<S3ListPage> ParseListObjectsV2(std::string_view xml) {
  pugi::xml_document doc;
  ASSIGN_OR_RETURN(pugi::xml_node root, s3_xml_detail::Root(doc, xml, "ListBucketResult"));
  S3ListPage page;
  page.truncated = std::string_view(root.child("IsTruncated").text().as_string()) == "true";
  if (pugi::xml_node token = root.child("NextContinuationToken")) {
    page.next_continuation_token = token.text().as_string();
  }
  for (pugi::xml_node item : root.children("Contents")) {
    S3ListEntry entry;
    entry.key = s3_xml_detail::Text(item, "Key");
    if (entry.key.empty()) return InvalidArgument("a listed object without a key");
    std::optional<uint64_t> size = s3_xml_detail::Unsigned(s3_xml_detail::Text(item, "Size"));
    if (!size.has_value()) return InvalidArgument("a listed object without a valid size");
    entry.size = *size;
    if (pugi::xml_node tag = item.child("ETag")) entry.e_tag = tag.text().as_string();
    if (pugi::xml_node modified = item.child("LastModified")) {
      auto time = ParseIso8601(modified.text().as_string());
      if (time.has_value()) {
        entry.last_modified_ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(time->time_since_epoch()).count();
      }
    }
    page.objects.push_back(std::move(entry));
  }
  for (pugi::xml_node prefix : root.children("CommonPrefixes")) {
    page.common_prefixes.push_back(s3_xml_detail::Text(prefix, "Prefix"));
  }
  if (page.truncated && !page.next_continuation_token.has_value()) {
    return InvalidArgument("a truncated listing without a continuation token");
  }
  return page;
}

Result<std::string> ParseInitiateMultipartUpload(std::string_view xml) {
  pugi::xml_document doc;
  ASSIGN_OR_RETURN(pugi::xml_node root,
                   s3_xml_detail::Root(doc, xml, "InitiateMultipartUploadResult"));
  std::string id = s3_xml_detail::Text(root, "UploadId");
  if (id.empty()) return InvalidArgument("a multipart upload answer without an UploadId");
  return id;
}

Result<std::vector<S3DeleteError>> ParseDeleteResult(std::string_view xml) {
  pugi::xml_document doc;
  ASSIGN_OR_RETURN(pugi::xml_node root, s3_xml_detail::Root(doc, xml, "DeleteResult"));
  std::vector<S3DeleteError> errors;
  for (pugi::xml_node error : root.children("Error")) {
    errors.push_back(S3DeleteError{s3_xml_detail::Text(error, "Key"),
                                   s3_xml_detail::Text(error, "Code"),
                                   s3_xml_detail::Text(error, "Message")});
  }
  return errors;
}

Result<AwsCredential> ParseXmlCredentials(std::string_view xml) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) return InvalidArgument(StrFormat("malformed XML answer: {}", parsed.description()));
  pugi::xpath_node found = doc.select_node("//Credentials");
  if (!found) return InvalidArgument("an answer without Credentials");
  pugi::xml_node node = found.node();
  AwsCredential out;
  out.key_id = s3_xml_detail::Text(node, "AccessKeyId");
  out.secret_key = s3_xml_detail::Text(node, "SecretAccessKey");
  if (out.key_id.empty() || out.secret_key.empty()) {
    return InvalidArgument("Credentials without an access key id or a secret key");
  }
  std::string token = s3_xml_detail::Text(node, "SessionToken");
  if (!token.empty()) out.token = std::move(token);
  std::string expiration = s3_xml_detail::Text(node, "Expiration");
  if (!expiration.empty()) {
    out.expiry = ParseIso8601(expiration);
    if (!out.expiry.has_value()) return InvalidArgument("Credentials with an invalid Expiration");
  }
  return out;
}

Result<std::string> ParseCopyResultETag(std::string_view xml) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) return InvalidArgument(StrFormat("malformed XML answer: {}", parsed.description()));
  pugi::xml_node root = doc.document_element();
  std::string_view name = root.name();
  if (name != "CopyObjectResult" && name != "CopyPartResult") {
    return InvalidArgument(StrFormat("expected a copy result, found {}", name));
  }
  return s3_xml_detail::Text(root, "ETag");
}

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&quot;");
        break;
      case '\'':
        out.append("&apos;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::optional<int64_t> ParseHttpDate(std::string_view text) {
  struct tm parts {};
  std::string copy(text);
  const char* end = strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  if (end == nullptr || *end != '\0') return std::nullopt;
  const int64_t seconds = static_cast<int64_t>(timegm(&parts));
  constexpr int64_t kLatest = 8835955200;  // 2250-01-01; nanoseconds fit 64 bits
  if (seconds < 0 || seconds > kLatest) return std::nullopt;
  return seconds * 1000000000;
}

}  // namespace vantri::quarn
