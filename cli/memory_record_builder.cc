#include "cli/memory_record_builder.h"

#include "cli/core_rules.h"
#include "lib/base/strings.h"

namespace vantri::cli {

namespace {
constexpr uint8_t kMaxPercent = 100;
}  // namespace

MemoryRecordBuilder::MemoryRecordBuilder(std::string id, std::string scope, MemoryKind kind) {
  record_.id = std::move(id);
  record_.scope_id = std::move(scope);
  record_.kind = kind;
}

Status MemoryRecordBuilder::SetTitle(std::string_view text) {
  ASSIGN_OR_RETURN(title_, CheckLongText("title", text));
  return Status::OK();
}
Status MemoryRecordBuilder::SetSummary(std::string_view text) {
  ASSIGN_OR_RETURN(summary_, CheckLongText("summary", text));
  return Status::OK();
}
Status MemoryRecordBuilder::SetDetail(std::string_view text) {
  ASSIGN_OR_RETURN(detail_, CheckLongText("detail", text));
  return Status::OK();
}
Status MemoryRecordBuilder::SetImportance(uint8_t value) {
  if (value > kMaxPercent) return FieldOutOfRange("importance", 0, kMaxPercent, value);
  record_.importance = value;
  return Status::OK();
}
Status MemoryRecordBuilder::SetConfidence(uint8_t value) {
  if (value > kMaxPercent) return FieldOutOfRange("confidence", 0, kMaxPercent, value);
  record_.confidence = value;
  return Status::OK();
}
void MemoryRecordBuilder::WithPinReason(std::string reason) { pin_reason_ = std::move(reason); }
void MemoryRecordBuilder::AddTag(std::string tag) { record_.tags.insert(std::move(tag)); }
void MemoryRecordBuilder::AddEntity(std::string e) { record_.entities.insert(std::move(e)); }
void MemoryRecordBuilder::WithSourceSessionId(std::string v) {
  record_.source_session_id = std::move(v);
}
void MemoryRecordBuilder::WithSourceTool(std::string v) { record_.source_tool = std::move(v); }
void MemoryRecordBuilder::WithSourceRef(std::string v) { record_.source_ref = std::move(v); }
void MemoryRecordBuilder::WithMetadata(std::map<std::string, std::string> metadata) {
  record_.metadata = std::move(metadata);
}
void MemoryRecordBuilder::WithTimes(Timestamp created_at, Timestamp updated_at) {
  created_at_ = created_at;
  updated_at_ = updated_at;
}

Result<MemoryRecord> MemoryRecordBuilder::Build() && {
  if (!title_) return MissingRequiredField("title");
  if (!summary_) return MissingRequiredField("summary");
  if (!detail_) return MissingRequiredField("detail");
  record_.title = std::move(*title_);
  record_.summary = std::move(*summary_);
  record_.detail = std::move(*detail_);
  record_.created_at = created_at_ ? *created_at_ : Now();
  record_.updated_at = updated_at_ ? *updated_at_ : record_.created_at;
  std::vector<std::string_view> parts{record_.title, record_.summary, record_.detail};
  for (const auto& t : record_.tags) parts.push_back(t);
  for (const auto& e : record_.entities) parts.push_back(e);
  record_.fts_text = StrJoin(parts, " ");
  if (pin_reason_) record_.pin_state = PinState{true, std::move(*pin_reason_)};
  return std::move(record_);
}

}  // namespace vantri::cli
