// Cost of one pass of a full-screen loop over the terminal layer: building a
// screen-like grid (three boxed columns, a list of 1,000 two-line items, a
// wrapped paragraph) and diffing it against the last frame, at 120x30 and
// 200x60. Counters: bytes written per frame.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lib/term/cell_grid.h"
#include "lib/term/frame.h"
#include "lib/term/widgets.h"

namespace vantri::term {
namespace {

constexpr int kItems = 1000;

List MakeList() {
  List list;
  list.highlight_style = Style{.fg = Color::kBlack, .bg = Color::kCyan, .bold = true};
  for (int i = 0; i < kItems; ++i) {
    const std::string n = std::to_string(i);
    list.items.push_back(ListItem{
        {Line("Memory title number " + n + " \u00b7 observation", Style{.bold = true}),
         Line("2026-01-02 | project/alpha | a summary of memory " + n, Style{.dim = true})}});
  }
  return list;
}

std::vector<Line> MakeDetail() {
  std::vector<Line> lines;
  for (int i = 0; i < 40; ++i) {
    lines.emplace_back("Detail line " + std::to_string(i) +
                       " with enough words in it to wrap at the edge of the pane once or twice");
  }
  return lines;
}

CellGrid BuildScreen(uint16_t width, uint16_t height, const List& list,
                     const std::vector<Line>& detail, size_t selected) {
  CellGrid grid(width, height);
  const Constraint rows[] = {Constraint::Min(1), Constraint::Length(2), Constraint::Length(2)};
  const std::vector<Rect> bands = SplitLayout(grid.area(), Direction::kVertical, rows);
  const Constraint cols[] = {Constraint::Length(24), Constraint::Length(42), Constraint::Min(48)};
  const std::vector<Rect> body = SplitLayout(bands[0], Direction::kHorizontal, cols);
  const Style cyan{.fg = Color::kCyan};
  Block{Borders::kAll, "Modes", cyan}.Render(grid, body[0]);
  const Rect inner = Block{Borders::kAll, "Recent Memories", {}}.Render(grid, body[1]);
  list.Render(grid, inner, selected);
  const Rect detail_area = Block{Borders::kAll, "Detail", {}}.Render(grid, body[2]);
  Paragraph{detail}.Render(grid, detail_area);
  const Rect status = Block{Borders::kTop, "Status", {}}.Render(grid, bands[1]);
  Paragraph{LinesFromText("Mode: Recent | Search mode: Lexical (available) | Results: 1000")}
      .Render(grid, status);
  const Rect help = Block{Borders::kTop, "Help", {}}.Render(grid, bands[2]);
  grid.PutText(help.x, help.y, "Tab focus | j/k move | / query | q quit", Style{}, help.width);
  return grid;
}

// An idle pass: the screen is rebuilt and diffed, nothing changed.
void BM_IdleFrame(benchmark::State& state) {
  const auto w = static_cast<uint16_t>(state.range(0));
  const auto h = static_cast<uint16_t>(state.range(1));
  const List list = MakeList();
  const std::vector<Line> detail = MakeDetail();
  Frame frame;
  std::string out;
  frame.Render(BuildScreen(w, h, list, detail, 0), &out);
  size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    frame.Render(BuildScreen(w, h, list, detail, 0), &out);
    bytes = out.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_IdleFrame)->Args({120, 30})->Args({200, 60})->Unit(benchmark::kMicrosecond);

// A pass after a key moved the selection one item down and back.
void BM_SelectionMoveFrame(benchmark::State& state) {
  const auto w = static_cast<uint16_t>(state.range(0));
  const auto h = static_cast<uint16_t>(state.range(1));
  const List list = MakeList();
  const std::vector<Line> detail = MakeDetail();
  Frame frame;
  std::string out;
  size_t selected = 0;
  frame.Render(BuildScreen(w, h, list, detail, selected), &out);
  size_t bytes = 0;
  for (auto _ : state) {
    selected ^= 1;
    out.clear();
    frame.Render(BuildScreen(w, h, list, detail, selected), &out);
    bytes = out.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SelectionMoveFrame)->Args({120, 30})->Args({200, 60})->Unit(benchmark::kMicrosecond);

// A first frame or one after a resize: the whole screen is written.
void BM_FullRedraw(benchmark::State& state) {
  const auto w = static_cast<uint16_t>(state.range(0));
  const auto h = static_cast<uint16_t>(state.range(1));
  const List list = MakeList();
  const std::vector<Line> detail = MakeDetail();
  const CellGrid grid = BuildScreen(w, h, list, detail, 0);
  std::string out;
  for (auto _ : state) {
    Frame frame;
    out.clear();
    frame.Render(grid, &out);
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_FullRedraw)->Args({120, 30})->Args({200, 60})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantri::term
