// An off-screen grid of terminal cells that widgets draw into and `Frame`
// turns into terminal output.
//
// A cell holds one character (with any combining marks that follow it) and a
// style. A wide character takes two cells: the first holds it, the second is
// an empty continuation cell. Writing over either half of a wide character
// blanks the other half, so the grid never holds half a character.
//
// Text is sanitised on the way in: control characters (C0, DEL, C1) and
// ill-formed UTF-8 are stored as U+FFFD and zero-width format characters are
// dropped, so nothing drawn can reach the terminal as a command.
//
// Thread safety: none; a grid is a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantri::term {

// The terminal's named colours that the screens use; `kDefault` leaves the
// terminal's own colour.
enum class Color : uint8_t { kDefault, kBlack, kCyan };

struct Style {
  Color fg = Color::kDefault;
  Color bg = Color::kDefault;
  bool bold = false;
  bool dim = false;

  // This style with `over` laid on top: the colours `over` sets replace these,
  // its modifiers are added.
  Style Patch(const Style& over) const;

  bool operator==(const Style&) const = default;
};

// A rectangle of cells; x grows to the right, y downwards.
struct Rect {
  uint16_t x = 0;
  uint16_t y = 0;
  uint16_t width = 0;
  uint16_t height = 0;

  bool empty() const { return width == 0 || height == 0; }
  uint16_t right() const { return static_cast<uint16_t>(x + width); }    // exclusive
  uint16_t bottom() const { return static_cast<uint16_t>(y + height); }  // exclusive
  // The part of this rectangle that lies inside `other`.
  Rect Intersect(const Rect& other) const;

  bool operator==(const Rect&) const = default;
};

struct Cell {
  // UTF-8 of one character and its combining marks; " " for a blank cell,
  // empty for the continuation cell right of a wide character.
  std::string text = " ";
  Style style;

  bool is_continuation() const { return text.empty(); }
  bool operator==(const Cell&) const = default;
};

class CellGrid {
 public:
  // A grid of blank default-style cells.
  CellGrid(uint16_t width, uint16_t height);

  uint16_t width() const { return width_; }
  uint16_t height() const { return height_; }
  Rect area() const { return Rect{0, 0, width_, height_}; }

  // REQUIRES: x < width(), y < height().
  const Cell& at(uint16_t x, uint16_t y) const { return cells_[Index(x, y)]; }

  // Writes `text` on row `y` from column `x` with `style`, using at most
  // `max_width` columns and never passing the grid's right edge. Drawing stops
  // at the first character that does not fit whole (a wide character is not
  // split). Returns the number of columns written. Line breaks are not
  // special: they are control characters, drawn as U+FFFD.
  uint16_t PutText(uint16_t x, uint16_t y, std::string_view text, const Style& style,
                   uint16_t max_width);

  // Lays `style` over the style of every cell of `area` (see Style::Patch).
  void PatchStyle(const Rect& area, const Style& style);

  // Row `y` as text, without continuation cells (for tests and debugging).
  std::string RowText(uint16_t y) const;

 private:
  size_t Index(uint16_t x, uint16_t y) const { return size_t{y} * width_ + x; }
  // Sets cell (x, y) to a new character of `width` cells (1 or 2), blanking
  // the remains of any wide character it overlaps.
  void SetChar(uint16_t x, uint16_t y, std::string text, const Style& style, int width);

  uint16_t width_;
  uint16_t height_;
  std::vector<Cell> cells_;
};

}  // namespace vantri::term
