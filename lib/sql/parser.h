// Parsing of filter and expression texts.
//
// A text is never parsed bare: it is wrapped into a one-statement query
// ("SELECT 1 FROM t WHERE {}" for filters, "SELECT {} FROM t" for expressions),
// that statement is parsed, and the wanted expression is taken out of it.
// Tokens after the end of the one statement are not read.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/status.h"
#include "lib/sql/ast.h"

namespace vantri::sql {

// Nesting limit of statements, queries and sub-expressions.
inline constexpr int kParserRecursionLimit = 50;
// Bound on the height of a syntax tree (long left-leaning operator chains).
inline constexpr uint32_t kMaxExpressionHeight = 1000;

// Tokenizes `text` (merging "==" into "="), then parses one statement.
// Errors (SqlCode::kInvalidInput):
//   "Error tokenizing statement: {text} ({description})"
//   "Error parsing statement: {text} ({description})"
Result<ast::Statement> ParseSqlStatement(std::string_view text);

// The WHERE expression of "SELECT 1 FROM t WHERE {filter}"; fails with
// "Filter is not valid: {filter}" when the body is not a plain SELECT with a
// WHERE clause.
Result<ast::ParsedExpr> ParseFilterClause(std::string_view filter);

// The first select item of "SELECT {expression} FROM t", which must be a bare
// expression; fails with "Expression is not valid: {expression}" otherwise.
Result<ast::ParsedExpr> ParseExpressionText(std::string_view expression);

}  // namespace vantri::sql
