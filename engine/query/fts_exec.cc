#include "engine/query/fts_exec.h"

#include <chrono>
#include <functional>
#include <utility>

#include "engine/core/error.h"
#include "engine/index/inverted/flat_search.h"
#include "engine/index/inverted/fts_query_tokenizer.h"
#include "engine/index/inverted/index_builder.h"
#include "engine/index/inverted/inverted_index.h"
#include "engine/index/inverted/inverted_plugin.h"
#include "engine/index/inverted/search.h"
#include "engine/index/scalar/index_open.h"
#include "engine/index/scalar/prefilter.h"
#include "engine/query/scan_nodes.h"
#include "engine/query/search_prefilter.h"
#include "engine/table/index_metadata.h"
#include "lib/arrow/builder.h"
#include "lib/base/debug_format.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/sql/error.h"
#include "lib/sql/exec/streams.h"

namespace vantri::quarn {

namespace fts_exec_detail {

constexpr std::string_view kFtsTarget = "quarn::io::exec::fts";

// The per-partition metrics of a full-text node, also the collector the index
// opening and search report into.
class FtsMetrics final : public IndexMetricsRecorder {
 public:
  FtsMetrics(sql::MetricsSet& set, int partition)
      : index_(set, partition),
        partitions_searched_(
            set.Register("partitions_searched", sql::MetricKind::kCount, partition)),
        baseline_(set, partition) {}

  void AddPartsLoaded(uint64_t n) override { index_.parts_loaded->Add(static_cast<int64_t>(n)); }
  void AddIndicesLoaded(uint64_t n) override {
    index_.indices_loaded->Add(static_cast<int64_t>(n));
  }
  void AddComparisons(uint64_t n) override {
    index_.index_comparisons->Add(static_cast<int64_t>(n));
  }
  void AddPartitionsSearched(uint64_t n) { partitions_searched_->Add(static_cast<int64_t>(n)); }
  sql::BaselineMetrics& baseline() { return baseline_; }

 private:
  IndexMetrics index_;
  sql::MetricPtr partitions_searched_;
  sql::BaselineMetrics baseline_;
};

// Starts a stopwatch whose time goes to the elapsed-compute metric when it
// goes out of scope, on success and failure alike.
class ComputeTimer {
 public:
  explicit ComputeTimer(sql::BaselineMetrics& baseline)
      : baseline_(baseline), start_(std::chrono::steady_clock::now()) {}
  ~ComputeTimer() {
    baseline_.AddElapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - start_)
                             .count());
  }
  ComputeTimer(const ComputeTimer&) = delete;
  ComputeTimer& operator=(const ComputeTimer&) = delete;

 private:
  sql::BaselineMetrics& baseline_;
  std::chrono::steady_clock::time_point start_;
};

std::string_view PrefilterKindText(PrefilterInput::Kind kind) {
  switch (kind) {
    case PrefilterInput::Kind::kNone:
      return "None";
    case PrefilterInput::Kind::kFilteredRowIds:
      return "FilteredRowIds";
    case PrefilterInput::Kind::kScalarIndexQuery:
      return "ScalarIndexQuery";
  }
  return "None";
}

std::string PrefilterDebug(const PrefilterInput& input) {
  if (input.plan == nullptr) return std::string(PrefilterKindText(input.kind));
  return StrFormat("{}({})", PrefilterKindText(input.kind), input.plan->Name());
}

std::string DisplayQuery(std::string_view label, const std::optional<std::string>& column,
                         const std::string& terms, sql::DisplayFormat format) {
  const std::string_view column_text = column.has_value() ? std::string_view(*column) : "";
  if (format == sql::DisplayFormat::kTree) {
    return StrFormat("{}\ncolumn={}\nquery={}", label, column_text, terms);
  }
  return StrFormat("{}: column={}, query={}", label, column_text, terms);
}

std::string PropertiesDebug(const sql::PlanProperties& properties) {
  return StrFormat("PlanProperties { partitions: {}, ordering: [], bounded: {} }",
                   properties.output_partitions, properties.bounded);
}

std::string NodeDebug(std::string_view name, const Dataset& dataset, std::string query_debug,
                      const FtsSearchParams& params, std::string_view input_label,
                      std::string input_debug, const sql::PlanProperties& properties,
                      const sql::MetricsSet& metrics) {
  return StrFormat(
      "{} { dataset: {}, query: {}, params: {}, {}: {}, properties: {}, metrics: [{}] }", name,
      dataset.uri(), query_debug, ToDebugString(params), input_label, input_debug,
      PropertiesDebug(properties), sql::MetricsText(metrics.Snapshot()));
}

// The entry of the column's full-text index, or none.
Result<std::optional<IndexMetadata>> LookupFtsIndex(const Dataset& dataset,
                                                    const std::string& column) {
  ScalarIndexCriteria criteria;
  criteria.for_column = column;
  criteria.must_support_fts = true;
  return FindScalarIndex(dataset, criteria);
}

// The full-text index of the entry, opened through the session's index
// cache; null when the entry opens as another kind of index.
Result<std::shared_ptr<const InvertedIndex>> OpenFtsIndex(const Dataset& dataset,
                                                          const std::string& column,
                                                          const IndexMetadata& entry,
                                                          IndexMetricsRecorder& metrics) {
  ASSIGN_OR_RETURN(std::shared_ptr<const ScalarIndex> index,
                   OpenScalarIndex(dataset, column, UuidToString(entry.uuid), metrics));
  return AsInvertedIndex(*index);
}

// What a match or phrase search needs beyond the index and the prefilter.
struct IndexSearch {
  std::string column;
  std::string terms;
  // Splits the query text; given the opened index (fuzzy matches split the
  // typed words, everything else goes through the index's own rules).
  std::function<Result<std::unique_ptr<QuarnTokenizer>>(const InvertedIndex&)> tokenizer;
  FtsSearchParams params;
  MatchOperator op = MatchOperator::kOr;
  float boost = 1.0f;
  bool apply_boost = false;
};

// The one batch of a match or phrase search: find and open the index, build
// the prefilter, tokenise, search and package.
Result<arrow::RecordBatchPtr> RunIndexSearch(const std::shared_ptr<const Dataset>& dataset,
                                             const PrefilterInput& prefilter_source,
                                             const sql::TaskContextPtr& context, int partition,
                                             const IndexSearch& search, FtsMetrics& metrics) {
  ASSIGN_OR_RETURN(std::optional<IndexMetadata> entry, LookupFtsIndex(*dataset, search.column));
  if (!entry.has_value()) {
    return sql::ExecutionError(StrFormat("No Inverted index found for column {}", search.column));
  }
  ASSIGN_OR_RETURN(std::shared_ptr<const InvertedIndex> index,
                   OpenFtsIndex(*dataset, search.column, *entry, metrics));
  ASSIGN_OR_RETURN(std::shared_ptr<DatasetPrefilter> dataset_prefilter,
                   BuildPrefilter(context, partition, prefilter_source, dataset, {*entry}));
  if (index == nullptr) {
    return sql::ExecutionError(
        StrFormat("Index for column {} is not an inverted index", search.column));
  }
  metrics.AddPartitionsSearched(index->partitions().size());
  ASSIGN_OR_RETURN(std::unique_ptr<QuarnTokenizer> tokenizer, search.tokenizer(*index));
  ASSIGN_OR_RETURN(QueryTokens tokens, CollectQueryTokens(search.terms, *tokenizer));
  IndexSearchPrefilter prefilter(std::move(dataset_prefilter));
  TRY(prefilter.WaitForReady());
  ASSIGN_OR_RETURN(auto found,
                   Bm25SearchIndex(*index, tokens, search.params, search.op, prefilter, metrics));
  std::vector<uint64_t>& row_ids = found.first;
  std::vector<float>& scores = found.second;
  if (row_ids.size() != scores.size()) {
    return Error::Internal(
        StrFormat("the search returned {} row ids but {} scores", row_ids.size(), scores.size()));
  }
  if (search.apply_boost) {
    for (float& score : scores) score *= search.boost;
  }
  metrics.baseline().AddOutputRows(static_cast<int64_t>(row_ids.size()));
  arrow::NumericBuilder<uint64_t> id_builder(arrow::UInt64());
  arrow::NumericBuilder<float> score_builder(arrow::Float32());
  for (size_t i = 0; i < row_ids.size(); ++i) {
    id_builder.Append(row_ids[i]);
    score_builder.Append(scores[i]);
  }
  ASSIGN_OR_RETURN(arrow::ArrayPtr id_array, id_builder.Finish());
  ASSIGN_OR_RETURN(arrow::ArrayPtr score_array, score_builder.Finish());
  return arrow::RecordBatch::Make(FtsSearchSchema(), {std::move(id_array), std::move(score_array)},
                                  static_cast<int64_t>(row_ids.size()));
}

// A stream whose one item is `produce()`, run on the first pull.
sql::RecordBatchStreamPtr OneItemStream(std::function<Result<arrow::RecordBatchPtr>()> produce) {
  auto done = std::make_shared<bool>(false);
  return sql::MakeFunctionStream(FtsSearchSchema(),
                                 [done, produce = std::move(produce)]() -> sql::BatchItem {
                                   if (*done) return std::nullopt;
                                   *done = true;
                                   return produce();
                                 });
}

// The error of a query without a column.
Status ColumnNotSet(std::string_view kind, const std::string& terms,
                    SourceLocation location = SourceLocation::Current()) {
  return sql::ExecutionError(StrFormat("column not set for {} {}", kind, terms), location);
}

// The documents of `column` in `input`, as the flat search reads them: text
// as it is, a list of text one row per element (each under its row's id), a
// JSON column as its JSON text. A list is first narrowed to the column and
// `_rowid`, the layout the list reader expects.
Result<sql::RecordBatchStreamPtr> DocumentStream(
    sql::RecordBatchStreamPtr input, const std::string& column,
    SourceLocation location = SourceLocation::Current()) {
  const arrow::SchemaPtr schema = input->schema();
  const int index = schema->GetFieldIndex(column);
  if (index < 0) {
    return Error::InvalidInputMessage(
        StrFormat("column {} not found in the unindexed input", column), location);
  }
  const arrow::Type type = schema->field(index)->type()->id();
  if (type == arrow::Type::kList || type == arrow::Type::kLargeList) {
    const int row_id_index = schema->GetFieldIndex("_rowid");
    if (row_id_index < 0) {
      return Error::InvalidInputMessage("the unindexed input has no _rowid column", location);
    }
    arrow::SchemaPtr narrowed =
        arrow::MakeSchema({schema->field(index), schema->field(row_id_index)});
    auto shared = std::shared_ptr<arrow::RecordBatchStream>(std::move(input));
    input = sql::MakeFunctionStream(
        narrowed,
        [shared, narrowed, index, row_id_index]() -> sql::BatchItem {
          sql::BatchItem item = shared->Next();
          if (!item.has_value() || !item->ok()) return item;
          const arrow::RecordBatch& batch = ***item;
          return arrow::RecordBatch::Make(
              narrowed, {batch.column(index), batch.column(row_id_index)}, batch.num_rows());
        },
        /*end_at_error=*/false);
  }
  return SelectFtsDocumentReader(std::move(input), column);
}

}  // namespace fts_exec_detail

namespace fed = fts_exec_detail;

const arrow::SchemaPtr& FtsSearchSchema() {
  static const arrow::SchemaPtr schema = arrow::MakeSchema(
      {arrow::MakeField("_rowid", arrow::UInt64(), /*nullable=*/true), ScoreField()});
  return schema;
}

sql::PlanProperties FtsPlanProperties() {
  sql::PlanProperties properties;
  properties.output_partitions = 1;
  properties.bounded = true;
  return properties;
}

// ---- MatchQueryExec ----

MatchQueryExec::MatchQueryExec(std::shared_ptr<const Dataset> dataset, MatchQuery query,
                               FtsSearchParams params, PrefilterInput prefilter)
    : dataset_(std::move(dataset)),
      query_(std::move(query)),
      params_(std::move(params)),
      prefilter_(std::move(prefilter)),
      properties_(FtsPlanProperties()),
      metrics_(std::make_shared<sql::MetricsSet>()) {}

std::string MatchQueryExec::Display(sql::DisplayFormat format) const {
  return fed::DisplayQuery("MatchQuery", query_.column, query_.terms, format);
}

std::string MatchQueryExec::DebugString() const {
  return fed::NodeDebug("MatchQueryExec", *dataset_, ToDebugString(query_), params_,
                        "prefilter_source", fed::PrefilterDebug(prefilter_), properties_,
                        *metrics_);
}

std::vector<sql::PlanPtr> MatchQueryExec::children() const {
  if (prefilter_.plan == nullptr) return {};
  return {prefilter_.plan};
}

std::vector<sql::Distribution> MatchQueryExec::RequiredInputDistribution() const {
  if (prefilter_.plan == nullptr) return {};
  return {sql::Distribution::kSinglePartition};
}

Result<sql::PlanPtr> MatchQueryExec::WithNewChildren(std::vector<sql::PlanPtr> children) const {
  PrefilterInput source = prefilter_;
  const bool has_plan = prefilter_.plan != nullptr;
  if (children.size() > 1) return sql::SqlInternalError("Unexpected number of children");
  if (children.empty() == has_plan) return sql::SqlInternalError("Unexpected prefilter source");
  if (!children.empty()) source.plan = std::move(children[0]);
  return sql::PlanPtr(std::make_shared<const MatchQueryExec>(dataset_, query_, params_, source));
}

Result<sql::RecordBatchStreamPtr> MatchQueryExec::Execute(
    int partition, const sql::TaskContextPtr& context) const {
  TRY(sql::CheckPartition(*this, partition));
  auto metrics = std::make_shared<fed::FtsMetrics>(*metrics_, partition);
  if (!query_.column.has_value()) return fed::ColumnNotSet("MatchQuery", query_.terms);
  fed::IndexSearch search;
  search.column = *query_.column;
  search.terms = query_.terms;
  const bool fuzzy = query_.fuzziness.has_value() && *query_.fuzziness != 0;
  search.tokenizer =
      [fuzzy](const InvertedIndex& index) -> Result<std::unique_ptr<QuarnTokenizer>> {
    ASSIGN_OR_RETURN(std::unique_ptr<QuarnTokenizer> own, BuildTokenizer(index.params()));
    if (!fuzzy) return own;
    return MakeFuzzyQueryTokenizer(own->document_kind());
  };
  search.params.limit = params_.limit;
  search.params.wand_factor = params_.wand_factor;
  search.params.phrase_slop = params_.phrase_slop;
  search.params.fuzziness = query_.fuzziness;
  search.params.max_expansions = query_.max_expansions;
  search.params.prefix_length = query_.prefix_length;
  search.op = query_.op;
  search.boost = query_.boost;
  search.apply_boost = true;
  return fed::OneItemStream([dataset = dataset_, source = prefilter_, context, partition,
                             search = std::move(search),
                             metrics]() -> Result<arrow::RecordBatchPtr> {
    LOG_EVENT(LogLevel::kDebug, fed::kFtsTarget, "match_query_exec", {"column", search.column});
    fed::ComputeTimer timer(metrics->baseline());
    Result<arrow::RecordBatchPtr> batch =
        fed::RunIndexSearch(dataset, source, context, partition, search, *metrics);
    metrics->baseline().Done();
    return batch;
  });
}

std::optional<std::vector<sql::MetricValue>> MatchQueryExec::Metrics() const {
  return metrics_->Snapshot();
}

// ---- PhraseQueryExec ----

PhraseQueryExec::PhraseQueryExec(std::shared_ptr<const Dataset> dataset, PhraseQuery query,
                                 FtsSearchParams params, PrefilterInput prefilter)
    : dataset_(std::move(dataset)),
      query_(std::move(query)),
      params_(std::move(params)),
      prefilter_(std::move(prefilter)),
      properties_(FtsPlanProperties()),
      metrics_(std::make_shared<sql::MetricsSet>()) {
  params_.phrase_slop = query_.slop;
}

std::string PhraseQueryExec::Display(sql::DisplayFormat format) const {
  return fed::DisplayQuery("PhraseQuery", query_.column, query_.terms, format);
}

std::string PhraseQueryExec::DebugString() const {
  return fed::NodeDebug("PhraseQueryExec", *dataset_, ToDebugString(query_), params_,
                        "prefilter_source", fed::PrefilterDebug(prefilter_), properties_,
                        *metrics_);
}

std::vector<sql::PlanPtr> PhraseQueryExec::children() const {
  if (prefilter_.plan == nullptr) return {};
  return {prefilter_.plan};
}

std::vector<sql::Distribution> PhraseQueryExec::RequiredInputDistribution() const {
  if (prefilter_.plan == nullptr) return {};
  return {sql::Distribution::kSinglePartition};
}

Result<sql::PlanPtr> PhraseQueryExec::WithNewChildren(std::vector<sql::PlanPtr> children) const {
  if (children.size() > 1) return sql::SqlInternalError("Unexpected number of children");
  PrefilterInput source = prefilter_;
  if (children.empty()) {
    source = PrefilterInput::None();
  } else {
    if (prefilter_.plan == nullptr) return sql::SqlInternalError("Unexpected prefilter source");
    source.plan = std::move(children[0]);
  }
  return sql::PlanPtr(std::make_shared<const PhraseQueryExec>(dataset_, query_, params_, source));
}

Result<sql::RecordBatchStreamPtr> PhraseQueryExec::Execute(
    int partition, const sql::TaskContextPtr& context) const {
  TRY(sql::CheckPartition(*this, partition));
  auto metrics = std::make_shared<fed::FtsMetrics>(*metrics_, partition);
  return fed::OneItemStream([dataset = dataset_, source = prefilter_, context, partition,
                             query = query_, params = params_,
                             metrics]() -> Result<arrow::RecordBatchPtr> {
    LOG_EVENT(LogLevel::kDebug, fed::kFtsTarget, "phrase_query_exec");
    fed::ComputeTimer timer(metrics->baseline());
    Result<arrow::RecordBatchPtr> batch = [&]() -> Result<arrow::RecordBatchPtr> {
      if (!query.column.has_value()) return fed::ColumnNotSet("PhraseQuery", query.terms);
      fed::IndexSearch search;
      search.column = *query.column;
      search.terms = query.terms;
      search.tokenizer = [](const InvertedIndex& index) { return BuildTokenizer(index.params()); };
      search.params = params;
      search.op = MatchOperator::kAnd;
      return fed::RunIndexSearch(dataset, source, context, partition, search, *metrics);
    }();
    metrics->baseline().Done();
    return batch;
  });
}

std::optional<std::vector<sql::MetricValue>> PhraseQueryExec::Metrics() const {
  return metrics_->Snapshot();
}

// ---- FlatMatchQueryExec ----

FlatMatchQueryExec::FlatMatchQueryExec(std::shared_ptr<const Dataset> dataset, MatchQuery query,
                                       FtsSearchParams params, sql::PlanPtr unindexed_input)
    : dataset_(std::move(dataset)),
      query_(std::move(query)),
      params_(std::move(params)),
      unindexed_input_(std::move(unindexed_input)),
      properties_(FtsPlanProperties()),
      metrics_(std::make_shared<sql::MetricsSet>()) {}

std::string FlatMatchQueryExec::Display(sql::DisplayFormat format) const {
  return fed::DisplayQuery("FlatMatchQuery", query_.column, query_.terms, format);
}

std::string FlatMatchQueryExec::DebugString() const {
  return fed::NodeDebug("FlatMatchQueryExec", *dataset_, ToDebugString(query_), params_,
                        "unindexed_input", std::string(unindexed_input_->Name()), properties_,
                        *metrics_);
}

Result<sql::PlanPtr> FlatMatchQueryExec::WithNewChildren(std::vector<sql::PlanPtr> children) const {
  if (children.size() != 1) return sql::SqlInternalError("Unexpected number of children");
  return sql::PlanPtr(std::make_shared<const FlatMatchQueryExec>(dataset_, query_, params_,
                                                                 std::move(children[0])));
}

Result<sql::RecordBatchStreamPtr> FlatMatchQueryExec::Execute(
    int partition, const sql::TaskContextPtr& context) const {
  TRY(sql::CheckPartition(*this, partition));
  // The index counters come first in the metric set; the baseline metrics
  // are the instrumented wrapper's.
  auto index_metrics = std::make_shared<IndexMetrics>(*metrics_, partition);
  auto partitions_searched =
      metrics_->Register("partitions_searched", sql::MetricKind::kCount, partition);
  if (!query_.column.has_value()) return fed::ColumnNotSet("MatchQuery", query_.terms);
  ASSIGN_OR_RETURN(sql::RecordBatchStreamPtr executed,
                   unindexed_input_->Execute(partition, context));
  ASSIGN_OR_RETURN(sql::RecordBatchStreamPtr input,
                   fed::DocumentStream(std::move(executed), *query_.column));

  struct State {
    std::shared_ptr<const Dataset> dataset;
    std::string column;
    std::string terms;
    sql::RecordBatchStreamPtr input;
    std::unique_ptr<FlatBm25SearchStream> scored;
    std::shared_ptr<IndexMetrics> index_metrics;
    sql::MetricPtr partitions_searched;
  };
  auto state = std::make_shared<State>();
  state->dataset = dataset_;
  state->column = *query_.column;
  state->terms = query_.terms;
  state->input = std::move(input);
  state->index_metrics = std::move(index_metrics);
  state->partitions_searched = std::move(partitions_searched);

  // Opens the index (if any) and builds the scoring stream over the input.
  auto start = [](State& s) -> Status {
    LOG_EVENT(LogLevel::kDebug, fed::kFtsTarget, "flat_match_query_exec", {"column", s.column});
    class Recorder final : public IndexMetricsRecorder {
     public:
      explicit Recorder(IndexMetrics& m) : m_(m) {}
      void AddPartsLoaded(uint64_t n) override { m_.parts_loaded->Add(static_cast<int64_t>(n)); }
      void AddIndicesLoaded(uint64_t n) override {
        m_.indices_loaded->Add(static_cast<int64_t>(n));
      }
      void AddComparisons(uint64_t n) override {
        m_.index_comparisons->Add(static_cast<int64_t>(n));
      }

     private:
      IndexMetrics& m_;
    } recorder(*s.index_metrics);
    ASSIGN_OR_RETURN(std::optional<IndexMetadata> entry, fed::LookupFtsIndex(*s.dataset, s.column));
    std::shared_ptr<const InvertedIndex> index;
    if (entry.has_value()) {
      ASSIGN_OR_RETURN(index, fed::OpenFtsIndex(*s.dataset, s.column, *entry, recorder));
    }
    std::unique_ptr<QuarnTokenizer> tokenizer;
    std::vector<std::unique_ptr<SearchPartition>> views;
    std::vector<const SearchPartition*> partitions;
    if (index != nullptr) {
      ASSIGN_OR_RETURN(tokenizer, BuildTokenizer(index->params()));
      for (const auto& p : index->partitions()) {
        views.push_back(MakeLoadedSearchPartition(p));
        partitions.push_back(views.back().get());
      }
      s.partitions_searched->Add(static_cast<int64_t>(partitions.size()));
    } else {
      tokenizer = MakePlainTextTokenizer();
    }
    ASSIGN_OR_RETURN(
        s.scored, FlatBm25SearchStream::Make(std::move(s.input), s.column, s.terms,
                                             std::move(tokenizer), partitions, FtsSearchSchema()));
    return Status::OK();
  };
  auto next = [state, start]() -> sql::BatchItem {
    if (state->scored == nullptr) {
      Status started = start(*state);
      if (!started.ok()) return Result<arrow::RecordBatchPtr>(started);
    }
    return state->scored->Next();
  };
  return sql::RecordBatchStreamPtr(std::make_unique<sql::InstrumentedBatchStream>(
      FtsSearchSchema(), sql::MakeFunctionStream(FtsSearchSchema(), std::move(next)), partition,
      *metrics_));
}

std::optional<std::vector<sql::MetricValue>> FlatMatchQueryExec::Metrics() const {
  return metrics_->Snapshot();
}

}  // namespace vantri::quarn
