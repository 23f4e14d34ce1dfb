// The syntax tree of parsed SQL text: the statement forms the filter and
// expression wrappers need, and every expression form the tokenizer and parser
// recognise (accepted or not by the planner).
//
// Nodes do not hold their text: each records the byte range it covers in the
// source text, which its owner (`ParsedExpr`, `Statement`) keeps. That keeps a
// long left-leaning chain (a = 1 OR a = 2 OR ...) linear in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantri::sql::ast {

// Byte range [begin, end) of a node in its source text.
struct Span {
  uint32_t begin = 0;
  uint32_t end = 0;
  std::string_view Of(std::string_view source) const { return source.substr(begin, end - begin); }
};

struct Ident {
  std::string value;      // as written; for backticks, the text between them
  bool backtick = false;  // written as `...`
};

enum class ValueKind {
  kNumber,        // text: digits, fraction, exponent as written
  kSingleQuoted,  // text: the value (doubled quotes collapsed)
  kDoubleQuoted,  // text: the value
  kHex,           // text: the characters between X' and '
  kBoolean,       // boolean
  kNull,
  // Forms the tokenizer reads but the planner refuses.
  kNationalString,  // N'...'
  kEscapedString,   // E'...'
  kDollarQuoted,    // $$...$$ or $tag$...$tag$
  kPlaceholder,     // ? or $1
};

struct Value {
  ValueKind kind = ValueKind::kNull;
  std::string text;
  bool boolean = false;
};

// An SQL type as written: CAST(x AS <type>), x::<type>, <type> '<text>'.
struct DataType {
  std::string name;  // upper-cased words, e.g. "INT", "DOUBLE PRECISION", "TIMESTAMP"
  bool is_unsigned = false;
  std::vector<uint64_t> args;  // numbers in parentheses, e.g. DECIMAL(10, 2) -> {10, 2}
  bool has_parens = false;
  enum class TimeZone { kNone, kWith, kWithout } time_zone = TimeZone::kNone;
  Span span;
};

enum class ExprKind {
  kIdentifier,          // ident
  kCompoundIdentifier,  // idents (a.b.c)
  kValue,               // value
  kTypedString,         // data_type, value (DATE '2024-01-31')
  kBinaryOp,            // op, args[0], args[1]
  kUnaryOp,             // op ("NOT", "-", "+", ...), args[0]
  kIsNull,
  kIsNotNull,
  kIsTrue,
  kIsFalse,
  kIsNotTrue,
  kIsNotFalse,   // args[0]
  kLike,         // negated, case_insensitive, args[0] expr, args[1] pattern, escape
  kInList,       // negated, args[0] expr, args[1..] items
  kBetween,      // negated, args[0] expr, args[1] low, args[2] high
  kCast,         // cast_kind, data_type, args[0]
  kNested,       // args[0]
  kFunction,     // idents (name parts), function_args, args_list
  kArray,        // args (elements)
  kFieldAccess,  // args[0] root, accesses
  // A form that is recognised so that its extent is known, and is never planned.
  kUnsupported,  // op: short name of the form
};

enum class CastKind { kCast, kTryCast, kSafeCast, kDoubleColon };

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

// One argument of a function call.
struct FunctionArg {
  enum class Kind { kUnnamed, kNamed, kWildcard } kind = Kind::kUnnamed;
  std::string name;  // kNamed
  ExprPtr expr;      // kUnnamed, kNamed
  Span span;
};

// One access of a[...] / (x).b chains.
struct Access {
  enum class Kind { kDot, kSubscript, kSlice } kind = Kind::kDot;
  std::optional<Ident> field;  // kDot with an identifier
  ExprPtr key;                 // kSubscript, kDot with something else
  Span span;
};

struct Expr {
  ExprKind kind = ExprKind::kUnsupported;
  Span span;
  Ident ident;
  std::vector<Ident> idents;
  Value value;
  std::string op;
  DataType data_type;
  CastKind cast_kind = CastKind::kCast;
  bool negated = false;
  bool case_insensitive = false;
  std::optional<Value> escape;
  std::vector<ExprPtr> args;
  std::vector<FunctionArg> function_args;
  // False when the call had no parenthesised argument list (never produced
  // by this parser; kept so that the planner can state the rule).
  bool args_list = true;
  std::vector<Access> accesses;

  // Height of the tree under this node (1 for a leaf); the parser bounds it so
  // that every recursive walk over a tree stays within a small stack.
  uint32_t height = 1;

  Expr() = default;
  Expr(const Expr&) = delete;
  Expr& operator=(const Expr&) = delete;
};

// One item of a SELECT list.
struct SelectItem {
  enum class Kind { kExpr, kAliased, kWildcard } kind = Kind::kExpr;
  ExprPtr expr;
  Span span;
};

struct Select {
  std::vector<SelectItem> items;
  ExprPtr where;  // null without WHERE
};

// A parsed query; only what the wrappers inspect is kept.
struct Statement {
  std::shared_ptr<const std::string> source;
  // True when the query body is a plain SELECT (not a set operation, not VALUES).
  bool plain_select = false;
  Select select;  // the first SELECT of the body
};

// An expression together with the text its spans refer to.
struct ParsedExpr {
  std::shared_ptr<const std::string> source;
  ExprPtr expr;
  std::string_view Text(const Expr& e) const { return e.span.Of(*source); }
};

}  // namespace vantri::sql::ast

namespace vantri::sql::ast {
// A compact structural rendering for tests and debugging, independent of the
// source spacing: e.g. (= a 1), (in a [1 2]), (like! s 'x' esc='!').
std::string DebugString(const Expr& expr);
}  // namespace vantri::sql::ast
