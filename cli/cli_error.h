// The one error type a command can end with: twenty stable codes, each with its
// message template. Errors of lower layers (core rules, storage backend, JSON,
// operating system) are wrapped with their own message unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/status.h"

namespace vantri::cli {

// The order is fixed: scripts match on the code texts, indexed by this enum.
enum class CliErrorCode : int {
  kCoreError = 0,
  kBackendError,
  kJsonError,
  kIoError,
  kPolicyConfigParseError,
  kProviderConfigParseError,
  kProviderConfigSerializeError,
  kUnsupportedPolicyConfigVersion,
  kUnsupportedProviderConfigVersion,
  kPolicyStateParseError,
  kProviderConfigHomeUnavailable,
  kProviderProfileNotFound,
  kProviderSecretMissing,
  kProviderRuntimeError,
  kProviderStoreIncompatible,
  kProviderRequired,
  kMemoryNotFound,
  kScopedHistoryNotSupported,
  kStoreNotInitialized,
  kUiJsonUnsupported,
};
inline constexpr int kCliErrorCodeCount = 20;
const ErrorDomain& ErrorDomainOf(CliErrorCode);

// The code text of a code ("core_error" ... "ui_json_unsupported").
const char* CliErrorCodeText(CliErrorCode code);

// A command error. Its message is the complete text form; a wrapped error is
// kept as the cause.
class CliError : public ErrorBase {
 public:
  CliError(CliErrorCode code, std::string message, SourceLocation location,
           std::shared_ptr<const ErrorBase> cause = nullptr);
  CliErrorCode cli_code() const { return static_cast<CliErrorCode>(code()); }
  const char* code_text() const { return CliErrorCodeText(cli_code()); }
};

// Views any status as a command error: a CliError stays as it is; an error of
// another layer (which should have been wrapped at its border) is shown as a
// backend error carrying its display text.
CliErrorCode CodeOf(const Status& status);

// Wrapping conversions at the layer borders. Each keeps the wrapped error's
// display text as the message. REQUIRES: !error.ok().
Status WrapCore(Status error, SourceLocation location = SourceLocation::Current());
Status WrapBackend(Status error, SourceLocation location = SourceLocation::Current());
Status WrapJson(Status error, SourceLocation location = SourceLocation::Current());
Status WrapIo(Status error, SourceLocation location = SourceLocation::Current());
// An operating-system error from errno.
Status IoErrorFromErrno(int errnum, SourceLocation location = SourceLocation::Current());

Status PolicyConfigParseError(std::string_view text,
                              SourceLocation location = SourceLocation::Current());
Status ProviderConfigParseError(std::string_view text,
                                SourceLocation location = SourceLocation::Current());
Status ProviderConfigSerializeError(std::string_view text,
                                    SourceLocation location = SourceLocation::Current());
Status UnsupportedPolicyConfigVersion(uint16_t found, uint16_t supported,
                                      SourceLocation location = SourceLocation::Current());
Status UnsupportedProviderConfigVersion(uint16_t found, uint16_t supported,
                                        SourceLocation location = SourceLocation::Current());
Status PolicyStateParseError(std::string_view text,
                             SourceLocation location = SourceLocation::Current());
Status ProviderConfigHomeUnavailable(SourceLocation location = SourceLocation::Current());
Status ProviderProfileNotFound(std::string_view name,
                               SourceLocation location = SourceLocation::Current());
Status ProviderSecretMissing(std::string_view profile, std::string_view variable,
                             SourceLocation location = SourceLocation::Current());
Status ProviderRuntimeError(std::string_view profile, std::string_view cause,
                            SourceLocation location = SourceLocation::Current());
Status ProviderStoreIncompatible(std::string_view profile, std::string_view detail,
                                 std::string_view command_form,
                                 SourceLocation location = SourceLocation::Current());
Status ProviderRequired(std::string_view command_form,
                        SourceLocation location = SourceLocation::Current());
Status MemoryNotFound(std::string_view id, SourceLocation location = SourceLocation::Current());
Status ScopedHistoryNotSupported(SourceLocation location = SourceLocation::Current());
// `store_path` is shown in display form (invalid UTF-8 replaced).
Status StoreNotInitialized(std::string_view store_path,
                           SourceLocation location = SourceLocation::Current());
Status UiJsonUnsupported(SourceLocation location = SourceLocation::Current());

}  // namespace vantri::cli
