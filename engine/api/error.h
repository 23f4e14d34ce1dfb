// The error of the database API layer (`ApiError`): what connections, the
// listing database and table handles report to their callers (the storage
// backend). Engine errors reach callers wrapped in the `kQuarn` variant, except
// where an operation maps a specific engine error (a missing table on open is
// `kTableNotFound`, an existing one on create `kTableAlreadyExists`).
//
// Test with `status.Is(ApiErrorCode::kX)`; the wrapped engine error of a
// `kQuarn` error is `status.As<ApiError>()->source()`.
//
// Thread safety: errors are immutable and may be shared between threads.
#pragma once

#include <string>

#include "lib/base/status.h"

namespace vantri::quarn::api {

// Variants in declaration order.
enum class ApiErrorCode : int {
  kInvalidTableName = 0,
  kInvalidInput = 1,
  kTableNotFound = 2,
  kDatabaseNotFound = 3,
  kDatabaseAlreadyExists = 4,
  kIndexNotFound = 5,
  kEmbeddingFunctionNotFound = 6,
  kTableAlreadyExists = 7,
  kCreateDir = 8,
  kSchema = 9,
  kRuntime = 10,
  kTimeout = 11,
  kObjectStore = 12,
  kQuarn = 13,
  kArrow = 14,
  kNotSupported = 15,
  kOther = 16,
};
const ErrorDomain& ErrorDomainOf(ApiErrorCode);
// "InvalidTableName", "InvalidInput", ...
const char* ApiErrorCodeName(ApiErrorCode code);

// Fields by variant: `name()` for InvalidTableName, TableNotFound,
// DatabaseNotFound, DatabaseAlreadyExists, IndexNotFound,
// EmbeddingFunctionNotFound and TableAlreadyExists (CreateDir: the path);
// `reason()` for InvalidTableName and EmbeddingFunctionNotFound; `message()`
// for the variants that carry a message; `source()` for TableNotFound (may be
// OK), CreateDir and Quarn (the engine error).
class ApiError final : public ErrorBase {
 public:
  ApiErrorCode kind() const noexcept { return static_cast<ApiErrorCode>(code()); }
  const std::string& name() const noexcept { return name_; }
  const std::string& reason() const noexcept { return reason_; }
  const Status& source() const noexcept { return source_; }

  // The variant's display text, e.g. "Table 'memories' was not found".
  std::string Display() const override;
  std::string Debug() const override;
  std::shared_ptr<const ErrorBase> Cause() const override;

  static Status InvalidTableName(std::string name, std::string reason,
                                 SourceLocation location = SourceLocation::Current());
  static Status InvalidInput(std::string message,
                             SourceLocation location = SourceLocation::Current());
  static Status TableNotFound(std::string name, Status source = Status::OK(),
                              SourceLocation location = SourceLocation::Current());
  static Status DatabaseNotFound(std::string name,
                                 SourceLocation location = SourceLocation::Current());
  static Status DatabaseAlreadyExists(std::string name,
                                      SourceLocation location = SourceLocation::Current());
  static Status IndexNotFound(std::string name,
                              SourceLocation location = SourceLocation::Current());
  static Status EmbeddingFunctionNotFound(std::string name, std::string reason,
                                          SourceLocation location = SourceLocation::Current());
  static Status TableAlreadyExists(std::string name,
                                   SourceLocation location = SourceLocation::Current());
  static Status CreateDir(std::string path, Status source,
                          SourceLocation location = SourceLocation::Current());
  static Status Schema(std::string message, SourceLocation location = SourceLocation::Current());
  static Status Runtime(std::string message, SourceLocation location = SourceLocation::Current());
  static Status Timeout(std::string message, SourceLocation location = SourceLocation::Current());
  static Status ObjectStore(std::string message,
                            SourceLocation location = SourceLocation::Current());
  // Wraps an engine error. An ApiError passes through unchanged.
  // REQUIRES: !engine_error.ok().
  static Status Quarn(Status engine_error, SourceLocation location = SourceLocation::Current());
  static Status Arrow(std::string message, SourceLocation location = SourceLocation::Current());
  static Status NotSupported(std::string message,
                             SourceLocation location = SourceLocation::Current());
  static Status Other(std::string message, SourceLocation location = SourceLocation::Current());

  // Public for make_shared; use the factories.
  ApiError(ApiErrorCode code, std::string message, std::string name, std::string reason,
           Status source, SourceLocation location);

 private:
  std::string name_;
  std::string reason_;
  Status source_;
};

// The engine error wrapped by a `kQuarn` error, or null.
const Status* WrappedEngineError(const Status& status);

// Engine results cross into this layer with their errors wrapped as kQuarn.
template <typename T>
Result<T> WrapEngine(Result<T> result, SourceLocation location = SourceLocation::Current()) {
  if (result.ok()) return result;
  return ApiError::Quarn(std::move(result).status(), location);
}
inline Status WrapEngineStatus(Status status, SourceLocation location = SourceLocation::Current()) {
  if (status.ok()) return status;
  return ApiError::Quarn(std::move(status), location);
}

}  // namespace vantri::quarn::api
