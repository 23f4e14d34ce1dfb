// The workflow policy: the rules of a store's `policy.toml`, the evidence of its
// `policy-state.json`, their evaluation and the five `policy` commands.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/output.h"
#include "lib/base/status.h"

namespace vantri::cli {

struct PolicyRuleCondition {
  std::vector<std::string> host;
  std::vector<std::string> task_kinds;
  std::vector<std::string> paths_any;
  std::vector<std::string> exclude_paths;
};

struct PolicyRule {
  std::string id;
  PolicyTrigger trigger = PolicyTrigger::kOnTaskStart;
  PolicyMode mode = PolicyMode::kGuided;
  std::vector<PolicyAction> requires_actions;
  bool allow_skip = false;
  PolicyRuleCondition when;
  PolicyDecision on_unsatisfied = PolicyDecision::kAllow;
};

struct PolicyConfig {
  uint16_t version = 1;
  ScopeStrategy scope_strategy = ScopeStrategy::kRepo;
  EvidenceTtl evidence_ttl = EvidenceTtl::kTask;
  std::vector<PolicyRule> rules;
};

struct PolicyEvidence {
  std::set<PolicyAction> actions;
  std::optional<std::string> skip_reason;
};

struct PolicyStateEntry {
  PolicyEvidence evidence;
  std::optional<EvidenceTtl> evidence_ttl;
  std::optional<uint64_t> created_at_unix;
  std::optional<uint64_t> updated_at_unix;
};

// Ordered by the bytes of the workflow keys.
using PolicyState = std::map<std::string, PolicyStateEntry>;

// `policy.toml` of the store directory; the default configuration when absent.
Result<PolicyConfig> LoadPolicyConfig(const std::string& store_dir);
Result<PolicyConfig> ParsePolicyConfig(std::string_view text);

// `policy-state.json` of the store directory; empty when absent.
Result<PolicyState> LoadPolicyState(const std::string& store_dir);
Result<PolicyState> ParsePolicyState(std::string_view text);
std::string RenderPolicyState(const PolicyState& state);
// Rewrites the file atomically; does not create the directory.
Status SavePolicyState(const std::string& store_dir, const PolicyState& state);

// Whole seconds since the epoch, 0 before it.
uint64_t UnixNowSeconds();

struct PolicyContext {
  PolicyTrigger trigger = PolicyTrigger::kOnTaskStart;
  std::optional<std::string> workflow_key;
  std::optional<std::string> host;
  std::optional<std::string> task_kind;
  std::vector<std::string> paths;
};

bool PathMatchesPattern(std::string_view path, std::string_view pattern);

// Pure evaluation of the rules; the output's command, action, trigger and
// workflow key are left for the caller.
PolicyOutput EvaluatePolicyRules(const PolicyConfig& config, const PolicyContext& context,
                                 const PolicyEvidence* evidence);

// The commands. `now` is the one clock reading of the command.
Result<CommandOutput> RunPolicyCheck(const std::string& store_dir, const PolicyCheckArgs& args,
                                     std::string_view action, uint64_t now);
Result<CommandOutput> RunPolicyRecord(const std::string& store_dir, const PolicyRecordArgs& args,
                                      uint64_t now);
Result<CommandOutput> RunPolicyClear(const std::string& store_dir, const PolicyClearArgs& args,
                                     uint64_t now);
Result<CommandOutput> RunPolicyCleanup(const std::string& store_dir, const PolicyCleanupArgs& args,
                                       uint64_t now);

}  // namespace vantri::cli
