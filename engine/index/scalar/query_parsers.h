// The built-in query parsers: for each scalar index type, which conditions on
// its column it answers and the query each becomes. A parser refuses (answers
// nothing) for any shape it does not serve, and the condition stays in the
// refine filter; parsers never fail. Each leaf they make is a
// `ScalarIndexSearch` over the parser's index, with a new query object.
//
// The query objects the b-tree/bitmap/zone-map (`SargableQuery`), label-list
// (`LabelListQuery`), bloom-filter (`BloomFilterQuery`) and r-tree
// (`GeoQuery`) indexes answer live here too; the text queries are in
// substring.h. (`MultiQueryParser`, which asks several parsers in turn, is in
// scalar_index_info.h.)
//
// Thread safety: parsers and queries are immutable and shared.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/index/scalar/index_expr.h"
#include "lib/arrow/type.h"
#include "lib/base/debug_format.h"

namespace vantri::quarn {

// --- Query objects -----------------------------------------------------------

class SargableQuery final : public IndexQuery {
 public:
  enum class Kind : uint8_t { kRange, kIsIn, kEquals, kIsNull };

  static std::shared_ptr<const SargableQuery> Range(ScalarBound start, ScalarBound end);
  static std::shared_ptr<const SargableQuery> IsIn(std::vector<sql::ScalarValue> values);
  static std::shared_ptr<const SargableQuery> Equals(sql::ScalarValue value);
  static std::shared_ptr<const SargableQuery> IsNull();

  Kind kind() const { return kind_; }
  // kRange.
  const ScalarBound& start() const { return start_; }
  const ScalarBound& end() const { return end_; }
  // kIsIn: the list; kEquals: one value.
  const std::vector<sql::ScalarValue>& values() const { return values_; }

  // Range(Included(Int32(1)), Unbounded), IsIn([..]), Equals(..), IsNull.
  std::string DebugString() const override;
  std::string Format(std::string_view column) const override;
  bool Equals(const IndexQuery& other) const override;
  // column = v; column IN (..); column IS NULL; a range as >=, >, <=, < joined
  // by AND, BETWEEN when both ends are included, true when both are open.
  sql::ExprPtr ToExpr(std::string_view column) const override;

  SargableQuery(Kind kind, ScalarBound start, ScalarBound end, std::vector<sql::ScalarValue> values)
      : kind_(kind), start_(std::move(start)), end_(std::move(end)), values_(std::move(values)) {}

 private:
  Kind kind_;
  ScalarBound start_;
  ScalarBound end_;
  std::vector<sql::ScalarValue> values_;
};

class LabelListQuery final : public IndexQuery {
 public:
  enum class Kind : uint8_t { kHasAllLabels, kHasAnyLabel };
  static std::shared_ptr<const LabelListQuery> HasAllLabels(std::vector<sql::ScalarValue> labels);
  static std::shared_ptr<const LabelListQuery> HasAnyLabel(std::vector<sql::ScalarValue> labels);

  Kind kind() const { return kind_; }
  const std::vector<sql::ScalarValue>& labels() const { return labels_; }

  std::string DebugString() const override;
  std::string Format(std::string_view column) const override;
  bool Equals(const IndexQuery& other) const override;
  // array_has(column, l) for each label, joined by AND (all) or OR (any);
  // true / false for an empty list.
  sql::ExprPtr ToExpr(std::string_view column) const override;

  LabelListQuery(Kind kind, std::vector<sql::ScalarValue> labels)
      : kind_(kind), labels_(std::move(labels)) {}

 private:
  Kind kind_;
  std::vector<sql::ScalarValue> labels_;
};

class BloomFilterQuery final : public IndexQuery {
 public:
  enum class Kind : uint8_t { kEquals, kIsNull, kIsIn };
  static std::shared_ptr<const BloomFilterQuery> Equals(sql::ScalarValue value);
  static std::shared_ptr<const BloomFilterQuery> IsNull();
  static std::shared_ptr<const BloomFilterQuery> IsIn(std::vector<sql::ScalarValue> values);

  Kind kind() const { return kind_; }
  const std::vector<sql::ScalarValue>& values() const { return values_; }

  // Equals(Int32(5)), IsNull, IsIn([..]).
  std::string DebugString() const override;
  std::string Format(std::string_view column) const override;
  bool Equals(const IndexQuery& other) const override;
  sql::ExprPtr ToExpr(std::string_view column) const override;

  BloomFilterQuery(Kind kind, std::vector<sql::ScalarValue> values)
      : kind_(kind), values_(std::move(values)) {}

 private:
  Kind kind_;
  std::vector<sql::ScalarValue> values_;
};

// A spatial relation against one geometry literal; which relation was asked
// is not recorded, the recheck against the filter decides.
struct RelationQuery {
  sql::ScalarValue value;
  // "_geo", the literal's type and field metadata.
  arrow::FieldPtr field;
};

class GeoQuery final : public IndexQuery {
 public:
  enum class Kind : uint8_t { kIntersects, kIsNull };
  static std::shared_ptr<const GeoQuery> Intersects(RelationQuery relation);
  static std::shared_ptr<const GeoQuery> IsNull();

  Kind kind() const { return kind_; }
  // REQUIRES: kind() == kIntersects.
  const RelationQuery& relation() const { return relation_; }

  // IntersectQuery(RelationQuery { value: .., field: .. }) or IsNull.
  std::string DebugString() const override;
  // "{column} IS NULL" or "Intersect({column} {value})".
  std::string Format(std::string_view column) const override;
  // Same variant; for intersections equal values and equal fields (name,
  // type, nullability, metadata).
  bool Equals(const IndexQuery& other) const override;
  // column IS NULL; an intersection has no filter form here: a call that
  // fails with "not yet implemented" when evaluated.
  sql::ExprPtr ToExpr(std::string_view column) const override;

  GeoQuery(Kind kind, RelationQuery relation) : kind_(kind), relation_(std::move(relation)) {}

 private:
  Kind kind_;
  RelationQuery relation_;
};

Status FormatDebug(DebugFormatter& f, const ScalarBound& bound);
Status FormatDebug(DebugFormatter& f, const SargableQuery& query);
Status FormatDebug(DebugFormatter& f, const LabelListQuery& query);
Status FormatDebug(DebugFormatter& f, const BloomFilterQuery& query);
Status FormatDebug(DebugFormatter& f, const RelationQuery& query);
Status FormatDebug(DebugFormatter& f, const GeoQuery& query);

// --- Parsers -------------------------------------------------------------------

// B-tree and bitmap (exact), zone map (recheck): comparisons, ranges, in
// lists, null and boolean tests. Null literals are refused; "!=" answers
// equality, which the splitter negates. Accepts plain columns and
// get_field(..) paths.
class SargableQueryParser final : public IndexQueryParser {
 public:
  SargableQueryParser(std::string index_name, bool needs_recheck)
      : index_name_(std::move(index_name)), needs_recheck_(needs_recheck) {}
  std::string DebugString() const override;
  std::optional<FilterSplit> ParseBetween(std::string_view column, const ScalarBound& low,
                                          const ScalarBound& high) const override;
  std::optional<FilterSplit> ParseInList(
      std::string_view column, const std::vector<sql::ScalarValue>& values) const override;
  std::optional<FilterSplit> ParseIsBool(std::string_view column, bool value) const override;
  std::optional<FilterSplit> ParseIsNull(std::string_view column) const override;
  std::optional<FilterSplit> ParseComparison(std::string_view column, const sql::ScalarValue& value,
                                             sql::Operator op) const override;
  std::optional<arrow::DataTypePtr> CheckReference(const sql::Expr& expr,
                                                   const arrow::DataTypePtr& type) const override;

 private:
  std::string index_name_;
  bool needs_recheck_;
};

// N-gram: contains(column, 'text') with a non-null Utf8 or LargeUtf8 text.
class TextQueryParser final : public IndexQueryParser {
 public:
  TextQueryParser(std::string index_name, bool needs_recheck)
      : index_name_(std::move(index_name)), needs_recheck_(needs_recheck) {}
  std::string DebugString() const override;
  std::optional<FilterSplit> ParseFunction(std::string_view column, const arrow::DataTypePtr& type,
                                           const sql::ScalarFunction& function,
                                           const sql::ExprVector& args) const override;

 private:
  std::string index_name_;
  bool needs_recheck_;
};

// Full text: contains_tokens(column, 'text') with a non-null Utf8 text.
class FtsQueryParser final : public IndexQueryParser {
 public:
  explicit FtsQueryParser(std::string index_name) : index_name_(std::move(index_name)) {}
  std::string DebugString() const override;
  std::optional<FilterSplit> ParseFunction(std::string_view column, const arrow::DataTypePtr& type,
                                           const sql::ScalarFunction& function,
                                           const sql::ExprVector& args) const override;

 private:
  std::string index_name_;
};

// R-tree: IS NULL and the spatial relations st_intersects, st_contains,
// st_within, st_touches, st_crosses, st_overlaps, st_covers, st_coveredby of
// the column and a literal; every leaf needs a recheck.
class GeoQueryParser final : public IndexQueryParser {
 public:
  explicit GeoQueryParser(std::string index_name) : index_name_(std::move(index_name)) {}
  std::string DebugString() const override;
  std::optional<FilterSplit> ParseIsNull(std::string_view column) const override;
  std::optional<FilterSplit> ParseFunction(std::string_view column, const arrow::DataTypePtr& type,
                                           const sql::ScalarFunction& function,
                                           const sql::ExprVector& args) const override;

 private:
  std::string index_name_;
};

// Label list: array_has (one label), array_has_all, array_has_any (a list
// literal) on a List or LargeList column.
class LabelListQueryParser final : public IndexQueryParser {
 public:
  explicit LabelListQueryParser(std::string index_name) : index_name_(std::move(index_name)) {}
  std::string DebugString() const override;
  std::optional<FilterSplit> ParseFunction(std::string_view column, const arrow::DataTypePtr& type,
                                           const sql::ScalarFunction& function,
                                           const sql::ExprVector& args) const override;

 private:
  std::string index_name_;
};

// Bloom filter: equality ("=" and "!="), in lists and null and boolean
// tests; null literals are kept, not refused.
class BloomFilterQueryParser final : public IndexQueryParser {
 public:
  BloomFilterQueryParser(std::string index_name, bool needs_recheck)
      : index_name_(std::move(index_name)), needs_recheck_(needs_recheck) {}
  std::string DebugString() const override;
  std::optional<FilterSplit> ParseInList(
      std::string_view column, const std::vector<sql::ScalarValue>& values) const override;
  std::optional<FilterSplit> ParseIsBool(std::string_view column, bool value) const override;
  std::optional<FilterSplit> ParseIsNull(std::string_view column) const override;
  std::optional<FilterSplit> ParseComparison(std::string_view column, const sql::ScalarValue& value,
                                             sql::Operator op) const override;

 private:
  std::string index_name_;
  bool needs_recheck_;
};

}  // namespace vantri::quarn
