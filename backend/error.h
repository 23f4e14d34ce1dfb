// The one error type of the storage backend. Every backend operation returns its
// value or an error of `BackendErrorCode`'s domain; the message is the text the
// user reads, with nothing added. Errors of the layers below (engine, database
// API, columnar arrays, operating system, JSON, field rules) are wrapped with
// their own display text unchanged and kept as the cause.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/status.h"

namespace vantri::backend {

// The variants, in their fixed order.
enum class BackendErrorCode : int {
  kEngine = 0,
  kCore,
  kDatabase,
  kArrow,
  kIo,
  kJson,
  kRequiredTableMissing,
  kMemoryAlreadyExists,
  kInvalidStorePath,
  kCheckpointAlreadyExists,
  kVersionAlreadyCheckpointed,
  kBranchNotFound,
  kBranchHasStagedChanges,
  kCheckpointNotFound,
  kVersionNotFound,
  kInvalidPersistedData,
  kTimestampOutOfRange,
  kNotImplemented,
  kCheckpointRequired,
  kPruneNotAllowed,
  kAsyncRuntimeContext,
  kInvalidVectorSettings,
};
inline constexpr int kBackendErrorCodeCount = 22;
const ErrorDomain& ErrorDomainOf(BackendErrorCode);

// A backend error; a wrapped lower-layer error is its cause.
class BackendError : public ErrorBase {
 public:
  BackendError(BackendErrorCode code, std::string message, SourceLocation location,
               std::shared_ptr<const ErrorBase> cause = nullptr);
  BackendErrorCode backend_code() const { return static_cast<BackendErrorCode>(code()); }
};

// Wrapping conversions at the layer border: the message is the wrapped error's
// display text. REQUIRES: !error.ok(). An error that already is a backend error
// is returned unchanged.
Status WrapEngine(Status error, SourceLocation location = SourceLocation::Current());
Status WrapDatabase(Status error, SourceLocation location = SourceLocation::Current());
Status WrapArrow(Status error, SourceLocation location = SourceLocation::Current());
Status WrapIo(Status error, SourceLocation location = SourceLocation::Current());
Status WrapJson(Status error, SourceLocation location = SourceLocation::Current());

// A field-rule failure or a missing capability, with the field rules' text.
Status CoreError(std::string message, SourceLocation location = SourceLocation::Current());
// "backend capability `{}` is not available".
Status CapabilityUnavailable(std::string_view capability,
                             SourceLocation location = SourceLocation::Current());
// "field `{}` cannot be empty" / "field `{}` exceeds maximum length of {} (actual: {})"
// after trimming Unicode white space; the trimmed text on success.
Result<std::string> ValidateTextField(std::string_view field, std::string_view value,
                                      size_t max_chars,
                                      SourceLocation location = SourceLocation::Current());

Status RequiredTableMissing(std::string_view table,
                            SourceLocation location = SourceLocation::Current());
Status MemoryAlreadyExists(std::string_view id,
                           SourceLocation location = SourceLocation::Current());
// The path is shown with invalid UTF-8 replaced.
Status InvalidStorePath(std::string_view path, std::string_view reason,
                        SourceLocation location = SourceLocation::Current());
Status CheckpointAlreadyExists(std::string_view name,
                               SourceLocation location = SourceLocation::Current());
Status VersionAlreadyCheckpointed(uint64_t version,
                                  SourceLocation location = SourceLocation::Current());
Status BranchNotFound(std::string_view branch, SourceLocation location = SourceLocation::Current());
Status BranchHasStagedChanges(std::string_view branch,
                              SourceLocation location = SourceLocation::Current());
Status CheckpointNotFound(std::string_view name,
                          SourceLocation location = SourceLocation::Current());
Status VersionNotFound(uint64_t version, SourceLocation location = SourceLocation::Current());
Status InvalidPersistedData(std::string_view subject, std::string_view detail,
                            SourceLocation location = SourceLocation::Current());
Status TimestampOutOfRange(std::string_view field,
                           SourceLocation location = SourceLocation::Current());
Status NotImplemented(std::string_view feature,
                      SourceLocation location = SourceLocation::Current());
Status CheckpointRequired(std::string_view operation,
                          SourceLocation location = SourceLocation::Current());
Status PruneNotAllowed(SourceLocation location = SourceLocation::Current());
Status AsyncRuntimeContext(SourceLocation location = SourceLocation::Current());
Status InvalidVectorSettings(std::string_view detail,
                             SourceLocation location = SourceLocation::Current());

// The guard every blocking backend step applies first: fails with
// `AsyncRuntimeContext` on a thread of an engine pool, where blocking on engine
// work could deadlock the pool.
Status CheckNotOnEngineThread(SourceLocation location = SourceLocation::Current());

}  // namespace vantri::backend
