// Index creation through the table handle: a full-text index is built over
// the table's rows, committed as a new version, listed, kept across reopening,
// and a second index of the same name is refused unless replacing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/api/connection.h"
#include "engine/api/native_table.h"
#include "engine/core/error.h"
#include "tests/api/api_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn::api {
namespace {

using testing::MemoryRows;
using testing::MemorySchema;

IndexRequest FtsRequest(bool replace) {
  IndexRequest request;
  request.columns = {"kind"};
  request.kind = IndexKind::kFts;
  request.replace = replace;
  return request;
}

std::vector<std::string> Names(const std::vector<IndexDescription>& indices) {
  std::vector<std::string> names;
  for (const IndexDescription& index : indices) names.push_back(index.name);
  return names;
}

TEST(TableCreateIndexTest, FullTextIndexIsCreatedListedKeptAndNotDuplicated) {
  vantri::testing::TempDir dir;
  {
    ASSERT_OK_AND_ASSIGN(Connection db, Connect(dir.path()));
    ASSERT_OK_AND_ASSIGN(Table table, db.CreateEmptyTable("memories", MemorySchema()));
    ASSERT_OK(table.Add(MemorySchema(), {MemoryRows(0, 5)}).status());
    ASSERT_OK_AND_ASSIGN(uint64_t before, table.Version());

    ASSERT_OK(table.CreateIndex(FtsRequest(/*replace=*/false)));
    ASSERT_OK_AND_ASSIGN(uint64_t after, table.Version());
    EXPECT_EQ(after, before + 1);
    ASSERT_OK_AND_ASSIGN(std::vector<IndexDescription> indices, table.ListIndices());
    ASSERT_EQ(Names(indices), std::vector<std::string>{"kind_idx"});
    EXPECT_EQ(indices[0].index_type, TableIndexType::kFts);
    EXPECT_EQ(indices[0].columns, std::vector<std::string>{"kind"});
  }

  ASSERT_OK_AND_ASSIGN(Connection db, Connect(dir.path()));
  ASSERT_OK_AND_ASSIGN(Table table, db.OpenTable("memories"));
  ASSERT_OK_AND_ASSIGN(std::vector<IndexDescription> reopened, table.ListIndices());
  EXPECT_EQ(Names(reopened), std::vector<std::string>{"kind_idx"});
  ASSERT_OK_AND_ASSIGN(uint64_t version, table.Version());

  Status again = table.CreateIndex(FtsRequest(/*replace=*/false));
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.Is(ApiErrorCode::kQuarn)) << again.ToString();
  const Status* engine = WrappedEngineError(again);
  ASSERT_NE(engine, nullptr);
  ASSERT_NE(AsQuarnError(*engine), nullptr);
  EXPECT_EQ(AsQuarnError(*engine)->kind(), ErrorKind::kIndex);
  EXPECT_NE(again.ToString().find("Index name 'kind_idx already exists, please specify a "
                                  "different name or use replace=True"),
            std::string::npos)
      << again.ToString();
  ASSERT_OK_AND_ASSIGN(uint64_t unchanged, table.Version());
  EXPECT_EQ(unchanged, version);

  // Replacing builds a new version that still lists one index of the name.
  ASSERT_OK(table.CreateIndex(FtsRequest(/*replace=*/true)));
  ASSERT_OK_AND_ASSIGN(std::vector<IndexDescription> replaced, table.ListIndices());
  EXPECT_EQ(Names(replaced), std::vector<std::string>{"kind_idx"});
  ASSERT_OK_AND_ASSIGN(uint64_t replaced_version, table.Version());
  EXPECT_EQ(replaced_version, version + 1);
}

}  // namespace
}  // namespace vantri::quarn::api
