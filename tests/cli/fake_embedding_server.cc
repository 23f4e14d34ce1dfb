// The fake embedding endpoint as a program, for benchmarks and manual runs:
//   fake_embedding_server [--dimensions N] [--port-file FILE]
// prints "http://127.0.0.1:<port>" on standard output (and writes it to FILE
// when given) once it listens, and serves until it receives SIGINT or SIGTERM.
#include "tests/cli/fake_embedding_server.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  size_t dimensions = vantri::cli::testing::kFakeEmbeddingDimensions;
  std::string port_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dimensions" && i + 1 < argc) {
      dimensions = std::strtoul(argv[++i], nullptr, 10);
    } else if (arg == "--port-file" && i + 1 < argc) {
      port_file = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--dimensions N] [--port-file FILE]\n", argv[0]);
      return 2;
    }
  }
  if (dimensions == 0) {
    std::fprintf(stderr, "--dimensions must be at least 1\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before the server's thread starts, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  vantri::cli::testing::FakeEmbeddingServer server(dimensions);
  if (!port_file.empty()) {
    const std::string tmp = port_file + ".tmp";
    std::ofstream(tmp) << server.base() << "\n";
    std::rename(tmp.c_str(), port_file.c_str());
  }
  std::printf("%s\n", server.base().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&stop, &received);
  return 0;
}
