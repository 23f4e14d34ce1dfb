// Embedding columns: columns a table computes from another column of the same
// row with a named embedding function when rows are added.
//
// - `EmbeddingFunction`: what computes one column's embeddings, a whole column
//   per call.
// - `EmbeddingRegistry` / `MemoryRegistry`: the functions by name; a
//   connection holds one and hands it to the tables it opens.
// - `EmbeddingBatchReader`: wraps the batches being added and appends one
//   computed column per embedding definition to every batch.
//
// Thread safety: functions and registries are shared between threads and may
// be called concurrently (with several definitions the functions of one batch
// run at the same time). A reader is used by one thread at a time.
#pragma once

#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/api/column_definitions.h"
#include "lib/arrow/record_batch.h"
#include "lib/arrow/type.h"
#include "lib/base/status.h"

namespace vantri::quarn::api {

class EmbeddingFunction {
 public:
  virtual ~EmbeddingFunction() = default;
  // The data type of the column the function produces; errors are `ApiError`s.
  virtual Result<arrow::DataTypePtr> DestType() const = 0;
  // One embedding per row of `source`, in row order; errors are `ApiError`s.
  virtual Result<arrow::ArrayPtr> ComputeEmbeddings(const arrow::ArrayPtr& source) const = 0;
  virtual std::string DebugString() const = 0;
};
using EmbeddingFunctionPtr = std::shared_ptr<const EmbeddingFunction>;

class EmbeddingRegistry {
 public:
  virtual ~EmbeddingRegistry() = default;
  // The names registered now, as a new set.
  virtual std::set<std::string> FunctionNames() const = 0;
  // Stores `function` under `name`, replacing an earlier one of that name.
  virtual Status Register(std::string name, EmbeddingFunctionPtr function) = 0;
  // The function registered under exactly `name` (byte for byte), or null.
  virtual EmbeddingFunctionPtr Get(std::string_view name) const = 0;
  virtual std::string DebugString() const = 0;
};

// The registry of a connection: an in-memory map behind a reader-writer lock,
// held only for each map operation. Registrations are never removed.
class MemoryRegistry final : public EmbeddingRegistry {
 public:
  std::set<std::string> FunctionNames() const override;
  // Never fails.
  Status Register(std::string name, EmbeddingFunctionPtr function) override;
  EmbeddingFunctionPtr Get(std::string_view name) const override;
  // "MemoryRegistry { functions: {\"name\": <function>, ...} }", names sorted.
  std::string DebugString() const override;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, EmbeddingFunctionPtr> functions_;
};

// One embedding column: its definition and the function found for its name.
struct EmbeddingPair {
  EmbeddingDefinition definition;
  EmbeddingFunctionPtr function;
};

// The name of the column a definition produces: `dest_column`, else
// `source_column` followed by "_embedding".
std::string EmbeddingColumnName(const EmbeddingDefinition& definition);

// A batch stream over an input stream. Without pairs it passes the input
// through (schema and batches unchanged). With pairs every input batch comes
// out with one computed column per pair appended, in pair order; with one pair
// the embeddings are computed on the calling thread, with several one thread
// per pair runs at once and all of them have ended before `Next` returns.
//
// A batch whose computation fails is dropped and reported as the columnar
// compute error "Error computing embedding: {}" around the display text of the
// first failing pair's error (in pair order; a source column missing from the
// batch, InvalidInput "Source column '{}' not found", is preferred to the
// errors of workers already started). A computed column whose name the batch
// already has gives the columnar schema error of the append. Errors of the
// input pass through unchanged. No error ends the stream: the next call goes
// on with the next input batch.
class EmbeddingBatchReader final : public arrow::RecordBatchStream {
 public:
  // REQUIRES: `input` outlives the reader. With pairs, every pair's source
  // column must be in the input schema (else InvalidInput "Source column '{}'
  // not found") and every destination type must be known (else that error):
  // the reader's schema is derived here, once.
  static Result<std::unique_ptr<EmbeddingBatchReader>> Make(arrow::RecordBatchStream& input,
                                                            std::vector<EmbeddingPair> pairs);

  // The fields computed for `pairs` over `input_schema`, in pair order: named
  // by `EmbeddingColumnName`, typed by the function's destination type,
  // nullable as the source field, without metadata. The first failing
  // destination type's error, unchanged.
  static Result<arrow::FieldVector> EmbeddingFields(const arrow::Schema& input_schema,
                                                    const std::vector<EmbeddingPair>& pairs);

  // Pass-through: the input schema. Otherwise the input fields then the
  // computed fields, the input metadata kept and the column definitions (one
  // physical per input field, then one embedding per pair) stored under
  // `kColumnDefinitionsKey`.
  arrow::SchemaPtr schema() const override { return schema_; }
  std::optional<Result<arrow::RecordBatchPtr>> Next() override;

  bool passes_through() const { return pairs_.empty(); }

 private:
  EmbeddingBatchReader(arrow::RecordBatchStream& input, std::vector<EmbeddingPair> pairs,
                       arrow::SchemaPtr schema)
      : input_(input), pairs_(std::move(pairs)), schema_(std::move(schema)) {}

  // The pairs' arrays for one batch, in pair order, or the error to report.
  Result<arrow::ArrayVector> Compute(const arrow::RecordBatch& batch) const;

  arrow::RecordBatchStream& input_;
  std::vector<EmbeddingPair> pairs_;
  arrow::SchemaPtr schema_;
};

}  // namespace vantri::quarn::api
