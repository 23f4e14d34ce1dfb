// Error kinds of the SQL layer (domain "sql").
//
// The engine converts these by kind. A `Status` of any other domain that reaches
// this layer (for example from a caller's stream or a registered function) is the
// "external" kind: it is passed through unchanged, never wrapped. Errors of the
// columnar layer that its kernels return likewise pass through unchanged and count
// as the "arrow error" kind.
#pragma once

#include <string>

#include "lib/base/status.h"

namespace vantri::sql {

enum class SqlCode : int {
  // The text or the expression is refused; the message is the user-facing text,
  // complete, to be reported as invalid input without further decoration.
  kInvalidInput = 0,
  // The tokenizer or the parser refused the text (inner description only).
  kParse = 1,
  // Logical planning failed (unknown function, bad operand types, ...).
  kPlan = 2,
  // A bad setting.
  kConfiguration = 3,
  // A valid request this layer does not implement.
  kNotImplemented = 4,
  // A column or field is missing from a schema, or a schema is malformed.
  kSchema = 5,
  // Evaluation over a batch failed.
  kExecution = 6,
  // An invariant of this layer was broken.
  kInternal = 7,
};

const ErrorDomain& ErrorDomainOf(SqlCode);

Status InvalidInput(std::string message, SourceLocation location = SourceLocation::Current());
Status ParseError(std::string message, SourceLocation location = SourceLocation::Current());
Status PlanError(std::string message, SourceLocation location = SourceLocation::Current());
Status NotImplemented(std::string message, SourceLocation location = SourceLocation::Current());
Status SchemaError(std::string message, SourceLocation location = SourceLocation::Current());
Status ExecutionError(std::string message, SourceLocation location = SourceLocation::Current());
Status SqlInternalError(std::string message, SourceLocation location = SourceLocation::Current());

}  // namespace vantri::sql
