// Turns successive cell grids into the bytes that update a terminal screen.
//
// `Frame` keeps the grid it produced last and writes only the cells that
// changed since, in runs: a cursor move ("ESC[row;colH"), the graphic
// rendition when it changes ("ESC[0;...m": bold 1, dim 2, foreground 30/36,
// background 40/46) and the text. The first grid, and any grid whose size
// differs from the last one, clears the screen ("ESC[0m ESC[2J") and writes
// every cell that is not a default blank. A grid equal to the last one gives
// no bytes at all. After the cells written the rendition is reset ("ESC[0m"),
// so the terminal is left in its default rendition between frames.
//
// Thread safety: none.
#pragma once

#include <optional>
#include <string>

#include "lib/term/cell_grid.h"

namespace vantri::term {

class Frame {
 public:
  // Appends to `out` the bytes that change a screen showing the previous grid
  // into one showing `next`, and remembers `next`.
  void Render(const CellGrid& next, std::string* out);

  // Forgets the screen's contents: the next `Render` redraws everything.
  void Invalidate() { previous_.reset(); }

 private:
  std::optional<CellGrid> previous_;
};

}  // namespace vantri::term
