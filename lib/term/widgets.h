// The few widgets the screens are drawn with. Each draws into a rectangle of
// a `CellGrid` and never outside it; nothing is kept between frames.
//
// - `SplitLayout` divides a rectangle into rows or columns by constraints.
// - `Block` draws a border (four sides, or only the top rule) with a title and
//   returns the rectangle inside it.
// - `List` draws items of one or more lines with a marker and a highlight on
//   the selected item, scrolled so the selection is visible.
// - `Paragraph` draws lines word-wrapped to the width, scrolled vertically.
//
// Text is styled in `Span`s gathered into `Line`s; a line is never broken by
// its text (a line break inside a span is drawn as U+FFFD, see cell_grid.h);
// `LinesFromText` splits a text at its line breaks instead.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/term/cell_grid.h"

namespace vantri::term {

struct Span {
  std::string text;
  Style style;
};

struct Line {
  std::vector<Span> spans;
  // Laid under the style of every span of the line.
  Style style;

  Line() = default;
  explicit Line(std::string text, Style style = {});
  explicit Line(std::vector<Span> spans, Style style = {});
};

// One line per "\n"-separated piece of `text` ("a\n\nb" gives three lines),
// each with `style`.
std::vector<Line> LinesFromText(std::string_view text, Style style = {});

// --- Layout -----------------------------------------------------------------

enum class Direction : uint8_t { kVertical, kHorizontal };

// An exact length, or a minimum that takes what the exact lengths leave.
struct Constraint {
  enum class Kind : uint8_t { kLength, kMin };
  Kind kind;
  uint16_t value;

  static Constraint Length(uint16_t n) { return {Kind::kLength, n}; }
  static Constraint Min(uint16_t n) { return {Kind::kMin, n}; }
};

// Splits `area` top to bottom (kVertical) or left to right (kHorizontal) into
// one rectangle per constraint, in order, with no gaps. The first `Min` takes
// every cell the others leave (other `Min`s get their minimum). When the area
// is too small, the minimums come first: the exact lengths give up the
// shortfall from the last one backwards, and when even the minimums do not
// fit, they too are cut from the last one backwards.
std::vector<Rect> SplitLayout(const Rect& area, Direction direction,
                              std::span<const Constraint> constraints);

// --- Block ------------------------------------------------------------------

enum class Borders : uint8_t {
  kAll,  // four sides with corners
  kTop,  // only the top rule, across the whole width
};

struct Block {
  Borders borders = Borders::kAll;
  // Written into the top rule in the default style: after the top-left corner
  // with kAll, from the first column with kTop; cut where the rule ends.
  std::string title;
  // Style of the border lines and corners.
  Style border_style;

  // Draws the border and title in `area` and returns the rectangle inside the
  // border. Sides that do not fit are left out; an area narrower or lower than
  // its borders has an empty inside.
  Rect Render(CellGrid& grid, const Rect& area) const;
};

// --- List -------------------------------------------------------------------

struct ListItem {
  std::vector<Line> lines;
};

struct List {
  std::vector<ListItem> items;
  // Shown before the first line of the selected item; the lines of the other
  // items, and later lines of the selected one, are indented by its width.
  std::string highlight_symbol = "> ";
  // Laid over every row of the selected item, across the whole width.
  Style highlight_style;

  // Draws the items in `area`, lines cut at the right edge. With `selected`
  // (clamped to the last item) the items are laid out from the first, and
  // when the selected item would end below the area, the first shown item is
  // advanced just far enough for it to be the last shown in full. Without
  // `selected` nothing is marked or indented.
  void Render(CellGrid& grid, const Rect& area, std::optional<size_t> selected) const;
};

// --- Paragraph --------------------------------------------------------------

struct Paragraph {
  std::vector<Line> lines;
  // Word-wrap to the width (keeping each line's leading blanks); else lines
  // are cut at the right edge.
  bool wrap = true;
  // Rows of the (wrapped) text skipped at the top.
  uint32_t scroll = 0;

  void Render(CellGrid& grid, const Rect& area) const;
};

// The rows that `lines` wrap into at `width` columns: each line breaks at
// blanks between words; the blanks at a break are dropped, blanks that begin a
// line are kept; a word wider than the whole width is broken between
// characters, and a wide character never straddles the edge. An empty line
// gives one empty row. Exposed for the screens that need the row count.
std::vector<Line> WrapLines(std::span<const Line> lines, uint16_t width);

}  // namespace vantri::term
