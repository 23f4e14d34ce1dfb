#include <algorithm>
#include <atomic>
#include <utility>

#include "engine/api/connection.h"
#include "engine/api/embeddings.h"
#include "engine/api/native_table.h"
#include "engine/core/error.h"
#include "engine/dataset/insert.h"
#include "engine/io/default_session.h"
#include "lib/base/file_util.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"

namespace vantri::quarn::api {

namespace database_detail {

constexpr std::string_view kTableExtension = "quarn";
constexpr std::string_view kListingTarget = "zidezur::database::listing";
constexpr uint64_t kIndexCacheEntryBytes = 20ull * 1024 * 1024;

constexpr std::string_view kRootOnlyMessage =
    "Namespace parameter is not supported for listing database. Only root namespace is "
    "supported.";
constexpr std::string_view kNamespaceParamMessage =
    "Namespace parameter is not supported for listing database.";
constexpr std::string_view kNamespaceOpsMessage =
    "Namespace operations are not supported for listing database";
constexpr std::string_view kRenameMessage = "rename_table is not supported in ZidezUR OSS";
constexpr std::string_view kLocationRequiredMessage =
    "Location must be provided when namespace is not empty";

bool IsTableNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

Result<bool> ParseBoolOption(const StorageOptionsMap& options, std::string_view key,
                             std::string_view setting) {
  auto it = options.find(std::string(key));
  if (it->second == "true") return true;
  if (it->second == "false") return false;
  return ApiError::InvalidInput(
      StrFormat("{} must be a boolean, received {}", setting, it->second));
}

// The form encoding of a query component: letters, digits and "*-._" stay,
// a space becomes "+", every other byte "%XX".
std::string FormEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" is a space; "%XX" a byte; a "%" without two hex digits stays as it is.
std::string FormDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The scheme of an absolute URL ("ALPHA *(ALPHA / DIGIT / + / - / .)" before
// ":"), lower-cased; empty when the text has none.
std::string UrlScheme(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(text[0])) return "";
  for (size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return "";
  }
  return AsciiToLower(text.substr(0, colon));
}

std::atomic<bool> g_engine_warning_logged{false};

// Makes the local directory of a "file" store exist.
Status EnsureLocalDirectory(const std::string& location) {
  std::string_view path = location;
  if (path.starts_with("file://")) {
    path.remove_prefix(7);
  } else if (path.starts_with("file:")) {
    path.remove_prefix(5);
  }
  Status created = CreateDirs(std::string(path));
  if (!created.ok()) return ApiError::CreateDir(location, created);
  return Status::OK();
}

ObjectStoreParams ParamsWithOptions(const StorageOptionsMap& options) {
  ObjectStoreParams params;
  if (!options.empty()) {
    params.storage_options_accessor = StorageOptionsAccessor::WithInitialOptions(options);
  }
  return params;
}

Result<std::shared_ptr<ListingDatabase>> OpenPath(const ConnectRequest& request,
                                                  NewTableConfig config) {
  std::shared_ptr<Session> session = request.session ? request.session : DefaultSession();
  auto opened = ObjectStoreFromUriAndParams(session->registry(), request.uri, ObjectStoreParams{});
  if (!opened.ok()) return ApiError::Quarn(opened.status());
  if (opened->first->scheme == "file") TRY(EnsureLocalDirectory(request.uri));
  ListingDatabase::Fields fields;
  fields.object_store = opened->first;
  fields.uri = request.uri;
  fields.base_path = opened->second;
  fields.read_consistency_interval = request.read_consistency_interval;
  fields.new_table_config = config;
  fields.session = std::move(session);
  return std::make_shared<ListingDatabase>(std::move(fields));
}

Result<std::shared_ptr<ListingDatabase>> OpenUrl(const ConnectRequest& request,
                                                 NewTableConfig config,
                                                 StorageOptionsMap storage_options,
                                                 const std::string& scheme) {
  std::string_view text = request.uri;
  std::string_view fragment;
  if (size_t hash = text.find('#'); hash != std::string_view::npos) {
    fragment = text.substr(hash);
    text = text.substr(0, hash);
  }
  std::string_view query;
  std::string_view plain = text;
  if (size_t question = text.find('?'); question != std::string_view::npos) {
    query = text.substr(question + 1);
    plain = text.substr(0, question);
  }
  std::optional<std::string> engine;
  std::vector<std::string> kept;
  for (std::string_view pair : StrSplit(query, '&')) {
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string key = FormDecode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : FormDecode(pair.substr(eq + 1));
    if (key == "engine") {
      engine = std::move(value);
    } else if (key == "mirroredStore") {
      return ApiError::NotSupported("mirrored store is not supported on windows");
    } else {
      kept.push_back(StrCat(FormEncode(key), "=", FormEncode(value)));
    }
  }
  // The scheme is written in lower case, as a URL serialisation does.
  std::string plain_url = StrCat(scheme, plain.substr(scheme.size()), fragment);
  std::string uri = plain_url;
  if (engine.has_value()) {
    uri = StrCat(scheme, "+", *engine, plain_url.substr(scheme.size()));
    if (!g_engine_warning_logged.exchange(true)) {
      LOG_EVENT(LogLevel::kWarn, kListingTarget,
                "Specifying engine is not a publicly supported feature in quarndb yet. THE API "
                "WILL CHANGE");
    }
  }
  std::shared_ptr<Session> session = request.session ? request.session : DefaultSession();
  auto opened = ObjectStoreFromUriAndParams(session->registry(), plain_url,
                                            ParamsWithOptions(storage_options));
  if (!opened.ok()) return ApiError::Quarn(opened.status());
  if (opened->first->scheme == "file") TRY(EnsureLocalDirectory(plain_url));
  ListingDatabase::Fields fields;
  fields.object_store = opened->first;
  fields.query_string = StrJoin(kept, "&");
  fields.uri = std::move(uri);
  fields.base_path = opened->second;
  fields.read_consistency_interval = request.read_consistency_interval;
  fields.storage_options = std::move(storage_options);
  fields.new_table_config = config;
  fields.session = std::move(session);
  return std::make_shared<ListingDatabase>(std::move(fields));
}

// Copies the database's storage options into the store parameters of a
// table's read, the table's own options winning.
void InheritStorageOptions(const StorageOptionsMap& database_options, ObjectStoreParams& params) {
  StorageOptionsMap merged = params.InitialStorageOptions().value_or(StorageOptionsMap{});
  for (const auto& [key, value] : database_options) merged.emplace(key, value);
  std::shared_ptr<StorageOptionsProvider> provider =
      params.storage_options_accessor ? params.storage_options_accessor->provider() : nullptr;
  params.storage_options_accessor =
      provider ? StorageOptionsAccessor::WithInitialOptionsAndProvider(std::move(merged), provider)
               : StorageOptionsAccessor::WithInitialOptions(std::move(merged));
}

// The new-table keys among a create request's own storage options (the
// initial options of its write parameters' store parameters). Unlike the
// connection's, the messages name no value.
Result<NewTableConfig> TableLevelNewTableConfig(const std::optional<WriteParams>& write_params) {
  NewTableConfig config;
  if (!write_params.has_value() || !write_params->store_params.has_value()) return config;
  const std::optional<StorageOptionsMap> options =
      write_params->store_params->InitialStorageOptions();
  if (!options.has_value()) return config;
  if (auto it = options->find(std::string(kNewTableDataStorageVersionKey)); it != options->end()) {
    Result<QuarnFileVersion> version = FileVersionFromStr(it->second);
    if (!version.ok()) return ApiError::Quarn(version.status());
    config.data_storage_version = *version;
  }
  const auto read_bool = [&](std::string_view key, std::string_view setting,
                             std::optional<bool>* out) -> Status {
    auto it = options->find(std::string(key));
    if (it == options->end()) return Status::OK();
    if (it->second != "true" && it->second != "false") {
      return ApiError::InvalidInput(StrFormat("{} must be a boolean", setting));
    }
    *out = it->second == "true";
    return Status::OK();
  };
  TRY(read_bool(kNewTableEnableV2ManifestPathsKey, "enable_v2_manifest_paths",
                &config.enable_v2_manifest_paths));
  TRY(read_bool(kNewTableEnableStableRowIdsKey, "enable_stable_row_ids",
                &config.enable_stable_row_ids));
  return config;
}

// A table's location: the one given, else the database's location of its name.
// A table inside a namespace must be given its location.
Result<std::string> TableLocation(const ListingDatabase& database, std::string_view name,
                                  const NamespacePath& namespace_path,
                                  const std::optional<std::string>& location) {
  if (location.has_value()) return *location;
  if (!namespace_path.empty()) {
    return ApiError::InvalidInput(std::string(kLocationRequiredMessage));
  }
  return database.TableUri(name);
}

}  // namespace database_detail

// --- Names ----------------------------------------------------------------------

std::string NewTableConfig::DebugString() const {
  const auto opt_bool = [](const std::optional<bool>& v) -> std::string {
    return v.has_value() ? StrCat("Some(", *v ? "true" : "false", ")") : "None";
  };
  return StrCat("NewTableConfig { data_storage_version: ",
                data_storage_version.has_value()
                    ? StrCat("Some(", FileVersionText(*data_storage_version), ")")
                    : std::string("None"),
                ", enable_v2_manifest_paths: ", opt_bool(enable_v2_manifest_paths),
                ", enable_stable_row_ids: ", opt_bool(enable_stable_row_ids), " }");
}

Result<std::pair<NewTableConfig, StorageOptionsMap>> ParseNewTableConfig(
    const StorageOptionsMap& options) {
  NewTableConfig config;
  if (auto it = options.find(std::string(kNewTableDataStorageVersionKey)); it != options.end()) {
    Result<QuarnFileVersion> version = FileVersionFromStr(it->second);
    if (!version.ok()) return ApiError::Quarn(version.status());
    config.data_storage_version = *version;
  }
  if (options.contains(std::string(kNewTableEnableV2ManifestPathsKey))) {
    ASSIGN_OR_RETURN(config.enable_v2_manifest_paths,
                     database_detail::ParseBoolOption(options, kNewTableEnableV2ManifestPathsKey,
                                                      "enable_v2_manifest_paths"));
  }
  if (options.contains(std::string(kNewTableEnableStableRowIdsKey))) {
    ASSIGN_OR_RETURN(config.enable_stable_row_ids,
                     database_detail::ParseBoolOption(options, kNewTableEnableStableRowIdsKey,
                                                      "enable_stable_row_ids"));
  }
  StorageOptionsMap rest;
  for (const auto& [key, value] : options) {
    if (key == kNewTableDataStorageVersionKey || key == kNewTableEnableV2ManifestPathsKey ||
        key == kNewTableEnableStableRowIdsKey) {
      continue;
    }
    rest.emplace(key, value);
  }
  return std::make_pair(config, std::move(rest));
}

Status ValidateTableName(std::string_view name) {
  if (name.empty()) {
    return ApiError::InvalidTableName("", "Table names cannot be empty strings");
  }
  if (!std::all_of(name.begin(), name.end(), database_detail::IsTableNameChar)) {
    return ApiError::InvalidTableName(
        std::string(name),
        "Table names can only contain alphanumeric characters, underscores, hyphens, and periods");
  }
  return Status::OK();
}

std::vector<std::string> TableNamesFromEntries(const std::vector<std::string>& entries) {
  std::vector<std::string> names;
  for (const std::string& entry : entries) {
    const size_t dot = entry.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    if (std::string_view(entry).substr(dot + 1) != database_detail::kTableExtension) continue;
    names.push_back(entry.substr(0, dot));
  }
  return names;
}

Result<std::string> TableNameFromUri(std::string_view location) {
  std::string_view trimmed = location;
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) {
    trimmed.remove_suffix(1);
  }
  const size_t sep = trimmed.find_last_of("/\\");
  std::string_view last = sep == std::string_view::npos ? trimmed : trimmed.substr(sep + 1);
  if (last.empty() || last == "..") {
    return ApiError::TableNotFound(
        std::string(location),
        quarn::TextError::Box(StrFormat("Could not extract table name from URI: '{}'", location)));
  }
  if (!IsValidUtf8(last)) {
    return ApiError::InvalidTableName(std::string(location), "Table name is not valid URL");
  }
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(last);
  return std::string(last.substr(0, dot));
}

std::string ComposeTableId(const NamespacePath& namespace_path, std::string_view name) {
  if (namespace_path.empty()) return std::string(name);
  return StrCat(StrJoin(namespace_path, "$"), "$", name);
}

// --- ListingDatabase -------------------------------------------------------------

Result<std::shared_ptr<ListingDatabase>> ListingDatabase::ConnectWithOptions(
    const ConnectRequest& request) {
  ASSIGN_OR_RETURN(auto split, ParseNewTableConfig(request.options));
  const std::string scheme = database_detail::UrlScheme(request.uri);
  if (scheme.size() < 2) return database_detail::OpenPath(request, split.first);
  return database_detail::OpenUrl(request, split.first, std::move(split.second), scheme);
}

Result<std::string> ListingDatabase::TableUri(std::string_view name) const {
  TRY(ValidateTableName(name));
  std::string location = fields_.uri;
  if (!location.ends_with('/') && !location.ends_with('\\')) {
    location.push_back('/');
  }
  StrAppend(&location, name, ".", database_detail::kTableExtension);
  if (fields_.query_string.has_value()) StrAppend(&location, "?", *fields_.query_string);
  return location;
}

ReadConsistency ListingDatabase::read_consistency() const {
  if (!fields_.read_consistency_interval.has_value()) return {};
  if (fields_.read_consistency_interval->count() == 0) {
    return {ReadConsistencyMode::kStrong, std::nullopt};
  }
  return {ReadConsistencyMode::kEventual, fields_.read_consistency_interval};
}

Result<std::vector<std::string>> ListingDatabase::ListNamespaces(
    const std::optional<NamespacePath>& parent) const {
  if (parent.has_value() && !parent->empty()) {
    return ApiError::NotSupported(std::string(database_detail::kNamespaceOpsMessage));
  }
  return std::vector<std::string>{};
}
Status ListingDatabase::CreateNamespace(const NamespacePath&) const {
  return ApiError::NotSupported(std::string(database_detail::kNamespaceOpsMessage));
}
Status ListingDatabase::DropNamespace(const NamespacePath&) const {
  return ApiError::NotSupported(std::string(database_detail::kNamespaceOpsMessage));
}
Status ListingDatabase::DescribeNamespace(const NamespacePath&) const {
  return ApiError::NotSupported(std::string(database_detail::kNamespaceOpsMessage));
}

Result<std::vector<std::string>> ListingDatabase::SortedNames() const {
  Result<std::vector<std::string>> entries =
      fields_.object_store->read_dir(fields_.base_path.str());
  if (!entries.ok()) return ApiError::Quarn(entries.status());
  std::vector<std::string> names;
  for (std::string& name : TableNamesFromEntries(*entries)) {
    if (IsValidUtf8(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<std::string>> ListingDatabase::TableNames(
    const TableNamesRequest& request) const {
  if (!request.namespace_path.empty()) {
    return ApiError::NotSupported(std::string(database_detail::kRootOnlyMessage));
  }
  ASSIGN_OR_RETURN(std::vector<std::string> names, SortedNames());
  if (request.start_after.has_value()) {
    auto first = std::upper_bound(names.begin(), names.end(), *request.start_after);
    names.erase(names.begin(), first);
  }
  if (request.limit.has_value() && names.size() > *request.limit) names.resize(*request.limit);
  return names;
}

Result<ListTablesResponse> ListingDatabase::ListTables(const ListTablesRequest& request) const {
  if (request.namespace_path.has_value() && !request.namespace_path->empty()) {
    return ApiError::NotSupported(std::string(database_detail::kRootOnlyMessage));
  }
  ASSIGN_OR_RETURN(std::vector<std::string> names, SortedNames());
  if (request.page_token.has_value()) {
    auto first = std::upper_bound(names.begin(), names.end(), *request.page_token);
    names.erase(names.begin(), first);
  }
  ListTablesResponse response;
  if (request.limit.has_value() && *request.limit >= 0 &&
      names.size() > static_cast<size_t>(*request.limit)) {
    names.resize(static_cast<size_t>(*request.limit));
    // The next page starts after the last name of this one; with a limit of 0
    // nothing was returned, so the next page starts at the beginning.
    response.page_token = names.empty() ? request.page_token.value_or("") : names.back();
  }
  response.tables = std::move(names);
  return response;
}

Result<std::shared_ptr<NativeTable>> ListingDatabase::OpenTable(OpenTableRequest request) const {
  ASSIGN_OR_RETURN(std::string location,
                   database_detail::TableLocation(*this, request.name, request.namespace_path,
                                                  request.location));
  std::optional<ReadParams> params = std::move(request.read_params);
  if (!fields_.storage_options.empty()) {
    if (!params.has_value()) params.emplace();
    if (!params->store_options.has_value()) params->store_options.emplace();
    database_detail::InheritStorageOptions(fields_.storage_options, *params->store_options);
  }
  if (!params.has_value()) {
    params.emplace();
    if (request.index_cache_size.has_value()) {
      params->index_cache_size_bytes =
          uint64_t{*request.index_cache_size} * database_detail::kIndexCacheEntryBytes;
    }
  }
  params->session = fields_.session;
  NativeTable::OpenArgs args;
  args.uri = std::move(location);
  args.name = std::move(request.name);
  args.namespace_path = std::move(request.namespace_path);
  args.read_params = std::move(params);
  args.read_consistency_interval = fields_.read_consistency_interval;
  return NativeTable::Open(std::move(args));
}

Result<std::shared_ptr<NativeTable>> ListingDatabase::CreateTable(
    CreateTableRequest request) const {
  ASSIGN_OR_RETURN(std::string location,
                   database_detail::TableLocation(*this, request.name, request.namespace_path,
                                                  request.location));
  if (request.schema == nullptr) {
    return ApiError::InvalidInput("a new table needs a schema");
  }
  ASSIGN_OR_RETURN(NewTableConfig table_level,
                   database_detail::TableLevelNewTableConfig(request.write_params));
  WriteParams params = request.write_params.value_or(WriteParams{});
  if (!fields_.storage_options.empty()) {
    if (!params.store_params.has_value()) params.store_params.emplace();
    database_detail::InheritStorageOptions(fields_.storage_options, *params.store_params);
  }
  const NewTableConfig& database_level = fields_.new_table_config;
  // The storage version replaces the request's in every case, even by none.
  params.data_storage_version = database_level.data_storage_version.has_value()
                                    ? database_level.data_storage_version
                                    : table_level.data_storage_version;
  if (database_level.enable_v2_manifest_paths.has_value()) {
    params.enable_v2_manifest_paths = *database_level.enable_v2_manifest_paths;
  } else if (table_level.enable_v2_manifest_paths.has_value()) {
    params.enable_v2_manifest_paths = *table_level.enable_v2_manifest_paths;
  }
  if (table_level.enable_stable_row_ids.has_value()) {
    params.enable_stable_row_ids = *table_level.enable_stable_row_ids;
  } else if (database_level.enable_stable_row_ids.has_value()) {
    params.enable_stable_row_ids = *database_level.enable_stable_row_ids;
  }
  if (request.mode == CreateTableMode::kOverwrite) params.mode = DatasetWriteMode::kOverwrite;
  params.session = fields_.session;

  arrow::MemoryRecordBatchStream data(request.schema, std::move(request.batches));
  Result<Dataset> written = InsertBatches(location, data, request.schema, params);
  if (written.ok()) {
    return std::make_shared<NativeTable>(request.name, request.namespace_path, location,
                                         fields_.read_consistency_interval, std::move(*written));
  }
  const quarn::Error* engine_error = AsQuarnError(written.status());
  if (engine_error == nullptr || engine_error->kind() != ErrorKind::kDatasetAlreadyExists) {
    return ApiError::Quarn(written.status());
  }
  if (request.mode != CreateTableMode::kExistOk) {
    return ApiError::TableAlreadyExists(request.name);
  }
  OpenTableRequest open;
  open.name = request.name;
  open.namespace_path = request.namespace_path;
  if (request.exist_ok_callback) open = request.exist_ok_callback(std::move(open));
  return OpenTable(std::move(open));
}

Status ListingDatabase::RenameTable(std::string_view, std::string_view,
                                    const NamespacePath& current_namespace,
                                    const NamespacePath& new_namespace) const {
  if (current_namespace.empty() && new_namespace.empty()) {
    return ApiError::NotSupported(std::string(database_detail::kRenameMessage));
  }
  return ApiError::NotSupported(std::string(database_detail::kNamespaceParamMessage));
}

Status ListingDatabase::DropTables(const std::vector<std::string>& names) const {
  for (const std::string& name : names) {
    // A name holding a separator or a control character would lead outside
    // the database directory once it becomes a path: it names no table here.
    const std::string directory = StrCat(name, ".", database_detail::kTableExtension);
    if (!ObjectPath::IsValidSegment(directory)) return ApiError::TableNotFound(name);
    const ObjectPath path = fields_.base_path.Child(directory);
    Status removed = fields_.object_store->remove_dir_all(path.str());
    if (removed.ok()) continue;
    const quarn::Error* engine_error = AsQuarnError(removed);
    if (engine_error != nullptr && engine_error->kind() == ErrorKind::kNotFound) {
      return ApiError::TableNotFound(name, removed);
    }
    return ApiError::Quarn(removed);
  }
  return Status::OK();
}

Status ListingDatabase::DropTable(std::string_view name,
                                  const NamespacePath& namespace_path) const {
  if (!namespace_path.empty()) {
    return ApiError::NotSupported(std::string(database_detail::kNamespaceParamMessage));
  }
  return DropTables({std::string(name)});
}

Status ListingDatabase::DropAllTables(const NamespacePath& namespace_path) const {
  if (!namespace_path.empty()) {
    return ApiError::NotSupported(std::string(database_detail::kNamespaceParamMessage));
  }
  ASSIGN_OR_RETURN(std::vector<std::string> names, TableNames({}));
  return DropTables(names);
}

std::string ListingDatabase::ToString() const {
  return StrFormat("ListingDatabase(uri={}, read_consistency_interval={})", fields_.uri,
                   IntervalText(fields_.read_consistency_interval));
}

std::string ListingDatabase::DebugString() const {
  return StrCat("ListingDatabase { object_store: ", fields_.object_store->DebugString(),
                ", query_string: ",
                fields_.query_string ? QuoteString(*fields_.query_string) : std::string("None"),
                ", uri: ", QuoteString(fields_.uri), ", base_path: ", fields_.base_path.str(),
                ", read_consistency_interval: ", IntervalText(fields_.read_consistency_interval),
                ", new_table_config: ", fields_.new_table_config.DebugString(), " }");
}

// --- Connection ----------------------------------------------------------------------

Connection::Connection(std::shared_ptr<Database> database,
                       std::shared_ptr<EmbeddingRegistry> embedding_registry)
    : database_(std::move(database)),
      embedding_registry_(embedding_registry != nullptr ? std::move(embedding_registry)
                                                        : std::make_shared<MemoryRegistry>()) {}

Result<std::vector<std::string>> Connection::TableNames(const TableNamesRequest& request) const {
  return database_->TableNames(request);
}

Result<Table> Connection::OpenTable(std::string_view name) const {
  OpenTableRequest request;
  request.name = std::string(name);
  return OpenTable(std::move(request));
}

Result<Table> Connection::OpenTable(OpenTableRequest request) const {
  ASSIGN_OR_RETURN(std::shared_ptr<NativeTable> native, database_->OpenTable(std::move(request)));
  return Table(std::move(native), database_, embedding_registry_);
}

Result<Table> Connection::CreateEmptyTable(std::string_view name, arrow::SchemaPtr schema,
                                           std::optional<WriteParams> write_params) const {
  CreateTableRequest request;
  request.name = std::string(name);
  request.schema = std::move(schema);
  request.write_params = std::move(write_params);
  return CreateTable(std::move(request));
}

Result<Table> Connection::CreateTable(CreateTableRequest request) const {
  ASSIGN_OR_RETURN(std::shared_ptr<NativeTable> native, database_->CreateTable(std::move(request)));
  return Table(std::move(native), database_, embedding_registry_);
}

Status Connection::DropTable(std::string_view name) const { return database_->DropTable(name, {}); }

Status Connection::DropAllTables() const { return database_->DropAllTables({}); }

Result<Connection> Connect(const ConnectRequest& request) {
  if (request.uri.size() >= 2 && request.uri.starts_with("db")) {
    return ApiError::Runtime(
        "a location beginning with \"db\" names the hosted database service, which this build "
        "cannot connect to (remote support is not built in)");
  }
  ASSIGN_OR_RETURN(std::shared_ptr<ListingDatabase> database,
                   ListingDatabase::ConnectWithOptions(request));
  return Connection(std::move(database), request.embedding_registry);
}

Result<Connection> Connect(std::string_view uri) {
  ConnectRequest request;
  request.uri = std::string(uri);
  return Connect(request);
}

}  // namespace vantri::quarn::api
