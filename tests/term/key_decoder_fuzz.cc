// Feeds arbitrary bytes to the key decoder, whole and split at a point chosen
// by the first byte, with a time-out flush in between for one of the two, and
// checks that every key is well formed and that the whole-input result does
// not depend on how the bytes were split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/term/key_decoder.h"

namespace vantri::term {
namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckKey(const KeyEvent& key) {
  if (key.code == KeyCode::kChar) {
    Check(key.ch != 0 || key.modifiers.ctrl);
    Check(key.ch <= 0x10FFFF && (key.ch < 0xD800 || key.ch > 0xDFFF));
  } else {
    Check(key.ch == 0);
  }
  Check((key.code == KeyCode::kFunction) == (key.function != 0));
  Check(key.function <= 12);
}

std::string Drain(KeyDecoder& d) {
  std::string out;
  while (std::optional<KeyEvent> key = d.Next()) {
    CheckKey(*key);
    out += KeyName(*key);
    out += '\n';
  }
  return out;
}

}  // namespace
}  // namespace vantri::term

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vantri::term::KeyDecoder;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const size_t split = size == 0 ? 0 : data[0] % (size + 1);

  KeyDecoder whole;
  whole.Feed(bytes);
  std::string a = vantri::term::Drain(whole);
  whole.Flush();
  a += vantri::term::Drain(whole);

  KeyDecoder parts;
  parts.Feed(bytes.substr(0, split));
  std::string b = vantri::term::Drain(parts);
  parts.Feed(bytes.substr(split));
  b += vantri::term::Drain(parts);
  parts.Flush();
  b += vantri::term::Drain(parts);
  vantri::term::Check(a == b);

  // A flush at the split (a time-out between two reads) may change the keys
  // but must leave the decoder sound.
  KeyDecoder timed;
  timed.Feed(bytes.substr(0, split));
  timed.Flush();
  vantri::term::Check(!timed.HasPending());
  timed.Feed(bytes.substr(split));
  timed.Flush();
  vantri::term::Drain(timed);
  return 0;
}
