// Text (debug) forms of records: one set of rules by which every record,
// variant, error and execution node that can describe itself writes its text.
//
// A text form is written in the single-line form ("Name { a: 1, b: [2, 3] }")
// or the multi-line form (one field, entry or value per line, each ending in a
// comma, nested levels indented by four spaces); the caller's choice travels
// unchanged to every nested value.
//
// A type takes part by declaring, in its own namespace (found by
// argument-dependent lookup),
//   Status FormatDebug(DebugFormatter& f, const T& value);
// which usually writes `f.Record("T").Field("a", value.a).Finish()`. Plain
// kinds are handled here: booleans, integers, floating-point numbers, texts
// (std::string, std::string_view, const char*), std::optional (None / Some(..)),
// lists (std::vector, std::array, std::deque, std::span), sets, maps, and
// shared, unique and raw pointers (the value behind them; a null pointer
// prints "None").
//
// Failures: the only failure is the sink's. The first one ends the text form;
// every later step writes nothing and the failure is returned unchanged. What
// was already written stays written.
//
// Thread safety: a formatter and its builders are used by one thread; the
// functions are reentrant.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/base/status.h"

namespace vantri {

// Accepts pieces of text. A failed write reports a non-OK status.
class DebugSink {
 public:
  virtual ~DebugSink() = default;
  virtual Status Write(std::string_view piece) = 0;
};

// Appends to a string it does not own. Never fails.
class StringDebugSink final : public DebugSink {
 public:
  explicit StringDebugSink(std::string* out) : out_(out) {}
  Status Write(std::string_view piece) override {
    out_->append(piece);
    return Status::OK();
  }

 private:
  std::string* out_;
};

class DebugFormatter;

// The customisation point, found by argument-dependent lookup.
template <typename T>
concept HasFormatDebug = requires(DebugFormatter& f, const T& value) {
  { FormatDebug(f, value) } -> std::same_as<Status>;
};

// A value to be written later by a formatter: a type-erased reference that
// lives no longer than the value it refers to.
class DebugValueRef {
 public:
  template <typename T>
  requires(!std::same_as<T, DebugValueRef>)
      DebugValueRef(const T& value)  // NOLINT(google-explicit-constructor)
      : object_(&value), write_(&WriteThunk<T>) {}
  Status WriteTo(DebugFormatter& f) const { return write_(f, object_); }

 private:
  template <typename T>
  static Status WriteThunk(DebugFormatter& f, const void* object);

  const void* object_;
  Status (*write_)(DebugFormatter&, const void*);
};

// A record with named fields: Name { a: 1, b: 2 }.
class DebugRecord {
 public:
  DebugRecord& Field(std::string_view name, DebugValueRef value);
  // Closes the record; a record without fields prints its name alone.
  Status Finish();
  // Closes a record that leaves fields out: " { .. }", ", .. }" or a ".." line.
  Status FinishNonExhaustive();

 private:
  friend class DebugFormatter;
  explicit DebugRecord(DebugFormatter& f, std::string_view name);
  DebugFormatter& f_;
  Status status_;
  bool has_fields_ = false;
};

// A tuple: Name(a, b); an anonymous single value prints "(a,)".
class DebugTuple {
 public:
  DebugTuple& Value(DebugValueRef value);
  Status Finish();

 private:
  friend class DebugFormatter;
  DebugTuple(DebugFormatter& f, std::string_view name);
  DebugFormatter& f_;
  Status status_;
  size_t count_ = 0;
  bool empty_name_ = false;
};

// A list "[a, b]" or a set "{a, b}".
class DebugList {
 public:
  DebugList& Entry(DebugValueRef value);
  Status Finish();

 private:
  friend class DebugFormatter;
  DebugList(DebugFormatter& f, char open, char close);
  DebugFormatter& f_;
  Status status_;
  bool has_entries_ = false;
  char close_;
};

// A map "{k: v, k2: v2}"; keys and values are always added in pairs.
class DebugMap {
 public:
  DebugMap& Entry(DebugValueRef key, DebugValueRef value);
  Status Finish();

 private:
  friend class DebugFormatter;
  explicit DebugMap(DebugFormatter& f);
  DebugFormatter& f_;
  Status status_;
  bool has_entries_ = false;
};

// A formatting request: the sink and the form (single-line or multi-line).
class DebugFormatter {
 public:
  DebugFormatter(DebugSink& sink, bool multiline) : sink_(&sink), multiline_(multiline) {}

  bool multiline() const { return multiline_; }
  DebugSink& sink() const { return *sink_; }

  // A fixed text, written unchanged (a unit variant's name, a custom text).
  Status WriteText(std::string_view text) { return sink_->Write(text); }

  DebugRecord Record(std::string_view name) { return DebugRecord(*this, name); }
  DebugTuple Tuple(std::string_view name) { return DebugTuple(*this, name); }
  DebugList List() { return DebugList(*this, '[', ']'); }
  DebugList Set() { return DebugList(*this, '{', '}'); }
  DebugMap Map() { return DebugMap(*this); }

  // Plain kinds.
  Status WriteBool(bool value);
  Status WriteInt(int64_t value);
  Status WriteUint(uint64_t value);
  Status WriteDouble(double value);
  Status WriteFloat(float value);
  // Quoted, with the escapes of a text form.
  Status WriteString(std::string_view text);

  // Any value: a `FormatDebug` overload when the type has one, else the plain
  // kinds and containers listed at the top of this file.
  template <typename T>
  Status Value(const T& value);

 private:
  DebugSink* sink_;
  bool multiline_;
};

// The text form of `value` as a string.
template <typename T>
std::string ToDebugString(const T& value, bool multiline = false) {
  std::string out;
  StringDebugSink sink(&out);
  DebugFormatter f(sink, multiline);
  // A string sink never fails.
  (void)f.Value(value);
  return out;
}

// Escapes `text` as a text form does, without the surrounding quotes.
std::string EscapeDebugText(std::string_view text);

// Floating-point text of a text form: "1.0", "0.5", "1e16", "2.5e-5", "NaN".
std::string DebugDoubleText(double value);
std::string DebugFloatText(float value);

// ---------------------------------------------------------------- Details

namespace debug_format_internal {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsList : std::false_type {};
template <typename T, typename A>
struct IsList<std::vector<T, A>> : std::true_type {};
template <typename T, typename A>
struct IsList<std::deque<T, A>> : std::true_type {};
template <typename T, size_t N>
struct IsList<std::array<T, N>> : std::true_type {};
template <typename T, size_t N>
struct IsList<std::span<T, N>> : std::true_type {};

template <typename T>
struct IsSet : std::false_type {};
template <typename K, typename C, typename A>
struct IsSet<std::set<K, C, A>> : std::true_type {};
template <typename K, typename H, typename E, typename A>
struct IsSet<std::unordered_set<K, H, E, A>> : std::true_type {};

template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <typename K, typename V, typename H, typename E, typename A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <typename T>
struct IsSmartPointer : std::false_type {};
template <typename T>
struct IsSmartPointer<std::shared_ptr<T>> : std::true_type {};
template <typename T, typename D>
struct IsSmartPointer<std::unique_ptr<T, D>> : std::true_type {};

template <typename T>
inline constexpr bool kUnsupported = false;

}  // namespace debug_format_internal

template <typename T>
Status DebugFormatter::Value(const T& value) {
  namespace internal = debug_format_internal;
  using U = std::remove_cv_t<T>;
  if constexpr (HasFormatDebug<U>) {
    return FormatDebug(*this, value);
  } else if constexpr (std::is_same_v<U, bool>) {
    return WriteBool(value);
  } else if constexpr (std::is_same_v<U, char>) {
    static_assert(internal::kUnsupported<U>, "a single char has no text form here");
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return WriteInt(static_cast<int64_t>(value));
  } else if constexpr (std::is_integral_v<U>) {
    return WriteUint(static_cast<uint64_t>(value));
  } else if constexpr (std::is_same_v<U, float>) {
    return WriteFloat(value);
  } else if constexpr (std::is_same_v<U, double>) {
    return WriteDouble(value);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return WriteString(std::string_view(value));
  } else if constexpr (internal::IsOptional<U>::value) {
    if (!value.has_value()) return WriteText("None");
    return Tuple("Some").Value(*value).Finish();
  } else if constexpr (internal::IsList<U>::value) {
    DebugList list = List();
    for (const auto& element : value) list.Entry(element);
    return list.Finish();
  } else if constexpr (internal::IsSet<U>::value) {
    DebugList set = Set();
    for (const auto& element : value) set.Entry(element);
    return set.Finish();
  } else if constexpr (internal::IsMap<U>::value) {
    DebugMap map = Map();
    for (const auto& [key, mapped] : value) map.Entry(key, mapped);
    return map.Finish();
  } else if constexpr (internal::IsSmartPointer<U>::value || std::is_pointer_v<U>) {
    if (value == nullptr) return WriteText("None");
    return Value(*value);
  } else {
    static_assert(internal::kUnsupported<U>, "no text form: declare FormatDebug for this type");
  }
}

template <typename T>
Status DebugValueRef::WriteThunk(DebugFormatter& f, const void* object) {
  return f.Value(*static_cast<const T*>(object));
}

}  // namespace vantri
