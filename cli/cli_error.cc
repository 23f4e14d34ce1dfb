#include "cli/cli_error.h"

#include <cstring>

#include "cli/unicode_text.h"
#include "lib/base/strings.h"

namespace vantri::cli {

namespace {

constexpr const char* kCodeTexts[kCliErrorCodeCount] = {
    "core_error",
    "backend_error",
    "json_error",
    "io_error",
    "policy_config_parse_error",
    "provider_config_parse_error",
    "provider_config_serialize_error",
    "unsupported_policy_config_version",
    "unsupported_provider_config_version",
    "policy_state_parse_error",
    "provider_config_home_unavailable",
    "provider_profile_not_found",
    "provider_secret_missing",
    "provider_runtime_error",
    "provider_store_incompatible",
    "provider_required",
    "memory_not_found",
    "scoped_history_not_supported",
    "store_not_initialized",
    "ui_json_unsupported",
};

const char* CodeName(int code) {
  if (code < 0 || code >= kCliErrorCodeCount) return "unknown";
  return kCodeTexts[code];
}

Status Make(CliErrorCode code, std::string message, SourceLocation location,
            std::shared_ptr<const ErrorBase> cause = nullptr) {
  return Status::FromError<CliError>(code, std::move(message), location, std::move(cause));
}

Status Wrap(CliErrorCode code, Status error, SourceLocation location) {
  std::string text = error.error().Display();
  return Make(code, std::move(text), location, error.shared_error());
}

}  // namespace

const ErrorDomain& ErrorDomainOf(CliErrorCode) {
  static const ErrorDomain domain{"cli", &CodeName};
  return domain;
}

const char* CliErrorCodeText(CliErrorCode code) { return CodeName(static_cast<int>(code)); }

CliError::CliError(CliErrorCode code, std::string message, SourceLocation location,
                   std::shared_ptr<const ErrorBase> cause)
    : ErrorBase(ErrorDomainOf(code), static_cast<int>(code), std::move(message), location,
                std::move(cause)) {}

CliErrorCode CodeOf(const Status& status) {
  if (status.InDomain<CliErrorCode>()) return status.code<CliErrorCode>();
  return CliErrorCode::kBackendError;
}

Status WrapCore(Status error, SourceLocation location) {
  return Wrap(CliErrorCode::kCoreError, std::move(error), location);
}
Status WrapBackend(Status error, SourceLocation location) {
  if (error.InDomain<CliErrorCode>()) return error;
  return Wrap(CliErrorCode::kBackendError, std::move(error), location);
}
Status WrapJson(Status error, SourceLocation location) {
  return Wrap(CliErrorCode::kJsonError, std::move(error), location);
}
Status WrapIo(Status error, SourceLocation location) {
  return Wrap(CliErrorCode::kIoError, std::move(error), location);
}
Status IoErrorFromErrno(int errnum, SourceLocation location) {
  return Make(CliErrorCode::kIoError, std::string(std::strerror(errnum)), location);
}

Status PolicyConfigParseError(std::string_view text, SourceLocation location) {
  return Make(CliErrorCode::kPolicyConfigParseError,
              StrFormat("policy config could not be parsed: {}", text), location);
}
Status ProviderConfigParseError(std::string_view text, SourceLocation location) {
  return Make(CliErrorCode::kProviderConfigParseError,
              StrFormat("provider config could not be parsed: {}", text), location);
}
Status ProviderConfigSerializeError(std::string_view text, SourceLocation location) {
  return Make(CliErrorCode::kProviderConfigSerializeError,
              StrFormat("provider config could not be serialized: {}", text), location);
}
Status UnsupportedPolicyConfigVersion(uint16_t found, uint16_t supported, SourceLocation location) {
  return Make(
      CliErrorCode::kUnsupportedPolicyConfigVersion,
      StrFormat("policy config version `{}` is unsupported (expected {})", found, supported),
      location);
}
Status UnsupportedProviderConfigVersion(uint16_t found, uint16_t supported,
                                        SourceLocation location) {
  return Make(
      CliErrorCode::kUnsupportedProviderConfigVersion,
      StrFormat("provider config version `{}` is unsupported (expected {})", found, supported),
      location);
}
Status PolicyStateParseError(std::string_view text, SourceLocation location) {
  return Make(CliErrorCode::kPolicyStateParseError,
              StrFormat("policy state could not be parsed: {}", text), location);
}
Status ProviderConfigHomeUnavailable(SourceLocation location) {
  return Make(CliErrorCode::kProviderConfigHomeUnavailable,
              "provider config home is unavailable; set `VANTRI_CONFIG_HOME` or a home directory",
              location);
}
Status ProviderProfileNotFound(std::string_view name, SourceLocation location) {
  return Make(CliErrorCode::kProviderProfileNotFound,
              StrFormat("provider profile `{}` was not found", name), location);
}
Status ProviderSecretMissing(std::string_view profile, std::string_view variable,
                             SourceLocation location) {
  return Make(
      CliErrorCode::kProviderSecretMissing,
      StrFormat("provider profile `{}` requires environment variable `{}`", profile, variable),
      location);
}
Status ProviderRuntimeError(std::string_view profile, std::string_view cause,
                            SourceLocation location) {
  return Make(CliErrorCode::kProviderRuntimeError,
              StrFormat("provider `{}` validation or runtime setup failed: {}", profile, cause),
              location);
}
Status ProviderStoreIncompatible(std::string_view profile, std::string_view detail,
                                 std::string_view command_form, SourceLocation location) {
  return Make(
      CliErrorCode::kProviderStoreIncompatible,
      StrFormat("provider `{}` is not compatible with `{}`: {}", profile, command_form, detail),
      location);
}
Status ProviderRequired(std::string_view command_form, SourceLocation location) {
  return Make(CliErrorCode::kProviderRequired,
              StrFormat("`{}` requires `--provider <NAME>`", command_form), location);
}
Status MemoryNotFound(std::string_view id, SourceLocation location) {
  return Make(CliErrorCode::kMemoryNotFound, StrFormat("memory `{}` was not found", id), location);
}
Status ScopedHistoryNotSupported(SourceLocation location) {
  return Make(CliErrorCode::kScopedHistoryNotSupported, "scoped history is not implemented yet",
              location);
}
Status StoreNotInitialized(std::string_view store_path, SourceLocation location) {
  return Make(CliErrorCode::kStoreNotInitialized,
              StrFormat("store `{}` has not been initialized; run `vantri init` first",
                        LossyUtf8(store_path)),
              location);
}
Status UiJsonUnsupported(SourceLocation location) {
  return Make(CliErrorCode::kUiJsonUnsupported, "`vantri ui` does not support `--json`", location);
}

}  // namespace vantri::cli
