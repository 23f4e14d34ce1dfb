#include "cli/toml_reader.h"

#include <toml++/toml.h>

#include <algorithm>

#include "lib/base/strings.h"

namespace vantri::cli::toml_detail {

struct Document::Impl {
  toml::table table;
};

namespace {

const toml::node* Raw(const void* p) { return static_cast<const toml::node*>(p); }

std::string PositionText(const Document& doc, uint32_t line, uint32_t column,
                         std::string_view message) {
  if (line == 0) return std::string(message);
  std::string num = StrCat(line);
  std::string pad(num.size(), ' ');
  std::string caret(column > 0 ? column - 1 : 0, ' ');
  return StrFormat("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}^\n{}", line,
                   column, pad, num, doc.Line(line), pad, caret, message);
}

}  // namespace

Status Fault(const Node& at, std::string_view message) {
  return InvalidArgument(PositionText(*at.doc_, at.line(), at.column(), message));
}

Status FaultAtStart(const Document& doc, std::string_view message) {
  return InvalidArgument(std::string(message));
}

NodeType Node::type() const {
  switch (Raw(node_)->type()) {
    case toml::node_type::string:
      return NodeType::kString;
    case toml::node_type::integer:
      return NodeType::kInteger;
    case toml::node_type::floating_point:
      return NodeType::kFloat;
    case toml::node_type::boolean:
      return NodeType::kBoolean;
    case toml::node_type::array:
      return NodeType::kArray;
    case toml::node_type::table:
      return NodeType::kTable;
    default:
      return NodeType::kDateTime;
  }
}

const std::string& Node::text() const { return Raw(node_)->as_string()->get(); }
int64_t Node::integer() const { return Raw(node_)->as_integer()->get(); }
bool Node::boolean() const { return Raw(node_)->as_boolean()->get(); }

std::vector<std::pair<std::string, Node>> Node::members() const {
  std::vector<std::pair<std::string, Node>> out;
  const toml::table* t = Raw(node_)->as_table();
  if (t == nullptr) return out;
  std::vector<std::pair<toml::source_position, std::pair<std::string, Node>>> sorted;
  for (auto&& [key, value] : *t) {
    Node n;
    n.node_ = &value;
    n.doc_ = doc_;
    toml::source_position pos = key.source().begin;
    if (!pos) pos = value.source().begin;
    sorted.push_back({pos, {std::string(key.str()), n}});
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.first.line != b.first.line ? a.first.line < b.first.line
                                        : a.first.column < b.first.column;
  });
  for (auto& s : sorted) out.push_back(std::move(s.second));
  return out;
}

std::vector<Node> Node::elements() const {
  std::vector<Node> out;
  const toml::array* a = Raw(node_)->as_array();
  if (a == nullptr) return out;
  for (const toml::node& e : *a) {
    Node n;
    n.node_ = &e;
    n.doc_ = doc_;
    out.push_back(n);
  }
  return out;
}

std::string Node::Describe() const {
  const toml::node* n = Raw(node_);
  switch (type()) {
    case NodeType::kString:
      return StrCat("string \"", text(), "\"");
    case NodeType::kInteger:
      return StrFormat("integer `{}`", integer());
    case NodeType::kFloat:
      return StrFormat("floating point `{}`", n->as_floating_point()->get());
    case NodeType::kBoolean:
      return StrFormat("boolean `{}`", n->as_boolean()->get());
    case NodeType::kArray:
      return "sequence";
    case NodeType::kTable:
      return "map";
    case NodeType::kDateTime:
      return "datetime";
  }
  return "value";
}

uint32_t Node::line() const { return Raw(node_)->source().begin.line; }
uint32_t Node::column() const { return Raw(node_)->source().begin.column; }

Document::~Document() = default;

Result<std::unique_ptr<Document>> Document::Parse(std::string_view text) {
  std::unique_ptr<Document> doc(new Document());
  doc->text_ = std::string(text);
  doc->impl_ = std::make_unique<Impl>();
  try {
    doc->impl_->table = toml::parse(std::string_view(doc->text_));
  } catch (const toml::parse_error& e) {
    auto begin = e.source().begin;
    return InvalidArgument(
        PositionText(*doc, begin.line, begin.column, std::string(e.description())));
  }
  return doc;
}

Node Document::root() const {
  Node n;
  n.node_ = &impl_->table;
  n.doc_ = this;
  return n;
}

std::string_view Document::Line(uint32_t line) const {
  std::string_view t = text_;
  for (uint32_t i = 1; i < line; ++i) {
    size_t nl = t.find('\n');
    if (nl == std::string_view::npos) return {};
    t.remove_prefix(nl + 1);
  }
  size_t nl = t.find('\n');
  std::string_view l = t.substr(0, nl);
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return l;
}

std::string ExpectedList(const std::vector<std::string_view>& names) {
  std::vector<std::string> quoted;
  for (auto n : names) quoted.push_back(StrCat("`", n, "`"));
  if (quoted.size() == 1) return quoted[0];
  if (quoted.size() == 2) return StrCat(quoted[0], " or ", quoted[1]);
  return StrCat("one of ", StrJoin(quoted, ", "));
}

std::string UnknownVariant(std::string_view given, const std::vector<std::string_view>& names) {
  return StrFormat("unknown variant `{}`, expected {}", given, ExpectedList(names));
}

std::string QuoteTomlString(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace vantri::cli::toml_detail
