#include "engine/query/scan_plan.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <utility>

#include "engine/core/error.h"
#include "engine/core/field.h"
#include "engine/core/row_addr.h"
#include "engine/core/system_columns.h"
#include "engine/dataset/fragment.h"
#include "engine/dataset/take.h"
#include "engine/query/filtered_read.h"
#include "engine/query/fts_plan.h"
#include "engine/query/scan_nodes.h"
#include "lib/arrow/builder.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/sql/error.h"
#include "lib/sql/exec/nodes.h"
#include "lib/sql/exec/optimizer.h"
#include "lib/sql/exec/wrappers.h"
#include "lib/sql/planner.h"
#include "lib/sql/projection.h"

namespace vantri::quarn {

namespace scan_plan_detail {

Status FromSql(const Status& status) { return FromQueryEngineError(status); }

void Trace(std::string_view message) { LOG_EVENT(LogLevel::kTrace, kScannerLogTarget, message); }

Status NotYetSupported(std::string_view what) {
  return Error::NotSupported(
      TextError::Box(StrCat(what, " is not supported by this version of the engine")));
}

// --- Rows named by a filter ----------------------------------------------------

std::optional<TakeRequest::Kind> KindOfColumn(const sql::Expr& expr) {
  if (expr.kind != sql::ExprKind::kColumn) return std::nullopt;
  if (expr.name == kRowIdColumn) return TakeRequest::Kind::kRowIds;
  if (expr.name == kRowAddrColumn) return TakeRequest::Kind::kRowAddrs;
  if (expr.name == kRowOffsetColumn) return TakeRequest::Kind::kRowOffsets;
  return std::nullopt;
}

// A non-null integer literal that is an unsigned 64-bit value.
std::optional<uint64_t> LiteralU64(const sql::Expr& expr) {
  if (expr.kind != sql::ExprKind::kLiteral || expr.value.is_null()) return std::nullopt;
  const arrow::DataType& type = *expr.value.type();
  if (type.is_unsigned_integer()) return expr.value.uint_value();
  if (type.is_signed_integer()) {
    int64_t value = expr.value.int_value();
    if (value < 0) return std::nullopt;
    return static_cast<uint64_t>(value);
  }
  return std::nullopt;
}

std::optional<TakeRequest> FromFilter(const sql::ExprPtr& expr) {
  switch (expr->kind) {
    case sql::ExprKind::kBinary: {
      const sql::ExprPtr& left = expr->args[0];
      const sql::ExprPtr& right = expr->args[1];
      if (expr->op == sql::Operator::kEq) {
        std::optional<TakeRequest::Kind> kind = KindOfColumn(*left);
        std::optional<uint64_t> value = LiteralU64(*right);
        if (!kind.has_value() || !value.has_value()) return std::nullopt;
        return TakeRequest{*kind, {*value}, nullptr};
      }
      if (expr->op == sql::Operator::kAnd) {
        std::optional<TakeRequest> l = FromFilter(left);
        std::optional<TakeRequest> r = FromFilter(right);
        if (l.has_value() == r.has_value()) return std::nullopt;
        TakeRequest request = l.has_value() ? std::move(*l) : std::move(*r);
        const sql::ExprPtr& other = l.has_value() ? right : left;
        request.remainder =
            request.remainder == nullptr ? other : sql::And(request.remainder, other);
        return request;
      }
      if (expr->op == sql::Operator::kOr) {
        std::optional<TakeRequest> l = FromFilter(left);
        std::optional<TakeRequest> r = FromFilter(right);
        if (!l.has_value() || !r.has_value() || l->kind != r->kind || l->remainder != nullptr ||
            r->remainder != nullptr) {
          return std::nullopt;
        }
        l->values.insert(l->values.end(), r->values.begin(), r->values.end());
        return l;
      }
      return std::nullopt;
    }
    case sql::ExprKind::kInList: {
      if (expr->negated) return std::nullopt;
      std::optional<TakeRequest::Kind> kind = KindOfColumn(*expr->args[0]);
      if (!kind.has_value()) return std::nullopt;
      TakeRequest request{*kind, {}, nullptr};
      for (size_t i = 1; i < expr->args.size(); ++i) {
        std::optional<uint64_t> value = LiteralU64(*expr->args[i]);
        if (!value.has_value()) return std::nullopt;
        request.values.push_back(*value);
      }
      return request;
    }
    default:
      return std::nullopt;
  }
}

// --- Projections --------------------------------------------------------------------

bool SelectsNothing(const Projection& projection) {
  return projection.field_ids.empty() && !projection.with_row_id && !projection.with_row_addr &&
         !projection.with_row_last_updated_at_version && !projection.with_row_created_at_version;
}

// Bytes of one value of a fixed-width type; none for Boolean, Null, variable
// width, nested (but fixed-size lists of fixed-width items) and dictionaries.
std::optional<int64_t> FixedByteWidth(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::kNull:
    case arrow::Type::kBoolean:
    case arrow::Type::kDictionary:
      return std::nullopt;
    case arrow::Type::kFixedSizeList: {
      std::optional<int64_t> item = FixedByteWidth(*type.item_field()->type());
      if (!item.has_value()) return std::nullopt;
      return *item * type.fixed_size();
    }
    default:
      break;
  }
  int width = type.byte_width();
  if (width <= 0) return std::nullopt;
  return width;
}

bool IsLateField(const Field& field, const MaterializationStyle& style, int64_t threshold) {
  switch (style.kind) {
    case MaterializationStyle::Kind::kAllLate:
      return true;
    case MaterializationStyle::Kind::kAllEarly:
      return false;
    case MaterializationStyle::Kind::kAllEarlyExcept:
      return std::find(style.late_field_ids.begin(), style.late_field_ids.end(), field.id) !=
             style.late_field_ids.end();
    case MaterializationStyle::Kind::kHeuristic:
      break;
  }
  if (field.IsBlob()) return false;
  Result<arrow::DataTypePtr> type = field.DataType();
  if (!type.ok()) return true;
  std::optional<int64_t> width = FixedByteWidth(**type);
  return !width.has_value() || *width >= threshold;
}

// --- The exact index result naming chosen rows ------------------------------------

Result<sql::PlanPtr> ExactIndexInput(const Dataset& dataset, const std::vector<uint64_t>& addrs) {
  RowAddrTreeMap allowed;
  for (uint64_t addr : addrs) allowed.Insert(addr);
  std::string covered;
  dataset.fragment_bitmap()->SerializePortable(&covered);

  arrow::VarBinaryBuilder<int32_t> result(arrow::Binary());
  result.AppendNull();  // the block list
  result.Append(allowed.Serialize());
  arrow::NumericBuilder<uint32_t> discriminant(arrow::UInt32());
  discriminant.Append(0);  // exact
  discriminant.Append(0);
  arrow::VarBinaryBuilder<int32_t> fragments(arrow::Binary());
  fragments.Append(covered);
  fragments.AppendNull();

  auto convert = [](const Status& s) { return FromArrowError(s); };
  ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr result_array, result.Finish(), convert);
  ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr discriminant_array, discriminant.Finish(), convert);
  ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr fragments_array, fragments.Finish(), convert);
  arrow::SchemaPtr schema = arrow::MakeSchema({
      arrow::MakeField("result", arrow::Binary()),
      arrow::MakeField("discriminant", arrow::UInt32()),
      arrow::MakeField("fragments_covered", arrow::Binary()),
  });
  arrow::RecordBatchPtr batch = arrow::RecordBatch::MakeUnchecked(
      std::move(schema), {result_array, discriminant_array, fragments_array}, 2);
  return sql::PlanPtr(sql::OneShotExec::FromBatch(std::move(batch)));
}

// --- Stages ---------------------------------------------------------------------------

// Columns of `projection` the plan lacks, taken by row address (or row id)
// over batches of the scan's batch size; the plan itself when none is missing.
Result<sql::PlanPtr> TakeMissingColumns(const Scanner::State& state, sql::PlanPtr plan,
                                        Projection projection) {
  sql::PlanPtr coalesced =
      sql::CoalesceBatchesExec::Make(plan, std::max<uint64_t>(state.EffectiveBatchSize(), 1));
  ASSIGN_OR_RETURN_WITH(std::shared_ptr<const TakeExec> take,
                        TakeExec::TryNew(state.dataset, coalesced, std::move(projection)), FromSql);
  if (take == nullptr) return plan;
  return sql::PlanPtr(std::move(take));
}

struct Resolved {
  // The names of the resolved fields, from the top-level field down.
  std::vector<std::string> names;
};

// Resolves a possibly nested column reference in the dataset schema: the
// top-level field by exact name, else ignoring ASCII case; the rest of the
// path below it the same way.
Result<Resolved> ResolveReference(const Schema& schema, std::string_view reference) {
  auto not_found = [&] {
    return Error::InvalidInputMessage(StrCat("Field '", reference, "' not found in schema"));
  };
  Result<std::vector<std::string>> parsed = ParseFieldPath(reference);
  if (!parsed.ok() || parsed->empty()) return not_found();
  const std::vector<std::string>& segments = *parsed;
  const Field* top = nullptr;
  for (const Field& field : schema.fields) {
    if (field.name == segments[0]) {
      top = &field;
      break;
    }
  }
  if (top == nullptr) {
    for (const Field& field : schema.fields) {
      if (EqualsIgnoreAsciiCase(field.name, segments[0])) {
        top = &field;
        break;
      }
    }
  }
  if (top == nullptr) return not_found();
  std::deque<std::string> rest(segments.begin() + 1, segments.end());
  std::vector<const Field*> chain;
  if (!top->ResolvePathCaseInsensitive(&rest, &chain)) return not_found();
  Resolved resolved;
  resolved.names.push_back(top->name);
  for (const Field* field : chain) {
    if (field != top) resolved.names.push_back(field->name);
  }
  return resolved;
}

Result<sql::PlanPtr> SortStage(const Scanner::State& state, sql::PlanPtr plan) {
  const std::vector<ColumnOrdering>& ordering = *state.ordering;
  if (ordering.empty()) {
    return FromSql(sql::ExecutionError("Unexpected empty sort expressions"));
  }
  const arrow::Schema& input = *plan->schema();
  std::vector<sql::SortField> keys;
  std::vector<sql::NamedExpr> nested;
  for (const ColumnOrdering& term : ordering) {
    ASSIGN_OR_RETURN(Resolved resolved,
                     ResolveReference(state.dataset->schema(), term.column_name));
    std::string key_column;
    if (resolved.names.size() == 1) {
      if (input.GetFieldIndex(resolved.names[0]) < 0) {
        return Error::InvalidInputMessage(
            StrFormat("Failed to create column expression for '{}': {}", term.column_name,
                      StrCat("No field named ", resolved.names[0])));
      }
      key_column = resolved.names[0];
    } else {
      sql::ExprPtr access = sql::Col(resolved.names[0]);
      for (size_t i = 1; i < resolved.names.size(); ++i) {
        access = sql::GetField(access, resolved.names[i]);
      }
      key_column = StrCat("__quarn_sort_key_", nested.size());
      nested.push_back({std::move(access), key_column});
    }
    keys.push_back({std::move(key_column), !term.ascending, term.nulls_first});
  }

  std::vector<std::string> input_names;
  for (const arrow::FieldPtr& field : input.fields()) input_names.push_back(field->name());
  sql::PlanPtr keyed = plan;
  if (!nested.empty()) {
    std::vector<sql::NamedExpr> exprs;
    for (const std::string& name : input_names) exprs.push_back({sql::Col(name), name});
    exprs.insert(exprs.end(), nested.begin(), nested.end());
    Result<std::shared_ptr<const sql::ProjectionExec>> projected =
        sql::ProjectionExec::Make(exprs, plan);
    if (!projected.ok()) {
      return Error::InvalidInputMessage(
          StrFormat("Failed to create physical expression for nested field '{}': {}",
                    ordering.front().column_name, projected.status().message()));
    }
    keyed = std::move(projected).value();
  }
  ASSIGN_OR_RETURN_WITH(sql::PlanPtr sorted, sql::SortExec::Make(keyed, std::move(keys)), FromSql);
  if (nested.empty()) return sorted;
  ASSIGN_OR_RETURN_WITH(sql::PlanPtr dropped, sql::ProjectionExec::MakeColumns(input_names, sorted),
                        FromSql);
  return dropped;
}

Result<std::shared_ptr<const FragIdToOffset>> FragmentRowOffsets(const Scanner::State& state) {
  auto map = std::make_shared<FragIdToOffset>();
  uint64_t running = 0;
  for (const FileFragment& fragment : GetFileFragments(state.dataset)) {
    ASSIGN_OR_RETURN(std::shared_ptr<const DeletionVector> deletions, fragment.GetDeletionVector());
    (*map)[static_cast<uint32_t>(fragment.id())] = FragmentOffset{running, std::move(deletions)};
    ASSIGN_OR_RETURN(uint64_t live, fragment.CountRows());
    running += live;
  }
  return std::shared_ptr<const FragIdToOffset>(std::move(map));
}

// The outputs of the scan over `schema`: the projection plan's outputs, then
// `_rowid` and `_rowaddr` moved last when the scanner asked for them.
Result<std::vector<sql::NamedExpr>> FinalOutputs(const Scanner::State& state) {
  std::vector<sql::NamedExpr> outputs = state.projection_plan.outputs;
  auto move_last = [&](std::string_view name, std::string_view missing) -> Status {
    auto it = std::find_if(outputs.begin(), outputs.end(),
                           [&](const sql::NamedExpr& e) { return e.name == name; });
    if (it == outputs.end()) return Error::Internal(std::string(missing));
    sql::NamedExpr moved = std::move(*it);
    outputs.erase(it);
    outputs.push_back(std::move(moved));
    return Status::OK();
  };
  if (state.fts_query.has_value() && state.scoring_autoprojection &&
      std::none_of(outputs.begin(), outputs.end(),
                   [](const sql::NamedExpr& e) { return e.name == kScoreColumn; })) {
    if (state.explicit_projection) {
      LOG_EVENT(LogLevel::kWarn, kScannerLogTarget,
                "Deprecation warning, this behavior will change in the future. This search "
                "specified output columns but did not include `_score`.  Currently the `_score` "
                "column will be included.  In the future it will not.  Call "
                "`disable_scoring_autoprojection` to adopt the future behavior and avoid this "
                "warning");
    }
    outputs.push_back({sql::Col(std::string(kScoreColumn)), std::string(kScoreColumn)});
  }
  if (state.with_row_id) {
    TRY(move_last(kRowIdColumn,
                  "user specified with_row_id but the _rowid column was not in the "
                  "output"));
  }
  if (state.with_row_address) {
    TRY(move_last(kRowAddrColumn,
                  "user specified with_row_address but the _rowaddr column was not in the "
                  "output"));
  }
  return outputs;
}

// The refusal of a scan whose outputs are all computed from nothing.
Status OnlyDynamicExpressions(const Scanner::State& state) {
  ASSIGN_OR_RETURN(std::vector<sql::NamedExpr> outputs, FinalOutputs(state));
  ASSIGN_OR_RETURN_WITH(std::vector<sql::NamedPhysicalExpr> physical,
                        sql::PlanPhysicalOutputs(outputs, arrow::Schema({})), FromSql);
  std::vector<std::string> items;
  for (const sql::NamedPhysicalExpr& e : physical) {
    items.push_back(StrCat("(", e.expr->ToString(), ", ", QuoteString(e.name), ")"));
  }
  return Error::NotSupported(TextError::Box(
      StrCat("Scans must request at least one column.  Received only dynamic expressions: [",
             StrJoin(items, ", "), "]")));
}

// `projection` with the ordering's columns: a source that reads them saves
// the sort a take by row address (which needs a row address to take by).
Result<Projection> IncludeOrderingColumns(const Scanner::State& state, Projection projection) {
  if (!state.ordering.has_value()) return projection;
  for (const ColumnOrdering& term : *state.ordering) {
    ASSIGN_OR_RETURN(projection, std::move(projection).IncludeColumn(term.column_name));
  }
  return projection;
}

struct SourceResult {
  sql::PlanPtr plan;
  bool range_applied = false;
  bool filter_applied = false;
};

Result<SourceResult> NewFilteredRead(const Scanner::State& state, const FilterPlan& filter_plan,
                                     const Projection& projection, bool with_deleted_rows,
                                     std::shared_ptr<const std::vector<Fragment>> fragments,
                                     std::optional<RowRange> scan_range) {
  if (filter_plan.has_index_query()) return NotYetSupported("A scalar-indexed read");
  FilteredReadOptions options = FilteredReadOptions::ForDataset(*state.dataset)
                                    .WithFilters(filter_plan.refine_expr, filter_plan.full_expr);
  options.projection = projection;
  if (fragments != nullptr) options.fragments = std::move(fragments);
  if (scan_range.has_value()) {
    ASSIGN_OR_RETURN(options, std::move(options).WithScanRangeBeforeFilter(*scan_range));
  }
  if (state.batch_size.has_value()) {
    options.batch_size = static_cast<uint32_t>(
        std::min<uint64_t>(*state.batch_size, std::numeric_limits<uint32_t>::max()));
  }
  if (state.fragment_readahead.has_value()) options.fragment_readahead = state.fragment_readahead;
  if (with_deleted_rows) {
    ASSIGN_OR_RETURN(options, std::move(options).WithDeletedRows());
  }
  if (state.io_buffer_size.has_value()) options.io_buffer_size_bytes = state.io_buffer_size;
  ASSIGN_OR_RETURN(std::shared_ptr<const FilteredReadExec> node,
                   FilteredReadExec::TryNew(state.dataset, std::move(options)));
  return SourceResult{std::move(node), scan_range.has_value(), true};
}

Result<SourceResult> LegacyFilteredRead(const Scanner::State& state, const FilterPlan& filter_plan,
                                        const Projection& projection, bool with_deleted_rows,
                                        std::shared_ptr<const std::vector<Fragment>> fragments,
                                        std::optional<RowRange> scan_range) {
  if (fragments == nullptr) fragments = state.dataset->manifest()->fragments;
  if (filter_plan.has_index_query()) {
    if (state.include_deleted_rows) {
      return Error::InvalidInputMessage("Cannot include deleted rows in a scalar indexed scan");
    }
    return NotYetSupported("A scalar-indexed scan of an older-format table");
  }
  const Projection& requested = state.projection_plan.physical_projection;
  if (filter_plan.has_refine() && !state.batch_size.has_value() && state.use_pushdown_scan) {
    std::vector<std::string> columns = sql::ColumnNames(*filter_plan.refine_expr);
    bool uses_version_columns = std::any_of(columns.begin(), columns.end(), [](const auto& c) {
      return c == kRowCreatedAtVersionColumn || c == kRowLastUpdatedAtVersionColumn;
    });
    if (!uses_version_columns) return NotYetSupported("The pushdown scan of an older-format table");
  }
  bool ordered =
      state.ordering.has_value() ? false
      : projection.with_row_last_updated_at_version || projection.with_row_created_at_version
          ? true
          : state.ordered;
  // A range counts rows before the filter, so it cannot stand in for a limit
  // applied after it.
  std::optional<RowRange> range = filter_plan.has_refine() ? std::nullopt : scan_range;
  QuarnScanConfig config;
  config.batch_size = static_cast<uint32_t>(
      std::min<uint64_t>(state.EffectiveBatchSize(), std::numeric_limits<uint32_t>::max()));
  config.batch_readahead = state.batch_readahead;
  config.fragment_readahead = state.fragment_readahead;
  if (state.io_buffer_size.has_value()) config.io_buffer_size = *state.io_buffer_size;
  config.with_row_id = projection.with_row_id;
  config.with_row_address = requested.with_row_addr || projection.with_row_addr;
  config.with_row_last_updated_at_version = requested.with_row_last_updated_at_version;
  config.with_row_created_at_version = requested.with_row_created_at_version;
  config.with_make_deletions_null = with_deleted_rows;
  config.ordered_output = ordered;
  auto bare = std::make_shared<const Schema>(projection.ToBareSchema());
  ASSIGN_OR_RETURN(std::shared_ptr<const QuarnScanExec> scan,
                   QuarnScanExec::Make(state.dataset, fragments, range, bare, config));
  return SourceResult{std::move(scan), range.has_value(), false};
}

Result<SourceResult> FilteredRead(const Scanner::State& state, const FilterPlan& filter_plan,
                                  const Projection& projection, bool with_deleted_rows,
                                  std::shared_ptr<const std::vector<Fragment>> fragments,
                                  std::optional<RowRange> scan_range) {
  ASSIGN_OR_RETURN(bool legacy, state.dataset->IsLegacyStorage());
  if (legacy) {
    return LegacyFilteredRead(state, filter_plan, projection, with_deleted_rows,
                              std::move(fragments), scan_range);
  }
  return NewFilteredRead(state, filter_plan, projection, with_deleted_rows, std::move(fragments),
                         scan_range);
}

Result<SourceResult> TableReadSource(const Scanner::State& state, const FilterPlan& filter_plan) {
  Trace("source is a filtered read");
  const Projection& physical = state.projection_plan.physical_projection;
  Projection read = physical;
  if (filter_plan.has_refine()) {
    ASSIGN_OR_RETURN(read, EarlyReadProjection(state, filter_plan, physical));
  }
  ASSIGN_OR_RETURN(read, IncludeOrderingColumns(state, std::move(read)));
  if (SelectsNothing(read)) read.with_row_addr = true;
  std::optional<RowRange> range;
  if (filter_plan.is_empty()) {
    Trace("pushing scan_range into filtered_read");
    ASSIGN_OR_RETURN(range, PushdownRange(state));
  }
  std::shared_ptr<const std::vector<Fragment>> fragments;
  if (state.fragments.has_value()) {
    fragments = std::make_shared<const std::vector<Fragment>>(*state.fragments);
  }
  return FilteredRead(state, filter_plan, read, state.include_deleted_rows, std::move(fragments),
                      range);
}

Result<sql::PlanPtr> RowTakeSource(const Scanner::State& state, const TakeRequest& request) {
  std::vector<uint64_t> addrs;
  if (request.kind == TakeRequest::Kind::kRowOffsets) {
    ASSIGN_OR_RETURN(std::vector<uint64_t> mapped,
                     OffsetsToRowAddresses(*state.dataset, request.values));
    for (uint64_t addr : mapped) {
      if (addr != kNoRowAddress) addrs.push_back(addr);
    }
  } else {
    addrs = request.values;
  }
  ASSIGN_OR_RETURN(sql::PlanPtr index_input, ExactIndexInput(*state.dataset, addrs));
  FilteredReadOptions options = FilteredReadOptions::ForDataset(*state.dataset);
  options.projection = state.projection_plan.physical_projection;
  // The rows are few: read what the remaining filter and the ordering need
  // with them instead of taking it by row address afterwards.
  if (request.remainder != nullptr) {
    ASSIGN_OR_RETURN(options.projection, std::move(options.projection)
                                             .IncludeColumns(sql::ColumnNames(*request.remainder),
                                                             /*ignore_missing=*/true));
  }
  ASSIGN_OR_RETURN(options.projection,
                   IncludeOrderingColumns(state, std::move(options.projection)));
  if (SelectsNothing(options.projection)) options.projection.with_row_addr = true;
  ASSIGN_OR_RETURN(std::shared_ptr<const FilteredReadExec> node,
                   FilteredReadExec::TryNew(state.dataset, std::move(options), index_input));
  return sql::PlanPtr(std::move(node));
}

bool UsesStableRowIds(const Dataset& dataset) {
  return (dataset.manifest()->reader_feature_flags & kFlagStableRowIds) != 0;
}

// The rows of the full-text search, with `_rowid` and `_score`. With
// `prefilter` the search applies the whole filter (which is then cleared);
// otherwise the filter is left to the refine stage, on the search's rows.
Result<sql::PlanPtr> FullTextSource(const Scanner::State& state, FilterPlan* filter_plan) {
  Trace("source is an fts search");
  if (state.include_deleted_rows) {
    return Error::InvalidInputMessage("Cannot include deleted rows in an FTS search");
  }
  if (state.prefilter) {
    // The score exists only once the search has run.
    if (filter_plan->full_expr != nullptr) {
      std::vector<std::string> names = sql::ColumnNames(*filter_plan->full_expr);
      if (std::find(names.begin(), names.end(), kScoreColumn) != names.end()) {
        return Error::InvalidInputMessage(
            "The filter of a prefiltered full-text search cannot refer to _score");
      }
    }
    ASSIGN_OR_RETURN(sql::PlanPtr plan, FullTextSearchPlan(state, *filter_plan, *state.fts_query));
    filter_plan->Clear();
    return plan;
  }
  filter_plan->ToRefineOnly();
  return FullTextSearchPlan(state, FilterPlan::Empty(), *state.fts_query);
}

// The stages after the row source: the columns the refine filter and the
// ordering need, refine filter, sort, limit, the remaining columns,
// `_rowoffset`, final projection, exact batches and the optimizer rules.
Result<sql::PlanPtr> FinishPlan(const Scanner::State& state, sql::PlanPtr plan,
                                const FilterPlan& filter_plan, bool use_limit_node) {
  const ProjectionPlan& projection_plan = state.projection_plan;
  const Projection& physical = projection_plan.physical_projection;
  // --- Columns the refine filter and the ordering need ---
  Projection needed = state.EmptyProjection();
  if (filter_plan.has_refine()) {
    ASSIGN_OR_RETURN(needed,
                     std::move(needed).IncludeColumns(sql::ColumnNames(*filter_plan.refine_expr),
                                                      /*ignore_missing=*/true));
  }
  if (state.ordering.has_value()) {
    for (const ColumnOrdering& term : *state.ordering) {
      ASSIGN_OR_RETURN(needed, std::move(needed).IncludeColumn(term.column_name));
    }
  }
  ASSIGN_OR_RETURN(plan, TakeMissingColumns(state, std::move(plan), std::move(needed)));

  // --- Refine ---
  if (filter_plan.has_refine()) {
    ASSIGN_OR_RETURN(plan, QuarnFilterExec::TryNew(filter_plan.refine_expr, std::move(plan)));
  }

  // --- Ordering ---
  if (state.ordering.has_value()) {
    ASSIGN_OR_RETURN(plan, SortStage(state, std::move(plan)));
  }

  // --- Limit ---
  // A limit of 0 passes no row, whether or not a filter or an ordering
  // prevented the read from applying it.
  if (use_limit_node && (state.limit.has_value() || state.offset.has_value())) {
    std::optional<size_t> fetch;
    if (state.limit.has_value()) fetch = static_cast<size_t>(*state.limit);
    const size_t skip = static_cast<size_t>(state.offset.value_or(0));
    ASSIGN_OR_RETURN_WITH(plan, sql::GlobalLimitExec::Make(std::move(plan), skip, fetch), FromSql);
  }

  // --- Remaining columns ---
  ASSIGN_OR_RETURN(plan, TakeMissingColumns(state, std::move(plan), physical));

  // --- Row offsets ---
  if (projection_plan.add_row_offset) {
    ASSIGN_OR_RETURN(std::shared_ptr<const FragIdToOffset> offsets, FragmentRowOffsets(state));
    ASSIGN_OR_RETURN(plan, AddRowOffsetExec::TryNew(std::move(plan), std::move(offsets)));
  }

  // --- Final projection ---
  ASSIGN_OR_RETURN(std::vector<sql::NamedExpr> outputs, FinalOutputs(state));
  ASSIGN_OR_RETURN_WITH(plan, sql::ProjectionExec::Make(outputs, std::move(plan)), FromSql);

  // --- Exact batches ---
  if (state.strict_batch_size) {
    plan = sql::StrictBatchSizeExec::Make(std::move(plan), state.EffectiveBatchSize());
  }

  ASSIGN_OR_RETURN_WITH(plan, sql::OptimizePlan(std::move(plan), sql::GetPhysicalOptimizerRules()),
                        FromSql);
  return plan;
}

}  // namespace scan_plan_detail

namespace spd = scan_plan_detail;

std::optional<TakeRequest> TakeRequestFromFilter(const sql::ExprPtr& filter) {
  if (filter == nullptr) return std::nullopt;
  return spd::FromFilter(filter);
}

Result<ScanFilterPlan> PlanScanFilter(const Scanner::State& state, bool allow_index) {
  ASSIGN_OR_RETURN(arrow::SchemaPtr schema, ScanFilterSchema(state));
  ScanFilterPlan plan;
  if (std::holds_alternative<std::monostate>(state.filter)) return plan;
  ASSIGN_OR_RETURN(sql::ExprPtr expr, FilterToExpr(state.filter, schema));
  sql::ExprPlanner planner(schema, ScanFunctionRegistry());
  ASSIGN_OR_RETURN(plan.filter_plan, CreateFilterPlan(planner, expr, state.index_info, allow_index,
                                                      state.index_splitter));
  if (plan.filter_plan.has_index_query()) {
    const std::vector<Fragment>& fragments =
        state.fragments.has_value() ? *state.fragments : state.dataset->fragments();
    bool all_counted = std::all_of(fragments.begin(), fragments.end(),
                                   [](const Fragment& f) { return f.physical_rows.has_value(); });
    if (!all_counted) {
      ASSIGN_OR_RETURN(plan.filter_plan, CreateFilterPlan(planner, expr, state.index_info, false));
    }
  }
  return plan;
}

Result<std::optional<RowRange>> PushdownRange(const Scanner::State& state) {
  if (state.ordering.has_value()) return std::optional<RowRange>();
  if (!state.limit.has_value() && !state.offset.has_value()) return std::optional<RowRange>();
  ASSIGN_OR_RETURN(uint64_t rows, state.dataset->CountAllRows());
  const uint64_t n = rows;
  const uint64_t start = state.offset.has_value() ? std::min<uint64_t>(*state.offset, n) : 0;
  uint64_t end = n;
  if (state.limit.has_value()) {
    // Saturating: offset + limit may pass the signed range.
    const uint64_t limit = static_cast<uint64_t>(*state.limit);
    end = limit > n - start ? n : start + limit;
  }
  return std::optional<RowRange>(RowRange{start, end});
}

Result<Projection> EarlyReadProjection(const Scanner::State& state, const FilterPlan& filter_plan,
                                       const Projection& requested) {
  Projection filter_columns = state.EmptyProjection();
  if (filter_plan.full_expr != nullptr) {
    ASSIGN_OR_RETURN(
        filter_columns,
        std::move(filter_columns).IncludeColumns(sql::ColumnNames(*filter_plan.full_expr)));
  }
  const std::string& scheme = state.dataset->object_store()->scheme;
  const int64_t threshold = scheme == "file" || scheme == "memory" ? 10 : 1000;
  Projection read = requested;
  bool made_late = false;
  for (const Field& field : state.dataset->schema().fields) {
    if (read.field_ids.count(field.id) == 0) continue;
    if (!spd::IsLateField(field, state.materialization, threshold)) continue;
    std::unordered_set<int32_t> ids{field.id};
    field.CollectChildIds(&ids);
    for (int32_t id : ids) read.field_ids.erase(id);
    made_late = true;
  }
  read.field_ids.insert(filter_columns.field_ids.begin(), filter_columns.field_ids.end());
  read.with_row_id = read.with_row_id || filter_columns.with_row_id;
  read.with_row_addr = read.with_row_addr || filter_columns.with_row_addr || made_late;
  read.with_row_last_updated_at_version =
      read.with_row_last_updated_at_version || filter_columns.with_row_last_updated_at_version;
  read.with_row_created_at_version =
      read.with_row_created_at_version || filter_columns.with_row_created_at_version;
  return read;
}

Result<sql::PlanPtr> PlanFilteredRead(const Scanner::State& state, const FilterPlan& filter_plan,
                                      const Projection& projection,
                                      std::shared_ptr<const std::vector<Fragment>> fragments) {
  ASSIGN_OR_RETURN(spd::SourceResult read,
                   spd::FilteredRead(state, filter_plan, projection, /*with_deleted_rows=*/false,
                                     std::move(fragments), std::nullopt));
  return std::move(read.plan);
}

Result<sql::PlanPtr> TakeMissingScanColumns(const Scanner::State& state, sql::PlanPtr plan,
                                            Projection projection) {
  return spd::TakeMissingColumns(state, std::move(plan), std::move(projection));
}

Result<sql::PlanPtr> BuildScanPlan(const Scanner::State& state) {
  spd::Trace("creating scanner plan");
  const ProjectionPlan& projection_plan = state.projection_plan;
  const Projection& physical = projection_plan.physical_projection;

  if (state.include_deleted_rows && !physical.with_row_id) {
    return Error::InvalidInputMessage("include_deleted_rows is set but with_row_id is false");
  }
  // No nearest-neighbour search exists, so indexes may answer the filter
  // whenever the scanner allows them.
  const bool allow_index = state.use_scalar_index;
  ASSIGN_OR_RETURN(ScanFilterPlan scan_filter, PlanScanFilter(state, allow_index));
  FilterPlan& filter_plan = scan_filter.filter_plan;
  bool use_limit_node = true;

  // --- Source ---
  sql::PlanPtr plan;
  if (state.fts_query.has_value()) {
    ASSIGN_OR_RETURN(plan, spd::FullTextSource(state, &filter_plan));
    return spd::FinishPlan(state, std::move(plan), filter_plan, use_limit_node);
  }
  if (!projection_plan.outputs.empty() && spd::SelectsNothing(physical)) {
    return spd::OnlyDynamicExpressions(state);
  }
  std::optional<TakeRequest> take = TakeRequestFromFilter(filter_plan.full_expr);
  // Stable row ids are no row addresses; such filters are read and tested.
  if (take.has_value() && take->kind == TakeRequest::Kind::kRowIds &&
      spd::UsesStableRowIds(*state.dataset)) {
    take.reset();
  }
  if (take.has_value()) {
    filter_plan = take->remainder != nullptr ? FilterPlan::NewRefineOnly(take->remainder)
                                             : FilterPlan::Empty();
    ASSIGN_OR_RETURN(plan, spd::RowTakeSource(state, *take));
  } else {
    ASSIGN_OR_RETURN(spd::SourceResult source, spd::TableReadSource(state, filter_plan));
    plan = std::move(source.plan);
    if (source.range_applied) use_limit_node = false;
    if (source.filter_applied) filter_plan.Clear();
  }

  return spd::FinishPlan(state, std::move(plan), filter_plan, use_limit_node);
}

}  // namespace vantri::quarn
