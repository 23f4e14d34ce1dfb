// The memories of the terminal interface, prepared for display: one entry per
// memory with its two calendar days and, for search hits, how it matched.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backend/records.h"

namespace vantri::cli::tui {

// How a search hit matched, as the backend reported it.
struct SearchMatch {
  // The semantic score with exactly three digits after the point; absent when
  // the hit carries no score.
  std::optional<std::string> semantic_score;
  bool lexical_match = false;
  bool semantic_match = false;
};

// One memory of a list: the record, its creation and update days
// ("YYYY-MM-DD", UTC) and, for search results only, its match.
struct TuiEntry {
  backend::MemoryRecord record;
  std::string created_day;
  std::string updated_day;
  std::optional<SearchMatch> search_match;
};

// The calendar day of `time` in UTC, "YYYY-MM-DD": the first ten characters
// of its RFC 3339 text.
std::string FormatDay(backend::Timestamp time);

// One entry per record, in order, without a search match. Consumes the list.
std::vector<TuiEntry> ToTuiEntries(std::vector<backend::MemoryRecord> records);

// One entry per search hit, in the hits' order, each with its match.
std::vector<TuiEntry> ToSearchEntries(std::vector<backend::SearchHit> hits);

// The entries, in order, whose scope equals `scope` byte for byte; all of
// them without a scope. The pointers point into `entries`.
std::vector<const TuiEntry*> FilterByScope(const std::vector<TuiEntry>& entries,
                                           const std::optional<std::string>& scope);

// One choice of the scope list: "All scopes" (no scope) or one scope id.
struct ScopeOption {
  std::string label;
  std::optional<std::string> scope;
};

// "All scopes", then every scope id of `recent` and `pinned` once, in
// ascending byte order (a proper prefix first).
std::vector<ScopeOption> BuildScopeList(const std::vector<TuiEntry>& recent,
                                        const std::vector<TuiEntry>& pinned);

}  // namespace vantri::cli::tui
