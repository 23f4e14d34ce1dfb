#include <chrono>

#include "cli/cli_error.h"
#include "cli/file_util.h"
#include "cli/policy.h"
#include "cli/toml_reader.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"

namespace vantri::cli {

namespace policy_files_detail {

using toml_detail::Document;
using toml_detail::Fault;
using toml_detail::Node;
using toml_detail::NodeType;

using Fields = std::vector<std::pair<std::string, Node>>;

// The fields of a record written as a table (file order) or as an array of its
// values in declaration order.
Result<Fields> RecordFields(const Node& n, const std::vector<std::string>& names,
                            std::string_view struct_name, size_t min_len) {
  if (n.type() == NodeType::kTable) return n.members();
  if (n.type() == NodeType::kArray) {
    auto elems = n.elements();
    if (elems.size() < min_len) {
      return Fault(n, StrFormat("invalid length {}, expected struct {} with {} elements",
                                elems.size(), struct_name, names.size()));
    }
    Fields out;
    for (size_t i = 0; i < elems.size() && i < names.size(); ++i) {
      out.push_back({names[i], elems[i]});
    }
    return out;
  }
  return Fault(n, StrFormat("invalid type: {}, expected struct {}", n.Describe(), struct_name));
}

template <typename E, size_t N>
Result<E> ReadEnum(const Node& n, const std::array<std::string_view, N>& names) {
  std::vector<std::string_view> list(names.begin(), names.end());
  if (n.type() == NodeType::kString) {
    if (auto v = FromName<E>(n.text(), names)) return *v;
    return Fault(n, toml_detail::UnknownVariant(n.text(), list));
  }
  if (n.type() != NodeType::kTable) return Fault(n, "wanted string or table");
  auto members = n.members();
  if (members.empty()) return Fault(n, "wanted exactly 1 element, found 0 elements");
  if (members.size() > 1) return Fault(n, "wanted exactly 1 element, more than 1 element");
  const auto& [key, inner] = members[0];
  auto v = FromName<E>(key, names);
  if (!v) return Fault(n, toml_detail::UnknownVariant(key, list));
  if (inner.type() == NodeType::kTable) {
    if (!inner.members().empty()) return Fault(inner, "expected empty table");
  } else if (inner.type() == NodeType::kArray) {
    if (!inner.elements().empty()) return Fault(inner, "expected empty array");
  } else {
    return Fault(inner, "expected empty table");
  }
  return *v;
}

Result<std::string> ReadTomlString(const Node& n) {
  if (n.type() != NodeType::kString) {
    return Fault(n, StrFormat("invalid type: {}, expected a string", n.Describe()));
  }
  return n.text();
}

Result<std::vector<std::string>> ReadStringList(const Node& n) {
  if (n.type() != NodeType::kArray) {
    return Fault(n, StrFormat("invalid type: {}, expected a sequence", n.Describe()));
  }
  std::vector<std::string> out;
  for (const Node& e : n.elements()) {
    ASSIGN_OR_RETURN(std::string s, ReadTomlString(e));
    out.push_back(std::move(s));
  }
  return out;
}

Result<PolicyRuleCondition> ReadCondition(const Node& n) {
  ASSIGN_OR_RETURN(Fields fields,
                   RecordFields(n, {"host", "task_kinds", "paths_any", "exclude_paths"},
                                "PolicyRuleCondition", 0));
  PolicyRuleCondition c;
  for (const auto& [key, value] : fields) {
    std::vector<std::string>* slot = key == "host"            ? &c.host
                                     : key == "task_kinds"    ? &c.task_kinds
                                     : key == "paths_any"     ? &c.paths_any
                                     : key == "exclude_paths" ? &c.exclude_paths
                                                              : nullptr;
    if (slot != nullptr) {
      ASSIGN_OR_RETURN(*slot, ReadStringList(value));
    }
  }
  return c;
}

Result<PolicyRule> ReadRule(const Node& n) {
  ASSIGN_OR_RETURN(
      Fields fields,
      RecordFields(n, {"id", "trigger", "mode", "requires", "allow_skip", "when", "on_unsatisfied"},
                   "PolicyRule", 7));
  PolicyRule rule;
  bool has_id = false, has_trigger = false, has_mode = false, has_outcome = false;
  for (const auto& [key, value] : fields) {
    if (key == "id") {
      ASSIGN_OR_RETURN(rule.id, ReadTomlString(value));
      has_id = true;
    } else if (key == "trigger") {
      ASSIGN_OR_RETURN(rule.trigger, ReadEnum<PolicyTrigger>(value, kPolicyTriggerNames));
      has_trigger = true;
    } else if (key == "mode") {
      ASSIGN_OR_RETURN(rule.mode, ReadEnum<PolicyMode>(value, kPolicyModeNames));
      has_mode = true;
    } else if (key == "requires") {
      if (value.type() != NodeType::kArray) {
        return Fault(value, StrFormat("invalid type: {}, expected a sequence", value.Describe()));
      }
      for (const Node& e : value.elements()) {
        ASSIGN_OR_RETURN(PolicyAction a, ReadEnum<PolicyAction>(e, kPolicyActionNames));
        rule.requires_actions.push_back(a);
      }
    } else if (key == "allow_skip") {
      if (value.type() != NodeType::kBoolean) {
        return Fault(value, StrFormat("invalid type: {}, expected a boolean", value.Describe()));
      }
      rule.allow_skip = value.boolean();
    } else if (key == "when") {
      ASSIGN_OR_RETURN(rule.when, ReadCondition(value));
    } else if (key == "on_unsatisfied") {
      ASSIGN_OR_RETURN(rule.on_unsatisfied, ReadEnum<PolicyDecision>(value, kPolicyDecisionNames));
      has_outcome = true;
    }
  }
  if (!has_id) return Fault(n, "missing field `id`");
  if (!has_trigger) return Fault(n, "missing field `trigger`");
  if (!has_mode) return Fault(n, "missing field `mode`");
  if (!has_outcome) return Fault(n, "missing field `on_unsatisfied`");
  return rule;
}

Result<PolicyConfig> ReadConfig(std::string_view text) {
  ASSIGN_OR_RETURN(std::unique_ptr<Document> doc, Document::Parse(text));
  PolicyConfig config;
  bool has_version = false;
  for (const auto& [key, value] : doc->root().members()) {
    if (key == "version") {
      if (value.type() != NodeType::kInteger) {
        return Fault(value, StrFormat("invalid type: {}, expected u16", value.Describe()));
      }
      int64_t v = value.integer();
      if (v < 0 || v > 65535) {
        return Fault(value, StrFormat("invalid value: integer `{}`, expected u16", v));
      }
      config.version = static_cast<uint16_t>(v);
      has_version = true;
    } else if (key == "defaults") {
      ASSIGN_OR_RETURN(Fields fields, RecordFields(value, {"scope_strategy", "evidence_ttl"},
                                                   "PolicyDefaults", 0));
      for (const auto& [k, v] : fields) {
        if (k == "scope_strategy") {
          ASSIGN_OR_RETURN(config.scope_strategy, ReadEnum<ScopeStrategy>(v, kScopeStrategyNames));
        } else if (k == "evidence_ttl") {
          ASSIGN_OR_RETURN(config.evidence_ttl, ReadEnum<EvidenceTtl>(v, kEvidenceTtlNames));
        }
      }
    } else if (key == "rules") {
      if (value.type() != NodeType::kArray) {
        return Fault(value, StrFormat("invalid type: {}, expected a sequence", value.Describe()));
      }
      for (const Node& e : value.elements()) {
        ASSIGN_OR_RETURN(PolicyRule rule, ReadRule(e));
        config.rules.push_back(std::move(rule));
      }
    }
  }
  if (!has_version) return toml_detail::FaultAtStart(*doc, "missing field `version`");
  return config;
}

// ---------------------------------------------------------------------------
// policy-state.json.

using json::Type;
using json::Value;

std::string DescribeJson(const Value& v) {
  switch (v.type()) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return StrFormat("boolean `{}`", v.bool_value());
    case Type::kNumber: {
      const std::string& t = v.number_text();
      bool integer = t.find_first_of(".eE") == std::string::npos;
      return StrFormat("{} `{}`", integer ? "integer" : "floating point", t);
    }
    case Type::kString:
      return StrCat("string \"", v.string_value(), "\"");
    case Type::kArray:
      return "sequence";
    case Type::kObject:
      return "map";
  }
  return "value";
}

Status DataFault(const Value& at, std::string message) {
  return json::MakeError(json::JsonCode::kData, std::move(message), at.end());
}

// Any failure inside an entry is reported by the caller as the untagged-enum
// error, so these return a bare error.
Status Mismatch() { return InvalidArgument("mismatch"); }

Result<PolicyAction> ReadActionJson(const Value& v) {
  if (v.type() == Type::kString) {
    if (auto a = FromName<PolicyAction>(v.string_value(), kPolicyActionNames)) return *a;
    return Mismatch();
  }
  if (v.type() == Type::kObject && v.members().size() == 1 && v.members()[0].value.is_null()) {
    if (auto a = FromName<PolicyAction>(v.members()[0].key, kPolicyActionNames)) return *a;
  }
  return Mismatch();
}

Result<std::optional<uint64_t>> ReadTimeJson(const Value& v) {
  if (v.is_null()) return std::optional<uint64_t>();
  auto n = json::AsUInt64(v);
  if (!n) return Mismatch();
  return std::optional<uint64_t>(*n);
}

Result<PolicyEvidence> ReadEvidenceJson(const Value& v) {
  const Value* actions = nullptr;
  const Value* reason = nullptr;
  if (v.type() == Type::kObject) {
    for (const auto& m : v.members()) {
      const Value** slot = m.key == "actions"       ? &actions
                           : m.key == "skip_reason" ? &reason
                                                    : nullptr;
      if (slot == nullptr) continue;
      if (*slot != nullptr) return Mismatch();
      *slot = &m.value;
    }
  } else if (v.type() == Type::kArray) {
    if (v.array().size() > 2) return Mismatch();
    if (!v.array().empty()) actions = &v.array()[0];
    if (v.array().size() > 1) reason = &v.array()[1];
  } else {
    return Mismatch();
  }
  PolicyEvidence e;
  if (actions != nullptr) {
    if (actions->type() != Type::kArray) return Mismatch();
    for (const auto& a : actions->array()) {
      ASSIGN_OR_RETURN(PolicyAction action, ReadActionJson(a));
      e.actions.insert(action);
    }
  }
  if (reason != nullptr && !reason->is_null()) {
    if (reason->type() != Type::kString) return Mismatch();
    e.skip_reason = reason->string_value();
  }
  return e;
}

Result<PolicyStateEntry> ReadEntryJson(const Value& v) {
  const Value* fields[4] = {nullptr, nullptr, nullptr, nullptr};
  static const char* const kNames[4] = {"evidence", "evidence_ttl", "created_at_unix",
                                        "updated_at_unix"};
  if (v.type() == Type::kObject) {
    for (const auto& m : v.members()) {
      for (int i = 0; i < 4; ++i) {
        if (m.key != kNames[i]) continue;
        if (fields[i] != nullptr) return Mismatch();
        fields[i] = &m.value;
      }
    }
  } else if (v.type() == Type::kArray) {
    if (v.array().empty() || v.array().size() > 4) return Mismatch();
    for (size_t i = 0; i < v.array().size(); ++i) fields[i] = &v.array()[i];
  } else {
    return Mismatch();
  }
  if (fields[0] == nullptr) return Mismatch();
  PolicyStateEntry entry;
  ASSIGN_OR_RETURN(entry.evidence, ReadEvidenceJson(*fields[0]));
  if (fields[1] != nullptr && !fields[1]->is_null()) {
    if (fields[1]->type() != Type::kString) return Mismatch();
    auto ttl = FromName<EvidenceTtl>(fields[1]->string_value(), kEvidenceTtlNames);
    if (!ttl) return Mismatch();
    entry.evidence_ttl = *ttl;
  }
  if (fields[2] != nullptr) {
    ASSIGN_OR_RETURN(entry.created_at_unix, ReadTimeJson(*fields[2]));
  }
  if (fields[3] != nullptr) {
    ASSIGN_OR_RETURN(entry.updated_at_unix, ReadTimeJson(*fields[3]));
  }
  return entry;
}

bool HasMember(const Value& v, std::string_view key) {
  for (const auto& m : v.members()) {
    if (m.key == key) return true;
  }
  return false;
}

Result<PolicyStateEntry> ReadWorkflowValue(const Value& v) {
  // An object naming `evidence` is an entry: if it does not fit the entry form
  // it is refused rather than read as bare evidence, in which none of its
  // members would count and the next save would drop what it recorded.
  if (v.type() == Type::kObject && HasMember(v, "evidence")) {
    auto entry = ReadEntryJson(v);
    if (entry.ok()) return entry;
  } else if (v.type() == Type::kObject || v.type() == Type::kArray) {
    auto entry = ReadEntryJson(v);
    if (entry.ok()) return entry;
    auto evidence = ReadEvidenceJson(v);
    if (evidence.ok()) {
      PolicyStateEntry e;
      e.evidence = std::move(evidence).value();
      return e;
    }
  }
  return DataFault(v, "data did not match any variant of untagged enum PolicyStateEntryCompat");
}

Result<PolicyState> ReadState(std::string_view text) {
  ASSIGN_OR_RETURN(Value root, json::Parse(text));
  const Value* workflows = nullptr;
  if (root.type() == Type::kObject) {
    for (const auto& m : root.members()) {
      if (m.key != "workflows") continue;
      if (workflows != nullptr) {
        return json::MakeError(json::JsonCode::kData, "duplicate field `workflows`", m.key_end);
      }
      workflows = &m.value;
    }
  } else if (root.type() == Type::kArray) {
    if (root.array().size() > 1) {
      return DataFault(root,
                       StrFormat("invalid length {}, expected struct PolicyStateFileCompat with 1 "
                                 "element",
                                 root.array().size()));
    }
    if (!root.array().empty()) workflows = &root.array()[0];
  } else {
    return DataFault(root, StrFormat("invalid type: {}, expected struct PolicyStateFileCompat",
                                     DescribeJson(root)));
  }
  PolicyState state;
  if (workflows == nullptr) return state;
  if (workflows->type() != Type::kObject) {
    return DataFault(*workflows,
                     StrFormat("invalid type: {}, expected a map", DescribeJson(*workflows)));
  }
  for (const auto& m : workflows->members()) {
    ASSIGN_OR_RETURN(PolicyStateEntry entry, ReadWorkflowValue(m.value));
    state[m.key] = std::move(entry);
  }
  return state;
}

}  // namespace policy_files_detail

Result<PolicyConfig> ParsePolicyConfig(std::string_view text) {
  auto config = policy_files_detail::ReadConfig(text);
  if (!config.ok()) return PolicyConfigParseError(config.status().message());
  if (config->version != 1) return UnsupportedPolicyConfigVersion(config->version, 1);
  return config;
}

Result<PolicyConfig> LoadPolicyConfig(const std::string& store_dir) {
  ASSIGN_OR_RETURN(std::optional<std::string> text,
                   ReadTextFileIfPresent(JoinPath(store_dir, "policy.toml")));
  if (!text) return PolicyConfig{};
  return ParsePolicyConfig(*text);
}

Result<PolicyState> ParsePolicyState(std::string_view text) {
  auto state = policy_files_detail::ReadState(text);
  if (!state.ok()) return PolicyStateParseError(state.status().error().Display());
  return state;
}

Result<PolicyState> LoadPolicyState(const std::string& store_dir) {
  ASSIGN_OR_RETURN(std::optional<std::string> text,
                   ReadTextFileIfPresent(JoinPath(store_dir, "policy-state.json")));
  if (!text) return PolicyState{};
  return ParsePolicyState(*text);
}

std::string RenderPolicyState(const PolicyState& state) {
  using json::Value;
  Value workflows = Value::Object();
  for (const auto& [key, entry] : state) {
    Value actions = Value::Array();
    for (PolicyAction a : entry.evidence.actions) {
      actions.Push(Value::String(std::string(NameOf(a, kPolicyActionNames))));
    }
    Value evidence = Value::Object();
    evidence.Add("actions", std::move(actions));
    evidence.Add("skip_reason", Value::OptString(entry.evidence.skip_reason));
    Value e = Value::Object();
    e.Add("evidence", std::move(evidence));
    e.Add("evidence_ttl",
          entry.evidence_ttl
              ? Value::String(std::string(NameOf(*entry.evidence_ttl, kEvidenceTtlNames)))
              : Value::Null());
    e.Add("created_at_unix", Value::OptUInt(entry.created_at_unix));
    e.Add("updated_at_unix", Value::OptUInt(entry.updated_at_unix));
    workflows.Add(key, std::move(e));
  }
  Value root = Value::Object();
  root.Add("workflows", std::move(workflows));
  return json::WritePretty(root);
}

Status SavePolicyState(const std::string& store_dir, const PolicyState& state) {
  return WriteFileAtomically(JoinPath(store_dir, "policy-state.json"), RenderPolicyState(state));
}

uint64_t UnixNowSeconds() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

}  // namespace vantri::cli
