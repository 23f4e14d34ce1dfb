#include "lib/arrow/status.h"

#include "lib/base/strings.h"

namespace vantri::arrow {

namespace status_detail {

const char* ArrowCodeName(int code) {
  switch (static_cast<ArrowCode>(code)) {
    case ArrowCode::kInvalid:
      return "Invalid";
    case ArrowCode::kSchema:
      return "Schema";
    case ArrowCode::kCompute:
      return "Compute";
    case ArrowCode::kCast:
      return "Cast";
    case ArrowCode::kArithmeticOverflow:
      return "ArithmeticOverflow";
    case ArrowCode::kDivideByZero:
      return "DivideByZero";
    case ArrowCode::kDictionaryKeyOverflow:
      return "DictionaryKeyOverflow";
    case ArrowCode::kNotImplemented:
      return "NotImplemented";
    case ArrowCode::kOutOfRange:
      return "OutOfRange";
    case ArrowCode::kIo:
      return "Io";
    case ArrowCode::kMemory:
      return "Memory";
    case ArrowCode::kParse:
      return "Parse";
    case ArrowCode::kExternal:
      return "External";
  }
  return "Unknown";
}

const char* Prefix(ArrowCode code) {
  switch (code) {
    case ArrowCode::kInvalid:
      return "Invalid argument error: ";
    case ArrowCode::kSchema:
      return "Schema error: ";
    case ArrowCode::kCompute:
      return "Compute error: ";
    case ArrowCode::kCast:
      return "Cast error: ";
    case ArrowCode::kArithmeticOverflow:
      return "Arithmetic overflow: ";
    case ArrowCode::kDivideByZero:
      return "Divide by zero error: ";
    case ArrowCode::kDictionaryKeyOverflow:
      return "Dictionary key bigger than the key type: ";
    case ArrowCode::kNotImplemented:
      return "Not yet implemented: ";
    case ArrowCode::kOutOfRange:
      return "Out of range error: ";
    case ArrowCode::kIo:
      return "Io error: ";
    case ArrowCode::kMemory:
      return "Memory error: ";
    case ArrowCode::kParse:
      return "Parser error: ";
    case ArrowCode::kExternal:
      return "External error: ";
  }
  return "";
}

const ErrorDomain kArrowDomain{"arrow", &ArrowCodeName};

}  // namespace status_detail

const ErrorDomain& ErrorDomainOf(ArrowCode) { return status_detail::kArrowDomain; }

ArrowError::ArrowError(ArrowCode code, std::string message, SourceLocation location)
    : ErrorBase(status_detail::kArrowDomain, static_cast<int>(code), std::move(message), location) {
}

std::string ArrowError::Display() const {
  return StrCat(status_detail::Prefix(arrow_code()), message());
}

Status MakeArrowError(ArrowCode code, std::string message, SourceLocation location) {
  return Status::FromError<ArrowError>(code, std::move(message), location);
}

Status Invalid(std::string message, SourceLocation location) {
  return MakeArrowError(ArrowCode::kInvalid, std::move(message), location);
}
Status SchemaError(std::string message, SourceLocation location) {
  return MakeArrowError(ArrowCode::kSchema, std::move(message), location);
}
Status ComputeError(std::string message, SourceLocation location) {
  return MakeArrowError(ArrowCode::kCompute, std::move(message), location);
}
Status CastError(std::string message, SourceLocation location) {
  return MakeArrowError(ArrowCode::kCast, std::move(message), location);
}
Status ArithmeticOverflow(std::string message, SourceLocation location) {
  return MakeArrowError(ArrowCode::kArithmeticOverflow, std::move(message), location);
}
Status DivideByZero(std::string message, SourceLocation location) {
  return MakeArrowError(ArrowCode::kDivideByZero, std::move(message), location);
}
Status DictionaryKeyOverflow(std::string message, SourceLocation location) {
  return MakeArrowError(ArrowCode::kDictionaryKeyOverflow, std::move(message), location);
}
Status NotImplemented(std::string message, SourceLocation location) {
  return MakeArrowError(ArrowCode::kNotImplemented, std::move(message), location);
}
Status IndexOutOfRange(std::string message, SourceLocation location) {
  return MakeArrowError(ArrowCode::kOutOfRange, std::move(message), location);
}
Status ParseError(std::string message, SourceLocation location) {
  return MakeArrowError(ArrowCode::kParse, std::move(message), location);
}
Status MemoryError(std::string message, SourceLocation location) {
  return MakeArrowError(ArrowCode::kMemory, std::move(message), location);
}

}  // namespace vantri::arrow
