#include "cli/output.h"

#include <chrono>
#include <cstdio>

#include "cli/cli_error.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"

namespace vantri::cli {

namespace {

constexpr std::string_view kReasonNames[] = {
    "pinned",       "scope_filter",     "text_match",    "semantic_match",    "hybrid_match",
    "summary_kind", "importance_boost", "recency_boost", "archival_expansion"};
constexpr std::string_view kLayerNames[] = {"pinned_context", "summary", "archival"};

std::string TwoDigits(unsigned v) {
  char buf[4];
  std::snprintf(buf, sizeof(buf), "%02u", v % 100);
  return buf;
}

}  // namespace

std::string FormatTimestamp(Timestamp time) {
  using namespace std::chrono;
  // Every value of the nanosecond clock lies within years 1677 to 2262, so the
  // year always has four digits.
  sys_seconds secs = floor<seconds>(time);
  int64_t nanos = (time - secs).count();
  sys_days day = floor<days>(secs);
  year_month_day ymd(day);
  hh_mm_ss<seconds> hms(secs - day);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04d-%s-%sT%s:%s:%s", static_cast<int>(ymd.year()),
                TwoDigits(static_cast<unsigned>(ymd.month())).c_str(),
                TwoDigits(static_cast<unsigned>(ymd.day())).c_str(),
                TwoDigits(static_cast<unsigned>(hms.hours().count())).c_str(),
                TwoDigits(static_cast<unsigned>(hms.minutes().count())).c_str(),
                TwoDigits(static_cast<unsigned>(hms.seconds().count())).c_str());
  std::string out = buf;
  if (nanos != 0) {
    std::snprintf(buf, sizeof(buf), ".%09lld", static_cast<long long>(nanos));
    out.append(buf);
  }
  out.push_back('Z');
  return out;
}

std::string FormatScore(float score) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.3f", static_cast<double>(score));
  return buf;
}

MemorySummary BuildMemorySummary(const MemoryRecord& r) {
  MemorySummary s;
  s.id = r.id;
  s.scope_id = r.scope_id;
  s.kind = std::string(NameOf(r.kind, kMemoryKindNames));
  s.title = r.title;
  s.summary = r.summary;
  s.pinned = r.pin_state.pinned;
  if (r.pin_state.pinned) s.pin_reason = r.pin_state.reason;
  s.importance = r.importance;
  s.confidence = r.confidence;
  s.created_at = FormatTimestamp(r.created_at);
  s.updated_at = FormatTimestamp(r.updated_at);
  s.tags.assign(r.tags.begin(), r.tags.end());
  s.entities.assign(r.entities.begin(), r.entities.end());
  return s;
}

CommandOutput BuildMemoryView(std::string command, std::string action, const MemoryRecord& r) {
  MemoryOutput out;
  out.command = std::move(command);
  out.action = std::move(action);
  MemoryView& v = out.memory;
  v.id = r.id;
  v.scope_id = r.scope_id;
  v.kind = std::string(NameOf(r.kind, kMemoryKindNames));
  v.title = r.title;
  v.summary = r.summary;
  v.detail = r.detail;
  v.pinned = r.pin_state.pinned;
  if (r.pin_state.pinned) v.pin_reason = r.pin_state.reason;
  v.importance = r.importance;
  v.confidence = r.confidence;
  v.created_at = FormatTimestamp(r.created_at);
  v.updated_at = FormatTimestamp(r.updated_at);
  v.source_session_id = r.source_session_id;
  v.source_tool = r.source_tool;
  v.source_ref = r.source_ref;
  v.tags.assign(r.tags.begin(), r.tags.end());
  v.entities.assign(r.entities.begin(), r.entities.end());
  v.metadata = r.metadata;
  return out;
}

std::vector<MemorySummary> BuildSearchSummaries(const std::vector<SearchHit>& hits) {
  std::vector<MemorySummary> out;
  out.reserve(hits.size());
  for (const SearchHit& hit : hits) {
    MemorySummary s = BuildMemorySummary(hit.record);
    SearchMatch m;
    m.lexical = hit.lexical;
    m.semantic = hit.semantic;
    m.kind = hit.lexical ? (hit.semantic ? "hybrid" : "lexical")
                         : (hit.semantic ? "semantic" : "unknown");
    if (hit.semantic_score) m.semantic_score = FormatScore(*hit.semantic_score);
    s.search_match = std::move(m);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<RecallEntry> BuildRecallEntries(const std::vector<RecallEntryRecord>& entries) {
  std::vector<RecallEntry> out;
  out.reserve(entries.size());
  for (const RecallEntryRecord& e : entries) {
    RecallEntry entry;
    entry.layer = std::string(kLayerNames[e.layer < 3 ? e.layer : 2]);
    for (uint8_t reason : e.reasons) {
      entry.reasons.emplace_back(kReasonNames[reason < 9 ? reason : 8]);
    }
    entry.memory = BuildMemorySummary(e.record);
    out.push_back(std::move(entry));
  }
  return out;
}

CommandOutput BuildRecallOutput(std::optional<std::string> scope,
                                std::optional<std::string> query_text, RetrievalMode mode,
                                std::optional<std::string> provider, const RecallResult& result) {
  RecallOutput out;
  out.scope = std::move(scope);
  out.query_text = std::move(query_text);
  out.disclosure_depth = std::string(NameOf(result.depth, kDisclosureDepthNames));
  out.retrieval_mode = std::string(NameOf(mode, kRetrievalModeNames));
  out.provider = std::move(provider);
  out.pinned_context = BuildRecallEntries(result.pinned_context);
  out.summaries = BuildRecallEntries(result.summaries);
  out.archival = BuildRecallEntries(result.archival);
  out.count = out.pinned_context.size() + out.summaries.size() + out.archival.size();
  return out;
}

CommandOutput BuildSearchOutput(std::optional<std::string> scope, std::string query_text,
                                RetrievalMode mode, std::optional<std::string> provider,
                                std::vector<MemorySummary> memories) {
  MemoryListOutput out;
  out.command = "search";
  out.scope = std::move(scope);
  out.query_text = std::move(query_text);
  out.retrieval_mode = std::string(NameOf(mode, kRetrievalModeNames));
  out.provider = std::move(provider);
  out.count = memories.size();
  out.memories = std::move(memories);
  return out;
}

CommandOutput BuildPinsOutput(std::optional<std::string> scope,
                              const std::vector<MemoryRecord>& records) {
  MemoryListOutput out;
  out.command = "pins";
  out.scope = std::move(scope);
  for (const auto& r : records) out.memories.push_back(BuildMemorySummary(r));
  out.count = out.memories.size();
  return out;
}

CheckpointView BuildCheckpointView(const Checkpoint& c) {
  return CheckpointView{c.name, c.version, FormatTimestamp(c.created_at), c.description};
}

CommandOutput BuildVersionListOutput(std::string command, std::optional<std::string> scope,
                                     const std::vector<VersionRecord>& versions) {
  VersionListOutput out;
  out.command = std::move(command);
  out.scope = std::move(scope);
  for (const auto& v : versions) {
    VersionEntry e;
    e.version = v.version;
    e.recorded_at = FormatTimestamp(v.recorded_at);
    if (v.checkpoint_name) {
      e.checkpoint_name = v.checkpoint_name;
      e.checkpoint_version = v.checkpoint_version;
    }
    e.summary = v.summary;
    out.versions.push_back(std::move(e));
  }
  out.count = out.versions.size();
  return out;
}

// ---------------------------------------------------------------------------
// JSON form.

namespace {

using json::Value;

Value Str(const std::string& s) { return Value::String(s); }
Value Num(uint64_t n) { return Value::UInt(n); }

Value ToJson(const ProviderProfileView& p) {
  Value v = Value::Object();
  v.Add("name", Str(p.name));
  v.Add("kind", Str(p.kind));
  v.Add("model", Str(p.model));
  v.Add("endpoint", Str(p.endpoint));
  v.Add("api_key_source", Value::OptString(p.api_key_source));
  v.Add("auth_token_source", Value::OptString(p.auth_token_source));
  return v;
}

Value ToJson(const SearchMatch& m) {
  Value v = Value::Object();
  v.Add("kind", Str(m.kind));
  v.Add("lexical", Value::Bool(m.lexical));
  v.Add("semantic", Value::Bool(m.semantic));
  v.Add("semantic_score", Value::OptString(m.semantic_score));
  return v;
}

Value ToJson(const MemorySummary& s) {
  Value v = Value::Object();
  v.Add("id", Str(s.id));
  v.Add("scope_id", Str(s.scope_id));
  v.Add("kind", Str(s.kind));
  v.Add("title", Str(s.title));
  v.Add("summary", Str(s.summary));
  v.Add("pinned", Value::Bool(s.pinned));
  v.Add("pin_reason", Value::OptString(s.pin_reason));
  v.Add("importance", Num(s.importance));
  v.Add("confidence", Num(s.confidence));
  v.Add("created_at", Str(s.created_at));
  v.Add("updated_at", Str(s.updated_at));
  v.Add("search_match", s.search_match ? ToJson(*s.search_match) : Value::Null());
  v.Add("tags", Value::StringList(s.tags));
  v.Add("entities", Value::StringList(s.entities));
  return v;
}

Value ToJson(const RecallEntry& e) {
  Value v = Value::Object();
  v.Add("layer", Str(e.layer));
  v.Add("reasons", Value::StringList(e.reasons));
  v.Add("memory", ToJson(e.memory));
  return v;
}

Value ToJson(const CheckpointView& c) {
  Value v = Value::Object();
  v.Add("name", Str(c.name));
  v.Add("version", Num(c.version));
  v.Add("created_at", Str(c.created_at));
  v.Add("description", Value::OptString(c.description));
  return v;
}

Value ToJson(const VersionEntry& e) {
  Value v = Value::Object();
  v.Add("version", Num(e.version));
  v.Add("recorded_at", Str(e.recorded_at));
  v.Add("checkpoint_name", Value::OptString(e.checkpoint_name));
  v.Add("checkpoint_version", Value::OptUInt(e.checkpoint_version));
  v.Add("summary", Value::OptString(e.summary));
  return v;
}

Value ToJson(const PolicyRuleMatch& m) {
  Value v = Value::Object();
  v.Add("id", Str(m.id));
  v.Add("mode", Str(m.mode));
  v.Add("satisfied", Value::Bool(m.satisfied));
  v.Add("skipped_via_reason", Value::Bool(m.skipped_via_reason));
  v.Add("required_actions", Value::StringList(m.required_actions));
  v.Add("missing_actions", Value::StringList(m.missing_actions));
  v.Add("reasons", Value::StringList(m.reasons));
  return v;
}

template <typename T>
Value List(const std::vector<T>& items) {
  Value v = Value::Array();
  for (const auto& item : items) v.Push(ToJson(item));
  return v;
}

struct PayloadJson {
  Value operator()(const StatusOutput& o) const {
    Value v = Value::Object();
    v.Add("command", Str(o.command));
    v.Add("status", Str(o.status));
    v.Add("message", Str(o.message));
    v.Add("path", Value::OptString(o.path));
    v.Add("schema_version", Value::OptUInt(o.schema_version));
    return v;
  }
  Value operator()(const ProviderProfileOutput& o) const {
    Value v = Value::Object();
    v.Add("command", Str(o.command));
    v.Add("action", Str(o.action));
    v.Add("config_path", Str(o.config_path));
    v.Add("profile", ToJson(o.profile));
    return v;
  }
  Value operator()(const ProviderProfileListOutput& o) const {
    Value v = Value::Object();
    v.Add("command", Str(o.command));
    v.Add("count", Num(o.count));
    v.Add("config_path", Str(o.config_path));
    v.Add("profiles", List(o.profiles));
    return v;
  }
  Value operator()(const MemoryOutput& o) const {
    const MemoryView& m = o.memory;
    Value mem = Value::Object();
    mem.Add("id", Str(m.id));
    mem.Add("scope_id", Str(m.scope_id));
    mem.Add("kind", Str(m.kind));
    mem.Add("title", Str(m.title));
    mem.Add("summary", Str(m.summary));
    mem.Add("detail", Str(m.detail));
    mem.Add("pinned", Value::Bool(m.pinned));
    mem.Add("pin_reason", Value::OptString(m.pin_reason));
    mem.Add("importance", Num(m.importance));
    mem.Add("confidence", Num(m.confidence));
    mem.Add("created_at", Str(m.created_at));
    mem.Add("updated_at", Str(m.updated_at));
    mem.Add("source_session_id", Value::OptString(m.source_session_id));
    mem.Add("source_tool", Value::OptString(m.source_tool));
    mem.Add("source_ref", Value::OptString(m.source_ref));
    mem.Add("tags", Value::StringList(m.tags));
    mem.Add("entities", Value::StringList(m.entities));
    Value meta = Value::Object();
    for (const auto& [k, val] : m.metadata) meta.Add(k, Str(val));
    mem.Add("metadata", std::move(meta));
    Value v = Value::Object();
    v.Add("command", Str(o.command));
    v.Add("action", Str(o.action));
    v.Add("memory", std::move(mem));
    return v;
  }
  Value operator()(const MemoryListOutput& o) const {
    Value v = Value::Object();
    v.Add("command", Str(o.command));
    v.Add("scope", Value::OptString(o.scope));
    v.Add("query_text", Value::OptString(o.query_text));
    v.Add("retrieval_mode", Value::OptString(o.retrieval_mode));
    v.Add("provider", Value::OptString(o.provider));
    v.Add("count", Num(o.count));
    v.Add("memories", List(o.memories));
    return v;
  }
  Value operator()(const RecallOutput& o) const {
    Value v = Value::Object();
    v.Add("command", Str(o.command));
    v.Add("scope", Value::OptString(o.scope));
    v.Add("query_text", Value::OptString(o.query_text));
    v.Add("disclosure_depth", Str(o.disclosure_depth));
    v.Add("retrieval_mode", Str(o.retrieval_mode));
    v.Add("provider", Value::OptString(o.provider));
    v.Add("count", Num(o.count));
    v.Add("pinned_context", List(o.pinned_context));
    v.Add("summaries", List(o.summaries));
    v.Add("archival", List(o.archival));
    return v;
  }
  Value operator()(const PolicyOutput& o) const {
    Value v = Value::Object();
    v.Add("command", Str(o.command));
    v.Add("action", Str(o.action));
    v.Add("trigger", Str(o.trigger));
    v.Add("workflow_key", Value::OptString(o.workflow_key));
    v.Add("decision", Str(o.decision));
    v.Add("scope_strategy", Str(o.scope_strategy));
    v.Add("matched_rules", List(o.matched_rules));
    v.Add("required_actions", Value::StringList(o.required_actions));
    v.Add("missing_actions", Value::StringList(o.missing_actions));
    v.Add("reasons", Value::StringList(o.reasons));
    return v;
  }
  Value operator()(const CheckpointOutput& o) const {
    Value v = Value::Object();
    v.Add("command", Str(o.command));
    v.Add("action", Str(o.action));
    v.Add("checkpoint", ToJson(o.checkpoint));
    return v;
  }
  Value operator()(const VersionListOutput& o) const {
    Value v = Value::Object();
    v.Add("command", Str(o.command));
    v.Add("count", Num(o.count));
    v.Add("scope", Value::OptString(o.scope));
    v.Add("versions", List(o.versions));
    return v;
  }
  Value operator()(const RestoreOutput& o) const {
    Value target = Value::Object();
    target.Add("kind", Str(o.target.kind));
    target.Add("name", Value::OptString(o.target.name));
    target.Add("version", Num(o.target.version));
    Value v = Value::Object();
    v.Add("command", Str(o.command));
    v.Add("target", std::move(target));
    v.Add("previous_version", Num(o.previous_version));
    v.Add("restored_version", Num(o.restored_version));
    v.Add("current_version", Num(o.current_version));
    v.Add("pre_restore_checkpoint",
          o.pre_restore_checkpoint ? ToJson(*o.pre_restore_checkpoint) : Value::Null());
    return v;
  }
  Value operator()(const OptimizeOutput& o) const {
    Value retention = Value::Object();
    retention.Add("minimum_age_days", Num(o.retention.minimum_age_days));
    retention.Add("delete_unverified", Value::Bool(o.retention.delete_unverified));
    retention.Add("error_if_tagged_old_versions",
                  Value::Bool(o.retention.error_if_tagged_old_versions));
    Value v = Value::Object();
    v.Add("command", Str(o.command));
    v.Add("previous_version", Num(o.previous_version));
    v.Add("current_version", Num(o.current_version));
    v.Add("compacted", Value::Bool(o.compacted));
    v.Add("prune_old_versions", Value::Bool(o.prune_old_versions));
    v.Add("pruned_versions", Num(o.pruned_versions));
    v.Add("bytes_removed", Num(o.bytes_removed));
    v.Add("retention", std::move(retention));
    v.Add("pre_optimize_checkpoint",
          o.pre_optimize_checkpoint ? ToJson(*o.pre_optimize_checkpoint) : Value::Null());
    return v;
  }
  Value operator()(const StatsOutput& o) const {
    Value stats = Value::Object();
    stats.Add("scope", Value::OptString(o.stats.scope));
    stats.Add("total_memories", Num(o.stats.total_memories));
    stats.Add("pinned_memories", Num(o.stats.pinned_memories));
    stats.Add("version_count", Num(o.stats.version_count));
    stats.Add("latest_checkpoint", Value::OptString(o.stats.latest_checkpoint));
    Value v = Value::Object();
    v.Add("command", Str(o.command));
    v.Add("stats", std::move(stats));
    return v;
  }
};

}  // namespace

std::string RenderOutputJson(const CommandOutput& output) {
  Value envelope = Value::Object();
  envelope.Add("kind", Value::String(kOutputKindNames[output.index()]));
  envelope.Add("data", std::visit(PayloadJson{}, output));
  return json::WritePretty(envelope);
}

std::string RenderError(const Status& error, bool json) {
  std::string message = error.error().Display();
  if (!json) return StrCat("error: ", message, "\n");
  Value envelope = Value::Object();
  envelope.Add("kind", Value::String("error"));
  envelope.Add("message", Value::String(std::move(message)));
  envelope.Add("code", Value::String(CliErrorCodeText(CodeOf(error))));
  return json::WritePretty(envelope) + "\n";
}

// ---------------------------------------------------------------------------
// Text form.

namespace {

class TextWriter {
 public:
  void Line(std::string_view text) {
    out_.append(text);
    out_.push_back('\n');
  }
  template <typename... Args>
  void Format(std::string_view fmt, const Args&... args) {
    Line(StrFormat(fmt, args...));
  }
  template <typename T>
  void Opt(std::string_view label, const std::optional<T>& v) {
    if (v) Format("{}: {}", label, *v);
  }
  void ListLine(std::string_view label, const std::vector<std::string>& items) {
    if (!items.empty()) Format("{}: {}", label, StrJoin(items, ", "));
  }
  std::string Take() { return std::move(out_); }

  struct MemoryLines {
    const std::string& id;
    const std::string& scope_id;
    const std::string& kind;
    const std::string& title;
    const std::string& summary;
    const std::string& created_at;
    const std::string& updated_at;
    uint8_t importance;
    uint8_t confidence;
    bool pinned;
    const std::optional<std::string>& pin_reason;
  };

  void Memory(const MemoryLines& m) {
    Format("id: {}", m.id);
    Format("scope_id: {}", m.scope_id);
    Format("kind: {}", m.kind);
    Format("title: {}", m.title);
    Format("summary: {}", m.summary);
    Format("created_at: {}", m.created_at);
    Format("updated_at: {}", m.updated_at);
    Format("importance: {}", static_cast<unsigned>(m.importance));
    Format("confidence: {}", static_cast<unsigned>(m.confidence));
    Format("pinned: {}", m.pinned);
    Opt("pin_reason", m.pin_reason);
  }

  void Summary(const MemorySummary& s) {
    Memory({s.id, s.scope_id, s.kind, s.title, s.summary, s.created_at, s.updated_at, s.importance,
            s.confidence, s.pinned, s.pin_reason});
    if (s.search_match) {
      Format("search_match: {}", s.search_match->kind);
      Format("lexical_match: {}", s.search_match->lexical);
      Format("semantic_match: {}", s.search_match->semantic);
      Opt("semantic_score", s.search_match->semantic_score);
    }
    ListLine("tags", s.tags);
    ListLine("entities", s.entities);
  }

  void RecallSection(std::string_view label, const std::vector<RecallEntry>& entries) {
    Format("{}: {}", label, entries.size());
    for (const auto& e : entries) {
      Line("---");
      Format("layer: {}", e.layer);
      Format("reasons: {}", StrJoin(e.reasons, ", "));
      Summary(e.memory);
    }
  }

  void Profile(const ProviderProfileView& p) {
    Format("name: {}", p.name);
    Format("kind: {}", p.kind);
    Format("model: {}", p.model);
    Format("endpoint: {}", p.endpoint);
    Opt("api_key_source", p.api_key_source);
    Opt("auth_token_source", p.auth_token_source);
  }

  void NestedCheckpoint(std::string_view heading, const std::optional<CheckpointView>& c) {
    if (!c) return;
    Format("{}:", heading);
    Format("  name: {}", c->name);
    Format("  version: {}", c->version);
  }

 private:
  std::string out_;
};

struct PayloadText {
  TextWriter& w;

  void operator()(const StatusOutput& o) const {
    w.Format("{}: {}", o.command, o.status);
    w.Line(o.message);
    w.Opt("path", o.path);
    w.Opt("schema_version", o.schema_version);
  }
  void operator()(const ProviderProfileOutput& o) const {
    w.Format("{}: {}", o.command, o.action);
    w.Format("config_path: {}", o.config_path);
    w.Profile(o.profile);
  }
  void operator()(const ProviderProfileListOutput& o) const {
    w.Format("{}: {} profile(s)", o.command, o.count);
    w.Format("config_path: {}", o.config_path);
    if (o.profiles.empty()) w.Line("(no provider profiles)");
    for (const auto& p : o.profiles) {
      w.Line("---");
      w.Profile(p);
    }
  }
  void operator()(const MemoryOutput& o) const {
    const MemoryView& m = o.memory;
    w.Format("{}: {}", o.command, o.action);
    w.Memory({m.id, m.scope_id, m.kind, m.title, m.summary, m.created_at, m.updated_at,
              m.importance, m.confidence, m.pinned, m.pin_reason});
    w.Format("detail: {}", m.detail);
    w.Opt("source_session_id", m.source_session_id);
    w.Opt("source_tool", m.source_tool);
    w.Opt("source_ref", m.source_ref);
    w.ListLine("tags", m.tags);
    w.ListLine("entities", m.entities);
    if (!m.metadata.empty()) w.Line("metadata:");
    for (const auto& [k, v] : m.metadata) w.Format("  {}={}", k, v);
  }
  void operator()(const MemoryListOutput& o) const {
    w.Format("{}: {} result(s)", o.command, o.count);
    w.Opt("scope", o.scope);
    w.Opt("query", o.query_text);
    w.Opt("retrieval_mode", o.retrieval_mode);
    w.Opt("provider", o.provider);
    if (o.memories.empty()) w.Line("(no memories)");
    for (const auto& s : o.memories) {
      w.Line("---");
      w.Summary(s);
    }
  }
  void operator()(const RecallOutput& o) const {
    w.Format("{}: {} result(s)", o.command, o.count);
    w.Opt("scope", o.scope);
    w.Opt("query", o.query_text);
    w.Format("disclosure_depth: {}", o.disclosure_depth);
    w.Format("retrieval_mode: {}", o.retrieval_mode);
    w.Opt("provider", o.provider);
    w.RecallSection("pinned_context", o.pinned_context);
    w.RecallSection("summaries", o.summaries);
    w.RecallSection("archival", o.archival);
  }
  void operator()(const PolicyOutput& o) const {
    w.Format("{} {}: {}", o.command, o.action, o.decision);
    w.Format("trigger: {}", o.trigger);
    w.Opt("workflow_key", o.workflow_key);
    w.Format("scope_strategy: {}", o.scope_strategy);
    w.ListLine("required_actions", o.required_actions);
    w.ListLine("missing_actions", o.missing_actions);
    for (const auto& r : o.reasons) w.Format("reason: {}", r);
    if (!o.matched_rules.empty()) w.Line("matched_rules:");
    for (const auto& m : o.matched_rules) {
      w.Line("---");
      w.Format("id: {}", m.id);
      w.Format("mode: {}", m.mode);
      w.Format("satisfied: {}", m.satisfied);
      w.Format("skipped_via_reason: {}", m.skipped_via_reason);
      w.ListLine("required_actions", m.required_actions);
      w.ListLine("missing_actions", m.missing_actions);
      for (const auto& r : m.reasons) w.Format("reason: {}", r);
    }
  }
  void operator()(const CheckpointOutput& o) const {
    w.Format("{}: {}", o.command, o.action);
    w.Format("name: {}", o.checkpoint.name);
    w.Format("version: {}", o.checkpoint.version);
    w.Format("created_at: {}", o.checkpoint.created_at);
    w.Opt("description", o.checkpoint.description);
  }
  void operator()(const VersionListOutput& o) const {
    w.Format("{}: {} version(s)", o.command, o.count);
    w.Opt("scope", o.scope);
    if (o.versions.empty()) w.Line("(no versions)");
    for (const auto& v : o.versions) {
      w.Line("---");
      w.Format("version: {}", v.version);
      w.Format("recorded_at: {}", v.recorded_at);
      w.Opt("checkpoint", v.checkpoint_name);
      w.Opt("checkpoint_version", v.checkpoint_version);
      w.Opt("summary", v.summary);
    }
  }
  void operator()(const RestoreOutput& o) const {
    w.Line(o.command);
    w.Format("target_kind: {}", o.target.kind);
    w.Opt("target_name", o.target.name);
    w.Format("restored_version: {}", o.restored_version);
    w.Format("previous_version: {}", o.previous_version);
    w.Format("current_version: {}", o.current_version);
    w.NestedCheckpoint("pre_restore_checkpoint", o.pre_restore_checkpoint);
  }
  void operator()(const OptimizeOutput& o) const {
    w.Line(o.command);
    w.Format("previous_version: {}", o.previous_version);
    w.Format("current_version: {}", o.current_version);
    w.Format("compacted: {}", o.compacted);
    w.Format("prune_old_versions: {}", o.prune_old_versions);
    w.Format("pruned_versions: {}", o.pruned_versions);
    w.Format("bytes_removed: {}", o.bytes_removed);
    w.Format("retention_minimum_age_days: {}", o.retention.minimum_age_days);
    w.Format("retention_delete_unverified: {}", o.retention.delete_unverified);
    w.Format("retention_error_if_tagged_old_versions: {}",
             o.retention.error_if_tagged_old_versions);
    w.NestedCheckpoint("pre_optimize_checkpoint", o.pre_optimize_checkpoint);
  }
  void operator()(const StatsOutput& o) const {
    w.Format("{}:", o.command);
    w.Opt("scope", o.stats.scope);
    w.Format("total_memories: {}", o.stats.total_memories);
    w.Format("pinned_memories: {}", o.stats.pinned_memories);
    w.Format("version_count: {}", o.stats.version_count);
    w.Opt("latest_checkpoint", o.stats.latest_checkpoint);
  }
};

}  // namespace

std::string RenderOutputText(const CommandOutput& output) {
  TextWriter w;
  std::visit(PayloadText{w}, output);
  return w.Take();
}

}  // namespace vantri::cli
