// The one error of protobuf decoding: a kind with its data, and a trail of
// (message, field) names gathered from the innermost failing field outward.
//
// Its text is "failed to decode Protobuf message: ", then "Msg.field: " for each
// trail entry in order, then the kind's text. Errors are immutable: adding a
// trail entry makes a new error (see `AppendTrail`), which happens only on the
// way out of a failed decode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/status.h"

namespace vantri::protobuf {

// The wire type in the low three bits of a field key.
enum class WireType : uint8_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

// "Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup",
// "ThirtyTwoBit"; the decimal value for anything else.
std::string WireTypeName(WireType type);

// Decode error kinds; also the codes of the "protobuf" error domain.
enum class DecodeErrorKind : int {
  kInvalidVarint = 0,            // "invalid varint"
  kRecursionLimit = 1,           // "recursion limit reached"
  kInvalidWireTypeValue = 2,     // "invalid wire type value: {}"
  kInvalidKey = 3,               // "invalid key value: {}"
  kInvalidTag = 4,               // "invalid tag value: 0"
  kUnexpectedWireType = 5,       // "invalid wire type: {} (expected {})"
  kBufferUnderflow = 6,          // "buffer underflow"
  kDelimitedLengthExceeded = 7,  // "delimited length exceeded"
  kUnexpectedEndGroup = 8,       // "unexpected end group tag"
  kInvalidString = 9,            // "invalid string value: data is not UTF-8 encoded"
};
const ErrorDomain& ErrorDomainOf(DecodeErrorKind);

// One (message name, field name) pair of the trail.
struct TrailEntry {
  std::string message;
  std::string field;
  bool operator==(const TrailEntry&) const = default;
};

class DecodeError final : public ErrorBase {
 public:
  // `value` is the wire type value or the key of kInvalidWireTypeValue and
  // kInvalidKey; `actual` and `expected` the wire types of kUnexpectedWireType.
  DecodeError(DecodeErrorKind kind, uint64_t value, WireType actual, WireType expected,
              std::vector<TrailEntry> trail, SourceLocation location);

  DecodeErrorKind kind() const noexcept { return kind_; }
  uint64_t value() const noexcept { return value_; }
  WireType actual_wire_type() const noexcept { return actual_; }
  WireType expected_wire_type() const noexcept { return expected_; }
  // Innermost first.
  const std::vector<TrailEntry>& trail() const noexcept { return trail_; }
  // The kind's text alone, without prefix and trail; also the error's message().
  std::string KindText() const;
  // "failed to decode Protobuf message: " + "Msg.field: " per trail entry + kind text.
  std::string Display() const override;

  // This error with (message, field) added at the outer end of the trail.
  DecodeError WithTrail(std::string_view message, std::string_view field) const;

 private:
  DecodeErrorKind kind_;
  uint64_t value_;
  WireType actual_;
  WireType expected_;
  std::vector<TrailEntry> trail_;
};

// A decode error of a kind that carries no data, with an empty trail.
Status MakeDecodeError(DecodeErrorKind kind, SourceLocation location = SourceLocation::Current());
// "invalid wire type value: {value}".
Status InvalidWireTypeValue(uint64_t value, SourceLocation location = SourceLocation::Current());
// "invalid key value: {key}".
Status InvalidKey(uint64_t key, SourceLocation location = SourceLocation::Current());
// "invalid wire type: {actual} (expected {expected})".
Status UnexpectedWireType(WireType actual, WireType expected,
                          SourceLocation location = SourceLocation::Current());

// `status` with (message, field) added to its trail when it is a decode error;
// success and other errors pass unchanged.
Status AppendTrail(Status status, std::string_view message, std::string_view field);

// A border conversion for TRY_WITH / ASSIGN_OR_RETURN_WITH:
//   TRY_WITH(reader.ReadUInt64(key.wire_type, &m.version), Trail("Manifest", "version"));
struct Trail {
  constexpr Trail(std::string_view message, std::string_view field)
      : message(message), field(field) {}
  Status operator()(Status status) const { return AppendTrail(std::move(status), message, field); }

  std::string_view message;
  std::string_view field;
};

}  // namespace vantri::protobuf
