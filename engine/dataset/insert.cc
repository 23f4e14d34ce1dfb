#include "engine/dataset/insert.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "engine/core/error.h"
#include "engine/core/projection.h"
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

// The store registry of the write: the session's, else the process default.
std::shared_ptr<ObjectStoreRegistry> RegistryOf(const WriteParams& params) {
  if (params.session != nullptr && params.session->registry() != nullptr) {
    return params.session->registry();
  }
  return ObjectStoreRegistry::Default();
}

Status CheckBases(const WriteParams& params) {
  if (params.initial_bases.has_value() && params.mode != DatasetWriteMode::kCreate) {
    return Error::InvalidInputMessage(
        StrFormat("Cannot register new bases in {} mode. Only CREATE mode can register new bases.",
                  DatasetWriteModeText(params.mode)));
  }
  if (params.target_bases.has_value() && params.target_base_names_or_paths.has_value()) {
    return Error::InvalidInputMessage(
        "Cannot specify both target_base_names_or_paths and target_bases. Use one or the other.");
  }
  return Status::OK();
}

// The chosen target bases among those registered with the table (its
// manifest's, and those this write registers), each with its store opened.
Result<std::vector<WriteTargetBase>> ResolveTargetBases(const Dataset* dataset,
                                                        const WriteParams& params) {
  std::vector<BasePath> registered;
  if (dataset != nullptr) {
    for (const auto& [id, base] : dataset->manifest()->base_paths) registered.push_back(base);
  }
  if (params.initial_bases.has_value()) {
    registered.insert(registered.end(), params.initial_bases->begin(), params.initial_bases->end());
  }
  std::vector<const BasePath*> chosen;
  if (params.target_bases.has_value()) {
    for (uint32_t id : *params.target_bases) {
      auto it = std::find_if(registered.begin(), registered.end(),
                             [&](const BasePath& b) { return b.id == id; });
      if (it == registered.end()) {
        return Error::InvalidInputMessage(
            StrFormat("Target base id {} is not registered with the dataset", id));
      }
      chosen.push_back(&*it);
    }
  } else if (params.target_base_names_or_paths.has_value()) {
    for (const std::string& key : *params.target_base_names_or_paths) {
      auto it = std::find_if(registered.begin(), registered.end(), [&](const BasePath& b) {
        return (b.name.has_value() && *b.name == key) || b.path == key;
      });
      if (it == registered.end()) {
        return Error::InvalidInputMessage(
            StrFormat("Target base {} is not registered with the dataset", QuoteString(key)));
      }
      chosen.push_back(&*it);
    }
  }
  std::vector<WriteTargetBase> out;
  for (const BasePath* base : chosen) {
    ASSIGN_OR_RETURN(auto opened, ObjectStoreFromUriAndParams(
                                      RegistryOf(params), base->path,
                                      params.store_params.value_or(ObjectStoreParams{})));
    out.push_back(WriteTargetBase{std::move(opened.second), std::move(opened.first), base->id,
                                  base->is_dataset_root});
  }
  return out;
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
    ReadParams read;
    read.session = params.session;
    read.store_options = params.store_params;
    read.commit_handler = params.commit_handler;
    Result<Dataset> existing = DatasetBuilder::FromUri(uri).WithReadParams(std::move(read)).Load();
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
  Schema schema;
  if (dataset != nullptr && params.mode == DatasetWriteMode::kAppend) {
    ASSIGN_OR_RETURN(Schema data_fields, Schema::TryFromArrow(*data_schema));
    SchemaMatchOptions options;
    options.match_dictionary = dataset->manifest()->data_storage_format.version == "0.1";
    options.allow_missing_nullable = true;
    options.any_field_order = true;
    options.nullability = NullabilityRule::kSkip;
    TRY(CheckCompatible(data_fields, dataset->schema(), options));
  }
  TRY(insert_detail::CheckReservedNames(*data_schema));
  TRY(insert_detail::CheckBases(params));
  ASSIGN_OR_RETURN(std::vector<WriteTargetBase> target_bases,
                   insert_detail::ResolveTargetBases(dataset.get(), params));

  if (dataset != nullptr && params.mode == DatasetWriteMode::kAppend) {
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
    ASSIGN_OR_RETURN(auto located, ObjectStoreFromUriAndParams(
                                       insert_detail::RegistryOf(params), uri,
                                       params.store_params.value_or(ObjectStoreParams{})));
    store = std::move(located.first);
    base = std::move(located.second);
  }
  if (dataset != nullptr) {
    // Appends keep the table's data file format; overwrites may ask for
    // another, yet an unknown stored version fails them too.
    ASSIGN_OR_RETURN(QuarnFileVersion dataset_version,
                     FileVersionFromStr(dataset->manifest()->data_storage_format.version));
    if (params.mode == DatasetWriteMode::kAppend || !params.data_storage_version) {
      params.data_storage_version = dataset_version;
    }
    const BlobVersion required = *params.data_storage_version >= QuarnFileVersion::kV2_2
                                     ? BlobVersion::kV2
                                     : BlobVersion::kV1;
    if (dataset->blob_version() != required) {
      auto text = [](BlobVersion v) { return v == BlobVersion::kV2 ? "V2" : "V1"; };
      return Error::InvalidInputMessage(
          StrFormat("Blob column version mismatch. Existing dataset uses {} but requested write "
                    "requires {}. Changing blob version is not allowed",
                    text(dataset->blob_version()), text(required)));
    }
  }

  ASSIGN_OR_RETURN(WrittenFragments written,
                   WriteFragments(store, base, schema, data, params, target_bases));

  Operation operation;
  if (params.mode == DatasetWriteMode::kAppend) {
    operation = op::Append{std::move(written.fragments)};
  } else {
    op::Overwrite overwrite{
        std::move(written.fragments), std::move(written.schema), {}, params.initial_bases};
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
  request.session = params.session;
  request.object_store = store;
  request.commit_handler = params.commit_handler;
  request.store_params = params.store_params;
  request.enable_v2_manifest_paths = params.enable_v2_manifest_paths;
  request.enable_stable_row_ids = params.enable_stable_row_ids;
  // The settled version: an overwrite may move the table to another one.
  request.data_storage_version = params.data_storage_version.value_or(kDefaultFileVersion);
  request.commit_options.skip_auto_cleanup = params.skip_auto_cleanup;
  return request.Commit(Transaction::New(read_version, std::move(operation), std::nullopt,
                                         std::nullopt, params.transaction_properties));
}

}  // namespace vantri::quarn
