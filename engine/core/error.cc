#include "engine/core/error.h"

#include <atomic>
#include <utility>

#include "engine/core/error_conversions.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace error_detail {

const char* const kKindNames[kErrorKindCount] = {
    "InvalidInput",
    "DatasetAlreadyExists",
    "SchemaMismatch",
    "DatasetNotFound",
    "CorruptFile",
    "NotSupported",
    "CommitConflict",
    "RetryableCommitConflict",
    "TooMuchWriteContention",
    "Internal",
    "PrerequisiteFailed",
    "Unprocessable",
    "Arrow",
    "Schema",
    "NotFound",
    "IO",
    "Index",
    "IndexNotFound",
    "InvalidTableLocation",
    "Stop",
    "Wrapped",
    "Cloned",
    "Execution",
    "InvalidRef",
    "RefConflict",
    "RefNotFound",
    "Cleanup",
    "VersionNotFound",
    "VersionConflict",
    "Namespace",
    "External",
};

const char* QuarnCodeName(int code) {
  if (code < 0 || code >= kErrorKindCount) return "Unknown";
  return kKindNames[code];
}
const char* TextCodeName(int) { return "Text"; }

const ErrorDomain kQuarnDomain{"quarn", &QuarnCodeName};
// Plain text errors have a domain of their own, so that they are never taken
// for engine errors or for another layer's.
const ErrorDomain kTextDomain{"quarn.text", &TextCodeName};

// The real layers' conversions by default; tests may swap in stand-ins.
std::atomic<ArrowSchemaErrorFactory> g_arrow_schema_factory{&MakeArrowSchemaError};
std::atomic<QueryEngineErrorClassifier> g_query_classifier{&ClassifySqlError};

Status Make(ErrorKind kind, Error::Fields fields, SourceLocation location) {
  return Status::FromError<Error>(kind, std::move(fields), location);
}

std::string SourceText(const BoxedError& source) { return source.ok() ? "" : source.ToString(); }

}  // namespace error_detail

const ErrorDomain& ErrorDomainOf(ErrorKind) { return error_detail::kQuarnDomain; }
const char* ErrorKindName(ErrorKind kind) {
  return error_detail::QuarnCodeName(static_cast<int>(kind));
}

TextError::TextError(std::string message)
    : ErrorBase(error_detail::kTextDomain, 0, std::move(message), SourceLocation{}) {}

std::string TextError::Debug() const { return QuoteString(message()); }

BoxedError TextError::Box(std::string message) {
  return Status::FromError<TextError>(std::move(message));
}

namespace {
// The text ErrorBase keeps as the message: the variant's own text, or the
// display of its source for variants that only have a source.
std::string BaseMessage(const Error::Fields& f) {
  if (!f.text.empty() || f.source.ok()) return f.text;
  return f.source.ToString();
}
}  // namespace

Error::Error(ErrorKind kind, Fields fields, SourceLocation location)
    : ErrorBase(error_detail::kQuarnDomain, static_cast<int>(kind), BaseMessage(fields), location),
      text_(std::move(fields.text)),
      source_(std::move(fields.source)),
      version_(fields.version),
      major_version_(fields.major_version),
      minor_version_(fields.minor_version) {}

std::string Error::Display() const {
  using error_detail::SourceText;
  const std::string loc = location().ToString();
  switch (kind()) {
    case ErrorKind::kInvalidInput:
      return StrFormat("Invalid user input: {}, {}", SourceText(source_), loc);
    case ErrorKind::kDatasetAlreadyExists:
      return StrFormat("Dataset already exists: {}, {}", text_, loc);
    case ErrorKind::kSchemaMismatch:
      return StrFormat("Append with different schema: {}, location: {}", text_, loc);
    case ErrorKind::kDatasetNotFound:
      return StrFormat("Dataset at path {} was not found: {}, {}", text_, SourceText(source_), loc);
    case ErrorKind::kCorruptFile:
      return StrFormat("Encountered corrupt file {}: {}, {}", text_, SourceText(source_), loc);
    case ErrorKind::kNotSupported:
      return StrFormat("Not supported: {}, {}", SourceText(source_), loc);
    case ErrorKind::kCommitConflict:
      return StrFormat("Commit conflict for version {}: {}, {}", version_, SourceText(source_),
                       loc);
    case ErrorKind::kRetryableCommitConflict:
      return StrFormat("Retryable commit conflict for version {}: {}, {}", version_,
                       SourceText(source_), loc);
    case ErrorKind::kTooMuchWriteContention:
      return StrFormat("Too many concurrent writers. {}, {}", text_, loc);
    case ErrorKind::kInternal:
      return StrFormat("Encountered internal error. Please file a bug report at {}. {}, {}",
                       kIssueTrackerUrl, text_, loc);
    case ErrorKind::kPrerequisiteFailed:
      return StrFormat("A prerequisite task failed: {}, {}", text_, loc);
    case ErrorKind::kUnprocessable:
      return StrFormat("Unprocessable: {}, {}", text_, loc);
    case ErrorKind::kArrow:
      return StrFormat("QuarnError(Arrow): {}, {}", text_, loc);
    case ErrorKind::kSchema:
      return StrFormat("QuarnError(Schema): {}, {}", text_, loc);
    case ErrorKind::kNotFound:
      return StrFormat("Not found: {}, {}", text_, loc);
    case ErrorKind::kIO:
      return StrFormat("QuarnError(IO): {}, {}", SourceText(source_), loc);
    case ErrorKind::kIndex:
      return StrFormat("QuarnError(Index): {}, {}", text_, loc);
    case ErrorKind::kIndexNotFound:
      return StrFormat("Quarn index not found: {}, {}", text_, loc);
    case ErrorKind::kInvalidTableLocation:
      return StrFormat("Cannot infer storage location from: {}", text_);
    case ErrorKind::kStop:
      return "Stream early stop";
    case ErrorKind::kWrapped:
      return StrFormat("Wrapped error: {}, {}", SourceText(source_), loc);
    case ErrorKind::kCloned:
      return StrFormat("Cloned error: {}, {}", text_, loc);
    case ErrorKind::kExecution:
      return StrFormat("Query Execution error: {}, {}", text_, loc);
    case ErrorKind::kInvalidRef:
      return StrFormat("Ref is invalid: {}", text_);
    case ErrorKind::kRefConflict:
      return StrFormat("Ref conflict error: {}", text_);
    case ErrorKind::kRefNotFound:
      return StrFormat("Ref not found error: {}", text_);
    case ErrorKind::kCleanup:
      return StrFormat("Cleanup error: {}", text_);
    case ErrorKind::kVersionNotFound:
      return StrFormat("Version not found error: {}", text_);
    case ErrorKind::kVersionConflict:
      return StrFormat("Version conflict error: {}", text_);
    case ErrorKind::kNamespace:
      return StrFormat("Namespace error: {}, {}", SourceText(source_), loc);
    case ErrorKind::kExternal:
      return SourceText(source_);
  }
  return text_;
}

std::string Error::Debug() const {
  std::string out = StrCat(ErrorKindName(kind()), " { ");
  switch (kind()) {
    case ErrorKind::kCommitConflict:
    case ErrorKind::kRetryableCommitConflict:
      StrAppend(&out, "version: ", version_, ", ");
      break;
    case ErrorKind::kVersionConflict:
      StrAppend(&out, "major_version: ", major_version_, ", minor_version: ", minor_version_, ", ");
      break;
    default:
      break;
  }
  if (!text_.empty()) StrAppend(&out, "text: ", QuoteString(text_), ", ");
  if (!source_.ok()) StrAppend(&out, "source: ", source_.error().Debug(), ", ");
  if (!location().empty()) StrAppend(&out, "location: ", location().ToString(), ", ");
  if (out.size() >= 2 && out.compare(out.size() - 2, 2, ", ") == 0) out.resize(out.size() - 2);
  out.append(" }");
  return out;
}

std::shared_ptr<const ErrorBase> Error::Cause() const {
  switch (kind()) {
    case ErrorKind::kInvalidInput:
    case ErrorKind::kDatasetNotFound:
    case ErrorKind::kCorruptFile:
    case ErrorKind::kNotSupported:
    case ErrorKind::kCommitConflict:
    case ErrorKind::kRetryableCommitConflict:
    case ErrorKind::kIO:
    case ErrorKind::kNamespace:
      return source_.shared_error();
    case ErrorKind::kExternal:
      return source_.ok() ? nullptr : source_.error().Cause();
    default:
      return nullptr;
  }
}

namespace {
using error_detail::Make;
using F = Error::Fields;

F TextOnly(std::string text) {
  F f;
  f.text = std::move(text);
  return f;
}
F VersionFields(std::string text, uint16_t major, uint16_t minor) {
  F f;
  f.text = std::move(text);
  f.major_version = major;
  f.minor_version = minor;
  return f;
}
F WithSource(std::string text, BoxedError source, uint64_t version = 0) {
  F f;
  f.text = std::move(text);
  f.source = std::move(source);
  f.version = version;
  return f;
}
}  // namespace

Status Error::InvalidInput(BoxedError source, SourceLocation location) {
  return Make(ErrorKind::kInvalidInput, WithSource({}, std::move(source)), location);
}
Status Error::DatasetAlreadyExists(std::string uri, SourceLocation location) {
  return Make(ErrorKind::kDatasetAlreadyExists, TextOnly(std::move(uri)), location);
}
Status Error::SchemaMismatch(std::string difference, SourceLocation location) {
  return Make(ErrorKind::kSchemaMismatch, TextOnly(std::move(difference)), location);
}
Status Error::DatasetNotFound(std::string path, BoxedError source, SourceLocation location) {
  return Make(ErrorKind::kDatasetNotFound, WithSource(std::move(path), std::move(source)),
              location);
}
Status Error::CorruptFile(std::string path, BoxedError source, SourceLocation location) {
  return Make(ErrorKind::kCorruptFile, WithSource(std::move(path), std::move(source)), location);
}
Status Error::NotSupported(BoxedError source, SourceLocation location) {
  return Make(ErrorKind::kNotSupported, WithSource({}, std::move(source)), location);
}
Status Error::CommitConflict(uint64_t version, BoxedError source, SourceLocation location) {
  return Make(ErrorKind::kCommitConflict, WithSource({}, std::move(source), version), location);
}
Status Error::RetryableCommitConflict(uint64_t version, BoxedError source,
                                      SourceLocation location) {
  return Make(ErrorKind::kRetryableCommitConflict, WithSource({}, std::move(source), version),
              location);
}
Status Error::TooMuchWriteContention(std::string message, SourceLocation location) {
  return Make(ErrorKind::kTooMuchWriteContention, TextOnly(std::move(message)), location);
}
Status Error::Internal(std::string message, SourceLocation location) {
  return Make(ErrorKind::kInternal, TextOnly(std::move(message)), location);
}
Status Error::PrerequisiteFailed(std::string message, SourceLocation location) {
  return Make(ErrorKind::kPrerequisiteFailed, TextOnly(std::move(message)), location);
}
Status Error::Unprocessable(std::string message, SourceLocation location) {
  return Make(ErrorKind::kUnprocessable, TextOnly(std::move(message)), location);
}
Status Error::Arrow(std::string message, SourceLocation location) {
  return Make(ErrorKind::kArrow, TextOnly(std::move(message)), location);
}
Status Error::Schema(std::string message, SourceLocation location) {
  return Make(ErrorKind::kSchema, TextOnly(std::move(message)), location);
}
Status Error::NotFound(std::string uri, SourceLocation location) {
  return Make(ErrorKind::kNotFound, TextOnly(std::move(uri)), location);
}
Status Error::IO(BoxedError source, SourceLocation location) {
  return Make(ErrorKind::kIO, WithSource({}, std::move(source)), location);
}
Status Error::Index(std::string message, SourceLocation location) {
  return Make(ErrorKind::kIndex, TextOnly(std::move(message)), location);
}
Status Error::IndexNotFound(std::string identity, SourceLocation location) {
  return Make(ErrorKind::kIndexNotFound, TextOnly(std::move(identity)), location);
}
Status Error::InvalidTableLocation(std::string message) {
  return Make(ErrorKind::kInvalidTableLocation, TextOnly(std::move(message)), SourceLocation{});
}
Status Error::Stop() { return Make(ErrorKind::kStop, F(), SourceLocation{}); }
Status Error::Wrapped(BoxedError error, SourceLocation location) {
  return Make(ErrorKind::kWrapped, WithSource({}, std::move(error)), location);
}
Status Error::Cloned(std::string message, SourceLocation location) {
  return Make(ErrorKind::kCloned, TextOnly(std::move(message)), location);
}
Status Error::Execution(std::string message, SourceLocation location) {
  return Make(ErrorKind::kExecution, TextOnly(std::move(message)), location);
}
Status Error::InvalidRef(std::string message) {
  return Make(ErrorKind::kInvalidRef, TextOnly(std::move(message)), SourceLocation{});
}
Status Error::RefConflict(std::string message) {
  return Make(ErrorKind::kRefConflict, TextOnly(std::move(message)), SourceLocation{});
}
Status Error::RefNotFound(std::string message) {
  return Make(ErrorKind::kRefNotFound, TextOnly(std::move(message)), SourceLocation{});
}
Status Error::Cleanup(std::string message) {
  return Make(ErrorKind::kCleanup, TextOnly(std::move(message)), SourceLocation{});
}
Status Error::VersionNotFound(std::string message) {
  return Make(ErrorKind::kVersionNotFound, TextOnly(std::move(message)), SourceLocation{});
}
Status Error::VersionConflict(std::string message, uint16_t major_version, uint16_t minor_version,
                              SourceLocation location) {
  return Make(ErrorKind::kVersionConflict,
              VersionFields(std::move(message), major_version, minor_version), location);
}
Status Error::Namespace(BoxedError source, SourceLocation location) {
  return Make(ErrorKind::kNamespace, WithSource({}, std::move(source)), location);
}
Status Error::External(BoxedError source) {
  return Make(ErrorKind::kExternal, WithSource({}, std::move(source)), SourceLocation{});
}

Status Error::InvalidInputMessage(std::string message, SourceLocation location) {
  return InvalidInput(TextError::Box(std::move(message)), location);
}
Status Error::IOMessage(std::string message, SourceLocation location) {
  return IO(TextError::Box(std::move(message)), location);
}
Status Error::CorruptFileMessage(std::string path, std::string message, SourceLocation location) {
  return CorruptFile(std::move(path), TextError::Box(std::move(message)), location);
}
Status Error::CorruptFileNullDeletions(std::string path, SourceLocation location) {
  return CorruptFileMessage(std::move(path), "Null values are not allowed in deletion files",
                            location);
}
Status Error::IONoData(SourceLocation location) {
  return IOMessage("No data provided for table creation", location);
}

// --- Border conversions -----------------------------------------------------

namespace {
bool InDomainNamed(const Status& s, std::string_view name) {
  return !s.ok() && std::string_view(s.error().domain().name) == name;
}
}  // namespace

Status FromArrowError(const Status& error, SourceLocation location) {
  if (error.ok()) return Error::Internal("an ok status was converted as an error", location);
  if (error.As<Error>() != nullptr) return error;
  if (!InDomainNamed(error, kArrowDomainName)) return Error::External(error);
  return Error::Arrow(error.ToString(), location);
}

void SetArrowSchemaErrorFactory(ArrowSchemaErrorFactory factory) {
  error_detail::g_arrow_schema_factory.store(factory);
}

Status IntoArrowError(const Status& error) {
  const Error* e = error.As<Error>();
  if (e == nullptr) return error;
  if (e->kind() == ErrorKind::kSchema) {
    ArrowSchemaErrorFactory factory = error_detail::g_arrow_schema_factory.load();
    if (factory != nullptr) return factory(e->text());
    return error;
  }
  if (e->kind() == ErrorKind::kExternal && !e->source().ok()) return e->source();
  return error;
}

void SetQueryEngineErrorClassifier(QueryEngineErrorClassifier classifier) {
  error_detail::g_query_classifier.store(classifier);
}

Status FromQueryEngineError(const Status& error, SourceLocation location) {
  if (error.ok()) return Error::Internal("an ok status was converted as an error", location);
  if (error.As<Error>() != nullptr) return error;
  if (!InDomainNamed(error, kSqlDomainName)) {
    // An arrow error that reached us through the query engine unwrapped is
    // still the columnar layer's error.
    if (InDomainNamed(error, kArrowDomainName)) return FromArrowError(error, location);
    return Error::External(error);
  }
  QueryEngineErrorInfo info;
  if (QueryEngineErrorClassifier classify = error_detail::g_query_classifier.load()) {
    info = classify(error);
  }
  switch (info.error_class) {
    case QueryEngineErrorClass::kArrow:
      if (info.inner_arrow_error.ok()) break;
      return FromArrowError(info.inner_arrow_error, location);
    case QueryEngineErrorClass::kInvalidInput:
      return Error::InvalidInput(error, location);
    case QueryEngineErrorClass::kNotImplemented:
      return Error::NotSupported(error, location);
    case QueryEngineErrorClass::kSchema:
      return Error::Schema(error.ToString(), location);
    case QueryEngineErrorClass::kExecution:
      return Error::Execution(error.ToString(), location);
    case QueryEngineErrorClass::kOther:
      break;
  }
  return Error::IO(error, location);
}

}  // namespace vantri::quarn
