// Internal: reading TOML documents into typed records with the fault texts our
// configuration files report. The TOML library stays behind this header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/status.h"

namespace vantri::cli::toml_detail {

class Node;
class Document;

// A fault while mapping: the full description (position lines, then message).
// Returned as a plain error whose message is the description.
Status Fault(const Node& at, std::string_view message);
Status FaultAtStart(const Document& doc, std::string_view message);

enum class NodeType { kString, kInteger, kFloat, kBoolean, kDateTime, kArray, kTable };

// A borrowed view of one value of a parsed document.
class Node {
 public:
  NodeType type() const;
  const std::string& text() const;  // REQUIRES: kString
  int64_t integer() const;          // REQUIRES: kInteger
  bool boolean() const;             // REQUIRES: kBoolean
  // The members of a table in file order; an array's elements.
  std::vector<std::pair<std::string, Node>> members() const;
  std::vector<Node> elements() const;
  // "string \"x\"", "integer `5`", "sequence", "map" ...
  std::string Describe() const;
  uint32_t line() const;
  uint32_t column() const;

 private:
  friend class Document;
  friend Status Fault(const Node&, std::string_view);
  const void* node_ = nullptr;
  const Document* doc_ = nullptr;
};

// A parsed document; nodes borrow from it and must not outlive it. Immutable
// after parsing.
class Document {
 public:
  // Parses `text`; a syntax error is returned with its position lines.
  static Result<std::unique_ptr<Document>> Parse(std::string_view text);
  ~Document();
  Node root() const;
  // The source line `line` (1-based), without its line break.
  std::string_view Line(uint32_t line) const;

 private:
  Document() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string text_;
};

// "unknown variant `x`, expected {list}" with the list in the usual form.
std::string UnknownVariant(std::string_view given, const std::vector<std::string_view>& names);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string ExpectedList(const std::vector<std::string_view>& names);

// A TOML basic string with the escapes TOML requires.
std::string QuoteTomlString(std::string_view text);

}  // namespace vantri::cli::toml_detail
