// A small JSON document model with an order-keeping object, a strict reader that
// records where each value ended, and a writer with exact member order, minimal
// escaping and a two-space pretty form.
//
// The reader keeps what a record mapper needs to report faults the way users of
// our state files expect: every member of an object in file order (duplicates
// included, so the mapper can refuse them), the raw text of every number (so the
// mapper decides between integer and float conversion) and the line and column
// at which each value ended.
//
// Thread safety: values are plain data; the functions keep no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/status.h"

namespace vantri::json {

enum class JsonCode : int {
  // The text is not JSON.
  kSyntax = 0,
  // The text is JSON, but not of the shape the reader's caller wants.
  kData = 1,
  // The writer could not produce text.
  kWrite = 2,
};
const ErrorDomain& ErrorDomainOf(JsonCode);

// A place in the text: 1-based line, 1-based column counted in bytes (the column
// of the last byte consumed; 0 before any byte of a line).
struct Position {
  uint32_t line = 1;
  uint32_t column = 0;
};

// A reader or writer fault. Its display text is the message, followed by
// " at line {} column {}" when the position is known.
class JsonError : public ErrorBase {
 public:
  JsonError(JsonCode code, std::string message, std::optional<Position> position,
            SourceLocation location);
  std::string Display() const override;
  const std::optional<Position>& position() const { return position_; }

 private:
  std::optional<Position> position_;
};

// Builds a JsonError status.
Status MakeError(JsonCode code, std::string message, std::optional<Position> position,
                 SourceLocation location = SourceLocation::Current());

enum class Type : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

struct Member;

class Value {
 public:
  Value() = default;  // null
  static Value Null();
  static Value Bool(bool b);
  static Value String(std::string s);
  static Value UInt(uint64_t n);
  static Value Int(int64_t n);
  // REQUIRES: `text` is a JSON number.
  static Value NumberText(std::string text);
  static Value Array();
  static Value Object();
  // Optional helpers: null when absent.
  static Value OptString(const std::optional<std::string>& s);
  static Value OptUInt(const std::optional<uint64_t>& n);
  static Value StringList(const std::vector<std::string>& items);

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::kNull; }
  bool bool_value() const { return bool_; }
  // The number as written (reader) or formatted (builders).
  const std::string& number_text() const { return text_; }
  const std::string& string_value() const { return text_; }
  const std::vector<Value>& array() const { return array_; }
  std::vector<Value>& array() { return array_; }
  // Object members in order; the reader keeps duplicates.
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // Appends an element. REQUIRES: an array.
  Value& Push(Value v);
  // Appends a member. REQUIRES: an object.
  Value& Add(std::string key, Value v);

  // Where the reader finished this value.
  Position end() const { return end_; }
  void set_end(Position p) { end_ = p; }

 private:
  Type type_ = Type::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> array_;
  std::vector<Member> members_;
  Position end_;
};

struct Member {
  std::string key;
  Value value;
  // Where the reader finished the key.
  Position key_end;
};

inline Value Value::Null() { return Value(); }

// Parses one JSON value; only white space may follow. Nesting deeper than 128
// levels is refused. Errors are JsonError with code kSyntax and the position.
Result<Value> Parse(std::string_view text);

// Appends `text` as a JSON string with minimal escaping: quotation mark and
// backslash escaped, \b \t \n \f \r for those controls, \u00XX (lower-case hex)
// for the other controls below U+0020, everything else (solidus, U+007F, all
// non-ASCII) unchanged.
void AppendQuoted(std::string* out, std::string_view text);

// The pretty form: two spaces per level, "key": value, empty containers as {}
// and [], no line feed after the last bracket.
std::string WritePretty(const Value& value);
// The compact form: no white space at all.
std::string WriteCompact(const Value& value);

// Unsigned integer form of a number value when it is a plain non-negative
// integer that fits 64 bits.
std::optional<uint64_t> AsUInt64(const Value& value);

}  // namespace vantri::json
