#include "lib/base/status.h"

#include <cstring>

#include "lib/base/strings.h"

namespace vantri {

std::string SourceLocation::ToString() const { return StrFormat("{}:{}:{}", file, line, column); }

namespace {
const char* BaseCodeName(int code) {
  switch (static_cast<BaseCode>(code)) {
    case BaseCode::kInvalidArgument:
      return "InvalidArgument";
    case BaseCode::kIo:
      return "Io";
    case BaseCode::kNotFound:
      return "NotFound";
    case BaseCode::kAlreadyExists:
      return "AlreadyExists";
    case BaseCode::kCorruption:
      return "Corruption";
    case BaseCode::kCancelled:
      return "Cancelled";
    case BaseCode::kInternal:
      return "Internal";
    case BaseCode::kOutOfRange:
      return "OutOfRange";
  }
  return "Unknown";
}
const ErrorDomain kBaseDomain{"base", &BaseCodeName};
const std::string kEmpty;
}  // namespace

const ErrorDomain& ErrorDomainOf(BaseCode) { return kBaseDomain; }

ErrorBase::~ErrorBase() = default;

std::string ErrorBase::Display() const { return message_; }

std::string ErrorBase::Debug() const {
  std::string out =
      StrFormat("{}::{}({})", domain_->name, domain_->code_name(code_), QuoteString(message_));
  if (!location_.empty()) StrAppend(&out, " at ", location_.ToString());
  return out;
}

std::string Status::ToString() const { return ok() ? std::string("OK") : error_->Display(); }

const std::string& Status::message() const noexcept { return ok() ? kEmpty : error_->message(); }

Status InvalidArgument(std::string message, SourceLocation location) {
  return Status::Make(BaseCode::kInvalidArgument, std::move(message), location);
}
Status IoError(std::string message, SourceLocation location) {
  return Status::Make(BaseCode::kIo, std::move(message), location);
}
Status NotFound(std::string message, SourceLocation location) {
  return Status::Make(BaseCode::kNotFound, std::move(message), location);
}
Status AlreadyExists(std::string message, SourceLocation location) {
  return Status::Make(BaseCode::kAlreadyExists, std::move(message), location);
}
Status Corruption(std::string message, SourceLocation location) {
  return Status::Make(BaseCode::kCorruption, std::move(message), location);
}
Status Cancelled(std::string message, SourceLocation location) {
  return Status::Make(BaseCode::kCancelled, std::move(message), location);
}
Status InternalError(std::string message, SourceLocation location) {
  return Status::Make(BaseCode::kInternal, std::move(message), location);
}
Status OutOfRange(std::string message, SourceLocation location) {
  return Status::Make(BaseCode::kOutOfRange, std::move(message), location);
}

Status ErrnoError(std::string_view what, int errnum, SourceLocation location) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling `buf`.
  const char* text = strerror_r(errnum, buf, sizeof(buf));
  BaseCode code = BaseCode::kIo;
  if (errnum == ENOENT) code = BaseCode::kNotFound;
  if (errnum == EEXIST) code = BaseCode::kAlreadyExists;
  return Status::Make(code, StrFormat("{}: {}", what, text), location);
}

namespace internal {
Status MakeOkStatusInResultError() {
  return InternalError("an ok status was used as the error of a Result");
}
}  // namespace internal

}  // namespace vantri
