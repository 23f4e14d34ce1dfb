#include "lib/term/terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace vantri::term {
namespace {

constexpr std::string_view kEnterAlternate = "\x1b[?1049h";
constexpr std::string_view kPasteOnCursorOff = "\x1b[?2004h\x1b[?25l";
constexpr std::string_view kLeave = "\x1b[?2004l\x1b[?1049l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr size_t kReadChunk = 256;

// Keeps the first error of several steps.
void KeepFirst(Status* first, Status s) {
  if (first->ok() && !s.ok()) *first = std::move(s);
}

}  // namespace

Terminal::~Terminal() { Restore().IgnoreError(); }

Status Terminal::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(out_fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write to the terminal", errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Status::OK();
}

Status Terminal::Enter() {
  if (::isatty(out_fd_) != 1) return IoError("standard output is not a terminal");
  if (::isatty(in_fd_) != 1) return IoError("standard input is not a terminal");
  if (::tcgetattr(in_fd_, &saved_) != 0) return ErrnoError("read the terminal mode", errno);
  struct termios raw = saved_;
  ::cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(in_fd_, TCSAFLUSH, &raw) != 0) {
    return ErrnoError("switch the terminal to raw mode", errno);
  }
  raw_ = true;
  Status s = WriteAll(kEnterAlternate);
  if (!s.ok()) {
    Restore().IgnoreError();
    return s;
  }
  alternate_ = true;
  // From here on the cursor may be hidden whether or not the write failed.
  cursor_hidden_ = true;
  s = WriteAll(kPasteOnCursorOff);
  if (!s.ok()) {
    Restore().IgnoreError();
    return s;
  }
  frame_.Invalidate();
  return s;
}

Status Terminal::Restore() {
  Status first;
  if (raw_) {
    raw_ = false;
    if (::tcsetattr(in_fd_, TCSAFLUSH, &saved_) != 0) {
      KeepFirst(&first, ErrnoError("switch raw mode off", errno));
    }
  }
  if (alternate_) {
    alternate_ = false;
    KeepFirst(&first, WriteAll(kLeave));
  }
  if (cursor_hidden_) {
    cursor_hidden_ = false;
    KeepFirst(&first, WriteAll(kShowCursor));
  }
  return first;
}

Result<TerminalSize> Terminal::Size() const {
  struct winsize ws {};
  if (::ioctl(out_fd_, TIOCGWINSZ, &ws) != 0) return ErrnoError("read the window size", errno);
  return TerminalSize{ws.ws_col, ws.ws_row};
}

Status Terminal::Draw(const CellGrid& grid) {
  out_.clear();
  frame_.Render(grid, &out_);
  if (out_.empty()) return Status::OK();
  Status s = WriteAll(out_);
  if (!s.ok()) frame_.Invalidate();
  return s;
}

Result<std::optional<KeyEvent>> Terminal::ReadKey(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  if (std::optional<KeyEvent> key = decoder_.Next()) return key;
  const Clock::time_point deadline = Clock::now() + timeout;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // With an Esc or a part of a sequence held, wait only briefly for the rest.
    const bool pending = decoder_.HasPending();
    std::chrono::milliseconds wait = std::max(left, std::chrono::milliseconds(0));
    if (pending) wait = std::min(wait, KeyDecoder::kEscapeWait);
    struct pollfd pfd {
      in_fd_, POLLIN, 0
    };
    const int ready = ::poll(&pfd, 1, static_cast<int>(wait.count()));
    if (ready < 0) {
      if (errno == EINTR) return std::optional<KeyEvent>();
      return ErrnoError("wait for terminal input", errno);
    }
    if (ready == 0) {
      if (pending) decoder_.Flush();
      if (std::optional<KeyEvent> key = decoder_.Next()) return key;
      if (left.count() <= 0 || (!pending && wait >= left)) return std::optional<KeyEvent>();
      continue;
    }
    char buf[kReadChunk];
    const ssize_t n = ::read(in_fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return std::optional<KeyEvent>();
      return ErrnoError("read terminal input", errno);
    }
    if (n == 0) return IoError("terminal input closed");
    decoder_.Feed(std::string_view(buf, static_cast<size_t>(n)));
    if (std::optional<KeyEvent> key = decoder_.Next()) return key;
    if (Clock::now() >= deadline && !decoder_.HasPending()) return std::optional<KeyEvent>();
  }
}

}  // namespace vantri::term
