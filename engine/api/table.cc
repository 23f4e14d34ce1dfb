#include "engine/api/table.h"

#include <utility>

#include "engine/api/connection.h"
#include "engine/api/embeddings.h"
#include "engine/api/native_table.h"
#include "lib/base/strings.h"

namespace vantri::quarn::api {

// --- Index types ---------------------------------------------------------------------

std::string_view TableIndexTypeName(TableIndexType type) {
  switch (type) {
    case TableIndexType::kIvfFlat:
      return "IVF_FLAT";
    case TableIndexType::kIvfSq:
      return "IVF_SQ";
    case TableIndexType::kIvfPq:
      return "IVF_PQ";
    case TableIndexType::kIvfRq:
      return "IVF_RQ";
    case TableIndexType::kIvfHnswPq:
      return "IVF_HNSW_PQ";
    case TableIndexType::kIvfHnswSq:
      return "IVF_HNSW_SQ";
    case TableIndexType::kBTree:
      return "BTREE";
    case TableIndexType::kBitmap:
      return "BITMAP";
    case TableIndexType::kLabelList:
      return "LABEL_LIST";
    case TableIndexType::kFts:
      return "FTS";
  }
  return "";
}

Result<TableIndexType> TableIndexTypeFromStr(std::string_view text) {
  const std::string upper = AsciiToUpper(text);
  static constexpr std::pair<std::string_view, TableIndexType> kNames[] = {
      {"BTREE", TableIndexType::kBTree},
      {"BITMAP", TableIndexType::kBitmap},
      {"LABEL_LIST", TableIndexType::kLabelList},
      {"LABELLIST", TableIndexType::kLabelList},
      {"FTS", TableIndexType::kFts},
      {"INVERTED", TableIndexType::kFts},
      {"IVF_FLAT", TableIndexType::kIvfFlat},
      {"IVF_SQ", TableIndexType::kIvfSq},
      {"IVF_PQ", TableIndexType::kIvfPq},
      {"IVF_RQ", TableIndexType::kIvfRq},
      {"IVF_HNSW_PQ", TableIndexType::kIvfHnswPq},
      {"IVF_HNSW_SQ", TableIndexType::kIvfHnswSq},
  };
  for (const auto& [name, type] : kNames) {
    if (upper == name) return type;
  }
  return ApiError::InvalidInput(StrFormat("the input value {} is not a valid IndexType", text));
}

// --- UpdateBuilder ----------------------------------------------------------------------

UpdateBuilder& UpdateBuilder::Filter(std::string predicate) {
  update_.filter = std::move(predicate);
  return *this;
}

UpdateBuilder& UpdateBuilder::Column(std::string name, std::string expression) {
  update_.columns.emplace_back(std::move(name), std::move(expression));
  return *this;
}

Result<UpdateResult> UpdateBuilder::Execute() const {
  if (update_.columns.empty()) {
    return ApiError::InvalidInput("at least one column must be specified in an update operation");
  }
  return table_->Update(update_);
}

// --- Query ------------------------------------------------------------------------------

Query& Query::Limit(uint64_t limit) {
  params_.limit = limit;
  return *this;
}
Query& Query::Offset(uint64_t offset) {
  params_.offset = offset;
  return *this;
}
Query& Query::Select(std::vector<std::string> columns) {
  params_.select.kind = ColumnSelection::Kind::kColumns;
  params_.select.columns = std::move(columns);
  params_.select.expressions.clear();
  return *this;
}
Query& Query::SelectExpressions(std::vector<std::pair<std::string, std::string>> expressions) {
  params_.select.kind = ColumnSelection::Kind::kDynamic;
  params_.select.expressions = std::move(expressions);
  params_.select.columns.clear();
  return *this;
}
Query& Query::WithSqlFilter(std::string predicate) {
  params_.filter = std::move(predicate);
  return *this;
}
Query& Query::WithRowId() {
  params_.with_row_id = true;
  return *this;
}
Query& Query::FastSearch() {
  params_.fast_search = true;
  return *this;
}

Result<BatchStreamPtr> Query::Execute(const ExecutionOptions& options) const {
  return table_->RunQuery(params_, options);
}

Result<std::string> Query::ExplainPlan(bool verbose) const {
  return table_->ExplainPlan(params_, verbose);
}

// --- TableTags --------------------------------------------------------------------------

Result<std::map<std::string, TagContents>> TableTags::List() const {
  ASSIGN_OR_RETURN(auto guard, table_->wrapper().Read());
  return WrapEngine(guard->tags().List());
}

Result<uint64_t> TableTags::GetVersion(std::string_view tag) const {
  ASSIGN_OR_RETURN(auto guard, table_->wrapper().Read());
  TRY(WrapEngineStatus(ValidateRefName(tag)));
  ASSIGN_OR_RETURN(TagContents contents, WrapEngine(guard->tags().Get(tag)));
  return contents.version;
}

Status TableTags::Create(std::string_view tag, uint64_t version) const {
  ASSIGN_OR_RETURN(auto guard, table_->wrapper().Read());
  TRY(WrapEngineStatus(ValidateRefName(tag)));
  return WrapEngineStatus(guard->tags().Create(tag, TagTarget{guard->branch(), version}));
}

Status TableTags::Delete(std::string_view tag) const {
  ASSIGN_OR_RETURN(auto guard, table_->wrapper().Read());
  TRY(WrapEngineStatus(ValidateRefName(tag)));
  return WrapEngineStatus(guard->tags().Delete(tag));
}

Status TableTags::Update(std::string_view tag, uint64_t version) const {
  ASSIGN_OR_RETURN(auto guard, table_->wrapper().Read());
  TRY(WrapEngineStatus(ValidateRefName(tag)));
  return WrapEngineStatus(guard->tags().Update(tag, TagTarget{guard->branch(), version}));
}

// --- Table ------------------------------------------------------------------------------

Table::Table(std::shared_ptr<NativeTable> native, std::shared_ptr<Database> database,
             std::shared_ptr<EmbeddingRegistry> embedding_registry)
    : native_(std::move(native)),
      database_(std::move(database)),
      embedding_registry_(embedding_registry != nullptr ? std::move(embedding_registry)
                                                        : std::make_shared<MemoryRegistry>()) {}

const std::string& Table::name() const { return native_->name(); }
const std::vector<std::string>& Table::namespace_path() const { return native_->namespace_path(); }
const std::string& Table::id() const { return native_->id(); }
const std::string& Table::uri() const { return native_->uri(); }
std::string Table::ToString() const { return native_->ToString(); }
std::string Table::DebugString() const { return native_->DebugString(); }

Result<arrow::SchemaPtr> Table::Schema() const { return native_->Schema(); }
Result<TableLayout> Table::TableDefinition() const { return native_->TableDefinition(); }
std::optional<StorageOptionsMap> Table::InitialStorageOptions() const {
  return native_->InitialStorageOptions();
}
std::optional<StorageOptionsMap> Table::StorageOptions() const { return InitialStorageOptions(); }
Result<std::optional<StorageOptionsMap>> Table::LatestStorageOptions() const {
  return native_->LatestStorageOptions();
}

Result<uint64_t> Table::CountRows(const std::optional<std::string>& filter) const {
  return native_->CountRows(filter);
}

api::Query Table::Query() const { return api::Query(native_); }

Result<BatchStreamPtr> Table::ExecuteQuery(const QueryParams& params,
                                           const ExecutionOptions& options) const {
  return native_->RunQuery(params, options);
}

Result<AddResult> Table::Add(arrow::RecordBatchStream& data, const AddOptions& options) {
  if (options.embedding_registry != nullptr) return native_->Add(data, options);
  AddOptions with_registry = options;
  with_registry.embedding_registry = embedding_registry_;
  return native_->Add(data, with_registry);
}

Result<AddResult> Table::Add(arrow::SchemaPtr schema, std::vector<arrow::RecordBatchPtr> batches,
                             const AddOptions& options) {
  arrow::MemoryRecordBatchStream data(std::move(schema), std::move(batches));
  return Add(data, options);
}

Result<DeleteResult> Table::Delete(std::string_view predicate) {
  return native_->Delete(predicate);
}

UpdateBuilder Table::Update() { return UpdateBuilder(native_); }

Result<UpdateResult> Table::Update(const TableUpdate& update) {
  if (update.columns.empty()) {
    return ApiError::InvalidInput("at least one column must be specified in an update operation");
  }
  return native_->Update(update);
}

Result<uint64_t> Table::Version() const { return native_->Version(); }
Result<std::vector<TableVersion>> Table::ListVersions() const { return native_->ListVersions(); }
Status Table::Checkout(uint64_t version) { return native_->Checkout(VersionRef::Number(version)); }
Status Table::CheckoutTag(std::string_view tag) {
  return native_->Checkout(VersionRef::Tag(std::string(tag)));
}
Status Table::CheckoutLatest() { return native_->CheckoutLatest(); }
Status Table::Restore() { return native_->Restore(); }
Result<OptimizeStats> Table::Optimize(const OptimizeAction& action) {
  return native_->Optimize(action);
}
TableTags Table::Tags() const { return TableTags(native_); }

Status Table::CreateIndex(const IndexRequest& request) { return native_->CreateIndex(request); }
Result<std::vector<IndexDescription>> Table::ListIndices() const { return native_->ListIndices(); }
Result<std::optional<IndexStatistics>> Table::IndexStats(std::string_view name) const {
  return native_->IndexStats(name);
}
Result<TableStats> Table::Stats() const { return native_->Stats(); }

}  // namespace vantri::quarn::api
