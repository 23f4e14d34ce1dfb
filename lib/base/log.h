// A logging facade: leveled records with a target (the component speaking, as
// a dotted name such as "quarn.commit"), a message and structured key/value
// fields, handed to one replaceable sink.
//
// Logging is off by default, since the program's output is its results and
// errors only. It turns on when the environment variable VANTRI_LOG names a
// level ("trace", "debug", "info", "warn", "error"; "off" keeps it off), or
// when code calls `SetLogLevel`. The default sink writes one line per record to
// standard error; tests install their own sink to capture records.
//
// Use the macro, which formats nothing when the level is disabled:
//   LOG_EVENT(LogLevel::kInfo, "quarn.commit", "committed", {"version", v}, {"rows", n});
//
// Thread safety: every function may be called from any thread; the sink is
// called from the logging thread and must be thread-safe itself.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/status.h"
#include "lib/base/strings.h"

namespace vantri {

enum class LogLevel : int { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4, kOff = 5 };

// "trace", "debug", "info", "warn", "error", "off".
std::string_view LogLevelName(LogLevel level);

// One structured field; the value is formatted as `StrCat` would.
struct LogField {
  template <typename T>
  LogField(std::string_view k, const T& v)  // NOLINT(google-explicit-constructor)
      : key(k), value(StrCat(v)) {}
  std::string key;
  std::string value;
};

// What a sink receives; the views live only for the duration of the call.
struct LogRecord {
  LogLevel level;
  std::string_view target;
  std::string_view message;
  std::span<const LogField> fields;
  SourceLocation location;
};

using LogSink = std::function<void(const LogRecord&)>;

namespace log_internal {
inline constexpr int kLevelUnread = -1;
extern std::atomic<int> g_min_level;
int ReadLevelFromEnvironment();
}  // namespace log_internal

// True when records of `level` reach the sink.
inline bool LogEnabled(LogLevel level) {
  int min = log_internal::g_min_level.load(std::memory_order_relaxed);
  if (min == log_internal::kLevelUnread) [[unlikely]]
    min = log_internal::ReadLevelFromEnvironment();
  return level != LogLevel::kOff && static_cast<int>(level) >= min;
}

// The least severe level that is logged; `kOff` disables logging. Overrides
// VANTRI_LOG.
void SetLogLevel(LogLevel level);
// Parses a level name (ASCII case ignored; "warning" is accepted for "warn").
bool ParseLogLevel(std::string_view text, LogLevel* level);

// Replaces the sink and returns the previous one; an empty sink restores the
// default (standard error).
LogSink SetLogSink(LogSink sink);

// Sends a record to the sink when `level` is enabled.
void Log(LogLevel level, std::string_view target, std::string_view message,
         std::initializer_list<LogField> fields = {},
         SourceLocation location = SourceLocation::Current());

// The default sink's line for a record (without the newline):
// "[level] target: message key=value ..." with values quoted when needed.
std::string FormatLogRecord(const LogRecord& record);

}  // namespace vantri

#define LOG_EVENT(level, target, message, ...)              \
  do {                                                      \
    if (::vantri::LogEnabled(level)) {                      \
      ::vantri::Log(level, target, message, {__VA_ARGS__}); \
    }                                                       \
  } while (false)
