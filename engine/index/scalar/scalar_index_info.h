// The indexed columns a filter may be planned against: for every column that
// usable scalar indexes serve, the column's type and one parser that asks the
// parsers of all those indexes in turn. Only index records, their details and
// the plugins' parsers are involved; no index is opened.
//
// Thread safety: a built `DatasetIndexInfo` is immutable and may be shared.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dataset/dataset.h"
#include "engine/index/scalar/index_expr.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// Every operation asks the member parsers in order and returns the first
// answer; refuses when all refuse.
class MultiQueryParser final : public IndexQueryParser {
 public:
  explicit MultiQueryParser(std::vector<std::shared_ptr<const IndexQueryParser>> parsers)
      : parsers_(std::move(parsers)) {}
  void Add(std::shared_ptr<const IndexQueryParser> parser) {
    parsers_.push_back(std::move(parser));
  }
  const std::vector<std::shared_ptr<const IndexQueryParser>>& parsers() const { return parsers_; }

  std::string DebugString() const override;
  std::optional<FilterSplit> ParseBetween(std::string_view column, const ScalarBound& low,
                                          const ScalarBound& high) const override;
  std::optional<FilterSplit> ParseInList(
      std::string_view column, const std::vector<sql::ScalarValue>& values) const override;
  std::optional<FilterSplit> ParseIsBool(std::string_view column, bool value) const override;
  std::optional<FilterSplit> ParseIsNull(std::string_view column) const override;
  std::optional<FilterSplit> ParseComparison(std::string_view column, const sql::ScalarValue& value,
                                             sql::Operator op) const override;
  std::optional<FilterSplit> ParseFunction(std::string_view column, const arrow::DataTypePtr& type,
                                           const sql::ScalarFunction& function,
                                           const sql::ExprVector& args) const override;
  std::optional<arrow::DataTypePtr> CheckReference(const sql::Expr& expr,
                                                   const arrow::DataTypePtr& type) const override;

 private:
  std::vector<std::shared_ptr<const IndexQueryParser>> parsers_;
};

// Column path ("a.b", odd names in backticks) to the indexed column's type
// and the parser of its usable indexes.
class DatasetIndexInfo final : public IndexedColumnLookup {
 public:
  struct Column {
    arrow::DataTypePtr type;
    std::shared_ptr<MultiQueryParser> parser;
  };
  std::optional<Entry> FindIndex(std::string_view column) const override;
  const std::map<std::string, Column, std::less<>>& columns() const { return columns_; }
  bool empty() const { return columns_.empty(); }

  // Built from the records of the dataset's version. A record is usable when
  // it has exactly one field, that field is no (list of) fixed-size list, it
  // has details that are not vector details, it is a full-text index or
  // covers a fragment of the version, and its plugin offers a parser.
  // Internal "Index referenced a field with id {} which did not exist in the
  // schema"; the registry's error for details no plugin serves.
  static Result<DatasetIndexInfo> Of(const Dataset& dataset);

 private:
  std::map<std::string, Column, std::less<>> columns_;
};

}  // namespace vantri::quarn
