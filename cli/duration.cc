#include "cli/duration.h"

#include "cli/unicode_text.h"
#include "lib/base/strings.h"

namespace vantri::cli {

namespace {

using u128 = unsigned __int128;

constexpr uint64_t kNanosPerSecond = 1000000000ULL;

struct Unit {
  std::string_view names[5];
  u128 nanos;
};

const Unit kUnits[] = {
    {{"ns", "nsec", "nanos"}, 1},
    {{"us", "\xC2\xB5s", "usec"}, 1000},
    {{"ms", "msec", "millis"}, 1000000},
    {{"s", "sec", "secs", "second", "seconds"}, kNanosPerSecond},
    {{"m", "min", "mins", "minute", "minutes"}, 60 * u128(kNanosPerSecond)},
    {{"h", "hr", "hrs", "hour", "hours"}, 3600 * u128(kNanosPerSecond)},
    {{"d", "day", "days"}, 86400 * u128(kNanosPerSecond)},
    {{"w", "wk", "wks", "week", "weeks"}, 604800 * u128(kNanosPerSecond)},
    {{"M", "month", "months"}, 2630016 * u128(kNanosPerSecond)},
    {{"y", "yr", "yrs", "year", "years"}, 31557600 * u128(kNanosPerSecond)},
};

Status Fail(std::string message) {
  return Status::Make(BaseCode::kInvalidArgument, std::move(message));
}

Status TooLarge() {
  return Fail(
      "number is too large or cannot be represented without a lack of precision (values below "
      "1ns are not supported)");
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of a white-space character at `pos`, 0 when there is none.
size_t SpaceAt(std::string_view text, size_t pos) {
  size_t next = pos;
  uint32_t cp = DecodeUtf8(text, &next);
  return IsUnicodeWhiteSpace(cp) ? next - pos : 0;
}

}  // namespace

Result<HumanDuration> ParseHumanDuration(std::string_view text) {
  if (!IsValidUtf8(text)) return Fail("invalid character at 0");
  if (text == "0") return HumanDuration{};
  constexpr u128 kMaxNanos = (u128(UINT64_MAX) + 1) * kNanosPerSecond - 1;
  u128 total = 0;
  size_t pos = 0;
  bool any = false;
  while (true) {
    while (pos < text.size() && SpaceAt(text, pos) > 0) pos += SpaceAt(text, pos);
    if (pos >= text.size()) break;
    if (!IsDigit(text[pos])) return Fail(StrFormat("expected number at {}", pos));
    size_t number_start = pos;
    u128 whole = 0;
    while (pos < text.size() && IsDigit(text[pos])) {
      whole = whole * 10 + static_cast<unsigned>(text[pos] - '0');
      if (whole > u128(UINT64_MAX)) return TooLarge();
      ++pos;
    }
    std::string_view fraction;
    if (pos < text.size() && text[pos] == '.') {
      size_t f = pos + 1;
      while (f < text.size() && IsDigit(text[f])) ++f;
      if (f == pos + 1) return Fail(StrFormat("invalid character at {}", pos));
      fraction = text.substr(pos + 1, f - pos - 1);
      pos = f;
    }
    std::string_view number = text.substr(number_start, pos - number_start);
    while (pos < text.size() && SpaceAt(text, pos) > 0) pos += SpaceAt(text, pos);
    size_t unit_start = pos;
    while (pos < text.size()) {
      if (IsAsciiLetter(text[pos])) {
        ++pos;
      } else if (text.substr(pos, 2) == "\xC2\xB5") {
        pos += 2;
      } else {
        break;
      }
    }
    std::string_view unit = text.substr(unit_start, pos - unit_start);
    if (unit.empty()) {
      if (pos < text.size() && !IsDigit(text[pos])) {
        return Fail(StrFormat("invalid character at {}", pos));
      }
      return Fail(StrFormat("time unit needed, for example {}sec or {}ms", number, number));
    }
    const Unit* found = nullptr;
    for (const Unit& u : kUnits) {
      for (std::string_view n : u.names) {
        if (!n.empty() && n == unit) found = &u;
      }
    }
    if (found == nullptr) {
      return Fail(StrFormat(
          "unknown time unit \"{}\", supported units: ns, us/\xC2\xB5s, ms, sec, min, hours, "
          "days, weeks, months, years (and few variations)",
          unit));
    }
    if (pos < text.size() && SpaceAt(text, pos) == 0 && !IsDigit(text[pos])) {
      return Fail(StrFormat("invalid character at {}", pos));
    }
    u128 value = whole * found->nanos;
    if (!fraction.empty()) {
      // fraction * unit must be a whole number of nanoseconds.
      u128 scale = 1;
      u128 digits = 0;
      for (char c : fraction) {
        if (scale > u128(UINT64_MAX)) return TooLarge();
        scale *= 10;
        digits = digits * 10 + static_cast<unsigned>(c - '0');
      }
      u128 product = digits * found->nanos;
      if (product % scale != 0) return TooLarge();
      value += product / scale;
    }
    total += value;
    if (total > kMaxNanos) return TooLarge();
    any = true;
  }
  if (!any) return Fail("value was empty");
  return HumanDuration{static_cast<uint64_t>(total / kNanosPerSecond),
                       static_cast<uint32_t>(total % kNanosPerSecond)};
}

std::string FormatHumanDuration(const HumanDuration& d) {
  if (d.seconds == 0 && d.nanos == 0) return "0s";
  std::vector<std::string> parts;
  uint64_t s = d.seconds;
  auto plural = [&](uint64_t n, std::string_view unit) {
    if (n > 0) parts.push_back(StrCat(n, unit, n > 1 ? "s" : ""));
  };
  auto plain = [&](uint64_t n, std::string_view unit) {
    if (n > 0) parts.push_back(StrCat(n, unit));
  };
  plural(s / 31557600, "year");
  s %= 31557600;
  plural(s / 2630016, "month");
  s %= 2630016;
  plural(s / 86400, "day");
  s %= 86400;
  plain(s / 3600, "h");
  s %= 3600;
  plain(s / 60, "m");
  plain(s % 60, "s");
  plain(d.nanos / 1000000, "ms");
  plain(d.nanos / 1000 % 1000, "us");
  plain(d.nanos % 1000, "ns");
  return StrJoin(parts, " ");
}

}  // namespace vantri::cli
