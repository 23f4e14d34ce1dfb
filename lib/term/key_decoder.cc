#include "lib/term/key_decoder.h"

#include <algorithm>

#include "lib/base/utf8.h"
#include "lib/term/text_width.h"

namespace vantri::term {
namespace {

constexpr char kEsc = 0x1B;
// A CSI sequence longer than this is not one a terminal sends for a key; it is
// dropped so that garbage cannot make the decoder hold bytes without bound.
constexpr size_t kMaxSequence = 64;
constexpr std::string_view kPasteEnd = "\x1b[201~";
// Parameters above this are clamped; no key uses one.
constexpr int kMaxParam = 100000;

struct Decoded {
  size_t consumed = 0;  // 0: more bytes are needed
  std::optional<KeyEvent> key;
};

KeyEvent Key(KeyCode code, KeyModifiers modifiers = {}) {
  KeyEvent key;
  key.code = code;
  key.modifiers = modifiers;
  return key;
}

KeyEvent CharKey(char32_t ch, KeyModifiers modifiers = {}) {
  KeyEvent key = Key(KeyCode::kChar, modifiers);
  key.ch = ch;
  return key;
}

KeyEvent FunctionKey(int n, KeyModifiers modifiers = {}) {
  KeyEvent key = Key(KeyCode::kFunction, modifiers);
  key.function = static_cast<uint8_t>(n);
  return key;
}

// Number of bytes of the UTF-8 sequence that `lead` starts, 0 when it starts none.
size_t Utf8LengthFromLead(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

Decoded DecodeUtf8Key(std::string_view bytes) {
  const size_t need = Utf8LengthFromLead(static_cast<unsigned char>(bytes[0]));
  if (need == 0) return {1, std::nullopt};
  for (size_t i = 1; i < std::min(need, bytes.size()); ++i) {
    if ((static_cast<unsigned char>(bytes[i]) & 0xC0) != 0x80) return {1, std::nullopt};
  }
  if (bytes.size() < need) return {};
  if (Utf8SequenceLength(bytes, 0) != need) return {1, std::nullopt};
  size_t pos = 0;
  return {need, CharKey(DecodeUtf8(bytes, &pos))};
}

// A key that is one byte other than Esc.
Decoded DecodePlain(std::string_view bytes) {
  const auto b = static_cast<unsigned char>(bytes[0]);
  const KeyModifiers ctrl{.ctrl = true};
  switch (b) {
    case '\r':
    case '\n':
      return {1, Key(KeyCode::kEnter)};
    case '\t':
      return {1, Key(KeyCode::kTab)};
    case 0x7F:
    case 0x08:
      return {1, Key(KeyCode::kBackspace)};
    case 0x00:
      return {1, CharKey(U' ', ctrl)};
    default:
      break;
  }
  if (b >= 0x01 && b <= 0x1A) return {1, CharKey(U'a' + (b - 1), ctrl)};
  if (b >= 0x1C && b <= 0x1F) return {1, CharKey(static_cast<char32_t>(b + 0x40), ctrl)};
  if (b < 0x80) return {1, CharKey(b)};
  return DecodeUtf8Key(bytes);
}

// The modifiers of an xterm modifier parameter (1 + a bit set of Shift 1,
// Alt 2, Ctrl 4, Meta 8, Meta counting as Alt).
KeyModifiers ModifiersFromParam(int param) {
  const int bits = std::max(param, 1) - 1;
  return KeyModifiers{
      .shift = (bits & 1) != 0, .ctrl = (bits & 4) != 0, .alt = (bits & (2 | 8)) != 0};
}

KeyKind KindFromParam(int param) {
  if (param == 2) return KeyKind::kRepeat;
  if (param == 3) return KeyKind::kRelease;
  return KeyKind::kPress;
}

// Parameters of a CSI sequence: "p0;p1:p1sub;..." as far as keys use them.
struct CsiParams {
  int first = 1;
  int modifier = 1;
  int kind = 1;
};

int ParseNumber(std::string_view text, int fallback) {
  if (text.empty()) return fallback;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    value = std::min(value * 10 + (c - '0'), kMaxParam);
  }
  return value;
}

CsiParams ParseCsiParams(std::string_view text) {
  CsiParams params;
  const size_t semi = text.find(';');
  params.first = ParseNumber(text.substr(0, semi), 1);
  if (semi == std::string_view::npos) return params;
  std::string_view second = text.substr(semi + 1);
  second = second.substr(0, second.find(';'));
  const size_t colon = second.find(':');
  params.modifier = ParseNumber(second.substr(0, colon), 1);
  if (colon != std::string_view::npos) params.kind = ParseNumber(second.substr(colon + 1), 1);
  return params;
}

std::optional<KeyEvent> TildeKey(int code, KeyModifiers m) {
  switch (code) {
    case 1:
    case 7:
      return Key(KeyCode::kHome, m);
    case 2:
      return Key(KeyCode::kInsert, m);
    case 3:
      return Key(KeyCode::kDelete, m);
    case 4:
    case 8:
      return Key(KeyCode::kEnd, m);
    case 5:
      return Key(KeyCode::kPageUp, m);
    case 6:
      return Key(KeyCode::kPageDown, m);
    default:
      break;
  }
  if (code >= 11 && code <= 15) return FunctionKey(code - 10, m);
  if (code >= 17 && code <= 21) return FunctionKey(code - 11, m);
  if (code == 23 || code == 24) return FunctionKey(code - 12, m);
  return std::nullopt;
}

// Keys of a final byte shared by CSI and SS3 sequences.
std::optional<KeyEvent> LetterKey(char final, KeyModifiers m) {
  switch (final) {
    case 'A':
      return Key(KeyCode::kUp, m);
    case 'B':
      return Key(KeyCode::kDown, m);
    case 'C':
      return Key(KeyCode::kRight, m);
    case 'D':
      return Key(KeyCode::kLeft, m);
    case 'H':
      return Key(KeyCode::kHome, m);
    case 'F':
      return Key(KeyCode::kEnd, m);
    case 'P':
      return FunctionKey(1, m);
    case 'Q':
      return FunctionKey(2, m);
    case 'R':
      return FunctionKey(3, m);
    case 'S':
      return FunctionKey(4, m);
    default:
      return std::nullopt;
  }
}

}  // namespace

void KeyDecoder::Feed(std::string_view bytes) {
  pending_.append(bytes);
  Decode();
}

std::optional<KeyEvent> KeyDecoder::Next() {
  if (events_.empty()) return std::nullopt;
  KeyEvent key = events_.front();
  events_.pop_front();
  return key;
}

bool KeyDecoder::HasPending() const { return !in_paste_ && !pending_.empty(); }

void KeyDecoder::Flush() {
  if (in_paste_ || pending_.empty()) return;
  // After `Decode()`, what is pending is one unfinished key.
  if (pending_.size() == 1 && pending_[0] == kEsc) {
    Emit(Key(KeyCode::kEsc));
  } else if (pending_.size() == 2 && pending_[0] == kEsc &&
             (pending_[1] == '[' || pending_[1] == 'O')) {
    Emit(CharKey(static_cast<char32_t>(pending_[1]), KeyModifiers{.alt = true}));
  }
  pending_.clear();
}

void KeyDecoder::Decode() {
  size_t pos = 0;
  while (pos < pending_.size()) {
    if (in_paste_) {
      pending_.erase(0, pos);
      pos = 0;
      SkipPaste();
      if (in_paste_) return;
      continue;
    }
    const size_t used = DecodeOne(std::string_view(pending_).substr(pos));
    if (used == 0) break;
    pos += used;
  }
  pending_.erase(0, pos);
}

void KeyDecoder::SkipPaste() {
  const size_t end = pending_.find(kPasteEnd);
  if (end != std::string::npos) {
    pending_.erase(0, end + kPasteEnd.size());
    in_paste_ = false;
    return;
  }
  // Keep only a tail that may be the start of the end marker.
  size_t keep = std::min(pending_.size(), kPasteEnd.size() - 1);
  while (keep > 0 &&
         !kPasteEnd.starts_with(std::string_view(pending_).substr(pending_.size() - keep))) {
    --keep;
  }
  pending_.erase(0, pending_.size() - keep);
}

size_t KeyDecoder::DecodeOne(std::string_view bytes) {
  if (bytes[0] == kEsc) return DecodeEscape(bytes);
  const Decoded d = DecodePlain(bytes);
  if (d.key) Emit(*d.key);
  return d.consumed;
}

size_t KeyDecoder::DecodeEscape(std::string_view bytes) {
  if (bytes.size() < 2) return 0;
  const char second = bytes[1];
  if (second == '[') return DecodeCsi(bytes);
  if (second == 'O') {
    if (bytes.size() < 3) return 0;
    std::optional<KeyEvent> key =
        bytes[2] == 'M' ? std::optional<KeyEvent>(Key(KeyCode::kEnter)) : LetterKey(bytes[2], {});
    if (key) Emit(*key);
    return 3;
  }
  if (second == kEsc) {
    // Esc Esc: the first is a key of its own; the second may start a sequence.
    Emit(Key(KeyCode::kEsc));
    return 1;
  }
  Decoded d = DecodePlain(bytes.substr(1));
  if (d.consumed == 0) return 0;
  if (d.key) {
    d.key->modifiers.alt = true;
    Emit(*d.key);
  }
  return 1 + d.consumed;
}

size_t KeyDecoder::DecodeCsi(std::string_view bytes) {
  // "ESC [ [ A".."ESC [ [ E": F1 to F5 of the Linux console.
  if (bytes.size() >= 3 && bytes[2] == '[') {
    if (bytes.size() < 4) return 0;
    if (bytes[3] >= 'A' && bytes[3] <= 'E') Emit(FunctionKey(bytes[3] - 'A' + 1));
    return 4;
  }
  size_t i = 2;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b >= 0x40 && b <= 0x7E) break;   // final byte
    if (b < 0x20 || b > 0x3F) return i;  // not a sequence: drop what came before
    if (i >= kMaxSequence) return i;
    ++i;
  }
  if (i == bytes.size()) return 0;
  const std::string_view params = bytes.substr(2, i - 2);
  const char final = bytes[i];
  const size_t consumed = i + 1;
  // Private parameters ("<", "=", ">", "?") belong to reports, not keys.
  if (!params.empty() && params[0] >= '<' && params[0] <= '?') return consumed;
  const CsiParams p = ParseCsiParams(params);
  const KeyModifiers m = ModifiersFromParam(p.modifier);
  std::optional<KeyEvent> key;
  if (final == '~') {
    if (p.first == 200) {
      in_paste_ = true;
      return consumed;
    }
    key = TildeKey(p.first, m);
  } else if (final == 'Z') {
    KeyModifiers back = m;
    back.shift = true;
    key = Key(KeyCode::kBackTab, back);
  } else {
    key = LetterKey(final, m);
  }
  if (key) {
    key->kind = KindFromParam(p.kind);
    Emit(*key);
  }
  return consumed;
}

std::string KeyName(const KeyEvent& key) {
  std::string out;
  if (key.modifiers.ctrl) out += "Ctrl+";
  if (key.modifiers.alt) out += "Alt+";
  if (key.modifiers.shift) out += "Shift+";
  switch (key.code) {
    case KeyCode::kChar:
      AppendUtf8(&out, SanitizeChar(key.ch));
      break;
    case KeyCode::kEnter:
      out += "Enter";
      break;
    case KeyCode::kTab:
      out += "Tab";
      break;
    case KeyCode::kBackTab:
      out += "BackTab";
      break;
    case KeyCode::kBackspace:
      out += "Backspace";
      break;
    case KeyCode::kEsc:
      out += "Esc";
      break;
    case KeyCode::kUp:
      out += "Up";
      break;
    case KeyCode::kDown:
      out += "Down";
      break;
    case KeyCode::kLeft:
      out += "Left";
      break;
    case KeyCode::kRight:
      out += "Right";
      break;
    case KeyCode::kHome:
      out += "Home";
      break;
    case KeyCode::kEnd:
      out += "End";
      break;
    case KeyCode::kInsert:
      out += "Insert";
      break;
    case KeyCode::kDelete:
      out += "Delete";
      break;
    case KeyCode::kPageUp:
      out += "PageUp";
      break;
    case KeyCode::kPageDown:
      out += "PageDown";
      break;
    case KeyCode::kFunction:
      out += "F" + std::to_string(key.function);
      break;
  }
  if (key.kind == KeyKind::kRepeat) out += " (repeat)";
  if (key.kind == KeyKind::kRelease) out += " (release)";
  return out;
}

}  // namespace vantri::term
