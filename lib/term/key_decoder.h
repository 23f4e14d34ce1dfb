// Key events and the decoder that turns the bytes a terminal sends on its
// input into them.
//
// The decoder understands what a terminal in raw mode sends: UTF-8 characters,
// the C0 controls (Enter, Tab, Backspace as 0x7F or 0x08, Esc, Ctrl+letter),
// Esc before a key as Alt, CSI and SS3 sequences for the arrows, Home, End,
// Insert, Delete, Page Up/Down, F1 to F12 and back-tab ("ESC[Z"), the modifier
// parameter of "ESC[1;5A" (with an optional ":kind" event type), and bracketed
// paste ("ESC[200~ ... ESC[201~"), whose text is dropped. Sequences it does not
// know (mouse, focus and other reports) are dropped whole.
//
// A lone Esc and the start of a sequence look the same until more bytes come.
// The decoder never looks at a clock: when `HasPending()` is true after a read,
// the caller waits a short time (`kEscapeWait`) for more bytes and calls
// `Flush()` when none came, which decodes what is pending as it stands.
//
// Thread safety: none; one decoder belongs to one reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace vantri::term {

enum class KeyCode : uint8_t {
  kChar,  // `KeyEvent::ch` holds the character
  kEnter,
  kTab,
  kBackTab,  // Shift+Tab; reported with `shift` set
  kBackspace,
  kEsc,
  kUp,
  kDown,
  kLeft,
  kRight,
  kHome,
  kEnd,
  kInsert,
  kDelete,
  kPageUp,
  kPageDown,
  kFunction,  // `KeyEvent::function` holds 1 to 12
};

// Press, or (only from terminals that report them) repeat and release.
enum class KeyKind : uint8_t { kPress, kRepeat, kRelease };

struct KeyModifiers {
  bool shift = false;
  bool ctrl = false;
  bool alt = false;

  bool operator==(const KeyModifiers&) const = default;
};

struct KeyEvent {
  KeyCode code = KeyCode::kChar;
  // The character of a `kChar` key: for Ctrl+letter the lower-case letter with
  // `ctrl` set. 0 for other codes.
  char32_t ch = 0;
  // 1 to 12 for `kFunction`, else 0.
  uint8_t function = 0;
  KeyModifiers modifiers;
  KeyKind kind = KeyKind::kPress;

  bool operator==(const KeyEvent&) const = default;
};

// "Enter", "Ctrl+c", "Shift+Up", "F5", "Alt+x": for test output and logs.
std::string KeyName(const KeyEvent& key);

class KeyDecoder {
 public:
  // How long a reader waits for the rest of a sequence after an Esc before it
  // calls `Flush()`.
  static constexpr std::chrono::milliseconds kEscapeWait{25};

  // Appends bytes read from the terminal; complete keys become available
  // through `Next()`. Bytes may be split anywhere between calls.
  void Feed(std::string_view bytes);

  // The next decoded key, oldest first, or nullopt when none is complete.
  std::optional<KeyEvent> Next();

  // True when bytes are held that may still become part of a longer key: an
  // Esc, an unfinished sequence or an unfinished UTF-8 character (not a paste
  // in progress, whose end may come at any time).
  bool HasPending() const;

  // Decodes what is pending as if no more bytes will follow: a lone Esc is the
  // Esc key, Esc with one more byte that began a sequence is Alt with that
  // byte, an unfinished sequence or character is dropped.
  void Flush();

 private:
  // Decodes from the front of `pending_` as far as whole keys go.
  void Decode();
  // Decodes one key at the front of `pending_`. Returns the bytes consumed, or
  // 0 when more bytes are needed.
  size_t DecodeOne(std::string_view bytes);
  size_t DecodeEscape(std::string_view bytes);
  size_t DecodeCsi(std::string_view bytes);
  // Skips pasted text up to and including the end marker.
  void SkipPaste();
  void Emit(KeyEvent key) { events_.push_back(key); }

  std::string pending_;
  bool in_paste_ = false;
  std::deque<KeyEvent> events_;
};

}  // namespace vantri::term
