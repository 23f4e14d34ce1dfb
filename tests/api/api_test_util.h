// Helpers of the database API tests: a small `memories`-like schema and
// batches of it, and checks of error kinds and texts.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/api/connection.h"
#include "engine/api/error.h"
#include "lib/arrow/builder.h"
#include "lib/arrow/record_batch.h"

namespace vantri::quarn::api::testing {

// Columns id (utf8, not null), kind (utf8), n (int64).
inline arrow::SchemaPtr MemorySchema() {
  return arrow::MakeSchema({arrow::MakeField("id", arrow::Utf8(), /*nullable=*/false),
                            arrow::MakeField("kind", arrow::Utf8()),
                            arrow::MakeField("n", arrow::Int64())});
}

// Rows "id{first}".."id{first+count-1}", kind "fact" for even n else "note",
// n = the row's number.
inline arrow::RecordBatchPtr MemoryRows(int first, int count) {
  arrow::StringBuilder ids(arrow::Utf8());
  arrow::StringBuilder kinds(arrow::Utf8());
  arrow::NumericBuilder<int64_t> ns(arrow::Int64());
  for (int i = first; i < first + count; ++i) {
    ids.Append("id" + std::to_string(i));
    kinds.Append(i % 2 == 0 ? "fact" : "note");
    ns.Append(i);
  }
  return arrow::RecordBatch::MakeUnchecked(
      MemorySchema(), {ids.Finish().value(), kinds.Finish().value(), ns.Finish().value()}, count);
}

// The error's code and display text.
inline void ExpectApiError(const Status& status, ApiErrorCode code, const std::string& text) {
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.Is(code)) << status.error().Debug();
  EXPECT_EQ(status.ToString(), text);
}

}  // namespace vantri::quarn::api::testing
