#include "engine/query/table_provider.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include "engine/core/error.h"
#include "engine/query/scanner.h"
#include "lib/base/strings.h"

namespace vantri::quarn {
namespace table_provider_detail {

std::string OptionalIndexText(const std::optional<size_t>& index) {
  return index.has_value() ? StrFormat("Some({})", *index) : std::string("None");
}

}  // namespace table_provider_detail

std::string TableProviderDebugString(const QuarnTableProvider& provider) {
  using table_provider_detail::OptionalIndexText;
  return StrFormat(
      "QuarnTableProvider { dataset: {}, full_schema: {}, row_id_idx: {}, row_addr_idx: {}, "
      "ordered: {} }",
      provider.dataset()->DebugString(), provider.full_schema()->ToString(),
      OptionalIndexText(provider.row_id_idx()), OptionalIndexText(provider.row_addr_idx()),
      provider.ordered() ? "true" : "false");
}

std::vector<FilterPushdown> SupportsFiltersPushdown(const QuarnTableProvider& provider,
                                                    const std::vector<sql::ExprPtr>& filters) {
  (void)provider;
  return std::vector<FilterPushdown>(filters.size(), FilterPushdown::kExact);
}

Result<sql::PlanPtr> ScanTableProvider(const QuarnTableProvider& provider,
                                       const std::optional<std::vector<size_t>>& projection,
                                       const std::vector<sql::ExprPtr>& filters,
                                       std::optional<size_t> limit) {
  Scanner scanner(provider.dataset());
  if (projection.has_value()) {
    const arrow::Schema& full = *provider.full_schema();
    std::vector<std::string> names;
    for (size_t position : *projection) {
      if (position == provider.row_id_idx()) {
        scanner.WithRowId();
      } else if (position == provider.row_addr_idx()) {
        scanner.WithRowAddress();
      } else if (position < static_cast<size_t>(full.num_fields())) {
        names.push_back(full.field(static_cast<int>(position))->name());
      } else {
        return Error::Internal(StrFormat("Projection position {} is outside the table's {} columns",
                                         position, full.num_fields()));
      }
    }
    // Only meta positions keep the scanner's default columns.
    if (!names.empty() || projection->empty()) TRY(scanner.Project(names));
  }
  if (!filters.empty()) {
    sql::ExprPtr combined = filters.front();
    for (size_t i = 1; i < filters.size(); ++i) combined = sql::And(combined, filters[i]);
    scanner.FilterExpr(std::move(combined));
  }
  std::optional<int64_t> rows;
  if (limit.has_value()) {
    rows = static_cast<int64_t>(
        std::min<uint64_t>(*limit, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
  }
  TRY(scanner.Limit(rows, std::nullopt));
  scanner.ScanInOrder(provider.ordered());
  return scanner.CreatePlan();
}

}  // namespace vantri::quarn
