#include "engine/index/scalar/query_parsers.h"

#include <utility>

#include "engine/index/scalar/substring.h"
#include "lib/base/strings.h"
#include "lib/sql/coercion.h"
#include "lib/sql/error.h"
#include "lib/sql/functions.h"

namespace vantri::quarn {

namespace query_parsers_detail {

// A scalar in its debug form (Int32(5), Utf8("a")), as a formatter value.
struct ScalarText {
  const sql::ScalarValue& value;
};
Status FormatDebug(DebugFormatter& f, const ScalarText& s) {
  return f.WriteText(sql::ScalarDebugString(s.value));
}

// Text written as it is.
struct RawText {
  const std::string& text;
};
Status FormatDebug(DebugFormatter& f, const RawText& s) { return f.WriteText(s.text); }

struct ScalarListText {
  const std::vector<sql::ScalarValue>& values;
};
Status FormatDebug(DebugFormatter& f, const ScalarListText& s) {
  DebugList list = f.List();
  for (const sql::ScalarValue& v : s.values) list.Entry(ScalarText{v});
  return list.Finish();
}

bool ScalarsEqual(const std::vector<sql::ScalarValue>& a, const std::vector<sql::ScalarValue>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i].Equals(b[i]) || !a[i].type()->Equals(b[i].type())) return false;
  }
  return true;
}

bool ScalarEqual(const sql::ScalarValue& a, const sql::ScalarValue& b) {
  return a.Equals(b) && a.type()->Equals(b.type());
}

bool BoundsEqual(const ScalarBound& a, const ScalarBound& b) {
  if (a.kind != b.kind) return false;
  return a.kind == ScalarBound::Kind::kUnbounded || ScalarEqual(a.value, b.value);
}

sql::ExprPtr Literal(const sql::ScalarValue& v) { return sql::Lit(v); }
sql::ExprPtr TrueLiteral(bool value) { return sql::Lit(sql::ScalarValue::MakeBool(value)); }

// A function this build cannot evaluate; calls of it fail when run, so a
// filter that holds one is refused at execution, never answered wrongly.
std::shared_ptr<const sql::ScalarFunction> UnavailableFunction(std::string name) {
  const std::string message = StrCat("not yet implemented: ", name);
  return std::make_shared<const sql::ScalarFunction>(
      std::move(name), sql::Volatility::kImmutable, nullptr,
      [](const sql::ExprVector&, const std::vector<arrow::FieldPtr>&) -> Result<arrow::FieldPtr> {
        return arrow::MakeField("unavailable", arrow::Boolean());
      },
      [message](const std::vector<sql::ColumnarValue>&, int64_t, const sql::EvalContext&)
          -> Result<sql::ColumnarValue> { return sql::ExecutionError(message); });
}

const std::shared_ptr<const sql::ScalarFunction>& ArrayHasFunction() {
  static const std::shared_ptr<const sql::ScalarFunction> f = UnavailableFunction("array_has");
  return f;
}
const std::shared_ptr<const sql::ScalarFunction>& StIntersectsFunction() {
  static const std::shared_ptr<const sql::ScalarFunction> f = UnavailableFunction("st_intersects");
  return f;
}

FilterSplit Leaf(std::string_view column, const std::string& index_name,
                 std::shared_ptr<const IndexQuery> query, bool needs_recheck) {
  return FilterSplit::IndexOnly(ScalarIndexExpr::Query(
      ScalarIndexSearch{std::string(column), index_name, std::move(query), needs_recheck}));
}

// The literal of a call's argument converted to `type`; nothing for any
// other operand or a value that does not convert.
std::optional<sql::ScalarValue> ArgumentScalar(const sql::Expr& arg,
                                               const arrow::DataTypePtr& type) {
  if (arg.kind != sql::ExprKind::kLiteral) return std::nullopt;
  return sql::CoerceScalarToType(arg.value, type);
}

std::string ParserText(std::string_view name, const std::string& index_name,
                       std::optional<bool> needs_recheck) {
  std::string out;
  StringDebugSink sink(&out);
  DebugFormatter f(sink, false);
  DebugRecord record = f.Record(name);
  record.Field("index_name", index_name);
  if (needs_recheck.has_value()) record.Field("needs_recheck", *needs_recheck);
  (void)record.Finish();
  return out;
}

}  // namespace query_parsers_detail

namespace qpd = query_parsers_detail;

// --- SargableQuery -------------------------------------------------------------

std::shared_ptr<const SargableQuery> SargableQuery::Range(ScalarBound start, ScalarBound end) {
  return std::make_shared<const SargableQuery>(Kind::kRange, std::move(start), std::move(end),
                                               std::vector<sql::ScalarValue>{});
}
std::shared_ptr<const SargableQuery> SargableQuery::IsIn(std::vector<sql::ScalarValue> values) {
  return std::make_shared<const SargableQuery>(Kind::kIsIn, ScalarBound{}, ScalarBound{},
                                               std::move(values));
}
std::shared_ptr<const SargableQuery> SargableQuery::Equals(sql::ScalarValue value) {
  return std::make_shared<const SargableQuery>(Kind::kEquals, ScalarBound{}, ScalarBound{},
                                               std::vector<sql::ScalarValue>{std::move(value)});
}
std::shared_ptr<const SargableQuery> SargableQuery::IsNull() {
  return std::make_shared<const SargableQuery>(Kind::kIsNull, ScalarBound{}, ScalarBound{},
                                               std::vector<sql::ScalarValue>{});
}

std::string SargableQuery::DebugString() const { return ToDebugString(*this); }
std::string SargableQuery::Format(std::string_view column) const {
  return ToExpr(column)->ToString();
}

bool SargableQuery::Equals(const IndexQuery& other) const {
  const auto* o = dynamic_cast<const SargableQuery*>(&other);
  if (o == nullptr || o->kind_ != kind_) return false;
  return qpd::BoundsEqual(start_, o->start_) && qpd::BoundsEqual(end_, o->end_) &&
         qpd::ScalarsEqual(values_, o->values_);
}

sql::ExprPtr SargableQuery::ToExpr(std::string_view column) const {
  sql::ExprPtr col = sql::Col(std::string(column));
  switch (kind_) {
    case Kind::kEquals:
      return sql::Binary(col, sql::Operator::kEq, qpd::Literal(values_[0]));
    case Kind::kIsNull:
      return sql::IsTest(sql::ExprKind::kIsNull, col);
    case Kind::kIsIn: {
      sql::ExprVector list;
      for (const sql::ScalarValue& v : values_) list.push_back(qpd::Literal(v));
      return sql::InList(col, std::move(list), false);
    }
    case Kind::kRange:
      break;
  }
  using BK = ScalarBound::Kind;
  if (start_.kind == BK::kIncluded && end_.kind == BK::kIncluded) {
    return sql::Between(col, false, qpd::Literal(start_.value), qpd::Literal(end_.value));
  }
  sql::ExprPtr lower;
  sql::ExprPtr upper;
  if (start_.kind != BK::kUnbounded) {
    lower =
        sql::Binary(col, start_.kind == BK::kIncluded ? sql::Operator::kGtEq : sql::Operator::kGt,
                    qpd::Literal(start_.value));
  }
  if (end_.kind != BK::kUnbounded) {
    upper = sql::Binary(col, end_.kind == BK::kIncluded ? sql::Operator::kLtEq : sql::Operator::kLt,
                        qpd::Literal(end_.value));
  }
  if (lower != nullptr && upper != nullptr) return sql::And(lower, upper);
  if (lower != nullptr) return lower;
  if (upper != nullptr) return upper;
  return qpd::TrueLiteral(true);
}

Status FormatDebug(DebugFormatter& f, const ScalarBound& bound) {
  switch (bound.kind) {
    case ScalarBound::Kind::kIncluded:
      return f.Tuple("Included").Value(qpd::ScalarText{bound.value}).Finish();
    case ScalarBound::Kind::kExcluded:
      return f.Tuple("Excluded").Value(qpd::ScalarText{bound.value}).Finish();
    case ScalarBound::Kind::kUnbounded:
      break;
  }
  return f.WriteText("Unbounded");
}

Status FormatDebug(DebugFormatter& f, const SargableQuery& query) {
  switch (query.kind()) {
    case SargableQuery::Kind::kRange:
      return f.Tuple("Range").Value(query.start()).Value(query.end()).Finish();
    case SargableQuery::Kind::kIsIn:
      return f.Tuple("IsIn").Value(qpd::ScalarListText{query.values()}).Finish();
    case SargableQuery::Kind::kEquals:
      return f.Tuple("Equals").Value(qpd::ScalarText{query.values()[0]}).Finish();
    case SargableQuery::Kind::kIsNull:
      break;
  }
  return f.WriteText("IsNull");
}

// --- LabelListQuery ------------------------------------------------------------

std::shared_ptr<const LabelListQuery> LabelListQuery::HasAllLabels(
    std::vector<sql::ScalarValue> labels) {
  return std::make_shared<const LabelListQuery>(Kind::kHasAllLabels, std::move(labels));
}
std::shared_ptr<const LabelListQuery> LabelListQuery::HasAnyLabel(
    std::vector<sql::ScalarValue> labels) {
  return std::make_shared<const LabelListQuery>(Kind::kHasAnyLabel, std::move(labels));
}
std::string LabelListQuery::DebugString() const { return ToDebugString(*this); }
std::string LabelListQuery::Format(std::string_view column) const {
  return ToExpr(column)->ToString();
}
bool LabelListQuery::Equals(const IndexQuery& other) const {
  const auto* o = dynamic_cast<const LabelListQuery*>(&other);
  return o != nullptr && o->kind_ == kind_ && qpd::ScalarsEqual(labels_, o->labels_);
}
sql::ExprPtr LabelListQuery::ToExpr(std::string_view column) const {
  const bool all = kind_ == Kind::kHasAllLabels;
  sql::ExprPtr out;
  for (const sql::ScalarValue& label : labels_) {
    sql::ExprPtr one =
        sql::Call(qpd::ArrayHasFunction(), {sql::Col(std::string(column)), qpd::Literal(label)});
    if (out == nullptr) {
      out = std::move(one);
    } else {
      out = all ? sql::And(out, one) : sql::Or(out, one);
    }
  }
  return out != nullptr ? out : qpd::TrueLiteral(all);
}
Status FormatDebug(DebugFormatter& f, const LabelListQuery& query) {
  const char* name =
      query.kind() == LabelListQuery::Kind::kHasAllLabels ? "HasAllLabels" : "HasAnyLabel";
  return f.Tuple(name).Value(qpd::ScalarListText{query.labels()}).Finish();
}

// --- BloomFilterQuery ----------------------------------------------------------

std::shared_ptr<const BloomFilterQuery> BloomFilterQuery::Equals(sql::ScalarValue value) {
  return std::make_shared<const BloomFilterQuery>(Kind::kEquals,
                                                  std::vector<sql::ScalarValue>{std::move(value)});
}
std::shared_ptr<const BloomFilterQuery> BloomFilterQuery::IsNull() {
  return std::make_shared<const BloomFilterQuery>(Kind::kIsNull, std::vector<sql::ScalarValue>{});
}
std::shared_ptr<const BloomFilterQuery> BloomFilterQuery::IsIn(
    std::vector<sql::ScalarValue> values) {
  return std::make_shared<const BloomFilterQuery>(Kind::kIsIn, std::move(values));
}
std::string BloomFilterQuery::DebugString() const { return ToDebugString(*this); }
std::string BloomFilterQuery::Format(std::string_view column) const {
  return ToExpr(column)->ToString();
}
bool BloomFilterQuery::Equals(const IndexQuery& other) const {
  const auto* o = dynamic_cast<const BloomFilterQuery*>(&other);
  return o != nullptr && o->kind_ == kind_ && qpd::ScalarsEqual(values_, o->values_);
}
sql::ExprPtr BloomFilterQuery::ToExpr(std::string_view column) const {
  sql::ExprPtr col = sql::Col(std::string(column));
  switch (kind_) {
    case Kind::kEquals:
      return sql::Binary(col, sql::Operator::kEq, qpd::Literal(values_[0]));
    case Kind::kIsNull:
      return sql::IsTest(sql::ExprKind::kIsNull, col);
    case Kind::kIsIn:
      break;
  }
  sql::ExprVector list;
  for (const sql::ScalarValue& v : values_) list.push_back(qpd::Literal(v));
  return sql::InList(col, std::move(list), false);
}
Status FormatDebug(DebugFormatter& f, const BloomFilterQuery& query) {
  switch (query.kind()) {
    case BloomFilterQuery::Kind::kEquals:
      return f.Tuple("Equals").Value(qpd::ScalarText{query.values()[0]}).Finish();
    case BloomFilterQuery::Kind::kIsIn:
      return f.Tuple("IsIn").Value(qpd::ScalarListText{query.values()}).Finish();
    case BloomFilterQuery::Kind::kIsNull:
      break;
  }
  return f.WriteText("IsNull");
}

// --- GeoQuery ------------------------------------------------------------------

std::shared_ptr<const GeoQuery> GeoQuery::Intersects(RelationQuery relation) {
  return std::make_shared<const GeoQuery>(Kind::kIntersects, std::move(relation));
}
std::shared_ptr<const GeoQuery> GeoQuery::IsNull() {
  return std::make_shared<const GeoQuery>(Kind::kIsNull, RelationQuery{});
}
std::string GeoQuery::DebugString() const { return ToDebugString(*this); }
std::string GeoQuery::Format(std::string_view column) const {
  if (kind_ == Kind::kIsNull) return StrFormat("{} IS NULL", column);
  return StrFormat("Intersect({} {})", column, sql::ScalarDisplay(relation_.value));
}
bool GeoQuery::Equals(const IndexQuery& other) const {
  const auto* o = dynamic_cast<const GeoQuery*>(&other);
  if (o == nullptr || o->kind_ != kind_) return false;
  if (kind_ == Kind::kIsNull) return true;
  const bool fields_equal = relation_.field != nullptr && o->relation_.field != nullptr &&
                            relation_.field->Equals(*o->relation_.field);
  return fields_equal && qpd::ScalarEqual(relation_.value, o->relation_.value);
}
sql::ExprPtr GeoQuery::ToExpr(std::string_view column) const {
  sql::ExprPtr col = sql::Col(std::string(column));
  if (kind_ == Kind::kIsNull) return sql::IsTest(sql::ExprKind::kIsNull, col);
  return sql::Call(qpd::StIntersectsFunction(),
                   {col, sql::Lit(relation_.value, relation_.field ? relation_.field->metadata()
                                                                   : arrow::Metadata{})});
}
Status FormatDebug(DebugFormatter& f, const RelationQuery& query) {
  const std::string field = query.field != nullptr ? query.field->ToString() : std::string("None");
  return f.Record("RelationQuery")
      .Field("value", qpd::ScalarText{query.value})
      .Field("field", qpd::RawText{field})
      .Finish();
}
Status FormatDebug(DebugFormatter& f, const GeoQuery& query) {
  if (query.kind() == GeoQuery::Kind::kIsNull) return f.WriteText("IsNull");
  return f.Tuple("IntersectQuery").Value(query.relation()).Finish();
}

// --- Parsers -------------------------------------------------------------------

std::string SargableQueryParser::DebugString() const {
  return qpd::ParserText("SargableQueryParser", index_name_, needs_recheck_);
}

std::optional<FilterSplit> SargableQueryParser::ParseBetween(std::string_view column,
                                                             const ScalarBound& low,
                                                             const ScalarBound& high) const {
  for (const ScalarBound* b : {&low, &high}) {
    if (b->kind != ScalarBound::Kind::kUnbounded && b->value.is_null()) return std::nullopt;
  }
  return qpd::Leaf(column, index_name_, SargableQuery::Range(low, high), needs_recheck_);
}

std::optional<FilterSplit> SargableQueryParser::ParseInList(
    std::string_view column, const std::vector<sql::ScalarValue>& values) const {
  for (const sql::ScalarValue& v : values) {
    if (v.is_null()) return std::nullopt;
  }
  return qpd::Leaf(column, index_name_, SargableQuery::IsIn(values), needs_recheck_);
}

std::optional<FilterSplit> SargableQueryParser::ParseIsBool(std::string_view column,
                                                            bool value) const {
  return qpd::Leaf(column, index_name_, SargableQuery::Equals(sql::ScalarValue::MakeBool(value)),
                   needs_recheck_);
}

std::optional<FilterSplit> SargableQueryParser::ParseIsNull(std::string_view column) const {
  return qpd::Leaf(column, index_name_, SargableQuery::IsNull(), needs_recheck_);
}

std::optional<FilterSplit> SargableQueryParser::ParseComparison(std::string_view column,
                                                                const sql::ScalarValue& value,
                                                                sql::Operator op) const {
  if (value.is_null()) return std::nullopt;
  std::shared_ptr<const SargableQuery> query;
  switch (op) {
    case sql::Operator::kEq:
    case sql::Operator::kNotEq:
      query = SargableQuery::Equals(value);
      break;
    case sql::Operator::kLt:
      query = SargableQuery::Range(ScalarBound{}, ScalarBound::Excluded(value));
      break;
    case sql::Operator::kLtEq:
      query = SargableQuery::Range(ScalarBound{}, ScalarBound::Included(value));
      break;
    case sql::Operator::kGt:
      query = SargableQuery::Range(ScalarBound::Excluded(value), ScalarBound{});
      break;
    case sql::Operator::kGtEq:
      query = SargableQuery::Range(ScalarBound::Included(value), ScalarBound{});
      break;
    default:
      return std::nullopt;
  }
  return qpd::Leaf(column, index_name_, std::move(query), needs_recheck_);
}

std::optional<arrow::DataTypePtr> SargableQueryParser::CheckReference(
    const sql::Expr& expr, const arrow::DataTypePtr& type) const {
  if (expr.kind == sql::ExprKind::kColumn || sql::IsCallOf(expr, "get_field")) return type;
  return std::nullopt;
}

std::string TextQueryParser::DebugString() const {
  return qpd::ParserText("TextQueryParser", index_name_, needs_recheck_);
}

std::optional<FilterSplit> TextQueryParser::ParseFunction(std::string_view column,
                                                          const arrow::DataTypePtr& type,
                                                          const sql::ScalarFunction& function,
                                                          const sql::ExprVector& args) const {
  if (args.size() != 2 || function.name() != "contains") return std::nullopt;
  std::optional<sql::ScalarValue> text = qpd::ArgumentScalar(*args[1], type);
  if (!text.has_value() || text->is_null() || !text->type()->is_string()) return std::nullopt;
  return qpd::Leaf(column, index_name_, TextQuery::StringContains(std::string(text->bytes_value())),
                   needs_recheck_);
}

std::string FtsQueryParser::DebugString() const {
  return qpd::ParserText("FtsQueryParser", index_name_, std::nullopt);
}

std::optional<FilterSplit> FtsQueryParser::ParseFunction(std::string_view column,
                                                         const arrow::DataTypePtr& type,
                                                         const sql::ScalarFunction& function,
                                                         const sql::ExprVector& args) const {
  if (args.size() != 2 || function.name() != "contains_tokens") return std::nullopt;
  std::optional<sql::ScalarValue> text = qpd::ArgumentScalar(*args[1], type);
  if (!text.has_value() || text->is_null() || text->type()->id() != arrow::Type::kUtf8) {
    return std::nullopt;
  }
  return qpd::Leaf(column, index_name_,
                   TokenQuery::TokensContains(std::string(text->bytes_value())), false);
}

std::string GeoQueryParser::DebugString() const {
  return qpd::ParserText("GeoQueryParser", index_name_, std::nullopt);
}

std::optional<FilterSplit> GeoQueryParser::ParseIsNull(std::string_view column) const {
  return qpd::Leaf(column, index_name_, GeoQuery::IsNull(), true);
}

std::optional<FilterSplit> GeoQueryParser::ParseFunction(std::string_view column,
                                                         const arrow::DataTypePtr&,
                                                         const sql::ScalarFunction& function,
                                                         const sql::ExprVector& args) const {
  static constexpr std::string_view kRelations[] = {"st_intersects", "st_contains", "st_within",
                                                    "st_touches",    "st_crosses",  "st_overlaps",
                                                    "st_covers",     "st_coveredby"};
  bool known = false;
  for (std::string_view name : kRelations) known = known || function.name() == name;
  if (!known || args.size() != 2) return std::nullopt;
  const sql::Expr* literal = nullptr;
  if (args[0]->kind == sql::ExprKind::kColumn && args[1]->kind == sql::ExprKind::kLiteral) {
    literal = args[1].get();
  } else if (args[1]->kind == sql::ExprKind::kColumn && args[0]->kind == sql::ExprKind::kLiteral) {
    literal = args[0].get();
  }
  if (literal == nullptr) return std::nullopt;
  RelationQuery relation{literal->value,
                         arrow::MakeField("_geo", literal->value.type(), true, literal->metadata)};
  return qpd::Leaf(column, index_name_, GeoQuery::Intersects(std::move(relation)), true);
}

std::string LabelListQueryParser::DebugString() const {
  return qpd::ParserText("LabelListQueryParser", index_name_, std::nullopt);
}

std::optional<FilterSplit> LabelListQueryParser::ParseFunction(std::string_view column,
                                                               const arrow::DataTypePtr& type,
                                                               const sql::ScalarFunction& function,
                                                               const sql::ExprVector& args) const {
  if (args.size() != 2) return std::nullopt;
  const std::string& name = function.name();
  if (name == "array_has") {
    if (type->id() != arrow::Type::kList && type->id() != arrow::Type::kLargeList) {
      return std::nullopt;
    }
    std::optional<sql::ScalarValue> label =
        qpd::ArgumentScalar(*args[1], type->item_field()->type());
    if (!label.has_value() || label->is_null()) return std::nullopt;
    return qpd::Leaf(column, index_name_, LabelListQuery::HasAnyLabel({std::move(*label)}), false);
  }
  if (name != "array_has_all" && name != "array_has_any") return std::nullopt;
  std::optional<sql::ScalarValue> list = qpd::ArgumentScalar(*args[1], type);
  if (!list.has_value() || list->is_null() || list->type()->id() != arrow::Type::kList) {
    return std::nullopt;
  }
  const arrow::ArrayPtr& one_row = list->array_value();
  arrow::VarListView<int32_t> view(*one_row);
  const arrow::ArrayPtr items = view.ValueSlice(0);
  std::vector<sql::ScalarValue> labels;
  for (int64_t i = 0; i < items->length(); ++i) {
    Result<sql::ScalarValue> item = sql::ScalarValue::FromArray(*items, i);
    if (!item.ok()) return std::nullopt;
    labels.push_back(std::move(*item));
  }
  auto query = name == "array_has_all" ? LabelListQuery::HasAllLabels(std::move(labels))
                                       : LabelListQuery::HasAnyLabel(std::move(labels));
  return qpd::Leaf(column, index_name_, std::move(query), false);
}

std::string BloomFilterQueryParser::DebugString() const {
  return qpd::ParserText("BloomFilterQueryParser", index_name_, needs_recheck_);
}

std::optional<FilterSplit> BloomFilterQueryParser::ParseInList(
    std::string_view column, const std::vector<sql::ScalarValue>& values) const {
  return qpd::Leaf(column, index_name_, BloomFilterQuery::IsIn(values), needs_recheck_);
}

std::optional<FilterSplit> BloomFilterQueryParser::ParseIsBool(std::string_view column,
                                                               bool value) const {
  return qpd::Leaf(column, index_name_, BloomFilterQuery::Equals(sql::ScalarValue::MakeBool(value)),
                   needs_recheck_);
}

std::optional<FilterSplit> BloomFilterQueryParser::ParseIsNull(std::string_view column) const {
  return qpd::Leaf(column, index_name_, BloomFilterQuery::IsNull(), needs_recheck_);
}

std::optional<FilterSplit> BloomFilterQueryParser::ParseComparison(std::string_view column,
                                                                   const sql::ScalarValue& value,
                                                                   sql::Operator op) const {
  if (op != sql::Operator::kEq && op != sql::Operator::kNotEq) return std::nullopt;
  return qpd::Leaf(column, index_name_, BloomFilterQuery::Equals(value), needs_recheck_);
}

}  // namespace vantri::quarn
