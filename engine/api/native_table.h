// `NativeTable`: the implementation behind `Table` over one table directory:
// its name, namespace, id and location, and its dataset consistency wrapper.
// Callers use `Table` (table.h); this header is for the layer's own sources
// and tests.
//
// Thread safety: as `Table`.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/api/consistency_wrapper.h"
#include "engine/api/table.h"
#include "engine/dataset/dataset_builder.h"

namespace vantri::quarn::api {

class NativeTable {
 public:
  struct OpenArgs {
    std::string uri;
    std::string name;
    std::vector<std::string> namespace_path;
    std::optional<ReadParams> read_params;
    std::optional<std::chrono::nanoseconds> read_consistency_interval;
  };

  // Opens the newest version at `args.uri`. TableNotFound (with the name) for
  // a missing table; other engine errors as kQuarn.
  static Result<std::shared_ptr<NativeTable>> Open(OpenArgs args);
  // Opens by location alone; the name comes from the location.
  static Result<std::shared_ptr<NativeTable>> OpenUri(std::string_view uri);
  // Wraps a dataset just written (creation).
  NativeTable(std::string name, std::vector<std::string> namespace_path, std::string uri,
              std::optional<std::chrono::nanoseconds> interval, Dataset dataset);

  const std::string& name() const { return name_; }
  const std::vector<std::string>& namespace_path() const { return namespace_path_; }
  const std::string& id() const { return id_; }
  const std::string& uri() const { return uri_; }
  const std::optional<std::chrono::nanoseconds>& read_consistency_interval() const {
    return interval_;
  }
  DatasetConsistencyWrapper& wrapper() const { return *wrapper_; }

  std::string ToString() const;
  std::string DebugString() const;

  Result<arrow::SchemaPtr> Schema() const;
  Result<TableLayout> TableDefinition() const;
  std::optional<StorageOptionsMap> InitialStorageOptions() const;
  Result<std::optional<StorageOptionsMap>> LatestStorageOptions() const;
  Result<uint64_t> CountRows(const std::optional<std::string>& filter) const;
  Result<BatchStreamPtr> RunQuery(const QueryParams& params, const ExecutionOptions& options) const;
  Result<std::string> ExplainPlan(const QueryParams& params, bool verbose) const;
  Result<AddResult> Add(arrow::RecordBatchStream& data, const AddOptions& options);
  Result<DeleteResult> Delete(std::string_view predicate);
  Result<UpdateResult> Update(const TableUpdate& update);
  Result<uint64_t> Version() const;
  Result<std::vector<TableVersion>> ListVersions() const;
  Status Checkout(const VersionRef& target);
  Status CheckoutLatest();
  Status Restore();
  Status CreateIndex(const IndexRequest& request);
  Result<std::vector<IndexDescription>> ListIndices() const;
  Result<std::optional<IndexStatistics>> IndexStats(std::string_view name) const;
  Result<TableStats> Stats() const;
  Result<OptimizeStats> Optimize(const OptimizeAction& action);

 private:
  std::string name_;
  std::vector<std::string> namespace_path_;
  std::string id_;
  std::string uri_;
  std::optional<std::chrono::nanoseconds> interval_;
  std::unique_ptr<DatasetConsistencyWrapper> wrapper_;
};

// "None" without an interval, else the seconds as the shortest decimal that
// reads back to the same value, followed by "s" ("5s", "0.25s").
std::string IntervalText(const std::optional<std::chrono::nanoseconds>& interval);

}  // namespace vantri::quarn::api
