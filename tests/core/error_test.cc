#include "engine/core/error.h"

#include <string>
#include <vector>

#include "lib/base/strings.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

// Stand-ins for the columnar layer's and the query engine's error domains.
enum class FakeArrowCode { kInvalid = 0, kSchema = 1 };
const char* FakeArrowName(int code) { return code == 0 ? "Invalid" : "Schema"; }
const ErrorDomain kFakeArrowDomain{"arrow", &FakeArrowName};
const ErrorDomain& ErrorDomainOf(FakeArrowCode) { return kFakeArrowDomain; }

enum class FakeSqlCode { kArrow = 0, kPlan = 1, kNotImpl = 2, kSchema = 3, kExec = 4, kIo = 5 };
const char* FakeSqlName(int) { return "Sql"; }
const ErrorDomain kFakeSqlDomain{"sql", &FakeSqlName};
const ErrorDomain& ErrorDomainOf(FakeSqlCode) { return kFakeSqlDomain; }

// A query-engine error of kind Arrow carries its inner error as its cause.
class FakeSqlArrowError final : public ErrorBase {
 public:
  explicit FakeSqlArrowError(Status inner)
      : ErrorBase(kFakeSqlDomain, static_cast<int>(FakeSqlCode::kArrow),
                  StrCat("Arrow error: ", inner.ToString()), SourceLocation{},
                  inner.shared_error()) {}
};

QueryEngineErrorInfo ClassifyFakeSql(const Status& s) {
  switch (s.code<FakeSqlCode>()) {
    case FakeSqlCode::kArrow:
      return {QueryEngineErrorClass::kArrow, Status(s.error().Cause())};
    case FakeSqlCode::kPlan:
      return {QueryEngineErrorClass::kInvalidInput, {}};
    case FakeSqlCode::kNotImpl:
      return {QueryEngineErrorClass::kNotImplemented, {}};
    case FakeSqlCode::kSchema:
      return {QueryEngineErrorClass::kSchema, {}};
    case FakeSqlCode::kExec:
      return {QueryEngineErrorClass::kExecution, {}};
    case FakeSqlCode::kIo:
      break;
  }
  return {QueryEngineErrorClass::kOther, {}};
}

Status MakeFakeArrowSchemaError(std::string message) {
  return Status::Make(FakeArrowCode::kSchema, StrCat("Schema error: ", message));
}

class ErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetQueryEngineErrorClassifier(&ClassifyFakeSql);
    SetArrowSchemaErrorFactory(&MakeFakeArrowSchemaError);
  }
};

TEST_F(ErrorTest, DisplayTextOfEveryVariant) {
  const SourceLocation loc{"engine/x.cc", "", 12, 7};
  const std::string l = "engine/x.cc:12:7";
  const BoxedError src = TextError::Box("boom");
  struct Case {
    Status error;
    ErrorKind kind;
    std::string display;
  };
  const std::vector<Case> cases = {
      {Error::InvalidInput(src, loc), ErrorKind::kInvalidInput, "Invalid user input: boom, " + l},
      {Error::DatasetAlreadyExists("s3://b/t", loc), ErrorKind::kDatasetAlreadyExists,
       "Dataset already exists: s3://b/t, " + l},
      {Error::SchemaMismatch("diff", loc), ErrorKind::kSchemaMismatch,
       "Append with different schema: diff, location: " + l},
      {Error::DatasetNotFound("/p", src, loc), ErrorKind::kDatasetNotFound,
       "Dataset at path /p was not found: boom, " + l},
      {Error::CorruptFile("a/b.data", src, loc), ErrorKind::kCorruptFile,
       "Encountered corrupt file a/b.data: boom, " + l},
      {Error::NotSupported(src, loc), ErrorKind::kNotSupported, "Not supported: boom, " + l},
      {Error::CommitConflict(7, src, loc), ErrorKind::kCommitConflict,
       "Commit conflict for version 7: boom, " + l},
      {Error::RetryableCommitConflict(8, src, loc), ErrorKind::kRetryableCommitConflict,
       "Retryable commit conflict for version 8: boom, " + l},
      {Error::TooMuchWriteContention("m", loc), ErrorKind::kTooMuchWriteContention,
       "Too many concurrent writers. m, " + l},
      {Error::Internal("m", loc), ErrorKind::kInternal,
       StrCat("Encountered internal error. Please file a bug report at ", kIssueTrackerUrl, ". m, ",
              l)},
      {Error::PrerequisiteFailed("m", loc), ErrorKind::kPrerequisiteFailed,
       "A prerequisite task failed: m, " + l},
      {Error::Unprocessable("m", loc), ErrorKind::kUnprocessable, "Unprocessable: m, " + l},
      {Error::Arrow("m", loc), ErrorKind::kArrow, "QuarnError(Arrow): m, " + l},
      {Error::Schema("m", loc), ErrorKind::kSchema, "QuarnError(Schema): m, " + l},
      {Error::NotFound("u", loc), ErrorKind::kNotFound, "Not found: u, " + l},
      {Error::IO(src, loc), ErrorKind::kIO, "QuarnError(IO): boom, " + l},
      {Error::Index("m", loc), ErrorKind::kIndex, "QuarnError(Index): m, " + l},
      {Error::IndexNotFound("idx", loc), ErrorKind::kIndexNotFound,
       "Quarn index not found: idx, " + l},
      {Error::InvalidTableLocation("m"), ErrorKind::kInvalidTableLocation,
       "Cannot infer storage location from: m"},
      {Error::Stop(), ErrorKind::kStop, "Stream early stop"},
      {Error::Wrapped(src, loc), ErrorKind::kWrapped, "Wrapped error: boom, " + l},
      {Error::Cloned("m", loc), ErrorKind::kCloned, "Cloned error: m, " + l},
      {Error::Execution("m", loc), ErrorKind::kExecution, "Query Execution error: m, " + l},
      {Error::InvalidRef("m"), ErrorKind::kInvalidRef, "Ref is invalid: m"},
      {Error::RefConflict("m"), ErrorKind::kRefConflict, "Ref conflict error: m"},
      {Error::RefNotFound("m"), ErrorKind::kRefNotFound, "Ref not found error: m"},
      {Error::Cleanup("m"), ErrorKind::kCleanup, "Cleanup error: m"},
      {Error::VersionNotFound("m"), ErrorKind::kVersionNotFound, "Version not found error: m"},
      {Error::VersionConflict("m", 2, 1, loc), ErrorKind::kVersionConflict,
       "Version conflict error: m"},
      {Error::Namespace(src, loc), ErrorKind::kNamespace, "Namespace error: boom, " + l},
      {Error::External(src), ErrorKind::kExternal, "boom"},
  };
  ASSERT_EQ(cases.size(), static_cast<size_t>(kErrorKindCount));
  for (const Case& c : cases) {
    SCOPED_TRACE(ErrorKindName(c.kind));
    EXPECT_TRUE(c.error.Is(c.kind));
    ASSERT_NE(AsQuarnError(c.error), nullptr);
    EXPECT_EQ(c.error.ToString(), c.display);
  }
  const Error* vc = AsQuarnError(cases[28].error);
  EXPECT_EQ(vc->major_version(), 2);
  EXPECT_EQ(vc->minor_version(), 1);
  EXPECT_EQ(vc->location().line, 12u);
}

TEST_F(ErrorTest, CausesAndMessageConstructors) {
  const BoxedError src = TextError::Box("inner");
  EXPECT_EQ(Error::IO(src).error().Cause(), src.shared_error());
  EXPECT_EQ(Error::Wrapped(src).error().Cause(), nullptr);
  EXPECT_EQ(Error::Internal("x").error().Cause(), nullptr);
  // External adds nothing to the chain: its cause is the inner error's cause.
  const Status io = Error::IO(src);
  EXPECT_EQ(Error::External(io).error().Cause(), src.shared_error());
  EXPECT_EQ(src.error().Debug(), "\"inner\"");

  const uint32_t line = __LINE__ + 1;
  Status empty = Error::InvalidInputMessage("");
  EXPECT_EQ(empty.error().location().line, line);
  EXPECT_EQ(empty.ToString(), "Invalid user input: , " + empty.error().location().ToString());
  Status nulls = Error::CorruptFileNullDeletions("p");
  EXPECT_EQ(nulls.ToString(),
            "Encountered corrupt file p: Null values are not allowed in deletion files, " +
                nulls.error().location().ToString());
  EXPECT_EQ(Error::IONoData().error().Cause()->message(), "No data provided for table creation");
  EXPECT_EQ(Error::IOMessage("").error().Cause()->message(), "");
}

TEST_F(ErrorTest, ArrowBorderRoundTrips) {
  const Status original = Error::NotFound("u");
  const uint32_t raised_line = original.error().location().line;
  // An engine error leaves as itself and comes back as the same error.
  Status back = FromArrowError(IntoArrowError(original));
  EXPECT_EQ(back.shared_error(), original.shared_error());
  EXPECT_EQ(back.error().location().line, raised_line);

  // Schema becomes the layer's schema error and comes back as Arrow, located
  // where it was converted back.
  Status schema_out = IntoArrowError(Error::Schema("bad field"));
  EXPECT_TRUE(schema_out.Is(FakeArrowCode::kSchema));
  const uint32_t line = __LINE__ + 1;
  Status schema_back = FromArrowError(schema_out);
  EXPECT_TRUE(schema_back.Is(ErrorKind::kArrow));
  EXPECT_EQ(AsQuarnError(schema_back)->text(), "Schema error: bad field");
  EXPECT_EQ(schema_back.error().location().line, line);

  // External leaves as its inner error and comes back as External again.
  const BoxedError foreign = TextError::Box("foreign");
  Status ext_out = IntoArrowError(Error::External(foreign));
  EXPECT_EQ(ext_out.shared_error(), foreign.shared_error());
  Status ext_back = FromArrowError(ext_out);
  EXPECT_TRUE(ext_back.Is(ErrorKind::kExternal));
  EXPECT_EQ(AsQuarnError(ext_back)->source().shared_error(), foreign.shared_error());
  // ... or as the engine error itself when the inner error is one.
  EXPECT_EQ(FromArrowError(IntoArrowError(Error::External(original))).shared_error(),
            original.shared_error());

  Status plain = FromArrowError(Status::Make(FakeArrowCode::kInvalid, "Invalid argument error: x"));
  EXPECT_TRUE(plain.Is(ErrorKind::kArrow));
  EXPECT_EQ(AsQuarnError(plain)->text(), "Invalid argument error: x");
}

TEST_F(ErrorTest, QueryEngineBorder) {
  const Status original = Error::CommitConflict(3, TextError::Box("c"));
  EXPECT_EQ(FromQueryEngineError(IntoQueryEngineError(original)).shared_error(),
            original.shared_error());
  const Status ext = Error::External(TextError::Box("e"));
  EXPECT_EQ(FromQueryEngineError(IntoQueryEngineError(ext)).shared_error(), ext.shared_error());

  struct Case {
    Status sql;
    ErrorKind kind;
  };
  const Status exec = Status::Make(FakeSqlCode::kExec, "Execution error: e");
  const std::vector<Case> cases = {
      {Status::Make(FakeSqlCode::kPlan, "Error during planning: p"), ErrorKind::kInvalidInput},
      {Status::Make(FakeSqlCode::kNotImpl, "This feature is not implemented: n"),
       ErrorKind::kNotSupported},
      {Status::Make(FakeSqlCode::kSchema, "Schema error: s"), ErrorKind::kSchema},
      {exec, ErrorKind::kExecution},
      {Status::Make(FakeSqlCode::kIo, "IO error: i"), ErrorKind::kIO},
      {Status::FromError<FakeSqlArrowError>(Status::Make(FakeArrowCode::kInvalid, "bad")),
       ErrorKind::kArrow},
      {Status::FromError<FakeSqlArrowError>(original), ErrorKind::kCommitConflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql.ToString());
    const uint32_t line = __LINE__ + 1;
    Status e = FromQueryEngineError(c.sql);
    EXPECT_TRUE(e.Is(c.kind)) << e.ToString();
    if (c.kind != ErrorKind::kCommitConflict) {
      EXPECT_EQ(e.error().location().line, line);
    }
  }
  EXPECT_EQ(
      FromQueryEngineError(exec).ToString().rfind("Query Execution error: Execution error: e, ", 0),
      0u);
  EXPECT_EQ(AsQuarnError(FromQueryEngineError(cases[0].sql))->source().shared_error(),
            cases[0].sql.shared_error());
}

}  // namespace
}  // namespace vantri::quarn
