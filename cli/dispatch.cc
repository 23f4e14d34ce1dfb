#include "cli/dispatch.h"

#include <cstdlib>

#include "cli/cli_error.h"
#include "cli/command_line.h"
#include "cli/core_rules.h"
#include "cli/embedding_client.h"
#include "cli/memory_record_builder.h"
#include "cli/policy.h"
#include "cli/provider_config.h"
#include "cli/unicode_text.h"
#include "lib/base/strings.h"

namespace vantri::cli {

namespace {

constexpr uint16_t kMinLimit = 1;
constexpr uint16_t kMaxLimit = 1000;

// The store-opening rule: a path that does not exist or is not a directory is
// `store_not_initialized`; anything else the backend reports is wrapped.
Result<std::unique_ptr<Store>> OpenExisting(StoreBackend& backend, const std::string& path,
                                            std::shared_ptr<const EmbeddingProvider> provider) {
  auto store = backend.OpenStore(path, false, std::move(provider));
  if (store.ok()) return store;
  if (store.status().Is(StoreErrorCode::kInvalidStorePath)) return StoreNotInitialized(path);
  return WrapBackend(store.status());
}

Status CheckLimit(uint16_t limit) {
  if (limit < kMinLimit || limit > kMaxLimit) {
    return WrapCore(FieldOutOfRange("limit", kMinLimit, kMaxLimit, limit));
  }
  return Status::OK();
}

std::string_view CommandForm(bool recall, RetrievalMode mode) {
  switch (mode) {
    case RetrievalMode::kLexical:
      return recall ? "vantri recall" : "vantri search";
    case RetrievalMode::kSemantic:
      return recall ? "vantri recall --mode semantic" : "vantri search --mode semantic";
    case RetrievalMode::kHybrid:
      return recall ? "vantri recall --mode hybrid" : "vantri search --mode hybrid";
  }
  return "vantri recall";
}

// ---------------------------------------------------------------------------
// Provider attachment.

enum class Compatibility {
  kStoreNotInitialized,
  kVectorsDisabled,
  kMissingModel,
  kMissingDimensions,
  kMatched,
  kModelMismatch,
  kDimensionMismatch
};
constexpr std::string_view kCompatibilityNames[] = {
    "store_not_initialized", "vectors_disabled",  "missing_model", "missing_dimensions", "matched",
    "model_mismatch",        "dimension_mismatch"};

struct StoreCompatibility {
  Compatibility state = Compatibility::kStoreNotInitialized;
  std::string store_model;
  uint32_t store_dimensions = 0;
  std::string provider_model;
  uint32_t provider_dimensions = 0;

  std::string_view Name() const { return kCompatibilityNames[static_cast<int>(state)]; }
  std::string Detail() const {
    switch (state) {
      case Compatibility::kStoreNotInitialized:
        return "store has not been initialized yet";
      case Compatibility::kVectorsDisabled:
        return "store vectors are not enabled yet";
      case Compatibility::kMissingModel:
        return "store vectors are enabled but embedding_model is not configured";
      case Compatibility::kMissingDimensions:
        return "store vectors are enabled but embedding_dimensions is not configured";
      case Compatibility::kMatched:
        return StrFormat("store model={} dimensions={} match the provider", store_model,
                         store_dimensions);
      case Compatibility::kModelMismatch:
        return StrFormat("store expects model `{}` but provider resolved model `{}`", store_model,
                         provider_model);
      case Compatibility::kDimensionMismatch:
        return StrFormat("store model `{}` expects {} dimensions but provider resolved {}",
                         store_model, store_dimensions, provider_dimensions);
    }
    return "";
  }
};

Result<StoreCompatibility> CheckStoreCompatibility(StoreBackend& backend, const std::string& path,
                                                   const ProviderRuntime& runtime) {
  StoreCompatibility c;
  auto store = backend.OpenStore(path, false, nullptr);
  if (!store.ok()) {
    if (store.status().Is(StoreErrorCode::kInvalidStorePath)) return c;
    return WrapBackend(store.status());
  }
  ASSIGN_OR_RETURN_WITH(VectorStatus status, (*store)->GetVectorStatus(), WrapBackend);
  if (!status.vectors_enabled) {
    c.state = Compatibility::kVectorsDisabled;
  } else if (!status.embedding_model) {
    c.state = Compatibility::kMissingModel;
  } else if (!status.embedding_dimensions) {
    c.state = Compatibility::kMissingDimensions;
  } else if (*status.embedding_model != runtime.model) {
    c.state = Compatibility::kModelMismatch;
    c.store_model = *status.embedding_model;
    c.provider_model = runtime.model;
  } else if (*status.embedding_dimensions == runtime.dimensions) {
    c.state = Compatibility::kMatched;
    c.store_model = *status.embedding_model;
    c.store_dimensions = *status.embedding_dimensions;
  } else {
    c.state = Compatibility::kDimensionMismatch;
    c.store_model = *status.embedding_model;
    c.store_dimensions = *status.embedding_dimensions;
    c.provider_dimensions = runtime.dimensions;
  }
  return c;
}

Status RequireStoreCompatibility(StoreBackend& backend, const std::string& path,
                                 std::string_view profile, const ProviderRuntime& runtime,
                                 std::string_view command_form) {
  ASSIGN_OR_RETURN(StoreCompatibility c, CheckStoreCompatibility(backend, path, runtime));
  if (c.state == Compatibility::kMatched) return Status::OK();
  if (c.state == Compatibility::kStoreNotInitialized) return StoreNotInitialized(path);
  return ProviderStoreIncompatible(profile, c.Detail(), command_form);
}

// Resolves, checks and opens with the provider attached (commands that embed).
Result<std::unique_ptr<Store>> OpenWithProvider(StoreBackend& backend, const std::string& path,
                                                const std::string& profile,
                                                std::string_view command_form) {
  ASSIGN_OR_RETURN(ProviderRuntime runtime, ResolveEmbeddingProvider(profile));
  TRY(RequireStoreCompatibility(backend, path, profile, runtime, command_form));
  return OpenExisting(backend, path, runtime.embedder);
}

// ---------------------------------------------------------------------------
// Store commands.

Result<CommandOutput> RunInit(StoreBackend& backend, const std::string& path) {
  ASSIGN_OR_RETURN_WITH(std::unique_ptr<Store> store, backend.OpenStore(path, true, nullptr),
                        WrapBackend);
  StatusOutput out;
  out.command = "init";
  out.status = "ok";
  out.message = "Initialized Vantri store";
  out.path = LossyUtf8(path);
  out.schema_version = store->schema_version();
  return CommandOutput(std::move(out));
}

Result<CommandOutput> RunRemember(StoreBackend& backend, const std::string& path,
                                  const RememberArgs& a) {
  ASSIGN_OR_RETURN(std::unique_ptr<Store> store, OpenExisting(backend, path, nullptr));
  std::map<std::string, std::string> metadata;
  for (const auto& [k, v] : a.metadata) metadata[k] = v;
  MemoryRecordBuilder builder(a.id, a.scope, a.kind);
  TRY_WITH(builder.SetTitle(a.title), WrapCore);
  TRY_WITH(builder.SetSummary(a.summary), WrapCore);
  TRY_WITH(builder.SetDetail(a.detail), WrapCore);
  TRY_WITH(builder.SetImportance(a.importance), WrapCore);
  TRY_WITH(builder.SetConfidence(a.confidence), WrapCore);
  for (const auto& t : a.tag) builder.AddTag(t);
  for (const auto& e : a.entity) builder.AddEntity(e);
  if (a.pin_reason) {
    ASSIGN_OR_RETURN_WITH(std::string reason, CheckPinReason(*a.pin_reason), WrapCore);
    builder.WithPinReason(std::move(reason));
  }
  if (a.source_session_id) builder.WithSourceSessionId(*a.source_session_id);
  if (a.source_tool) builder.WithSourceTool(*a.source_tool);
  if (a.source_ref) builder.WithSourceRef(*a.source_ref);
  builder.WithMetadata(std::move(metadata));
  ASSIGN_OR_RETURN_WITH(MemoryRecord record, std::move(builder).Build(), WrapCore);
  ASSIGN_OR_RETURN_WITH(MemoryRecord stored, store->RememberMemory(std::move(record)), WrapBackend);
  return BuildMemoryView("remember", "stored memory", stored);
}

Result<std::unique_ptr<Store>> OpenForRetrieval(StoreBackend& backend, const std::string& path,
                                                const std::optional<std::string>& provider,
                                                bool recall, RetrievalMode mode) {
  if (provider) return OpenWithProvider(backend, path, *provider, CommandForm(recall, mode));
  return OpenExisting(backend, path, nullptr);
}

Result<CommandOutput> RunRecall(StoreBackend& backend, const std::string& path,
                                const RecallArgs& a) {
  ASSIGN_OR_RETURN(std::unique_ptr<Store> store,
                   OpenForRetrieval(backend, path, a.provider, true, a.mode));
  TRY(CheckLimit(a.limit));
  RecallQuery query;
  query.limit = a.limit;
  query.depth = a.disclosure_depth;
  query.mode = a.mode;
  query.scope = a.scope;
  if (a.text) {
    ASSIGN_OR_RETURN_WITH(query.text, RequireText("recall_text", *a.text), WrapCore);
  }
  if (!query.scope && !query.text) return WrapCore(MissingRequiredField("scope_or_text"));
  ASSIGN_OR_RETURN_WITH(RecallResult result, store->LayeredRecall(query), WrapBackend);
  return BuildRecallOutput(a.scope, a.text, a.mode, a.provider, result);
}

Result<CommandOutput> RunSearch(StoreBackend& backend, const std::string& path,
                                const SearchArgs& a) {
  ASSIGN_OR_RETURN(std::unique_ptr<Store> store,
                   OpenForRetrieval(backend, path, a.provider, false, a.mode));
  TRY(CheckLimit(a.limit));
  SearchQuery query;
  ASSIGN_OR_RETURN_WITH(query.text, RequireText("search_text", a.text), WrapCore);
  query.scope = a.scope;
  query.limit = a.limit;
  query.mode = a.mode;
  ASSIGN_OR_RETURN_WITH(std::vector<SearchHit> hits, store->SearchMemories(query), WrapBackend);
  return BuildSearchOutput(a.scope, a.text, a.mode, a.provider, BuildSearchSummaries(hits));
}

Result<CommandOutput> RunShow(StoreBackend& backend, const std::string& path, const ShowArgs& a) {
  ASSIGN_OR_RETURN(std::unique_ptr<Store> store, OpenExisting(backend, path, nullptr));
  ASSIGN_OR_RETURN_WITH(std::optional<MemoryRecord> record, store->GetMemory(a.id), WrapBackend);
  if (!record) return MemoryNotFound(a.id);
  return BuildMemoryView("show", "displayed memory", *record);
}

Result<CommandOutput> RunPins(StoreBackend& backend, const std::string& path, const PinsArgs& a) {
  ASSIGN_OR_RETURN(std::unique_ptr<Store> store, OpenExisting(backend, path, nullptr));
  TRY(CheckLimit(a.limit));
  ASSIGN_OR_RETURN_WITH(std::vector<MemoryRecord> records,
                        store->ListPinnedMemories(a.scope, a.limit), WrapBackend);
  return BuildPinsOutput(a.scope, records);
}

Result<CommandOutput> RunVersions(StoreBackend& backend, const std::string& path, uint16_t limit,
                                  std::string command) {
  ASSIGN_OR_RETURN(std::unique_ptr<Store> store, OpenExisting(backend, path, nullptr));
  TRY(CheckLimit(limit));
  ASSIGN_OR_RETURN_WITH(std::vector<VersionRecord> versions,
                        store->ListVersions(std::nullopt, limit), WrapBackend);
  return BuildVersionListOutput(std::move(command), std::nullopt, versions);
}

Result<CommandOutput> RunCheckpoint(StoreBackend& backend, const std::string& path,
                                    const CheckpointArgs& a) {
  ASSIGN_OR_RETURN(std::unique_ptr<Store> store, OpenExisting(backend, path, nullptr));
  ASSIGN_OR_RETURN_WITH(Checkpoint c, store->CreateCheckpoint(a.name, a.description), WrapBackend);
  CheckpointOutput out;
  out.checkpoint = BuildCheckpointView(c);
  return CommandOutput(std::move(out));
}

Result<CommandOutput> RunRestore(StoreBackend& backend, const std::string& path,
                                 const RestoreArgs& a) {
  ASSIGN_OR_RETURN(std::unique_ptr<Store> store, OpenExisting(backend, path, nullptr));
  RestoreRequest request;
  request.checkpoint = a.checkpoint;
  request.version = a.version.value_or(0);
  ASSIGN_OR_RETURN_WITH(RestoreReport report, store->RestoreStore(request), WrapBackend);
  RestoreOutput out;
  out.target.kind = report.target_is_checkpoint ? "checkpoint" : "version";
  out.target.name = report.target_name;
  out.target.version = report.target_version;
  out.previous_version = report.previous_version;
  out.restored_version = report.restored_version;
  out.current_version = report.current_version;
  if (report.pre_restore_checkpoint) {
    out.pre_restore_checkpoint = BuildCheckpointView(*report.pre_restore_checkpoint);
  }
  return CommandOutput(std::move(out));
}

Result<CommandOutput> RunOptimize(StoreBackend& backend, const std::string& path,
                                  const OptimizeArgs& a) {
  ASSIGN_OR_RETURN(std::unique_ptr<Store> store, OpenExisting(backend, path, nullptr));
  MaintenancePolicy policy;
  policy.minimum_age_days = a.older_than_days;
  policy.prune_old_versions = a.prune;
  // Pruning keeps the versions checkpoints name instead of failing on them:
  // the store has no command to remove a checkpoint, and this run's own
  // automatic checkpoint would otherwise make `--older-than-days 0` fail.
  policy.error_if_tagged_old_versions = false;
  ASSIGN_OR_RETURN_WITH(OptimizeReport report, store->OptimizeStore(policy, a.prune), WrapBackend);
  OptimizeOutput out;
  out.previous_version = report.previous_version;
  out.current_version = report.current_version;
  out.compacted = report.compacted;
  out.prune_old_versions = a.prune;
  out.pruned_versions = report.pruned_versions;
  out.bytes_removed = report.bytes_removed;
  out.retention = OptimizeRetention{policy.minimum_age_days, policy.delete_unverified,
                                    policy.error_if_tagged_old_versions};
  if (report.pre_optimize_checkpoint) {
    out.pre_optimize_checkpoint = BuildCheckpointView(*report.pre_optimize_checkpoint);
  }
  return CommandOutput(std::move(out));
}

Result<CommandOutput> RunStats(StoreBackend& backend, const std::string& path, const StatsArgs& a) {
  ASSIGN_OR_RETURN(std::unique_ptr<Store> store, OpenExisting(backend, path, nullptr));
  StatsOutput out;
  ASSIGN_OR_RETURN_WITH(out.stats, store->GetStoreStats(a.scope), WrapBackend);
  return CommandOutput(std::move(out));
}

CommandOutput PathStatus(std::string command, std::string status, std::string message,
                         const std::string& path, std::optional<uint64_t> schema = std::nullopt) {
  StatusOutput out;
  out.command = std::move(command);
  out.status = std::move(status);
  out.message = std::move(message);
  out.path = LossyUtf8(path);
  out.schema_version = schema;
  return out;
}

Result<CommandOutput> RunExport(StoreBackend& backend, const std::string& path,
                                const ExportArgs& a) {
  ASSIGN_OR_RETURN(std::unique_ptr<Store> store, OpenExisting(backend, path, nullptr));
  TRY_WITH(store->ExportStore(a.destination, true), WrapBackend);
  return PathStatus("export", "ok", StrFormat("Exported store to {}", LossyUtf8(a.destination)),
                    path);
}

Result<CommandOutput> RunImport(StoreBackend& backend, const std::string& path,
                                const ImportArgs& a) {
  ASSIGN_OR_RETURN(std::unique_ptr<Store> store, OpenExisting(backend, path, nullptr));
  ASSIGN_OR_RETURN_WITH(StagedImport staged, store->StageImport(a.source, std::nullopt),
                        WrapBackend);
  return PathStatus(
      "import", "ok",
      StrFormat("Staged import from {} on branch {} ({} record{}); main store "
                "unchanged",
                LossyUtf8(a.source), staged.branch, staged.records, staged.records == 1 ? "" : "s"),
      path);
}

// ---------------------------------------------------------------------------
// vectors.

std::string OrNone(const std::optional<std::string>& v) { return v ? *v : "<none>"; }

Result<CommandOutput> VectorsShowOutput(Store& store, const std::string& path, std::string status,
                                        std::string_view provider_name,
                                        const ProviderRuntime* runtime,
                                        const StoreCompatibility* compatibility) {
  ASSIGN_OR_RETURN_WITH(VectorStatus s, store.GetVectorStatus(), WrapBackend);
  std::string message;
  if (runtime == nullptr) {
    message = StrFormat("provider={} ", provider_name);
  } else {
    message = StrFormat(
        "provider={} provider_model={} provider_dimensions={} provider_compatibility={} "
        "compatibility_detail={} ",
        provider_name, runtime->model, runtime->dimensions, compatibility->Name(),
        compatibility->Detail());
  }
  uint64_t percent = 0;
  if (s.total_memories > 0) {
    unsigned __int128 product = static_cast<unsigned __int128>(s.embedded_memories) * 100;
    uint64_t saturated = product > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(product);
    percent = std::min<uint64_t>(saturated / s.total_memories, 100);
  }
  StrAppend(
      &message,
      StrFormat("vectors_enabled={} auto_embed_on_write={} model={} dimensions={} "
                "has_provider={} can_embed_on_write={} semantic_retrieval_available={} "
                "persisted_embedding_storage={} indexable_embedding_storage={} "
                "embedded_memories={}/{} embedding_coverage_percent={} "
                "vector_index_available={} vector_index_reason={}",
                s.vectors_enabled, s.auto_embed_on_write, OrNone(s.embedding_model),
                s.embedding_dimensions ? StrCat(*s.embedding_dimensions) : "<none>", s.has_provider,
                s.can_embed_on_write, s.semantic_retrieval_available, s.persisted_embedding_storage,
                s.indexable_embedding_storage, s.embedded_memories, s.total_memories, percent,
                s.vector_index_available, OrNone(s.vector_index_reason)));
  return PathStatus("vectors show", std::move(status), std::move(message), path,
                    store.schema_version());
}

Result<CommandOutput> RunVectors(StoreBackend& backend, const std::string& path,
                                 const VectorsCommand& command) {
  if (const auto* show = std::get_if<VectorRuntimeArgs>(&command)) {
    if (!show->provider) {
      ASSIGN_OR_RETURN(std::unique_ptr<Store> store, OpenExisting(backend, path, nullptr));
      return VectorsShowOutput(*store, path, "ok", "<none>", nullptr, nullptr);
    }
    ASSIGN_OR_RETURN(ProviderRuntime runtime, ResolveEmbeddingProvider(*show->provider));
    ASSIGN_OR_RETURN(StoreCompatibility c, CheckStoreCompatibility(backend, path, runtime));
    if (c.state == Compatibility::kStoreNotInitialized) return StoreNotInitialized(path);
    bool matched = c.state == Compatibility::kMatched;
    ASSIGN_OR_RETURN(std::unique_ptr<Store> store,
                     OpenExisting(backend, path, matched ? runtime.embedder : nullptr));
    return VectorsShowOutput(*store, path, matched ? "ok" : "mismatch", *show->provider, &runtime,
                             &c);
  }
  if (const auto* enable = std::get_if<VectorEnableArgs>(&command)) {
    ASSIGN_OR_RETURN(std::unique_ptr<Store> store, OpenExisting(backend, path, nullptr));
    std::string model;
    uint32_t dimensions = 0;
    if (enable->provider) {
      ASSIGN_OR_RETURN(ProviderRuntime runtime, ResolveEmbeddingProvider(*enable->provider));
      model = runtime.model;
      dimensions = runtime.dimensions;
    } else {
      model = enable->model.value_or("");
      dimensions = enable->dimensions.value_or(0);
    }
    ASSIGN_OR_RETURN_WITH(std::string trimmed, RequireText("embedding_model", model), WrapCore);
    ASSIGN_OR_RETURN_WITH(VectorSettings settings,
                          store->EnableVectors(trimmed, dimensions, enable->auto_embed_on_write),
                          WrapBackend);
    return PathStatus(
        "vectors enable", "ok",
        StrFormat("enabled vectors with provider={} model={} dimensions={} auto_embed_on_write={}",
                  enable->provider.value_or("<manual>"), OrNone(settings.embedding_model),
                  settings.embedding_dimensions.value_or(0), settings.auto_embed_on_write),
        path, store->schema_version());
  }
  const auto& backfill = std::get<VectorBackfillArgs>(command);
  std::unique_ptr<Store> store;
  if (backfill.provider) {
    ASSIGN_OR_RETURN(store, OpenWithProvider(backend, path, *backfill.provider,
                                             "vantri vectors backfill --apply"));
  } else {
    ASSIGN_OR_RETURN(store, OpenExisting(backend, path, nullptr));
  }
  ASSIGN_OR_RETURN_WITH(BackfillReport report, store->BackfillEmbeddings(backfill.apply),
                        WrapBackend);
  return PathStatus("vectors backfill", "ok",
                    StrFormat("provider={} apply={} candidate_memories={} updated_memories={}",
                              backfill.provider.value_or("<none>"), report.applied,
                              report.candidates, report.updated),
                    path, store->schema_version());
}

// ---------------------------------------------------------------------------
// providers.

ProviderProfileView BuildProviderProfileView(const std::string& name,
                                             const ProviderProfile& profile) {
  ProviderProfileView v;
  v.name = name;
  if (const auto* c = std::get_if<CloudProviderProfile>(&profile)) {
    v.kind = "cloud";
    v.model = c->model;
    v.endpoint = c->base_url;
    v.api_key_source = StrCat("env:", c->api_key_env);
  } else {
    const auto& l = std::get<LocalProviderProfile>(profile);
    v.kind = "local";
    v.model = l.model;
    v.endpoint = l.endpoint;
    if (l.auth_token_env) v.auth_token_source = StrCat("env:", *l.auth_token_env);
  }
  return v;
}

Result<CommandOutput> RunProviders(StoreBackend& backend, const std::string& store_path,
                                   const ProvidersCommand& command) {
  ASSIGN_OR_RETURN(LoadedProviderProfiles loaded, LoadProviderProfiles());
  std::string config_path = LossyUtf8(loaded.path);
  if (std::holds_alternative<ProvidersList>(command)) {
    ProviderProfileListOutput out;
    out.config_path = config_path;
    for (const auto& [name, profile] : loaded.profiles) {
      out.profiles.push_back(BuildProviderProfileView(name, profile));
    }
    out.count = out.profiles.size();
    return CommandOutput(std::move(out));
  }
  if (const auto* show = std::get_if<ProvidersShow>(&command)) {
    auto it = loaded.profiles.find(show->args.name);
    if (it == loaded.profiles.end()) return ProviderProfileNotFound(show->args.name);
    ProviderProfileOutput out;
    out.config_path = config_path;
    out.profile = BuildProviderProfileView(it->first, it->second);
    return CommandOutput(std::move(out));
  }
  if (const auto* validate = std::get_if<ProvidersValidate>(&command)) {
    const std::string& name = validate->args.name;
    if (loaded.profiles.count(name) == 0) return ProviderProfileNotFound(name);
    ASSIGN_OR_RETURN(ProviderRuntime runtime, ResolveEmbeddingProvider(name));
    ASSIGN_OR_RETURN(StoreCompatibility c, CheckStoreCompatibility(backend, store_path, runtime));
    bool mismatch =
        c.state == Compatibility::kModelMismatch || c.state == Compatibility::kDimensionMismatch;
    StatusOutput out;
    out.command = "providers validate";
    out.status = mismatch ? "mismatch" : "ok";
    out.message = StrFormat(
        "validated provider profile `{}` with model={} dimensions={} store_compatibility={} "
        "compatibility_detail={}",
        name, runtime.model, runtime.dimensions, c.Name(), c.Detail());
    out.path = config_path;
    return CommandOutput(std::move(out));
  }
  StatusOutput out;
  out.status = "ok";
  out.path = config_path;
  if (const auto* cloud = std::get_if<ProviderSetCloudArgs>(&command)) {
    loaded.profiles[cloud->name] =
        CloudProviderProfile{cloud->model, cloud->base_url, cloud->api_key_env};
    TRY(SaveProviderProfiles(loaded.path, loaded.profiles));
    out.command = "providers set-cloud";
    out.message = StrFormat(
        "saved cloud provider profile `{}` with model={} endpoint={} api_key_source=env:{}",
        cloud->name, cloud->model, cloud->base_url, cloud->api_key_env);
    return CommandOutput(std::move(out));
  }
  if (const auto* local = std::get_if<ProviderSetLocalArgs>(&command)) {
    loaded.profiles[local->name] =
        LocalProviderProfile{local->model, local->endpoint, local->auth_token_env};
    TRY(SaveProviderProfiles(loaded.path, loaded.profiles));
    out.command = "providers set-local";
    out.message = StrFormat(
        "saved local provider profile `{}` with model={} endpoint={} auth_token_source={}",
        local->name, local->model, local->endpoint,
        local->auth_token_env ? StrCat("env:", *local->auth_token_env) : "<none>");
    return CommandOutput(std::move(out));
  }
  const auto& remove = std::get<ProviderRemoveArgs>(command);
  if (loaded.profiles.erase(remove.name) == 0) return ProviderProfileNotFound(remove.name);
  TRY(SaveProviderProfiles(loaded.path, loaded.profiles));
  out.command = "providers remove";
  out.message = StrFormat("removed provider profile `{}`", remove.name);
  return CommandOutput(std::move(out));
}

Result<CommandOutput> RunPolicy(const std::string& path, const PolicyCommand& command) {
  uint64_t now = UnixNowSeconds();
  if (const auto* check = std::get_if<PolicyCheck>(&command)) {
    return RunPolicyCheck(path, check->args, "check", now);
  }
  if (const auto* explain = std::get_if<PolicyExplain>(&command)) {
    return RunPolicyCheck(path, explain->args, "explain", now);
  }
  if (const auto* record = std::get_if<PolicyRecordArgs>(&command)) {
    return RunPolicyRecord(path, *record, now);
  }
  if (const auto* clear = std::get_if<PolicyClearArgs>(&command)) {
    return RunPolicyClear(path, *clear, now);
  }
  return RunPolicyCleanup(path, std::get<PolicyCleanupArgs>(command), now);
}

struct Dispatch {
  StoreBackend& backend;
  const std::string& path;

  Result<CommandOutput> operator()(const InitArgs&) const { return RunInit(backend, path); }
  Result<CommandOutput> operator()(const UiArgs&) const {
    std::fputs("internal error: entered unreachable code: interactive UI is handled separately\n",
               stderr);
    std::abort();
  }
  Result<CommandOutput> operator()(const RememberArgs& a) const {
    return RunRemember(backend, path, a);
  }
  Result<CommandOutput> operator()(const RecallArgs& a) const {
    if (a.mode != RetrievalMode::kLexical && !a.provider) {
      return ProviderRequired(CommandForm(true, a.mode));
    }
    return RunRecall(backend, path, a);
  }
  Result<CommandOutput> operator()(const SearchArgs& a) const {
    if (a.mode != RetrievalMode::kLexical && !a.provider) {
      return ProviderRequired(CommandForm(false, a.mode));
    }
    return RunSearch(backend, path, a);
  }
  Result<CommandOutput> operator()(const ShowArgs& a) const { return RunShow(backend, path, a); }
  Result<CommandOutput> operator()(const PinsArgs& a) const { return RunPins(backend, path, a); }
  Result<CommandOutput> operator()(const HistoryArgs& a) const {
    if (a.scope) return ScopedHistoryNotSupported();
    return RunVersions(backend, path, a.limit, "history");
  }
  Result<CommandOutput> operator()(const CheckpointArgs& a) const {
    return RunCheckpoint(backend, path, a);
  }
  Result<CommandOutput> operator()(const VersionsArgs& a) const {
    return RunVersions(backend, path, a.limit, "versions");
  }
  Result<CommandOutput> operator()(const RestoreArgs& a) const {
    return RunRestore(backend, path, a);
  }
  Result<CommandOutput> operator()(const OptimizeArgs& a) const {
    return RunOptimize(backend, path, a);
  }
  Result<CommandOutput> operator()(const ProvidersArgs& a) const {
    return RunProviders(backend, path, a.command);
  }
  Result<CommandOutput> operator()(const VectorsArgs& a) const {
    if (const auto* b = std::get_if<VectorBackfillArgs>(&a.command)) {
      if (b->apply && !b->provider) return ProviderRequired("vantri vectors backfill --apply");
    }
    return RunVectors(backend, path, a.command);
  }
  Result<CommandOutput> operator()(const StatsArgs& a) const { return RunStats(backend, path, a); }
  Result<CommandOutput> operator()(const ExportArgs& a) const {
    return RunExport(backend, path, a);
  }
  Result<CommandOutput> operator()(const ImportArgs& a) const {
    return RunImport(backend, path, a);
  }
  Result<CommandOutput> operator()(const PolicyArgs& a) const { return RunPolicy(path, a.command); }
};

}  // namespace

Result<CommandOutput> Run(const Commands& command, const std::string& store_path,
                          StoreBackend& backend) {
  return std::visit(Dispatch{backend, store_path}, command);
}

Status RunUi(const std::string& store_path, uint16_t limit, StoreBackend& backend) {
  ASSIGN_OR_RETURN(std::unique_ptr<Store> store, OpenExisting(backend, store_path, nullptr));
  return WrapBackend(NotImplemented("the interactive terminal UI"));
}

int Main(const std::vector<std::string>& args, StoreBackend& backend, std::string* out,
         std::string* err) {
  ParseOutcome parsed = ParseCommandLine(args);
  if (!parsed.cli) {
    *out = std::move(parsed.out);
    *err = std::move(parsed.err);
    return parsed.exit_status;
  }
  const Cli& cli = *parsed.cli;
  if (const auto* ui = std::get_if<UiArgs>(&cli.command)) {
    if (cli.json) {
      *err = RenderError(UiJsonUnsupported(), true);
      return 1;
    }
    Status st = RunUi(cli.store, ui->limit, backend);
    if (st.ok()) return 0;
    *err = RenderError(st, false);
    return 1;
  }
  auto result = Run(cli.command, cli.store, backend);
  if (!result.ok()) {
    *err = RenderError(result.status(), cli.json);
    return 1;
  }
  if (cli.json) {
    *out = RenderOutputJson(*result) + "\n";
  } else {
    *out = RenderOutputText(*result);
  }
  return 0;
}

}  // namespace vantri::cli
