#include "cli/tui/state.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "cli/cli_error.h"
#include "tests/testing/testing.h"
#include "tests/tui/tui_test_util.h"

namespace vantri::cli::tui {
namespace {

using testing::Day;
using testing::FakeStore;
using testing::Record;

std::vector<std::string> Ids(const std::vector<const TuiEntry*>& entries) {
  std::vector<std::string> ids;
  for (const TuiEntry* e : entries) ids.push_back(e->record.id);
  return ids;
}

std::vector<std::string> Labels(const std::vector<ScopeOption>& scopes) {
  std::vector<std::string> labels;
  for (const ScopeOption& s : scopes) {
    labels.push_back(s.label);
    EXPECT_EQ(s.scope.has_value(), s.label != "All scopes");
    if (s.scope) EXPECT_EQ(*s.scope, s.label);
  }
  return labels;
}

TEST(TuiEntriesTest, DaysAreUtcCalendarDates) {
  using std::chrono::nanoseconds;
  struct Case {
    backend::Timestamp time;
    const char* day;
  };
  const Case cases[] = {
      {backend::Timestamp(), "1970-01-01"},
      {Day(2024, 5, 1) + std::chrono::hours(24) - nanoseconds(1), "2024-05-01"},
      {Day(2024, 2, 29) + std::chrono::hours(9), "2024-02-29"},
      {Day(2262, 1, 1), "2262-01-01"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDay(c.time), c.day);
  std::vector<TuiEntry> entries =
      ToTuiEntries({Record("a", "s", Day(2024, 3, 2)), Record("b", "S", Day(2023, 12, 31), true)});
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[1].record.id, "b");
  EXPECT_EQ(entries[1].updated_day, "2023-12-31");
  EXPECT_EQ(entries[1].created_day, "2023-12-31");
  EXPECT_FALSE(entries[0].search_match.has_value());
}

TEST(TuiEntriesTest, FilterByScopeIsExactAndKeepsOrder) {
  std::vector<TuiEntry> entries =
      ToTuiEntries({Record("1", "a", Day(2024, 1, 3)), Record("2", "A", Day(2024, 1, 2)),
                    Record("3", "a", Day(2024, 1, 1)), Record("4", "a ", Day(2024, 1, 1))});
  struct Case {
    std::optional<std::string> scope;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {"1", "2", "3", "4"}},
      {"a", {"1", "3"}},
      {"A", {"2"}},
      {"nobody", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Ids(FilterByScope(entries, c.scope)), c.ids);
}

TEST(TuiEntriesTest, SearchEntriesCarryTheirMatch) {
  backend::SearchHit lexical{Record("l", "s", Day(2024, 1, 1)), std::nullopt, true, false};
  backend::SearchHit semantic{Record("m", "s", Day(2024, 1, 2)), 0.5F, false, true};
  std::vector<TuiEntry> entries = ToSearchEntries({lexical, semantic});
  ASSERT_EQ(entries.size(), 2U);
  ASSERT_TRUE(entries[0].search_match.has_value());
  EXPECT_FALSE(entries[0].search_match->semantic_score.has_value());
  EXPECT_TRUE(entries[0].search_match->lexical_match);
  EXPECT_FALSE(entries[0].search_match->semantic_match);
  EXPECT_EQ(entries[1].search_match->semantic_score, "0.500");
  EXPECT_TRUE(entries[1].search_match->semantic_match);
  EXPECT_EQ(entries[1].updated_day, "2024-01-02");
}

TEST(TuiEntriesTest, ScopeList) {
  struct Case {
    const char* name;
    std::vector<std::string> recent;
    std::vector<std::string> pinned;
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {
      {"empty store", {}, {}, {"All scopes"}},
      {"duplicates", {"b", "a", "b"}, {"a"}, {"All scopes", "a", "b"}},
      {"upper case first", {"b", "a"}, {"B", "A"}, {"All scopes", "A", "B", "a", "b"}},
      {"prefix first", {"abc", "ab"}, {"a"}, {"All scopes", "a", "ab", "abc"}},
      {"pinned only", {}, {"p"}, {"All scopes", "p"}},
      {"bytes, not code points", {"\xC3\xA9", "z"}, {}, {"All scopes", "z", "\xC3\xA9"}},
  };
  for (const Case& c : cases) {
    std::vector<backend::MemoryRecord> recent;
    std::vector<backend::MemoryRecord> pinned;
    for (const auto& s : c.recent) recent.push_back(Record("r" + s, s, Day(2024, 1, 1)));
    for (const auto& s : c.pinned) pinned.push_back(Record("p" + s, s, Day(2024, 1, 1), true));
    EXPECT_EQ(Labels(BuildScopeList(ToTuiEntries(recent), ToTuiEntries(pinned))), c.labels)
        << c.name;
  }
}

TEST(TuiDateBoundTest, Cases) {
  struct Case {
    const char* text;
    const char* message;  // null: valid
  };
  const Case cases[] = {
      {"2024-02-29", nullptr},
      {"2000-02-29", nullptr},
      {"2024-12-31", nullptr},
      {"0001-01-01", nullptr},
      {"2023-02-29", "day is out of range for the selected month"},
      {"1900-02-29", "day is out of range for the selected month"},
      {"2024-04-31", "day is out of range for the selected month"},
      {"2024-01-00", "day is out of range for the selected month"},
      {"2024-01-32", "day is out of range for the selected month"},
      {"2024-00-10", "month must be between 01 and 12"},
      {"2024-13-01", "month must be between 01 and 12"},
      {"0000-01-01", "year must be greater than 0000"},
      {"0000-13-40", "year must be greater than 0000"},
      {"2024-1-05", "dates must use YYYY-MM-DD"},
      {"2024/01/05", "dates must use YYYY-MM-DD"},
      {" 2024-01-05", "dates must use YYYY-MM-DD"},
      {"2024-01-05T", "dates must use YYYY-MM-DD"},
      {"2024-0a-05", "dates must use YYYY-MM-DD"},
      {"\xD9\xA2\xD9\xA0\xD9\xA2-01-05", "dates must use YYYY-MM-DD"},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> got = CheckDateBound(c.text);
    if (c.message == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.text << ": " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("valid"), c.message) << c.text;
    }
  }
}

TEST(TuiVectorStatusTest, CoveragePercent) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t embedded;
    uint64_t memories;
    uint8_t percent;
  };
  const Case cases[] = {{0, 0, 0},   {3, 0, 0},   {0, 7, 0},      {1, 3, 33},     {2, 3, 66},
                        {5, 5, 100}, {9, 5, 100}, {kMax, 1, 100}, {kMax, kMax, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(CoveragePercent(c.embedded, c.memories), c.percent)
        << c.embedded << "/" << c.memories;
  }
}

TEST(TuiVectorStatusTest, UnavailableModeTexts) {
  struct Case {
    SearchMode mode;
    bool vectors_enabled;
    bool semantic_available;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {SearchMode::kLexical, false, false, std::nullopt},
      {SearchMode::kSemantic, true, true, std::nullopt},
      {SearchMode::kHybrid, true, true, std::nullopt},
      {SearchMode::kSemantic, false, false,
       "Semantic search unavailable: vectors are not enabled for this store."},
      {SearchMode::kHybrid, false, false,
       "Hybrid search unavailable: vectors are not enabled for this store."},
      {SearchMode::kSemantic, true, false,
       "Semantic search unavailable: this CLI session does not have an embedding provider "
       "attached."},
      {SearchMode::kHybrid, true, false,
       "Hybrid search unavailable: this CLI session does not have an embedding provider "
       "attached."},
  };
  for (const Case& c : cases) {
    TuiState state;
    state.search_mode = c.mode;
    state.vector_snapshot.vectors_enabled = c.vectors_enabled;
    state.vector_snapshot.semantic_available = c.semantic_available;
    EXPECT_EQ(SearchUnavailableReason(state), c.text);
  }
}

// A screen over a fixed store: three recent memories in two scopes, one
// pinned in a third, two search hits.
class TuiStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.recent = {Record("r1", "a", Day(2024, 3, 1)), Record("r2", "b", Day(2024, 2, 1)),
                     Record("r3", "a", Day(2024, 1, 1))};
    store_.pinned = {Record("p1", "c", Day(2024, 1, 5), true)};
    store_.hits = {{Record("h1", "a", Day(2024, 1, 10)), std::nullopt, true, false},
                   {Record("h2", "b", Day(2024, 2, 20)), 0.25F, true, true}};
    store_.vector_status.total_memories = 4;
    store_.vector_status.embedded_memories = 1;
    store_.vector_status.vector_index_reason = "note";
    auto loaded = LoadTuiState(context());
    ASSERT_TRUE(loaded.ok()) << loaded.status().ToString();
    state_ = std::move(*loaded);
  }
  TuiContext context() { return {&store_, 50}; }
  FakeStore store_;
  TuiState state_;
};

TEST_F(TuiStateTest, InitialLoad) {
  EXPECT_EQ(Ids(FilterByScope(state_.recent, std::nullopt)),
            (std::vector<std::string>{"r1", "r2", "r3"}));
  EXPECT_EQ(state_.pinned.size(), 1U);
  EXPECT_EQ(Labels(state_.scopes), (std::vector<std::string>{"All scopes", "a", "b", "c"}));
  EXPECT_EQ(state_.vector_snapshot.memory_count, 4U);
  EXPECT_EQ(state_.vector_snapshot.embedded_count, 1U);
  EXPECT_EQ(state_.vector_snapshot.coverage_percent, 25);
  EXPECT_EQ(state_.vector_snapshot.index_note, "note");
  EXPECT_EQ(state_.mode, ViewMode::kRecent);
  EXPECT_EQ(state_.search_mode, SearchMode::kLexical);
  EXPECT_EQ(state_.focus, Focus::kMemories);
  EXPECT_EQ(state_.selected_scope, 0U);
  EXPECT_FALSE(state_.editing.has_value());
  EXPECT_FALSE(state_.status_message.has_value());
  EXPECT_TRUE(store_.searches.empty());
}

TEST_F(TuiStateTest, InitialLoadFailures) {
  struct Case {
    uint16_t limit;
    bool fail_lists;
    bool fail_vectors;
    CliErrorCode code;
    const char* message;
  };
  const Case cases[] = {
      {0, false, false, CliErrorCode::kCoreError,
       "field `limit` must be between 1 and 1000 inclusive (actual: 0)"},
      {1001, false, false, CliErrorCode::kCoreError,
       "field `limit` must be between 1 and 1000 inclusive (actual: 1001)"},
      {10, true, false, CliErrorCode::kBackendError, nullptr},
      {10, false, true, CliErrorCode::kBackendError, nullptr},
  };
  for (const Case& c : cases) {
    store_.fail_lists = c.fail_lists;
    store_.fail_vector_status = c.fail_vectors;
    auto loaded = LoadTuiState({&store_, c.limit});
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(CodeOf(loaded.status()), c.code);
    if (c.message) EXPECT_EQ(loaded.status().message(), c.message);
  }
}

TEST_F(TuiStateTest, VisibleMemories) {
  struct Case {
    const char* name;
    ViewMode mode;
    size_t scope;
    const char* from;
    const char* to;
    std::vector<std::string> ids;
  };
  state_.search_results = ToSearchEntries(store_.hits);
  const std::vector<Case> cases = {
      {"recent, all scopes", ViewMode::kRecent, 0, "", "", {"r1", "r2", "r3"}},
      {"recent, scope a", ViewMode::kRecent, 1, "", "", {"r1", "r3"}},
      {"recent ignores dates",
       ViewMode::kRecent,
       0,
       "2024-02-01",
       "2024-02-01",
       {"r1", "r2", "r3"}},
      {"pinned, scope c", ViewMode::kPinned, 3, "", "", {"p1"}},
      {"pinned, scope a", ViewMode::kPinned, 1, "", "", {}},
      {"pinned ignores dates", ViewMode::kPinned, 0, "2030-01-01", "", {"p1"}},
      {"search ignores scope", ViewMode::kSearch, 1, "", "", {"h1", "h2"}},
      {"search, inclusive from", ViewMode::kSearch, 0, "2024-02-20", "", {"h2"}},
      {"search, inclusive to", ViewMode::kSearch, 0, "", "2024-01-10", {"h1"}},
      {"search, both bounds", ViewMode::kSearch, 0, "2024-01-10", "2024-02-20", {"h1", "h2"}},
      {"search, from after to", ViewMode::kSearch, 0, "2024-03-01", "2024-01-01", {}},
  };
  for (const Case& c : cases) {
    state_.mode = c.mode;
    state_.selected_scope = c.scope;
    state_.updated_from = c.from;
    state_.updated_to = c.to;
    EXPECT_EQ(Ids(VisibleMemories(state_)), c.ids) << c.name;
  }
}

// One transition from a prepared state: `setup` prepares, `act` runs the
// transition, `check` looks at the state and the searches the store saw.
struct TransitionCase {
  const char* name;
  std::function<void(TuiState&)> setup;
  std::function<Status(TuiState*, const TuiContext&)> act;
  std::function<void(const TuiState&, const FakeStore&)> check;
};

TEST_F(TuiStateTest, Transitions) {
  using S = const TuiState&;
  using F = const FakeStore&;
  const auto none = [](TuiState&) {};
  const auto editing = [](EditField field, std::string input) {
    return [field, input](TuiState& s) {
      s.editing = field;
      s.input = input;
    };
  };
  const auto in_search = [](std::string query) {
    return [query](TuiState& s) {
      s.mode = ViewMode::kSearch;
      s.search_query = query;
      s.selected_memory = 1;
      s.detail_scroll = 2;
    };
  };
  const std::vector<TransitionCase> cases = {
      // 1. Start editing.
      {"edit query copies the committed text", [](TuiState& s) { s.search_query = "old"; },
       [](TuiState* s, const TuiContext&) {
         StartEditing(s, EditField::kSearchQuery);
         return Status::OK();
       },
       [](S s, F) {
         EXPECT_EQ(s.editing, EditField::kSearchQuery);
         EXPECT_EQ(s.input, "old");
       }},
      {"edit upper bound copies it", [](TuiState& s) { s.updated_to = "2024-01-02"; },
       [](TuiState* s, const TuiContext&) {
         StartEditing(s, EditField::kUpdatedTo);
         return Status::OK();
       },
       [](S s, F) {
         EXPECT_EQ(s.editing, EditField::kUpdatedTo);
         EXPECT_EQ(s.input, "2024-01-02");
       }},
      // 2. Type.
      {"type appends UTF-8", editing(EditField::kSearchQuery, "ab"),
       [](TuiState* s, const TuiContext&) {
         TypeCharacter(s, U'\u00e9');
         TypeCharacter(s, U'q');
         TypeCharacter(s, 0xD800);  // not a scalar value: ignored
         return Status::OK();
       },
       [](S s, F) { EXPECT_EQ(s.input, "ab\xC3\xA9q"); }},
      // 3. Delete.
      {"delete on empty input", editing(EditField::kSearchQuery, ""),
       [](TuiState* s, const TuiContext&) {
         DeleteCharacter(s);
         return Status::OK();
       },
       [](S s, F) {
         EXPECT_EQ(s.input, "");
         EXPECT_EQ(s.editing, EditField::kSearchQuery);
       }},
      // 4. Cancel.
      {"cancel keeps the committed value",
       [](TuiState& s) {
         s.search_query = "old";
         s.editing = EditField::kSearchQuery;
         s.input = "new";
       },
       [](TuiState* s, const TuiContext&) {
         CancelEditing(s);
         return Status::OK();
       },
       [](S s, F f) {
         EXPECT_FALSE(s.editing.has_value());
         EXPECT_EQ(s.input, "");
         EXPECT_EQ(s.search_query, "old");
         EXPECT_TRUE(f.searches.empty());
       }},
      // 5. Commit the query.
      {"commit query in Search runs it",
       [&](TuiState& s) {
         in_search("")(s);
         s.selected_scope = 2;
         editing(EditField::kSearchQuery, " \u3000deploy\t ")(s);
       },
       CommitEditing,
       [](S s, F f) {
         EXPECT_EQ(s.search_query, "deploy");
         EXPECT_FALSE(s.editing.has_value());
         EXPECT_EQ(s.input, "");
         ASSERT_EQ(f.searches.size(), 1U);
         EXPECT_EQ(f.searches[0].text, "deploy");
         EXPECT_EQ(f.searches[0].scope, "b");
         EXPECT_EQ(f.searches[0].limit, 50);
         EXPECT_EQ(f.searches[0].mode, SearchMode::kLexical);
         EXPECT_EQ(s.search_results.size(), 2U);
         EXPECT_EQ(s.selected_memory, 0U);
         EXPECT_EQ(s.detail_scroll, 0);
         EXPECT_EQ(s.status_message, "Updated search query");
       }},
      {"commit blank query clears the results",
       [&](TuiState& s) {
         in_search("old")(s);
         s.search_results = ToSearchEntries(
             std::vector<backend::SearchHit>{{Record("x", "a", Day(2024, 1, 1)), {}, true, false}});
         editing(EditField::kSearchQuery, "   ")(s);
       },
       CommitEditing,
       [](S s, F f) {
         EXPECT_EQ(s.search_query, "");
         EXPECT_TRUE(s.search_results.empty());
         EXPECT_TRUE(f.searches.empty());
         EXPECT_EQ(s.status_message, "Cleared search query");
       }},
      {"commit query in Recent stores it only", editing(EditField::kSearchQuery, "deploy"),
       CommitEditing,
       [](S s, F f) {
         EXPECT_EQ(s.search_query, "deploy");
         EXPECT_TRUE(f.searches.empty());
         EXPECT_EQ(s.status_message, "Updated search query");
       }},
      {"commit query with an unavailable mode",
       [&](TuiState& s) {
         in_search("")(s);
         s.search_mode = SearchMode::kSemantic;
         editing(EditField::kSearchQuery, "deploy")(s);
       },
       CommitEditing,
       [](S s, F f) {
         EXPECT_TRUE(f.searches.empty());
         EXPECT_EQ(s.status_message,
                   "Semantic search unavailable: vectors are not enabled for this store.");
       }},
      // 6. Commit a date bound.
      {"commit bound trimmed",
       [&](TuiState& s) {
         in_search("")(s);
         editing(EditField::kUpdatedFrom, " 2024-02-29 ")(s);
       },
       CommitEditing,
       [](S s, F f) {
         EXPECT_EQ(s.updated_from, "2024-02-29");
         EXPECT_FALSE(s.editing.has_value());
         EXPECT_EQ(s.input, "");
         EXPECT_EQ(s.selected_memory, 0U);
         EXPECT_EQ(s.detail_scroll, 0);
         EXPECT_EQ(s.status_message, "Updated date filters");
         EXPECT_TRUE(f.searches.empty());
       }},
      {"commit invalid bound keeps editing",
       [&](TuiState& s) {
         s.updated_to = "2024-05-05";
         editing(EditField::kUpdatedTo, " 2023-02-29")(s);
       },
       CommitEditing,
       [](S s, F) {
         EXPECT_EQ(s.updated_to, "2024-05-05");
         EXPECT_EQ(s.editing, EditField::kUpdatedTo);
         EXPECT_EQ(s.input, " 2023-02-29");
         EXPECT_EQ(s.status_message, "day is out of range for the selected month");
       }},
      {"commit empty bound removes it",
       [&](TuiState& s) {
         s.updated_to = "2024-05-05";
         editing(EditField::kUpdatedTo, "  ")(s);
       },
       CommitEditing,
       [](S s, F) {
         EXPECT_EQ(s.updated_to, "");
         EXPECT_EQ(s.status_message, "Updated date filters");
       }},
      // 7. Step the mode.
      {"mode forward from Recent", none,
       [](TuiState* s, const TuiContext& c) { return StepMode(s, c, 1); },
       [](S s, F f) {
         EXPECT_EQ(s.mode, ViewMode::kPinned);
         EXPECT_TRUE(f.searches.empty());
       }},
      {"mode back from Recent wraps to Search and runs the stored query",
       [](TuiState& s) {
         s.search_query = "deploy";
         s.selected_memory = 2;
       },
       [](TuiState* s, const TuiContext& c) { return StepMode(s, c, -1); },
       [](S s, F f) {
         EXPECT_EQ(s.mode, ViewMode::kSearch);
         EXPECT_EQ(s.selected_memory, 0U);
         ASSERT_EQ(f.searches.size(), 1U);
         EXPECT_EQ(f.searches[0].text, "deploy");
         EXPECT_EQ(f.searches[0].scope, std::nullopt);
       }},
      {"mode forward from Search wraps to Recent", in_search("deploy"),
       [](TuiState* s, const TuiContext& c) { return StepMode(s, c, 1); },
       [](S s, F f) {
         EXPECT_EQ(s.mode, ViewMode::kRecent);
         EXPECT_EQ(s.selected_memory, 0U);
         EXPECT_EQ(s.detail_scroll, 0);
         EXPECT_TRUE(f.searches.empty());
       }},
      // 8. Step the search mode.
      {"search mode Semantic empties the results",
       [&](TuiState& s) {
         in_search("deploy")(s);
         s.search_results = ToSearchEntries(
             std::vector<backend::SearchHit>{{Record("x", "a", Day(2024, 1, 1)), {}, true, false}});
       },
       [](TuiState* s, const TuiContext& c) { return StepSearchMode(s, c, 1); },
       [](S s, F f) {
         EXPECT_EQ(s.search_mode, SearchMode::kSemantic);
         EXPECT_TRUE(s.search_results.empty());
         EXPECT_TRUE(f.searches.empty());
         EXPECT_EQ(s.status_message,
                   "Semantic search unavailable: vectors are not enabled for this store.");
       }},
      {"search mode back wraps to Hybrid, vectors enabled",
       [&](TuiState& s) {
         in_search("deploy")(s);
         s.vector_snapshot.vectors_enabled = true;
       },
       [](TuiState* s, const TuiContext& c) { return StepSearchMode(s, c, -1); },
       [](S s, F) {
         EXPECT_EQ(s.search_mode, SearchMode::kHybrid);
         EXPECT_EQ(s.status_message,
                   "Hybrid search unavailable: this CLI session does not have an embedding "
                   "provider attached.");
       }},
      {"search mode in Recent searches nothing", none,
       [](TuiState* s, const TuiContext& c) { return StepSearchMode(s, c, 1); },
       [](S s, F f) {
         EXPECT_EQ(s.search_mode, SearchMode::kSemantic);
         EXPECT_FALSE(s.status_message.has_value());
         EXPECT_TRUE(f.searches.empty());
       }},
      // 9. Step the scope.
      {"scope back wraps and searches in it", in_search("deploy"),
       [](TuiState* s, const TuiContext& c) { return StepScope(s, c, -1); },
       [](S s, F f) {
         EXPECT_EQ(s.selected_scope, 3U);
         EXPECT_EQ(s.selected_memory, 0U);
         ASSERT_EQ(f.searches.size(), 1U);
         EXPECT_EQ(f.searches[0].scope, "c");
       }},
      {"scope in a list of one resets without searching",
       [&](TuiState& s) {
         in_search("deploy")(s);
         s.scopes.resize(1);
       },
       [](TuiState* s, const TuiContext& c) { return StepScope(s, c, 1); },
       [](S s, F f) {
         EXPECT_EQ(s.selected_scope, 0U);
         EXPECT_EQ(s.selected_memory, 0U);
         EXPECT_EQ(s.detail_scroll, 0);
         EXPECT_TRUE(f.searches.empty());
       }},
      // 10. Step the selection.
      {"selection wraps forward from the last",
       [](TuiState& s) {
         s.selected_memory = 2;
         s.detail_scroll = 4;
       },
       [](TuiState* s, const TuiContext&) {
         StepSelection(s, 1);
         return Status::OK();
       },
       [](S s, F) {
         EXPECT_EQ(s.selected_memory, 0U);
         EXPECT_EQ(s.detail_scroll, 0);
       }},
      {"selection wraps back from the first", none,
       [](TuiState* s, const TuiContext&) {
         StepSelection(s, -1);
         return Status::OK();
       },
       [](S s, F) { EXPECT_EQ(s.selected_memory, 2U); }},
      {"selection in an empty list",
       [](TuiState& s) {
         s.mode = ViewMode::kSearch;
         s.detail_scroll = 4;
       },
       [](TuiState* s, const TuiContext&) {
         StepSelection(s, 1);
         return Status::OK();
       },
       [](S s, F) {
         EXPECT_EQ(s.selected_memory, 0U);
         EXPECT_EQ(s.detail_scroll, 4);
       }},
      // 11. Scroll the detail.
      {"scroll up stays at 0", none,
       [](TuiState* s, const TuiContext&) {
         ScrollDetail(s, -1);
         return Status::OK();
       },
       [](S s, F) { EXPECT_EQ(s.detail_scroll, 0); }},
      {"scroll down stays at 65535", [](TuiState& s) { s.detail_scroll = 65535; },
       [](TuiState* s, const TuiContext&) {
         ScrollDetail(s, 1);
         return Status::OK();
       },
       [](S s, F) { EXPECT_EQ(s.detail_scroll, 65535); }},
      {"scroll down and up", [](TuiState& s) { s.detail_scroll = 3; },
       [](TuiState* s, const TuiContext&) {
         ScrollDetail(s, 1);
         ScrollDetail(s, 1);
         ScrollDetail(s, -1);
         return Status::OK();
       },
       [](S s, F) { EXPECT_EQ(s.detail_scroll, 4); }},
      // 12. Refresh.
      {"refresh in Search", in_search("deploy"), Refresh,
       [](S s, F f) {
         EXPECT_EQ(f.searches.size(), 1U);
         EXPECT_EQ(s.search_results.size(), 2U);
         EXPECT_EQ(s.status_message, "Refreshed search results");
       }},
      {"refresh in Search without a query",
       [&](TuiState& s) {
         in_search("")(s);
         s.status_message = "before";
       },
       Refresh,
       [](S s, F f) {
         EXPECT_TRUE(f.searches.empty());
         EXPECT_EQ(s.status_message, "before");
       }},
      {"refresh in Recent does nothing", [](TuiState& s) { s.search_query = "deploy"; }, Refresh,
       [](S s, F f) {
         EXPECT_TRUE(f.searches.empty());
         EXPECT_FALSE(s.status_message.has_value());
       }},
      {"refresh with an unavailable mode",
       [&](TuiState& s) {
         in_search("deploy")(s);
         s.search_mode = SearchMode::kHybrid;
       },
       Refresh,
       [](S s, F f) {
         EXPECT_TRUE(f.searches.empty());
         EXPECT_EQ(s.status_message,
                   "Hybrid search unavailable: vectors are not enabled for this store.");
       }},
      // 13. Reload the vector snapshot.
      {"reload replaces the snapshot", none, ReloadVectorStatus,
       [](S s, F f) {
         EXPECT_EQ(s.vector_snapshot.memory_count, 4U);
         EXPECT_TRUE(s.vector_snapshot.vectors_enabled);
         EXPECT_EQ(s.status_message, "Reloaded vector status snapshot");
         EXPECT_TRUE(f.searches.empty());
       }},
      {"reload in Search with an unavailable mode",
       [&](TuiState& s) {
         in_search("deploy")(s);
         s.search_mode = SearchMode::kHybrid;
       },
       ReloadVectorStatus,
       [](S s, F) {
         EXPECT_EQ(s.status_message,
                   "Hybrid search unavailable: this CLI session does not have an embedding "
                   "provider attached.");
       }},
      {"reload in Search searches again", in_search("deploy"), ReloadVectorStatus,
       [](S s, F f) {
         EXPECT_EQ(f.searches.size(), 1U);
         EXPECT_EQ(s.status_message, "Reloaded vector status snapshot");
       }},
      // 14. Focus.
      {"focus forward wraps from Detail", [](TuiState& s) { s.focus = Focus::kDetail; },
       [](TuiState* s, const TuiContext&) {
         StepFocus(s, 1);
         return Status::OK();
       },
       [](S s, F) { EXPECT_EQ(s.focus, Focus::kModes); }},
      {"focus back wraps from Modes", [](TuiState& s) { s.focus = Focus::kModes; },
       [](TuiState* s, const TuiContext&) {
         StepFocus(s, -1);
         return Status::OK();
       },
       [](S s, F) { EXPECT_EQ(s.focus, Focus::kDetail); }},
      {"focus set", none,
       [](TuiState* s, const TuiContext&) {
         SetFocus(s, Focus::kScopes);
         return Status::OK();
       },
       [](S s, F) { EXPECT_EQ(s.focus, Focus::kScopes); }},
  };
  const TuiState initial = state_;
  for (const TransitionCase& c : cases) {
    SCOPED_TRACE(c.name);
    TuiState state = initial;
    store_.searches.clear();
    store_.vector_status.vectors_enabled = true;  // seen only by a reload
    c.setup(state);
    ASSERT_OK(c.act(&state, context()));
    c.check(state, store_);
  }
}

TEST_F(TuiStateTest, UnicodeBackspaceRemovesWholeCharacters) {
  state_.editing = EditField::kSearchQuery;
  for (char32_t c : std::u32string(U"a\u00e9\u20ac\U0001F600")) TypeCharacter(&state_, c);
  EXPECT_EQ(state_.input, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  const char* after[] = {"a\xC3\xA9\xE2\x82\xAC", "a\xC3\xA9", "a", "", ""};
  for (const char* expected : after) {
    DeleteCharacter(&state_);
    EXPECT_EQ(state_.input, expected);
  }
}

TEST_F(TuiStateTest, StoreFailuresEndTheScreen) {
  state_.mode = ViewMode::kSearch;
  state_.search_query = "deploy";
  store_.fail_search = true;
  Status refreshed = Refresh(&state_, context());
  EXPECT_EQ(CodeOf(refreshed), CliErrorCode::kBackendError);
  EXPECT_EQ(refreshed.message(), "invalid persisted data for `payload_json`: unreadable");
  store_.fail_search = false;
  store_.fail_vector_status = true;
  EXPECT_EQ(CodeOf(ReloadVectorStatus(&state_, context())), CliErrorCode::kBackendError);
}

}  // namespace
}  // namespace vantri::cli::tui
