#include "engine/dataset/insert.h"

#include <map>
#include <optional>
#include <utility>

#include "engine/core/error.h"
#include "engine/core/schema_compare.h"
#include "engine/dataset/dataset_builder.h"
#include "engine/dataset/dataset_commit.h"
#include "engine/dataset/write_fragments.h"
#include "engine/io/object_store.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

Result<std::string> FormatAutoCleanupAge(int64_t seconds) {
  if (seconds < 0) {
    return Error::InvalidInput(
        TextError::Box("Source duration value is out of range for the target type"));
  }
  if (seconds == 0) return std::string("0s");
  const struct {
    int64_t seconds;
    const char* unit;
  } kUnits[] = {{86400, "days"}, {3600, "h"}, {60, "m"}, {1, "s"}};
  std::string out;
  for (const auto& u : kUnits) {
    const int64_t n = seconds / u.seconds;
    seconds %= u.seconds;
    if (n == 0) continue;
    if (!out.empty()) out += ' ';
    out += StrCat(n, n == 1 && u.seconds == 86400 ? "day" : u.unit);
  }
  return out;
}

namespace insert_detail {

constexpr const char* kReservedNames[] = {"_rowid", "_rowaddr", "_rowoffset"};

Status CheckReservedNames(const arrow::Schema& schema) {
  for (int i = 0; i < schema.num_fields(); ++i) {
    const std::string& name = schema.field(i)->name();
    for (const char* reserved : kReservedNames) {
      if (name == reserved) {
        return Error::InvalidInputMessage(StrFormat(
            "The column {} is a reserved name and cannot be used in a Quarn dataset", name));
      }
    }
  }
  return Status::OK();
}

}  // namespace insert_detail

Result<Dataset> InsertBatches(const WriteDestination& destination,
                              Stream<arrow::RecordBatchPtr>& data,
                              const arrow::SchemaPtr& data_schema, WriteParams params) {
  std::shared_ptr<const Dataset> dataset;
  std::string uri;
  if (const auto* open = std::get_if<std::shared_ptr<const Dataset>>(&destination)) {
    dataset = *open;
    uri = dataset->uri();
  } else {
    uri = std::get<std::string>(destination);
    Result<Dataset> existing = DatasetBuilder::FromUri(uri).Load();
    if (existing.ok()) {
      dataset = std::make_shared<const Dataset>(std::move(existing).value());
    } else if (!existing.status().Is(ErrorKind::kDatasetNotFound)) {
      return existing.status();
    }
  }

  if (dataset != nullptr && params.mode == DatasetWriteMode::kCreate) {
    return Error::DatasetAlreadyExists(dataset->uri());
  }
  if (dataset == nullptr && params.mode != DatasetWriteMode::kCreate) {
    LOG_EVENT(LogLevel::kWarn, "quarn::dataset::write::insert",
              StrFormat("No existing dataset at {}, it will be created", uri));
    params.mode = DatasetWriteMode::kCreate;
  }
  TRY(insert_detail::CheckReservedNames(*data_schema));

  Schema schema;
  if (dataset != nullptr && params.mode == DatasetWriteMode::kAppend) {
    ASSIGN_OR_RETURN(Schema data_fields, Schema::TryFromArrow(*data_schema));
    SchemaMatchOptions options;
    options.match_dictionary = dataset->manifest()->data_storage_format.version == "0.1";
    options.allow_missing_nullable = true;
    options.any_field_order = true;
    options.nullability = NullabilityRule::kSkip;
    TRY(CheckCompatible(data_fields, dataset->schema(), options));
    // The written fields carry the table's ids, in the data's column order.
    ASSIGN_OR_RETURN(schema, dataset->schema().ProjectByArrowSchema(*data_schema));
  } else {
    ASSIGN_OR_RETURN(schema, Schema::TryFromArrow(*data_schema));
  }

  std::shared_ptr<ObjectStore> store;
  ObjectPath base;
  if (dataset != nullptr) {
    store = dataset->object_store();
    base = dataset->base();
  } else {
    ASSIGN_OR_RETURN(auto located, ObjectStoreFromUriAndParams(ObjectStoreRegistry::Default(), uri,
                                                               ObjectStoreParams{}));
    store = std::move(located.first);
    base = std::move(located.second);
  }
  if (dataset != nullptr) {
    // Appends keep the table's data file format; overwrites may ask for another.
    const std::string& text = dataset->manifest()->data_storage_format.version;
    ASSIGN_OR_RETURN(QuarnFileVersion version, FileVersionFromStr(text));
    if (params.mode == DatasetWriteMode::kAppend || !params.data_storage_version) {
      params.data_storage_version = version;
    }
  }

  ASSIGN_OR_RETURN(WrittenFragments written, WriteFragments(store, base, schema, data, params));

  Operation operation;
  if (params.mode == DatasetWriteMode::kAppend) {
    operation = op::Append{std::move(written.fragments)};
  } else {
    op::Overwrite overwrite{std::move(written.fragments), std::move(written.schema), {}, {}};
    if (params.mode == DatasetWriteMode::kCreate && params.auto_cleanup) {
      ASSIGN_OR_RETURN(std::string age,
                       FormatAutoCleanupAge(params.auto_cleanup->older_than_seconds));
      overwrite.config_upsert_values = std::map<std::string, std::string>{
          {"quarn.auto_cleanup.interval", StrCat(params.auto_cleanup->interval)},
          {"quarn.auto_cleanup.older_than", std::move(age)}};
    }
    operation = std::move(overwrite);
  }
  const uint64_t read_version = dataset != nullptr ? dataset->version_number() : 0;

  CommitRequest request;
  if (dataset != nullptr) {
    request.destination = dataset;
  } else {
    request.destination = uri;
  }
  request.object_store = store;
  request.enable_v2_manifest_paths = params.enable_v2_manifest_paths;
  request.enable_stable_row_ids = params.enable_stable_row_ids;
  if (dataset == nullptr) {
    request.data_storage_version = params.data_storage_version.value_or(kDefaultFileVersion);
  }
  request.commit_options.skip_auto_cleanup = params.skip_auto_cleanup;
  return request.Commit(Transaction::New(read_version, std::move(operation)));
}

}  // namespace vantri::quarn
