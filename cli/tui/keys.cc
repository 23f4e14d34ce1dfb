#include "cli/tui/keys.h"

namespace vantri::cli::tui {

namespace {

TuiAction Act(ActionKind kind, int step = 0) {
  TuiAction a;
  a.kind = kind;
  a.step = step;
  return a;
}

TuiAction EditAction(EditField field) {
  TuiAction a = Act(ActionKind::kStartEditing);
  a.field = field;
  return a;
}

TuiAction FocusAction(Focus focus) {
  TuiAction a = Act(ActionKind::kSetFocus);
  a.focus = focus;
  return a;
}

TuiAction MapEditingKey(const KeyEvent& key) {
  switch (key.code) {
    case KeyCode::kBackspace:
      return Act(ActionKind::kDeleteCharacter);
    case KeyCode::kEnter:
      return Act(ActionKind::kCommitEditing);
    case KeyCode::kEsc:
      return Act(ActionKind::kCancelEditing);
    case KeyCode::kChar: {
      if (key.ctrl) return Act(ActionKind::kNone);
      TuiAction a = Act(ActionKind::kTypeCharacter);
      a.character = key.character;
      return a;
    }
    default:
      return Act(ActionKind::kNone);
  }
}

// The movement keys as the focus tables name them.
enum class Move : uint8_t { kNone, kForward, kBack, kUp, kDown, kEsc };

Move MoveOf(const KeyEvent& key) {
  switch (key.code) {
    case KeyCode::kEnter:
    case KeyCode::kRight:
      return Move::kForward;
    case KeyCode::kLeft:
      return Move::kBack;
    case KeyCode::kUp:
      return Move::kUp;
    case KeyCode::kDown:
      return Move::kDown;
    case KeyCode::kEsc:
      return Move::kEsc;
    case KeyCode::kChar:
      switch (key.character) {
        case U'l':
          return Move::kForward;
        case U'h':
          return Move::kBack;
        case U'k':
          return Move::kUp;
        case U'j':
          return Move::kDown;
        default:
          return Move::kNone;
      }
    default:
      return Move::kNone;
  }
}

TuiAction MapFocusKey(Focus focus, Move move) {
  const int step = move == Move::kUp ? -1 : 1;
  const bool vertical = move == Move::kUp || move == Move::kDown;
  switch (focus) {
    case Focus::kModes:
      if (move == Move::kForward) return FocusAction(Focus::kSearchModes);
      if (vertical) return Act(ActionKind::kStepMode, step);
      break;
    case Focus::kSearchModes:
      if (move == Move::kForward) return FocusAction(Focus::kScopes);
      if (move == Move::kBack) return FocusAction(Focus::kModes);
      if (vertical) return Act(ActionKind::kStepSearchMode, step);
      break;
    case Focus::kScopes:
      if (move == Move::kForward) return FocusAction(Focus::kMemories);
      if (move == Move::kBack) return FocusAction(Focus::kSearchModes);
      if (vertical) return Act(ActionKind::kStepScope, step);
      break;
    case Focus::kMemories:
      if (move == Move::kForward) return FocusAction(Focus::kDetail);
      if (move == Move::kBack) return FocusAction(Focus::kScopes);
      if (vertical) return Act(ActionKind::kStepSelection, step);
      break;
    case Focus::kDetail:
      if (move == Move::kBack || move == Move::kEsc) return FocusAction(Focus::kMemories);
      if (vertical) return Act(ActionKind::kScrollDetail, step);
      break;
  }
  return Act(ActionKind::kNone);
}

}  // namespace

TuiAction MapKey(const TuiState& state, const KeyEvent& key) {
  if (key.kind != KeyKind::kPress) return Act(ActionKind::kNone);
  if (state.editing) return MapEditingKey(key);
  if (key.code == KeyCode::kChar) {
    // Character keys count by their character alone, whatever is held; only
    // quitting asks that Ctrl is not.
    switch (key.character) {
      case U'q':
        if (!key.ctrl) return Act(ActionKind::kQuit);
        break;
      case U'/':
        return EditAction(EditField::kSearchQuery);
      case U'f':
        return EditAction(EditField::kUpdatedFrom);
      case U't':
        return EditAction(EditField::kUpdatedTo);
      case U'r':
        if (state.mode == ViewMode::kSearch) return Act(ActionKind::kRefresh);
        break;
      case U'R':
        return Act(ActionKind::kReloadVectorStatus);
      default:
        break;
    }
  } else if (key.code == KeyCode::kBackTab || (key.code == KeyCode::kTab && key.shift)) {
    return Act(ActionKind::kStepFocus, -1);
  } else if (key.code == KeyCode::kTab) {
    return Act(ActionKind::kStepFocus, 1);
  }
  return MapFocusKey(state.focus, MoveOf(key));
}

Result<LoopControl> ApplyAction(TuiState* state, const TuiContext& context,
                                const TuiAction& action) {
  switch (action.kind) {
    case ActionKind::kNone:
      break;
    case ActionKind::kQuit:
      return LoopControl::kQuit;
    case ActionKind::kStartEditing:
      StartEditing(state, action.field);
      break;
    case ActionKind::kTypeCharacter:
      if (state->editing) TypeCharacter(state, action.character);
      break;
    case ActionKind::kDeleteCharacter:
      if (state->editing) DeleteCharacter(state);
      break;
    case ActionKind::kCancelEditing:
      CancelEditing(state);
      break;
    case ActionKind::kCommitEditing:
      if (state->editing) TRY(CommitEditing(state, context));
      break;
    case ActionKind::kStepMode:
      TRY(StepMode(state, context, action.step));
      break;
    case ActionKind::kStepSearchMode:
      TRY(StepSearchMode(state, context, action.step));
      break;
    case ActionKind::kStepScope:
      TRY(StepScope(state, context, action.step));
      break;
    case ActionKind::kStepSelection:
      StepSelection(state, action.step);
      break;
    case ActionKind::kScrollDetail:
      ScrollDetail(state, action.step);
      break;
    case ActionKind::kRefresh:
      TRY(Refresh(state, context));
      break;
    case ActionKind::kReloadVectorStatus:
      TRY(ReloadVectorStatus(state, context));
      break;
    case ActionKind::kSetFocus:
      SetFocus(state, action.focus);
      break;
    case ActionKind::kStepFocus:
      StepFocus(state, action.step);
      break;
  }
  return LoopControl::kContinue;
}

}  // namespace vantri::cli::tui
