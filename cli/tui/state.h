// The model of the `ui` screen and every operation that loads data into it or
// changes it. Nothing here draws or reads keys; nothing writes to the store.
//
// Thread safety: a `TuiState` belongs to the one thread that runs the screen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/store_api.h"
#include "cli/tui/entries.h"
#include "lib/base/status.h"

namespace vantri::cli::tui {

// Which list the memory list shows.
enum class ViewMode : uint8_t { kRecent, kPinned, kSearch };
// Which panel receives the movement keys, in Tab order.
enum class Focus : uint8_t { kModes, kSearchModes, kScopes, kMemories, kDetail };
// The field being edited.
enum class EditField : uint8_t { kSearchQuery, kUpdatedFrom, kUpdatedTo };
// How searches run: the same modes as the `search` command.
using SearchMode = backend::RetrievalMode;

inline constexpr int kViewModeCount = 3;
inline constexpr int kSearchModeCount = 3;
inline constexpr int kFocusCount = 5;

// "Recent", "Pinned", "Search".
std::string_view ViewModeLabel(ViewMode mode);
// "Lexical", "Semantic", "Hybrid".
std::string_view SearchModeLabel(SearchMode mode);
// "search query", "updated from", "updated to".
std::string_view EditFieldLabel(EditField field);

// The interface's copy of the store's vector status.
struct VectorStatusSnapshot {
  std::optional<std::string> embedding_model;
  std::optional<std::string> index_note;
  std::optional<uint32_t> embedding_dimensions;
  uint64_t embedded_count = 0;
  uint64_t memory_count = 0;
  bool vectors_enabled = false;
  bool auto_embed_on_write = false;
  bool provider_attached = false;
  bool semantic_available = false;
  bool vector_index_present = false;
  uint8_t coverage_percent = 0;  // 0..100
};

// The share of memories with an embedding, in whole percent rounded down:
// 0 without memories, at most 100.
uint8_t CoveragePercent(uint64_t embedded_count, uint64_t memory_count);

struct TuiState {
  // Loaded once at start: at most `limit` of all scopes, newest first.
  std::vector<TuiEntry> recent;
  std::vector<TuiEntry> pinned;
  // Never empty: "All scopes" first.
  std::vector<ScopeOption> scopes;
  // The last search's hits in rank order.
  std::vector<TuiEntry> search_results;
  // The edit buffer of the field being edited (valid UTF-8).
  std::string input;
  // Committed values, trimmed. The bounds are empty or a valid "YYYY-MM-DD".
  std::string search_query;
  std::string updated_from;
  std::string updated_to;
  VectorStatusSnapshot vector_snapshot;
  std::optional<std::string> status_message;
  ViewMode mode = ViewMode::kRecent;
  SearchMode search_mode = SearchMode::kLexical;
  size_t selected_scope = 0;   // index into `scopes`
  size_t selected_memory = 0;  // index into `VisibleMemories`
  uint16_t detail_scroll = 0;  // first wrapped row of the detail pane
  std::optional<EditField> editing;
  Focus focus = Focus::kMemories;
};

// Where a store operation of the screen sends its reads. `limit` (1..1000)
// caps every list and search.
struct TuiContext {
  backend::Store* store = nullptr;
  uint16_t limit = 0;
};

// The initial load: checks `limit` (a core error outside 1..1000), loads the
// recent and pinned lists of all scopes, builds the scope list and reads the
// vector status. The first failure is returned; the store is only read.
Result<TuiState> LoadTuiState(const TuiContext& context);

// A fresh snapshot of the store's vector status; a backend failure becomes a
// backend error.
Result<VectorStatusSnapshot> LoadVectorStatus(backend::Store& store);

// The entries the memory list shows for the current mode: Recent and Pinned
// filtered by the selected scope, Search by the two inclusive date bounds.
// The pointers point into `state` and stay valid until it changes.
std::vector<const TuiEntry*> VisibleMemories(const TuiState& state);

// The entry the list highlights, if `selected_memory` points into the list.
const TuiEntry* SelectedEntry(const TuiState& state);

void SetSearchResults(TuiState* state, std::vector<TuiEntry> entries);
void SetStatus(TuiState* state, std::string_view text);

// None when the current search mode can run, else the text to show, such as
// "Semantic search unavailable: vectors are not enabled for this store.".
std::optional<std::string> SearchUnavailableReason(const TuiState& state);

// Runs or clears the search for the current query, scope and search mode when
// the mode is Search; does nothing otherwise. A rejected request is a core
// error, a failed search a backend error.
Status RunSearch(TuiState* state, const TuiContext& context);

// The message for an invalid date bound ("dates must use YYYY-MM-DD", ...),
// or none when `text` is a valid calendar date "YYYY-MM-DD" after year 0000.
std::optional<std::string_view> CheckDateBound(std::string_view text);

// The state transitions the keys invoke. Those that search or read the store
// return its failure, which ends the screen.

// Starts editing `field` with its committed value in the buffer.
void StartEditing(TuiState* state, EditField field);
// Appends one character to the buffer; a value that is not a Unicode scalar
// value is ignored.
void TypeCharacter(TuiState* state, char32_t character);
// Removes the buffer's last character (its whole UTF-8 sequence), if any.
void DeleteCharacter(TuiState* state);
void CancelEditing(TuiState* state);
// Commits the edited field: the query is trimmed, stored and searched; a date
// bound is validated first, and an invalid one leaves editing as it is with
// its message as the status. REQUIRES: a field is being edited.
Status CommitEditing(TuiState* state, const TuiContext& context);
// `step` is +1 (next) or -1 (previous), wrapping around.
Status StepMode(TuiState* state, const TuiContext& context, int step);
Status StepSearchMode(TuiState* state, const TuiContext& context, int step);
Status StepScope(TuiState* state, const TuiContext& context, int step);
void StepSelection(TuiState* state, int step);
// Saturates at 0 and 65535.
void ScrollDetail(TuiState* state, int step);
// Searches again; only in the Search mode.
Status Refresh(TuiState* state, const TuiContext& context);
Status ReloadVectorStatus(TuiState* state, const TuiContext& context);
void SetFocus(TuiState* state, Focus focus);
void StepFocus(TuiState* state, int step);

}  // namespace vantri::cli::tui
