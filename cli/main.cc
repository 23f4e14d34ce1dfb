// Process entry of `vantri`: one command per run.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "backend/store.h"
#include "cli/dispatch.h"
#include "cli/store_backend.h"
#include "lib/base/executor.h"

namespace {

// Writes all of `text`; false when the stream refused it.
bool WriteAll(std::FILE* stream, const std::string& text) {
  if (text.empty()) return true;
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
         std::fflush(stream) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // One command per process: memory freed by one step is better kept for the
  // next than handed back and faulted in again, and a large read's buffer is
  // better taken from the heap than from a fresh mapping.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  // A closed output stream must become a write error, not a signal death.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string out;
  std::string err;
  int status = vantri::cli::Main(args, vantri::backend::EngineStoreBackend(), &out, &err);
  // Joined here, before static objects are destroyed, not by the exit handler.
  vantri::ShutdownExecutors();
  if (!WriteAll(stdout, out) || !WriteAll(stderr, err)) return status == 0 ? 1 : status;
  return status;
}
