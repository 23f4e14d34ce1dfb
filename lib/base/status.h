// Errors as values: `Status` (success or an error) and `Result<T>` (a value or an
// error), the one error currency of every layer.
//
// An error is an immutable, shared `ErrorBase` object: a domain (which layer's
// enum the code belongs to), a code, a message and the source location where it
// was raised. Layers with structured errors (the table engine, the command line)
// derive from `ErrorBase` to add fields and their own display text; simple layers
// use `Status::Make(code, message)` with their own enum.
//
// Each layer's code enum declares, in its own namespace (found by ADL):
//   const ErrorDomain& ErrorDomainOf(MyCode);
// which is what `Status::Is(MyCode::kX)` compares against.
//
// Thread safety: errors are immutable after construction and may be shared and
// read from any thread. `Status` and `Result` are plain values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace vantri {

// The place in our source text where an error was raised. `std::source_location`
// is not usable with every compiler we build with; where it is missing this is
// filled from the compiler builtins behind it. The file text is static.
struct SourceLocation {
  const char* file = "";
  const char* function = "";
  uint32_t line = 0;
  uint32_t column = 0;

  // As a defaulted parameter, captures the location of the caller.
#if defined(__cpp_lib_source_location)
  static constexpr SourceLocation Current(
      std::source_location loc = std::source_location::current()) noexcept {
    return SourceLocation{loc.file_name(), loc.function_name(), loc.line(), loc.column()};
  }
#else
  static constexpr SourceLocation Current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          uint32_t line = __builtin_LINE(),
                                          uint32_t column = __builtin_COLUMN()) noexcept {
    return SourceLocation{file, function, line, column};
  }
#endif

  bool empty() const noexcept { return line == 0; }
  // "{file}:{line}:{column}".
  std::string ToString() const;
};

// Identifies which layer's enum an error code belongs to.
struct ErrorDomain {
  // Short name of the layer, used in debug texts ("arrow", "quarn", "cli").
  const char* name;
  // Name of a code of this domain, for debug texts; never null.
  const char* (*code_name)(int code);
};

// Domain of the generic codes below, used by the base library itself.
enum class BaseCode : int {
  kInvalidArgument = 0,
  kIo = 1,
  kNotFound = 2,
  kAlreadyExists = 3,
  kCorruption = 4,
  kCancelled = 5,
  kInternal = 6,
  kOutOfRange = 7,
};
const ErrorDomain& ErrorDomainOf(BaseCode);

class Status;

// An error: immutable once built. Subclasses add fields and override the texts.
class ErrorBase {
 public:
  ErrorBase(const ErrorDomain& domain, int code, std::string message, SourceLocation location,
            std::shared_ptr<const ErrorBase> cause = nullptr)
      : domain_(&domain),
        code_(code),
        message_(std::move(message)),
        location_(location),
        cause_(std::move(cause)) {}
  virtual ~ErrorBase();

  ErrorBase(const ErrorBase&) = default;
  ErrorBase& operator=(const ErrorBase&) = delete;

  const ErrorDomain& domain() const noexcept { return *domain_; }
  int code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  const SourceLocation& location() const noexcept { return location_; }

  // The text a user reads. Default: the message.
  virtual std::string Display() const;
  // The text a developer reads: domain, code name, quoted message, location.
  virtual std::string Debug() const;
  // The error that caused this one, for walking a chain; null when none.
  virtual std::shared_ptr<const ErrorBase> Cause() const { return cause_; }

 private:
  const ErrorDomain* domain_;
  int code_;
  std::string message_;
  SourceLocation location_;
  std::shared_ptr<const ErrorBase> cause_;
};

// Success, or a shared error. Cheap to copy and move (one shared pointer).
class [[nodiscard]] Status {
 public:
  Status() noexcept = default;
  // REQUIRES: `error` is not null.
  explicit Status(std::shared_ptr<const ErrorBase> error) noexcept : error_(std::move(error)) {}

  static Status OK() noexcept { return Status(); }

  // A plain error of any layer's code enum.
  template <typename Code>
  static Status Make(Code code, std::string message,
                     SourceLocation location = SourceLocation::Current()) {
    return Status(std::make_shared<const ErrorBase>(ErrorDomainOf(code), static_cast<int>(code),
                                                    std::move(message), location));
  }
  // Builds a subclass of `ErrorBase` in place.
  template <typename E, typename... Args>
  static Status FromError(Args&&... args) {
    return Status(std::make_shared<const E>(std::forward<Args>(args)...));
  }

  bool ok() const noexcept { return error_ == nullptr; }
  explicit operator bool() const noexcept { return ok(); }

  // REQUIRES: !ok().
  const ErrorBase& error() const noexcept { return *error_; }
  const std::shared_ptr<const ErrorBase>& shared_error() const noexcept { return error_; }

  // True when the error is of this code of this domain.
  template <typename Code>
  bool Is(Code code) const noexcept {
    return error_ != nullptr && &error_->domain() == &ErrorDomainOf(code) &&
           error_->code() == static_cast<int>(code);
  }
  // True when the error's code belongs to `Code`'s domain.
  template <typename Code>
  bool InDomain() const noexcept {
    return error_ != nullptr && &error_->domain() == &ErrorDomainOf(Code{});
  }
  // The code as `Code`. REQUIRES: InDomain<Code>().
  template <typename Code>
  Code code() const noexcept {
    return static_cast<Code>(error_->code());
  }
  // The error as a subclass, or null when it is of another type.
  template <typename E>
  const E* As() const noexcept {
    return dynamic_cast<const E*>(error_.get());
  }

  // "OK" or the error's display text.
  std::string ToString() const;
  // The error's message, or empty when ok.
  const std::string& message() const noexcept;

  // Drops an error on purpose; greppable.
  void IgnoreError() const noexcept {}

 private:
  std::shared_ptr<const ErrorBase> error_;
};

// Shorthands for the base codes.
Status InvalidArgument(std::string message, SourceLocation location = SourceLocation::Current());
Status IoError(std::string message, SourceLocation location = SourceLocation::Current());
Status NotFound(std::string message, SourceLocation location = SourceLocation::Current());
Status AlreadyExists(std::string message, SourceLocation location = SourceLocation::Current());
Status Corruption(std::string message, SourceLocation location = SourceLocation::Current());
Status Cancelled(std::string message, SourceLocation location = SourceLocation::Current());
Status InternalError(std::string message, SourceLocation location = SourceLocation::Current());
Status OutOfRange(std::string message, SourceLocation location = SourceLocation::Current());
// An I/O error for a failed system call: "{what}: {strerror(errnum)}".
Status ErrnoError(std::string_view what, int errnum,
                  SourceLocation location = SourceLocation::Current());

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_reference_v<T>, "Result<T&> is not supported");
  static_assert(!std::is_same_v<std::remove_cv_t<T>, Status>, "use Status");

 public:
  using value_type = T;

  // REQUIRES: !status.ok(); an ok status becomes an internal error.
  Result(Status status) noexcept  // NOLINT(google-explicit-constructor)
      : rep_(std::in_place_index<0>, std::move(status)) {
    if (std::get<0>(rep_).ok()) rep_.template emplace<0>(OkStatusInResult());
  }
  Result(const T& value)  // NOLINT(google-explicit-constructor)
      : rep_(std::in_place_index<1>, value) {}
  Result(T&& value) noexcept(std::is_nothrow_move_constructible_v<T>)  // NOLINT
      : rep_(std::in_place_index<1>, std::move(value)) {}
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                    !std::is_same_v<std::decay_t<U>, T> &&
                                                    !std::is_same_v<std::decay_t<U>, Status> &&
                                                    !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value)  // NOLINT(google-explicit-constructor)
      : rep_(std::in_place_index<1>, std::forward<U>(value)) {}
  template <typename U,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<U, T>>>
  Result(Result<U>&& other)  // NOLINT(google-explicit-constructor)
      : rep_(std::in_place_index<0>) {
    if (other.ok()) {
      rep_.template emplace<1>(std::move(other).value());
    } else {
      rep_.template emplace<0>(std::move(other).status());
    }
  }

  Result(const Result&) = default;
  Result(Result&&) noexcept(std::is_nothrow_move_constructible_v<T>) = default;
  Result& operator=(const Result&) = default;
  Result& operator=(Result&&) noexcept(std::is_nothrow_move_assignable_v<T>) = default;

  bool ok() const noexcept { return rep_.index() == 1; }

  // The error, or an ok status.
  const Status& status() const& noexcept { return ok() ? kOk : std::get<0>(rep_); }
  Status status() && noexcept { return ok() ? Status() : std::move(std::get<0>(rep_)); }

  // REQUIRES: ok().
  const T& value() const& noexcept { return *std::get_if<1>(&rep_); }
  T& value() & noexcept { return *std::get_if<1>(&rep_); }
  T&& value() && noexcept { return std::move(*std::get_if<1>(&rep_)); }
  const T& operator*() const& noexcept { return value(); }
  T& operator*() & noexcept { return value(); }
  T&& operator*() && noexcept { return std::move(*this).value(); }
  const T* operator->() const noexcept { return &value(); }
  T* operator->() noexcept { return &value(); }

  template <typename U>
  T ValueOr(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }
  template <typename U>
  T ValueOr(U&& fallback) && {
    return ok() ? std::move(*this).value() : static_cast<T>(std::forward<U>(fallback));
  }

  void IgnoreError() const noexcept {}

 private:
  static Status OkStatusInResult();
  static inline const Status kOk{};
  std::variant<Status, T> rep_;
};

namespace internal {
Status MakeOkStatusInResultError();
inline bool IsOk(const Status& s) noexcept { return s.ok(); }
template <typename T>
bool IsOk(const Result<T>& r) noexcept {
  return r.ok();
}
inline Status ToStatus(const Status& s) noexcept { return s; }
inline Status ToStatus(Status&& s) noexcept { return std::move(s); }
template <typename T>
Status ToStatus(const Result<T>& r) noexcept {
  return r.status();
}
template <typename T>
Status ToStatus(Result<T>&& r) noexcept {
  return std::move(r).status();
}
}  // namespace internal

template <typename T>
Status Result<T>::OkStatusInResult() {
  return internal::MakeOkStatusInResultError();
}

}  // namespace vantri

#define VANTRI_CONCAT_IMPL(a, b) a##b
#define VANTRI_CONCAT(a, b) VANTRI_CONCAT_IMPL(a, b)

// TRY(expr): evaluates a Status or Result; returns its error from the enclosing
// function (which returns Status or Result<U>).
#define TRY(...)                                                                             \
  do {                                                                                       \
    auto&& vantri_try_ = (__VA_ARGS__);                                                      \
    if (!::vantri::internal::IsOk(vantri_try_)) [[unlikely]]                                 \
      return ::vantri::internal::ToStatus(std::forward<decltype(vantri_try_)>(vantri_try_)); \
  } while (false)

// TRY_WITH(expr, convert): as TRY, but the error is passed through
// `convert(Status)` (a layer-border conversion) before it is returned. `convert`
// is called at the caller's line, so conversions that record a location record
// the caller's.
#define TRY_WITH(expr, convert)                                                            \
  do {                                                                                     \
    auto&& vantri_try_ = (expr);                                                           \
    if (!::vantri::internal::IsOk(vantri_try_)) [[unlikely]]                               \
      return convert(                                                                      \
          ::vantri::internal::ToStatus(std::forward<decltype(vantri_try_)>(vantri_try_))); \
  } while (false)

// ASSIGN_OR_RETURN(lhs, expr): evaluates a Result; on success moves its value
// into `lhs` (which may be a declaration), on error returns the error.
#define ASSIGN_OR_RETURN(lhs, ...) \
  VANTRI_ASSIGN_OR_RETURN_IMPL(VANTRI_CONCAT(vantri_result_, __LINE__), lhs, (__VA_ARGS__), )
// ASSIGN_OR_RETURN_WITH(lhs, expr, convert): as above with a border conversion.
#define ASSIGN_OR_RETURN_WITH(lhs, expr, convert) \
  VANTRI_ASSIGN_OR_RETURN_IMPL(VANTRI_CONCAT(vantri_result_, __LINE__), lhs, expr, convert)

#define VANTRI_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr, convert) \
  auto tmp = (expr);                                          \
  if (!tmp.ok()) [[unlikely]]                                 \
    return convert(std::move(tmp).status());                  \
  lhs = std::move(tmp).value()
