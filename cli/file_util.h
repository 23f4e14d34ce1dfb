// File helpers of the configuration and policy files. Errors are `io_error`
// command errors carrying the system's message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/status.h"

namespace vantri::cli {

// `dir` joined with `name` by one separator.
std::string JoinPath(std::string_view dir, std::string_view name);

// Creates `dir` and every missing parent; an existing directory is no error.
Status CreateDirectories(std::string_view dir);

// The whole file as UTF-8 text, or nullopt when its metadata cannot be queried
// (nothing there). A directory, an unreadable file or bytes that are not UTF-8
// are errors.
Result<std::optional<std::string>> ReadTextFileIfPresent(std::string_view path);

// Replaces the file's content: writes a temporary file in the same directory,
// flushes it to disk and renames it over `path`, so a crash or a full disk never
// leaves a truncated file. The temporary file is removed on failure.
Status WriteFileAtomically(std::string_view path, std::string_view bytes);

}  // namespace vantri::cli
