// The screen's loading functions over a real store in a temporary directory.
#include <gtest/gtest.h>

#include "backend/store.h"
#include "cli/tui/state.h"
#include "tests/testing/testing.h"
#include "tests/tui/tui_test_util.h"

namespace vantri::cli::tui {
namespace {

using testing::Day;
using testing::Record;

std::vector<std::string> Ids(const std::vector<TuiEntry>& entries) {
  std::vector<std::string> ids;
  for (const TuiEntry& e : entries) ids.push_back(e.record.id);
  return ids;
}

TEST(TuiLoadTest, EmptyStore) {
  vantri::testing::TempDir dir;
  ASSERT_OK_AND_ASSIGN(auto store, backend::OpenStore(dir.Join("store"), true, nullptr));
  ASSERT_OK_AND_ASSIGN(TuiState state, LoadTuiState({store.get(), 200}));
  EXPECT_TRUE(state.recent.empty());
  EXPECT_TRUE(state.pinned.empty());
  ASSERT_EQ(state.scopes.size(), 1U);
  EXPECT_EQ(state.scopes[0].label, "All scopes");
  EXPECT_EQ(state.vector_snapshot.memory_count, 0U);
  EXPECT_EQ(state.vector_snapshot.coverage_percent, 0);
  EXPECT_FALSE(state.vector_snapshot.vectors_enabled);
  EXPECT_FALSE(state.vector_snapshot.semantic_available);
  EXPECT_FALSE(state.vector_snapshot.provider_attached);
}

TEST(TuiLoadTest, ListsScopesAndSearch) {
  vantri::testing::TempDir dir;
  ASSERT_OK_AND_ASSIGN(auto store, backend::OpenStore(dir.Join("store"), true, nullptr));
  backend::MemoryRecord deploy = Record("m1", "proj", Day(2024, 1, 1), true);
  deploy.title = "Deploy steps";
  deploy.fts_text = "Deploy steps";
  for (backend::MemoryRecord r :
       {deploy, Record("m2", "Proj", Day(2024, 2, 1)), Record("m3", "it's", Day(2024, 3, 1)),
        Record("m4", "proj", Day(2023, 12, 1), true)}) {
    ASSERT_OK(store->RememberMemory(std::move(r)).status());
  }
  const TuiContext context{store.get(), 3};
  ASSERT_OK_AND_ASSIGN(TuiState state, LoadTuiState(context));
  EXPECT_EQ(Ids(state.recent), (std::vector<std::string>{"m3", "m2", "m1"}));
  EXPECT_EQ(state.recent[0].updated_day, "2024-03-01");
  EXPECT_EQ(Ids(state.pinned), (std::vector<std::string>{"m1", "m4"}));
  std::vector<std::string> labels;
  for (const ScopeOption& s : state.scopes) labels.push_back(s.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"All scopes", "Proj", "it's", "proj"}));
  EXPECT_EQ(state.vector_snapshot.memory_count, 4U);
  EXPECT_EQ(state.vector_snapshot.embedded_count, 0U);

  state.mode = ViewMode::kSearch;
  state.search_query = "deploy";
  ASSERT_OK(RunSearch(&state, context));
  ASSERT_EQ(Ids(state.search_results), (std::vector<std::string>{"m1"}));
  ASSERT_TRUE(state.search_results[0].search_match.has_value());
  EXPECT_TRUE(state.search_results[0].search_match->lexical_match);
  EXPECT_FALSE(state.search_results[0].search_match->semantic_score.has_value());
  state.selected_scope = 2;  // "it's": searched in that scope only
  ASSERT_OK(RunSearch(&state, context));
  EXPECT_TRUE(state.search_results.empty());
}

}  // namespace
}  // namespace vantri::cli::tui
