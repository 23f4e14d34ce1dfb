#include "cli/command_line.h"

#include <functional>
#include <map>
#include <memory>
#include <variant>

#include "cli/core_rules.h"
#include "cli/unicode_text.h"
#include "lib/base/strings.h"

namespace vantri::cli {

// ---------------------------------------------------------------------------
// Value parsers.

namespace {

Status Reject(std::string message, SourceLocation location = SourceLocation::Current()) {
  return Status::Make(BaseCode::kInvalidArgument, std::move(message), location);
}

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

template <typename E, size_t N>
Result<E> ParsePolicyEnum(std::string_view raw, const std::array<std::string_view, N>& names,
                          std::string_view what) {
  std::string_view trimmed = TrimUnicode(raw);
  if (auto v = FromName<E>(trimmed, names)) return *v;
  return Reject(StrFormat("unsupported {} `{}`", what, trimmed));
}

}  // namespace

Result<std::string> ParseProfileName(std::string_view raw) {
  std::string_view t = TrimUnicode(raw);
  if (t.empty()) return Reject("provider profile name cannot be empty");
  for (char c : t) {
    if (!IsAsciiAlpha(c) && !IsAsciiDigit(c) && c != '.' && c != '_' && c != '-') {
      return Reject(
          "provider profile name may only contain ASCII letters, digits, `.`, `_`, and `-`");
    }
  }
  return std::string(t);
}

Result<std::string> ParseEnvVarName(std::string_view raw) {
  std::string_view t = TrimUnicode(raw);
  if (t.empty()) return Reject("environment variable name cannot be empty");
  if (!IsAsciiAlpha(t[0]) && t[0] != '_') {
    return Reject("environment variable name must start with a letter or `_`");
  }
  for (char c : t.substr(1)) {
    if (!IsAsciiAlpha(c) && !IsAsciiDigit(c) && c != '_') {
      return Reject("environment variable name may only contain ASCII letters, digits, and `_`");
    }
  }
  return std::string(t);
}

Result<std::string> ParseNonEmptyText(std::string_view raw) {
  std::string_view t = TrimUnicode(raw);
  if (t.empty()) return Reject("value cannot be empty");
  return std::string(t);
}

Result<std::pair<std::string, std::string>> ParseMetadataPair(std::string_view raw) {
  size_t eq = raw.find('=');
  if (eq == std::string_view::npos) return Reject("metadata must use key=value format");
  std::string_view key = TrimUnicode(raw.substr(0, eq));
  std::string_view value = TrimUnicode(raw.substr(eq + 1));
  if (key.empty()) return Reject("metadata key cannot be empty");
  if (value.empty()) return Reject("metadata value cannot be empty");
  return std::make_pair(std::string(key), std::string(value));
}

Result<PolicyTrigger> ParsePolicyTrigger(std::string_view raw) {
  return ParsePolicyEnum<PolicyTrigger>(raw, kPolicyTriggerNames, "policy trigger");
}
Result<PolicyAction> ParsePolicyAction(std::string_view raw) {
  return ParsePolicyEnum<PolicyAction>(raw, kPolicyActionNames, "policy action");
}
Result<EvidenceTtl> ParseEvidenceTtl(std::string_view raw) {
  return ParsePolicyEnum<EvidenceTtl>(raw, kEvidenceTtlNames, "evidence ttl");
}

Result<int64_t> ParseRangedInteger(std::string_view raw, int64_t min, int64_t max) {
  if (raw.empty()) return Reject("cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = raw;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return Reject("invalid digit found in string");
  }
  // Accumulate toward the sign so that the most negative value fits.
  int64_t value = 0;
  for (char c : digits) {
    if (!IsAsciiDigit(c)) return Reject("invalid digit found in string");
    int d = c - '0';
    if (negative) {
      if (value < (INT64_MIN + d) / 10) return Reject("number too small to fit in target type");
      value = value * 10 - d;
    } else {
      if (value > (INT64_MAX - d) / 10) return Reject("number too large to fit in target type");
      value = value * 10 + d;
    }
  }
  if (value < min || value > max) return Reject(StrFormat("{} is not in {}..={}", value, min, max));
  return value;
}

Result<uint64_t> ParseUnsigned64(std::string_view raw) {
  if (raw.empty()) return Reject("cannot parse integer from empty string");
  std::string_view digits = raw;
  if (digits[0] == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return Reject("invalid digit found in string");
  }
  uint64_t value = 0;
  for (char c : digits) {
    if (!IsAsciiDigit(c)) return Reject("invalid digit found in string");
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return Reject("number too large to fit in target type");
    value = value * 10 + d;
  }
  return value;
}

// ---------------------------------------------------------------------------
// The declarative tree.

namespace {

using Pair = std::pair<std::string, std::string>;
using ArgValue = std::variant<std::string, uint64_t, Pair>;
using ValueParser = std::function<Result<ArgValue>(std::string_view)>;

struct OptSpec {
  std::string id;  // the field name; the option is "--" + id with '_' as '-'
  std::string value_name;
  bool flag = false;
  bool required = false;
  bool repeatable = false;
  std::optional<std::string> default_value;
  ValueParser parse;
  std::vector<std::string_view> possible_values;

  std::string LongName() const {
    std::string n = id;
    for (char& c : n) {
      if (c == '_') c = '-';
    }
    return "--" + n;
  }
  std::string Display() const {
    return flag ? LongName() : StrFormat("{} <{}>", LongName(), value_name);
  }
};

struct GroupSpec {
  std::vector<std::string> members;
  bool required = false;
  bool multiple = true;
};

struct CommandSpec {
  std::string name;
  std::vector<OptSpec> options;
  std::vector<CommandSpec> subcommands;
  std::vector<GroupSpec> groups;
  std::vector<Pair> conflicts;     // (a, b): a conflicts with b
  std::vector<Pair> requirements;  // (a, b): a requires b

  const OptSpec* FindOption(std::string_view long_name) const {
    for (const auto& o : options) {
      if (o.LongName() == long_name) return &o;
    }
    return nullptr;
  }
  const OptSpec* FindId(std::string_view id) const {
    for (const auto& o : options) {
      if (o.id == id) return &o;
    }
    return nullptr;
  }
  const CommandSpec* FindSub(std::string_view n) const {
    for (const auto& s : subcommands) {
      if (s.name == n) return &s;
    }
    return nullptr;
  }
};

ValueParser AnyText() {
  return [](std::string_view raw) -> Result<ArgValue> { return ArgValue(std::string(raw)); };
}

template <typename F>
ValueParser TextParser(F f) {
  return [f](std::string_view raw) -> Result<ArgValue> {
    ASSIGN_OR_RETURN(std::string v, f(raw));
    return ArgValue(std::move(v));
  };
}

ValueParser Ranged(int64_t min, int64_t max) {
  return [min, max](std::string_view raw) -> Result<ArgValue> {
    ASSIGN_OR_RETURN(int64_t v, ParseRangedInteger(raw, min, max));
    return ArgValue(static_cast<uint64_t>(v));
  };
}

template <size_t N>
ValueParser Enum(const std::array<std::string_view, N>& names) {
  return [names](std::string_view raw) -> Result<ArgValue> {
    for (size_t i = 0; i < N; ++i) {
      if (names[i] == raw) return ArgValue(static_cast<uint64_t>(i));
    }
    return Reject(StrFormat("[possible values: {}]", StrJoin(names, ", ")));
  };
}

template <typename E, typename F>
ValueParser EnumBy(F f) {
  return [f](std::string_view raw) -> Result<ArgValue> {
    ASSIGN_OR_RETURN(E v, f(raw));
    return ArgValue(static_cast<uint64_t>(v));
  };
}

OptSpec Opt(std::string id, ValueParser parse) {
  OptSpec o;
  o.value_name = AsciiToUpper(id);
  o.id = std::move(id);
  o.parse = std::move(parse);
  return o;
}
OptSpec Required(OptSpec o) {
  o.required = true;
  return o;
}
OptSpec Repeatable(OptSpec o) {
  o.repeatable = true;
  return o;
}
OptSpec Default(OptSpec o, std::string value) {
  o.default_value = std::move(value);
  return o;
}
OptSpec Named(OptSpec o, std::string value_name) {
  o.value_name = std::move(value_name);
  return o;
}
OptSpec Flag(std::string id) {
  OptSpec o;
  o.id = std::move(id);
  o.flag = true;
  return o;
}
template <size_t N>
OptSpec EnumOpt(std::string id, const std::array<std::string_view, N>& names) {
  OptSpec o = Opt(std::move(id), Enum(names));
  o.possible_values.assign(names.begin(), names.end());
  return o;
}

OptSpec LimitOpt(std::string default_value) {
  return Default(Opt("limit", Ranged(1, 1000)), std::move(default_value));
}
OptSpec ScopeOpt() { return Opt("scope", TextParser(ParseScopeId)); }
OptSpec ProviderOpt() { return Opt("provider", TextParser(ParseProfileName)); }

CommandSpec Cmd(std::string name, std::vector<OptSpec> options) {
  CommandSpec c;
  c.name = std::move(name);
  c.options = std::move(options);
  return c;
}

std::vector<OptSpec> GlobalOptions() {
  return {Named(Default(Opt("store", AnyText()), ".vantri"), "PATH"), Flag("json")};
}

CommandSpec BuildTree() {
  CommandSpec top;
  top.name = "";
  auto& subs = top.subcommands;
  subs.push_back(Cmd("init", {}));
  subs.push_back(Cmd("ui", {LimitOpt("200")}));
  subs.push_back(
      Cmd("remember",
          {Required(Opt("id", TextParser(ParseMemoryId))), Required(ScopeOpt()),
           Required(EnumOpt("kind", kMemoryKindNames)), Required(Opt("title", AnyText())),
           Required(Opt("summary", AnyText())), Required(Opt("detail", AnyText())),
           Default(Opt("importance", Ranged(0, 100)), "50"),
           Default(Opt("confidence", Ranged(0, 100)), "100"),
           Repeatable(Opt("tag", TextParser(ParseTagName))),
           Repeatable(Opt("entity", TextParser(ParseEntityName))), Opt("pin_reason", AnyText()),
           Repeatable(Opt("metadata",
                          [](std::string_view raw) -> Result<ArgValue> {
                            ASSIGN_OR_RETURN(Pair p, ParseMetadataPair(raw));
                            return ArgValue(std::move(p));
                          })),
           Opt("source_session_id", TextParser(ParseSessionId)),
           Opt("source_tool", TextParser(ParseToolName)),
           Opt("source_ref", TextParser(ParseSourceRef))}));
  subs.push_back(Cmd(
      "recall",
      {Opt("text", AnyText()), ScopeOpt(),
       Default(EnumOpt("disclosure_depth", kDisclosureDepthCliNames), "summary-then-pinned"),
       Default(EnumOpt("mode", kRetrievalModeNames), "lexical"), ProviderOpt(), LimitOpt("10")}));
  subs.push_back(Cmd("search", {Required(Opt("text", AnyText())), ScopeOpt(),
                                Default(EnumOpt("mode", kRetrievalModeNames), "lexical"),
                                ProviderOpt(), LimitOpt("10")}));
  subs.push_back(Cmd("show", {Required(Opt("id", TextParser(ParseMemoryId)))}));
  subs.push_back(Cmd("pins", {ScopeOpt(), LimitOpt("20")}));
  subs.push_back(Cmd("history", {ScopeOpt(), LimitOpt("20")}));
  subs.push_back(Cmd("checkpoint", {Required(Opt("name", TextParser(ParseCheckpointName))),
                                    Opt("description", AnyText())}));
  subs.push_back(Cmd("versions", {LimitOpt("20")}));
  {
    CommandSpec restore =
        Cmd("restore", {Opt("checkpoint", TextParser(ParseCheckpointName)),
                        Opt("version", [](std::string_view raw) -> Result<ArgValue> {
                          ASSIGN_OR_RETURN(uint64_t v, ParseUnsigned64(raw));
                          return ArgValue(v);
                        })});
    restore.groups.push_back(GroupSpec{{"checkpoint", "version"}, true, false});
    subs.push_back(std::move(restore));
  }
  subs.push_back(
      Cmd("optimize", {Flag("prune"), Default(Opt("older_than_days", Ranged(0, 3650)), "30")}));
  {
    CommandSpec providers = Cmd("providers", {});
    auto name = [] { return Required(Opt("name", TextParser(ParseProfileName))); };
    providers.subcommands.push_back(Cmd("list", {}));
    providers.subcommands.push_back(Cmd("show", {name()}));
    providers.subcommands.push_back(Cmd("validate", {name()}));
    providers.subcommands.push_back(
        Cmd("set-cloud", {name(), Required(Opt("model", TextParser(ParseNonEmptyText))),
                          Required(Opt("base_url", TextParser(ParseNonEmptyText))),
                          Required(Opt("api_key_env", TextParser(ParseEnvVarName)))}));
    providers.subcommands.push_back(
        Cmd("set-local", {name(), Required(Opt("model", TextParser(ParseNonEmptyText))),
                          Required(Opt("endpoint", TextParser(ParseNonEmptyText))),
                          Opt("auth_token_env", TextParser(ParseEnvVarName))}));
    providers.subcommands.push_back(Cmd("remove", {name()}));
    subs.push_back(std::move(providers));
  }
  {
    CommandSpec vectors = Cmd("vectors", {});
    vectors.subcommands.push_back(Cmd("show", {ProviderOpt()}));
    CommandSpec enable =
        Cmd("enable", {ProviderOpt(), Opt("model", AnyText()),
                       Opt("dimensions", Ranged(1, 4294967295LL)), Flag("auto_embed_on_write")});
    enable.groups.push_back(GroupSpec{{"provider", "model"}, true, false});
    enable.conflicts = {{"provider", "model"}, {"provider", "dimensions"}};
    enable.requirements = {{"model", "dimensions"}, {"dimensions", "model"}};
    vectors.subcommands.push_back(std::move(enable));
    vectors.subcommands.push_back(Cmd("backfill", {Flag("apply"), ProviderOpt()}));
    subs.push_back(std::move(vectors));
  }
  subs.push_back(Cmd("stats", {ScopeOpt()}));
  subs.push_back(Cmd("export", {Required(Named(Opt("destination", AnyText()), "PATH"))}));
  subs.push_back(Cmd("import", {Required(Named(Opt("source", AnyText()), "PATH"))}));
  {
    CommandSpec policy = Cmd("policy", {});
    auto check_opts = [] {
      return std::vector<OptSpec>{
          Required(Opt("trigger", EnumBy<PolicyTrigger>(ParsePolicyTrigger))),
          Opt("workflow_key", AnyText()),
          Opt("host", AnyText()),
          Opt("task_kind", AnyText()),
          ScopeOpt(),
          Repeatable(Opt("path", AnyText()))};
    };
    policy.subcommands.push_back(Cmd("check", check_opts()));
    policy.subcommands.push_back(Cmd("explain", check_opts()));
    policy.subcommands.push_back(
        Cmd("record", {Required(Opt("workflow_key", AnyText())),
                       Required(Opt("action", EnumBy<PolicyAction>(ParsePolicyAction))),
                       Opt("reason", AnyText())}));
    policy.subcommands.push_back(
        Cmd("clear", {Required(Opt("workflow_key", AnyText())),
                      Opt("action", EnumBy<PolicyAction>(ParsePolicyAction))}));
    policy.subcommands.push_back(
        Cmd("cleanup", {Opt("ttl", EnumBy<EvidenceTtl>(ParseEvidenceTtl)),
                        Opt("older_than", TextParser(ParseNonEmptyText)), Flag("dry_run")}));
    subs.push_back(std::move(policy));
  }
  return top;
}

const CommandSpec& Tree() {
  static const CommandSpec tree = BuildTree();
  return tree;
}
const std::vector<OptSpec>& Globals() {
  static const std::vector<OptSpec> globals = GlobalOptions();
  return globals;
}

// ---------------------------------------------------------------------------
// Help and usage.

constexpr std::string_view kProgram = "vantri";
constexpr std::string_view kAbout = "Human-first CLI for Vantri";
constexpr std::string_view kVersion = "0.4.0";

std::string PathText(const std::vector<const CommandSpec*>& path) {
  std::string out(kProgram);
  for (const CommandSpec* c : path) {
    if (!c->name.empty()) StrAppend(&out, " ", c->name);
  }
  return out;
}

std::string UsageLine(const std::vector<const CommandSpec*>& path) {
  const CommandSpec& cmd = *path.back();
  std::string out = StrCat("Usage: ", PathText(path), " [OPTIONS]");
  for (const auto& o : cmd.options) {
    if (o.required) StrAppend(&out, " ", o.Display());
  }
  for (const auto& g : cmd.groups) {
    if (!g.required) continue;
    std::vector<std::string> parts;
    for (const auto& m : g.members) parts.push_back(cmd.FindId(m)->Display());
    StrAppend(&out, " <", StrJoin(parts, "|"), ">");
  }
  if (!cmd.subcommands.empty()) out.append(" <COMMAND>");
  return out;
}

std::string HelpText(const std::vector<const CommandSpec*>& path) {
  const CommandSpec& cmd = *path.back();
  bool top = path.size() == 1;
  std::string out;
  if (top) StrAppend(&out, kAbout, "\n\n");
  StrAppend(&out, UsageLine(path), "\n");
  if (!cmd.subcommands.empty()) {
    out.append("\nCommands:\n");
    for (const auto& s : cmd.subcommands) StrAppend(&out, "  ", s.name, "\n");
  }
  out.append("\nOptions:\n");
  std::vector<std::pair<std::string, std::string>> rows;
  auto add = [&](const OptSpec& o) {
    std::string note;
    if (o.default_value) note = StrFormat("[default: {}]", *o.default_value);
    if (!o.possible_values.empty()) {
      if (!note.empty()) note.push_back(' ');
      StrAppend(&note, "[possible values: ", StrJoin(o.possible_values, ", "), "]");
    }
    rows.emplace_back(StrCat("      ", o.Display()), note);
  };
  for (const auto& o : cmd.options) add(o);
  for (const auto& o : Globals()) add(o);
  rows.emplace_back("  -h, --help", "Print help");
  if (top) rows.emplace_back("  -V, --version", "Print version");
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  for (const auto& r : rows) {
    out.append(r.first);
    if (!r.second.empty()) {
      out.append(width - r.first.size() + 2, ' ');
      out.append(r.second);
    }
    out.push_back('\n');
  }
  return out;
}

// ---------------------------------------------------------------------------
// Parsing.

struct Matches {
  std::map<std::string, std::vector<ArgValue>> values;
  std::map<std::string, int> occurrences;  // given on the command line
  std::string sub_name;
  std::unique_ptr<Matches> sub;
};

struct ParseError {
  std::string message;
};

ParseOutcome ErrorOutcome(const std::vector<const CommandSpec*>& path, std::string_view message) {
  ParseOutcome o;
  o.exit_status = 2;
  o.err = StrCat("error: ", message, "\n\n", UsageLine(path),
                 "\n\nFor more information, try '--help'.\n");
  return o;
}

bool HasValue(const Matches& m, const std::string& id) { return m.occurrences.count(id) > 0; }

// Checks the relations of one command level; empty when they hold.
std::optional<std::string> CheckRelations(const CommandSpec& cmd, const Matches& m) {
  for (const auto& [a, b] : cmd.conflicts) {
    if (HasValue(m, a) && HasValue(m, b)) {
      return StrFormat("the argument '{}' cannot be used with '{}'", cmd.FindId(a)->Display(),
                       cmd.FindId(b)->Display());
    }
  }
  for (const auto& g : cmd.groups) {
    if (g.multiple) continue;
    const std::string* first = nullptr;
    for (const auto& id : g.members) {
      if (!HasValue(m, id)) continue;
      if (first != nullptr) {
        return StrFormat("the argument '{}' cannot be used with '{}'",
                         cmd.FindId(*first)->Display(), cmd.FindId(id)->Display());
      }
      first = &id;
    }
  }
  std::vector<std::string> missing;
  for (const auto& o : cmd.options) {
    if (o.required && !HasValue(m, o.id)) missing.push_back(o.Display());
  }
  for (const auto& g : cmd.groups) {
    if (!g.required) continue;
    bool any = false;
    std::vector<std::string> parts;
    for (const auto& id : g.members) {
      any = any || HasValue(m, id);
      parts.push_back(cmd.FindId(id)->Display());
    }
    if (!any) missing.push_back(StrCat("<", StrJoin(parts, "|"), ">"));
  }
  for (const auto& [a, b] : cmd.requirements) {
    if (HasValue(m, a) && !HasValue(m, b)) missing.push_back(cmd.FindId(b)->Display());
  }
  if (!missing.empty()) {
    std::string msg = "the following required arguments were not provided:";
    for (const auto& s : missing) StrAppend(&msg, "\n  ", s);
    return msg;
  }
  return std::nullopt;
}

Status FillDefaults(const std::vector<OptSpec>& options, Matches* m) {
  for (const auto& o : options) {
    if (o.flag || !o.default_value || m->values.count(o.id) > 0) continue;
    ASSIGN_OR_RETURN(ArgValue v, o.parse(*o.default_value));
    m->values[o.id].push_back(std::move(v));
  }
  return Status::OK();
}

// ---------------------------------------------------------------------------
// Conversion of a parse result into the command value.

Status Missing(std::string_view id) {
  return Reject(StrFormat("the following required argument was not provided: {}", id));
}

class Taker {
 public:
  explicit Taker(Matches* m) : m_(m) {}

  Result<std::string> Text(const std::string& id) {
    ASSIGN_OR_RETURN(ArgValue v, Single(id));
    return std::get<std::string>(std::move(v));
  }
  std::optional<std::string> OptText(const std::string& id) {
    auto r = Single(id);
    if (!r.ok()) return std::nullopt;
    return std::get<std::string>(std::move(r).value());
  }
  Result<uint64_t> Number(const std::string& id) {
    ASSIGN_OR_RETURN(ArgValue v, Single(id));
    return std::get<uint64_t>(v);
  }
  std::optional<uint64_t> OptNumber(const std::string& id) {
    auto r = Single(id);
    if (!r.ok()) return std::nullopt;
    return std::get<uint64_t>(r.value());
  }
  std::vector<std::string> Texts(const std::string& id) {
    std::vector<std::string> out;
    for (auto& v : Many(id)) out.push_back(std::get<std::string>(std::move(v)));
    return out;
  }
  std::vector<Pair> Pairs(const std::string& id) {
    std::vector<Pair> out;
    for (auto& v : Many(id)) out.push_back(std::get<Pair>(std::move(v)));
    return out;
  }
  bool FlagSet(const std::string& id) { return m_->occurrences.count(id) > 0; }

 private:
  Result<ArgValue> Single(const std::string& id) {
    auto it = m_->values.find(id);
    if (it == m_->values.end() || it->second.empty()) return Missing(id);
    ArgValue v = std::move(it->second.front());
    m_->values.erase(it);
    return v;
  }
  std::vector<ArgValue> Many(const std::string& id) {
    auto it = m_->values.find(id);
    if (it == m_->values.end()) return {};
    std::vector<ArgValue> out = std::move(it->second);
    m_->values.erase(it);
    return out;
  }
  Matches* m_;
};

Status UnknownSub(std::string_view name) {
  return Reject(StrFormat("the subcommand '{}' wasn't recognized", name));
}
Status NoSub() { return Reject("a subcommand is required but one was not provided"); }

Result<PolicyCheckArgs> ToPolicyCheck(Taker& t) {
  PolicyCheckArgs a;
  ASSIGN_OR_RETURN(uint64_t trigger, t.Number("trigger"));
  a.trigger = static_cast<PolicyTrigger>(trigger);
  a.workflow_key = t.OptText("workflow_key");
  a.host = t.OptText("host");
  a.task_kind = t.OptText("task_kind");
  a.scope = t.OptText("scope");
  a.path = t.Texts("path");
  return a;
}

Result<ProvidersCommand> ToProviders(Matches& m) {
  if (!m.sub) return NoSub();
  Taker t(m.sub.get());
  const std::string& n = m.sub_name;
  if (n == "list") return ProvidersCommand(ProvidersList{});
  if (n == "show" || n == "validate") {
    ASSIGN_OR_RETURN(std::string name, t.Text("name"));
    if (n == "show") return ProvidersCommand(ProvidersShow{{std::move(name)}});
    return ProvidersCommand(ProvidersValidate{{std::move(name)}});
  }
  if (n == "set-cloud") {
    ProviderSetCloudArgs a;
    ASSIGN_OR_RETURN(a.name, t.Text("name"));
    ASSIGN_OR_RETURN(a.model, t.Text("model"));
    ASSIGN_OR_RETURN(a.base_url, t.Text("base_url"));
    ASSIGN_OR_RETURN(a.api_key_env, t.Text("api_key_env"));
    return ProvidersCommand(std::move(a));
  }
  if (n == "set-local") {
    ProviderSetLocalArgs a;
    ASSIGN_OR_RETURN(a.name, t.Text("name"));
    ASSIGN_OR_RETURN(a.model, t.Text("model"));
    ASSIGN_OR_RETURN(a.endpoint, t.Text("endpoint"));
    a.auth_token_env = t.OptText("auth_token_env");
    return ProvidersCommand(std::move(a));
  }
  if (n == "remove") {
    ProviderRemoveArgs a;
    ASSIGN_OR_RETURN(a.name, t.Text("name"));
    return ProvidersCommand(std::move(a));
  }
  return UnknownSub(n);
}

Result<VectorsCommand> ToVectors(Matches& m) {
  if (!m.sub) return NoSub();
  Taker t(m.sub.get());
  const std::string& n = m.sub_name;
  if (n == "show") return VectorsCommand(VectorRuntimeArgs{t.OptText("provider")});
  if (n == "enable") {
    VectorEnableArgs a;
    a.provider = t.OptText("provider");
    a.model = t.OptText("model");
    if (auto d = t.OptNumber("dimensions")) a.dimensions = static_cast<uint32_t>(*d);
    a.auto_embed_on_write = t.FlagSet("auto_embed_on_write");
    return VectorsCommand(std::move(a));
  }
  if (n == "backfill") {
    VectorBackfillArgs a;
    a.apply = t.FlagSet("apply");
    a.provider = t.OptText("provider");
    return VectorsCommand(std::move(a));
  }
  return UnknownSub(n);
}

Result<PolicyCommand> ToPolicy(Matches& m) {
  if (!m.sub) return NoSub();
  Taker t(m.sub.get());
  const std::string& n = m.sub_name;
  if (n == "check" || n == "explain") {
    ASSIGN_OR_RETURN(PolicyCheckArgs a, ToPolicyCheck(t));
    if (n == "check") return PolicyCommand(PolicyCheck{std::move(a)});
    return PolicyCommand(PolicyExplain{std::move(a)});
  }
  if (n == "record") {
    PolicyRecordArgs a;
    ASSIGN_OR_RETURN(a.workflow_key, t.Text("workflow_key"));
    ASSIGN_OR_RETURN(uint64_t action, t.Number("action"));
    a.action = static_cast<PolicyAction>(action);
    a.reason = t.OptText("reason");
    return PolicyCommand(std::move(a));
  }
  if (n == "clear") {
    PolicyClearArgs a;
    ASSIGN_OR_RETURN(a.workflow_key, t.Text("workflow_key"));
    if (auto action = t.OptNumber("action")) a.action = static_cast<PolicyAction>(*action);
    return PolicyCommand(std::move(a));
  }
  if (n == "cleanup") {
    PolicyCleanupArgs a;
    if (auto ttl = t.OptNumber("ttl")) a.ttl = static_cast<EvidenceTtl>(*ttl);
    a.older_than = t.OptText("older_than");
    a.dry_run = t.FlagSet("dry_run");
    return PolicyCommand(std::move(a));
  }
  return UnknownSub(n);
}

Result<Commands> CommandsFromMatches(Matches& top) {
  if (!top.sub) return NoSub();
  Matches& m = *top.sub;
  Taker t(&m);
  const std::string& n = top.sub_name;
  if (n == "init") return Commands(InitArgs{});
  if (n == "ui") {
    ASSIGN_OR_RETURN(uint64_t limit, t.Number("limit"));
    return Commands(UiArgs{static_cast<uint16_t>(limit)});
  }
  if (n == "remember") {
    RememberArgs a;
    ASSIGN_OR_RETURN(a.id, t.Text("id"));
    ASSIGN_OR_RETURN(a.scope, t.Text("scope"));
    ASSIGN_OR_RETURN(uint64_t kind, t.Number("kind"));
    a.kind = static_cast<MemoryKind>(kind);
    ASSIGN_OR_RETURN(a.title, t.Text("title"));
    ASSIGN_OR_RETURN(a.summary, t.Text("summary"));
    ASSIGN_OR_RETURN(a.detail, t.Text("detail"));
    ASSIGN_OR_RETURN(uint64_t importance, t.Number("importance"));
    ASSIGN_OR_RETURN(uint64_t confidence, t.Number("confidence"));
    a.importance = static_cast<uint8_t>(importance);
    a.confidence = static_cast<uint8_t>(confidence);
    a.tag = t.Texts("tag");
    a.entity = t.Texts("entity");
    a.pin_reason = t.OptText("pin_reason");
    a.metadata = t.Pairs("metadata");
    a.source_session_id = t.OptText("source_session_id");
    a.source_tool = t.OptText("source_tool");
    a.source_ref = t.OptText("source_ref");
    return Commands(std::move(a));
  }
  if (n == "recall") {
    RecallArgs a;
    a.text = t.OptText("text");
    a.scope = t.OptText("scope");
    ASSIGN_OR_RETURN(uint64_t depth, t.Number("disclosure_depth"));
    ASSIGN_OR_RETURN(uint64_t mode, t.Number("mode"));
    a.disclosure_depth = static_cast<DisclosureDepth>(depth);
    a.mode = static_cast<RetrievalMode>(mode);
    a.provider = t.OptText("provider");
    ASSIGN_OR_RETURN(uint64_t limit, t.Number("limit"));
    a.limit = static_cast<uint16_t>(limit);
    return Commands(std::move(a));
  }
  if (n == "search") {
    SearchArgs a;
    ASSIGN_OR_RETURN(a.text, t.Text("text"));
    a.scope = t.OptText("scope");
    ASSIGN_OR_RETURN(uint64_t mode, t.Number("mode"));
    a.mode = static_cast<RetrievalMode>(mode);
    a.provider = t.OptText("provider");
    ASSIGN_OR_RETURN(uint64_t limit, t.Number("limit"));
    a.limit = static_cast<uint16_t>(limit);
    return Commands(std::move(a));
  }
  if (n == "show") {
    ShowArgs a;
    ASSIGN_OR_RETURN(a.id, t.Text("id"));
    return Commands(std::move(a));
  }
  if (n == "pins" || n == "history") {
    std::optional<std::string> scope = t.OptText("scope");
    ASSIGN_OR_RETURN(uint64_t limit, t.Number("limit"));
    if (n == "pins") return Commands(PinsArgs{std::move(scope), static_cast<uint16_t>(limit)});
    return Commands(HistoryArgs{std::move(scope), static_cast<uint16_t>(limit)});
  }
  if (n == "checkpoint") {
    CheckpointArgs a;
    ASSIGN_OR_RETURN(a.name, t.Text("name"));
    a.description = t.OptText("description");
    return Commands(std::move(a));
  }
  if (n == "versions") {
    ASSIGN_OR_RETURN(uint64_t limit, t.Number("limit"));
    return Commands(VersionsArgs{static_cast<uint16_t>(limit)});
  }
  if (n == "restore") {
    RestoreArgs a;
    a.checkpoint = t.OptText("checkpoint");
    a.version = t.OptNumber("version");
    return Commands(std::move(a));
  }
  if (n == "optimize") {
    OptimizeArgs a;
    ASSIGN_OR_RETURN(uint64_t days, t.Number("older_than_days"));
    a.older_than_days = static_cast<uint16_t>(days);
    a.prune = t.FlagSet("prune");
    return Commands(std::move(a));
  }
  if (n == "providers") {
    ASSIGN_OR_RETURN(ProvidersCommand c, ToProviders(m));
    return Commands(ProvidersArgs{std::move(c)});
  }
  if (n == "vectors") {
    ASSIGN_OR_RETURN(VectorsCommand c, ToVectors(m));
    return Commands(VectorsArgs{std::move(c)});
  }
  if (n == "stats") return Commands(StatsArgs{t.OptText("scope")});
  if (n == "export") {
    ExportArgs a;
    ASSIGN_OR_RETURN(a.destination, t.Text("destination"));
    return Commands(std::move(a));
  }
  if (n == "import") {
    ImportArgs a;
    ASSIGN_OR_RETURN(a.source, t.Text("source"));
    return Commands(std::move(a));
  }
  if (n == "policy") {
    ASSIGN_OR_RETURN(PolicyCommand c, ToPolicy(m));
    return Commands(PolicyArgs{std::move(c)});
  }
  return UnknownSub(n);
}

}  // namespace

ParseOutcome ParseCommandLine(const std::vector<std::string>& args) {
  const CommandSpec& tree = Tree();
  std::vector<const CommandSpec*> path{&tree};
  Matches top;
  std::vector<Matches*> levels{&top};

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& tok = args[i];
    const CommandSpec& cmd = *path.back();
    if (tok == "--help" || tok == "-h") {
      ParseOutcome o;
      o.out = HelpText(path);
      return o;
    }
    if (path.size() == 1 && (tok == "--version" || tok == "-V")) {
      ParseOutcome o;
      o.out = StrCat("vantri-cli ", kVersion, "\n");
      return o;
    }
    if (tok.size() > 2 && tok.compare(0, 2, "--") == 0) {
      size_t eq = tok.find('=');
      std::string name = tok.substr(0, eq);
      std::optional<std::string> inline_value;
      if (eq != std::string::npos) inline_value = tok.substr(eq + 1);
      const OptSpec* opt = cmd.FindOption(name);
      Matches* target = levels.back();
      if (opt == nullptr) {
        for (const auto& g : Globals()) {
          if (g.LongName() == name) opt = &g;
        }
        target = &top;
      }
      if (opt == nullptr) {
        return ErrorOutcome(path, StrFormat("unexpected argument '{}' found", tok));
      }
      if (!opt->repeatable && target->occurrences.count(opt->id) > 0) {
        return ErrorOutcome(
            path, StrFormat("the argument '{}' cannot be used multiple times", opt->Display()));
      }
      if (opt->flag) {
        if (inline_value) {
          return ErrorOutcome(
              path, StrFormat("unexpected value '{}' for '{}' found; no more were expected",
                              LossyUtf8(*inline_value), opt->LongName()));
        }
        target->occurrences[opt->id]++;
        continue;
      }
      std::string value;
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < args.size() &&
                 (args[i + 1].empty() || args[i + 1][0] != '-' || args[i + 1] == "-")) {
        value = args[++i];
      } else {
        return ErrorOutcome(
            path, StrFormat("a value is required for '{}' but none was supplied", opt->Display()));
      }
      if (!IsValidUtf8(value)) {
        return ErrorOutcome(
            path, StrFormat("invalid UTF-8 was detected in the value of '{}'", opt->Display()));
      }
      auto parsed = opt->parse(value);
      if (!parsed.ok()) {
        return ErrorOutcome(path, StrFormat("invalid value '{}' for '{}': {}", value,
                                            opt->Display(), parsed.status().message()));
      }
      target->occurrences[opt->id]++;
      target->values[opt->id].push_back(std::move(parsed).value());
      continue;
    }
    if (tok.size() > 1 && tok[0] == '-') {
      return ErrorOutcome(path, StrFormat("unexpected argument '{}' found", LossyUtf8(tok)));
    }
    const CommandSpec* sub = cmd.FindSub(tok);
    if (sub == nullptr) {
      if (cmd.subcommands.empty()) {
        return ErrorOutcome(path, StrFormat("unexpected argument '{}' found", LossyUtf8(tok)));
      }
      return ErrorOutcome(path, StrFormat("unrecognized subcommand '{}'", LossyUtf8(tok)));
    }
    Matches* parent = levels.back();
    parent->sub_name = sub->name;
    parent->sub = std::make_unique<Matches>();
    levels.push_back(parent->sub.get());
    path.push_back(sub);
  }

  // A command group given without its subcommand shows its help.
  if (!path.back()->subcommands.empty()) {
    ParseOutcome o;
    o.exit_status = 2;
    o.err = HelpText(path);
    return o;
  }
  for (size_t level = 0; level < path.size(); ++level) {
    std::vector<const CommandSpec*> prefix(path.begin(), path.begin() + level + 1);
    if (auto msg = CheckRelations(*path[level], *levels[level])) {
      return ErrorOutcome(prefix, *msg);
    }
    Status st = FillDefaults(path[level]->options, levels[level]);
    if (!st.ok()) return ErrorOutcome(prefix, st.message());
  }
  Status st = FillDefaults(Globals(), &top);
  if (!st.ok()) return ErrorOutcome(path, st.message());

  ParseOutcome out;
  Cli cli;
  Taker globals(&top);
  auto store = globals.Text("store");
  if (!store.ok()) return ErrorOutcome(path, store.status().message());
  cli.store = std::move(store).value();
  cli.json = globals.FlagSet("json");
  auto commands = CommandsFromMatches(top);
  if (!commands.ok()) return ErrorOutcome(path, commands.status().message());
  cli.command = std::move(commands).value();
  out.cli = std::move(cli);
  return out;
}

}  // namespace vantri::cli
