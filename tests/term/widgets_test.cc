#include "lib/term/widgets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantri::term {
namespace {

std::string Screen(const CellGrid& grid) {
  std::string out;
  for (uint16_t y = 0; y < grid.height(); ++y) {
    if (y > 0) out += '\n';
    out += grid.RowText(y);
  }
  return out;
}

// One mark per cell of row `y`: H highlight (Cyan background), c Cyan text,
// B bold, D dim, '.' default.
std::string Marks(const CellGrid& grid, uint16_t y) {
  std::string out;
  for (uint16_t x = 0; x < grid.width(); ++x) {
    const Style& s = grid.at(x, y).style;
    if (s.bg == Color::kCyan) {
      out += 'H';
    } else if (s.fg == Color::kCyan) {
      out += 'c';
    } else if (s.bold) {
      out += 'B';
    } else if (s.dim) {
      out += 'D';
    } else {
      out += '.';
    }
  }
  return out;
}

std::string Sizes(const std::vector<Rect>& rects, Direction d) {
  std::string out;
  for (const Rect& r : rects) {
    if (!out.empty()) out += ' ';
    out += std::to_string(d == Direction::kVertical ? r.height : r.width);
  }
  return out;
}

TEST(LayoutTest, ExactLengthsAndOneMinimum) {
  const Constraint columns[] = {Constraint::Length(24), Constraint::Length(42),
                                Constraint::Min(48)};
  const Constraint rows[] = {Constraint::Min(1), Constraint::Length(3), Constraint::Length(2)};
  struct Case {
    std::span<const Constraint> constraints;
    Direction direction;
    uint16_t size;
    std::string_view sizes;
  };
  const Case kCases[] = {
      {columns, Direction::kHorizontal, 120, "24 42 54"},
      {columns, Direction::kHorizontal, 114, "24 42 48"},
      {columns, Direction::kHorizontal, 100, "24 28 48"},  // the last exact length gives way
      {columns, Direction::kHorizontal, 60, "12 0 48"},
      {columns, Direction::kHorizontal, 40, "0 0 40"},  // the minimum is cut last
      {rows, Direction::kVertical, 30, "25 3 2"},
      {rows, Direction::kVertical, 5, "1 3 1"},
      {rows, Direction::kVertical, 0, "0 0 0"},
  };
  for (const Case& c : kCases) {
    const Rect area =
        c.direction == Direction::kVertical ? Rect{3, 4, 10, c.size} : Rect{3, 4, c.size, 10};
    const std::vector<Rect> rects = SplitLayout(area, c.direction, c.constraints);
    EXPECT_EQ(Sizes(rects, c.direction), c.sizes) << c.size;
    // Adjacent, in order, without gaps, inside the area.
    int at = c.direction == Direction::kVertical ? area.y : area.x;
    for (const Rect& r : rects) {
      EXPECT_EQ(c.direction == Direction::kVertical ? r.y : r.x, at);
      EXPECT_EQ(c.direction == Direction::kVertical ? r.width : r.height, 10);
      at += c.direction == Direction::kVertical ? r.height : r.width;
    }
  }
}

TEST(BlockTest, BordersAndTitle) {
  CellGrid grid(10, 4);
  const Rect inner =
      Block{Borders::kAll, "Modes", Style{.fg = Color::kCyan}}.Render(grid, grid.area());
  EXPECT_EQ(inner, (Rect{1, 1, 8, 2}));
  EXPECT_EQ(Screen(grid),
            "┌Modes───┐\n"
            "│        │\n"
            "│        │\n"
            "└────────┘");
  EXPECT_EQ(Marks(grid, 0), "c.....cccc");  // the title keeps the default style
  EXPECT_EQ(Marks(grid, 1), "c........c");
}

TEST(BlockTest, TitleIsCutAndTopRuleOnly) {
  CellGrid grid(8, 5);
  Block{Borders::kAll, "A very long title", {}}.Render(grid, Rect{0, 0, 8, 3});
  const Rect inner = Block{Borders::kTop, "Help", {}}.Render(grid, Rect{0, 3, 8, 2});
  EXPECT_EQ(inner, (Rect{0, 4, 8, 1}));
  EXPECT_EQ(Screen(grid),
            "┌A very┐\n"
            "│      │\n"
            "└──────┘\n"
            "Help────\n"
            "        ");
}

TEST(BlockTest, SmallerThanItsBorders) {
  CellGrid grid(3, 3);
  const Block block{Borders::kAll, "T", {}};
  EXPECT_TRUE(block.Render(grid, Rect{0, 0, 1, 1}).empty());
  EXPECT_TRUE(block.Render(grid, Rect{1, 1, 2, 2}).empty());
  EXPECT_TRUE(block.Render(grid, Rect{0, 0, 0, 3}).empty());
  EXPECT_EQ(Screen(grid),
            "┌  \n"
            " ┌┐\n"
            " └┘");
}

List TwoLineItems(int n) {
  List list;
  list.highlight_style = Style{.fg = Color::kBlack, .bg = Color::kCyan, .bold = true};
  for (int i = 0; i < n; ++i) {
    list.items.push_back(ListItem{{Line("Item " + std::to_string(i), Style{.bold = true}),
                                   Line("line " + std::to_string(i), Style{.dim = true})}});
  }
  return list;
}

TEST(ListTest, SelectionMarkerAndHighlight) {
  CellGrid grid(10, 4);
  TwoLineItems(5).Render(grid, grid.area(), 1);
  EXPECT_EQ(Screen(grid),
            "  Item 0  \n"
            "  line 0  \n"
            "> Item 1  \n"
            "  line 1  ");
  EXPECT_EQ(Marks(grid, 0), "..BBBBBB..");
  EXPECT_EQ(Marks(grid, 1), "..DDDDDD..");
  EXPECT_EQ(Marks(grid, 2), "HHHHHHHHHH");  // the whole width, marker included
  EXPECT_EQ(Marks(grid, 3), "HHHHHHHHHH");
  EXPECT_EQ(grid.at(9, 3).style, (Style{.fg = Color::kBlack, .bg = Color::kCyan, .bold = true}));
  EXPECT_EQ(grid.at(2, 3).style,
            (Style{.fg = Color::kBlack, .bg = Color::kCyan, .bold = true, .dim = true}));
}

TEST(ListTest, ScrollsJustFarEnoughForTheSelection) {
  // The 30th of 30 two-line items in 20 rows: items 21 to 30, the 30th last.
  CellGrid grid(12, 20);
  TwoLineItems(30).Render(grid, grid.area(), 29);
  EXPECT_EQ(grid.RowText(0), "  Item 20   ");
  EXPECT_EQ(grid.RowText(18), "> Item 29   ");
  EXPECT_EQ(grid.RowText(19), "  line 29   ");
  // A selection that fits keeps the list at its first item.
  CellGrid top(12, 20);
  TwoLineItems(30).Render(top, top.area(), 9);
  EXPECT_EQ(top.RowText(0), "  Item 0    ");
  EXPECT_EQ(top.RowText(18), "> Item 9    ");
  // Past the end: the last item is selected.
  CellGrid past(12, 4);
  TwoLineItems(3).Render(past, past.area(), 7);
  EXPECT_EQ(past.RowText(2), "> Item 2    ");
}

TEST(ListTest, CutsAtTheRightEdgeAndStaysInItsArea) {
  CellGrid grid(12, 4);
  List list;
  list.items.push_back(ListItem{{Line("abcdefghijkl")}});
  list.items.push_back(ListItem{{Line("xy\xe6\x97\xa5"), Line("second"), Line("third")}});
  list.Render(grid, Rect{1, 1, 5, 2}, 0);
  EXPECT_EQ(Screen(grid),
            "            \n"
            " > abc      \n"
            "   xy       \n"  // the wide character does not fit in the last cell
            "            ");
  CellGrid plain(8, 2);
  list.Render(plain, plain.area(), std::nullopt);
  EXPECT_EQ(Screen(plain), "abcdefgh\nxy\xe6\x97\xa5    ");
}

std::string Wrap(std::string_view text, uint16_t width) {
  const std::vector<Line> lines = LinesFromText(text);
  std::string out;
  for (const Line& row : WrapLines(lines, width)) {
    if (!out.empty()) out += '|';
    for (const Span& s : row.spans) out += s.text;
  }
  return out;
}

TEST(ParagraphTest, WordWrap) {
  struct Case {
    std::string_view text;
    uint16_t width;
    std::string_view rows;
  };
  constexpr Case kCases[] = {
      {"ab cd", 5, "ab cd"},
      {"  hello world foo", 8, "  hello|world|foo"},  // leading blanks stay
      {"word   next", 6, "word|next"},                // blanks at a break go
      {"abcdefghij", 4, "abcd|efgh|ij"},              // a word wider than the box
      {"ab abcdefghij", 4, "ab|abcd|efgh|ij"},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 5, "\xe6\x97\xa5\xe6\x9c\xac|\xe8\xaa\x9e"},
      {"a \xe6\x97\xa5\xe6\x9c\xac", 3, "a|\xe6\x97\xa5|\xe6\x9c\xac"},
      {"    ", 2, "  |  "},
      {"Search is empty.\n\nPress `/` to enter a query.", 20,
       "Search is empty.||Press `/` to enter a|query."},
      {"", 5, ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Wrap(c.text, c.width), c.rows) << c.text;
  }
  EXPECT_EQ(WrapLines(LinesFromText("a\n\nb"), 5).size(), 3u);
}

TEST(ParagraphTest, StylesSurviveWrapping) {
  CellGrid grid(8, 2);
  Paragraph p;
  p.lines.push_back(
      Line({Span{"Kind: ", {}}, Span{"fact", Style{.fg = Color::kCyan}}, Span{" | Scope: x", {}}}));
  p.Render(grid, grid.area());
  EXPECT_EQ(Screen(grid), "Kind:   \nfact |  ");
  EXPECT_EQ(Marks(grid, 1), "cccc....");
}

TEST(ParagraphTest, ScrollAndClip) {
  Paragraph p{LinesFromText("one\ntwo\nthree four\nfive")};
  p.scroll = 2;
  CellGrid grid(9, 4);
  grid.PutText(0, 3, "#########", Style{}, 9);
  p.Render(grid, Rect{1, 1, 6, 2});
  EXPECT_EQ(Screen(grid),
            "         \n"
            " three   \n"
            " four    \n"
            "#########");
  p.scroll = 9;  // beyond the end: nothing
  CellGrid empty(9, 4);
  p.Render(empty, empty.area());
  EXPECT_EQ(Screen(empty), std::string(9, ' ') + "\n" + std::string(9, ' ') + "\n" +
                               std::string(9, ' ') + "\n" + std::string(9, ' '));
  p.scroll = 0;
  p.wrap = false;
  CellGrid cut(4, 4);
  p.Render(cut, cut.area());
  EXPECT_EQ(cut.RowText(2), "thre");
}

}  // namespace
}  // namespace vantri::term
