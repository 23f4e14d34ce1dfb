// The keys of the `ui` screen: a key event as the terminal reports it, the
// action a key asks for, and the tables between them.
#pragma once

#include <cstdint>

#include "cli/tui/state.h"

namespace vantri::cli::tui {

enum class KeyCode : uint8_t {
  kChar,  // a character key; `KeyEvent::character` holds it
  kEnter,
  kTab,
  kBackTab,  // Shift+Tab as terminals send it
  kBackspace,
  kEsc,
  kLeft,
  kRight,
  kUp,
  kDown,
  kHome,
  kEnd,
  kPageUp,
  kPageDown,
  kInsert,
  kDelete,
  kFunction,
};

enum class KeyKind : uint8_t { kPress, kRepeat, kRelease };

struct KeyEvent {
  KeyCode code = KeyCode::kChar;
  char32_t character = 0;  // for kChar: the character as typed (shifted)
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  KeyKind kind = KeyKind::kPress;
};

// What a key asks of the state; `MapKey` picks it, `ApplyAction` performs it.
enum class ActionKind : uint8_t {
  kNone,
  kQuit,
  kStartEditing,   // field
  kTypeCharacter,  // character
  kDeleteCharacter,
  kCancelEditing,
  kCommitEditing,
  kStepMode,        // step
  kStepSearchMode,  // step
  kStepScope,       // step
  kStepSelection,   // step
  kScrollDetail,    // step
  kRefresh,
  kReloadVectorStatus,
  kSetFocus,   // focus
  kStepFocus,  // step
};

struct TuiAction {
  ActionKind kind = ActionKind::kNone;
  int step = 0;  // +1 next / down, -1 previous / up
  EditField field = EditField::kSearchQuery;
  Focus focus = Focus::kMemories;
  char32_t character = 0;

  bool operator==(const TuiAction&) const = default;
};

// The action `key` asks for in `state`: the editing table while a field is
// edited, else the global keys, then the keys of the focused panel. Only
// presses act; repeats and releases give kNone. Pure: reads `state` only.
TuiAction MapKey(const TuiState& state, const KeyEvent& key);

enum class LoopControl : uint8_t { kContinue, kQuit };

// Performs `action` on `state`. A failed search or status load ends the
// screen with its error.
Result<LoopControl> ApplyAction(TuiState* state, const TuiContext& context,
                                const TuiAction& action);

}  // namespace vantri::cli::tui
