#include "engine/core/error_conversions.h"

#include <string>

#include "lib/arrow/status.h"
#include "lib/sql/error.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

class ErrorConversionsTest : public ::testing::Test {
 protected:
  // Other suites may have swapped in stand-ins; use the real layers here.
  void SetUp() override {
    SetArrowSchemaErrorFactory(&MakeArrowSchemaError);
    SetQueryEngineErrorClassifier(&ClassifySqlError);
  }
};

TEST_F(ErrorConversionsTest, SqlErrorsByKind) {
  struct Case {
    Status sql_error;
    ErrorKind kind;
  };
  const Case cases[] = {
      {sql::InvalidInput("bad filter"), ErrorKind::kInvalidInput},
      {sql::ParseError("unexpected token"), ErrorKind::kInvalidInput},
      {sql::PlanError("unknown function f"), ErrorKind::kInvalidInput},
      {sql::NotImplemented("lateral joins"), ErrorKind::kNotSupported},
      {sql::SchemaError("no column c"), ErrorKind::kSchema},
      {sql::ExecutionError("division failed"), ErrorKind::kExecution},
      {sql::SqlInternalError("broken"), ErrorKind::kIO},
  };
  for (const Case& c : cases) {
    Status converted = FromQueryEngineError(c.sql_error);
    const Error* error = AsQuarnError(converted);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind(), c.kind) << c.sql_error.ToString();
    if (c.kind == ErrorKind::kSchema || c.kind == ErrorKind::kExecution) {
      EXPECT_EQ(error->text(), c.sql_error.ToString());
    }
  }
}

TEST_F(ErrorConversionsTest, ArrowErrorsInBothDirections) {
  Status cast = arrow::CastError("Can't cast value 300 to type Int8");
  for (const Status& converted : {FromArrowError(cast), FromQueryEngineError(cast)}) {
    const Error* error = AsQuarnError(converted);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind(), ErrorKind::kArrow);
    EXPECT_EQ(error->text(), cast.ToString());
  }
  // A Schema error goes into the columnar layer as its schema error, message only.
  Status into = IntoArrowError(Error::Schema("Field x not found"));
  EXPECT_TRUE(into.Is(arrow::ArrowCode::kSchema));
  EXPECT_NE(into.ToString().find("Field x not found"), std::string::npos);
  // Other engine errors travel through either layer unchanged.
  Status internal = Error::Internal("oops");
  EXPECT_EQ(FromArrowError(IntoArrowError(internal)).shared_error(), internal.shared_error());
  EXPECT_EQ(FromQueryEngineError(IntoQueryEngineError(internal)).shared_error(),
            internal.shared_error());
}

}  // namespace
}  // namespace vantri::quarn
