#include "engine/query/fts_plan.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "engine/core/error.h"
#include "engine/core/field.h"
#include "engine/index/inverted/inverted_details.h"
#include "engine/index/scalar/dataset_indices.h"
#include "engine/index/scalar/index_open.h"
#include "engine/index/scalar/index_open_details.h"
#include "engine/index/scalar/index_types.h"
#include "engine/query/fts_bool_exec.h"
#include "engine/query/fts_exec.h"
#include "engine/query/scan_nodes.h"
#include "engine/query/scan_plan.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/sql/exec/nodes.h"
#include "lib/sql/planner.h"

namespace vantri::quarn {

namespace fts_plan_detail {

void FtsTrace(std::string_view message) { LOG_EVENT(LogLevel::kTrace, kScannerLogTarget, message); }

Status FtsFromSql(const Status& status) { return FromQueryEngineError(status); }

Status MissingColumn(SourceLocation location = SourceLocation::Current()) {
  return Error::InvalidInputMessage("the column must be specified in the query", location);
}

bool IsTextType(const arrow::DataType& type) {
  return type.id() == arrow::Type::kUtf8 || type.id() == arrow::Type::kLargeUtf8;
}

// Utf8 or LargeUtf8, or a List or LargeList of those.
bool CanHoldFullText(const arrow::DataType& type) {
  if (IsTextType(type)) return true;
  if (type.id() != arrow::Type::kList && type.id() != arrow::Type::kLargeList) return false;
  return IsTextType(*type.item_field()->type());
}

Result<std::optional<IndexMetadata>> FindFtsIndex(const Dataset& dataset, std::string_view column) {
  ScalarIndexCriteria criteria;
  criteria.for_column = std::string(column);
  criteria.must_support_fts = true;
  return FindScalarIndex(dataset, criteria);
}

// `plan` sorted by `_score` descending, nulls last, keeping `limit` rows.
Result<sql::PlanPtr> SortByScore(sql::PlanPtr plan, std::optional<uint64_t> limit) {
  std::optional<size_t> fetch;
  if (limit.has_value()) fetch = static_cast<size_t>(*limit);
  std::vector<sql::SortField> keys{{std::string(kScoreColumn), /*descending=*/true,
                                    /*nulls_first=*/false}};
  ASSIGN_OR_RETURN_WITH(sql::PlanPtr sorted, sql::SortExec::Make(std::move(plan), keys, fetch),
                        FtsFromSql);
  return sorted;
}

Result<sql::PlanPtr> UnionToOne(std::vector<sql::PlanPtr> plans) {
  ASSIGN_OR_RETURN_WITH(sql::PlanPtr united, sql::UnionExec::Make(std::move(plans)), FtsFromSql);
  return sql::PlanPtr(sql::RepartitionExec::RoundRobinToOne(std::move(united)));
}

FtsSearchParams Unlimited(const FtsSearchParams& params) {
  FtsSearchParams unlimited = params;
  unlimited.limit.reset();
  return unlimited;
}

Result<sql::PlanPtr> PlanPhraseQuery(const Scanner::State& state, const PhraseQuery& query,
                                     const FtsSearchParams& params,
                                     const PrefilterInput& prefilter) {
  if (!query.column.has_value()) return MissingColumn();
  const std::string& column = *query.column;
  ASSIGN_OR_RETURN(std::optional<IndexMetadata> index, FindFtsIndex(*state.dataset, column));
  if (!index.has_value()) {
    return Error::InvalidInputMessage(StrCat("No Inverted index found for column ", column));
  }
  // A record of an older build carries no details; its kind and settings are
  // inferred from the files it left.
  ASSIGN_OR_RETURN(std::shared_ptr<const pb::Any> any,
                   FetchIndexDetails(*state.dataset, column, *index));
  if (any == nullptr || !DetailsUrlEndsWith(any->type_url, "InvertedIndexDetails")) {
    return Error::InvalidInputMessage(StrCat("No Inverted index found for column ", column));
  }
  Result<InvertedIndexDetails> details = InvertedIndexDetailsFromAny(*any);
  if (!details.ok()) return Error::IO(details.status());
  if (!details->with_position) {
    return Error::InvalidInputMessage(
        "position is not found but required for phrase queries, try recreating the index with "
        "position");
  }
  return sql::PlanPtr(
      std::make_shared<const PhraseQueryExec>(state.dataset, query, params, prefilter));
}

Result<sql::PlanPtr> PlanBoostQuery(const Scanner::State& state, const BoostQuery& query,
                                    const FtsSearchParams& params, const FilterPlan& filter_plan,
                                    const PrefilterInput& prefilter) {
  FtsSearchParams unlimited = Unlimited(params);
  ASSIGN_OR_RETURN(sql::PlanPtr positive,
                   PlanFtsQuery(state, query.positive(), unlimited, filter_plan, prefilter));
  ASSIGN_OR_RETURN(sql::PlanPtr negative,
                   PlanFtsQuery(state, query.negative(), unlimited, filter_plan, prefilter));
  return sql::PlanPtr(std::make_shared<const BoostQueryExec>(query, params, std::move(positive),
                                                             std::move(negative)));
}

Result<sql::PlanPtr> PlanMultiMatchQuery(const Scanner::State& state, const MultiMatchQuery& query,
                                         const FtsSearchParams& params,
                                         const FilterPlan& filter_plan,
                                         const PrefilterInput& prefilter) {
  if (query.match_queries.empty()) {
    return Error::InvalidInputMessage("Cannot create MultiMatchQuery with no columns");
  }
  std::vector<sql::PlanPtr> plans;
  plans.reserve(query.match_queries.size());
  for (const MatchQuery& member : query.match_queries) {
    ASSIGN_OR_RETURN(sql::PlanPtr plan,
                     PlanMatchQuery(state, member, params, filter_plan, prefilter));
    plans.push_back(std::move(plan));
  }
  ASSIGN_OR_RETURN(sql::PlanPtr united, UnionToOne(std::move(plans)));
  // A row found through several columns comes out once, with its best score.
  ASSIGN_OR_RETURN_WITH(
      sql::PlanPtr grouped,
      sql::AggregateExec::GroupMax(std::move(united), "_rowid", std::string(kScoreColumn),
                                   std::string(kScoreColumn)),
      FtsFromSql);
  return SortByScore(std::move(grouped), params.limit);
}

Result<sql::PlanPtr> PlanBooleanQuery(const Scanner::State& state, const BooleanQuery& query,
                                      const FtsSearchParams& params, const FilterPlan& filter_plan,
                                      const PrefilterInput& prefilter) {
  FtsSearchParams unlimited = Unlimited(params);
  auto plan_all = [&](const std::vector<FtsQuery>& queries) -> Result<std::vector<sql::PlanPtr>> {
    std::vector<sql::PlanPtr> plans;
    plans.reserve(queries.size());
    for (const FtsQuery& sub : queries) {
      ASSIGN_OR_RETURN(sql::PlanPtr plan,
                       PlanFtsQuery(state, sub, unlimited, filter_plan, prefilter));
      plans.push_back(std::move(plan));
    }
    return plans;
  };
  ASSIGN_OR_RETURN(std::vector<sql::PlanPtr> should, plan_all(query.should));
  ASSIGN_OR_RETURN(std::vector<sql::PlanPtr> must, plan_all(query.must));
  ASSIGN_OR_RETURN(std::vector<sql::PlanPtr> must_not, plan_all(query.must_not));
  ASSIGN_OR_RETURN_WITH(
      std::shared_ptr<const BooleanQueryExec> node,
      MakeBooleanQueryPlan(query, params, std::move(should), std::move(must), std::move(must_not)),
      FtsFromSql);
  return sql::PlanPtr(std::move(node));
}

}  // namespace fts_plan_detail

namespace fpd = fts_plan_detail;

Result<std::vector<std::string>> FullTextIndexedColumns(const Dataset& dataset) {
  const Schema& schema = dataset.schema();
  std::vector<std::string> columns;
  FieldPreOrderIter walk(schema.fields);
  while (const Field* field = walk.Next()) {
    Result<arrow::DataTypePtr> type = field->DataType();
    if (!type.ok() || !fpd::CanHoldFullText(**type)) continue;
    std::optional<std::vector<const Field*>> chain = schema.FieldAncestry(field->id);
    if (!chain.has_value()) continue;
    std::vector<std::string> names;
    names.reserve(chain->size());
    for (const Field* link : *chain) names.push_back(link->name);
    std::string path = FormatFieldPath(names);
    ASSIGN_OR_RETURN(std::optional<IndexMetadata> index, fpd::FindFtsIndex(dataset, path));
    if (index.has_value()) columns.push_back(std::move(path));
  }
  return columns;
}

Result<bool> AddFtsIndexCoverage(const Dataset& dataset, std::string_view column, Bitmap* covered) {
  ASSIGN_OR_RETURN(std::optional<IndexMetadata> index, fpd::FindFtsIndex(dataset, column));
  if (!index.has_value() || !index->fragment_bitmap.has_value()) return false;
  covered->UnionWith(*index->fragment_bitmap);
  return true;
}

Result<bool> FtsIndexFragments(const Dataset& dataset, const FtsQuery& query, Bitmap* covered) {
  if (const MatchQuery* match = query.As<MatchQuery>()) {
    if (!match->column.has_value()) return fpd::MissingColumn();
    return AddFtsIndexCoverage(dataset, *match->column, covered);
  }
  if (const PhraseQuery* phrase = query.As<PhraseQuery>()) {
    if (!phrase->column.has_value()) return fpd::MissingColumn();
    return AddFtsIndexCoverage(dataset, *phrase->column, covered);
  }
  if (const BoostQuery* boost = query.As<BoostQuery>()) {
    // Both sides are always walked, so the positive side's coverage counts
    // even when the negative side has none.
    ASSIGN_OR_RETURN(bool negative, FtsIndexFragments(dataset, boost->negative(), covered));
    ASSIGN_OR_RETURN(bool positive, FtsIndexFragments(dataset, boost->positive(), covered));
    return negative && positive;
  }
  if (const MultiMatchQuery* multi = query.As<MultiMatchQuery>()) {
    for (const MatchQuery& member : multi->match_queries) {
      if (!member.column.has_value()) return fpd::MissingColumn();
      ASSIGN_OR_RETURN(bool found, AddFtsIndexCoverage(dataset, *member.column, covered));
      if (!found) return false;
    }
    return true;
  }
  const BooleanQuery& boolean = *query.As<BooleanQuery>();
  for (const std::vector<FtsQuery>* list : {&boolean.must, &boolean.should}) {
    for (const FtsQuery& sub : *list) {
      ASSIGN_OR_RETURN(bool found, FtsIndexFragments(dataset, sub, covered));
      if (!found) return false;
    }
  }
  return true;
}

FtsSearchParams MakeFtsSearchParams(const Scanner::State& state, const FullTextSearchQuery& query) {
  FtsSearchParams params;
  if (query.limit.has_value()) {
    params.limit = static_cast<uint64_t>(*query.limit);
  } else if (state.limit.has_value()) {
    // The scan skips `offset` of the best rows afterwards, so the search
    // must yield limit + offset of them (saturating).
    const uint64_t limit = static_cast<uint64_t>(*state.limit);
    const uint64_t offset = static_cast<uint64_t>(state.offset.value_or(0));
    params.limit = limit > std::numeric_limits<uint64_t>::max() - offset
                       ? std::numeric_limits<uint64_t>::max()
                       : limit + offset;
  }
  params.wand_factor = query.wand_factor.value_or(1.0f);
  params.fuzziness = 0;
  params.max_expansions = kDefaultMaxExpansions;
  params.phrase_slop.reset();
  params.prefix_length = 0;
  return params;
}

Result<PrefilterInput> PrefilterSource(const Scanner::State& state, const FilterPlan& filter_plan,
                                       const Bitmap& required) {
  if (filter_plan.is_empty()) {
    fpd::FtsTrace("no filter plan, no prefilter");
    return PrefilterInput::None();
  }
  auto searched = std::make_shared<std::vector<Fragment>>();
  for (const Fragment& fragment : state.dataset->fragments()) {
    if (required.Contains(static_cast<uint32_t>(fragment.id))) searched->push_back(fragment);
  }
  // Without a node that evaluates an index query on its own, the index part
  // of the filter is decided by reading the rows: the read tests the whole
  // filter.
  FilterPlan read_plan = filter_plan;
  if (read_plan.has_index_query()) read_plan.ToRefineOnly();
  LOG_EVENT(LogLevel::kTrace, kScannerLogTarget,
            StrFormat("prefilter is a filtered read of {} fragments", searched->size()));
  Projection projection = state.EmptyProjection();
  projection.with_row_id = true;
  ASSIGN_OR_RETURN(sql::PlanPtr plan,
                   PlanFilteredRead(state, read_plan, projection, std::move(searched)));
  return PrefilterInput::FilteredRowIds(std::move(plan));
}

Result<sql::PlanPtr> FullTextSearchPlan(const Scanner::State& state, const FilterPlan& filter_plan,
                                        const FullTextSearchQuery& query) {
  FtsSearchParams params = MakeFtsSearchParams(state, query);
  std::optional<FtsQuery> filled;
  if (query.query.Columns().empty()) {
    ASSIGN_OR_RETURN(std::vector<std::string> columns, FullTextIndexedColumns(*state.dataset));
    ASSIGN_OR_RETURN(filled, query.query.FillMissingColumns(columns, /*replace=*/false));
  }
  const FtsQuery& tree = filled.has_value() ? *filled : query.query;

  Bitmap required;
  if (state.fragments.has_value()) {
    for (const Fragment& fragment : *state.fragments) {
      required.Add(static_cast<uint32_t>(fragment.id));
    }
  } else {
    required = *state.dataset->fragment_bitmap();
  }
  Bitmap indexed;
  ASSIGN_OR_RETURN(bool all_indexed, FtsIndexFragments(*state.dataset, tree, &indexed));
  if (all_indexed) required.IntersectWith(indexed);

  ASSIGN_OR_RETURN(PrefilterInput prefilter, PrefilterSource(state, filter_plan, required));
  return PlanFtsQuery(state, tree, params, filter_plan, prefilter);
}

Result<sql::PlanPtr> PlanFtsQuery(const Scanner::State& state, const FtsQuery& query,
                                  const FtsSearchParams& params, const FilterPlan& filter_plan,
                                  const PrefilterInput& prefilter) {
  if (const MatchQuery* match = query.As<MatchQuery>()) {
    return PlanMatchQuery(state, *match, params, filter_plan, prefilter);
  }
  if (const PhraseQuery* phrase = query.As<PhraseQuery>()) {
    return fpd::PlanPhraseQuery(state, *phrase, params, prefilter);
  }
  if (const BoostQuery* boost = query.As<BoostQuery>()) {
    return fpd::PlanBoostQuery(state, *boost, params, filter_plan, prefilter);
  }
  if (const MultiMatchQuery* multi = query.As<MultiMatchQuery>()) {
    return fpd::PlanMultiMatchQuery(state, *multi, params, filter_plan, prefilter);
  }
  return fpd::PlanBooleanQuery(state, *query.As<BooleanQuery>(), params, filter_plan, prefilter);
}

Result<sql::PlanPtr> PlanMatchQuery(const Scanner::State& state, const MatchQuery& query,
                                    const FtsSearchParams& params, const FilterPlan& filter_plan,
                                    const PrefilterInput& prefilter) {
  if (!query.column.has_value()) return fpd::MissingColumn();
  ASSIGN_OR_RETURN(std::optional<IndexMetadata> index,
                   fpd::FindFtsIndex(*state.dataset, *query.column));
  if (!index.has_value()) {
    return PlanFlatMatchQuery(state, state.dataset->fragments(), query, params, filter_plan);
  }
  sql::PlanPtr indexed =
      std::make_shared<const MatchQueryExec>(state.dataset, query, params, prefilter);
  ASSIGN_OR_RETURN(std::vector<Fragment> uncovered,
                   UnindexedFragments(*state.dataset, index->name));
  if (uncovered.empty()) return indexed;
  ASSIGN_OR_RETURN(sql::PlanPtr flat,
                   PlanFlatMatchQuery(state, std::move(uncovered), query, params, filter_plan));
  ASSIGN_OR_RETURN(sql::PlanPtr united, fpd::UnionToOne({std::move(indexed), std::move(flat)}));
  return fpd::SortByScore(std::move(united), params.limit);
}

Result<sql::PlanPtr> PlanFlatMatchQuery(const Scanner::State& state,
                                        std::vector<Fragment> fragments, const MatchQuery& query,
                                        const FtsSearchParams& params,
                                        const FilterPlan& filter_plan) {
  if (!query.column.has_value()) return fpd::MissingColumn();
  std::vector<std::string> columns{*query.column};
  if (filter_plan.full_expr != nullptr) {
    std::vector<std::string> filter_columns = sql::ColumnNames(*filter_plan.full_expr);
    columns.insert(columns.end(), filter_columns.begin(), filter_columns.end());
  }
  ASSIGN_OR_RETURN(Schema projected, state.dataset->schema().Project(columns));
  QuarnScanConfig config;
  config.batch_size = static_cast<uint32_t>(
      std::min<uint64_t>(state.EffectiveBatchSize(), std::numeric_limits<uint32_t>::max()));
  config.batch_readahead = state.batch_readahead;
  config.fragment_readahead = state.fragment_readahead;
  if (state.io_buffer_size.has_value()) config.io_buffer_size = *state.io_buffer_size;
  config.with_row_id = true;
  config.ordered_output = false;
  ASSIGN_OR_RETURN(
      sql::PlanPtr input,
      QuarnScanExec::Make(
          state.dataset, std::make_shared<const std::vector<Fragment>>(std::move(fragments)),
          std::nullopt, std::make_shared<const Schema>(std::move(projected)), config));
  if (filter_plan.full_expr != nullptr) {
    ASSIGN_OR_RETURN(input, QuarnFilterExec::TryNew(filter_plan.full_expr, std::move(input)));
  }
  return sql::PlanPtr(
      std::make_shared<const FlatMatchQueryExec>(state.dataset, query, params, std::move(input)));
}

}  // namespace vantri::quarn
