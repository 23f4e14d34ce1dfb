#include "cli/policy.h"

#include "cli/cli_error.h"
#include "cli/duration.h"
#include "cli/file_util.h"
#include "cli/unicode_text.h"
#include "lib/base/strings.h"

namespace vantri::cli {

namespace {

constexpr uint64_t kTaskTtlSeconds = 21600;
constexpr uint64_t kSessionTtlSeconds = 86400;

std::optional<uint64_t> TtlLimit(EvidenceTtl ttl) {
  switch (ttl) {
    case EvidenceTtl::kTask:
      return kTaskTtlSeconds;
    case EvidenceTtl::kSession:
      return kSessionTtlSeconds;
    case EvidenceTtl::kManual:
      return std::nullopt;
  }
  return std::nullopt;
}

bool IsBlank(const std::optional<std::string>& text) { return !text || TrimUnicode(*text).empty(); }

bool IsEmptyEntry(const PolicyStateEntry& e) {
  return e.evidence.actions.empty() && IsBlank(e.evidence.skip_reason);
}

std::optional<uint64_t> ReferenceTime(const PolicyStateEntry& e) {
  return e.updated_at_unix ? e.updated_at_unix : e.created_at_unix;
}

uint64_t Age(uint64_t now, uint64_t reference) { return now > reference ? now - reference : 0; }

std::string ActionName(PolicyAction a) { return std::string(NameOf(a, kPolicyActionNames)); }

std::vector<std::string> ActionNames(const std::vector<PolicyAction>& actions) {
  std::vector<std::string> out;
  for (PolicyAction a : actions) out.push_back(ActionName(a));
  return out;
}

std::vector<std::string> ActionSetToList(const std::set<PolicyAction>& actions) {
  std::vector<std::string> out;
  for (PolicyAction a : actions) out.push_back(ActionName(a));
  return out;
}

bool PathConditionHolds(const PolicyRuleCondition& when, const std::vector<std::string>& paths) {
  if (paths.empty()) return when.paths_any.empty();
  std::vector<const std::string*> remaining;
  for (const auto& p : paths) {
    bool excluded = false;
    for (const auto& pattern : when.exclude_paths) {
      if (PathMatchesPattern(p, pattern)) excluded = true;
    }
    if (!excluded) remaining.push_back(&p);
  }
  if (remaining.empty()) return false;
  if (when.paths_any.empty()) return true;
  for (const std::string* p : remaining) {
    for (const auto& pattern : when.paths_any) {
      if (PathMatchesPattern(*p, pattern)) return true;
    }
  }
  return false;
}

bool Contains(const std::vector<std::string>& list, const std::optional<std::string>& value) {
  if (list.empty()) return true;
  if (!value) return false;
  for (const auto& item : list) {
    if (item == *value) return true;
  }
  return false;
}

CommandOutput StatusReport(const std::string& store_dir, std::string status, std::string message) {
  StatusOutput out;
  out.command = "policy";
  out.status = std::move(status);
  out.message = std::move(message);
  out.path = LossyUtf8(store_dir);
  return out;
}

}  // namespace

bool PathMatchesPattern(std::string_view path, std::string_view pattern) {
  if (pattern == "**") return true;
  if (pattern.size() >= 3 && pattern.substr(pattern.size() - 3) == "/**") {
    std::string_view prefix = pattern.substr(0, pattern.size() - 3);
    if (path == prefix) return true;
    return path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix &&
           path[prefix.size()] == '/';
  }
  return path == pattern;
}

PolicyOutput EvaluatePolicyRules(const PolicyConfig& config, const PolicyContext& context,
                                 const PolicyEvidence* evidence) {
  static const PolicyEvidence kNone;
  const PolicyEvidence& ev = evidence != nullptr ? *evidence : kNone;
  PolicyOutput out;
  std::set<PolicyAction> required;
  std::set<PolicyAction> missing_all;
  PolicyDecision decision = PolicyDecision::kAllow;
  for (const PolicyRule& rule : config.rules) {
    if (rule.trigger != context.trigger) continue;
    if (!Contains(rule.when.host, context.host)) continue;
    if (!Contains(rule.when.task_kinds, context.task_kind)) continue;
    if (!PathConditionHolds(rule.when, context.paths)) continue;
    std::vector<PolicyAction> missing;
    for (PolicyAction a : rule.requires_actions) {
      if (ev.actions.count(a) == 0) missing.push_back(a);
    }
    bool skipped = rule.allow_skip && rule.mode == PolicyMode::kRequiredWithSkipReason &&
                   !IsBlank(ev.skip_reason);
    bool satisfied = missing.empty() || skipped;
    std::string message;
    if (skipped) {
      message = StrFormat("Rule `{}` was satisfied by an explicit skip reason.", rule.id);
    } else if (!missing.empty()) {
      message =
          StrFormat("Rule `{}` is missing: {}.", rule.id, StrJoin(ActionNames(missing), ", "));
    } else {
      message = StrFormat("Rule `{}` is already satisfied.", rule.id);
    }
    required.insert(rule.requires_actions.begin(), rule.requires_actions.end());
    if (!satisfied) {
      missing_all.insert(missing.begin(), missing.end());
      PolicyDecision outcome = rule.mode == PolicyMode::kGuided
                                   ? PolicyDecision::kAllowWithRecommendation
                                   : rule.on_unsatisfied;
      if (outcome > decision) decision = outcome;
    }
    PolicyRuleMatch match;
    match.id = rule.id;
    match.mode = std::string(NameOf(rule.mode, kPolicyModeNames));
    match.satisfied = satisfied;
    match.skipped_via_reason = skipped;
    match.required_actions = ActionNames(rule.requires_actions);
    if (!satisfied) match.missing_actions = ActionNames(missing);
    match.reasons.push_back(message);
    out.reasons.push_back(message);
    out.matched_rules.push_back(std::move(match));
  }
  if (out.matched_rules.empty()) {
    out.reasons.push_back("No policy rules matched this workflow context.");
  }
  out.required_actions = ActionSetToList(required);
  out.missing_actions = ActionSetToList(missing_all);
  out.decision = std::string(NameOf(decision, kPolicyDecisionNames));
  out.scope_strategy = std::string(NameOf(config.scope_strategy, kScopeStrategyNames));
  return out;
}

Result<CommandOutput> RunPolicyCheck(const std::string& store_dir, const PolicyCheckArgs& args,
                                     std::string_view action, uint64_t now) {
  ASSIGN_OR_RETURN(PolicyConfig config, LoadPolicyConfig(store_dir));
  PolicyContext context{args.trigger, args.workflow_key, args.host, args.task_kind, args.path};
  ASSIGN_OR_RETURN(PolicyState state, LoadPolicyState(store_dir));
  const PolicyEvidence* evidence = nullptr;
  std::optional<std::string> expiry;
  if (args.workflow_key) {
    auto it = state.find(*args.workflow_key);
    if (it != state.end()) {
      const PolicyStateEntry& entry = it->second;
      EvidenceTtl ttl = entry.evidence_ttl.value_or(config.evidence_ttl);
      auto limit = TtlLimit(ttl);
      auto reference = ReferenceTime(entry);
      if (limit && reference && Age(now, *reference) >= *limit) {
        expiry = StrFormat(
            "Stored policy evidence expired under `{}` TTL and was ignored for this decision.",
            NameOf(ttl, kEvidenceTtlNames));
      } else {
        evidence = &entry.evidence;
      }
    }
  }
  PolicyOutput out = EvaluatePolicyRules(config, context, evidence);
  if (config.rules.empty()) {
    out.reasons.insert(out.reasons.begin(),
                       "No `policy.toml` file was found or it did not contain any rules; "
                       "defaulting to allow.");
  }
  if (expiry) out.reasons.insert(out.reasons.begin(), *expiry);
  out.action = std::string(action);
  out.trigger = std::string(NameOf(args.trigger, kPolicyTriggerNames));
  out.workflow_key = args.workflow_key;
  return CommandOutput(std::move(out));
}

Result<CommandOutput> RunPolicyRecord(const std::string& store_dir, const PolicyRecordArgs& args,
                                      uint64_t now) {
  TRY(CreateDirectories(store_dir));
  ASSIGN_OR_RETURN(PolicyConfig config, LoadPolicyConfig(store_dir));
  ASSIGN_OR_RETURN(PolicyState state, LoadPolicyState(store_dir));
  PolicyStateEntry& entry = state[args.workflow_key];
  if (!entry.evidence_ttl) entry.evidence_ttl = config.evidence_ttl;
  if (args.action == PolicyAction::kSkipReason) {
    if (IsBlank(args.reason)) {
      return PolicyStateParseError("policy record --action skip_reason requires --reason");
    }
    entry.evidence.skip_reason = *args.reason;
  }
  entry.evidence.actions.insert(args.action);
  if (!entry.created_at_unix) entry.created_at_unix = now;
  entry.updated_at_unix = now;
  TRY(SavePolicyState(store_dir, state));
  return StatusReport(
      store_dir, "recorded",
      StrFormat("Recorded `{}` for workflow `{}`", ActionName(args.action), args.workflow_key));
}

Result<CommandOutput> RunPolicyClear(const std::string& store_dir, const PolicyClearArgs& args,
                                     uint64_t now) {
  TRY(CreateDirectories(store_dir));
  ASSIGN_OR_RETURN(PolicyState state, LoadPolicyState(store_dir));
  auto it = state.find(args.workflow_key);
  if (it == state.end()) {
    return StatusReport(
        store_dir, "unchanged",
        StrFormat("No policy evidence exists for workflow `{}`", args.workflow_key));
  }
  std::string message;
  if (!args.action) {
    state.erase(it);
    message = StrFormat("Cleared all policy evidence for workflow `{}`", args.workflow_key);
  } else {
    PolicyStateEntry& entry = it->second;
    std::string name = ActionName(*args.action);
    bool removed = entry.evidence.actions.erase(*args.action) > 0;
    if (*args.action == PolicyAction::kSkipReason && entry.evidence.skip_reason) {
      entry.evidence.skip_reason.reset();
      removed = true;
    }
    if (!removed) {
      return StatusReport(
          store_dir, "unchanged",
          StrFormat("No `{}` evidence was present for workflow `{}`", name, args.workflow_key));
    }
    if (IsEmptyEntry(entry)) {
      state.erase(it);
      message =
          StrFormat("Cleared `{}` and removed now-empty workflow `{}`", name, args.workflow_key);
    } else {
      if (!entry.created_at_unix) entry.created_at_unix = now;
      entry.updated_at_unix = now;
      message = StrFormat("Cleared `{}` for workflow `{}`", name, args.workflow_key);
    }
  }
  TRY(SavePolicyState(store_dir, state));
  return StatusReport(store_dir, "cleared", std::move(message));
}

Result<CommandOutput> RunPolicyCleanup(const std::string& store_dir, const PolicyCleanupArgs& args,
                                       uint64_t now) {
  ASSIGN_OR_RETURN(PolicyConfig config, LoadPolicyConfig(store_dir));
  std::optional<HumanDuration> older_than;
  if (args.older_than) {
    auto parsed = ParseHumanDuration(*args.older_than);
    if (!parsed.ok()) return PolicyStateParseError(parsed.status().message());
    older_than = *parsed;
  }
  ASSIGN_OR_RETURN(PolicyState state, LoadPolicyState(store_dir));
  size_t before = state.size();
  for (auto it = state.begin(); it != state.end();) {
    const PolicyStateEntry& entry = it->second;
    EvidenceTtl ttl = entry.evidence_ttl.value_or(config.evidence_ttl);
    bool remove = false;
    if (IsEmptyEntry(entry)) {
      remove = true;
    } else if (args.ttl && *args.ttl != ttl) {
      remove = false;
    } else if (ttl == EvidenceTtl::kManual) {
      remove = false;
    } else if (auto reference = ReferenceTime(entry)) {
      uint64_t threshold = older_than ? older_than->seconds : *TtlLimit(ttl);
      remove = Age(now, *reference) >= threshold;
    }
    it = remove ? state.erase(it) : std::next(it);
  }
  size_t count = before - state.size();
  if (!args.dry_run) {
    TRY(CreateDirectories(store_dir));
    TRY(SavePolicyState(store_dir, state));
  }
  std::string description;
  std::string ttl_name = args.ttl ? std::string(NameOf(*args.ttl, kEvidenceTtlNames)) : "";
  std::string age = older_than ? FormatHumanDuration(*older_than) : "";
  if (!args.ttl && !older_than) {
    description = "using stored TTL semantics and default age thresholds";
  } else if (!args.ttl) {
    description = StrFormat("using stored TTL semantics and `{}` age threshold", age);
  } else if (!older_than) {
    description = StrFormat("for stored `{}` entries using their default age threshold", ttl_name);
  } else {
    description = StrFormat("for stored `{}` entries and `{}` age threshold", ttl_name, age);
  }
  return StatusReport(store_dir, args.dry_run ? "dry_run" : "cleaned",
                      StrFormat("Removed {} workflow evidence entries {}", count, description));
}

}  // namespace vantri::cli
