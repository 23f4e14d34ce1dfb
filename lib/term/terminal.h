// The controlling terminal of a full-screen program: raw mode, the alternate
// screen, the cursor, the window size, drawing frames and reading keys.
//
// Output goes straight to the file descriptor with write(2) (no buffering of
// our own), so every call that writes has flushed when it returns.
//
// A session:
//   Terminal term(STDIN_FILENO, STDOUT_FILENO);
//   TRY(term.Enter());            // raw mode, alternate screen, cursor hidden
//   ... term.Size(), term.Draw(grid), term.ReadKey(timeout) ...
//   Status s = term.Restore();    // every step tried; the first failure returned
//
// Thread safety: none; one thread drives a terminal. Signals that interrupt a
// wait make `ReadKey` return no key (not an error), so a caller that handles
// SIGWINCH, SIGHUP or SIGTERM with a flag sees it on the next pass.
#pragma once

#include <termios.h>

#include <chrono>
#include <optional>
#include <string>

#include "lib/base/status.h"
#include "lib/term/cell_grid.h"
#include "lib/term/frame.h"
#include "lib/term/key_decoder.h"

namespace vantri::term {

struct TerminalSize {
  uint16_t columns = 0;
  uint16_t rows = 0;

  bool operator==(const TerminalSize&) const = default;
};

class Terminal {
 public:
  // Keys are read from `in_fd` and everything is written to `out_fd`; the
  // descriptors stay owned by the caller.
  Terminal(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {}
  // Restores the terminal when `Enter` left it changed and `Restore` was not
  // called; errors are dropped then.
  ~Terminal();

  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Takes the screen, in this order (REQUIRES: not entered already):
  // 1. raw mode on the input (termios). Fails with an I/O error, before any
  //    byte is written, when the output or the input is not a terminal;
  // 2. the alternate screen: "ESC[?1049h";
  // 3. bracketed paste on and the cursor hidden: "ESC[?2004h ESC[?25l".
  // When step 2 fails raw mode is switched off again; when step 3 fails the
  // whole of `Restore` runs. The step's error is returned either way.
  Status Enter();

  // Gives the screen back, in this order, trying every step whatever fails:
  // raw mode off; bracketed paste off and the alternate screen left
  // ("ESC[?2004l ESC[?1049l"); the cursor shown ("ESC[?25h"). Returns the
  // first failure. Steps whose change `Enter` did not make are skipped;
  // calling it twice does nothing the second time.
  Status Restore();

  // The window size now (TIOCGWINSZ on the output), read anew on every call.
  Result<TerminalSize> Size() const;

  // Writes what changed since the last frame (see frame.h) in one write;
  // nothing when nothing changed. A failed write makes the next frame redraw
  // the whole screen.
  Status Draw(const CellGrid& grid);

  // Waits up to `timeout` for a key and returns it, or nullopt when none came
  // or a signal interrupted the wait. Pasted text is dropped. Input that ends
  // (end of file, a hang-up) is an I/O error.
  Result<std::optional<KeyEvent>> ReadKey(std::chrono::milliseconds timeout);

 private:
  Status WriteAll(std::string_view bytes);

  int in_fd_;
  int out_fd_;
  bool raw_ = false;
  bool alternate_ = false;
  bool cursor_hidden_ = false;
  struct termios saved_ {};
  Frame frame_;
  KeyDecoder decoder_;
  std::string out_;
};

}  // namespace vantri::term
