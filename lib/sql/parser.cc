#include "lib/sql/parser.h"

#include <algorithm>
#include <initializer_list>
#include <utility>
#include <vector>

#include "lib/base/strings.h"
#include "lib/sql/error.h"
#include "lib/sql/tokenizer.h"

namespace vantri::sql {

namespace parser_detail {

using ast::Expr;
using ast::ExprKind;
using ast::ExprPtr;

// Precedence values of the dialect.
constexpr int kPrecOr = 5;
constexpr int kPrecAnd = 10;
constexpr int kPrecUnaryNot = 15;
constexpr int kPrecIs = 17;
constexpr int kPrecLike = 19;
constexpr int kPrecCompare = 20;
constexpr int kPrecPipe = 21;
constexpr int kPrecCaret = 22;
constexpr int kPrecAmpersand = 23;
constexpr int kPrecXor = 24;
constexpr int kPrecShift = 26;
constexpr int kPrecPlusMinus = 30;
constexpr int kPrecMulDiv = 40;
constexpr int kPrecAtTimeZone = 41;
constexpr int kPrecCollate = 42;
constexpr int kPrecDoubleColon = 50;
constexpr int kPrecPeriod = 100;

bool IsKeyword(const Token& t, std::string_view kw) {
  return t.kind == TokenKind::kWord && !t.backtick && EqualsIgnoreAsciiCase(t.text, kw);
}

bool IsSymbol(const Token& t, std::string_view sym) {
  return t.kind == TokenKind::kSymbol && t.text == sym;
}

// Keywords that never start an expression and never serve as implicit aliases.
constexpr std::string_view kReservedKeywords[] = {
    "SELECT", "FROM",      "WHERE", "GROUP",   "ORDER", "HAVING",  "LIMIT",    "OFFSET", "UNION",
    "EXCEPT", "INTERSECT", "AND",   "OR",      "IS",    "IN",      "BETWEEN",  "LIKE",   "ILIKE",
    "AS",     "ON",        "JOIN",  "WHEN",    "THEN",  "ELSE",    "END",      "ESCAPE", "USING",
    "INNER",  "LEFT",      "RIGHT", "FULL",    "CROSS", "NATURAL", "OUTER",    "WINDOW", "QUALIFY",
    "FETCH",  "FOR",       "INTO",  "SIMILAR", "RLIKE", "REGEXP",  "DISTINCT", "ALL",    "WITH",
    "VALUES", "COLLATE",   "XOR",   "DIV"};

bool IsReserved(const Token& t) {
  if (t.kind != TokenKind::kWord || t.backtick) return false;
  for (std::string_view kw : kReservedKeywords) {
    if (EqualsIgnoreAsciiCase(t.text, kw)) return true;
  }
  return false;
}

// SQL type names that may begin a typed string literal (DATE '...').
constexpr std::string_view kTypeWords[] = {
    "BOOLEAN",  "BOOL",      "TINYINT",     "SMALLINT", "INT",    "INTEGER", "BIGINT",
    "FLOAT",    "DOUBLE",    "REAL",        "STRING",   "BINARY", "DATE",    "TIMESTAMP",
    "DATETIME", "DECIMAL",   "NUMERIC",     "VARCHAR",  "CHAR",   "TEXT",    "TIME",
    "INT8",     "INT4",      "INT2",        "JSON",     "UUID",   "BYTEA",   "VARBINARY",
    "BLOB",     "CHARACTER", "TIMESTAMPTZ", "FLOAT4",   "FLOAT8", "INT16",   "INT32",
    "INT64",    "UINT8",     "UINT16",      "UINT32",   "UINT64", "INTERVAL"};

bool IsTypeWord(const Token& t) {
  if (t.kind != TokenKind::kWord || t.backtick) return false;
  for (std::string_view kw : kTypeWords) {
    if (EqualsIgnoreAsciiCase(t.text, kw)) return true;
  }
  return false;
}

std::string DescribeToken(const Token& t) {
  switch (t.kind) {
    case TokenKind::kEof:
      return "EOF";
    case TokenKind::kWord:
      return t.backtick ? StrCat("`", t.text, "`") : t.text;
    case TokenKind::kSingleQuoted:
      return StrCat("'", t.text, "'");
    case TokenKind::kDoubleQuoted:
      return StrCat("\"", t.text, "\"");
    case TokenKind::kHex:
      return StrCat("X'", t.text, "'");
    default:
      return t.text;
  }
}

class Parser {
 public:
  Parser(std::vector<Token> tokens, std::string_view source)
      : tokens_(std::move(tokens)), source_(source) {}

  Result<ast::Statement> ParseStatement() {
    TRY(Enter());
    ast::Statement st;
    TRY(ParseQuery(&st, /*top=*/true));
    Leave();
    return st;
  }

 private:
  // --- token helpers --------------------------------------------------------
  const Token& Peek(size_t ahead = 0) const {
    const size_t i = std::min(pos_ + ahead, tokens_.size() - 1);
    return tokens_[i];
  }
  const Token& Advance() {
    const Token& t = tokens_[pos_];
    prev_end_ = t.end;
    if (pos_ + 1 < tokens_.size()) ++pos_;
    return t;
  }
  bool ConsumeKeyword(std::string_view kw) {
    if (!IsKeyword(Peek(), kw)) return false;
    Advance();
    return true;
  }
  bool ConsumeSymbol(std::string_view sym) {
    if (!IsSymbol(Peek(), sym)) return false;
    Advance();
    return true;
  }
  Status Expected(std::string_view what) const {
    const Token& t = Peek();
    size_t line = 1, col = 1;
    for (size_t i = 0; i < t.begin && i < source_.size(); ++i) {
      if (source_[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    return ParseError(StrFormat("Expected: {}, found: {} at Line: {}, Column: {}", what,
                                DescribeToken(t), line, col));
  }
  Status ExpectKeyword(std::string_view kw) {
    if (ConsumeKeyword(kw)) return Status::OK();
    return Expected(kw);
  }
  Status ExpectSymbol(std::string_view sym) {
    if (ConsumeSymbol(sym)) return Status::OK();
    return Expected(sym);
  }

  Status Enter() {
    if (remaining_depth_ == 0) return ParseError("recursion limit exceeded");
    --remaining_depth_;
    return Status::OK();
  }
  void Leave() { ++remaining_depth_; }

  ExprPtr NewExpr(ExprKind kind, uint32_t begin) const {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->span.begin = begin;
    e->span.end = prev_end_;
    return e;
  }
  // Sets the end and the height of a node built from its operands.
  Result<ExprPtr> Finish(ExprPtr e) const {
    e->span.end = std::max(e->span.end, prev_end_);
    uint32_t h = 0;
    for (const auto& a : e->args) {
      if (a) h = std::max(h, a->height);
    }
    for (const auto& a : e->function_args) {
      if (a.expr) h = std::max(h, a.expr->height);
    }
    for (const auto& a : e->accesses) {
      if (a.key) h = std::max(h, a.key->height);
    }
    e->height = h + 1;
    if (e->height > kMaxExpressionHeight) {
      return ParseError(StrFormat("expression nests deeper than {} levels", kMaxExpressionHeight));
    }
    return e;
  }

  // Skips a balanced group starting at an opening symbol.
  Status SkipBalanced(std::string_view open, std::string_view close) {
    TRY(ExpectSymbol(open));
    int depth = 1;
    while (depth > 0) {
      const Token& t = Peek();
      if (t.kind == TokenKind::kEof) return Expected(close);
      if (IsSymbol(t, open)) ++depth;
      if (IsSymbol(t, close)) --depth;
      Advance();
    }
    return Status::OK();
  }

  // --- statements -----------------------------------------------------------
  Status ParseQuery(ast::Statement* st, bool top) {
    TRY(Enter());
    if (IsKeyword(Peek(), "WITH")) return Expected("SELECT");
    bool first_body = true;
    TRY(ParseQueryBody(st, top && first_body));
    while (IsKeyword(Peek(), "UNION") || IsKeyword(Peek(), "EXCEPT") ||
           IsKeyword(Peek(), "INTERSECT")) {
      Advance();
      if (!ConsumeKeyword("ALL")) ConsumeKeyword("DISTINCT");
      if (top) st->plain_select = false;
      ast::Statement ignored;
      TRY(ParseQueryBody(&ignored, false));
    }
    if (ConsumeKeyword("ORDER")) {
      TRY(ExpectKeyword("BY"));
      do {
        ASSIGN_OR_RETURN(ExprPtr ignored, ParseExpr());
        if (!ConsumeKeyword("ASC")) ConsumeKeyword("DESC");
        if (ConsumeKeyword("NULLS")) {
          if (!ConsumeKeyword("FIRST")) TRY(ExpectKeyword("LAST"));
        }
      } while (ConsumeSymbol(","));
    }
    if (ConsumeKeyword("LIMIT")) {
      if (!ConsumeKeyword("ALL")) {
        ASSIGN_OR_RETURN(ExprPtr ignored, ParseExpr());
      }
    }
    if (ConsumeKeyword("OFFSET")) {
      ASSIGN_OR_RETURN(ExprPtr ignored, ParseExpr());
      if (!ConsumeKeyword("ROWS")) ConsumeKeyword("ROW");
    }
    Leave();
    return Status::OK();
  }

  Status ParseQueryBody(ast::Statement* st, bool top) {
    if (IsKeyword(Peek(), "SELECT")) {
      Advance();
      if (top) st->plain_select = true;
      return ParseSelect(&st->select);
    }
    if (IsSymbol(Peek(), "(")) {
      Advance();
      ast::Statement inner;
      TRY(ParseQuery(&inner, false));
      TRY(ExpectSymbol(")"));
      if (top) st->plain_select = false;
      return Status::OK();
    }
    if (ConsumeKeyword("VALUES")) {
      if (top) st->plain_select = false;
      do {
        TRY(ExpectSymbol("("));
        do {
          ASSIGN_OR_RETURN(ExprPtr ignored, ParseExpr());
        } while (ConsumeSymbol(","));
        TRY(ExpectSymbol(")"));
      } while (ConsumeSymbol(","));
      return Status::OK();
    }
    return Expected("SELECT, VALUES, or a subquery in the query body");
  }

  Status ParseSelect(ast::Select* sel) {
    if (ConsumeKeyword("DISTINCT")) {
      if (ConsumeKeyword("ON")) TRY(SkipBalanced("(", ")"));
    } else {
      ConsumeKeyword("ALL");
    }
    do {
      ast::SelectItem item;
      TRY(ParseSelectItem(&item));
      sel->items.push_back(std::move(item));
    } while (ConsumeSymbol(","));
    if (ConsumeKeyword("FROM")) {
      do {
        TRY(ParseTableWithJoins());
      } while (ConsumeSymbol(","));
    }
    if (ConsumeKeyword("WHERE")) {
      ASSIGN_OR_RETURN(sel->where, ParseExpr());
    }
    if (ConsumeKeyword("GROUP")) {
      TRY(ExpectKeyword("BY"));
      if (!ConsumeKeyword("ALL")) {
        do {
          ASSIGN_OR_RETURN(ExprPtr ignored, ParseExpr());
        } while (ConsumeSymbol(","));
      }
    }
    if (ConsumeKeyword("HAVING")) {
      ASSIGN_OR_RETURN(ExprPtr ignored, ParseExpr());
    }
    return Status::OK();
  }

  Status ParseSelectItem(ast::SelectItem* item) {
    const uint32_t begin = Peek().begin;
    if (IsSymbol(Peek(), "*")) {
      Advance();
      item->kind = ast::SelectItem::Kind::kWildcard;
      item->span = {begin, prev_end_};
      return Status::OK();
    }
    // name.* and name.name.*
    if (Peek().kind == TokenKind::kWord && !IsReserved(Peek())) {
      size_t k = 0;
      while (Peek(k).kind == TokenKind::kWord && IsSymbol(Peek(k + 1), ".")) k += 2;
      if (k > 0 && IsSymbol(Peek(k), "*")) {
        for (size_t i = 0; i <= k; ++i) Advance();
        item->kind = ast::SelectItem::Kind::kWildcard;
        item->span = {begin, prev_end_};
        return Status::OK();
      }
    }
    ASSIGN_OR_RETURN(item->expr, ParseExpr());
    item->kind = ast::SelectItem::Kind::kExpr;
    if (ConsumeKeyword("AS")) {
      if (Peek().kind != TokenKind::kWord) return Expected("an identifier after AS");
      Advance();
      item->kind = ast::SelectItem::Kind::kAliased;
    } else if (Peek().kind == TokenKind::kWord && !IsReserved(Peek())) {
      Advance();
      item->kind = ast::SelectItem::Kind::kAliased;
    }
    item->span = {begin, prev_end_};
    return Status::OK();
  }

  Status ParseTableFactor() {
    if (IsSymbol(Peek(), "(")) {
      Advance();
      ast::Statement inner;
      TRY(ParseQuery(&inner, false));
      TRY(ExpectSymbol(")"));
    } else {
      if (Peek().kind != TokenKind::kWord || IsReserved(Peek())) {
        return Expected("identifier");
      }
      Advance();
      while (ConsumeSymbol(".")) {
        if (Peek().kind != TokenKind::kWord) return Expected("identifier");
        Advance();
      }
    }
    if (ConsumeKeyword("AS")) {
      if (Peek().kind != TokenKind::kWord) return Expected("identifier");
      Advance();
    } else if (Peek().kind == TokenKind::kWord && !IsReserved(Peek())) {
      Advance();
    }
    return Status::OK();
  }

  Status ParseTableWithJoins() {
    TRY(ParseTableFactor());
    while (true) {
      const size_t save = pos_;
      ConsumeKeyword("NATURAL");
      bool cross = false;
      if (ConsumeKeyword("CROSS")) {
        cross = true;
      } else if (ConsumeKeyword("INNER")) {
      } else if (ConsumeKeyword("LEFT") || ConsumeKeyword("RIGHT") || ConsumeKeyword("FULL")) {
        ConsumeKeyword("OUTER");
      }
      if (!ConsumeKeyword("JOIN")) {
        pos_ = save;
        return Status::OK();
      }
      TRY(ParseTableFactor());
      if (!cross) {
        if (ConsumeKeyword("ON")) {
          ASSIGN_OR_RETURN(ExprPtr ignored, ParseExpr());
        } else if (ConsumeKeyword("USING")) {
          TRY(SkipBalanced("(", ")"));
        }
      }
    }
  }

  // --- expressions ----------------------------------------------------------
  Result<ExprPtr> ParseExpr() { return ParseSubexpr(0); }

  Result<ExprPtr> ParseSubexpr(int precedence) {
    TRY(Enter());
    ASSIGN_OR_RETURN(ExprPtr expr, ParsePrefix());
    while (true) {
      const int next = NextPrecedence();
      if (precedence >= next) break;
      ASSIGN_OR_RETURN(expr, ParseInfix(std::move(expr), next));
    }
    Leave();
    return expr;
  }

  int NextPrecedence() const {
    const Token& t = Peek();
    if (t.kind == TokenKind::kWord && !t.backtick) {
      if (IsKeyword(t, "OR")) return kPrecOr;
      if (IsKeyword(t, "AND")) return kPrecAnd;
      if (IsKeyword(t, "XOR")) return kPrecXor;
      if (IsKeyword(t, "DIV")) return kPrecMulDiv;
      if (IsKeyword(t, "IS")) return kPrecIs;
      if (IsKeyword(t, "IN") || IsKeyword(t, "BETWEEN")) return kPrecCompare;
      if (IsKeyword(t, "LIKE") || IsKeyword(t, "ILIKE") || IsKeyword(t, "SIMILAR") ||
          IsKeyword(t, "RLIKE") || IsKeyword(t, "REGEXP")) {
        return kPrecLike;
      }
      if (IsKeyword(t, "NOT")) {
        const Token& n = Peek(1);
        if (IsKeyword(n, "IN") || IsKeyword(n, "BETWEEN")) return kPrecCompare;
        if (IsKeyword(n, "LIKE") || IsKeyword(n, "ILIKE") || IsKeyword(n, "SIMILAR") ||
            IsKeyword(n, "RLIKE") || IsKeyword(n, "REGEXP")) {
          return kPrecLike;
        }
        return 0;
      }
      if (IsKeyword(t, "AT") && IsKeyword(Peek(1), "TIME")) return kPrecAtTimeZone;
      if (IsKeyword(t, "COLLATE")) return kPrecCollate;
      return 0;
    }
    if (t.kind != TokenKind::kSymbol) return 0;
    static const std::pair<std::string_view, int> kOps[] = {
        {"=", kPrecCompare},      {"<", kPrecCompare},      {"<=", kPrecCompare},
        {"<>", kPrecCompare},     {"!=", kPrecCompare},     {">", kPrecCompare},
        {">=", kPrecCompare},     {"<=>", kPrecCompare},    {"~", kPrecCompare},
        {"!~", kPrecCompare},     {"~*", kPrecCompare},     {"|", kPrecPipe},
        {"^", kPrecCaret},        {"&", kPrecAmpersand},    {"<<", kPrecShift},
        {">>", kPrecShift},       {"+", kPrecPlusMinus},    {"-", kPrecPlusMinus},
        {"*", kPrecMulDiv},       {"/", kPrecMulDiv},       {"%", kPrecMulDiv},
        {"||", kPrecMulDiv},      {"->", kPrecDoubleColon}, {"->>", kPrecDoubleColon},
        {"::", kPrecDoubleColon}, {"[", kPrecDoubleColon},  {".", kPrecPeriod}};
    for (const auto& [sym, prec] : kOps) {
      if (t.text == sym) return prec;
    }
    return 0;
  }

  Result<ExprPtr> MakeBinary(ExprPtr left, std::string op, ExprPtr right) {
    auto e = std::make_unique<Expr>();
    e->kind = ExprKind::kBinaryOp;
    e->span.begin = left->span.begin;
    e->op = std::move(op);
    e->args.push_back(std::move(left));
    e->args.push_back(std::move(right));
    return Finish(std::move(e));
  }

  Result<ExprPtr> MakeUnsupported(std::string what, uint32_t begin, ExprPtr operand = nullptr) {
    auto e = std::make_unique<Expr>();
    e->kind = ExprKind::kUnsupported;
    e->op = std::move(what);
    e->span.begin = begin;
    if (operand) e->args.push_back(std::move(operand));
    return Finish(std::move(e));
  }

  Result<ExprPtr> ParseInfix(ExprPtr expr, int precedence) {
    const Token& t = Peek();
    const uint32_t begin = expr->span.begin;
    if (t.kind == TokenKind::kSymbol) {
      const std::string op = t.text;
      if (op == "::") {
        Advance();
        auto e = std::make_unique<Expr>();
        e->kind = ExprKind::kCast;
        e->cast_kind = ast::CastKind::kDoubleColon;
        e->span.begin = begin;
        ASSIGN_OR_RETURN(e->data_type, ParseDataType());
        e->args.push_back(std::move(expr));
        return Finish(std::move(e));
      }
      if (op == "[" || op == ".") return ParseAccess(std::move(expr));
      Advance();
      ASSIGN_OR_RETURN(ExprPtr right, ParseSubexpr(precedence));
      return MakeBinary(std::move(expr), op, std::move(right));
    }
    // Keyword operators.
    if (IsKeyword(t, "AND") || IsKeyword(t, "OR") || IsKeyword(t, "XOR") || IsKeyword(t, "DIV")) {
      std::string op = AsciiToUpper(Advance().text);
      ASSIGN_OR_RETURN(ExprPtr right, ParseSubexpr(precedence));
      return MakeBinary(std::move(expr), std::move(op), std::move(right));
    }
    if (ConsumeKeyword("IS")) return ParseIs(std::move(expr));
    if (IsKeyword(t, "AT")) {
      Advance();
      TRY(ExpectKeyword("TIME"));
      TRY(ExpectKeyword("ZONE"));
      ASSIGN_OR_RETURN(ExprPtr zone, ParseSubexpr(precedence));
      return MakeUnsupported("AT TIME ZONE", begin, std::move(expr));
    }
    if (ConsumeKeyword("COLLATE")) {
      if (Peek().kind != TokenKind::kWord) return Expected("collation name");
      Advance();
      while (ConsumeSymbol(".")) {
        if (Peek().kind != TokenKind::kWord) return Expected("identifier");
        Advance();
      }
      return MakeUnsupported("COLLATE", begin, std::move(expr));
    }
    const bool negated = ConsumeKeyword("NOT");
    if (ConsumeKeyword("IN")) return ParseIn(std::move(expr), negated);
    if (ConsumeKeyword("BETWEEN")) {
      auto e = std::make_unique<Expr>();
      e->kind = ExprKind::kBetween;
      e->negated = negated;
      e->span.begin = begin;
      ASSIGN_OR_RETURN(ExprPtr low, ParseSubexpr(kPrecCompare));
      TRY(ExpectKeyword("AND"));
      ASSIGN_OR_RETURN(ExprPtr high, ParseSubexpr(kPrecCompare));
      e->args.push_back(std::move(expr));
      e->args.push_back(std::move(low));
      e->args.push_back(std::move(high));
      return Finish(std::move(e));
    }
    if (IsKeyword(Peek(), "LIKE") || IsKeyword(Peek(), "ILIKE")) {
      const bool ilike = IsKeyword(Advance(), "ILIKE");
      auto e = std::make_unique<Expr>();
      e->kind = ExprKind::kLike;
      e->negated = negated;
      e->case_insensitive = ilike;
      e->span.begin = begin;
      ASSIGN_OR_RETURN(ExprPtr pattern, ParseSubexpr(kPrecLike));
      e->args.push_back(std::move(expr));
      e->args.push_back(std::move(pattern));
      if (ConsumeKeyword("ESCAPE")) {
        ASSIGN_OR_RETURN(ast::Value v, ParseValueToken());
        e->escape = std::move(v);
      }
      return Finish(std::move(e));
    }
    if (ConsumeKeyword("SIMILAR")) {
      TRY(ExpectKeyword("TO"));
      ASSIGN_OR_RETURN(ExprPtr pattern, ParseSubexpr(kPrecLike));
      if (ConsumeKeyword("ESCAPE")) {
        ASSIGN_OR_RETURN(ast::Value ignored, ParseValueToken());
      }
      return MakeUnsupported("SIMILAR TO", begin, std::move(expr));
    }
    if (IsKeyword(Peek(), "RLIKE") || IsKeyword(Peek(), "REGEXP")) {
      std::string what = AsciiToUpper(Advance().text);
      ASSIGN_OR_RETURN(ExprPtr pattern, ParseSubexpr(kPrecLike));
      return MakeUnsupported(std::move(what), begin, std::move(expr));
    }
    return Expected("an infix operator");
  }

  Result<ExprPtr> ParseIs(ExprPtr expr) {
    const uint32_t begin = expr->span.begin;
    const bool negated = ConsumeKeyword("NOT");
    ExprKind kind;
    if (ConsumeKeyword("NULL")) {
      kind = negated ? ExprKind::kIsNotNull : ExprKind::kIsNull;
    } else if (ConsumeKeyword("TRUE")) {
      kind = negated ? ExprKind::kIsNotTrue : ExprKind::kIsTrue;
    } else if (ConsumeKeyword("FALSE")) {
      kind = negated ? ExprKind::kIsNotFalse : ExprKind::kIsFalse;
    } else if (ConsumeKeyword("UNKNOWN")) {
      return MakeUnsupported(negated ? "IS NOT UNKNOWN" : "IS UNKNOWN", begin, std::move(expr));
    } else if (ConsumeKeyword("DISTINCT")) {
      TRY(ExpectKeyword("FROM"));
      ASSIGN_OR_RETURN(ExprPtr other, ParseSubexpr(kPrecIs));
      return MakeUnsupported(negated ? "IS NOT DISTINCT FROM" : "IS DISTINCT FROM", begin,
                             std::move(expr));
    } else {
      return Expected("[NOT] NULL | TRUE | FALSE | DISTINCT | UNKNOWN after IS");
    }
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->span.begin = begin;
    e->args.push_back(std::move(expr));
    return Finish(std::move(e));
  }

  Result<ExprPtr> ParseIn(ExprPtr expr, bool negated) {
    const uint32_t begin = expr->span.begin;
    if (ConsumeKeyword("UNNEST")) {
      TRY(SkipBalanced("(", ")"));
      return MakeUnsupported("IN UNNEST", begin, std::move(expr));
    }
    if (IsSymbol(Peek(), "(") && (IsKeyword(Peek(1), "SELECT") || IsKeyword(Peek(1), "WITH"))) {
      TRY(SkipBalanced("(", ")"));
      return MakeUnsupported("IN (subquery)", begin, std::move(expr));
    }
    TRY(ExpectSymbol("("));
    auto e = std::make_unique<Expr>();
    e->kind = ExprKind::kInList;
    e->negated = negated;
    e->span.begin = begin;
    e->args.push_back(std::move(expr));
    // Items are read in a loop: a list of any length costs no stack.
    do {
      ASSIGN_OR_RETURN(ExprPtr item, ParseExpr());
      e->args.push_back(std::move(item));
    } while (ConsumeSymbol(","));
    TRY(ExpectSymbol(")"));
    return Finish(std::move(e));
  }

  // a[...] and (x).b chains.
  Result<ExprPtr> ParseAccess(ExprPtr root) {
    ExprPtr e;
    if (root->kind == ExprKind::kFieldAccess) {
      e = std::move(root);
    } else {
      e = std::make_unique<Expr>();
      e->kind = ExprKind::kFieldAccess;
      e->span.begin = root->span.begin;
      e->args.push_back(std::move(root));
    }
    ast::Access access;
    access.span.begin = Peek().begin;
    if (ConsumeSymbol(".")) {
      if (Peek().kind == TokenKind::kWord) {
        const Token& t = Advance();
        access.kind = ast::Access::Kind::kDot;
        access.field = ast::Ident{t.text, t.backtick};
      } else {
        access.kind = ast::Access::Kind::kDot;
        ASSIGN_OR_RETURN(access.key, ParsePrefix());
      }
    } else {
      TRY(ExpectSymbol("["));
      access.kind = ast::Access::Kind::kSubscript;
      if (IsSymbol(Peek(), ":")) {
        access.kind = ast::Access::Kind::kSlice;
      } else {
        ASSIGN_OR_RETURN(access.key, ParseExpr());
      }
      if (ConsumeSymbol(":")) {
        access.kind = ast::Access::Kind::kSlice;
        if (!IsSymbol(Peek(), "]")) {
          ASSIGN_OR_RETURN(ExprPtr ignored, ParseExpr());
          if (ConsumeSymbol(":")) {
            ASSIGN_OR_RETURN(ExprPtr ignored2, ParseExpr());
          }
        }
      }
      TRY(ExpectSymbol("]"));
    }
    access.span.end = prev_end_;
    e->accesses.push_back(std::move(access));
    return Finish(std::move(e));
  }

  Result<ast::Value> ParseValueToken() {
    const Token& t = Peek();
    ast::Value v;
    switch (t.kind) {
      case TokenKind::kNumber:
        v.kind = ast::ValueKind::kNumber;
        break;
      case TokenKind::kSingleQuoted:
        v.kind = ast::ValueKind::kSingleQuoted;
        break;
      case TokenKind::kDoubleQuoted:
        v.kind = ast::ValueKind::kDoubleQuoted;
        break;
      case TokenKind::kHex:
        v.kind = ast::ValueKind::kHex;
        break;
      case TokenKind::kNationalString:
        v.kind = ast::ValueKind::kNationalString;
        break;
      case TokenKind::kEscapedString:
        v.kind = ast::ValueKind::kEscapedString;
        break;
      case TokenKind::kDollarQuoted:
        v.kind = ast::ValueKind::kDollarQuoted;
        break;
      case TokenKind::kPlaceholder:
        v.kind = ast::ValueKind::kPlaceholder;
        break;
      case TokenKind::kWord:
        if (IsKeyword(t, "TRUE") || IsKeyword(t, "FALSE")) {
          v.kind = ast::ValueKind::kBoolean;
          v.boolean = IsKeyword(t, "TRUE");
          v.text = AsciiToUpper(t.text);
          Advance();
          return v;
        }
        if (IsKeyword(t, "NULL")) {
          v.kind = ast::ValueKind::kNull;
          v.text = "NULL";
          Advance();
          return v;
        }
        return Expected("a value");
      default:
        return Expected("a value");
    }
    v.text = t.text;
    Advance();
    return v;
  }

  Result<uint64_t> ParseUnsigned() {
    const Token& t = Peek();
    if (t.kind != TokenKind::kNumber) return Expected("literal int");
    uint64_t v = 0;
    for (char c : t.text) {
      if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return Expected("literal int");
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    Advance();
    return v;
  }

  Result<ast::DataType> ParseDataType() {
    ast::DataType dt;
    dt.span.begin = Peek().begin;
    const Token& t = Peek();
    if (t.kind != TokenKind::kWord || t.backtick) return Expected("a data type name");
    dt.name = AsciiToUpper(Advance().text);
    if (dt.name == "DOUBLE" && ConsumeKeyword("PRECISION")) dt.name = "DOUBLE PRECISION";
    if (dt.name == "CHARACTER" && ConsumeKeyword("VARYING")) dt.name = "CHARACTER VARYING";
    if (ConsumeSymbol("(")) {
      dt.has_parens = true;
      do {
        ASSIGN_OR_RETURN(uint64_t n, ParseUnsigned());
        dt.args.push_back(n);
      } while (ConsumeSymbol(","));
      TRY(ExpectSymbol(")"));
    }
    if (ConsumeKeyword("UNSIGNED")) dt.is_unsigned = true;
    if (dt.name == "TIMESTAMP" || dt.name == "TIME") {
      if (IsKeyword(Peek(), "WITH") || IsKeyword(Peek(), "WITHOUT")) {
        const bool with = IsKeyword(Advance(), "WITH");
        TRY(ExpectKeyword("TIME"));
        TRY(ExpectKeyword("ZONE"));
        dt.time_zone = with ? ast::DataType::TimeZone::kWith : ast::DataType::TimeZone::kWithout;
      }
    }
    if (dt.name == "ARRAY" && ConsumeSymbol("<")) {
      ASSIGN_OR_RETURN(ast::DataType ignored, ParseDataType());
      TRY(ExpectSymbol(">"));
    }
    dt.span.end = prev_end_;
    return dt;
  }

  Result<ExprPtr> ParseCast(ast::CastKind kind, uint32_t begin) {
    TRY(ExpectSymbol("("));
    ASSIGN_OR_RETURN(ExprPtr inner, ParseExpr());
    TRY(ExpectKeyword("AS"));
    auto e = std::make_unique<Expr>();
    e->kind = ExprKind::kCast;
    e->cast_kind = kind;
    e->span.begin = begin;
    ASSIGN_OR_RETURN(e->data_type, ParseDataType());
    if (ConsumeKeyword("FORMAT")) {
      ASSIGN_OR_RETURN(ast::Value ignored, ParseValueToken());
    }
    TRY(ExpectSymbol(")"));
    e->args.push_back(std::move(inner));
    return Finish(std::move(e));
  }

  Result<ExprPtr> ParseCase(uint32_t begin) {
    // CASE [operand] WHEN c THEN r ... [ELSE e] END: recognised, never planned.
    if (!IsKeyword(Peek(), "WHEN")) {
      ASSIGN_OR_RETURN(ExprPtr operand, ParseExpr());
    }
    TRY(ExpectKeyword("WHEN"));
    do {
      ASSIGN_OR_RETURN(ExprPtr cond, ParseExpr());
      TRY(ExpectKeyword("THEN"));
      ASSIGN_OR_RETURN(ExprPtr result, ParseExpr());
    } while (ConsumeKeyword("WHEN"));
    if (ConsumeKeyword("ELSE")) {
      ASSIGN_OR_RETURN(ExprPtr otherwise, ParseExpr());
    }
    TRY(ExpectKeyword("END"));
    return MakeUnsupported("CASE", begin);
  }

  Result<ExprPtr> ParseFunction(std::vector<ast::Ident> name, uint32_t begin) {
    TRY(ExpectSymbol("("));
    auto e = std::make_unique<Expr>();
    e->kind = ExprKind::kFunction;
    e->span.begin = begin;
    e->idents = std::move(name);
    if (ConsumeKeyword("DISTINCT")) {
      e->op = "DISTINCT";
    } else {
      ConsumeKeyword("ALL");
    }
    if (!IsSymbol(Peek(), ")")) {
      do {
        ast::FunctionArg arg;
        arg.span.begin = Peek().begin;
        if (IsSymbol(Peek(), "*")) {
          Advance();
          arg.kind = ast::FunctionArg::Kind::kWildcard;
        } else if (Peek().kind == TokenKind::kWord && IsSymbol(Peek(1), "=>")) {
          arg.kind = ast::FunctionArg::Kind::kNamed;
          arg.name = Advance().text;
          Advance();
          ASSIGN_OR_RETURN(arg.expr, ParseExpr());
        } else {
          ASSIGN_OR_RETURN(arg.expr, ParseExpr());
        }
        arg.span.end = prev_end_;
        e->function_args.push_back(std::move(arg));
      } while (ConsumeSymbol(","));
    }
    TRY(ExpectSymbol(")"));
    if (IsKeyword(Peek(), "OVER") || IsKeyword(Peek(), "FILTER") || IsKeyword(Peek(), "WITHIN")) {
      const bool within = IsKeyword(Advance(), "WITHIN");
      if (within) TRY(ExpectKeyword("GROUP"));
      if (IsSymbol(Peek(), "(")) {
        TRY(SkipBalanced("(", ")"));
      } else if (Peek().kind == TokenKind::kWord) {
        Advance();
      } else {
        return Expected("(");
      }
      return MakeUnsupported("window or filter clause", begin);
    }
    return Finish(std::move(e));
  }

  // True when the parenthesised group at the current "(" holds FROM or FOR at
  // its top level (the keyword form of SUBSTRING).
  bool KeywordArgsAhead() const {
    int depth = 0;
    for (size_t k = 0;; ++k) {
      const Token& t = Peek(k);
      if (t.kind == TokenKind::kEof) return false;
      if (IsSymbol(t, "(")) ++depth;
      if (IsSymbol(t, ")") && --depth == 0) return false;
      if (depth == 1 && (IsKeyword(t, "FROM") || IsKeyword(t, "FOR"))) return true;
    }
  }

  Result<ExprPtr> ParsePrefix() {
    const Token& t = Peek();
    const uint32_t begin = t.begin;
    switch (t.kind) {
      case TokenKind::kEof:
        return Expected("an expression");
      case TokenKind::kNumber:
      case TokenKind::kSingleQuoted:
      case TokenKind::kDoubleQuoted:
      case TokenKind::kHex:
      case TokenKind::kNationalString:
      case TokenKind::kEscapedString:
      case TokenKind::kDollarQuoted:
      case TokenKind::kPlaceholder: {
        auto e = std::make_unique<Expr>();
        e->kind = ExprKind::kValue;
        e->span.begin = begin;
        ASSIGN_OR_RETURN(e->value, ParseValueToken());
        return Finish(std::move(e));
      }
      case TokenKind::kSymbol:
        return ParsePrefixSymbol();
      case TokenKind::kWord:
        break;
    }
    if (!t.backtick) {
      if (IsKeyword(t, "TRUE") || IsKeyword(t, "FALSE") || IsKeyword(t, "NULL")) {
        auto e = std::make_unique<Expr>();
        e->kind = ExprKind::kValue;
        e->span.begin = begin;
        ASSIGN_OR_RETURN(e->value, ParseValueToken());
        return Finish(std::move(e));
      }
      if (IsKeyword(t, "NOT")) {
        Advance();
        if (IsKeyword(Peek(), "EXISTS")) {
          Advance();
          TRY(SkipBalanced("(", ")"));
          return MakeUnsupported("NOT EXISTS", begin);
        }
        ASSIGN_OR_RETURN(ExprPtr operand, ParseSubexpr(kPrecUnaryNot));
        auto e = std::make_unique<Expr>();
        e->kind = ExprKind::kUnaryOp;
        e->op = "NOT";
        e->span.begin = begin;
        e->args.push_back(std::move(operand));
        return Finish(std::move(e));
      }
      if (IsKeyword(t, "CAST") && IsSymbol(Peek(1), "(")) {
        Advance();
        return ParseCast(ast::CastKind::kCast, begin);
      }
      if (IsKeyword(t, "TRY_CAST") && IsSymbol(Peek(1), "(")) {
        Advance();
        return ParseCast(ast::CastKind::kTryCast, begin);
      }
      if (IsKeyword(t, "SAFE_CAST") && IsSymbol(Peek(1), "(")) {
        Advance();
        return ParseCast(ast::CastKind::kSafeCast, begin);
      }
      if (IsKeyword(t, "CASE")) {
        Advance();
        return ParseCase(begin);
      }
      if (IsKeyword(t, "EXISTS") && IsSymbol(Peek(1), "(")) {
        Advance();
        TRY(SkipBalanced("(", ")"));
        return MakeUnsupported("EXISTS", begin);
      }
      if (IsKeyword(t, "ARRAY") && IsSymbol(Peek(1), "[")) {
        Advance();
        return ParseArray(begin);
      }
      if (IsKeyword(t, "INTERVAL")) {
        Advance();
        ASSIGN_OR_RETURN(ExprPtr value, ParsePrefix());
        static constexpr std::string_view kUnits[] = {
            "YEAR",         "YEARS",       "MONTH",        "MONTHS",     "WEEK",
            "WEEKS",        "DAY",         "DAYS",         "HOUR",       "HOURS",
            "MINUTE",       "MINUTES",     "SECOND",       "SECONDS",    "MILLISECOND",
            "MILLISECONDS", "MICROSECOND", "MICROSECONDS", "NANOSECOND", "NANOSECONDS"};
        auto consume_unit = [&] {
          for (std::string_view u : kUnits) {
            if (ConsumeKeyword(u)) return true;
          }
          return false;
        };
        if (consume_unit() && ConsumeKeyword("TO")) consume_unit();
        return MakeUnsupported("INTERVAL", begin);
      }
      static constexpr std::string_view kKeywordForms[] = {
          "EXTRACT", "CEIL", "FLOOR", "POSITION", "TRIM", "OVERLAY", "CONVERT"};
      for (std::string_view kw : kKeywordForms) {
        if (IsKeyword(t, kw) && IsSymbol(Peek(1), "(")) {
          std::string what = AsciiToUpper(t.text);
          Advance();
          TRY(SkipBalanced("(", ")"));
          return MakeUnsupported(std::move(what), begin);
        }
      }
      if (IsKeyword(t, "SUBSTRING") && IsSymbol(Peek(1), "(")) {
        Advance();
        if (KeywordArgsAhead()) {
          TRY(SkipBalanced("(", ")"));
          return MakeUnsupported("SUBSTRING", begin);
        }
        return ParseFunction({ast::Ident{t.text, false}}, begin);
      }
      if (IsReserved(t)) return Expected("an expression");
      // Typed string literal: DATE '2024-01-31', TIMESTAMP(3) '...'.
      if (IsTypeWord(t)) {
        const size_t save = pos_;
        const uint32_t save_end = prev_end_;
        auto dt = ParseDataType();
        if (dt.ok() &&
            (Peek().kind == TokenKind::kSingleQuoted || Peek().kind == TokenKind::kDoubleQuoted)) {
          auto e = std::make_unique<Expr>();
          e->kind = ExprKind::kTypedString;
          e->span.begin = begin;
          e->data_type = std::move(dt).value();
          ASSIGN_OR_RETURN(e->value, ParseValueToken());
          return Finish(std::move(e));
        }
        pos_ = save;
        prev_end_ = save_end;
      }
    }
    // Identifier, compound identifier or function call.
    std::vector<ast::Ident> idents;
    idents.push_back(ast::Ident{Advance().text, t.backtick});
    while (IsSymbol(Peek(), ".") && Peek(1).kind == TokenKind::kWord) {
      Advance();
      const Token& part = Advance();
      idents.push_back(ast::Ident{part.text, part.backtick});
    }
    if (IsSymbol(Peek(), "(")) return ParseFunction(std::move(idents), begin);
    auto e = std::make_unique<Expr>();
    e->span.begin = begin;
    if (idents.size() == 1) {
      e->kind = ExprKind::kIdentifier;
      e->ident = std::move(idents[0]);
    } else {
      e->kind = ExprKind::kCompoundIdentifier;
      e->idents = std::move(idents);
    }
    return Finish(std::move(e));
  }

  Result<ExprPtr> ParseArray(uint32_t begin) {
    TRY(ExpectSymbol("["));
    auto e = std::make_unique<Expr>();
    e->kind = ExprKind::kArray;
    e->span.begin = begin;
    if (!IsSymbol(Peek(), "]")) {
      do {
        ASSIGN_OR_RETURN(ExprPtr item, ParseExpr());
        e->args.push_back(std::move(item));
      } while (ConsumeSymbol(","));
    }
    TRY(ExpectSymbol("]"));
    return Finish(std::move(e));
  }

  Result<ExprPtr> ParsePrefixSymbol() {
    const Token& t = Peek();
    const uint32_t begin = t.begin;
    if (t.text == "-" || t.text == "+" || t.text == "~" || t.text == "!") {
      std::string op = Advance().text;
      ASSIGN_OR_RETURN(ExprPtr operand, ParseSubexpr(kPrecMulDiv));
      auto e = std::make_unique<Expr>();
      e->kind = ExprKind::kUnaryOp;
      e->op = std::move(op);
      e->span.begin = begin;
      e->args.push_back(std::move(operand));
      return Finish(std::move(e));
    }
    if (t.text == "(") {
      if (IsKeyword(Peek(1), "SELECT") || IsKeyword(Peek(1), "WITH")) {
        TRY(SkipBalanced("(", ")"));
        return MakeUnsupported("subquery", begin);
      }
      Advance();
      ASSIGN_OR_RETURN(ExprPtr inner, ParseExpr());
      if (ConsumeSymbol(",")) {
        do {
          ASSIGN_OR_RETURN(ExprPtr ignored, ParseExpr());
        } while (ConsumeSymbol(","));
        TRY(ExpectSymbol(")"));
        return MakeUnsupported("tuple", begin);
      }
      TRY(ExpectSymbol(")"));
      auto e = std::make_unique<Expr>();
      e->kind = ExprKind::kNested;
      e->span.begin = begin;
      e->args.push_back(std::move(inner));
      return Finish(std::move(e));
    }
    if (t.text == "[") return ParseArray(begin);
    if (t.text == "{") {
      TRY(SkipBalanced("{", "}"));
      return MakeUnsupported("dictionary", begin);
    }
    return Expected("an expression");
  }

  std::vector<Token> tokens_;
  std::string_view source_;
  size_t pos_ = 0;
  uint32_t prev_end_ = 0;
  int remaining_depth_ = kParserRecursionLimit;
};

}  // namespace parser_detail

Result<ast::Statement> ParseSqlStatement(std::string_view text) {
  auto source = std::make_shared<const std::string>(text);
  auto tokens = Tokenize(*source);
  if (!tokens.ok()) {
    return InvalidInput(
        StrFormat("Error tokenizing statement: {} ({})", text, tokens.status().message()));
  }
  MergeDoubleEquals(&tokens.value());
  parser_detail::Parser parser(std::move(tokens).value(), *source);
  auto st = parser.ParseStatement();
  if (!st.ok()) {
    return InvalidInput(StrFormat("Error parsing statement: {} ({})", text, st.status().message()));
  }
  st->source = std::move(source);
  return st;
}

Result<ast::ParsedExpr> ParseFilterClause(std::string_view filter) {
  ASSIGN_OR_RETURN(ast::Statement st, ParseSqlStatement(StrCat("SELECT 1 FROM t WHERE ", filter)));
  if (!st.plain_select || st.select.where == nullptr) {
    return InvalidInput(StrCat("Filter is not valid: ", filter));
  }
  return ast::ParsedExpr{std::move(st.source), std::move(st.select.where)};
}

Result<ast::ParsedExpr> ParseExpressionText(std::string_view expression) {
  ASSIGN_OR_RETURN(ast::Statement st, ParseSqlStatement(StrCat("SELECT ", expression, " FROM t")));
  if (!st.plain_select || st.select.items.empty() ||
      st.select.items[0].kind != ast::SelectItem::Kind::kExpr) {
    return InvalidInput(StrCat("Expression is not valid: ", expression));
  }
  return ast::ParsedExpr{std::move(st.source), std::move(st.select.items[0].expr)};
}

}  // namespace vantri::sql
