#include "lib/term/cell_grid.h"

#include <algorithm>

#include "lib/term/text_width.h"

namespace vantri::term {
namespace {

// Combining marks beyond this many bytes in one cell are dropped, so that a
// cell stays small whatever the text holds.
constexpr size_t kMaxCellBytes = 15;

}  // namespace

Style Style::Patch(const Style& over) const {
  Style out = *this;
  if (over.fg != Color::kDefault) out.fg = over.fg;
  if (over.bg != Color::kDefault) out.bg = over.bg;
  out.bold = bold || over.bold;
  out.dim = dim || over.dim;
  return out;
}

Rect Rect::Intersect(const Rect& other) const {
  const uint16_t x0 = std::max(x, other.x);
  const uint16_t y0 = std::max(y, other.y);
  const uint16_t x1 = std::min(right(), other.right());
  const uint16_t y1 = std::min(bottom(), other.bottom());
  if (x1 <= x0 || y1 <= y0) return Rect{x0, y0, 0, 0};
  return Rect{x0, y0, static_cast<uint16_t>(x1 - x0), static_cast<uint16_t>(y1 - y0)};
}

CellGrid::CellGrid(uint16_t width, uint16_t height)
    : width_(width), height_(height), cells_(size_t{width} * height) {}

void CellGrid::SetChar(uint16_t x, uint16_t y, std::string text, const Style& style, int width) {
  Cell& cell = cells_[Index(x, y)];
  // Overwriting the right half of a wide character: blank its left half.
  if (cell.is_continuation() && x > 0) cells_[Index(x - 1, y)] = Cell{" ", cell.style};
  // Overwriting the left half (or a wide character with a narrow one): blank
  // the right half that would be left behind.
  const uint16_t end = static_cast<uint16_t>(x + width);
  if (end < width_ && cells_[Index(end, y)].is_continuation()) {
    cells_[Index(end, y)] = Cell{" ", cells_[Index(end, y)].style};
  }
  if (width == 2) cells_[Index(x + 1, y)] = Cell{"", style};
  cell = Cell{std::move(text), style};
}

uint16_t CellGrid::PutText(uint16_t x, uint16_t y, std::string_view text, const Style& style,
                           uint16_t max_width) {
  if (y >= height_ || x >= width_) return 0;
  const uint16_t limit = static_cast<uint16_t>(std::min<int>(width_, x + max_width));
  uint16_t col = x;
  // The cell that combining marks attach to; none before the first character.
  int last = -1;
  size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = SanitizeChar(DecodeUtf8(text, &pos));
    if (IsDroppedFormatChar(c)) continue;
    const int w = CharWidth(c);
    if (w == 0) {
      if (last < 0) continue;
      Cell& cell = cells_[Index(static_cast<uint16_t>(last), y)];
      std::string mark;
      AppendUtf8(&mark, c);
      if (cell.text.size() + mark.size() <= kMaxCellBytes) cell.text += mark;
      continue;
    }
    if (col + w > limit) break;
    std::string cell_text;
    AppendUtf8(&cell_text, c);
    SetChar(col, y, std::move(cell_text), style, w);
    last = col;
    col = static_cast<uint16_t>(col + w);
  }
  return static_cast<uint16_t>(col - x);
}

void CellGrid::PatchStyle(const Rect& area, const Style& style) {
  const Rect r = area.Intersect(this->area());
  for (uint16_t y = r.y; y < r.bottom(); ++y) {
    for (uint16_t x = r.x; x < r.right(); ++x) {
      Cell& cell = cells_[Index(x, y)];
      cell.style = cell.style.Patch(style);
    }
  }
}

std::string CellGrid::RowText(uint16_t y) const {
  std::string out;
  for (uint16_t x = 0; x < width_; ++x) out += cells_[Index(x, y)].text;
  return out;
}

}  // namespace vantri::term
