#include "lib/term/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

namespace vantri::term {
namespace {

using std::chrono::milliseconds;

// A pseudo-terminal pair: the test plays the terminal on `master`, the
// `Terminal` under test runs on `slave`.
class PtyTest : public testing::Test {
 protected:
  void SetUp() override {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_, 0);
    struct winsize ws {};
    ws.ws_col = 120;
    ws.ws_row = 30;
    ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
  }
  void TearDown() override {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }

  // Everything the terminal side can read now.
  std::string ReadMaster() {
    std::string out;
    char buf[4096];
    struct pollfd pfd {
      master_, POLLIN, 0
    };
    while (::poll(&pfd, 1, 50) > 0 && (pfd.revents & POLLIN) != 0) {
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  void Type(std::string_view bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  bool Canonical() {
    struct termios t {};
    EXPECT_EQ(::tcgetattr(slave_, &t), 0);
    return (t.c_lflag & (ICANON | ECHO)) != 0;
  }

  int master_ = -1;
  int slave_ = -1;
};

TEST_F(PtyTest, EnterAndRestoreWriteTheirBytesInOrder) {
  Terminal term(slave_, slave_);
  ASSERT_TRUE(Canonical());
  ASSERT_TRUE(term.Enter().ok());
  EXPECT_FALSE(Canonical());
  EXPECT_EQ(ReadMaster(), "\x1b[?1049h\x1b[?2004h\x1b[?25l");
  ASSERT_TRUE(term.Restore().ok());
  EXPECT_TRUE(Canonical());
  EXPECT_EQ(ReadMaster(), "\x1b[?2004l\x1b[?1049l\x1b[?25h");
  ASSERT_TRUE(term.Restore().ok());  // a second restore does nothing
  EXPECT_EQ(ReadMaster(), "");
}

TEST_F(PtyTest, DestructorRestores) {
  {
    Terminal term(slave_, slave_);
    ASSERT_TRUE(term.Enter().ok());
  }
  EXPECT_TRUE(Canonical());
  EXPECT_TRUE(ReadMaster().ends_with("\x1b[?1049l\x1b[?25h"));
}

TEST_F(PtyTest, SizeDrawAndIdleFrame) {
  Terminal term(slave_, slave_);
  ASSERT_TRUE(term.Enter().ok());
  ReadMaster();
  Result<TerminalSize> size = term.Size();
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, (TerminalSize{120, 30}));

  CellGrid grid(size->columns, size->rows);
  grid.PutText(0, 0, "hello", Style{}, 5);
  ASSERT_TRUE(term.Draw(grid).ok());
  EXPECT_EQ(ReadMaster(), "\x1b[0m\x1b[2J\x1b[1;1H\x1b[0mhello\x1b[0m");
  ASSERT_TRUE(term.Draw(grid).ok());
  EXPECT_EQ(ReadMaster(), "");  // an idle frame writes nothing

  struct winsize ws {};
  ws.ws_col = 80;
  ws.ws_row = 24;
  ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
  EXPECT_EQ(*term.Size(), (TerminalSize{80, 24}));
}

TEST_F(PtyTest, ReadsKeysAndTellsALoneEscFromASequence) {
  Terminal term(slave_, slave_);
  ASSERT_TRUE(term.Enter().ok());
  Type("j\x1b[1;5A");
  Result<std::optional<KeyEvent>> key = term.ReadKey(milliseconds(1000));
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key->has_value());
  EXPECT_EQ(KeyName(**key), "j");
  key = term.ReadKey(milliseconds(1000));
  EXPECT_EQ(KeyName(**key), "Ctrl+Up");

  // A lone Esc comes after the short wait, well before the time-out.
  Type("\x1b");
  const auto start = std::chrono::steady_clock::now();
  key = term.ReadKey(milliseconds(5000));
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key->has_value());
  EXPECT_EQ(KeyName(**key), "Esc");
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(4000));

  // A paste is dropped; the time-out gives no key.
  Type("\x1b[200~q\x1b[201~");
  key = term.ReadKey(milliseconds(100));
  ASSERT_TRUE(key.ok());
  EXPECT_FALSE(key->has_value());
}

TEST(TerminalTest, OutputThatIsNotATerminalFailsBeforeWriting) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    Terminal term(fds[0], fds[1]);
    Status s = term.Enter();
    EXPECT_TRUE(s.Is(BaseCode::kIo)) << s.ToString();
    EXPECT_EQ(s.message(), "standard output is not a terminal");
    EXPECT_TRUE(term.Restore().ok());
  }
  ::close(fds[1]);
  char c;
  EXPECT_EQ(::read(fds[0], &c, 1), 0);  // nothing was written
  ::close(fds[0]);
}

}  // namespace
}  // namespace vantri::term
