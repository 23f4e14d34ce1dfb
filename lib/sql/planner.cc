#include "lib/sql/planner.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "lib/arrow/compute.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/sql/coercion.h"
#include "lib/sql/error.h"
#include "lib/sql/parser.h"

namespace vantri::sql {

namespace planner_detail {

using ast::ExprKind;

constexpr std::string_view kSupportedTypes[] = {"int [unsigned]",
                                                "tinyint [unsigned]",
                                                "smallint [unsigned]",
                                                "bigint [unsigned]",
                                                "float",
                                                "double",
                                                "string",
                                                "binary",
                                                "date",
                                                "timestamp(precision)",
                                                "datetime(precision)",
                                                "decimal(precision,scale)",
                                                "boolean"};

std::optional<int64_t> ParseInt64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  for (size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return std::nullopt;
  }
  int64_t v = 0;
  std::string_view digits = text;
  if (text[0] == '+') digits.remove_prefix(1);
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseFloat64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string s(text);
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  // strtod accepts words (inf, nan) and hex forms that are no SQL numbers.
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
      return std::nullopt;
    }
  }
  return v;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// X'..': two digits per byte; an odd count makes the first digit a byte alone;
// any other character makes a null Binary.
ScalarValue HexLiteral(std::string_view digits) {
  std::string bytes;
  size_t i = 0;
  if (digits.size() % 2 == 1) {
    const int d = HexDigit(digits[0]);
    if (d < 0) return ScalarValue::MakeNull(arrow::Binary());
    bytes.push_back(static_cast<char>(d));
    i = 1;
  }
  for (; i < digits.size(); i += 2) {
    const int hi = HexDigit(digits[i]);
    const int lo = HexDigit(digits[i + 1]);
    if (hi < 0 || lo < 0) return ScalarValue::MakeNull(arrow::Binary());
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  auto r = ScalarValue::MakeBytes(arrow::Binary(), bytes);
  return r.ok() ? std::move(r).value() : ScalarValue::MakeNull(arrow::Binary());
}

std::string ValueAsWritten(const ast::Value& v) {
  switch (v.kind) {
    case ast::ValueKind::kSingleQuoted:
      return StrCat("'", v.text, "'");
    case ast::ValueKind::kDoubleQuoted:
      return StrCat("\"", v.text, "\"");
    case ast::ValueKind::kHex:
      return StrCat("X'", v.text, "'");
    case ast::ValueKind::kNationalString:
      return StrCat("N'", v.text, "'");
    case ast::ValueKind::kEscapedString:
      return StrCat("E'", v.text, "'");
    case ast::ValueKind::kDollarQuoted:
      return StrCat("$$", v.text, "$$");
    default:
      return v.text;
  }
}

Result<ScalarValue> PlanLiteralValue(const ast::Value& v) {
  switch (v.kind) {
    case ast::ValueKind::kNumber:
      return PlanNumberLiteral(v.text, false);
    case ast::ValueKind::kSingleQuoted:
    case ast::ValueKind::kDoubleQuoted:
      return ScalarValue::MakeUtf8(v.text);
    case ast::ValueKind::kHex:
      return HexLiteral(v.text);
    case ast::ValueKind::kBoolean:
      return ScalarValue::MakeBool(v.boolean);
    case ast::ValueKind::kNull:
      return ScalarValue();
    default:
      return InvalidInput(StrFormat("Unsupported Value {}", ValueAsWritten(v)));
  }
}

std::optional<Operator> BinaryOperator(std::string_view op) {
  static const std::pair<std::string_view, Operator> kOps[] = {
      {"+", Operator::kPlus},   {"-", Operator::kMinus},  {"*", Operator::kMultiply},
      {"/", Operator::kDivide}, {"%", Operator::kModulo}, {"||", Operator::kStringConcat},
      {">", Operator::kGt},     {"<", Operator::kLt},     {">=", Operator::kGtEq},
      {"<=", Operator::kLtEq},  {"=", Operator::kEq},     {"<>", Operator::kNotEq},
      {"!=", Operator::kNotEq}, {"AND", Operator::kAnd},  {"OR", Operator::kOr}};
  for (const auto& [text, o] : kOps) {
    if (text == op) return o;
  }
  return std::nullopt;
}

std::string UnaryOperatorName(std::string_view op) {
  if (op == "+") return "Plus";
  if (op == "-") return "Minus";
  if (op == "NOT") return "Not";
  if (op == "~") return "PGBitwiseNot";
  if (op == "!") return "BangNot";
  return std::string(op);
}

// Builds the one-row List literal of `values` (all of `item_type`).
Result<ScalarValue> ListLiteral(const std::vector<ScalarValue>& values,
                                const arrow::DataTypePtr& item_type) {
  arrow::ArrayVector pieces;
  for (const auto& v : values) {
    ASSIGN_OR_RETURN(arrow::ArrayPtr a, v.ToArray(1));
    pieces.push_back(std::move(a));
  }
  arrow::ArrayPtr child;
  if (pieces.empty()) {
    ASSIGN_OR_RETURN(child, arrow::MakeEmptyArray(item_type));
  } else {
    ASSIGN_OR_RETURN(child, arrow::Concat(pieces));
  }
  const int32_t offsets[2] = {0, static_cast<int32_t>(values.size())};
  auto offset_buffer = arrow::Buffer::CopyOf(offsets, sizeof(offsets));
  auto type = arrow::List(arrow::MakeField("item", item_type, true));
  ASSIGN_OR_RETURN(arrow::ArrayPtr list,
                   arrow::Array::Make(type, 1, {nullptr, offset_buffer}, {child}));
  return ScalarValue::FromArray(*list, 0);
}

class SqlToExpr {
 public:
  SqlToExpr(const ExprPlanner& planner, std::string_view source)
      : planner_(planner), schema_(*planner.schema()), source_(source) {}

  Result<ExprPtr> Plan(const ast::Expr& e) {
    switch (e.kind) {
      case ExprKind::kIdentifier:
        if (e.ident.backtick) return Col(e.ident.value);
        if (in_function_) return Col(AsciiToLower(e.ident.value));
        return Col(ResolveFieldName(schema_, e.ident.value));
      case ExprKind::kCompoundIdentifier:
        return PlanColumnPath(e.idents);
      case ExprKind::kFieldAccess:
        return PlanFieldAccess(e);
      case ExprKind::kIsNull:
      case ExprKind::kIsNotNull:
      case ExprKind::kIsTrue:
      case ExprKind::kIsFalse:
      case ExprKind::kIsNotTrue:
      case ExprKind::kIsNotFalse: {
        ASSIGN_OR_RETURN(ExprPtr operand, Plan(*e.args[0]));
        const int k = static_cast<int>(e.kind) - static_cast<int>(ExprKind::kIsNull);
        return IsTest(static_cast<sql::ExprKind>(static_cast<int>(sql::ExprKind::kIsNull) + k),
                      std::move(operand));
      }
      case ExprKind::kUnaryOp:
        return PlanUnary(e);
      case ExprKind::kBinaryOp: {
        ASSIGN_OR_RETURN(ExprPtr left, Plan(*e.args[0]));
        std::optional<Operator> op = BinaryOperator(e.op);
        if (!op) return InvalidInput(StrFormat("Operator {} is not supported", e.op));
        ASSIGN_OR_RETURN(ExprPtr right, Plan(*e.args[1]));
        return Binary(std::move(left), *op, std::move(right));
      }
      case ExprKind::kLike: {
        ASSIGN_OR_RETURN(ExprPtr expr, Plan(*e.args[0]));
        ASSIGN_OR_RETURN(ExprPtr pattern, Plan(*e.args[1]));
        std::optional<std::string> escape;
        if (e.escape) {
          if (e.escape->kind != ast::ValueKind::kSingleQuoted) {
            return InvalidInput(StrFormat(
                "Invalid escape character in LIKE expression. Expected a single character "
                "wrapped with single quotes, got {}",
                ValueAsWritten(*e.escape)));
          }
          if (!e.escape->text.empty()) escape = FirstChar(e.escape->text);
        }
        return Like(e.negated, std::move(expr), std::move(pattern), std::move(escape),
                    e.case_insensitive);
      }
      case ExprKind::kInList: {
        ASSIGN_OR_RETURN(ExprPtr expr, Plan(*e.args[0]));
        ExprVector items;
        items.reserve(e.args.size() - 1);
        for (size_t i = 1; i < e.args.size(); ++i) {
          ASSIGN_OR_RETURN(ExprPtr item, Plan(*e.args[i]));
          items.push_back(std::move(item));
        }
        return InList(std::move(expr), std::move(items), e.negated);
      }
      case ExprKind::kBetween: {
        ASSIGN_OR_RETURN(ExprPtr expr, Plan(*e.args[0]));
        ASSIGN_OR_RETURN(ExprPtr low, Plan(*e.args[1]));
        ASSIGN_OR_RETURN(ExprPtr high, Plan(*e.args[2]));
        return Between(std::move(expr), e.negated, std::move(low), std::move(high));
      }
      case ExprKind::kCast: {
        ASSIGN_OR_RETURN(ExprPtr expr, Plan(*e.args[0]));
        ASSIGN_OR_RETURN(arrow::DataTypePtr type, planner_.PlanDataType(e.data_type, source_));
        if (e.cast_kind == ast::CastKind::kTryCast || e.cast_kind == ast::CastKind::kSafeCast) {
          return TryCast(std::move(expr), std::move(type));
        }
        return Cast(std::move(expr), std::move(type));
      }
      case ExprKind::kTypedString: {
        ASSIGN_OR_RETURN(arrow::DataTypePtr type, planner_.PlanDataType(e.data_type, source_));
        return Cast(Lit(ScalarValue::MakeUtf8(e.value.text)), std::move(type));
      }
      case ExprKind::kNested:
        return Plan(*e.args[0]);
      case ExprKind::kValue: {
        ASSIGN_OR_RETURN(ScalarValue v, PlanLiteralValue(e.value));
        return Lit(std::move(v));
      }
      case ExprKind::kFunction:
        return PlanFunction(e);
      case ExprKind::kArray:
        return PlanArray(e);
      case ExprKind::kUnsupported:
        break;
    }
    return InvalidInput(
        StrFormat("Expression '{}' is not supported SQL in quarn", e.span.Of(source_)));
  }

 private:
  static std::string FirstChar(std::string_view text) {
    const auto b0 = static_cast<unsigned char>(text[0]);
    size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : 4;
    return std::string(text.substr(0, std::min(n, text.size())));
  }

  Result<ExprPtr> PlanColumnPath(const std::vector<ast::Ident>& parts) {
    ExprPtr e;
    if (in_function_) {
      std::vector<std::string> names;
      for (const auto& p : parts) names.push_back(p.backtick ? p.value : AsciiToLower(p.value));
      if (schema_.GetFieldByName(names[0]) == nullptr && names.size() == 2) {
        auto col = std::make_shared<Expr>(*Col(names[1]));
        col->relation = names[0];
        return ExprPtr(std::move(col));
      }
      e = Col(names[0]);
      for (size_t i = 1; i < names.size(); ++i) e = GetField(std::move(e), names[i]);
      return e;
    }
    e = Col(ResolveFieldName(schema_, parts[0].value));
    for (size_t i = 1; i < parts.size(); ++i) e = GetField(std::move(e), parts[i].value);
    return e;
  }

  Result<ExprPtr> PlanFieldAccess(const ast::Expr& e) {
    ASSIGN_OR_RETURN(ExprPtr expr, Plan(*e.args[0]));
    for (const auto& access : e.accesses) {
      switch (access.kind) {
        case ast::Access::Kind::kSlice:
          return InvalidInput("Slice subscript is not supported");
        case ast::Access::Kind::kDot:
          if (!access.field) {
            return InvalidInput("Only dot notation or index access is supported for field access");
          }
          expr = GetField(std::move(expr), access.field->value);
          break;
        case ast::Access::Kind::kSubscript:
          if (access.key->kind == ExprKind::kValue &&
              (access.key->value.kind == ast::ValueKind::kSingleQuoted ||
               access.key->value.kind == ast::ValueKind::kDoubleQuoted)) {
            expr = GetField(std::move(expr), access.key->value.text);
          } else {
            ASSIGN_OR_RETURN(ExprPtr key, Plan(*access.key));
            (void)key;
            // Element access by position is not offered by the built-in planners.
            return InvalidInput("Field access could not be planned");
          }
          break;
      }
    }
    return expr;
  }

  Result<ExprPtr> PlanUnary(const ast::Expr& e) {
    if (e.op == "NOT") {
      ASSIGN_OR_RETURN(ExprPtr operand, Plan(*e.args[0]));
      return Not(std::move(operand));
    }
    if (e.op == "-") {
      const ast::Expr& x = *e.args[0];
      if (x.kind == ExprKind::kValue && x.value.kind == ast::ValueKind::kNumber) {
        if (auto n = ParseInt64(x.value.text); n && *n != INT64_MIN) {
          return Lit(ScalarValue::MakeInt(arrow::Int64(), -*n));
        }
        if (auto f = ParseFloat64(x.value.text)) return Lit(ScalarValue::MakeFloat64(-*f));
        return InvalidInput(StrFormat(
            "negative operator can be only applied to integer and float operands, got: {}",
            x.value.text));
      }
      ASSIGN_OR_RETURN(ExprPtr operand, Plan(x));
      return Negative(std::move(operand));
    }
    return InvalidInput(StrFormat("Unary operator '{}' is not supported", UnaryOperatorName(e.op)));
  }

  Result<ExprPtr> PlanArray(const ast::Expr& e) {
    std::vector<ScalarValue> values;
    values.reserve(e.args.size());
    for (size_t i = 0; i < e.args.size(); ++i) {
      const ast::Expr& el = *e.args[i];
      if (el.kind == ExprKind::kValue) {
        ASSIGN_OR_RETURN(ScalarValue v, PlanLiteralValue(el.value));
        values.push_back(std::move(v));
      } else if (el.kind == ExprKind::kUnaryOp && el.op == "-" &&
                 el.args[0]->kind == ExprKind::kValue &&
                 el.args[0]->value.kind == ast::ValueKind::kNumber) {
        ASSIGN_OR_RETURN(ScalarValue v, PlanNumberLiteral(el.args[0]->value.text, true));
        values.push_back(std::move(v));
      } else {
        return InvalidInput(
            StrFormat("Expected a literal value in array, instead got {} at position {}",
                      el.span.Of(source_), i));
      }
    }
    arrow::DataTypePtr item_type = values.empty() ? arrow::Null() : values[0].type();
    for (auto& v : values) {
      if (v.type()->Equals(*item_type)) continue;
      std::optional<ScalarValue> c = CoerceScalarToType(v, item_type);
      if (!c) {
        return InvalidInput(
            StrFormat("Array expressions must have a consistent datatype. Expected: {}, got: {}",
                      item_type->ToString(), v.type()->ToString()));
      }
      v = std::move(*c);
    }
    ASSIGN_OR_RETURN(ScalarValue list, ListLiteral(values, item_type));
    return Lit(std::move(list));
  }

  Result<ExprPtr> PlanFunction(const ast::Expr& e) {
    const std::vector<ast::Ident>& name = e.idents;
    if (!name.empty() && name[0].value == "is_valid") {
      if (!e.args_list) return InvalidInput("Unsupported function args: None");
      if (name.size() != 1) {
        return InvalidInput(StrFormat("Function name must have 1 part, got: {}",
                                      e.span.Of(source_).substr(0, e.span.Of(source_).find('('))));
      }
      if (e.function_args.empty()) return InvalidInput("is_valid requires one argument");
      const ast::FunctionArg& first = e.function_args[0];
      if (first.kind != ast::FunctionArg::Kind::kUnnamed) {
        return InvalidInput(StrFormat("Unsupported function args: {}", first.span.Of(source_)));
      }
      ASSIGN_OR_RETURN(ExprPtr operand, Plan(*first.expr));
      return IsTest(sql::ExprKind::kIsNotNull, std::move(operand));
    }
    Result<ExprPtr> planned = PlanRegisteredFunction(e);
    if (!planned.ok() && !planned.status().Is(SqlCode::kInvalidInput)) {
      return InvalidInput(StrCat("Error parsing function: ", planned.status().message()));
    }
    return planned;
  }

  Result<ExprPtr> PlanRegisteredFunction(const ast::Expr& e) {
    if (e.idents.size() != 1) {
      return PlanError(StrFormat("Unsupported compound function name {}",
                                 e.span.Of(source_).substr(0, e.span.Of(source_).find('('))));
    }
    const ast::Ident& id = e.idents[0];
    const std::string fname = id.backtick ? id.value : AsciiToLower(id.value);
    auto scalar = planner_.registry()->FindScalar(fname);
    auto aggregate = scalar ? nullptr : planner_.registry()->FindAggregate(fname);
    if (!scalar && !aggregate) return PlanError(StrFormat("Invalid function '{}'", fname));
    ExprVector args;
    const bool saved = in_function_;
    in_function_ = true;
    for (const auto& a : e.function_args) {
      if (a.kind == ast::FunctionArg::Kind::kWildcard) {
        if (!aggregate) {
          in_function_ = saved;
          return PlanError(StrFormat("Wildcard argument is not supported by {}", fname));
        }
        args.push_back(Lit(ScalarValue::MakeInt(arrow::Int64(), 1)));
        continue;
      }
      if (a.kind == ast::FunctionArg::Kind::kNamed) {
        in_function_ = saved;
        return PlanError(StrFormat("Named arguments are not supported by {}", fname));
      }
      auto arg = Plan(*a.expr);
      if (!arg.ok()) {
        in_function_ = saved;
        return arg.status();
      }
      args.push_back(std::move(arg).value());
    }
    in_function_ = saved;
    if (scalar) {
      if (e.op == "DISTINCT") return PlanError(StrFormat("DISTINCT is not supported by {}", fname));
      return Call(std::move(scalar), std::move(args));
    }
    return Aggregate(std::move(aggregate), std::move(args), e.op == "DISTINCT");
  }

  const ExprPlanner& planner_;
  const arrow::Schema& schema_;
  std::string_view source_;
  bool in_function_ = false;
};

}  // namespace planner_detail

ExprPlanner::ExprPlanner(arrow::SchemaPtr schema, std::shared_ptr<const FunctionRegistry> registry)
    : schema_(std::move(schema)), registry_(std::move(registry)) {}

std::string ResolveFieldName(const arrow::Schema& schema, std::string_view name) {
  if (schema.GetFieldByName(name) != nullptr) return std::string(name);
  for (const auto& f : schema.fields()) {
    if (EqualsIgnoreAsciiCase(f->name(), name)) return f->name();
  }
  return std::string(name);
}

Result<ScalarValue> PlanNumberLiteral(std::string_view text, bool negate) {
  const std::string full = negate ? StrCat("-", text) : std::string(text);
  if (auto n = planner_detail::ParseInt64(full)) return ScalarValue::MakeInt(arrow::Int64(), *n);
  if (auto f = planner_detail::ParseFloat64(full)) return ScalarValue::MakeFloat64(*f);
  return InvalidInput(StrFormat("'{}' is not supported number value.", full));
}

Result<ExprPtr> ExprPlanner::PlanSqlExpr(const ast::ParsedExpr& parsed) const {
  planner_detail::SqlToExpr converter(*this, *parsed.source);
  return converter.Plan(*parsed.expr);
}

Result<arrow::DataTypePtr> ExprPlanner::PlanDataType(const ast::DataType& t,
                                                     std::string_view source) const {
  const std::string& n = t.name;
  auto integer = [&](arrow::DataTypePtr s, arrow::DataTypePtr u) { return t.is_unsigned ? u : s; };
  if (!t.is_unsigned || n == "TINYINT" || n == "SMALLINT" || n == "INT" || n == "INTEGER" ||
      n == "BIGINT") {
    if (n == "BOOLEAN") return arrow::Boolean();
    if (n == "TINYINT") return integer(arrow::Int8(), arrow::UInt8());
    if (n == "SMALLINT") return integer(arrow::Int16(), arrow::UInt16());
    if (n == "INT" || n == "INTEGER") return integer(arrow::Int32(), arrow::UInt32());
    if (n == "BIGINT") return integer(arrow::Int64(), arrow::UInt64());
    if (n == "FLOAT") return arrow::Float32();
    if (n == "DOUBLE") return arrow::Float64();
    if (n == "STRING") return arrow::Utf8();
    if (n == "BINARY") return arrow::Binary();
    if (n == "DATE") return arrow::Date32();
    if (n == "DECIMAL") {
      if (t.args.size() != 2) {
        return InvalidInput(StrFormat(
            "Must provide precision and scale for decimal: {}",
            t.args.empty() ? std::string("None") : StrFormat("Precision({})", t.args[0])));
      }
      if (t.args[0] < 1 || t.args[0] > 38 || t.args[1] > t.args[0]) {
        return InvalidInput(StrFormat("Decimal(precision = {}, scale = {}) is not supported",
                                      t.args[0], t.args[1]));
      }
      return arrow::Decimal128(static_cast<int32_t>(t.args[0]), static_cast<int32_t>(t.args[1]));
    }
    if (n == "TIMESTAMP" || n == "DATETIME") {
      if (t.time_zone != ast::DataType::TimeZone::kNone) {
        return InvalidInput("Timezone not supported in timestamp");
      }
      if (t.args.empty()) return arrow::Timestamp(arrow::TimeUnit::kMicrosecond);
      switch (t.args[0]) {
        case 0:
          return arrow::Timestamp(arrow::TimeUnit::kSecond);
        case 3:
          return arrow::Timestamp(arrow::TimeUnit::kMillisecond);
        case 6:
          return arrow::Timestamp(arrow::TimeUnit::kMicrosecond);
        case 9:
          return arrow::Timestamp(arrow::TimeUnit::kNanosecond);
        default:
          return InvalidInput(StrFormat("Unsupported datetime resolution: Some({})", t.args[0]));
      }
    }
  }
  std::vector<std::string> quoted;
  for (std::string_view s : planner_detail::kSupportedTypes) quoted.push_back(QuoteString(s));
  return InvalidInput(StrFormat("Unsupported data type: {}. Supported types: [{}]",
                                t.span.Of(source), StrJoin(quoted, ", ")));
}

Result<ExprPtr> ExprPlanner::ParseFilter(std::string_view filter) const {
  ASSIGN_OR_RETURN(ast::ParsedExpr parsed, ParseFilterClause(filter));
  ASSIGN_OR_RETURN(ExprPtr expr, PlanSqlExpr(parsed));
  auto coerced = CoerceLiteralsToColumns(expr, *schema_);
  if (!coerced.ok()) {
    return InvalidInput(
        StrFormat("Error resolving filter expression {}: {}", filter, coerced.status().ToString()));
  }
  return RegexpMatchToBoolean(*coerced);
}

Result<ExprPtr> ExprPlanner::ParseExpr(std::string_view text) const {
  const std::string resolved = ResolveFieldName(*schema_, text);
  if (schema_->GetFieldByName(resolved) != nullptr) return Col(resolved);
  ASSIGN_OR_RETURN(ast::ParsedExpr parsed, ParseExpressionText(text));
  ASSIGN_OR_RETURN(ExprPtr expr, PlanSqlExpr(parsed));
  return CoerceLiteralsToColumns(expr, *schema_);
}

arrow::DataTypePtr ColumnPathType(const Expr& expr, const arrow::Schema& schema) {
  std::vector<std::string> names;  // innermost last
  const Expr* e = &expr;
  while (IsCallOf(*e, "get_field")) {
    if (e->args.size() < 2 || e->args[1]->kind != ExprKind::kLiteral ||
        e->args[1]->value.type()->id() != arrow::Type::kUtf8 || e->args[1]->value.is_null()) {
      return nullptr;
    }
    names.emplace_back(e->args[1]->value.bytes_value());
    e = e->args[0].get();
  }
  if (e->kind != ExprKind::kColumn) return nullptr;
  arrow::FieldPtr field = schema.GetFieldByName(e->name);
  if (field == nullptr) {
    // A dotted column name may itself be a path.
    auto path = ParseFieldPath(e->name);
    if (!path.ok() || path->size() < 2) return nullptr;
    field = schema.GetFieldByName((*path)[0]);
    for (size_t i = 1; field != nullptr && i < path->size(); ++i) {
      arrow::FieldPtr next;
      if (field->type()->id() == arrow::Type::kStruct) {
        for (const auto& c : field->type()->fields()) {
          if (c->name() == (*path)[i]) {
            next = c;
            break;
          }
        }
      }
      field = next;
    }
    if (field == nullptr) return nullptr;
  }
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (field->type()->id() != arrow::Type::kStruct) return nullptr;
    arrow::FieldPtr next;
    for (const auto& c : field->type()->fields()) {
      if (c->name() == *it) {
        next = c;
        break;
      }
    }
    if (next == nullptr) return nullptr;
    field = next;
  }
  return field->type();
}

Result<ExprPtr> LiteralForColumnType(const ExprPtr& expr, const arrow::DataTypePtr& type) {
  if (expr->kind != ExprKind::kLiteral) {
    return InvalidInput(StrFormat("Expected a literal of type '{}' but received: {}",
                                  type->ToString(), expr->ToString()));
  }
  if (expr->value.type()->Equals(*type)) return expr;
  std::optional<ScalarValue> v = CoerceScalarToType(expr->value, type);
  if (!v) {
    return InvalidInput(
        StrFormat("Received literal {} and could not convert to literal of type '{}'",
                  ScalarDebugString(expr->value), type->ToString()));
  }
  return Lit(std::move(*v), expr->metadata);
}

namespace planner_detail {

// Converts every literal of the binary-expression tree `expr` to `type`.
Result<ExprPtr> CoerceLiterals(const ExprPtr& expr, const arrow::DataTypePtr& type) {
  if (expr->kind == sql::ExprKind::kLiteral) return LiteralForColumnType(expr, type);
  if (expr->kind == sql::ExprKind::kBinary) {
    ASSIGN_OR_RETURN(ExprPtr l, CoerceLiterals(expr->args[0], type));
    ASSIGN_OR_RETURN(ExprPtr r, CoerceLiterals(expr->args[1], type));
    return Binary(std::move(l), expr->op, std::move(r));
  }
  return expr;
}

}  // namespace planner_detail

Result<ExprPtr> CoerceLiteralsToColumns(const ExprPtr& expr, const arrow::Schema& schema) {
  using planner_detail::CoerceLiterals;
  switch (expr->kind) {
    case ExprKind::kBinary: {
      const ExprPtr& l = expr->args[0];
      const ExprPtr& r = expr->args[1];
      if (expr->op == Operator::kAnd || expr->op == Operator::kOr) {
        ASSIGN_OR_RETURN(ExprPtr nl, CoerceLiteralsToColumns(l, schema));
        ASSIGN_OR_RETURN(ExprPtr nr, CoerceLiteralsToColumns(r, schema));
        return Binary(std::move(nl), expr->op, std::move(nr));
      }
      arrow::DataTypePtr lt = ColumnPathType(*l, schema);
      if (lt == nullptr) {
        arrow::DataTypePtr rt = ColumnPathType(*r, schema);
        if (rt == nullptr || l->kind != ExprKind::kLiteral) return expr;
        ASSIGN_OR_RETURN(ExprPtr nl, LiteralForColumnType(l, rt));
        return Binary(std::move(nl), expr->op, r);
      }
      if (r->kind == ExprKind::kLiteral || r->kind == ExprKind::kBinary) {
        ASSIGN_OR_RETURN(ExprPtr nr, CoerceLiterals(r, lt));
        return Binary(l, expr->op, std::move(nr));
      }
      return expr;
    }
    case ExprKind::kBetween: {
      arrow::DataTypePtr t = ColumnPathType(*expr->args[0], schema);
      if (t == nullptr) return expr;
      ASSIGN_OR_RETURN(ExprPtr low, CoerceLiterals(expr->args[1], t));
      ASSIGN_OR_RETURN(ExprPtr high, CoerceLiterals(expr->args[2], t));
      return Between(expr->args[0], expr->negated, std::move(low), std::move(high));
    }
    case ExprKind::kInList: {
      if (expr->args[0]->kind != ExprKind::kColumn) return expr;
      arrow::DataTypePtr t = ColumnPathType(*expr->args[0], schema);
      if (t == nullptr) return expr;
      ExprVector items;
      items.reserve(expr->args.size() - 1);
      for (size_t i = 1; i < expr->args.size(); ++i) {
        ASSIGN_OR_RETURN(ExprPtr item, CoerceLiterals(expr->args[i], t));
        items.push_back(std::move(item));
      }
      return InList(expr->args[0], std::move(items), expr->negated);
    }
    default:
      return expr;
  }
}

ExprPtr RegexpMatchToBoolean(const ExprPtr& expr) {
  if (IsCallOf(*expr, "regexp_match")) {
    LOG_EVENT(LogLevel::kWarn, "quarn::planner::filter_coercion",
              "regexp_match now is coerced to boolean, this may be changed in the future, please "
              "use `regexp_like` instead");
    return IsTest(ExprKind::kIsNotNull, expr);
  }
  switch (expr->kind) {
    case ExprKind::kBinary:
      if (expr->op == Operator::kAnd || expr->op == Operator::kOr) {
        return Binary(RegexpMatchToBoolean(expr->args[0]), expr->op,
                      RegexpMatchToBoolean(expr->args[1]));
      }
      return expr;
    case ExprKind::kNot:
      return Not(RegexpMatchToBoolean(expr->args[0]));
    case ExprKind::kIsNull:
    case ExprKind::kIsNotNull:
      // A call tested here already is a boolean condition as written.
      if (IsCallOf(*expr->args[0], "regexp_match")) return expr;
      return IsTest(expr->kind, RegexpMatchToBoolean(expr->args[0]));
    default:
      return expr;
  }
}

Result<std::vector<std::string>> ParseFieldPath(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  if (path.empty()) return out;
  while (true) {
    std::string seg;
    if (i < path.size() && path[i] == '`') {
      ++i;
      bool closed = false;
      while (i < path.size()) {
        if (path[i] == '`') {
          if (i + 1 < path.size() && path[i + 1] == '`') {
            seg.push_back('`');
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        seg.push_back(path[i++]);
      }
      if (!closed) {
        return InvalidInput(StrFormat("Unterminated backtick in field path: {}", path));
      }
      if (i < path.size() && path[i] != '.') {
        return InvalidInput(StrFormat("Invalid field path: {}", path));
      }
    } else {
      while (i < path.size() && path[i] != '.') seg.push_back(path[i++]);
      if (seg.empty()) return InvalidInput(StrFormat("Invalid field path: {}", path));
    }
    out.push_back(std::move(seg));
    if (i == path.size()) break;
    ++i;  // the dot
    if (i == path.size()) return InvalidInput(StrFormat("Invalid field path: {}", path));
  }
  return out;
}

Result<ExprPtr> FieldPathToExpr(std::string_view path) {
  ASSIGN_OR_RETURN(std::vector<std::string> segments, ParseFieldPath(path));
  if (segments.empty()) return InvalidInput(StrFormat("Invalid empty field path: {}", path));
  ExprPtr e = Col(segments[0]);
  for (size_t i = 1; i < segments.size(); ++i) e = GetField(std::move(e), segments[i]);
  return e;
}

}  // namespace vantri::sql
