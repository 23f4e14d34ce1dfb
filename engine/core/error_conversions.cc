#include "engine/core/error_conversions.h"

#include "lib/arrow/status.h"
#include "lib/sql/error.h"

namespace vantri::quarn {

Status MakeArrowSchemaError(std::string message) {
  return arrow::SchemaError(std::move(message), SourceLocation{});
}

QueryEngineErrorInfo ClassifySqlError(const Status& error) {
  QueryEngineErrorInfo info;
  if (!error.InDomain<sql::SqlCode>()) return info;
  switch (error.code<sql::SqlCode>()) {
    case sql::SqlCode::kInvalidInput:
    case sql::SqlCode::kParse:
    case sql::SqlCode::kPlan:
    case sql::SqlCode::kConfiguration:
      info.error_class = QueryEngineErrorClass::kInvalidInput;
      break;
    case sql::SqlCode::kNotImplemented:
      info.error_class = QueryEngineErrorClass::kNotImplemented;
      break;
    case sql::SqlCode::kSchema:
      info.error_class = QueryEngineErrorClass::kSchema;
      break;
    case sql::SqlCode::kExecution:
      info.error_class = QueryEngineErrorClass::kExecution;
      break;
    case sql::SqlCode::kInternal:
      info.error_class = QueryEngineErrorClass::kOther;
      break;
  }
  return info;
}

}  // namespace vantri::quarn
