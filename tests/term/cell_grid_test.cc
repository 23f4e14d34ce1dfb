#include "lib/term/cell_grid.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/term/frame.h"
#include "lib/term/text_width.h"

namespace vantri::term {
namespace {

TEST(TextWidthTest, CharWidths) {
  struct Case {
    char32_t c;
    int width;
  };
  constexpr Case kCases[] = {
      {U'a', 1},    {0x00E9, 1},  {0x00B7, 1}, {0x2500, 1},   {0x0301, 0}, {0x200D, 0},
      {0xFE0F, 0},  {0x1160, 0},  {0x65E5, 2}, {0xAC00, 2},   {0xFF21, 2}, {0x3000, 2},
      {0x1F600, 2}, {0x20000, 2}, {0x1B, 1},   {0x7F, 1},     {0x85, 1},   {0x0A, 1},
      {0x302A, 0},  {0x3099, 0},  {0xFF61, 1}, {0x10FFFF, 1},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(CharWidth(c.c), c.width) << std::hex << static_cast<uint32_t>(c.c);
  }
  EXPECT_EQ(TextWidth("\xe6\x97\xa5\xe6\x9c\xac"
                      "a"),
            5u);
  EXPECT_EQ(TextWidth("e\xcc\x81\xe2\x80\x8b"), 1u);  // e, combining acute, zero-width space
}

std::string Put(uint16_t width, uint16_t x, std::string_view text, uint16_t max_width,
                uint16_t* used = nullptr) {
  CellGrid grid(width, 1);
  const uint16_t n = grid.PutText(x, 0, text, Style{}, max_width);
  if (used != nullptr) *used = n;
  return grid.RowText(0);
}

TEST(CellGridTest, PutText) {
  struct Case {
    uint16_t width, x;
    std::string_view text;
    uint16_t max_width;
    std::string_view row;
    uint16_t used;
  };
  const Case kCases[] = {
      {6, 0, "abc", 10, "abc   ", 3},
      {6, 4, "abcdef", 10, "    ab", 2},  // grid edge
      {6, 0, "abcdef", 3, "abc   ", 3},   // width limit
      // A wide character takes two cells and is never split at the edge.
      {6, 0, "ab\xe6\x97\xa5\xe6\x9c\xac", 6, "ab\xe6\x97\xa5\xe6\x9c\xac", 6},
      {6, 3, "a\xe6\x97\xa5z", 6, "   a\xe6\x97\xa5", 3},
      {6, 4, "a\xe6\x97\xa5z", 6, "    a ", 1},
      {6, 0, "\xe6\x97\xa5\xe6\x9c\xac", 3, "\xe6\x97\xa5    ", 2},
      // Controls, DEL, C1 and ill-formed bytes are drawn as U+FFFD.
      {8, 0, "a\x1b[31mb", 8, "a\xef\xbf\xbd[31mb ", 7},
      {4, 0, "\t\x7f\xc2\x85\xff", 4, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 4},
      {4, 0, "a\nb", 4,
       "a\xef\xbf\xbd"
       "b ",
       3},
      // Combining marks join their character; format characters vanish.
      {4, 0, "e\xcc\x81x", 4, "e\xcc\x81x  ", 2},
      {4, 0,
       "\xcc\x81"
       "a\xe2\x80\x8b"
       "b\xe2\x80\xae",
       4, "ab  ", 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    uint16_t used = 0;
    EXPECT_EQ(Put(c.width, c.x, c.text, c.max_width, &used), c.row);
    EXPECT_EQ(used, c.used);
  }
}

TEST(CellGridTest, OverwritingHalfAWideCharacterBlanksTheOtherHalf) {
  CellGrid grid(6, 1);
  grid.PutText(0, 0, "\xe6\x97\xa5\xe6\x9c\xac", Style{}, 6);
  grid.PutText(1, 0, "x", Style{}, 1);  // right half of the first
  grid.PutText(2, 0, "y", Style{}, 1);  // left half of the second
  EXPECT_EQ(grid.RowText(0), " xy   ");
  grid.PutText(3, 0, "\xe6\x97\xa5", Style{}, 2);
  grid.PutText(2, 0, "\xe6\x9c\xac", Style{}, 2);  // overlaps the right one's left half
  EXPECT_EQ(grid.RowText(0), " x\xe6\x9c\xac  ");
  EXPECT_TRUE(grid.at(3, 0).is_continuation());
  EXPECT_FALSE(grid.at(4, 0).is_continuation());
}

TEST(CellGridTest, PatchStyle) {
  CellGrid grid(3, 2);
  grid.PutText(0, 0, "ab", Style{.fg = Color::kCyan, .dim = true}, 3);
  grid.PatchStyle(Rect{1, 0, 5, 5}, Style{.fg = Color::kBlack, .bg = Color::kCyan, .bold = true});
  EXPECT_EQ(grid.at(0, 0).style, (Style{.fg = Color::kCyan, .dim = true}));
  EXPECT_EQ(grid.at(1, 0).style,
            (Style{.fg = Color::kBlack, .bg = Color::kCyan, .bold = true, .dim = true}));
  EXPECT_EQ(grid.at(2, 1).style, (Style{.fg = Color::kBlack, .bg = Color::kCyan, .bold = true}));
}

std::string Render(Frame& frame, const CellGrid& grid) {
  std::string out;
  frame.Render(grid, &out);
  return out;
}

TEST(FrameTest, WritesOnlyChanges) {
  Frame frame;
  CellGrid grid(4, 2);
  grid.PutText(0, 0, "ab", Style{}, 4);
  grid.PutText(1, 1, "c", Style{.bold = true}, 4);
  // First frame: clear, then every cell that is not a default blank.
  EXPECT_EQ(Render(frame, grid),
            "\x1b[0m\x1b[2J"
            "\x1b[1;1H\x1b[0mab"
            "\x1b[2;2H\x1b[0;1mc\x1b[0m");
  // Idle frame: nothing.
  EXPECT_EQ(Render(frame, grid), "");
  // One changed cell.
  grid.PutText(3, 0, "z", Style{.fg = Color::kBlack, .bg = Color::kCyan}, 1);
  EXPECT_EQ(Render(frame, grid), "\x1b[1;4H\x1b[0;30;46mz\x1b[0m");
  // Adjacent changes share a cursor move; a style change within a run gets an SGR.
  grid.PutText(0, 1, "xy", Style{}, 2);
  grid.PutText(2, 1, "w", Style{.dim = true}, 1);
  EXPECT_EQ(Render(frame, grid), "\x1b[2;1H\x1b[0mxy\x1b[0;2mw\x1b[0m");
  // A cell going back to a blank is written as a blank.
  grid.PutText(0, 0, " ", Style{}, 1);
  EXPECT_EQ(Render(frame, grid), "\x1b[1;1H\x1b[0m \x1b[0m");
}

TEST(FrameTest, WideCharacters) {
  Frame frame;
  CellGrid grid(4, 1);
  grid.PutText(0, 0, "ab", Style{}, 4);
  Render(frame, grid);
  grid.PutText(1, 0, "\xe6\x97\xa5", Style{}, 2);
  EXPECT_EQ(Render(frame, grid), "\x1b[1;2H\x1b[0m\xe6\x97\xa5\x1b[0m");
  grid.PutText(2, 0, "q", Style{}, 1);  // replaces the right half: the left half is blanked
  EXPECT_EQ(Render(frame, grid), "\x1b[1;2H\x1b[0m q\x1b[0m");
}

TEST(FrameTest, ResizeRedrawsEverything) {
  Frame frame;
  CellGrid small(3, 1);
  small.PutText(0, 0, "abc", Style{}, 3);
  Render(frame, small);
  CellGrid big(4, 2);
  big.PutText(0, 0, "abc", Style{}, 3);
  big.PutText(0, 1, "d", Style{}, 1);
  EXPECT_EQ(Render(frame, big), "\x1b[0m\x1b[2J\x1b[1;1H\x1b[0mabc\x1b[2;1Hd\x1b[0m");
  frame.Invalidate();
  EXPECT_EQ(Render(frame, big), "\x1b[0m\x1b[2J\x1b[1;1H\x1b[0mabc\x1b[2;1Hd\x1b[0m");
}

}  // namespace
}  // namespace vantri::term
