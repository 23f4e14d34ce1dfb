// How scalar index types plug into the engine: `ScalarIndex`, one loaded
// index; `ScalarIndexPlugin`, one index type (train, load, query); and the
// process-wide `ScalarIndexPluginRegistry`, which maps a type's registry key
// ("btree", "bitmap", ...) to its plugin. Index creation finds a plugin by the
// type name of its build parameters; everything that meets an existing index
// finds it from the index's stored details, whose type URL names the type.
//
// Index types live in libraries above this one. The built-in ones are listed
// once, in the engine's built-ins (engine/core/builtins.h), and the
// process-wide registry holds them from its first use on. A type that the
// program does not link answers every lookup with InvalidInput "No scalar
// index plugin found for name {}".
//
// Thread safety: plugins, loaded indexes, queries and recorders are shared
// between threads and must be safe to use from several at once. The registry
// synchronises itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/core/bitmap.h"
#include "engine/core/cache.h"
#include "engine/core/field.h"
#include "engine/core/nullable_row_addr.h"
#include "engine/index/scalar/index_store.h"
#include "engine/index/scalar/index_types.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"
#include "lib/sql/expr.h"

namespace vantri::quarn {

class FragReuseIndex;
class ScalarIndexPluginRegistry;

// The counters that index loads and searches report into. Additions are
// atomic; a recorder may be shared by concurrent searches.
class IndexMetricsRecorder {
 public:
  virtual ~IndexMetricsRecorder() = default;
  virtual void AddPartsLoaded(uint64_t n) = 0;
  void AddPartLoaded() { AddPartsLoaded(1); }
  virtual void AddIndicesLoaded(uint64_t n) = 0;
  void AddIndexLoaded() { AddIndicesLoaded(1); }
  virtual void AddComparisons(uint64_t n) = 0;
};

// Records nothing; for internal callers such as prewarm and remapping.
class NoOpMetricsRecorder final : public IndexMetricsRecorder {
 public:
  void AddPartsLoaded(uint64_t) override {}
  void AddIndicesLoaded(uint64_t) override {}
  void AddComparisons(uint64_t) override {}
  static NoOpMetricsRecorder& Instance();
};

// Plain atomic counters.
class CountingMetricsRecorder final : public IndexMetricsRecorder {
 public:
  void AddPartsLoaded(uint64_t n) override { parts_loaded.fetch_add(n); }
  void AddIndicesLoaded(uint64_t n) override { indices_loaded.fetch_add(n); }
  void AddComparisons(uint64_t n) override { comparisons.fetch_add(n); }
  std::atomic<uint64_t> parts_loaded{0};
  std::atomic<uint64_t> indices_loaded{0};
  std::atomic<uint64_t> comparisons{0};
};

// A query one index type can answer; made by that type's query parser.
class IndexQuery {
 public:
  virtual ~IndexQuery() = default;
  virtual std::string DebugString() const = 0;
  // The query applied to `column`, as text ("x = 5", "x IS NULL").
  virtual std::string Format(std::string_view column) const = 0;
  // True only for a query of the same concrete kind with equal contents.
  virtual bool Equals(const IndexQuery& other) const = 0;
  // The query as a filter over `column`.
  virtual sql::ExprPtr ToExpr(std::string_view column) const = 0;
};

// How exact the rows of a search are.
enum class SearchResultKind : uint8_t {
  kExact = 0,    // exactly the rows that satisfy the query
  kAtMost = 1,   // a superset: rows must be tested against the filter again
  kAtLeast = 2,  // a subset
};

struct IndexSearchResult {
  SearchResultKind kind = SearchResultKind::kExact;
  NullableRowAddrSet rows;

  // Negation keeps Exact and swaps AtMost and AtLeast.
  static SearchResultKind NegatedKind(SearchResultKind kind);
};

// One loaded scalar index. Read-only after loading; updates and remaps write
// new files through an `IndexStore`.
class ScalarIndex {
 public:
  virtual ~ScalarIndex() = default;

  virtual std::string DebugString() const = 0;
  virtual uint64_t DeepSizeOfChildren(DeepSizeContext& context) const = 0;

  // --- General index operations --------------------------------------------
  // The index's JSON statistics text.
  virtual Result<std::string> Statistics() const = 0;
  // Loads the index's parts into its cache so later searches read nothing.
  virtual Status Prewarm() const = 0;
  virtual IndexType index_type() const = 0;
  // The fragment ids whose rows the index covers.
  virtual Result<Bitmap> CalculateIncludedFrags() const = 0;

  // --- Scalar operations ---------------------------------------------------
  // REQUIRES: `query` was made by this index type's query parser.
  virtual Result<IndexSearchResult> Search(const IndexQuery& query,
                                           IndexMetricsRecorder& metrics) const = 0;
  virtual bool CanRemap() const = 0;
  // Writes a copy of the index with every row address moved through
  // `mapping` (absent value: the row is gone; missing key: unchanged) into
  // `dest`. InvalidInput when `CanRemap()` is false.
  virtual Result<BuiltIndex> Remap(
      const std::unordered_map<uint64_t, std::optional<uint64_t>>& mapping,
      const IndexStore& dest) const = 0;
  // Writes the index over its old rows and `new_data` (shaped as
  // `UpdateCriteria()` asks) into `dest`.
  virtual Result<BuiltIndex> Update(std::unique_ptr<arrow::RecordBatchStream> new_data,
                                    const IndexStore& dest) const = 0;
  virtual UpdateDataSpec UpdateCriteria() const = 0;
  // The parameters that rebuild an index of the same type and configuration.
  virtual Result<ScalarIndexParams> DeriveIndexParams() const = 0;
};

// A plugin's parsed training request; handed back to the same plugin.
class TrainingRequest {
 public:
  virtual ~TrainingRequest() = default;
  virtual TrainingDataSpec Criteria() const = 0;
};

class IndexQueryParser;

// One scalar index type.
class ScalarIndexPlugin {
 public:
  virtual ~ScalarIndexPlugin() = default;

  // The plugin's type name ("BTreeIndexPlugin").
  virtual std::string DebugString() const = 0;
  // Parses `params_json` ("{}" when the build has none) and checks that the
  // type accepts `field`; nothing is read yet.
  virtual Result<std::unique_ptr<TrainingRequest>> NewTrainingRequest(std::string_view params_json,
                                                                      const Field& field) const = 0;
  // Consumes `data` (shaped as the request's criteria ask) and writes the
  // index into `store`. `fragment_ids`, when given, names the fragments whose
  // rows `data` holds.
  virtual Result<BuiltIndex> TrainIndex(
      std::unique_ptr<arrow::RecordBatchStream> data, const IndexStore& store,
      const TrainingRequest& request,
      const std::optional<std::vector<uint32_t>>& fragment_ids) const = 0;
  // The display name of the type ("BTree").
  virtual std::string_view Name() const = 0;
  virtual bool ProvidesExactAnswer() const = 0;
  // The newest index format version this build reads.
  virtual uint32_t Version() const = 0;
  // The query parser of the index `index_name`; null when the index takes no
  // part in filter planning.
  virtual std::shared_ptr<const IndexQueryParser> NewQueryParser(std::string_view index_name,
                                                                 const pb::Any& details) const = 0;
  // Opens the index whose files `store` holds. Parts are cached in `cache`
  // (already narrowed to this index); row addresses read are moved through
  // `frag_reuse` when given.
  virtual Result<std::shared_ptr<const ScalarIndex>> LoadIndex(
      std::shared_ptr<const IndexStore> store, const pb::Any& details,
      std::shared_ptr<const FragReuseIndex> frag_reuse, const QuarnCache& cache) const = 0;
  // Statistics from the stored files without loading the index; absent by
  // default.
  virtual Result<std::optional<std::string>> LoadStatistics(std::shared_ptr<const IndexStore> store,
                                                            const pb::Any& details) const {
    return std::optional<std::string>();
  }
  // Called once after the plugin is registered. Default: nothing.
  virtual void AttachRegistry(std::shared_ptr<ScalarIndexPluginRegistry> registry) const {}
  // The details described as JSON text; "{}" by default.
  virtual Result<std::string> DetailsAsJson(const pb::Any& details) const {
    return std::string("{}");
  }
};

// Map from registry key to plugin.
class ScalarIndexPluginRegistry : public std::enable_shared_from_this<ScalarIndexPluginRegistry> {
 public:
  ScalarIndexPluginRegistry() = default;

  // The process-wide registry, built once on first use with the engine's
  // built-in index kinds.
  static const std::shared_ptr<ScalarIndexPluginRegistry>& Global();

  // Registers `plugin` under the key derived from its details message name
  // ("BTreeIndexDetails" -> "btree"), replacing an earlier plugin of that
  // key, and attaches the registry to it.
  void RegisterPlugin(std::string_view details_message_name,
                      std::shared_ptr<const ScalarIndexPlugin> plugin);
  // Removes the plugin of `key`; for tests that register fakes under keys of
  // their own.
  void UnregisterPlugin(std::string_view key);

  // The plugin registered under exactly `name` (case-sensitive). InvalidInput
  // "No scalar index plugin found for name {}".
  Result<std::shared_ptr<const ScalarIndexPlugin>> GetPluginByName(
      std::string_view name, SourceLocation location = SourceLocation::Current()) const;
  // The plugin of stored details: the last "."-separated part of the type
  // URL, turned into a key as `PluginKeyFromDetailsName` does.
  Result<std::shared_ptr<const ScalarIndexPlugin>> GetPluginByDetails(
      const pb::Any& details, SourceLocation location = SourceLocation::Current()) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const ScalarIndexPlugin>, std::less<>> plugins_;
};

// The newest index format version this build reads for a built-in type
// whose plugin is not registered: 1 for "inverted", 0 for the others; absent
// for any other key.
std::optional<uint32_t> BuiltinPluginVersion(std::string_view key);

}  // namespace vantri::quarn
