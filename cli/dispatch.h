// The dispatcher: runs one parsed command (every command but `ui`) against the
// store path and returns one output or one command error. It prints nothing.
#pragma once

#include <string>

#include "cli/args.h"
#include "cli/output.h"
#include "cli/store_backend.h"
#include "lib/base/status.h"

namespace vantri::cli {

// REQUIRES: `command` is not `ui`.
Result<CommandOutput> Run(const Commands& command, const std::string& store_path,
                          StoreBackend& backend);

// The interactive UI's entry: opens the store first, so a missing store is
// reported before the screen is taken over.
Status RunUi(const std::string& store_path, uint16_t limit, StoreBackend& backend);

// The whole program after the process entry: parses `args` (without the
// program path), runs the command and fills `out` and `err` with what goes to
// the two streams. Returns the exit status.
int Main(const std::vector<std::string>& args, StoreBackend& backend, std::string* out,
         std::string* err);

}  // namespace vantri::cli
