#include "engine/api/embeddings.h"

#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "engine/api/error.h"
#include "engine/core/batch_ext.h"
#include "lib/arrow/status.h"
#include "lib/base/strings.h"

namespace vantri::quarn::api {
namespace embeddings_detail {

Status SourceColumnNotFound(std::string_view column) {
  return ApiError::InvalidInput(StrFormat("Source column '{}' not found", column));
}

// The outcome of one worker: its array, its error, or that it ended by an
// exception (the function's own failure channel is its `Result`).
struct WorkerOutcome {
  std::optional<Result<arrow::ArrayPtr>> result;
  bool threw = false;
};

// Started workers of one batch; joined by `Join` or, on every other path, by
// the destructor, so that no worker outlives the batch step that started it.
class WorkerScope {
 public:
  WorkerScope() = default;
  WorkerScope(const WorkerScope&) = delete;
  WorkerScope& operator=(const WorkerScope&) = delete;
  ~WorkerScope() { Join(); }

  void Start(EmbeddingFunctionPtr function, arrow::ArrayPtr column) {
    auto outcome = std::make_shared<WorkerOutcome>();
    outcomes_.push_back(outcome);
    threads_.emplace_back([function = std::move(function), column = std::move(column), outcome] {
      try {
        outcome->result.emplace(function->ComputeEmbeddings(column));
      } catch (...) {
        outcome->threw = true;
      }
    });
  }

  void Join() {
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  const std::vector<std::shared_ptr<WorkerOutcome>>& outcomes() const { return outcomes_; }

 private:
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<WorkerOutcome>> outcomes_;
};

// Starts one worker per pair, in pair order, over the batch's source columns.
// A source column missing from the batch stops the start there (the workers
// already started keep running until the scope joins them).
Status StartWorkers(const arrow::RecordBatch& batch, const std::vector<EmbeddingPair>& pairs,
                    WorkerScope& scope) {
  for (const EmbeddingPair& pair : pairs) {
    arrow::ArrayPtr column = batch.GetColumnByName(pair.definition.source_column);
    if (column == nullptr) return SourceColumnNotFound(pair.definition.source_column);
    scope.Start(pair.function, std::move(column));
  }
  return Status::OK();
}

}  // namespace embeddings_detail

// --- MemoryRegistry ---------------------------------------------------------------

std::set<std::string> MemoryRegistry::FunctionNames() const {
  std::shared_lock lock(mutex_);
  std::set<std::string> names;
  for (const auto& [name, function] : functions_) names.insert(name);
  return names;
}

Status MemoryRegistry::Register(std::string name, EmbeddingFunctionPtr function) {
  EmbeddingFunctionPtr replaced;
  {
    std::unique_lock lock(mutex_);
    EmbeddingFunctionPtr& slot = functions_[std::move(name)];
    replaced = std::exchange(slot, std::move(function));
  }
  // The replaced function is released outside the lock.
  return Status::OK();
}

EmbeddingFunctionPtr MemoryRegistry::Get(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto it = functions_.find(std::string(name));
  return it == functions_.end() ? nullptr : it->second;
}

std::string MemoryRegistry::DebugString() const {
  std::map<std::string, std::string> sorted;
  {
    std::shared_lock lock(mutex_);
    for (const auto& [name, function] : functions_) sorted[name] = function->DebugString();
  }
  std::vector<std::string> entries;
  for (const auto& [name, text] : sorted) entries.push_back(StrCat(QuoteString(name), ": ", text));
  return StrCat("MemoryRegistry { functions: {", StrJoin(entries, ", "), "} }");
}

// --- EmbeddingBatchReader -----------------------------------------------------------

std::string EmbeddingColumnName(const EmbeddingDefinition& definition) {
  if (definition.dest_column.has_value()) return *definition.dest_column;
  return StrFormat("{}_embedding", definition.source_column);
}

Result<arrow::FieldVector> EmbeddingBatchReader::EmbeddingFields(
    const arrow::Schema& input_schema, const std::vector<EmbeddingPair>& pairs) {
  arrow::FieldVector fields;
  fields.reserve(pairs.size());
  for (const EmbeddingPair& pair : pairs) {
    const int index = input_schema.GetFieldIndex(pair.definition.source_column);
    if (index < 0) return embeddings_detail::SourceColumnNotFound(pair.definition.source_column);
    ASSIGN_OR_RETURN(arrow::DataTypePtr type, pair.function->DestType());
    fields.push_back(arrow::MakeField(EmbeddingColumnName(pair.definition), std::move(type),
                                      input_schema.field(index)->nullable()));
  }
  return fields;
}

Result<std::unique_ptr<EmbeddingBatchReader>> EmbeddingBatchReader::Make(
    arrow::RecordBatchStream& input, std::vector<EmbeddingPair> pairs) {
  arrow::SchemaPtr schema = input.schema();
  if (!pairs.empty()) {
    ASSIGN_OR_RETURN(arrow::FieldVector computed, EmbeddingFields(*schema, pairs));
    arrow::FieldVector fields = schema->fields();
    TableLayout layout;
    layout.definitions.resize(fields.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
      fields.push_back(std::move(computed[i]));
      layout.definitions.push_back(ColumnDefinition{pairs[i].definition});
    }
    layout.schema = arrow::MakeSchema(std::move(fields), schema->metadata());
    schema = layout.IntoSchemaWithDefinitions();
  }
  return std::unique_ptr<EmbeddingBatchReader>(
      new EmbeddingBatchReader(input, std::move(pairs), std::move(schema)));
}

Result<arrow::ArrayVector> EmbeddingBatchReader::Compute(const arrow::RecordBatch& batch) const {
  if (pairs_.size() == 1) {
    const EmbeddingPair& pair = pairs_.front();
    arrow::ArrayPtr column = batch.GetColumnByName(pair.definition.source_column);
    if (column == nullptr) {
      return embeddings_detail::SourceColumnNotFound(pair.definition.source_column);
    }
    ASSIGN_OR_RETURN(arrow::ArrayPtr array, pair.function->ComputeEmbeddings(column));
    return arrow::ArrayVector{std::move(array)};
  }
  embeddings_detail::WorkerScope scope;
  Status started = embeddings_detail::StartWorkers(batch, pairs_, scope);
  scope.Join();
  if (!started.ok()) return started;
  arrow::ArrayVector arrays;
  arrays.reserve(pairs_.size());
  for (const auto& outcome : scope.outcomes()) {
    if (outcome->threw) {
      return ApiError::Runtime("Thread panicked during embedding computation: Any { .. }");
    }
    ASSIGN_OR_RETURN(arrow::ArrayPtr array, std::move(*outcome->result));
    arrays.push_back(std::move(array));
  }
  return arrays;
}

std::optional<Result<arrow::RecordBatchPtr>> EmbeddingBatchReader::Next() {
  std::optional<Result<arrow::RecordBatchPtr>> item = input_.Next();
  if (pairs_.empty() || !item.has_value() || !item->ok()) return item;
  arrow::RecordBatchPtr batch = std::move(**item);
  Result<arrow::ArrayVector> arrays = Compute(*batch);
  if (!arrays.ok()) {
    return Result<arrow::RecordBatchPtr>(
        arrow::ComputeError(StrCat("Error computing embedding: ", arrays.status().ToString())));
  }
  for (size_t i = 0; i < pairs_.size(); ++i) {
    arrow::ArrayPtr& array = (*arrays)[i];
    // The batch's field says whether this array may hold nulls; the reader's
    // schema follows the source field instead.
    const bool nullable = array->validity() != nullptr;
    auto field =
        arrow::MakeField(EmbeddingColumnName(pairs_[i].definition), array->type(), nullable);
    // The insertion form reports a name clash as "Failed to modify schema:
    // Inserting column ...", the text callers of this reader expect.
    Result<arrow::RecordBatchPtr> extended = BatchWithColumnAt(
        *batch, static_cast<size_t>(batch->num_columns()), field, std::move(array));
    if (!extended.ok()) return Result<arrow::RecordBatchPtr>(extended.status());
    batch = std::move(*extended);
  }
  return Result<arrow::RecordBatchPtr>(std::move(batch));
}

}  // namespace vantri::quarn::api
