// Assembles a new memory: checks each value as it is set, supplies defaults,
// and derives the full-text field and the time stamps when built.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "cli/store_backend.h"
#include "lib/base/status.h"

namespace vantri::cli {

// Not thread-safe: one builder serves one `remember` run on one thread.
class MemoryRecordBuilder {
 public:
  MemoryRecordBuilder(std::string id, std::string scope, MemoryKind kind);

  // Checked setters; each error is a core rules error.
  Status SetTitle(std::string_view text);
  Status SetSummary(std::string_view text);
  Status SetDetail(std::string_view text);
  Status SetImportance(uint8_t value);
  Status SetConfidence(uint8_t value);
  // REQUIRES: `reason` already passed CheckPinReason.
  void WithPinReason(std::string reason);

  void AddTag(std::string tag);
  void AddEntity(std::string entity);
  void WithSourceSessionId(std::string v);
  void WithSourceTool(std::string v);
  void WithSourceRef(std::string v);
  void WithMetadata(std::map<std::string, std::string> metadata);
  void WithTimes(Timestamp created_at, Timestamp updated_at);

  // The record; fails when title, summary or detail is missing.
  Result<MemoryRecord> Build() &&;

 private:
  MemoryRecord record_;
  std::optional<std::string> title_, summary_, detail_;
  std::optional<std::string> pin_reason_;
  std::optional<Timestamp> created_at_, updated_at_;
};

}  // namespace vantri::cli
