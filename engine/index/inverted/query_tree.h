// The full-text query tree: what to look for (terms, phrases, boosted and
// boolean combinations) and in which column, the parameters of one search
// run, and a full-text request. Also the filling-in of columns a query leaves
// unnamed, and the tree's debug and display text forms.
//
// Thread safety: plain values; copies are independent and a tree may be read
// from many threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "engine/index/inverted/scoring.h"
#include "lib/base/debug_format.h"
#include "lib/base/status.h"

namespace vantri::quarn {

inline constexpr uint32_t kDefaultFuzziness = 0;
inline constexpr uint64_t kDefaultMaxExpansions = 50;

struct MatchQuery {
  std::optional<std::string> column;  // absent: to be filled in
  std::string terms;
  float boost = 1.0f;
  std::optional<uint32_t> fuzziness = kDefaultFuzziness;
  uint64_t max_expansions = kDefaultMaxExpansions;
  MatchOperator op = MatchOperator::kOr;
  uint32_t prefix_length = 0;

  // A match for `terms` with every other field at its default.
  static MatchQuery FromText(std::string terms);
  bool operator==(const MatchQuery&) const = default;
};

struct PhraseQuery {
  std::optional<std::string> column;
  std::string terms;
  uint32_t slop = 0;
  bool operator==(const PhraseQuery&) const = default;
};

class FtsQuery;

struct BoostQuery {
  BoostQuery(FtsQuery positive, FtsQuery negative, float negative_boost);
  BoostQuery(const BoostQuery& other);
  BoostQuery& operator=(const BoostQuery& other);
  BoostQuery(BoostQuery&&) noexcept = default;
  BoostQuery& operator=(BoostQuery&&) noexcept = default;
  ~BoostQuery();

  const FtsQuery& positive() const { return *positive_; }
  const FtsQuery& negative() const { return *negative_; }
  float negative_boost = 0.5f;

  bool operator==(const BoostQuery& other) const;

 private:
  std::unique_ptr<FtsQuery> positive_;
  std::unique_ptr<FtsQuery> negative_;
};

struct MultiMatchQuery {
  std::vector<MatchQuery> match_queries;

  // One match per column, in list order, each with a copy of `terms` and the
  // defaults. `InvalidInput` "Cannot create MultiMatchQuery with no columns".
  static Result<MultiMatchQuery> TryNew(std::string terms, std::vector<std::string> columns,
                                        SourceLocation location = SourceLocation::Current());
  bool operator==(const MultiMatchQuery&) const = default;
};

struct BooleanQuery {
  std::vector<FtsQuery> should;
  std::vector<FtsQuery> must;
  std::vector<FtsQuery> must_not;
  bool operator==(const BooleanQuery& other) const;
};

// A tree owning all its sub-trees: copies are deep.
class FtsQuery {
 public:
  using Node = std::variant<MatchQuery, PhraseQuery, BoostQuery, MultiMatchQuery, BooleanQuery>;

  FtsQuery(MatchQuery q) : node_(std::move(q)) {}       // NOLINT(google-explicit-constructor)
  FtsQuery(PhraseQuery q) : node_(std::move(q)) {}      // NOLINT(google-explicit-constructor)
  FtsQuery(BoostQuery q) : node_(std::move(q)) {}       // NOLINT(google-explicit-constructor)
  FtsQuery(MultiMatchQuery q) : node_(std::move(q)) {}  // NOLINT(google-explicit-constructor)
  FtsQuery(BooleanQuery q) : node_(std::move(q)) {}     // NOLINT(google-explicit-constructor)

  const Node& node() const { return node_; }
  template <typename T>
  const T* As() const {
    return std::get_if<T>(&node_);
  }

  // The columns the tree refers to; `must_not` is not consulted.
  std::unordered_set<std::string> Columns() const;
  // Whether a match or phrase of the tree (outside `must_not`) names no
  // column.
  bool IsMissingColumn() const;
  // A new tree whose column-less queries got one of `columns` (with
  // `replace`, every match and phrase is treated as column-less).
  // `InvalidInput` errors: "Cannot perform full text search unless an
  // INVERTED index has been created on at least one column", "the column
  // must be specified in the query", and "a multi-match member cannot be
  // expanded over several columns" for a multi-match whose member would
  // itself become a multi-match. The input is never changed.
  Result<FtsQuery> FillMissingColumns(const std::vector<std::string>& columns, bool replace,
                                      SourceLocation location = SourceLocation::Current()) const;

  // The display form: "Match({..})", "Phrase({..})", "Boosting(positive=..,
  // negative=.., negative_boost=..)", "MultiMatch({..})", "Boolean(must=[..],
  // should=[..])".
  std::string ToString() const;

  bool operator==(const FtsQuery& other) const { return node_ == other.node_; }

 private:
  Node node_;
};

// The parameters of one search run.
struct FtsSearchParams {
  std::optional<uint64_t> limit;
  float wand_factor = 1.0f;
  std::optional<uint32_t> fuzziness = kDefaultFuzziness;
  uint64_t max_expansions = kDefaultMaxExpansions;
  std::optional<uint32_t> phrase_slop;  // present for a phrase search
  uint32_t prefix_length = 0;
};

// A full-text request: a tree, an optional limit and WAND factor.
struct FullTextSearchQuery {
  FtsQuery query;
  std::optional<int64_t> limit;
  std::optional<float> wand_factor;

  // A column-less match of `text` with defaults, no limit, no WAND factor.
  static FullTextSearchQuery FromText(std::string text);
  bool operator==(const FullTextSearchQuery&) const = default;
};

// `MatchOperator` (scoring.h): kAnd, every term must occur; kOr, any may.

// Debug forms ("MatchQuery { column: Some(\"a\"), .. }").
Status FormatDebug(DebugFormatter& f, MatchOperator op);
Status FormatDebug(DebugFormatter& f, const MatchQuery& q);
Status FormatDebug(DebugFormatter& f, const PhraseQuery& q);
Status FormatDebug(DebugFormatter& f, const BoostQuery& q);
Status FormatDebug(DebugFormatter& f, const MultiMatchQuery& q);
Status FormatDebug(DebugFormatter& f, const BooleanQuery& q);
Status FormatDebug(DebugFormatter& f, const FtsQuery& q);
Status FormatDebug(DebugFormatter& f, const FtsSearchParams& p);
Status FormatDebug(DebugFormatter& f, const FullTextSearchQuery& q);

// The shortest decimal that reads back as `value`, without exponent or a
// forced fraction digit ("0.5", "1", "2.5").
std::string DisplayFloatText(float value);

}  // namespace vantri::quarn
