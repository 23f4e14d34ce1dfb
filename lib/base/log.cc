#include "lib/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "lib/base/env.h"

namespace vantri {

namespace log_internal {

std::atomic<int> g_min_level{kLevelUnread};

int ReadLevelFromEnvironment() {
  LogLevel level = LogLevel::kOff;
  EnvLookup env = LookupEnv("VANTRI_LOG");
  if (env.has_value() && !ParseLogLevel(env.value, &level)) level = LogLevel::kOff;
  int expected = kLevelUnread;
  // A level set in code meanwhile wins over the environment.
  g_min_level.compare_exchange_strong(expected, static_cast<int>(level), std::memory_order_relaxed);
  return g_min_level.load(std::memory_order_relaxed);
}

}  // namespace log_internal

namespace log_detail {

struct SinkHolder {
  std::mutex mu;
  std::shared_ptr<const LogSink> sink;
};

SinkHolder& Holder() {
  static SinkHolder* holder = std::make_unique<SinkHolder>().release();  // never destroyed
  return *holder;
}

bool NeedsQuotes(std::string_view value) {
  if (value.empty()) return true;
  for (char c : value) {
    if (c == ' ' || c == '"' || c == '=' || c == '\\' || static_cast<unsigned char>(c) < 0x20 ||
        c == 0x7F) {
      return true;
    }
  }
  return false;
}

void WriteToStderr(const LogRecord& record) {
  std::string line = FormatLogRecord(record);
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report a failure to log
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace log_detail

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace:
      return "trace";
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarn:
      return "warn";
    case LogLevel::kError:
      return "error";
    case LogLevel::kOff:
      return "off";
  }
  return "off";
}

bool ParseLogLevel(std::string_view text, LogLevel* level) {
  text = StripAsciiWhitespace(text);
  for (LogLevel l : {LogLevel::kTrace, LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarn,
                     LogLevel::kError, LogLevel::kOff}) {
    if (EqualsIgnoreAsciiCase(text, LogLevelName(l))) {
      *level = l;
      return true;
    }
  }
  if (EqualsIgnoreAsciiCase(text, "warning")) {
    *level = LogLevel::kWarn;
    return true;
  }
  return false;
}

void SetLogLevel(LogLevel level) {
  log_internal::g_min_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

LogSink SetLogSink(LogSink sink) {
  auto next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  log_detail::SinkHolder& holder = log_detail::Holder();
  std::shared_ptr<const LogSink> previous;
  {
    std::lock_guard<std::mutex> lock(holder.mu);
    previous = std::move(holder.sink);
    holder.sink = std::move(next);
  }
  return previous ? *previous : LogSink();
}

void Log(LogLevel level, std::string_view target, std::string_view message,
         std::initializer_list<LogField> fields, SourceLocation location) {
  if (!LogEnabled(level)) return;
  LogRecord record{level, target, message, std::span<const LogField>(fields.begin(), fields.size()),
                   location};
  std::shared_ptr<const LogSink> sink;
  {
    log_detail::SinkHolder& holder = log_detail::Holder();
    std::lock_guard<std::mutex> lock(holder.mu);
    sink = holder.sink;
  }
  if (sink) {
    (*sink)(record);
  } else {
    log_detail::WriteToStderr(record);
  }
}

std::string FormatLogRecord(const LogRecord& record) {
  std::string out =
      StrCat("[", LogLevelName(record.level), "] ", record.target, ": ", record.message);
  for (const LogField& f : record.fields) {
    StrAppend(&out, " ", f.key, "=");
    if (log_detail::NeedsQuotes(f.value)) {
      out.append(QuoteString(f.value));
    } else {
      out.append(f.value);
    }
  }
  return out;
}

}  // namespace vantri
