// The result of a command: one of twelve output kinds, each a record whose
// member order is its JSON member order, plus the builders that turn stored
// records into output records and the renderers of outputs and errors.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/store_backend.h"
#include "lib/base/status.h"

namespace vantri::cli {

struct StatusOutput {
  std::string command;
  std::string status;
  std::string message;
  std::optional<std::string> path;
  std::optional<uint64_t> schema_version;
};

struct ProviderProfileView {
  std::string name;
  std::string kind;
  std::string model;
  std::string endpoint;
  std::optional<std::string> api_key_source;
  std::optional<std::string> auth_token_source;
};

struct ProviderProfileOutput {
  std::string command = "providers show";
  std::string action = "show";
  std::string config_path;
  ProviderProfileView profile;
};

struct ProviderProfileListOutput {
  std::string command = "providers list";
  uint64_t count = 0;
  std::string config_path;
  std::vector<ProviderProfileView> profiles;
};

struct MemoryView {
  std::string id;
  std::string scope_id;
  std::string kind;
  std::string title;
  std::string summary;
  std::string detail;
  bool pinned = false;
  std::optional<std::string> pin_reason;
  uint8_t importance = 0;
  uint8_t confidence = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> source_session_id;
  std::optional<std::string> source_tool;
  std::optional<std::string> source_ref;
  std::vector<std::string> tags;
  std::vector<std::string> entities;
  std::map<std::string, std::string> metadata;
};

struct MemoryOutput {
  std::string command;
  std::string action;
  MemoryView memory;
};

struct SearchMatch {
  std::string kind;
  bool lexical = false;
  bool semantic = false;
  std::optional<std::string> semantic_score;
};

struct MemorySummary {
  std::string id;
  std::string scope_id;
  std::string kind;
  std::string title;
  std::string summary;
  bool pinned = false;
  std::optional<std::string> pin_reason;
  uint8_t importance = 0;
  uint8_t confidence = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<SearchMatch> search_match;
  std::vector<std::string> tags;
  std::vector<std::string> entities;
};

struct MemoryListOutput {
  std::string command;
  std::optional<std::string> scope;
  std::optional<std::string> query_text;
  std::optional<std::string> retrieval_mode;
  std::optional<std::string> provider;
  uint64_t count = 0;
  std::vector<MemorySummary> memories;
};

struct RecallEntry {
  std::string layer;
  std::vector<std::string> reasons;
  MemorySummary memory;
};

struct RecallOutput {
  std::string command = "recall";
  std::optional<std::string> scope;
  std::optional<std::string> query_text;
  std::string disclosure_depth;
  std::string retrieval_mode;
  std::optional<std::string> provider;
  uint64_t count = 0;
  std::vector<RecallEntry> pinned_context;
  std::vector<RecallEntry> summaries;
  std::vector<RecallEntry> archival;
};

struct PolicyRuleMatch {
  std::string id;
  std::string mode;
  bool satisfied = false;
  bool skipped_via_reason = false;
  std::vector<std::string> required_actions;
  std::vector<std::string> missing_actions;
  std::vector<std::string> reasons;
};

struct PolicyOutput {
  std::string command = "policy";
  std::string action;
  std::string trigger;
  std::optional<std::string> workflow_key;
  std::string decision;
  std::string scope_strategy;
  std::vector<PolicyRuleMatch> matched_rules;
  std::vector<std::string> required_actions;
  std::vector<std::string> missing_actions;
  std::vector<std::string> reasons;
};

struct CheckpointView {
  std::string name;
  uint64_t version = 0;
  std::string created_at;
  std::optional<std::string> description;
};

struct CheckpointOutput {
  std::string command = "checkpoint";
  std::string action = "created checkpoint";
  CheckpointView checkpoint;
};

struct VersionEntry {
  uint64_t version = 0;
  std::string recorded_at;
  std::optional<std::string> checkpoint_name;
  std::optional<uint64_t> checkpoint_version;
  std::optional<std::string> summary;
};

struct VersionListOutput {
  std::string command;
  uint64_t count = 0;
  std::optional<std::string> scope;
  std::vector<VersionEntry> versions;
};

struct RestoreTarget {
  std::string kind;
  std::optional<std::string> name;
  uint64_t version = 0;
};

struct RestoreOutput {
  std::string command = "restore";
  RestoreTarget target;
  uint64_t previous_version = 0;
  uint64_t restored_version = 0;
  uint64_t current_version = 0;
  std::optional<CheckpointView> pre_restore_checkpoint;
};

struct OptimizeRetention {
  uint16_t minimum_age_days = 0;
  bool delete_unverified = false;
  bool error_if_tagged_old_versions = false;
};

struct OptimizeOutput {
  std::string command = "optimize";
  uint64_t previous_version = 0;
  uint64_t current_version = 0;
  bool compacted = false;
  bool prune_old_versions = false;
  uint64_t pruned_versions = 0;
  uint64_t bytes_removed = 0;
  OptimizeRetention retention;
  std::optional<CheckpointView> pre_optimize_checkpoint;
};

struct StatsOutput {
  std::string command = "stats";
  StatsSummary stats;
};

// The kind index is the alternative's index; `kOutputKindNames` names it.
using CommandOutput =
    std::variant<StatusOutput, ProviderProfileOutput, ProviderProfileListOutput, MemoryOutput,
                 MemoryListOutput, RecallOutput, PolicyOutput, CheckpointOutput, VersionListOutput,
                 RestoreOutput, OptimizeOutput, StatsOutput>;
inline constexpr const char* kOutputKindNames[] = {
    "status", "provider_profile", "provider_profile_list", "memory",  "memory_list", "recall",
    "policy", "checkpoint",       "version_list",          "restore", "optimize",    "stats"};

// RFC 3339 UTC text: "YYYY-MM-DDTHH:MM:SSZ", or with nine fraction digits when
// the time has a sub-second part.
std::string FormatTimestamp(Timestamp time);

// The semantic score with exactly three digits after the point.
std::string FormatScore(float score);

CommandOutput BuildMemoryView(std::string command, std::string action, const MemoryRecord& record);
MemorySummary BuildMemorySummary(const MemoryRecord& record);
std::vector<MemorySummary> BuildSearchSummaries(const std::vector<SearchHit>& hits);
std::vector<RecallEntry> BuildRecallEntries(const std::vector<RecallEntryRecord>& entries);
CommandOutput BuildRecallOutput(std::optional<std::string> scope,
                                std::optional<std::string> query_text, RetrievalMode mode,
                                std::optional<std::string> provider, const RecallResult& result);
CommandOutput BuildSearchOutput(std::optional<std::string> scope, std::string query_text,
                                RetrievalMode mode, std::optional<std::string> provider,
                                std::vector<MemorySummary> memories);
CommandOutput BuildPinsOutput(std::optional<std::string> scope,
                              const std::vector<MemoryRecord>& records);
CommandOutput BuildVersionListOutput(std::string command, std::optional<std::string> scope,
                                     const std::vector<VersionRecord>& versions);
CheckpointView BuildCheckpointView(const Checkpoint& checkpoint);

// The JSON envelope {kind, data}, pretty-printed, without a final line feed.
std::string RenderOutputJson(const CommandOutput& output);
// The text form; every line ends in a line feed.
std::string RenderOutputText(const CommandOutput& output);
// "error: {}\n", or the JSON error envelope followed by a line feed.
std::string RenderError(const Status& error, bool json);

}  // namespace vantri::cli
