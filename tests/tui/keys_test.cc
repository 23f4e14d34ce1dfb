#include "cli/tui/keys.h"

#include <gtest/gtest.h>

#include "tests/testing/testing.h"
#include "tests/tui/tui_test_util.h"

namespace vantri::cli::tui {
namespace {

using testing::Day;
using testing::FakeStore;
using testing::Record;

KeyEvent Char(char32_t c, bool ctrl = false, bool shift = false, bool alt = false) {
  KeyEvent k;
  k.code = KeyCode::kChar;
  k.character = c;
  k.ctrl = ctrl;
  k.shift = shift;
  k.alt = alt;
  return k;
}
KeyEvent Ctrl(char32_t c) { return Char(c, true); }
KeyEvent Named(KeyCode code, bool shift = false) {
  KeyEvent k;
  k.code = code;
  k.shift = shift;
  return k;
}

TuiAction Act(ActionKind kind, int step = 0) {
  TuiAction a;
  a.kind = kind;
  a.step = step;
  return a;
}
TuiAction Edit(EditField field) {
  TuiAction a = Act(ActionKind::kStartEditing);
  a.field = field;
  return a;
}
TuiAction FocusOn(Focus focus) {
  TuiAction a = Act(ActionKind::kSetFocus);
  a.focus = focus;
  return a;
}
TuiAction Type(char32_t c) {
  TuiAction a = Act(ActionKind::kTypeCharacter);
  a.character = c;
  return a;
}
const TuiAction kNothing = Act(ActionKind::kNone);

struct KeyCase {
  Focus focus;
  ViewMode mode;
  KeyEvent key;
  TuiAction action;
};

void CheckKeys(const std::vector<KeyCase>& cases, bool editing) {
  for (size_t i = 0; i < cases.size(); ++i) {
    const KeyCase& c = cases[i];
    TuiState state;
    state.scopes = {{"All scopes", std::nullopt}};
    state.focus = c.focus;
    state.mode = c.mode;
    if (editing) state.editing = EditField::kUpdatedFrom;
    TuiAction got = MapKey(state, c.key);
    EXPECT_EQ(got, c.action) << "case " << i << ": got kind " << static_cast<int>(got.kind)
                             << " step " << got.step;
  }
}

constexpr Focus kModes = Focus::kModes;
constexpr Focus kSearchModes = Focus::kSearchModes;
constexpr Focus kScopes = Focus::kScopes;
constexpr Focus kMemories = Focus::kMemories;
constexpr Focus kDetail = Focus::kDetail;
constexpr ViewMode kRecent = ViewMode::kRecent;
constexpr ViewMode kPinned = ViewMode::kPinned;
constexpr ViewMode kSearch = ViewMode::kSearch;

TEST(TuiKeysTest, GlobalKeys) {
  CheckKeys(
      {
          {kMemories, kRecent, Char('q'), Act(ActionKind::kQuit)},
          {kDetail, kSearch, Char('q', false, false, true), Act(ActionKind::kQuit)},
          {kMemories, kRecent, Ctrl('q'), kNothing},
          {kMemories, kRecent, Char('Q', false, true), kNothing},
          {kMemories, kRecent, Ctrl('c'), kNothing},
          {kDetail, kRecent, Char('/'), Edit(EditField::kSearchQuery)},
          {kModes, kPinned, Char('f'), Edit(EditField::kUpdatedFrom)},
          {kScopes, kRecent, Char('t'), Edit(EditField::kUpdatedTo)},
          {kScopes, kRecent, Ctrl('t'), Edit(EditField::kUpdatedTo)},
          {kMemories, kSearch, Char('r'), Act(ActionKind::kRefresh)},
          {kDetail, kSearch, Char('r'), Act(ActionKind::kRefresh)},
          {kMemories, kRecent, Char('r'), kNothing},
          {kMemories, kPinned, Char('r'), kNothing},
          {kModes, kRecent, Char('R', false, true), Act(ActionKind::kReloadVectorStatus)},
          {kDetail, kPinned, Char('R', false, true), Act(ActionKind::kReloadVectorStatus)},
          {kScopes, kSearch, Char('R', false, true), Act(ActionKind::kReloadVectorStatus)},
          {kDetail, kRecent, Named(KeyCode::kTab), Act(ActionKind::kStepFocus, 1)},
          {kModes, kRecent, Named(KeyCode::kBackTab), Act(ActionKind::kStepFocus, -1)},
          {kModes, kRecent, Named(KeyCode::kTab, true), Act(ActionKind::kStepFocus, -1)},
      },
      false);
}

TEST(TuiKeysTest, FocusKeys) {
  const TuiAction prev_mode = Act(ActionKind::kStepMode, -1);
  const TuiAction next_mode = Act(ActionKind::kStepMode, 1);
  CheckKeys(
      {
          {kModes, kRecent, Named(KeyCode::kEnter), FocusOn(kSearchModes)},
          {kModes, kRecent, Named(KeyCode::kRight), FocusOn(kSearchModes)},
          {kModes, kRecent, Char('l'), FocusOn(kSearchModes)},
          {kModes, kRecent, Named(KeyCode::kLeft), kNothing},
          {kModes, kRecent, Char('h'), kNothing},
          {kModes, kRecent, Named(KeyCode::kUp), prev_mode},
          {kModes, kRecent, Char('k'), prev_mode},
          {kModes, kRecent, Named(KeyCode::kDown), next_mode},
          {kModes, kRecent, Char('j'), next_mode},
          {kModes, kRecent, Ctrl('j'), next_mode},
          {kModes, kRecent, Char('J', false, true), kNothing},
          {kModes, kRecent, Named(KeyCode::kEsc), kNothing},
          {kSearchModes, kRecent, Char('l'), FocusOn(kScopes)},
          {kSearchModes, kRecent, Named(KeyCode::kLeft), FocusOn(kModes)},
          {kSearchModes, kRecent, Named(KeyCode::kUp), Act(ActionKind::kStepSearchMode, -1)},
          {kSearchModes, kRecent, Char('j'), Act(ActionKind::kStepSearchMode, 1)},
          {kSearchModes, kRecent, Named(KeyCode::kEsc), kNothing},
          {kScopes, kRecent, Named(KeyCode::kEnter), FocusOn(kMemories)},
          {kScopes, kRecent, Char('h'), FocusOn(kSearchModes)},
          {kScopes, kRecent, Char('k'), Act(ActionKind::kStepScope, -1)},
          {kScopes, kRecent, Named(KeyCode::kDown), Act(ActionKind::kStepScope, 1)},
          {kMemories, kRecent, Named(KeyCode::kRight), FocusOn(kDetail)},
          {kMemories, kRecent, Named(KeyCode::kLeft), FocusOn(kScopes)},
          {kMemories, kRecent, Char('k'), Act(ActionKind::kStepSelection, -1)},
          {kMemories, kRecent, Named(KeyCode::kDown), Act(ActionKind::kStepSelection, 1)},
          {kMemories, kRecent, Named(KeyCode::kEsc), kNothing},
          {kDetail, kRecent, Named(KeyCode::kEnter), kNothing},
          {kDetail, kRecent, Named(KeyCode::kRight), kNothing},
          {kDetail, kRecent, Char('l'), kNothing},
          {kDetail, kRecent, Char('h'), FocusOn(kMemories)},
          {kDetail, kRecent, Named(KeyCode::kEsc), FocusOn(kMemories)},
          {kDetail, kRecent, Named(KeyCode::kUp), Act(ActionKind::kScrollDetail, -1)},
          {kDetail, kRecent, Char('j'), Act(ActionKind::kScrollDetail, 1)},
          {kMemories, kRecent, Named(KeyCode::kHome), kNothing},
          {kMemories, kRecent, Named(KeyCode::kPageDown), kNothing},
          {kMemories, kRecent, Named(KeyCode::kFunction), kNothing},
          {kMemories, kRecent, Named(KeyCode::kBackspace), kNothing},
          {kMemories, kRecent, Char('x'), kNothing},
      },
      false);
}

TEST(TuiKeysTest, EditingKeys) {
  CheckKeys(
      {
          {kMemories, kRecent, Named(KeyCode::kBackspace), Act(ActionKind::kDeleteCharacter)},
          {kMemories, kRecent, Named(KeyCode::kEnter), Act(ActionKind::kCommitEditing)},
          {kDetail, kRecent, Named(KeyCode::kEsc), Act(ActionKind::kCancelEditing)},
          {kMemories, kRecent, Char('q'), Type('q')},
          {kMemories, kSearch, Char('r'), Type('r')},
          {kMemories, kRecent, Char('R', false, true), Type('R')},
          {kMemories, kRecent, Char('/'), Type('/')},
          {kMemories, kRecent, Char('f'), Type('f')},
          {kMemories, kRecent, Char('t'), Type('t')},
          {kMemories, kRecent, Char('j'), Type('j')},
          {kDetail, kRecent, Char('h'), Type('h')},
          {kMemories, kRecent, Char(U'\u00e9', false, false, true), Type(U'\u00e9')},
          {kMemories, kRecent, Ctrl('q'), kNothing},
          {kMemories, kRecent, Ctrl('c'), kNothing},
          {kMemories, kRecent, Named(KeyCode::kTab), kNothing},
          {kMemories, kRecent, Named(KeyCode::kBackTab), kNothing},
          {kMemories, kRecent, Named(KeyCode::kLeft), kNothing},
          {kMemories, kRecent, Named(KeyCode::kDown), kNothing},
          {kMemories, kRecent, Named(KeyCode::kHome), kNothing},
          {kMemories, kRecent, Named(KeyCode::kDelete), kNothing},
          {kMemories, kRecent, Named(KeyCode::kFunction), kNothing},
      },
      true);
}

TEST(TuiKeysTest, OnlyPressesAct) {
  for (KeyKind kind : {KeyKind::kRepeat, KeyKind::kRelease}) {
    for (bool editing : {false, true}) {
      TuiState state;
      state.scopes = {{"All scopes", std::nullopt}};
      if (editing) state.editing = EditField::kSearchQuery;
      for (KeyEvent key : {Char('q'), Char('a'), Named(KeyCode::kTab), Named(KeyCode::kEnter),
                           Named(KeyCode::kDown), Named(KeyCode::kBackspace)}) {
        key.kind = kind;
        EXPECT_EQ(MapKey(state, key), kNothing);
      }
    }
  }
}

// Keys as a user presses them, through the tables and the transitions.
TEST(TuiKeysTest, SessionThroughKeys) {
  FakeStore store;
  store.recent = {Record("r1", "a", Day(2024, 3, 1)), Record("r2", "b", Day(2024, 2, 1))};
  store.hits = {{Record("h1", "a", Day(2024, 1, 10)), std::nullopt, true, false}};
  TuiContext context{&store, 20};
  ASSERT_OK_AND_ASSIGN(TuiState state, LoadTuiState(context));
  auto press = [&](const KeyEvent& key) {
    auto control = ApplyAction(&state, context, MapKey(state, key));
    EXPECT_TRUE(control.ok()) << control.status().ToString();
    return control.ok() ? *control : LoopControl::kQuit;
  };
  // Focus Detail, then / starts editing the query there; q is typed.
  state.focus = Focus::kDetail;
  for (KeyEvent key : {Char('/'), Char('q'), Char('x'), Named(KeyCode::kBackspace)}) {
    EXPECT_EQ(press(key), LoopControl::kContinue);
  }
  EXPECT_EQ(state.input, "q");
  press(Named(KeyCode::kEsc));
  EXPECT_FALSE(state.editing.has_value());
  EXPECT_EQ(state.search_query, "");
  EXPECT_EQ(state.focus, Focus::kDetail);
  // Esc in Detail goes back to the list; j moves the highlight.
  press(Named(KeyCode::kEsc));
  EXPECT_EQ(state.focus, Focus::kMemories);
  press(Char('j'));
  EXPECT_EQ(state.selected_memory, 1U);
  // A query typed in Recent is stored; moving to Search runs it.
  for (KeyEvent key : {Char('/'), Char('d'), Char('e'), Char('v'), Named(KeyCode::kEnter)}) {
    press(key);
  }
  EXPECT_EQ(state.search_query, "dev");
  EXPECT_TRUE(store.searches.empty());
  for (KeyEvent key : {Named(KeyCode::kTab), Named(KeyCode::kTab), Named(KeyCode::kUp)}) {
    press(key);
  }
  EXPECT_EQ(state.focus, Focus::kModes);
  EXPECT_EQ(state.mode, ViewMode::kSearch);
  ASSERT_EQ(store.searches.size(), 1U);
  EXPECT_EQ(store.searches[0].text, "dev");
  EXPECT_EQ(store.searches[0].limit, 20);
  press(Char('r'));
  EXPECT_EQ(store.searches.size(), 2U);
  EXPECT_EQ(state.status_message, "Refreshed search results");
  // A bad bound keeps editing with its message; Ctrl+C and Ctrl+Q do not quit.
  for (KeyEvent key : {Char('f'), Char('2'), Char('0'), Char('2'), Char('4'), Char('/'),
                       Named(KeyCode::kEnter), Ctrl('c'), Ctrl('q')}) {
    EXPECT_EQ(press(key), LoopControl::kContinue);
  }
  EXPECT_EQ(state.editing, EditField::kUpdatedFrom);
  EXPECT_EQ(state.input, "2024/");
  EXPECT_EQ(state.status_message, "dates must use YYYY-MM-DD");
  press(Named(KeyCode::kEsc));
  EXPECT_EQ(press(Ctrl('q')), LoopControl::kContinue);
  EXPECT_EQ(press(Char('Q', false, true)), LoopControl::kContinue);
  EXPECT_EQ(press(Char('q')), LoopControl::kQuit);
}

}  // namespace
}  // namespace vantri::cli::tui
