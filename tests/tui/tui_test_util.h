// A store for the screen's tests: fixed lists, scripted search hits and
// vector status, a record of every search it was asked for, and failures on
// demand. Every other operation fails.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "backend/error.h"
#include "backend/store_api.h"
#include "lib/base/status.h"

namespace vantri::cli::tui::testing {

inline backend::Timestamp Day(int year, unsigned month, unsigned day) {
  return std::chrono::sys_days(std::chrono::year(year) / std::chrono::month(month) /
                               std::chrono::day(day));
}

inline backend::MemoryRecord Record(std::string id, std::string scope, backend::Timestamp updated,
                                    bool pinned = false) {
  backend::MemoryRecord r;
  r.id = std::move(id);
  r.scope_id = std::move(scope);
  r.title = "title " + r.id;
  r.summary = "summary";
  r.detail = "detail";
  r.fts_text = r.title;
  r.created_at = updated;
  r.updated_at = updated;
  if (pinned) r.pin_state = {true, "keep"};
  return r;
}

class FakeStore final : public backend::Store {
 public:
  std::vector<backend::MemoryRecord> recent;
  std::vector<backend::MemoryRecord> pinned;
  std::vector<backend::SearchHit> hits;
  backend::VectorStatus vector_status;
  std::vector<backend::SearchQuery> searches;
  bool fail_search = false;
  bool fail_vector_status = false;
  bool fail_lists = false;

  uint64_t schema_version() const override { return 4; }
  Result<std::optional<backend::MemoryRecord>> GetMemory(std::string_view) override { return No(); }
  Result<backend::MemoryRecord> RememberMemory(backend::MemoryRecord) override { return No(); }
  Result<backend::RecallResult> LayeredRecall(const backend::RecallQuery&) override { return No(); }
  Result<std::vector<backend::SearchHit>> SearchMemories(
      const backend::SearchQuery& query) override {
    searches.push_back(query);
    if (fail_search) return Failure();
    return hits;
  }
  Result<std::vector<backend::MemoryRecord>> ListPinnedMemories(const std::optional<std::string>&,
                                                                uint16_t) override {
    if (fail_lists) return Failure();
    return pinned;
  }
  Result<std::vector<backend::MemoryRecord>> ListRecentMemories(const std::optional<std::string>&,
                                                                uint16_t) override {
    if (fail_lists) return Failure();
    return recent;
  }
  Result<std::vector<backend::VersionRecord>> ListVersions(const std::optional<std::string>&,
                                                           uint16_t) override {
    return No();
  }
  Result<backend::Checkpoint> CreateCheckpoint(std::string_view,
                                               const std::optional<std::string>&) override {
    return No();
  }
  Result<backend::RestoreReport> RestoreStore(const backend::RestoreRequest&) override {
    return No();
  }
  Result<backend::OptimizeReport> OptimizeStore(const backend::MaintenancePolicy&, bool) override {
    return No();
  }
  Result<backend::VectorStatus> GetVectorStatus() override {
    if (fail_vector_status) return Failure();
    return vector_status;
  }
  Result<backend::VectorSettings> EnableVectors(std::string_view, uint32_t, bool) override {
    return No();
  }
  Result<backend::BackfillReport> BackfillEmbeddings(bool) override { return No(); }
  Result<backend::StatsSummary> GetStoreStats(const std::optional<std::string>&) override {
    return No();
  }
  Status ExportStore(std::string_view, bool) override { return No(); }
  Result<backend::StagedImport> StageImport(std::string_view,
                                            const std::optional<std::string>&) override {
    return No();
  }

 private:
  static Status No() { return backend::NotImplemented("this operation in the screen's tests"); }
  static Status Failure() { return backend::InvalidPersistedData("payload_json", "unreadable"); }
};

}  // namespace vantri::cli::tui::testing
