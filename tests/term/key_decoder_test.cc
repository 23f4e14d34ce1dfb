#include "lib/term/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vantri::term {
namespace {

// The names of every key available after feeding `chunks` in turn and then
// flushing, joined by blanks.
std::string Decode(const std::vector<std::string_view>& chunks) {
  KeyDecoder d;
  std::string out;
  auto drain = [&] {
    while (std::optional<KeyEvent> key = d.Next()) {
      if (!out.empty()) out += ' ';
      out += KeyName(*key);
    }
  };
  for (std::string_view c : chunks) {
    d.Feed(c);
    drain();
  }
  d.Flush();
  drain();
  return out;
}

std::string DecodeBytewise(std::string_view bytes) {
  std::vector<std::string_view> chunks;
  for (size_t i = 0; i < bytes.size(); ++i) chunks.push_back(bytes.substr(i, 1));
  return Decode(chunks);
}

struct Case {
  std::string_view bytes;
  std::string_view keys;
};

// Every key the screens use, the modifiers and the sequences that must vanish.
constexpr Case kCases[] = {
    {"q", "q"},
    {"Q", "Q"},
    {"\x11", "Ctrl+q"},
    {"\x03", "Ctrl+c"},
    {"/ftrRhjkl", "/ f t r R h j k l"},
    {"\r", "Enter"},
    {"\n", "Enter"},
    {"\t", "Tab"},
    {"\x1b[Z", "Shift+BackTab"},
    {"\x7f", "Backspace"},
    {"\x08", "Backspace"},
    {"\x1b", "Esc"},
    {"\x1b\x1b", "Esc Esc"},
    {"\x1b[A\x1b[B\x1b[C\x1b[D", "Up Down Right Left"},
    {"\x1bOA\x1bOB\x1bOC\x1bOD", "Up Down Right Left"},
    {"\x1b[H\x1b[F\x1bOH\x1bOF", "Home End Home End"},
    {"\x1b[1~\x1b[4~\x1b[7~\x1b[8~", "Home End Home End"},
    {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~", "Insert Delete PageUp PageDown"},
    {"\x1bOP\x1bOQ\x1bOR\x1bOS", "F1 F2 F3 F4"},
    {"\x1b[15~\x1b[17~\x1b[21~\x1b[23~\x1b[24~", "F5 F6 F10 F11 F12"},
    {"\x1b[[A\x1b[[E", "F1 F5"},
    {"\x1b[1;5A", "Ctrl+Up"},
    {"\x1b[1;2B", "Shift+Down"},
    {"\x1b[1;3C", "Alt+Right"},
    {"\x1b[1;8D", "Ctrl+Alt+Shift+Left"},
    {"\x1b[3;5~", "Ctrl+Delete"},
    {"\x1b[1;5P", "Ctrl+F1"},
    {"\x1b[1;2Z", "Shift+BackTab"},
    {"\x1b[1;1:2A\x1b[1;1:3A\x1b[1;1:1A", "Up (repeat) Up (release) Up"},
    {"\x1bx", "Alt+x"},
    {"\x1b\x03", "Ctrl+Alt+c"},
    {"\x1b\xc3\xa9", "Alt+\xc3\xa9"},
    {"\x1b[", "Alt+["},
    {"\x1bO", "Alt+O"},
    {"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", "\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"},
    {"\xff\xc3\x28", "("},              // ill-formed bytes are dropped
    {"\xc3", ""},                       // an unfinished character at the end
    {"\x1b[1;5", ""},                   // an unfinished sequence at the end
    {"\x1b[<0;10;5M\x1b[I\x1b[O", ""},  // mouse and focus reports
    {"\x1b[?1;2c", ""},
    {"\x1b[99~\x1b[1;5X", ""},  // unknown keys
    {"\x1b[1\x01", "Ctrl+a"},   // a broken sequence gives way to what follows
    {"a\x1b[200~pasted \x1b[A q\r\x1b[201~b", "a b"},
    {"\x1b[201~z", "z"},  // a stray paste end
};

TEST(KeyDecoderTest, DecodesTableWholeAndByteByByte) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(Decode({c.bytes}), c.keys);
    EXPECT_EQ(DecodeBytewise(c.bytes), c.keys);
  }
}

TEST(KeyDecoderTest, NulIsCtrlSpace) { EXPECT_EQ(Decode({std::string_view("\0", 1)}), "Ctrl+ "); }

TEST(KeyDecoderTest, KeyFields) {
  KeyDecoder d;
  d.Feed("\x1b[1;6A\x11\x1b[19~");
  EXPECT_EQ(d.Next(), (KeyEvent{.code = KeyCode::kUp,
                                .modifiers = {.shift = true, .ctrl = true},
                                .kind = KeyKind::kPress}));
  EXPECT_EQ(d.Next(), (KeyEvent{.code = KeyCode::kChar, .ch = U'q', .modifiers = {.ctrl = true}}));
  EXPECT_EQ(d.Next(), (KeyEvent{.code = KeyCode::kFunction, .function = 8}));
  EXPECT_EQ(d.Next(), std::nullopt);
}

// A lone Esc waits for the caller's time-out; the start of a sequence too; a
// paste in progress does not hold anything for the time-out.
TEST(KeyDecoderTest, PendingAndFlush) {
  KeyDecoder d;
  d.Feed("\x1b");
  EXPECT_TRUE(d.HasPending());
  EXPECT_EQ(d.Next(), std::nullopt);
  d.Flush();
  EXPECT_FALSE(d.HasPending());
  EXPECT_EQ(d.Next(), (KeyEvent{.code = KeyCode::kEsc}));

  d.Feed("\x1b[1;5");
  EXPECT_TRUE(d.HasPending());
  d.Feed("A");
  EXPECT_FALSE(d.HasPending());
  EXPECT_EQ(KeyName(*d.Next()), "Ctrl+Up");

  d.Feed("\x1b[200~some text\x1b[2");
  EXPECT_FALSE(d.HasPending());
  d.Flush();  // the paste goes on across the time-out
  d.Feed("01~k");
  EXPECT_EQ(KeyName(*d.Next()), "k");
  EXPECT_EQ(d.Next(), std::nullopt);
}

TEST(KeyDecoderTest, SplitAcrossReads) {
  EXPECT_EQ(Decode({"\x1b", "[", "1;", "5A"}), "Ctrl+Up");
  EXPECT_EQ(Decode({"\xe6", "\x97", "\xa5"}), "\xe6\x97\xa5");
  EXPECT_EQ(Decode({"\x1b[20", "0~abc\x1b[2", "01", "~x"}), "x");
  EXPECT_EQ(Decode({"j\x1b", "OB", "k"}), "j Down k");
}

TEST(KeyDecoderTest, EscThenKeyAfterTimeout) {
  KeyDecoder d;
  d.Feed("\x1b");
  d.Flush();
  d.Feed("q");
  EXPECT_EQ(KeyName(*d.Next()), "Esc");
  EXPECT_EQ(KeyName(*d.Next()), "q");
}

TEST(KeyDecoderTest, OverlongSequenceIsDropped) {
  std::string bytes = "\x1b[";
  bytes.append(100, ';');
  bytes += "Aj";
  // The runaway sequence is cut and dropped; the keys after it still come.
  const std::string keys = Decode({bytes});
  EXPECT_TRUE(keys.ends_with("A j")) << keys;
  EXPECT_EQ(keys.find("Up"), std::string::npos);
}

}  // namespace
}  // namespace vantri::term
