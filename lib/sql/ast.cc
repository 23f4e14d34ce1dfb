#include "lib/sql/ast.h"

#include "lib/base/strings.h"

namespace vantri::sql::ast {

namespace ast_detail {

void AppendIdent(std::string* out, const Ident& id) {
  if (id.backtick) {
    StrAppend(out, "`", id.value, "`");
  } else {
    out->append(id.value);
  }
}

void AppendValue(std::string* out, const Value& v) {
  switch (v.kind) {
    case ValueKind::kNumber:
      out->append(v.text);
      return;
    case ValueKind::kSingleQuoted:
      StrAppend(out, "'", v.text, "'");
      return;
    case ValueKind::kDoubleQuoted:
      StrAppend(out, "\"", v.text, "\"");
      return;
    case ValueKind::kHex:
      StrAppend(out, "X'", v.text, "'");
      return;
    case ValueKind::kBoolean:
      out->append(v.boolean ? "true" : "false");
      return;
    case ValueKind::kNull:
      out->append("null");
      return;
    default:
      StrAppend(out, "<", v.text, ">");
      return;
  }
}

void AppendType(std::string* out, const DataType& t) {
  out->append(t.name);
  if (t.has_parens) StrAppend(out, "(", StrJoin(t.args, ","), ")");
  if (t.is_unsigned) out->append(" UNSIGNED");
}

void Append(std::string* out, const Expr& e) {
  auto args = [&](size_t from) {
    for (size_t i = from; i < e.args.size(); ++i) {
      out->push_back(' ');
      Append(out, *e.args[i]);
    }
  };
  switch (e.kind) {
    case ExprKind::kIdentifier:
      AppendIdent(out, e.ident);
      return;
    case ExprKind::kCompoundIdentifier:
      for (size_t i = 0; i < e.idents.size(); ++i) {
        if (i > 0) out->push_back('.');
        AppendIdent(out, e.idents[i]);
      }
      return;
    case ExprKind::kValue:
      AppendValue(out, e.value);
      return;
    case ExprKind::kTypedString:
      out->append("(typed ");
      AppendType(out, e.data_type);
      out->push_back(' ');
      AppendValue(out, e.value);
      out->push_back(')');
      return;
    case ExprKind::kBinaryOp:
    case ExprKind::kUnaryOp:
      StrAppend(out, "(", e.op);
      args(0);
      out->push_back(')');
      return;
    case ExprKind::kIsNull:
    case ExprKind::kIsNotNull:
    case ExprKind::kIsTrue:
    case ExprKind::kIsFalse:
    case ExprKind::kIsNotTrue:
    case ExprKind::kIsNotFalse: {
      static constexpr const char* kNames[] = {"is_null",  "is_not_null", "is_true",
                                               "is_false", "is_not_true", "is_not_false"};
      out->push_back('(');
      out->append(kNames[static_cast<int>(e.kind) - static_cast<int>(ExprKind::kIsNull)]);
      args(0);
      out->push_back(')');
      return;
    }
    case ExprKind::kLike:
      StrAppend(out, "(", e.case_insensitive ? "ilike" : "like", e.negated ? "!" : "");
      args(0);
      if (e.escape) {
        out->append(" esc=");
        AppendValue(out, *e.escape);
      }
      out->push_back(')');
      return;
    case ExprKind::kInList:
      StrAppend(out, "(in", e.negated ? "!" : "", " ");
      Append(out, *e.args[0]);
      out->append(" [");
      for (size_t i = 1; i < e.args.size(); ++i) {
        if (i > 1) out->push_back(' ');
        Append(out, *e.args[i]);
      }
      out->append("])");
      return;
    case ExprKind::kBetween:
      StrAppend(out, "(between", e.negated ? "!" : "");
      args(0);
      out->push_back(')');
      return;
    case ExprKind::kCast: {
      static constexpr const char* kNames[] = {"cast", "try_cast", "safe_cast", "cast"};
      StrAppend(out, "(", kNames[static_cast<int>(e.cast_kind)], " ");
      AppendType(out, e.data_type);
      args(0);
      out->push_back(')');
      return;
    }
    case ExprKind::kNested:
      out->append("(nested");
      args(0);
      out->push_back(')');
      return;
    case ExprKind::kFunction:
      out->append("(call ");
      for (size_t i = 0; i < e.idents.size(); ++i) {
        if (i > 0) out->push_back('.');
        AppendIdent(out, e.idents[i]);
      }
      for (const auto& a : e.function_args) {
        out->push_back(' ');
        if (a.kind == FunctionArg::Kind::kWildcard) {
          out->push_back('*');
          continue;
        }
        if (a.kind == FunctionArg::Kind::kNamed) StrAppend(out, a.name, "=>");
        Append(out, *a.expr);
      }
      out->push_back(')');
      return;
    case ExprKind::kArray:
      out->append("[");
      for (size_t i = 0; i < e.args.size(); ++i) {
        if (i > 0) out->push_back(' ');
        Append(out, *e.args[i]);
      }
      out->append("]");
      return;
    case ExprKind::kFieldAccess:
      out->append("(access ");
      Append(out, *e.args[0]);
      for (const auto& a : e.accesses) {
        out->push_back(' ');
        if (a.kind == Access::Kind::kSlice) {
          out->append("[:]");
        } else if (a.field) {
          out->push_back('.');
          AppendIdent(out, *a.field);
        } else {
          out->push_back(a.kind == Access::Kind::kDot ? '.' : '[');
          Append(out, *a.key);
          if (a.kind == Access::Kind::kSubscript) out->push_back(']');
        }
      }
      out->push_back(')');
      return;
    case ExprKind::kUnsupported:
      StrAppend(out, "(unsupported ", e.op, ")");
      return;
  }
}

}  // namespace ast_detail

std::string DebugString(const Expr& expr) {
  std::string out;
  ast_detail::Append(&out, expr);
  return out;
}

}  // namespace vantri::sql::ast
