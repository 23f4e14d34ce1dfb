#include "lib/term/widgets.h"

#include <algorithm>

#include "lib/term/text_width.h"

namespace vantri::term {
namespace {

constexpr std::string_view kHorizontal = "\u2500";
constexpr std::string_view kVertical = "\u2502";
constexpr std::string_view kTopLeft = "\u250C";
constexpr std::string_view kTopRight = "\u2510";
constexpr std::string_view kBottomLeft = "\u2514";
constexpr std::string_view kBottomRight = "\u2518";

// One drawn character with its combining marks, as wrapping sees it.
struct Glyph {
  std::string text;
  int width = 1;
  Style style;
  bool blank = false;
};

std::vector<Glyph> ToGlyphs(const Line& line) {
  std::vector<Glyph> glyphs;
  for (const Span& span : line.spans) {
    const Style style = line.style.Patch(span.style);
    size_t pos = 0;
    while (pos < span.text.size()) {
      const char32_t c = SanitizeChar(DecodeUtf8(span.text, &pos));
      if (IsDroppedFormatChar(c)) continue;
      const int w = CharWidth(c);
      if (w == 0) {
        if (!glyphs.empty()) AppendUtf8(&glyphs.back().text, c);
        continue;
      }
      Glyph g;
      AppendUtf8(&g.text, c);
      g.width = w;
      g.style = style;
      g.blank = c == U' ';
      glyphs.push_back(std::move(g));
    }
  }
  return glyphs;
}

// A row of glyphs as a line, neighbours of one style merged into one span.
Line ToLine(const std::vector<Glyph>& glyphs) {
  Line line;
  for (const Glyph& g : glyphs) {
    if (line.spans.empty() || !(line.spans.back().style == g.style)) {
      line.spans.push_back(Span{"", g.style});
    }
    line.spans.back().text += g.text;
  }
  return line;
}

void WrapOne(const Line& line, uint16_t width, std::vector<Line>* rows) {
  const std::vector<Glyph> glyphs = ToGlyphs(line);
  const size_t first_row = rows->size();
  std::vector<Glyph> row;
  int row_width = 0;
  auto push_row = [&] {
    rows->push_back(ToLine(row));
    row.clear();
    row_width = 0;
  };
  auto append = [&](const Glyph& g) {
    if (g.width > width) return;  // can never be shown
    if (row_width + g.width > width) push_row();
    row.push_back(g);
    row_width += g.width;
  };
  size_t i = 0;
  // Leading blanks are kept, wrapping like any characters.
  while (i < glyphs.size() && glyphs[i].blank) append(glyphs[i++]);
  size_t gap_begin = i;
  size_t gap_width = 0;
  while (i < glyphs.size()) {
    if (glyphs[i].blank) {
      gap_begin = i;
      gap_width = 0;
      while (i < glyphs.size() && glyphs[i].blank) gap_width += glyphs[i++].width;
      continue;
    }
    const size_t word_begin = i;
    size_t word_width = 0;
    while (i < glyphs.size() && !glyphs[i].blank) word_width += glyphs[i++].width;
    if (row_width + gap_width + word_width <= width) {
      for (size_t k = gap_begin; k < i; ++k) {
        row.push_back(glyphs[k]);
        row_width += glyphs[k].width;
      }
    } else {
      if (!row.empty()) push_row();
      for (size_t k = word_begin; k < i; ++k) append(glyphs[k]);
    }
    gap_begin = i;
    gap_width = 0;
  }
  if (!row.empty() || rows->size() == first_row) push_row();
}

// Draws one line from (x, y), cut after `max_width` columns.
void DrawLine(CellGrid& grid, uint16_t x, uint16_t y, const Line& line, uint16_t max_width) {
  uint16_t used = 0;
  for (const Span& span : line.spans) {
    const uint16_t room = static_cast<uint16_t>(max_width - used);
    const uint16_t n = grid.PutText(static_cast<uint16_t>(x + used), y, span.text,
                                    line.style.Patch(span.style), room);
    used = static_cast<uint16_t>(used + n);
    // A character that did not fit ends the line: nothing after it may be drawn.
    if (n < TextWidth(span.text)) return;
  }
}

void PutRepeated(CellGrid& grid, uint16_t x0, uint16_t x1, uint16_t y, std::string_view s,
                 const Style& style) {
  for (uint16_t x = x0; x < x1; ++x) grid.PutText(x, y, s, style, 1);
}

}  // namespace

Line::Line(std::string text, Style style) : spans{Span{std::move(text), Style{}}}, style(style) {}

Line::Line(std::vector<Span> spans, Style style) : spans(std::move(spans)), style(style) {}

std::vector<Line> LinesFromText(std::string_view text, Style style) {
  std::vector<Line> lines;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    lines.emplace_back(std::string(text.substr(start, end - start)), style);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::vector<Rect> SplitLayout(const Rect& area, Direction direction,
                              std::span<const Constraint> constraints) {
  const bool vertical = direction == Direction::kVertical;
  const int total = vertical ? area.height : area.width;
  std::vector<int> sizes(constraints.size(), 0);
  int min_sum = 0;
  int length_sum = 0;
  for (size_t i = 0; i < constraints.size(); ++i) {
    if (constraints[i].kind == Constraint::Kind::kMin) {
      min_sum += constraints[i].value;
    } else {
      length_sum += constraints[i].value;
    }
  }
  // Takes `excess` cells from the constraints of `kind`, last first.
  auto cut = [&](Constraint::Kind kind, int excess) {
    for (size_t i = constraints.size(); i-- > 0 && excess > 0;) {
      if (constraints[i].kind != kind) continue;
      const int c = std::min(excess, sizes[i]);
      sizes[i] -= c;
      excess -= c;
    }
  };
  for (size_t i = 0; i < constraints.size(); ++i) {
    if (constraints[i].kind == Constraint::Kind::kMin) sizes[i] = constraints[i].value;
  }
  if (min_sum > total) {
    cut(Constraint::Kind::kMin, min_sum - total);
  } else {
    const int left = total - min_sum;
    for (size_t i = 0; i < constraints.size(); ++i) {
      if (constraints[i].kind == Constraint::Kind::kLength) sizes[i] = constraints[i].value;
    }
    if (length_sum > left) {
      cut(Constraint::Kind::kLength, length_sum - left);
    } else {
      for (size_t i = 0; i < constraints.size(); ++i) {
        if (constraints[i].kind == Constraint::Kind::kMin) {
          sizes[i] += left - length_sum;
          break;
        }
      }
    }
  }
  std::vector<Rect> out;
  out.reserve(constraints.size());
  int offset = vertical ? area.y : area.x;
  for (int size : sizes) {
    const auto s = static_cast<uint16_t>(size);
    const auto o = static_cast<uint16_t>(offset);
    out.push_back(vertical ? Rect{area.x, o, area.width, s} : Rect{o, area.y, s, area.height});
    offset += size;
  }
  return out;
}

Rect Block::Render(CellGrid& grid, const Rect& area) const {
  if (area.empty()) return Rect{area.x, area.y, 0, 0};
  const uint16_t x0 = area.x;
  const uint16_t y0 = area.y;
  const auto x_last = static_cast<uint16_t>(area.right() - 1);
  const auto y_last = static_cast<uint16_t>(area.bottom() - 1);
  if (borders == Borders::kTop) {
    PutRepeated(grid, x0, area.right(), y0, kHorizontal, border_style);
    grid.PutText(x0, y0, title, Style{}, area.width);
    return Rect{x0, static_cast<uint16_t>(y0 + 1), area.width,
                static_cast<uint16_t>(area.height - 1)};
  }
  PutRepeated(grid, static_cast<uint16_t>(x0 + 1), x_last, y0, kHorizontal, border_style);
  if (area.height >= 2) {
    PutRepeated(grid, static_cast<uint16_t>(x0 + 1), x_last, y_last, kHorizontal, border_style);
  }
  for (uint16_t y = static_cast<uint16_t>(y0 + 1); y < y_last; ++y) {
    grid.PutText(x0, y, kVertical, border_style, 1);
    if (area.width >= 2) grid.PutText(x_last, y, kVertical, border_style, 1);
  }
  grid.PutText(x0, y0, kTopLeft, border_style, 1);
  if (area.width >= 2) grid.PutText(x_last, y0, kTopRight, border_style, 1);
  if (area.height >= 2) {
    grid.PutText(x0, y_last, kBottomLeft, border_style, 1);
    if (area.width >= 2) grid.PutText(x_last, y_last, kBottomRight, border_style, 1);
  }
  if (area.width <= 2) return Rect{x0, y0, 0, 0};
  grid.PutText(static_cast<uint16_t>(x0 + 1), y0, title, Style{},
               static_cast<uint16_t>(area.width - 2));
  if (area.height <= 2) return Rect{x0, y0, 0, 0};
  return Rect{static_cast<uint16_t>(x0 + 1), static_cast<uint16_t>(y0 + 1),
              static_cast<uint16_t>(area.width - 2), static_cast<uint16_t>(area.height - 2)};
}

void List::Render(CellGrid& grid, const Rect& area, std::optional<size_t> selected) const {
  const Rect r = area.Intersect(grid.area());
  if (r.empty() || items.empty()) return;
  std::optional<size_t> sel;
  if (selected) sel = std::min(*selected, items.size() - 1);
  size_t first = 0;
  if (sel) {
    size_t rows = 0;
    for (size_t i = 0; i <= *sel; ++i) rows += items[i].lines.size();
    while (rows > r.height && first < *sel) rows -= items[first++].lines.size();
  }
  const auto indent =
      sel ? static_cast<uint16_t>(std::min<size_t>(TextWidth(highlight_symbol), r.width)) : 0;
  uint16_t y = r.y;
  for (size_t i = first; i < items.size() && y < r.bottom(); ++i) {
    for (size_t k = 0; k < items[i].lines.size() && y < r.bottom(); ++k, ++y) {
      const Line& line = items[i].lines[k];
      if (sel && i == *sel && k == 0) grid.PutText(r.x, y, highlight_symbol, line.style, indent);
      DrawLine(grid, static_cast<uint16_t>(r.x + indent), y, line,
               static_cast<uint16_t>(r.width - indent));
      if (sel && i == *sel) grid.PatchStyle(Rect{r.x, y, r.width, 1}, highlight_style);
    }
  }
}

void Paragraph::Render(CellGrid& grid, const Rect& area) const {
  const Rect r = area.Intersect(grid.area());
  if (r.empty()) return;
  std::vector<Line> wrapped;
  std::span<const Line> rows = lines;
  if (wrap) {
    wrapped = WrapLines(lines, r.width);
    rows = wrapped;
  }
  for (size_t i = scroll; i < rows.size() && i - scroll < r.height; ++i) {
    DrawLine(grid, r.x, static_cast<uint16_t>(r.y + (i - scroll)), rows[i], r.width);
  }
}

std::vector<Line> WrapLines(std::span<const Line> lines, uint16_t width) {
  std::vector<Line> rows;
  if (width == 0) return rows;
  for (const Line& line : lines) WrapOne(line, width, &rows);
  return rows;
}

}  // namespace vantri::term
