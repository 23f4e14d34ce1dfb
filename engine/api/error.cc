#include "engine/api/error.h"

#include <utility>

#include "lib/base/strings.h"

namespace vantri::quarn::api {

namespace api_error_detail {

constexpr int kCodeCount = 17;
const char* const kCodeNames[kCodeCount] = {
    "InvalidTableName",
    "InvalidInput",
    "TableNotFound",
    "DatabaseNotFound",
    "DatabaseAlreadyExists",
    "IndexNotFound",
    "EmbeddingFunctionNotFound",
    "TableAlreadyExists",
    "CreateDir",
    "Schema",
    "Runtime",
    "Timeout",
    "ObjectStore",
    "Quarn",
    "Arrow",
    "NotSupported",
    "Other",
};

const char* CodeName(int code) {
  if (code < 0 || code >= kCodeCount) return "Unknown";
  return kCodeNames[code];
}

const ErrorDomain kApiDomain{"api", &CodeName};

Status Make(ApiErrorCode code, std::string message, std::string name, std::string reason,
            Status source, SourceLocation location) {
  return Status::FromError<ApiError>(code, std::move(message), std::move(name), std::move(reason),
                                     std::move(source), location);
}

}  // namespace api_error_detail

const ErrorDomain& ErrorDomainOf(ApiErrorCode) { return api_error_detail::kApiDomain; }
const char* ApiErrorCodeName(ApiErrorCode code) {
  return api_error_detail::CodeName(static_cast<int>(code));
}

ApiError::ApiError(ApiErrorCode code, std::string message, std::string name, std::string reason,
                   Status source, SourceLocation location)
    : ErrorBase(ErrorDomainOf(code), static_cast<int>(code), std::move(message), location),
      name_(std::move(name)),
      reason_(std::move(reason)),
      source_(std::move(source)) {}

std::string ApiError::Display() const {
  switch (kind()) {
    case ApiErrorCode::kInvalidTableName:
      return StrFormat("Invalid table name (\"{}\"): {}", name_, reason_);
    case ApiErrorCode::kInvalidInput:
      return StrCat("Invalid input, ", message());
    case ApiErrorCode::kTableNotFound:
      return StrFormat("Table '{}' was not found", name_);
    case ApiErrorCode::kDatabaseNotFound:
      return StrFormat("Database '{}' was not found", name_);
    case ApiErrorCode::kDatabaseAlreadyExists:
      return StrFormat("Database '{}' already exists.", name_);
    case ApiErrorCode::kIndexNotFound:
      return StrFormat("Index '{}' was not found", name_);
    case ApiErrorCode::kEmbeddingFunctionNotFound:
      return StrFormat("Embedding function '{}' was not found. : {}", name_, reason_);
    case ApiErrorCode::kTableAlreadyExists:
      return StrFormat("Table '{}' already exists", name_);
    case ApiErrorCode::kCreateDir:
      return StrFormat("Unable to created quarn dataset at {}: {}", name_, source_.ToString());
    case ApiErrorCode::kSchema:
      return StrCat("Schema Error: ", message());
    case ApiErrorCode::kRuntime:
      return StrCat("Runtime error: ", message());
    case ApiErrorCode::kTimeout:
      return StrCat("Timeout error: ", message());
    case ApiErrorCode::kObjectStore:
      return StrCat("object_store error: ", message());
    case ApiErrorCode::kQuarn:
      return StrCat("quarn error: ", source_.ToString());
    case ApiErrorCode::kArrow:
      return StrCat("Arrow error: ", message());
    case ApiErrorCode::kNotSupported:
      return StrCat("ZidezURError: not supported: ", message());
    case ApiErrorCode::kOther:
      return message();
  }
  return message();
}

std::string ApiError::Debug() const {
  std::string out = StrCat(ApiErrorCodeName(kind()), " { ");
  if (!name_.empty()) StrAppend(&out, "name: ", QuoteString(name_), ", ");
  if (!reason_.empty()) StrAppend(&out, "reason: ", QuoteString(reason_), ", ");
  if (!message().empty()) StrAppend(&out, "message: ", QuoteString(message()), ", ");
  if (!source_.ok()) StrAppend(&out, "source: ", source_.error().Debug(), ", ");
  StrAppend(&out, "location: ", location().ToString(), " }");
  return out;
}

std::shared_ptr<const ErrorBase> ApiError::Cause() const {
  return source_.ok() ? nullptr : source_.shared_error();
}

Status ApiError::InvalidTableName(std::string name, std::string reason, SourceLocation location) {
  return api_error_detail::Make(ApiErrorCode::kInvalidTableName, "", std::move(name),
                                std::move(reason), Status::OK(), location);
}
Status ApiError::InvalidInput(std::string message, SourceLocation location) {
  return api_error_detail::Make(ApiErrorCode::kInvalidInput, std::move(message), "", "",
                                Status::OK(), location);
}
Status ApiError::TableNotFound(std::string name, Status source, SourceLocation location) {
  return api_error_detail::Make(ApiErrorCode::kTableNotFound, "", std::move(name), "",
                                std::move(source), location);
}
Status ApiError::DatabaseNotFound(std::string name, SourceLocation location) {
  return api_error_detail::Make(ApiErrorCode::kDatabaseNotFound, "", std::move(name), "",
                                Status::OK(), location);
}
Status ApiError::DatabaseAlreadyExists(std::string name, SourceLocation location) {
  return api_error_detail::Make(ApiErrorCode::kDatabaseAlreadyExists, "", std::move(name), "",
                                Status::OK(), location);
}
Status ApiError::IndexNotFound(std::string name, SourceLocation location) {
  return api_error_detail::Make(ApiErrorCode::kIndexNotFound, "", std::move(name), "", Status::OK(),
                                location);
}
Status ApiError::EmbeddingFunctionNotFound(std::string name, std::string reason,
                                           SourceLocation location) {
  return api_error_detail::Make(ApiErrorCode::kEmbeddingFunctionNotFound, "", std::move(name),
                                std::move(reason), Status::OK(), location);
}
Status ApiError::TableAlreadyExists(std::string name, SourceLocation location) {
  return api_error_detail::Make(ApiErrorCode::kTableAlreadyExists, "", std::move(name), "",
                                Status::OK(), location);
}
Status ApiError::CreateDir(std::string path, Status source, SourceLocation location) {
  return api_error_detail::Make(ApiErrorCode::kCreateDir, "", std::move(path), "",
                                std::move(source), location);
}
Status ApiError::Schema(std::string message, SourceLocation location) {
  return api_error_detail::Make(ApiErrorCode::kSchema, std::move(message), "", "", Status::OK(),
                                location);
}
Status ApiError::Runtime(std::string message, SourceLocation location) {
  return api_error_detail::Make(ApiErrorCode::kRuntime, std::move(message), "", "", Status::OK(),
                                location);
}
Status ApiError::Timeout(std::string message, SourceLocation location) {
  return api_error_detail::Make(ApiErrorCode::kTimeout, std::move(message), "", "", Status::OK(),
                                location);
}
Status ApiError::ObjectStore(std::string message, SourceLocation location) {
  return api_error_detail::Make(ApiErrorCode::kObjectStore, std::move(message), "", "",
                                Status::OK(), location);
}
Status ApiError::Quarn(Status engine_error, SourceLocation location) {
  if (engine_error.ok()) {
    return api_error_detail::Make(ApiErrorCode::kOther, "internal: OK status wrapped as error", "",
                                  "", Status::OK(), location);
  }
  if (engine_error.InDomain<ApiErrorCode>()) return engine_error;
  return api_error_detail::Make(ApiErrorCode::kQuarn, "", "", "", std::move(engine_error),
                                location);
}
Status ApiError::Arrow(std::string message, SourceLocation location) {
  return api_error_detail::Make(ApiErrorCode::kArrow, std::move(message), "", "", Status::OK(),
                                location);
}
Status ApiError::NotSupported(std::string message, SourceLocation location) {
  return api_error_detail::Make(ApiErrorCode::kNotSupported, std::move(message), "", "",
                                Status::OK(), location);
}
Status ApiError::Other(std::string message, SourceLocation location) {
  return api_error_detail::Make(ApiErrorCode::kOther, std::move(message), "", "", Status::OK(),
                                location);
}

const Status* WrappedEngineError(const Status& status) {
  const ApiError* error = status.As<ApiError>();
  if (error == nullptr || error->kind() != ApiErrorCode::kQuarn) return nullptr;
  return &error->source();
}

}  // namespace vantri::quarn::api
