// Errors of the columnar layer: one code enum in its own error domain ("arrow"),
// and factories that capture the caller's source location.
//
// Statuses of other domains (for example an error raised by a caller-supplied
// stream) are the layer's "external" errors: they pass through this layer
// untouched, never wrapped, so the layer above can still recognise its own.
#pragma once

#include <string>

#include "lib/base/status.h"

namespace vantri::arrow {

enum class ArrowCode : int {
  kInvalid = 0,                // malformed input: bad arrays, bad arguments
  kSchema = 1,                 // schema or field mismatch
  kCompute = 2,                // a kernel cannot run on these inputs
  kCast = 3,                   // a value or type that cannot be cast
  kArithmeticOverflow = 4,     // checked arithmetic or a strict cast overflowed
  kDivideByZero = 5,           // checked division by zero
  kDictionaryKeyOverflow = 6,  // concatenated dictionaries do not fit the key type
  kNotImplemented = 7,         // a type or operation this library does not support
  kOutOfRange = 8,             // an index or slice outside an array
  kIo = 9,                     // reading or writing bytes failed
  kMemory = 10,                // a size that cannot be allocated or addressed
  kParse = 11,                 // text that does not parse as the expected value
  kExternal = 12,              // reserved: any status of another domain counts as external
};
const ErrorDomain& ErrorDomainOf(ArrowCode);

// An error of this layer. Its display text is the kind's prefix followed by the
// message, e.g. "Cast error: Can't cast value 300 to type Int8".
class ArrowError : public ErrorBase {
 public:
  ArrowError(ArrowCode code, std::string message, SourceLocation location);
  ArrowCode arrow_code() const { return static_cast<ArrowCode>(code()); }
  std::string Display() const override;
};

Status MakeArrowError(ArrowCode code, std::string message,
                      SourceLocation location = SourceLocation::Current());

Status Invalid(std::string message, SourceLocation location = SourceLocation::Current());
Status SchemaError(std::string message, SourceLocation location = SourceLocation::Current());
Status ComputeError(std::string message, SourceLocation location = SourceLocation::Current());
Status CastError(std::string message, SourceLocation location = SourceLocation::Current());
Status ArithmeticOverflow(std::string message, SourceLocation location = SourceLocation::Current());
Status DivideByZero(std::string message, SourceLocation location = SourceLocation::Current());
Status DictionaryKeyOverflow(std::string message,
                             SourceLocation location = SourceLocation::Current());
Status NotImplemented(std::string message, SourceLocation location = SourceLocation::Current());
Status IndexOutOfRange(std::string message, SourceLocation location = SourceLocation::Current());
Status ParseError(std::string message, SourceLocation location = SourceLocation::Current());
Status MemoryError(std::string message, SourceLocation location = SourceLocation::Current());

// True for an error that did not come from this layer (the "external" kind).
inline bool IsExternal(const Status& status) {
  return !status.ok() && !status.InDomain<ArrowCode>();
}

}  // namespace vantri::arrow
