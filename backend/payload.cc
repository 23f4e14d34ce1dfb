#include "backend/payload.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include "backend/error.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"

namespace vantri::backend {

namespace payload_detail {

using json::JsonCode;
using json::Position;
using json::Type;
using json::Value;

constexpr uint64_t kNanosPerSecond = 1'000'000'000;

// ---------------------------------------------------------------------------
// Writing.

Status BeforeEpoch() {
  return json::MakeError(JsonCode::kWrite, "SystemTime must be later than UNIX_EPOCH",
                         std::nullopt);
}

bool AppendTime(std::string* out, Timestamp t) {
  auto nanos = t.time_since_epoch().count();
  if (nanos < 0) return false;
  uint64_t n = static_cast<uint64_t>(nanos);
  StrAppend(out, "{\"secs_since_epoch\":", n / kNanosPerSecond,
            ",\"nanos_since_epoch\":", n % kNanosPerSecond, "}");
  return true;
}

void AppendKey(std::string* out, std::string_view key) {
  json::AppendQuoted(out, key);
  out->push_back(':');
}

void AppendOptString(std::string* out, const std::optional<std::string>& s) {
  if (s) {
    json::AppendQuoted(out, *s);
  } else {
    out->append("null");
  }
}

void AppendStringArray(std::string* out, const std::set<std::string>& items) {
  out->push_back('[');
  bool first = true;
  for (const std::string& s : items) {
    if (!first) out->push_back(',');
    first = false;
    json::AppendQuoted(out, s);
  }
  out->push_back(']');
}

// ---------------------------------------------------------------------------
// Reading: a parsed document mapped onto the record, each fault reported at the
// end of the value that caused it.

Status DataError(std::string message, Position position) {
  return json::MakeError(JsonCode::kData, std::move(message), position);
}

bool IsIntegerText(std::string_view text) {
  return text.find_first_of(".eE") == std::string_view::npos;
}

std::string Describe(const Value& v) {
  switch (v.type()) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return StrFormat("boolean `{}`", v.bool_value() ? "true" : "false");
    case Type::kNumber:
      if (IsIntegerText(v.number_text())) return StrFormat("integer `{}`", v.number_text());
      return StrFormat("floating point `{}`", v.number_text());
    case Type::kString: {
      std::string quoted;
      json::AppendQuoted(&quoted, v.string_value());
      return StrCat("string ", quoted);
    }
    case Type::kArray:
      return "sequence";
    case Type::kObject:
      return "map";
  }
  return "value";
}

Status InvalidType(const Value& v, std::string_view expected) {
  return DataError(StrFormat("invalid type: {}, expected {}", Describe(v), expected), v.end());
}

Status MissingField(std::string_view key, Position position) {
  return DataError(StrFormat("missing field `{}`", key), position);
}

Status DuplicateField(std::string_view key, Position position) {
  return DataError(StrFormat("duplicate field `{}`", key), position);
}

Status InvalidLength(size_t n, std::string_view expected, Position position) {
  return DataError(StrFormat("invalid length {}, expected {}", n, expected), position);
}

Status TrailingCharacters(Position position) { return DataError("trailing characters", position); }

Result<std::string> ReadString(const Value& v) {
  if (v.type() != Type::kString) return InvalidType(v, "a string");
  return v.string_value();
}

Result<std::optional<std::string>> ReadOptString(const Value& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (v.type() != Type::kString) return InvalidType(v, "a string");
  return std::optional<std::string>(v.string_value());
}

// An unsigned integer of at most `max`, named `type_name` in messages.
Result<uint64_t> ReadUnsigned(const Value& v, uint64_t max, std::string_view type_name) {
  if (v.type() != Type::kNumber || !IsIntegerText(v.number_text())) {
    return InvalidType(v, type_name);
  }
  const std::string& text = v.number_text();
  if (!text.empty() && text[0] == '-') {
    return DataError(StrFormat("invalid value: integer `{}`, expected {}", text, type_name),
                     v.end());
  }
  uint64_t n = 0;
  for (char c : text) {
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      return DataError(StrFormat("invalid value: integer `{}`, expected {}", text, type_name),
                       v.end());
    }
    n = n * 10 + digit;
  }
  if (n > max) {
    return DataError(StrFormat("invalid value: integer `{}`, expected {}", text, type_name),
                     v.end());
  }
  return n;
}

Result<uint8_t> ReadPercent(const Value& v, std::string_view key) {
  ASSIGN_OR_RETURN(uint64_t n, ReadUnsigned(v, std::numeric_limits<uint8_t>::max(), "u8"));
  if (n > 100) {
    return DataError(
        StrFormat("field `{}` must be between {} and {} inclusive (actual: {})", key, 0, 100, n),
        v.end());
  }
  return static_cast<uint8_t>(n);
}

Result<Timestamp> MakeTime(uint64_t secs, uint64_t nanos, Position position) {
  uint64_t carry = nanos / kNanosPerSecond;
  if (secs > std::numeric_limits<uint64_t>::max() - carry) {
    return DataError("overflow deserializing SystemTime epoch offset", position);
  }
  secs += carry;
  nanos %= kNanosPerSecond;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (secs > kMax / kNanosPerSecond || secs * kNanosPerSecond > kMax - nanos) {
    return DataError("overflow deserializing SystemTime", position);
  }
  return Timestamp(std::chrono::nanoseconds(static_cast<int64_t>(secs * kNanosPerSecond + nanos)));
}

Result<Timestamp> ReadTime(const Value& v) {
  constexpr std::string_view kExpected = "struct SystemTime";
  if (v.type() == Type::kArray) {
    const auto& items = v.array();
    if (items.size() < 2)
      return InvalidLength(items.size(), "struct SystemTime with 2 elements", v.end());
    if (items.size() > 2) return TrailingCharacters(items[1].end());
    ASSIGN_OR_RETURN(uint64_t secs,
                     ReadUnsigned(items[0], std::numeric_limits<uint64_t>::max(), "u64"));
    ASSIGN_OR_RETURN(uint64_t nanos,
                     ReadUnsigned(items[1], std::numeric_limits<uint32_t>::max(), "u32"));
    return MakeTime(secs, nanos, v.end());
  }
  if (v.type() != Type::kObject) return InvalidType(v, kExpected);
  std::optional<uint64_t> secs;
  std::optional<uint64_t> nanos;
  for (const json::Member& m : v.members()) {
    if (m.key == "secs_since_epoch") {
      if (secs) return DuplicateField(m.key, m.key_end);
      ASSIGN_OR_RETURN(secs, ReadUnsigned(m.value, std::numeric_limits<uint64_t>::max(), "u64"));
    } else if (m.key == "nanos_since_epoch") {
      if (nanos) return DuplicateField(m.key, m.key_end);
      ASSIGN_OR_RETURN(nanos, ReadUnsigned(m.value, std::numeric_limits<uint32_t>::max(), "u32"));
    } else {
      return DataError(StrFormat("unknown field `{}`, expected `secs_since_epoch` or "
                                 "`nanos_since_epoch`",
                                 m.key),
                       m.key_end);
    }
  }
  if (!secs) return MissingField("secs_since_epoch", v.end());
  if (!nanos) return MissingField("nanos_since_epoch", v.end());
  return MakeTime(*secs, *nanos, v.end());
}

Result<std::set<std::string>> ReadStringSet(const Value& v) {
  if (v.type() != Type::kArray) return InvalidType(v, "a sequence");
  std::set<std::string> out;
  for (const Value& item : v.array()) {
    ASSIGN_OR_RETURN(std::string s, ReadString(item));
    out.insert(std::move(s));
  }
  return out;
}

Result<std::map<std::string, std::string>> ReadStringMap(const Value& v) {
  if (v.type() != Type::kObject) return InvalidType(v, "a map");
  std::map<std::string, std::string> out;
  for (const json::Member& m : v.members()) {
    ASSIGN_OR_RETURN(std::string s, ReadString(m.value));
    out[m.key] = std::move(s);
  }
  return out;
}

std::string KindExpectation() {
  std::string out = "one of ";
  for (size_t i = 0; i < kMemoryKindPayloadNames.size(); ++i) {
    if (i > 0) out += ", ";
    StrAppend(&out, "`", kMemoryKindPayloadNames[i], "`");
  }
  return out;
}

Result<MemoryKind> KindNamed(std::string_view name, Position position) {
  for (size_t i = 0; i < kMemoryKindPayloadNames.size(); ++i) {
    if (kMemoryKindPayloadNames[i] == name) return static_cast<MemoryKind>(i);
  }
  return DataError(StrFormat("unknown variant `{}`, expected {}", name, KindExpectation()),
                   position);
}

Result<MemoryKind> ReadKind(const Value& v) {
  if (v.type() == Type::kString) return KindNamed(v.string_value(), v.end());
  if (v.type() == Type::kObject && v.members().size() == 1) {
    const json::Member& m = v.members()[0];
    ASSIGN_OR_RETURN(MemoryKind kind, KindNamed(m.key, m.key_end));
    if (!m.value.is_null()) return InvalidType(m.value, "unit variant");
    return kind;
  }
  return DataError("expected value", v.end());
}

Status UnknownPinVariant(std::string_view name, Position position) {
  return DataError(StrFormat("unknown variant `{}`, expected `NotPinned` or `Pinned`", name),
                   position);
}

Result<PinState> ReadPinned(const Value& v) {
  constexpr std::string_view kPinnedExpected = "struct variant PinState::Pinned";
  PinState pin{true, ""};
  if (v.type() == Type::kArray) {
    if (v.array().empty())
      return InvalidLength(0, "struct variant PinState::Pinned with 1 element", v.end());
    if (v.array().size() > 1) return TrailingCharacters(v.array()[0].end());
    ASSIGN_OR_RETURN(pin.reason, ReadString(v.array()[0]));
    return pin;
  }
  if (v.type() != Type::kObject) return InvalidType(v, kPinnedExpected);
  bool seen = false;
  for (const json::Member& m : v.members()) {
    if (m.key != "reason") continue;
    if (seen) return DuplicateField("reason", m.key_end);
    seen = true;
    ASSIGN_OR_RETURN(pin.reason, ReadString(m.value));
  }
  if (!seen) return MissingField("reason", v.end());
  return pin;
}

Result<PinState> ReadPinState(const Value& v) {
  if (v.type() == Type::kString) {
    if (v.string_value() == "NotPinned") return PinState{};
    if (v.string_value() == "Pinned") {
      return DataError("invalid type: unit variant, expected struct variant PinState::Pinned",
                       v.end());
    }
    return UnknownPinVariant(v.string_value(), v.end());
  }
  if (v.type() == Type::kObject && v.members().size() == 1) {
    const json::Member& m = v.members()[0];
    if (m.key == "NotPinned") {
      if (!m.value.is_null()) return InvalidType(m.value, "unit variant");
      return PinState{};
    }
    if (m.key == "Pinned") return ReadPinned(m.value);
    return UnknownPinVariant(m.key, m.key_end);
  }
  return DataError("expected value", v.end());
}

// The fields in declaration order.
enum Field : int {
  kId,
  kScopeId,
  kKind,
  kTitle,
  kSummary,
  kDetail,
  kFtsText,
  kImportance,
  kConfidence,
  kCreatedAt,
  kUpdatedAt,
  kSourceSessionId,
  kSourceTool,
  kSourceRef,
  kTags,
  kEntities,
  kPinState,
  kMetadata,
  kFieldCount
};
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "id",          "scope_id",   "kind",       "title",      "summary",    "detail",
    "fts_text",    "importance", "confidence", "created_at", "updated_at", "source_session_id",
    "source_tool", "source_ref", "tags",       "entities",   "pin_state",  "metadata"};

int FieldIndex(std::string_view key) {
  for (int i = 0; i < kFieldCount; ++i) {
    if (kFieldNames[static_cast<size_t>(i)] == key) return i;
  }
  return -1;
}

template <typename T, typename U>
Status Assign(Result<T> value, U* out) {
  if (!value.ok()) return std::move(value).status();
  *out = std::move(value).value();
  return Status::OK();
}

Status ReadField(int field, const Value& v, MemoryRecord* r) {
  switch (field) {
    case kId:
      return Assign(ReadString(v), &r->id);
    case kScopeId:
      return Assign(ReadString(v), &r->scope_id);
    case kKind:
      return Assign(ReadKind(v), &r->kind);
    case kTitle:
      return Assign(ReadString(v), &r->title);
    case kSummary:
      return Assign(ReadString(v), &r->summary);
    case kDetail:
      return Assign(ReadString(v), &r->detail);
    case kFtsText:
      return Assign(ReadString(v), &r->fts_text);
    case kImportance:
      return Assign(ReadPercent(v, "importance"), &r->importance);
    case kConfidence:
      return Assign(ReadPercent(v, "confidence"), &r->confidence);
    case kCreatedAt:
      return Assign(ReadTime(v), &r->created_at);
    case kUpdatedAt:
      return Assign(ReadTime(v), &r->updated_at);
    case kSourceSessionId:
      return Assign(ReadOptString(v), &r->source_session_id);
    case kSourceTool:
      return Assign(ReadOptString(v), &r->source_tool);
    case kSourceRef:
      return Assign(ReadOptString(v), &r->source_ref);
    case kTags:
      return Assign(ReadStringSet(v), &r->tags);
    case kEntities:
      return Assign(ReadStringSet(v), &r->entities);
    case kPinState:
      return Assign(ReadPinState(v), &r->pin_state);
    case kMetadata:
      return Assign(ReadStringMap(v), &r->metadata);
    default:
      return Status::OK();
  }
}

Result<MemoryRecord> ReadMemory(const Value& doc) {
  MemoryRecord r;
  if (doc.type() == Type::kArray) {
    const auto& items = doc.array();
    size_t n = std::min<size_t>(items.size(), kFieldCount);
    for (size_t i = 0; i < n; ++i) TRY(ReadField(static_cast<int>(i), items[i], &r));
    if (items.size() < kFieldCount) {
      return InvalidLength(items.size(), "struct MemoryRecord with 18 elements", doc.end());
    }
    if (items.size() > kFieldCount) return TrailingCharacters(items[kFieldCount - 1].end());
    return r;
  }
  if (doc.type() != Type::kObject) return InvalidType(doc, "struct MemoryRecord");
  std::array<bool, kFieldCount> seen{};
  for (const json::Member& m : doc.members()) {
    int field = FieldIndex(m.key);
    if (field < 0) continue;
    if (seen[static_cast<size_t>(field)]) return DuplicateField(m.key, m.key_end);
    seen[static_cast<size_t>(field)] = true;
    TRY(ReadField(field, m.value, &r));
  }
  for (int field = 0; field < kFieldCount; ++field) {
    bool optional = field == kSourceSessionId || field == kSourceTool || field == kSourceRef;
    if (!optional && !seen[static_cast<size_t>(field)]) {
      return MissingField(kFieldNames[static_cast<size_t>(field)], doc.end());
    }
  }
  return r;
}

Result<Checkpoint> ReadCheckpoint(const Value& doc) {
  Checkpoint c;
  if (doc.type() == Type::kArray) {
    const auto& items = doc.array();
    if (items.size() >= 1) {
      ASSIGN_OR_RETURN(c.name, ReadString(items[0]));
    }
    if (items.size() >= 2) {
      ASSIGN_OR_RETURN(c.version,
                       ReadUnsigned(items[1], std::numeric_limits<uint64_t>::max(), "u64"));
    }
    if (items.size() >= 3) {
      ASSIGN_OR_RETURN(c.created_at, ReadTime(items[2]));
    }
    if (items.size() >= 4) {
      ASSIGN_OR_RETURN(c.description, ReadOptString(items[3]));
    }
    if (items.size() < 4) {
      return InvalidLength(items.size(), "struct Checkpoint with 4 elements", doc.end());
    }
    if (items.size() > 4) return TrailingCharacters(items[3].end());
    return c;
  }
  if (doc.type() != Type::kObject) return InvalidType(doc, "struct Checkpoint");
  bool name = false, version = false, created = false, description = false;
  for (const json::Member& m : doc.members()) {
    if (m.key == "name") {
      if (name) return DuplicateField(m.key, m.key_end);
      name = true;
      ASSIGN_OR_RETURN(c.name, ReadString(m.value));
    } else if (m.key == "version") {
      if (version) return DuplicateField(m.key, m.key_end);
      version = true;
      ASSIGN_OR_RETURN(c.version,
                       ReadUnsigned(m.value, std::numeric_limits<uint64_t>::max(), "u64"));
    } else if (m.key == "created_at") {
      if (created) return DuplicateField(m.key, m.key_end);
      created = true;
      ASSIGN_OR_RETURN(c.created_at, ReadTime(m.value));
    } else if (m.key == "description") {
      if (description) return DuplicateField(m.key, m.key_end);
      description = true;
      ASSIGN_OR_RETURN(c.description, ReadOptString(m.value));
    }
  }
  if (!name) return MissingField("name", doc.end());
  if (!version) return MissingField("version", doc.end());
  if (!created) return MissingField("created_at", doc.end());
  return c;
}

}  // namespace payload_detail

Result<std::string> EncodeMemoryPayload(const MemoryRecord& r) {
  using namespace payload_detail;  // NOLINT(google-build-using-namespace)
  std::string out;
  out.reserve(128);
  out.push_back('{');
  AppendKey(&out, "id");
  json::AppendQuoted(&out, r.id);
  out.push_back(',');
  AppendKey(&out, "scope_id");
  json::AppendQuoted(&out, r.scope_id);
  out.push_back(',');
  AppendKey(&out, "kind");
  json::AppendQuoted(&out, kMemoryKindPayloadNames[static_cast<size_t>(r.kind)]);
  out.push_back(',');
  AppendKey(&out, "title");
  json::AppendQuoted(&out, r.title);
  out.push_back(',');
  AppendKey(&out, "summary");
  json::AppendQuoted(&out, r.summary);
  out.push_back(',');
  AppendKey(&out, "detail");
  json::AppendQuoted(&out, r.detail);
  out.push_back(',');
  AppendKey(&out, "fts_text");
  json::AppendQuoted(&out, r.fts_text);
  StrAppend(&out, ",\"importance\":", static_cast<unsigned>(r.importance),
            ",\"confidence\":", static_cast<unsigned>(r.confidence), ",");
  AppendKey(&out, "created_at");
  if (!AppendTime(&out, r.created_at)) return BeforeEpoch();
  out.push_back(',');
  AppendKey(&out, "updated_at");
  if (!AppendTime(&out, r.updated_at)) return BeforeEpoch();
  out.push_back(',');
  AppendKey(&out, "source_session_id");
  AppendOptString(&out, r.source_session_id);
  out.push_back(',');
  AppendKey(&out, "source_tool");
  AppendOptString(&out, r.source_tool);
  out.push_back(',');
  AppendKey(&out, "source_ref");
  AppendOptString(&out, r.source_ref);
  out.push_back(',');
  AppendKey(&out, "tags");
  AppendStringArray(&out, r.tags);
  out.push_back(',');
  AppendKey(&out, "entities");
  AppendStringArray(&out, r.entities);
  out.push_back(',');
  AppendKey(&out, "pin_state");
  if (r.pin_state.pinned) {
    out.append("{\"Pinned\":{\"reason\":");
    json::AppendQuoted(&out, r.pin_state.reason);
    out.append("}}");
  } else {
    out.append("\"NotPinned\"");
  }
  out.push_back(',');
  AppendKey(&out, "metadata");
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : r.metadata) {
    if (!first) out.push_back(',');
    first = false;
    AppendKey(&out, key);
    json::AppendQuoted(&out, value);
  }
  out.append("}}");
  return out;
}

Result<MemoryRecord> DecodeMemoryPayload(std::string_view text) {
  ASSIGN_OR_RETURN(json::Value doc, json::Parse(text));
  return payload_detail::ReadMemory(doc);
}

Result<std::vector<MemoryRecord>> MemoriesFromPayloads(const std::vector<std::string>& texts) {
  std::vector<MemoryRecord> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    ASSIGN_OR_RETURN_WITH(MemoryRecord r, DecodeMemoryPayload(text), WrapJson);
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::string> EncodeCheckpointPayload(const Checkpoint& c) {
  std::string out = "{\"name\":";
  json::AppendQuoted(&out, c.name);
  StrAppend(&out, ",\"version\":", c.version, ",\"created_at\":");
  if (!payload_detail::AppendTime(&out, c.created_at)) return payload_detail::BeforeEpoch();
  out.append(",\"description\":");
  payload_detail::AppendOptString(&out, c.description);
  out.push_back('}');
  return out;
}

Result<Checkpoint> DecodeCheckpointPayload(std::string_view text) {
  ASSIGN_OR_RETURN(json::Value doc, json::Parse(text));
  return payload_detail::ReadCheckpoint(doc);
}

Result<std::vector<Checkpoint>> CheckpointsFromPayloads(const std::vector<std::string>& texts) {
  std::vector<Checkpoint> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    ASSIGN_OR_RETURN_WITH(Checkpoint c, DecodeCheckpointPayload(text), WrapJson);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace vantri::backend
