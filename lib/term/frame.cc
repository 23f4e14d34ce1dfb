#include "lib/term/frame.h"

#include "lib/base/strings.h"

namespace vantri::term {
namespace {

int ForegroundCode(Color c) { return c == Color::kBlack ? 30 : 36; }
int BackgroundCode(Color c) { return c == Color::kBlack ? 40 : 46; }

void AppendSgr(const Style& style, std::string* out) {
  *out += "\x1b[0";
  if (style.bold) *out += ";1";
  if (style.dim) *out += ";2";
  if (style.fg != Color::kDefault) StrAppend(out, ";", ForegroundCode(style.fg));
  if (style.bg != Color::kDefault) StrAppend(out, ";", BackgroundCode(style.bg));
  *out += "m";
}

// Writes the changed cells of `next` against `prev` (same size).
void WriteChanges(const CellGrid& prev, const CellGrid& next, std::string* out) {
  Style current;
  bool styled = false;  // whether `current` has been set within this output
  for (uint16_t y = 0; y < next.height(); ++y) {
    // Column where the cursor stands after the last cell written on this row,
    // or -1 when it must be placed.
    int cursor = -1;
    for (uint16_t x = 0; x < next.width(); ++x) {
      const Cell& cell = next.at(x, y);
      if (cell.is_continuation()) continue;
      const bool wide = x + 1 < next.width() && next.at(x + 1, y).is_continuation();
      bool changed = !(cell == prev.at(x, y));
      if (wide) changed = changed || !(next.at(x + 1, y) == prev.at(x + 1, y));
      if (!changed) {
        cursor = -1;
        continue;
      }
      if (cursor != x) StrAppend(out, "\x1b[", y + 1, ";", x + 1, "H");
      if (!styled || !(cell.style == current)) {
        AppendSgr(cell.style, out);
        current = cell.style;
        styled = true;
      }
      *out += cell.text;
      cursor = x + (wide ? 2 : 1);
    }
  }
  if (styled) *out += "\x1b[0m";
}

}  // namespace

void Frame::Render(const CellGrid& next, std::string* out) {
  if (!previous_ || previous_->width() != next.width() || previous_->height() != next.height()) {
    *out += "\x1b[0m\x1b[2J";
    previous_.emplace(next.width(), next.height());
  }
  WriteChanges(*previous_, next, out);
  *previous_ = next;
}

}  // namespace vantri::term
