#include "lib/sql/error.h"

namespace vantri::sql {

namespace error_detail {
const char* SqlCodeName(int code) {
  switch (static_cast<SqlCode>(code)) {
    case SqlCode::kInvalidInput:
      return "InvalidInput";
    case SqlCode::kParse:
      return "Parse";
    case SqlCode::kPlan:
      return "Plan";
    case SqlCode::kConfiguration:
      return "Configuration";
    case SqlCode::kNotImplemented:
      return "NotImplemented";
    case SqlCode::kSchema:
      return "Schema";
    case SqlCode::kExecution:
      return "Execution";
    case SqlCode::kInternal:
      return "Internal";
  }
  return "Unknown";
}
}  // namespace error_detail

const ErrorDomain& ErrorDomainOf(SqlCode) {
  static const ErrorDomain kDomain{"sql", &error_detail::SqlCodeName};
  return kDomain;
}

Status InvalidInput(std::string message, SourceLocation location) {
  return Status::Make(SqlCode::kInvalidInput, std::move(message), location);
}
Status ParseError(std::string message, SourceLocation location) {
  return Status::Make(SqlCode::kParse, std::move(message), location);
}
Status PlanError(std::string message, SourceLocation location) {
  return Status::Make(SqlCode::kPlan, std::move(message), location);
}
Status NotImplemented(std::string message, SourceLocation location) {
  return Status::Make(SqlCode::kNotImplemented, std::move(message), location);
}
Status SchemaError(std::string message, SourceLocation location) {
  return Status::Make(SqlCode::kSchema, std::move(message), location);
}
Status ExecutionError(std::string message, SourceLocation location) {
  return Status::Make(SqlCode::kExecution, std::move(message), location);
}
Status SqlInternalError(std::string message, SourceLocation location) {
  return Status::Make(SqlCode::kInternal, std::move(message), location);
}

}  // namespace vantri::sql
