#include <csignal>
#include <cstdio>
#include <cstring>

namespace {
constexpr const char* kUsage =
    "Usage: vantri [OPTIONS] <COMMAND>\n"
    "\n"
    "Options:\n"
    "  --store <PATH>  Store directory [default: .vantri]\n"
    "  --json          Print results as JSON\n"
    "  -h, --help      Print help\n";
}  // namespace

int main(int argc, char** argv) {
  // A closed output stream must become a write error, not a signal death.
  std::signal(SIGPIPE, SIG_IGN);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  std::fputs(kUsage, stderr);
  return 2;
}
