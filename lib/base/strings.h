// Text building without iostreams: `StrCat`, `StrAppend` and `StrFormat`, whose
// format strings use "{}" placeholders filled in order ("{{" and "}}" are literal
// braces). Values format as: integers in decimal, floating point in the shortest
// form that reads back exactly, bool as true/false, text as is, and any type with
// a `ToString()` member through it.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantri {

namespace strings_internal {

void AppendDouble(std::string* out, double value);
void AppendFloat(std::string* out, float value);

template <typename T>
concept HasToString = requires(const T& t) {
  { t.ToString() } -> std::convertible_to<std::string>;
};

template <typename T>
void AppendOne(std::string* out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out->append(value ? "true" : "false");
  } else if constexpr (std::is_same_v<T, char>) {
    out->push_back(value);
  } else if constexpr (std::is_integral_v<T>) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof(buf), value);
    out->append(buf, res.ptr);
  } else if constexpr (std::is_same_v<T, float>) {
    AppendFloat(out, value);
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendDouble(out, static_cast<double>(value));
  } else if constexpr (std::is_enum_v<T>) {
    AppendOne(out, static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out->append(std::string_view(value));
  } else if constexpr (HasToString<T>) {
    out->append(value.ToString());
  } else {
    static_assert(sizeof(T) == 0, "no text form for this type");
  }
}

// Appends `fmt` with its placeholders filled from `args`. Placeholders beyond the
// arguments stay as "{}"; extra arguments are ignored.
void FormatInto(std::string* out, std::string_view fmt,
                void (*const* appenders)(std::string*, const void*), const void* const* args,
                size_t count);

template <typename T>
void AppendErased(std::string* out, const void* value) {
  AppendOne(out, *static_cast<const T*>(value));
}

}  // namespace strings_internal

template <typename... Args>
void StrAppend(std::string* out, const Args&... args) {
  (strings_internal::AppendOne(out, args), ...);
}

template <typename... Args>
std::string StrCat(const Args&... args) {
  std::string out;
  StrAppend(&out, args...);
  return out;
}

template <typename... Args>
std::string StrFormat(std::string_view fmt, const Args&... args) {
  std::string out;
  if constexpr (sizeof...(Args) == 0) {
    strings_internal::FormatInto(&out, fmt, nullptr, nullptr, 0);
  } else {
    using Appender = void (*)(std::string*, const void*);
    const Appender appenders[] = {&strings_internal::AppendErased<Args>...};
    const void* ptrs[] = {static_cast<const void*>(&args)...};
    strings_internal::FormatInto(&out, fmt, appenders, ptrs, sizeof...(Args));
  }
  return out;
}

// Joins the texts of `items` with `sep`.
template <typename Range>
std::string StrJoin(const Range& items, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.append(sep);
    first = false;
    strings_internal::AppendOne(&out, item);
  }
  return out;
}

// Splits on every occurrence of `sep` (empty pieces kept).
std::vector<std::string_view> StrSplit(std::string_view text, char sep);

// Double-quoted, with backslash escapes for quotes, backslashes and control
// characters (\n, \r, \t, \0, otherwise \u{XX}); other bytes are kept.
std::string QuoteString(std::string_view text);

std::string AsciiToLower(std::string_view text);
std::string AsciiToUpper(std::string_view text);
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);
std::string_view StripAsciiWhitespace(std::string_view text);

// The value of a hexadecimal digit (either case), or -1.
int HexDigitValue(char c);

// "%XX" (hex digits of either case) becomes the byte; any other '%' stays.
std::string PercentDecode(std::string_view text);

// Every byte for which `escape(byte)` holds becomes "%XX" (upper-case hex).
template <typename Pred>
std::string PercentEncodeIf(std::string_view text, Pred escape) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (escape(byte)) {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace vantri
