#include "backend/error.h"

#include "lib/base/executor.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"

namespace vantri::backend {

namespace {

constexpr const char* kBackendCodeNames[kBackendErrorCodeCount] = {
    "engine",
    "core",
    "database",
    "arrow",
    "io",
    "json",
    "required_table_missing",
    "memory_already_exists",
    "invalid_store_path",
    "checkpoint_already_exists",
    "version_already_checkpointed",
    "branch_not_found",
    "branch_has_staged_changes",
    "checkpoint_not_found",
    "version_not_found",
    "invalid_persisted_data",
    "timestamp_out_of_range",
    "not_implemented",
    "checkpoint_required",
    "prune_not_allowed",
    "async_runtime_context",
    "invalid_vector_settings",
};

const char* BackendCodeName(int code) {
  if (code < 0 || code >= kBackendErrorCodeCount) return "other";
  return kBackendCodeNames[code];
}

Status Make(BackendErrorCode code, std::string message, SourceLocation location) {
  return Status::FromError<BackendError>(code, std::move(message), location);
}

Status Wrap(BackendErrorCode code, Status error, SourceLocation location) {
  if (error.InDomain<BackendErrorCode>()) return error;
  std::string text = error.error().Display();
  return Status::FromError<BackendError>(code, std::move(text), location, error.shared_error());
}

// The scalar values of valid UTF-8 text, as a count.
size_t CountChars(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool IsWhiteSpaceAt(std::string_view text, size_t pos, size_t* len) {
  // The Unicode White_Space characters.
  static constexpr std::string_view kSpaces[] = {"\t",           "\n",           "\v",
                                                 "\f",           "\r",           " ",
                                                 "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                                                 "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
                                                 "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
                                                 "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
                                                 "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
                                                 "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
                                                 "\xE3\x80\x80"};
  for (std::string_view s : kSpaces) {
    if (text.substr(pos, s.size()) == s) {
      *len = s.size();
      return true;
    }
  }
  return false;
}

bool EndsWithWhiteSpace(std::string_view text, size_t* len) {
  for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    size_t l = 0;
    if (IsWhiteSpaceAt(text, text.size() - back, &l) && l == back) {
      *len = l;
      return true;
    }
  }
  return false;
}

std::string_view TrimWhiteSpace(std::string_view text) {
  size_t len = 0;
  while (!text.empty() && IsWhiteSpaceAt(text, 0, &len)) text.remove_prefix(len);
  while (!text.empty() && EndsWithWhiteSpace(text, &len)) text.remove_suffix(len);
  return text;
}

}  // namespace

const ErrorDomain& ErrorDomainOf(BackendErrorCode) {
  static const ErrorDomain domain{"backend", &BackendCodeName};
  return domain;
}

BackendError::BackendError(BackendErrorCode code, std::string message, SourceLocation location,
                           std::shared_ptr<const ErrorBase> cause)
    : ErrorBase(ErrorDomainOf(code), static_cast<int>(code), std::move(message), location,
                std::move(cause)) {}

Status WrapEngine(Status error, SourceLocation location) {
  return Wrap(BackendErrorCode::kEngine, std::move(error), location);
}
Status WrapDatabase(Status error, SourceLocation location) {
  return Wrap(BackendErrorCode::kDatabase, std::move(error), location);
}
Status WrapArrow(Status error, SourceLocation location) {
  return Wrap(BackendErrorCode::kArrow, std::move(error), location);
}
Status WrapIo(Status error, SourceLocation location) {
  return Wrap(BackendErrorCode::kIo, std::move(error), location);
}
Status WrapJson(Status error, SourceLocation location) {
  return Wrap(BackendErrorCode::kJson, std::move(error), location);
}

Status CoreError(std::string message, SourceLocation location) {
  return Make(BackendErrorCode::kCore, std::move(message), location);
}
Status CapabilityUnavailable(std::string_view capability, SourceLocation location) {
  return CoreError(StrFormat("backend capability `{}` is not available", capability), location);
}

Result<std::string> ValidateTextField(std::string_view field, std::string_view value,
                                      size_t max_chars, SourceLocation location) {
  std::string_view trimmed = TrimWhiteSpace(value);
  if (trimmed.empty()) return CoreError(StrFormat("field `{}` cannot be empty", field), location);
  size_t chars = CountChars(trimmed);
  if (chars > max_chars) {
    return CoreError(
        StrFormat("field `{}` exceeds maximum length of {} (actual: {})", field, max_chars, chars),
        location);
  }
  return std::string(trimmed);
}

Status RequiredTableMissing(std::string_view table, SourceLocation location) {
  return Make(BackendErrorCode::kRequiredTableMissing,
              StrFormat("required table `{}` is missing", table), location);
}
Status MemoryAlreadyExists(std::string_view id, SourceLocation location) {
  return Make(BackendErrorCode::kMemoryAlreadyExists, StrFormat("memory `{}` already exists", id),
              location);
}
Status InvalidStorePath(std::string_view path, std::string_view reason, SourceLocation location) {
  return Make(BackendErrorCode::kInvalidStorePath,
              StrFormat("invalid store path `{}`: {}", LossyUtf8(path), reason), location);
}
Status CheckpointAlreadyExists(std::string_view name, SourceLocation location) {
  return Make(BackendErrorCode::kCheckpointAlreadyExists,
              StrFormat("checkpoint `{}` already exists", name), location);
}
Status VersionAlreadyCheckpointed(uint64_t version, SourceLocation location) {
  return Make(BackendErrorCode::kVersionAlreadyCheckpointed,
              StrFormat("version `{}` already has a checkpoint", version), location);
}
Status BranchNotFound(std::string_view branch, SourceLocation location) {
  return Make(BackendErrorCode::kBranchNotFound, StrFormat("branch `{}` was not found", branch),
              location);
}
Status BranchHasStagedChanges(std::string_view branch, SourceLocation location) {
  return Make(BackendErrorCode::kBranchHasStagedChanges,
              StrFormat("branch `{}` has staged changes and cannot be deleted", branch), location);
}
Status CheckpointNotFound(std::string_view name, SourceLocation location) {
  return Make(BackendErrorCode::kCheckpointNotFound,
              StrFormat("checkpoint `{}` was not found", name), location);
}
Status VersionNotFound(uint64_t version, SourceLocation location) {
  return Make(BackendErrorCode::kVersionNotFound, StrFormat("version `{}` was not found", version),
              location);
}
Status InvalidPersistedData(std::string_view subject, std::string_view detail,
                            SourceLocation location) {
  return Make(BackendErrorCode::kInvalidPersistedData,
              StrFormat("invalid persisted data for `{}`: {}", subject, detail), location);
}
Status TimestampOutOfRange(std::string_view field, SourceLocation location) {
  return Make(BackendErrorCode::kTimestampOutOfRange,
              StrFormat("timestamp for `{}` is outside the supported range", field), location);
}
Status NotImplemented(std::string_view feature, SourceLocation location) {
  return Make(BackendErrorCode::kNotImplemented, StrFormat("{} is not implemented yet", feature),
              location);
}
Status CheckpointRequired(std::string_view operation, SourceLocation location) {
  return Make(BackendErrorCode::kCheckpointRequired,
              StrFormat("{} requires a caller-provided checkpoint before continuing", operation),
              location);
}
Status PruneNotAllowed(SourceLocation location) {
  return Make(BackendErrorCode::kPruneNotAllowed,
              "retention policy does not allow pruning old versions", location);
}
Status AsyncRuntimeContext(SourceLocation location) {
  return Make(BackendErrorCode::kAsyncRuntimeContext,
              "sync ZidezUR backend APIs cannot be called from an async runtime", location);
}
Status InvalidVectorSettings(std::string_view detail, SourceLocation location) {
  return Make(BackendErrorCode::kInvalidVectorSettings,
              StrFormat("invalid vector settings: {}", detail), location);
}

Status CheckNotOnEngineThread(SourceLocation location) {
  if (OnPoolThread()) return AsyncRuntimeContext(location);
  return Status::OK();
}

}  // namespace vantri::backend
