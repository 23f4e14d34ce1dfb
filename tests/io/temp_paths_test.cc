#include "engine/io/temp_paths.h"

#include <string>

#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

TEST(TempPathsTest, TempDirObjectPathDropsTheLeadingSlash) {
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<const TemporaryDirectory> dir, TemporaryDirectory::Create());
  ASSERT_OK_AND_ASSIGN(ObjectPath path, TempDirObjectPath(*dir));
  ASSERT_EQ(dir->path().front(), '/');
  EXPECT_EQ(path.str(), dir->path().substr(1));
}

TEST(TempPathsTest, BlobFilePaths) {
  struct Case {
    std::string base;
    std::string segment;
    uint32_t blob_id;
    std::string want;
  };
  const Case cases[] = {
      {"data", "f1", 255, "data/f1/000000ff.blob"},
      {"data", "f1", 42, "data/f1/0000002a.blob"},
      {"data", "f1", 4294967295u, "data/f1/ffffffff.blob"},
      {"data", ".", 1, "data/%2E/00000001.blob"},
      {"data", "..", 1, "data/%2E%2E/00000001.blob"},
      {"", "f1", 0, "f1/00000000.blob"},
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(ObjectPath base, ObjectPath::Parse(c.base));
    EXPECT_EQ(BlobFilePath(base, c.segment, c.blob_id).str(), c.want) << c.segment;
  }
}

}  // namespace
}  // namespace vantri::quarn
