// The table engine's one error type, `quarn::Error`, and its conversions from
// and into the errors of the columnar layer and the query engine.
//
// An engine error is an `ErrorBase` of domain "quarn" whose code is an
// `ErrorKind`. A `BoxedError` is any non-OK `Status`: shared, immutable, and
// type-identifiable with `Status::As<quarn::Error>()`. Engine errors travel
// through the columnar layer and the query engine as their "external" errors,
// which are the engine `Status` itself, passed through unchanged; so an engine
// error that comes back out of either layer is the very same error.
//
// Thread safety: errors are immutable and may be shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/status.h"

namespace vantri::quarn {

// A type-erased error value: a non-OK Status of any layer.
using BoxedError = Status;

// The variants of the engine error, in declaration order.
enum class ErrorKind : int {
  kInvalidInput = 0,
  kDatasetAlreadyExists = 1,
  kSchemaMismatch = 2,
  kDatasetNotFound = 3,
  kCorruptFile = 4,
  kNotSupported = 5,
  kCommitConflict = 6,
  kRetryableCommitConflict = 7,
  kTooMuchWriteContention = 8,
  kInternal = 9,
  kPrerequisiteFailed = 10,
  kUnprocessable = 11,
  kArrow = 12,
  kSchema = 13,
  kNotFound = 14,
  kIO = 15,
  kIndex = 16,
  kIndexNotFound = 17,
  kInvalidTableLocation = 18,
  kStop = 19,
  kWrapped = 20,
  kCloned = 21,
  kExecution = 22,
  kInvalidRef = 23,
  kRefConflict = 24,
  kRefNotFound = 25,
  kCleanup = 26,
  kVersionNotFound = 27,
  kVersionConflict = 28,
  kNamespace = 29,
  kExternal = 30,
};
inline constexpr int kErrorKindCount = 31;
const ErrorDomain& ErrorDomainOf(ErrorKind);
// The variant's name ("InvalidInput", ...).
const char* ErrorKindName(ErrorKind kind);

// The address printed in the display text of internal errors.
inline constexpr std::string_view kIssueTrackerUrl = "https://vantri.dev/issues";

// A plain error made from a message: displays as the message, debugs as the
// message quoted, has no cause.
class TextError final : public ErrorBase {
 public:
  explicit TextError(std::string message);
  std::string Debug() const override;
  // A BoxedError holding `message`.
  static BoxedError Box(std::string message);
};

// The engine error. Which fields are meaningful depends on the kind:
//  - text():    message / uri / difference / identity / path, as the variant has;
//  - source():  the boxed cause of InvalidInput, DatasetNotFound, CorruptFile,
//               NotSupported, CommitConflict, RetryableCommitConflict, IO,
//               Namespace and External, and the wrapped error of Wrapped;
//  - version(): CommitConflict and RetryableCommitConflict;
//  - major_version()/minor_version(): VersionConflict.
// Variants without a location (InvalidTableLocation, Stop, InvalidRef,
// RefConflict, RefNotFound, Cleanup, VersionNotFound, External) carry an empty one.
class Error final : public ErrorBase {
 public:
  ErrorKind kind() const noexcept { return static_cast<ErrorKind>(code()); }
  const std::string& text() const noexcept { return text_; }
  // Null when the variant has no boxed error.
  const BoxedError& source() const noexcept { return source_; }
  uint64_t version() const noexcept { return version_; }
  uint16_t major_version() const noexcept { return major_version_; }
  uint16_t minor_version() const noexcept { return minor_version_; }

  std::string Display() const override;
  std::string Debug() const override;
  // The source of the variants that report one; for External, the cause of
  // the inner error; none for every other variant (Wrapped included).
  std::shared_ptr<const ErrorBase> Cause() const override;

  // Factories, one per variant. Each returns the error as a Status.
  static Status InvalidInput(BoxedError source,
                             SourceLocation location = SourceLocation::Current());
  static Status DatasetAlreadyExists(std::string uri,
                                     SourceLocation location = SourceLocation::Current());
  static Status SchemaMismatch(std::string difference,
                               SourceLocation location = SourceLocation::Current());
  static Status DatasetNotFound(std::string path, BoxedError source,
                                SourceLocation location = SourceLocation::Current());
  static Status CorruptFile(std::string path, BoxedError source,
                            SourceLocation location = SourceLocation::Current());
  static Status NotSupported(BoxedError source,
                             SourceLocation location = SourceLocation::Current());
  static Status CommitConflict(uint64_t version, BoxedError source,
                               SourceLocation location = SourceLocation::Current());
  static Status RetryableCommitConflict(uint64_t version, BoxedError source,
                                        SourceLocation location = SourceLocation::Current());
  static Status TooMuchWriteContention(std::string message,
                                       SourceLocation location = SourceLocation::Current());
  static Status Internal(std::string message, SourceLocation location = SourceLocation::Current());
  static Status PrerequisiteFailed(std::string message,
                                   SourceLocation location = SourceLocation::Current());
  static Status Unprocessable(std::string message,
                              SourceLocation location = SourceLocation::Current());
  static Status Arrow(std::string message, SourceLocation location = SourceLocation::Current());
  static Status Schema(std::string message, SourceLocation location = SourceLocation::Current());
  static Status NotFound(std::string uri, SourceLocation location = SourceLocation::Current());
  static Status IO(BoxedError source, SourceLocation location = SourceLocation::Current());
  static Status Index(std::string message, SourceLocation location = SourceLocation::Current());
  static Status IndexNotFound(std::string identity,
                              SourceLocation location = SourceLocation::Current());
  static Status InvalidTableLocation(std::string message);
  static Status Stop();
  static Status Wrapped(BoxedError error, SourceLocation location = SourceLocation::Current());
  static Status Cloned(std::string message, SourceLocation location = SourceLocation::Current());
  static Status Execution(std::string message, SourceLocation location = SourceLocation::Current());
  static Status InvalidRef(std::string message);
  static Status RefConflict(std::string message);
  static Status RefNotFound(std::string message);
  static Status Cleanup(std::string message);
  static Status VersionNotFound(std::string message);
  static Status VersionConflict(std::string message, uint16_t major_version, uint16_t minor_version,
                                SourceLocation location = SourceLocation::Current());
  static Status Namespace(BoxedError source, SourceLocation location = SourceLocation::Current());
  static Status External(BoxedError source);

  // Message constructors: the message becomes a TextError source.
  static Status InvalidInputMessage(std::string message,
                                    SourceLocation location = SourceLocation::Current());
  static Status IOMessage(std::string message, SourceLocation location = SourceLocation::Current());
  static Status CorruptFileMessage(std::string path, std::string message,
                                   SourceLocation location = SourceLocation::Current());
  // CorruptFile with "Null values are not allowed in deletion files".
  static Status CorruptFileNullDeletions(std::string path,
                                         SourceLocation location = SourceLocation::Current());
  // IO with "No data provided for table creation".
  static Status IONoData(SourceLocation location = SourceLocation::Current());

  // Public for make_shared; use the factories.
  struct Fields {
    std::string text;
    BoxedError source;
    uint64_t version = 0;
    uint16_t major_version = 0;
    uint16_t minor_version = 0;
  };
  Error(ErrorKind kind, Fields fields, SourceLocation location);

 private:
  std::string text_;
  BoxedError source_;
  uint64_t version_;
  uint16_t major_version_;
  uint16_t minor_version_;
};

// The engine error inside `status`, or null when it holds another kind of error.
inline const Error* AsQuarnError(const Status& status) { return status.As<Error>(); }

// --- Border conversions -----------------------------------------------------
//
// The columnar layer's errors are those of domain "arrow", the query engine's
// those of domain "sql". A Status of any other domain is, to either layer, its
// external error, which it passes on unchanged.

inline constexpr std::string_view kArrowDomainName = "arrow";
inline constexpr std::string_view kSqlDomainName = "sql";

// From the columnar layer: an engine error comes back unchanged; another
// foreign (non-arrow) error becomes External; an arrow error becomes Arrow with
// its display text and the caller's location.
// REQUIRES: !error.ok().
Status FromArrowError(const Status& error, SourceLocation location = SourceLocation::Current());

// How the columnar layer builds its schema error from a text. Defaults to the
// columnar layer's own (error_conversions.h); replaceable for tests.
using ArrowSchemaErrorFactory = Status (*)(std::string message);
void SetArrowSchemaErrorFactory(ArrowSchemaErrorFactory factory);

// Into the columnar layer: Schema becomes the layer's schema error (message
// only); External gives its inner error; every other variant passes through as
// the engine error itself. A non-engine error passes through unchanged.
Status IntoArrowError(const Status& error);

// Into the query engine: always the engine error itself, as its external error.
inline Status IntoQueryEngineError(const Status& error) { return error; }

// The classes of query-engine error that decide the conversion into the engine.
enum class QueryEngineErrorClass {
  kArrow,           // carries an inner columnar-layer error
  kInvalidInput,    // SQL parse, planning, configuration
  kNotImplemented,  // becomes NotSupported
  kSchema,          // becomes Schema with the display text
  kExecution,       // becomes Execution with the display text
  kOther,           // everything else becomes IO
};
struct QueryEngineErrorInfo {
  QueryEngineErrorClass error_class = QueryEngineErrorClass::kOther;
  // For kArrow: the inner columnar-layer error (the context text is dropped).
  Status inner_arrow_error;
};
// Classifies an error of domain "sql". Defaults to the SQL layer's own codes
// (error_conversions.h); replaceable for tests.
using QueryEngineErrorClassifier = QueryEngineErrorInfo (*)(const Status& error);
void SetQueryEngineErrorClassifier(QueryEngineErrorClassifier classifier);

// From the query engine: engine errors come back unchanged; other non-sql
// errors become External; sql errors follow their class (see above), with the
// caller's location on every new located variant.
// REQUIRES: !error.ok().
Status FromQueryEngineError(const Status& error,
                            SourceLocation location = SourceLocation::Current());

}  // namespace vantri::quarn
