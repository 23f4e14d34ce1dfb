// The parsed command value: one record per subcommand, built once per run from
// the argument parser's result and only read afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cli/types.h"

namespace vantri::cli {

struct InitArgs {};
struct UiArgs {
  uint16_t limit = 200;
};
struct RememberArgs {
  std::string id;
  std::string scope;
  MemoryKind kind = MemoryKind::kObservation;
  std::string title;
  std::string summary;
  std::string detail;
  uint8_t importance = 50;
  uint8_t confidence = 100;
  std::vector<std::string> tag;
  std::vector<std::string> entity;
  std::optional<std::string> pin_reason;
  std::vector<std::pair<std::string, std::string>> metadata;
  std::optional<std::string> source_session_id;
  std::optional<std::string> source_tool;
  std::optional<std::string> source_ref;
};
struct RecallArgs {
  std::optional<std::string> text;
  std::optional<std::string> scope;
  DisclosureDepth disclosure_depth = DisclosureDepth::kSummaryThenPinned;
  RetrievalMode mode = RetrievalMode::kLexical;
  std::optional<std::string> provider;
  uint16_t limit = 10;
};
struct SearchArgs {
  std::string text;
  std::optional<std::string> scope;
  RetrievalMode mode = RetrievalMode::kLexical;
  std::optional<std::string> provider;
  uint16_t limit = 10;
};
struct ShowArgs {
  std::string id;
};
struct PinsArgs {
  std::optional<std::string> scope;
  uint16_t limit = 20;
};
struct HistoryArgs {
  std::optional<std::string> scope;
  uint16_t limit = 20;
};
struct CheckpointArgs {
  std::string name;
  std::optional<std::string> description;
};
struct VersionsArgs {
  uint16_t limit = 20;
};
struct RestoreArgs {
  std::optional<std::string> checkpoint;
  std::optional<uint64_t> version;
};
struct OptimizeArgs {
  uint16_t older_than_days = 30;
  bool prune = false;
};

struct ProviderShowArgs {
  std::string name;
};
struct ProviderSetCloudArgs {
  std::string name;
  std::string model;
  std::string base_url;
  std::string api_key_env;
};
struct ProviderSetLocalArgs {
  std::string name;
  std::string model;
  std::string endpoint;
  std::optional<std::string> auth_token_env;
};
struct ProviderRemoveArgs {
  std::string name;
};
struct ProvidersList {};
struct ProvidersShow {
  ProviderShowArgs args;
};
struct ProvidersValidate {
  ProviderShowArgs args;
};
using ProvidersCommand =
    std::variant<ProvidersList, ProvidersShow, ProvidersValidate, ProviderSetCloudArgs,
                 ProviderSetLocalArgs, ProviderRemoveArgs>;
struct ProvidersArgs {
  ProvidersCommand command;
};

struct VectorRuntimeArgs {
  std::optional<std::string> provider;
};
struct VectorEnableArgs {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<uint32_t> dimensions;
  bool auto_embed_on_write = false;
};
struct VectorBackfillArgs {
  bool apply = false;
  std::optional<std::string> provider;
};
using VectorsCommand = std::variant<VectorRuntimeArgs, VectorEnableArgs, VectorBackfillArgs>;
struct VectorsArgs {
  VectorsCommand command;
};

struct StatsArgs {
  std::optional<std::string> scope;
};
struct ExportArgs {
  std::string destination;
};
struct ImportArgs {
  std::string source;
};

struct PolicyCheckArgs {
  PolicyTrigger trigger = PolicyTrigger::kOnTaskStart;
  std::optional<std::string> workflow_key;
  std::optional<std::string> host;
  std::optional<std::string> task_kind;
  std::optional<std::string> scope;
  std::vector<std::string> path;
};
struct PolicyRecordArgs {
  std::string workflow_key;
  PolicyAction action = PolicyAction::kRecall;
  std::optional<std::string> reason;
};
struct PolicyClearArgs {
  std::string workflow_key;
  std::optional<PolicyAction> action;
};
struct PolicyCleanupArgs {
  std::optional<EvidenceTtl> ttl;
  std::optional<std::string> older_than;
  bool dry_run = false;
};
struct PolicyCheck {
  PolicyCheckArgs args;
};
struct PolicyExplain {
  PolicyCheckArgs args;
};
using PolicyCommand =
    std::variant<PolicyCheck, PolicyExplain, PolicyRecordArgs, PolicyClearArgs, PolicyCleanupArgs>;
struct PolicyArgs {
  PolicyCommand command;
};

// One alternative per top-level subcommand, in declaration order.
using Commands =
    std::variant<InitArgs, UiArgs, RememberArgs, RecallArgs, SearchArgs, ShowArgs, PinsArgs,
                 HistoryArgs, CheckpointArgs, VersionsArgs, RestoreArgs, OptimizeArgs,
                 ProvidersArgs, VectorsArgs, StatsArgs, ExportArgs, ImportArgs, PolicyArgs>;

struct Cli {
  std::string store = ".vantri";
  bool json = false;
  Commands command;
};

}  // namespace vantri::cli
