// The full-text and n-gram modules take their columns from the shared
// definitions instead of building look-alikes of their own.
#include "engine/index/inverted/flat_search.h"
#include "engine/index/inverted/shared_schemas.h"
#include "engine/index/scalar/shared_columns.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

TEST(SharedColumnsUseTest, ScoreAndNgramPostingsAreTheSharedDefinitions) {
  EXPECT_EQ(ScoreField().get(), SearchScoreField().get());
  EXPECT_TRUE(ScoreField()->Equals(*FtsResultSchema()->field(1)));

  const arrow::SchemaPtr& postings = NgramPostingSchema();
  ASSERT_EQ(postings->num_fields(), 2);
  EXPECT_TRUE(postings->field(0)->Equals(*TokensField()));
  EXPECT_TRUE(postings->field(1)->Equals(*PostingListField()));
  EXPECT_TRUE(postings->metadata().empty());
  // One schema per process: every caller shares the same object.
  EXPECT_EQ(NgramPostingSchema().get(), postings.get());
}

}  // namespace
}  // namespace vantri::quarn
