// The command tree of `vantri` and its argument parser: every subcommand and
// option with its value name, default, range, group and value parser, and the
// conversion of a parse result into the command value.
//
// Argument errors never become command errors: the parser reports them in its
// own words on the error stream with exit status 2; help and version requests
// go to the output stream with status 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/args.h"
#include "lib/base/status.h"

namespace vantri::cli {

// What the entry flow does after parsing: run `cli`, or print `out`/`err` and
// exit with `exit_status`.
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_status = 0;
  std::string out;
  std::string err;
};

// Parses the process arguments (without the program path).
ParseOutcome ParseCommandLine(const std::vector<std::string>& args);

// The value parsers of the options; each returns the accepted value or a
// rejection whose message is the reason shown by the argument parser.
Result<std::string> ParseProfileName(std::string_view raw);
Result<std::string> ParseEnvVarName(std::string_view raw);
Result<std::string> ParseNonEmptyText(std::string_view raw);
Result<std::pair<std::string, std::string>> ParseMetadataPair(std::string_view raw);
Result<PolicyTrigger> ParsePolicyTrigger(std::string_view raw);
Result<PolicyAction> ParsePolicyAction(std::string_view raw);
Result<EvidenceTtl> ParseEvidenceTtl(std::string_view raw);
// The decimal integer reading of the options: an optional sign and decimal
// digits only, as a signed 64-bit number, then the inclusive range.
Result<int64_t> ParseRangedInteger(std::string_view raw, int64_t min, int64_t max);
// The unsigned 64-bit reading of `restore --version`.
Result<uint64_t> ParseUnsigned64(std::string_view raw);

}  // namespace vantri::cli
