#include "cli/tui/state.h"

#include <limits>
#include <utility>

#include "cli/cli_error.h"
#include "cli/core_rules.h"
#include "cli/unicode_text.h"

namespace vantri::cli::tui {

namespace {

constexpr uint16_t kMinLimit = 1;
constexpr uint16_t kMaxLimit = 1000;
constexpr uint64_t kPercent = 100;
constexpr char32_t kMaxScalar = 0x10FFFF;
constexpr char32_t kSurrogateFirst = 0xD800;
constexpr char32_t kSurrogateLast = 0xDFFF;

// The value `step` places after `value` in a cycle of `n`.
size_t Cycle(size_t value, size_t n, int step) {
  if (n == 0) return 0;
  return step >= 0 ? (value + 1) % n : (n + value - 1) % n;
}

void ResetSelection(TuiState* state) {
  state->selected_memory = 0;
  state->detail_scroll = 0;
}

std::string* CommittedValue(TuiState* state, EditField field) {
  switch (field) {
    case EditField::kSearchQuery:
      return &state->search_query;
    case EditField::kUpdatedFrom:
      return &state->updated_from;
    case EditField::kUpdatedTo:
      break;
  }
  return &state->updated_to;
}

void EndEditing(TuiState* state) {
  state->editing.reset();
  state->input.clear();
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int TwoDigits(std::string_view text, size_t at) {
  return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[month - 1];
}

}  // namespace

std::string_view ViewModeLabel(ViewMode mode) {
  switch (mode) {
    case ViewMode::kRecent:
      return "Recent";
    case ViewMode::kPinned:
      return "Pinned";
    case ViewMode::kSearch:
      break;
  }
  return "Search";
}

std::string_view SearchModeLabel(SearchMode mode) {
  switch (mode) {
    case SearchMode::kLexical:
      return "Lexical";
    case SearchMode::kSemantic:
      return "Semantic";
    case SearchMode::kHybrid:
      break;
  }
  return "Hybrid";
}

std::string_view EditFieldLabel(EditField field) {
  switch (field) {
    case EditField::kSearchQuery:
      return "search query";
    case EditField::kUpdatedFrom:
      return "updated from";
    case EditField::kUpdatedTo:
      break;
  }
  return "updated to";
}

uint8_t CoveragePercent(uint64_t embedded_count, uint64_t memory_count) {
  if (memory_count == 0) return 0;
  uint64_t scaled = embedded_count > std::numeric_limits<uint64_t>::max() / kPercent
                        ? std::numeric_limits<uint64_t>::max()
                        : embedded_count * kPercent;
  uint64_t percent = scaled / memory_count;
  return static_cast<uint8_t>(percent > kPercent ? kPercent : percent);
}

Result<VectorStatusSnapshot> LoadVectorStatus(backend::Store& store) {
  ASSIGN_OR_RETURN_WITH(backend::VectorStatus status, store.GetVectorStatus(), WrapBackend);
  VectorStatusSnapshot s;
  s.embedding_model = std::move(status.embedding_model);
  s.index_note = std::move(status.vector_index_reason);
  s.embedding_dimensions = status.embedding_dimensions;
  s.embedded_count = status.embedded_memories;
  s.memory_count = status.total_memories;
  s.vectors_enabled = status.vectors_enabled;
  s.auto_embed_on_write = status.auto_embed_on_write;
  s.provider_attached = status.has_provider;
  s.semantic_available = status.semantic_retrieval_available;
  s.vector_index_present = status.vector_index_available;
  s.coverage_percent = CoveragePercent(s.embedded_count, s.memory_count);
  return s;
}

Result<TuiState> LoadTuiState(const TuiContext& context) {
  if (context.limit < kMinLimit || context.limit > kMaxLimit) {
    return WrapCore(FieldOutOfRange("limit", kMinLimit, kMaxLimit, context.limit));
  }
  backend::Store& store = *context.store;
  TuiState state;
  ASSIGN_OR_RETURN_WITH(auto recent, store.ListRecentMemories(std::nullopt, context.limit),
                        WrapBackend);
  state.recent = ToTuiEntries(std::move(recent));
  ASSIGN_OR_RETURN_WITH(auto pinned, store.ListPinnedMemories(std::nullopt, context.limit),
                        WrapBackend);
  state.pinned = ToTuiEntries(std::move(pinned));
  state.scopes = BuildScopeList(state.recent, state.pinned);
  ASSIGN_OR_RETURN(state.vector_snapshot, LoadVectorStatus(store));
  return state;
}

std::vector<const TuiEntry*> VisibleMemories(const TuiState& state) {
  const std::optional<std::string>& scope = state.scopes[state.selected_scope].scope;
  switch (state.mode) {
    case ViewMode::kRecent:
      return FilterByScope(state.recent, scope);
    case ViewMode::kPinned:
      return FilterByScope(state.pinned, scope);
    case ViewMode::kSearch:
      break;
  }
  std::vector<const TuiEntry*> out;
  out.reserve(state.search_results.size());
  for (const TuiEntry& entry : state.search_results) {
    if (!state.updated_from.empty() && entry.updated_day < state.updated_from) continue;
    if (!state.updated_to.empty() && entry.updated_day > state.updated_to) continue;
    out.push_back(&entry);
  }
  return out;
}

const TuiEntry* SelectedEntry(const TuiState& state) {
  std::vector<const TuiEntry*> visible = VisibleMemories(state);
  return state.selected_memory < visible.size() ? visible[state.selected_memory] : nullptr;
}

void SetSearchResults(TuiState* state, std::vector<TuiEntry> entries) {
  state->search_results = std::move(entries);
  ResetSelection(state);
}

void SetStatus(TuiState* state, std::string_view text) {
  state->status_message = std::string(text);
}

std::optional<std::string> SearchUnavailableReason(const TuiState& state) {
  if (state.search_mode == SearchMode::kLexical || state.vector_snapshot.semantic_available) {
    return std::nullopt;
  }
  std::string_view reason = state.vector_snapshot.vectors_enabled
                                ? "this CLI session does not have an embedding provider attached"
                                : "vectors are not enabled for this store";
  std::string text(SearchModeLabel(state.search_mode));
  text.append(" search unavailable: ").append(reason).append(".");
  return text;
}

Status RunSearch(TuiState* state, const TuiContext& context) {
  if (state->mode != ViewMode::kSearch) return Status::OK();
  if (state->search_query.empty()) {
    SetSearchResults(state, {});
    return Status::OK();
  }
  if (std::optional<std::string> reason = SearchUnavailableReason(*state)) {
    SetSearchResults(state, {});
    SetStatus(state, *reason);
    return Status::OK();
  }
  backend::SearchQuery query;
  ASSIGN_OR_RETURN_WITH(query.text, RequireText("search_text", state->search_query), WrapCore);
  query.scope = state->scopes[state->selected_scope].scope;
  query.limit = context.limit;
  query.mode = state->search_mode;
  ASSIGN_OR_RETURN_WITH(std::vector<backend::SearchHit> hits, context.store->SearchMemories(query),
                        WrapBackend);
  SetSearchResults(state, ToSearchEntries(std::move(hits)));
  return Status::OK();
}

std::optional<std::string_view> CheckDateBound(std::string_view text) {
  constexpr size_t kDateBytes = 10;
  constexpr size_t kFirstDash = 4;
  constexpr size_t kSecondDash = 7;
  bool shaped = text.size() == kDateBytes;
  for (size_t i = 0; shaped && i < kDateBytes; ++i) {
    shaped = (i == kFirstDash || i == kSecondDash) ? text[i] == '-' : IsDigit(text[i]);
  }
  if (!shaped) return "dates must use YYYY-MM-DD";
  int year = TwoDigits(text, 0) * 100 + TwoDigits(text, 2);
  int month = TwoDigits(text, 5);
  int day = TwoDigits(text, 8);
  if (year == 0) return "year must be greater than 0000";
  if (month < 1 || month > 12) return "month must be between 01 and 12";
  if (day < 1 || day > DaysInMonth(year, month))
    return "day is out of range for the selected month";
  return std::nullopt;
}

void StartEditing(TuiState* state, EditField field) {
  state->editing = field;
  state->input = *CommittedValue(state, field);
}

void TypeCharacter(TuiState* state, char32_t c) {
  if (c > kMaxScalar || (c >= kSurrogateFirst && c <= kSurrogateLast)) return;
  std::string& out = state->input;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void DeleteCharacter(TuiState* state) {
  std::string& in = state->input;
  // Continuation bytes are 10xxxxxx; the character starts at the byte before.
  while (!in.empty() && (static_cast<unsigned char>(in.back()) & 0xC0) == 0x80) in.pop_back();
  if (!in.empty()) in.pop_back();
}

void CancelEditing(TuiState* state) { EndEditing(state); }

Status CommitEditing(TuiState* state, const TuiContext& context) {
  EditField field = *state->editing;
  std::string text(TrimUnicode(state->input));
  if (field == EditField::kSearchQuery) {
    state->search_query = std::move(text);
    EndEditing(state);
    TRY(RunSearch(state, context));
    if (state->search_query.empty()) {
      SetStatus(state, "Cleared search query");
    } else if (std::optional<std::string> reason = SearchUnavailableReason(*state)) {
      SetStatus(state, *reason);
    } else {
      SetStatus(state, "Updated search query");
    }
    return Status::OK();
  }
  if (!text.empty()) {
    if (std::optional<std::string_view> problem = CheckDateBound(text)) {
      SetStatus(state, *problem);
      return Status::OK();
    }
  }
  *CommittedValue(state, field) = std::move(text);
  EndEditing(state);
  ResetSelection(state);
  SetStatus(state, "Updated date filters");
  return Status::OK();
}

Status StepMode(TuiState* state, const TuiContext& context, int step) {
  state->mode =
      static_cast<ViewMode>(Cycle(static_cast<size_t>(state->mode), kViewModeCount, step));
  ResetSelection(state);
  return RunSearch(state, context);
}

Status StepSearchMode(TuiState* state, const TuiContext& context, int step) {
  state->search_mode = static_cast<SearchMode>(
      Cycle(static_cast<size_t>(state->search_mode), kSearchModeCount, step));
  ResetSelection(state);
  return RunSearch(state, context);
}

Status StepScope(TuiState* state, const TuiContext& context, int step) {
  size_t before = state->selected_scope;
  state->selected_scope = Cycle(before, state->scopes.size(), step);
  ResetSelection(state);
  if (state->selected_scope == before) return Status::OK();
  return RunSearch(state, context);
}

void StepSelection(TuiState* state, int step) {
  size_t n = VisibleMemories(*state).size();
  if (n == 0) {
    state->selected_memory = 0;
    return;
  }
  state->selected_memory = Cycle(state->selected_memory, n, step);
  state->detail_scroll = 0;
}

void ScrollDetail(TuiState* state, int step) {
  if (step >= 0) {
    if (state->detail_scroll < std::numeric_limits<uint16_t>::max()) ++state->detail_scroll;
  } else if (state->detail_scroll > 0) {
    --state->detail_scroll;
  }
}

Status Refresh(TuiState* state, const TuiContext& context) {
  if (state->mode != ViewMode::kSearch) return Status::OK();
  TRY(RunSearch(state, context));
  if (!state->search_query.empty() && !SearchUnavailableReason(*state)) {
    SetStatus(state, "Refreshed search results");
  }
  return Status::OK();
}

Status ReloadVectorStatus(TuiState* state, const TuiContext& context) {
  ASSIGN_OR_RETURN(state->vector_snapshot, LoadVectorStatus(*context.store));
  SetStatus(state, "Reloaded vector status snapshot");
  return RunSearch(state, context);
}

void SetFocus(TuiState* state, Focus focus) { state->focus = focus; }

void StepFocus(TuiState* state, int step) {
  state->focus = static_cast<Focus>(Cycle(static_cast<size_t>(state->focus), kFocusCount, step));
}

}  // namespace vantri::cli::tui
