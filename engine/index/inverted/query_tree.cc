#include "engine/index/inverted/query_tree.h"

#include <charconv>
#include <cmath>

#include "engine/core/error.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace query_tree_detail {

constexpr char kNoIndexedColumn[] =
    "Cannot perform full text search unless an INVERTED index has been created on at least one "
    "column";

bool AnyMissing(const std::vector<FtsQuery>& queries) {
  for (const FtsQuery& q : queries) {
    if (q.IsMissingColumn()) return true;
  }
  return false;
}

Result<std::vector<FtsQuery>> FillAll(const std::vector<FtsQuery>& queries,
                                      const std::vector<std::string>& columns, bool replace,
                                      SourceLocation location) {
  std::vector<FtsQuery> out;
  out.reserve(queries.size());
  for (const FtsQuery& q : queries) {
    ASSIGN_OR_RETURN(FtsQuery filled, q.FillMissingColumns(columns, replace, location));
    out.push_back(std::move(filled));
  }
  return out;
}

}  // namespace query_tree_detail

namespace qtd = query_tree_detail;

MatchQuery MatchQuery::FromText(std::string terms) {
  MatchQuery q;
  q.terms = std::move(terms);
  return q;
}

BoostQuery::BoostQuery(FtsQuery positive, FtsQuery negative, float negative_boost)
    : negative_boost(negative_boost),
      positive_(std::make_unique<FtsQuery>(std::move(positive))),
      negative_(std::make_unique<FtsQuery>(std::move(negative))) {}

BoostQuery::BoostQuery(const BoostQuery& other)
    : negative_boost(other.negative_boost),
      positive_(std::make_unique<FtsQuery>(*other.positive_)),
      negative_(std::make_unique<FtsQuery>(*other.negative_)) {}

BoostQuery& BoostQuery::operator=(const BoostQuery& other) {
  if (this != &other) {
    BoostQuery copy(other);
    *this = std::move(copy);
  }
  return *this;
}

BoostQuery::~BoostQuery() = default;

bool BoostQuery::operator==(const BoostQuery& other) const {
  return *positive_ == *other.positive_ && *negative_ == *other.negative_ &&
         negative_boost == other.negative_boost;
}

bool BooleanQuery::operator==(const BooleanQuery& other) const {
  return should == other.should && must == other.must && must_not == other.must_not;
}

Result<MultiMatchQuery> MultiMatchQuery::TryNew(std::string terms, std::vector<std::string> columns,
                                                SourceLocation location) {
  if (columns.empty()) {
    return Error::InvalidInputMessage("Cannot create MultiMatchQuery with no columns", location);
  }
  MultiMatchQuery out;
  out.match_queries.reserve(columns.size());
  for (std::string& column : columns) {
    MatchQuery q = MatchQuery::FromText(terms);
    q.column = std::move(column);
    out.match_queries.push_back(std::move(q));
  }
  return out;
}

FullTextSearchQuery FullTextSearchQuery::FromText(std::string text) {
  return FullTextSearchQuery{MatchQuery::FromText(std::move(text)), std::nullopt, std::nullopt};
}

std::unordered_set<std::string> FtsQuery::Columns() const {
  std::unordered_set<std::string> out;
  if (const auto* m = As<MatchQuery>()) {
    if (m->column) out.insert(*m->column);
  } else if (const auto* p = As<PhraseQuery>()) {
    if (p->column) out.insert(*p->column);
  } else if (const auto* b = As<BoostQuery>()) {
    out = b->positive().Columns();
    out.merge(b->negative().Columns());
  } else if (const auto* mm = As<MultiMatchQuery>()) {
    for (const MatchQuery& q : mm->match_queries) {
      if (q.column) out.insert(*q.column);
    }
  } else if (const auto* bq = As<BooleanQuery>()) {
    for (const FtsQuery& q : bq->must) out.merge(q.Columns());
    for (const FtsQuery& q : bq->should) out.merge(q.Columns());
  }
  return out;
}

bool FtsQuery::IsMissingColumn() const {
  if (const auto* m = As<MatchQuery>()) return !m->column.has_value();
  if (const auto* p = As<PhraseQuery>()) return !p->column.has_value();
  if (const auto* b = As<BoostQuery>()) {
    return b->positive().IsMissingColumn() || b->negative().IsMissingColumn();
  }
  if (const auto* mm = As<MultiMatchQuery>()) {
    for (const MatchQuery& q : mm->match_queries) {
      if (!q.column.has_value()) return true;
    }
    return false;
  }
  const auto& bq = std::get<BooleanQuery>(node_);
  return qtd::AnyMissing(bq.must) || qtd::AnyMissing(bq.should);
}

Result<FtsQuery> FtsQuery::FillMissingColumns(const std::vector<std::string>& columns, bool replace,
                                              SourceLocation location) const {
  if (!replace && !IsMissingColumn()) return *this;
  if (const auto* m = As<MatchQuery>()) {
    if (columns.empty()) return Error::InvalidInputMessage(qtd::kNoIndexedColumn, location);
    if (columns.size() == 1) {
      MatchQuery out = *m;
      out.column = columns[0];
      return FtsQuery(std::move(out));
    }
    ASSIGN_OR_RETURN(MultiMatchQuery mm, MultiMatchQuery::TryNew(m->terms, columns, location));
    return FtsQuery(std::move(mm));
  }
  if (const auto* p = As<PhraseQuery>()) {
    if (columns.empty()) return Error::InvalidInputMessage(qtd::kNoIndexedColumn, location);
    if (columns.size() > 1) {
      return Error::InvalidInputMessage("the column must be specified in the query", location);
    }
    PhraseQuery out = *p;
    out.column = columns[0];
    return FtsQuery(std::move(out));
  }
  if (const auto* b = As<BoostQuery>()) {
    ASSIGN_OR_RETURN(FtsQuery positive,
                     b->positive().FillMissingColumns(columns, replace, location));
    ASSIGN_OR_RETURN(FtsQuery negative,
                     b->negative().FillMissingColumns(columns, replace, location));
    return FtsQuery(BoostQuery(std::move(positive), std::move(negative), b->negative_boost));
  }
  if (const auto* mm = As<MultiMatchQuery>()) {
    MultiMatchQuery out;
    for (const MatchQuery& member : mm->match_queries) {
      ASSIGN_OR_RETURN(FtsQuery filled,
                       FtsQuery(member).FillMissingColumns(columns, replace, location));
      const MatchQuery* single = filled.As<MatchQuery>();
      // A member cannot itself become a multi-match; refuse rather than
      // return a tree of another shape.
      if (single == nullptr) {
        return Error::InvalidInputMessage(
            "a multi-match member cannot be expanded over several columns", location);
      }
      out.match_queries.push_back(*single);
    }
    return FtsQuery(std::move(out));
  }
  const auto& bq = std::get<BooleanQuery>(node_);
  BooleanQuery out;
  ASSIGN_OR_RETURN(out.must, qtd::FillAll(bq.must, columns, replace, location));
  ASSIGN_OR_RETURN(out.should, qtd::FillAll(bq.should, columns, replace, location));
  ASSIGN_OR_RETURN(out.must_not, qtd::FillAll(bq.must_not, columns, replace, location));
  return FtsQuery(std::move(out));
}

std::string DisplayFloatText(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[128];
  auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string FtsQuery::ToString() const {
  if (const auto* m = As<MatchQuery>()) return StrCat("Match(", ToDebugString(*m), ")");
  if (const auto* p = As<PhraseQuery>()) return StrCat("Phrase(", ToDebugString(*p), ")");
  if (const auto* b = As<BoostQuery>()) {
    return StrFormat("Boosting(positive={}, negative={}, negative_boost={})",
                     b->positive().ToString(), b->negative().ToString(),
                     DisplayFloatText(b->negative_boost));
  }
  if (const auto* mm = As<MultiMatchQuery>()) {
    return StrCat("MultiMatch(", ToDebugString(*mm), ")");
  }
  const auto& bq = std::get<BooleanQuery>(node_);
  return StrFormat("Boolean(must={}, should={})", ToDebugString(bq.must), ToDebugString(bq.should));
}

Status FormatDebug(DebugFormatter& f, MatchOperator op) {
  return f.WriteText(op == MatchOperator::kAnd ? "And" : "Or");
}

Status FormatDebug(DebugFormatter& f, const MatchQuery& q) {
  return f.Record("MatchQuery")
      .Field("column", q.column)
      .Field("terms", q.terms)
      .Field("boost", q.boost)
      .Field("fuzziness", q.fuzziness)
      .Field("max_expansions", q.max_expansions)
      .Field("operator", q.op)
      .Field("prefix_length", q.prefix_length)
      .Finish();
}

Status FormatDebug(DebugFormatter& f, const PhraseQuery& q) {
  return f.Record("PhraseQuery")
      .Field("column", q.column)
      .Field("terms", q.terms)
      .Field("slop", q.slop)
      .Finish();
}

Status FormatDebug(DebugFormatter& f, const BoostQuery& q) {
  return f.Record("BoostQuery")
      .Field("positive", q.positive())
      .Field("negative", q.negative())
      .Field("negative_boost", q.negative_boost)
      .Finish();
}

Status FormatDebug(DebugFormatter& f, const MultiMatchQuery& q) {
  return f.Record("MultiMatchQuery").Field("match_queries", q.match_queries).Finish();
}

Status FormatDebug(DebugFormatter& f, const BooleanQuery& q) {
  return f.Record("BooleanQuery")
      .Field("should", q.should)
      .Field("must", q.must)
      .Field("must_not", q.must_not)
      .Finish();
}

Status FormatDebug(DebugFormatter& f, const FtsQuery& q) {
  return std::visit(
      [&f](const auto& node) -> Status {
        using T = std::decay_t<decltype(node)>;
        const char* name = std::is_same_v<T, MatchQuery>        ? "Match"
                           : std::is_same_v<T, PhraseQuery>     ? "Phrase"
                           : std::is_same_v<T, BoostQuery>      ? "Boost"
                           : std::is_same_v<T, MultiMatchQuery> ? "MultiMatch"
                                                                : "Boolean";
        return f.Tuple(name).Value(node).Finish();
      },
      q.node());
}

Status FormatDebug(DebugFormatter& f, const FtsSearchParams& p) {
  return f.Record("FtsSearchParams")
      .Field("limit", p.limit)
      .Field("wand_factor", p.wand_factor)
      .Field("fuzziness", p.fuzziness)
      .Field("max_expansions", p.max_expansions)
      .Field("phrase_slop", p.phrase_slop)
      .Field("prefix_length", p.prefix_length)
      .Finish();
}

Status FormatDebug(DebugFormatter& f, const FullTextSearchQuery& q) {
  return f.Record("FullTextSearchQuery")
      .Field("query", q.query)
      .Field("limit", q.limit)
      .Field("wand_factor", q.wand_factor)
      .Finish();
}

}  // namespace vantri::quarn
