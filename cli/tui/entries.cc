#include "cli/tui/entries.h"

#include <algorithm>
#include <utility>

#include "cli/output.h"

namespace vantri::cli::tui {

namespace {
constexpr size_t kDayChars = 10;
}  // namespace

std::string FormatDay(backend::Timestamp time) {
  return FormatTimestamp(time).substr(0, kDayChars);
}

std::vector<TuiEntry> ToTuiEntries(std::vector<backend::MemoryRecord> records) {
  std::vector<TuiEntry> entries;
  entries.reserve(records.size());
  for (backend::MemoryRecord& record : records) {
    TuiEntry entry;
    entry.created_day = FormatDay(record.created_at);
    entry.updated_day = FormatDay(record.updated_at);
    entry.record = std::move(record);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<TuiEntry> ToSearchEntries(std::vector<backend::SearchHit> hits) {
  std::vector<TuiEntry> entries;
  entries.reserve(hits.size());
  for (backend::SearchHit& hit : hits) {
    TuiEntry entry;
    entry.created_day = FormatDay(hit.record.created_at);
    entry.updated_day = FormatDay(hit.record.updated_at);
    entry.record = std::move(hit.record);
    SearchMatch match;
    if (hit.semantic_score) match.semantic_score = FormatScore(*hit.semantic_score);
    match.lexical_match = hit.lexical;
    match.semantic_match = hit.semantic;
    entry.search_match = std::move(match);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<const TuiEntry*> FilterByScope(const std::vector<TuiEntry>& entries,
                                           const std::optional<std::string>& scope) {
  std::vector<const TuiEntry*> out;
  out.reserve(entries.size());
  for (const TuiEntry& entry : entries) {
    if (!scope || entry.record.scope_id == *scope) out.push_back(&entry);
  }
  return out;
}

std::vector<ScopeOption> BuildScopeList(const std::vector<TuiEntry>& recent,
                                        const std::vector<TuiEntry>& pinned) {
  std::vector<std::string> ids;
  ids.reserve(recent.size() + pinned.size());
  for (const TuiEntry& e : recent) ids.push_back(e.record.scope_id);
  for (const TuiEntry& e : pinned) ids.push_back(e.record.scope_id);
  // std::string orders by unsigned bytes, a proper prefix first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<ScopeOption> scopes;
  scopes.reserve(ids.size() + 1);
  scopes.push_back({"All scopes", std::nullopt});
  for (std::string& id : ids) scopes.push_back({id, id});
  return scopes;
}

}  // namespace vantri::cli::tui
