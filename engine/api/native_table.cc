#include "engine/api/native_table.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include "engine/api/connection.h"
#include "engine/api/embeddings.h"
#include "engine/api/table_internal.h"
#include "engine/core/error.h"
#include "engine/dataset/dataset_commit.h"
#include "engine/dataset/insert.h"
#include "engine/dataset/transaction.h"
#include "lib/base/strings.h"

namespace vantri::quarn::api {

namespace native_table_detail {

WriteParams DefaultAddParams(AddDataMode mode) {
  WriteParams params;
  params.mode =
      mode == AddDataMode::kOverwrite ? DatasetWriteMode::kOverwrite : DatasetWriteMode::kAppend;
  return params;
}

}  // namespace native_table_detail

std::string IntervalText(const std::optional<std::chrono::nanoseconds>& interval) {
  if (!interval.has_value()) return "None";
  const int64_t nanos = interval->count();
  const int64_t seconds = nanos / 1'000'000'000;
  int64_t fraction = nanos % 1'000'000'000;
  if (fraction == 0) return StrCat(seconds, "s");
  // Nine digits, trailing zeros dropped: the shortest decimal of the value.
  char digits[16];
  std::snprintf(digits, sizeof(digits), "%09lld", static_cast<long long>(fraction));
  std::string text(digits);
  while (!text.empty() && text.back() == '0') text.pop_back();
  return StrCat(seconds, ".", text, "s");
}

NativeTable::NativeTable(std::string name, std::vector<std::string> namespace_path, std::string uri,
                         std::optional<std::chrono::nanoseconds> interval, Dataset dataset)
    : name_(std::move(name)),
      namespace_path_(std::move(namespace_path)),
      id_(ComposeTableId(namespace_path_, name_)),
      uri_(std::move(uri)),
      interval_(interval),
      wrapper_(std::make_unique<DatasetConsistencyWrapper>(std::move(dataset), interval)) {}

Result<std::shared_ptr<NativeTable>> NativeTable::Open(OpenArgs args) {
  Result<Dataset> loaded = DatasetBuilder::FromUri(args.uri)
                               .WithReadParams(args.read_params.value_or(ReadParams{}))
                               .Load();
  if (!loaded.ok()) {
    const quarn::Error* engine_error = AsQuarnError(loaded.status());
    if (engine_error != nullptr && engine_error->kind() == ErrorKind::kDatasetNotFound) {
      return ApiError::TableNotFound(args.name, loaded.status());
    }
    return ApiError::Quarn(loaded.status());
  }
  return std::make_shared<NativeTable>(std::move(args.name), std::move(args.namespace_path),
                                       std::move(args.uri), args.read_consistency_interval,
                                       std::move(*loaded));
}

Result<std::shared_ptr<NativeTable>> NativeTable::OpenUri(std::string_view uri) {
  OpenArgs args;
  ASSIGN_OR_RETURN(args.name, TableNameFromUri(uri));
  args.uri = std::string(uri);
  return Open(std::move(args));
}

std::string NativeTable::ToString() const {
  return StrFormat("NativeTable({}, uri={}, read_consistency_interval={})", name_, uri_,
                   IntervalText(interval_));
}

std::string NativeTable::DebugString() const {
  std::vector<std::string> quoted;
  for (const std::string& part : namespace_path_) quoted.push_back(QuoteString(part));
  return StrCat("NativeTable { name: ", QuoteString(name_), ", namespace: [", StrJoin(quoted, ", "),
                "], id: ", QuoteString(id_), ", uri: ", QuoteString(uri_),
                ", read_consistency_interval: ", IntervalText(interval_),
                ", namespace_client: None }");
}

Result<arrow::SchemaPtr> NativeTable::Schema() const {
  ASSIGN_OR_RETURN(auto guard, wrapper_->Read());
  return WrapEngine(guard->schema().ToArrow());
}

Result<TableLayout> NativeTable::TableDefinition() const {
  ASSIGN_OR_RETURN(arrow::SchemaPtr schema, Schema());
  return TableLayout::FromSchema(std::move(schema));
}

std::optional<StorageOptionsMap> NativeTable::InitialStorageOptions() const {
  Result<DatasetConsistencyWrapper::ReadGuard> guard = wrapper_->Read();
  if (!guard.ok()) return std::nullopt;
  const std::optional<ObjectStoreParams>& params = (*guard)->store_params();
  if (!params.has_value()) return std::nullopt;
  return params->InitialStorageOptions();
}

Result<std::optional<StorageOptionsMap>> NativeTable::LatestStorageOptions() const {
  ASSIGN_OR_RETURN(auto guard, wrapper_->Read());
  const std::optional<ObjectStoreParams>& params = guard->store_params();
  if (!params.has_value() || params->storage_options_accessor == nullptr) {
    return std::optional<StorageOptionsMap>();
  }
  ASSIGN_OR_RETURN(StorageOptionsMap options,
                   WrapEngine(params->storage_options_accessor->GetStorageOptions()));
  return std::optional<StorageOptionsMap>(std::move(options));
}

Result<uint64_t> NativeTable::CountRows(const std::optional<std::string>& filter) const {
  ASSIGN_OR_RETURN(auto guard, wrapper_->Read());
  if (!filter.has_value()) return WrapEngine(guard->CountAllRows());
  return CountRowsWithFilter(*guard, *filter);
}

Result<AddResult> NativeTable::Add(arrow::RecordBatchStream& data, const AddOptions& options) {
  // An unreadable definition fails every add before anything is written.
  ASSIGN_OR_RETURN(TableLayout layout, TableDefinition());
  std::vector<EmbeddingPair> pairs;
  if (options.embedding_registry != nullptr) {
    for (const ColumnDefinition& definition : layout.definitions) {
      if (definition.is_physical()) continue;
      const EmbeddingDefinition& embedding = *definition.embedding;
      EmbeddingFunctionPtr function = options.embedding_registry->Get(embedding.embedding_name);
      if (function == nullptr) {
        return ApiError::EmbeddingFunctionNotFound(
            embedding.embedding_name,
            StrFormat("Table was defined with an embedding column `{}` but no embedding function "
                      "was found with that name within the registry.",
                      embedding.embedding_name));
      }
      pairs.push_back(EmbeddingPair{embedding, std::move(function)});
    }
  }
  ASSIGN_OR_RETURN(std::unique_ptr<EmbeddingBatchReader> reader,
                   EmbeddingBatchReader::Make(data, std::move(pairs)));
  WriteParams params =
      options.write_params.value_or(native_table_detail::DefaultAddParams(options.mode));
  ASSIGN_OR_RETURN(auto guard, wrapper_->Write());
  auto base = std::make_shared<const Dataset>(*guard);
  ASSIGN_OR_RETURN(Dataset written,
                   WrapEngine(InsertBatches(base, *reader, reader->schema(), params)));
  const uint64_t version = written.version_number();
  // Installed while still exclusive, so no checkout can slip in between.
  if (guard->version_number() < version) *guard = std::move(written);
  return AddResult{version};
}

Result<uint64_t> NativeTable::Version() const {
  ASSIGN_OR_RETURN(auto guard, wrapper_->Read());
  return guard->version_number();
}

Result<std::vector<TableVersion>> NativeTable::ListVersions() const {
  ASSIGN_OR_RETURN(auto guard, wrapper_->Read());
  ASSIGN_OR_RETURN(std::vector<VersionInfo> versions, WrapEngine(guard->ListVersions()));
  std::vector<TableVersion> out;
  out.reserve(versions.size());
  for (VersionInfo& info : versions) {
    out.push_back(TableVersion{info.version, info.timestamp, std::move(info.metadata)});
  }
  return out;
}

Status NativeTable::Checkout(const VersionRef& target) { return wrapper_->SwitchToVersion(target); }

Status NativeTable::CheckoutLatest() {
  TRY(wrapper_->SwitchToLatest(interval_));
  return wrapper_->Reload();
}

Status NativeTable::Restore() {
  const std::optional<uint64_t> pinned = wrapper_->PinnedVersion();
  if (!pinned.has_value()) {
    return ApiError::InvalidInput("you must run checkout before running restore");
  }
  {
    ASSIGN_OR_RETURN(auto guard, wrapper_->WriteAnyMode());
    // The restore is read at the newest version: it is committed on a copy
    // moved there, so the held (checked-out) dataset stays as it was when the
    // commit fails.
    Dataset latest = *guard;
    TRY(WrapEngineStatus(latest.CheckoutLatest()));
    const uint64_t read_version = latest.version_number();
    CommitConfig config;
    config.num_retries = 20;
    config.skip_auto_cleanup = false;
    TRY(WrapEngineStatus(ApplyCommit(latest, Transaction::New(read_version, op::Restore{*pinned}),
                                     ManifestBuildOptions{}, config)));
    // The pinned state ends under the same exclusive access, so no reader
    // can reopen the pinned version over the restored one.
    wrapper_->ReturnToLatest(guard, std::move(latest), interval_);
  }
  return Status::OK();
}

Result<std::vector<IndexDescription>> NativeTable::ListIndices() const {
  ASSIGN_OR_RETURN(auto guard, wrapper_->Read());
  return ListIndexDescriptions(*guard);
}

Result<std::optional<IndexStatistics>> NativeTable::IndexStats(std::string_view name) const {
  ASSIGN_OR_RETURN(auto guard, wrapper_->Read());
  return ReadIndexStatistics(*guard, name);
}

}  // namespace vantri::quarn::api
