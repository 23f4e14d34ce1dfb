#include "lib/protobuf/decode_error.h"

#include <utility>

#include "lib/base/strings.h"

namespace vantri::protobuf {
namespace decode_error_detail {

const char* KindName(int code) {
  switch (static_cast<DecodeErrorKind>(code)) {
    case DecodeErrorKind::kInvalidVarint:
      return "InvalidVarint";
    case DecodeErrorKind::kRecursionLimit:
      return "RecursionLimit";
    case DecodeErrorKind::kInvalidWireTypeValue:
      return "InvalidWireTypeValue";
    case DecodeErrorKind::kInvalidKey:
      return "InvalidKey";
    case DecodeErrorKind::kInvalidTag:
      return "InvalidTag";
    case DecodeErrorKind::kUnexpectedWireType:
      return "UnexpectedWireType";
    case DecodeErrorKind::kBufferUnderflow:
      return "BufferUnderflow";
    case DecodeErrorKind::kDelimitedLengthExceeded:
      return "DelimitedLengthExceeded";
    case DecodeErrorKind::kUnexpectedEndGroup:
      return "UnexpectedEndGroup";
    case DecodeErrorKind::kInvalidString:
      return "InvalidString";
  }
  return "Unknown";
}

const ErrorDomain kDomain{"protobuf", &KindName};

std::string KindText(DecodeErrorKind kind, uint64_t value, WireType actual, WireType expected) {
  switch (kind) {
    case DecodeErrorKind::kInvalidVarint:
      return "invalid varint";
    case DecodeErrorKind::kRecursionLimit:
      return "recursion limit reached";
    case DecodeErrorKind::kInvalidWireTypeValue:
      return StrFormat("invalid wire type value: {}", value);
    case DecodeErrorKind::kInvalidKey:
      return StrFormat("invalid key value: {}", value);
    case DecodeErrorKind::kInvalidTag:
      return "invalid tag value: 0";
    case DecodeErrorKind::kUnexpectedWireType:
      return StrFormat("invalid wire type: {} (expected {})", WireTypeName(actual),
                       WireTypeName(expected));
    case DecodeErrorKind::kBufferUnderflow:
      return "buffer underflow";
    case DecodeErrorKind::kDelimitedLengthExceeded:
      return "delimited length exceeded";
    case DecodeErrorKind::kUnexpectedEndGroup:
      return "unexpected end group tag";
    case DecodeErrorKind::kInvalidString:
      return "invalid string value: data is not UTF-8 encoded";
  }
  return "unknown decode error";
}

std::string FullText(DecodeErrorKind kind, uint64_t value, WireType actual, WireType expected,
                     const std::vector<TrailEntry>& trail) {
  std::string text = "failed to decode Protobuf message: ";
  for (const TrailEntry& entry : trail) StrAppend(&text, entry.message, ".", entry.field, ": ");
  text += KindText(kind, value, actual, expected);
  return text;
}

Status Make(DecodeErrorKind kind, uint64_t value, WireType actual, WireType expected,
            SourceLocation location) {
  return Status::FromError<DecodeError>(kind, value, actual, expected, std::vector<TrailEntry>{},
                                        location);
}

}  // namespace decode_error_detail

std::string WireTypeName(WireType type) {
  switch (type) {
    case WireType::kVarint:
      return "Varint";
    case WireType::kSixtyFourBit:
      return "SixtyFourBit";
    case WireType::kLengthDelimited:
      return "LengthDelimited";
    case WireType::kStartGroup:
      return "StartGroup";
    case WireType::kEndGroup:
      return "EndGroup";
    case WireType::kThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  return StrCat(static_cast<int>(type));
}

const ErrorDomain& ErrorDomainOf(DecodeErrorKind) { return decode_error_detail::kDomain; }

DecodeError::DecodeError(DecodeErrorKind kind, uint64_t value, WireType actual, WireType expected,
                         std::vector<TrailEntry> trail, SourceLocation location)
    : ErrorBase(decode_error_detail::kDomain, static_cast<int>(kind),
                decode_error_detail::KindText(kind, value, actual, expected), location),
      kind_(kind),
      value_(value),
      actual_(actual),
      expected_(expected),
      trail_(std::move(trail)) {}

std::string DecodeError::KindText() const {
  return decode_error_detail::KindText(kind_, value_, actual_, expected_);
}

std::string DecodeError::Display() const {
  return decode_error_detail::FullText(kind_, value_, actual_, expected_, trail_);
}

DecodeError DecodeError::WithTrail(std::string_view message, std::string_view field) const {
  std::vector<TrailEntry> trail = trail_;
  trail.push_back(TrailEntry{std::string(message), std::string(field)});
  return DecodeError(kind_, value_, actual_, expected_, std::move(trail), location());
}

Status MakeDecodeError(DecodeErrorKind kind, SourceLocation location) {
  return decode_error_detail::Make(kind, 0, WireType::kVarint, WireType::kVarint, location);
}

Status InvalidWireTypeValue(uint64_t value, SourceLocation location) {
  return decode_error_detail::Make(DecodeErrorKind::kInvalidWireTypeValue, value, WireType::kVarint,
                                   WireType::kVarint, location);
}

Status InvalidKey(uint64_t key, SourceLocation location) {
  return decode_error_detail::Make(DecodeErrorKind::kInvalidKey, key, WireType::kVarint,
                                   WireType::kVarint, location);
}

Status UnexpectedWireType(WireType actual, WireType expected, SourceLocation location) {
  return decode_error_detail::Make(DecodeErrorKind::kUnexpectedWireType, 0, actual, expected,
                                   location);
}

Status AppendTrail(Status status, std::string_view message, std::string_view field) {
  if (status.ok()) return status;
  const DecodeError* error = status.As<DecodeError>();
  if (error == nullptr) return status;
  return Status::FromError<DecodeError>(error->WithTrail(message, field));
}

}  // namespace vantri::protobuf
