#include "lib/base/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/strings.h"
#include "tests/testing/testing.h"

namespace vantri {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(FileUtilTest, PositionedReadAndWrite) {
  testing::TempDir dir;
  std::string path = dir.Join("f");
  ASSERT_OK_AND_ASSIGN(UniqueFd fd, OpenFile(path, O_RDWR | O_CREAT | O_TRUNC));
  ASSERT_OK(WriteAll(fd.get(), "hello "));
  ASSERT_OK(WriteAll(fd.get(), "world"));
  ASSERT_OK(WriteAllAt(fd.get(), 0, "J"));
  ASSERT_OK(Fsync(fd.get()));

  char buf[16] = {};
  ASSERT_OK_AND_ASSIGN(size_t n, ReadAt(fd.get(), 6, buf, sizeof(buf)));
  EXPECT_EQ(std::string(buf, n), "world");  // short only at the end
  ASSERT_OK(ReadExactlyAt(fd.get(), 0, buf, 5));
  EXPECT_EQ(std::string(buf, 5), "Jello");
  EXPECT_TRUE(ReadExactlyAt(fd.get(), 8, buf, 5).Is(BaseCode::kOutOfRange));
  ASSERT_OK(fd.Close());
  EXPECT_OK(fd.Close());  // closing twice is harmless

  ASSERT_OK_AND_ASSIGN(std::string all, ReadFile(path));
  EXPECT_EQ(all, "Jello world");
  EXPECT_TRUE(ReadFile(dir.Join("missing")).status().Is(BaseCode::kNotFound));
  EXPECT_TRUE(WriteAll(-1, "x").Is(BaseCode::kIo));
}

TEST(FileUtilTest, RenameNoReplaceRaceHasOneWinner) {
  testing::TempDir dir;
  for (int round = 0; round < 50; ++round) {
    std::string target = dir.Join(StrCat("target-", round));
    std::string sources[2] = {dir.Join(StrCat("a-", round)), dir.Join(StrCat("b-", round))};
    for (int i = 0; i < 2; ++i) {
      ASSERT_OK_AND_ASSIGN(UniqueFd fd, OpenFile(sources[i], O_WRONLY | O_CREAT | O_EXCL));
      ASSERT_OK(WriteAll(fd.get(), StrCat("writer ", i)));
    }
    std::atomic<int> ready{0};
    Status results[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < 2) {
        }
        results[i] = RenameNoReplace(sources[i], target);
      });
    }
    for (auto& t : threads) t.join();
    int winners = results[0].ok() + results[1].ok();
    ASSERT_EQ(winners, 1) << results[0].ToString() << " / " << results[1].ToString();
    int loser = results[0].ok() ? 1 : 0;
    EXPECT_TRUE(results[loser].Is(BaseCode::kAlreadyExists)) << results[loser].ToString();
    ASSERT_OK_AND_ASSIGN(std::string content, ReadFile(target));
    EXPECT_EQ(content, StrCat("writer ", 1 - loser));  // the winner's bytes, untouched
    EXPECT_TRUE(Exists(sources[loser]));
  }
}

TEST(FileUtilTest, WriteFileIfAbsentCreatesWholeFileOnce) {
  testing::TempDir dir;
  std::string path = dir.Join("manifest");
  ASSERT_OK(WriteFileIfAbsent(path, "first"));
  EXPECT_TRUE(WriteFileIfAbsent(path, "second").Is(BaseCode::kAlreadyExists));
  ASSERT_OK_AND_ASSIGN(std::string content, ReadFile(path));
  EXPECT_EQ(content, "first");
  // No temporary file is left behind by either call.
  ASSERT_OK(RemoveRecursive(path));
  EXPECT_EQ(::rmdir(dir.path().c_str()), 0) << "directory not empty";
  ASSERT_OK(CreateDirs(dir.path()));
  EXPECT_TRUE(WriteFileIfAbsent(dir.Join("no/such/dir/f"), "x").Is(BaseCode::kNotFound));
}

TEST(FileUtilTest, CreateDirsAndRemoveRecursiveDoNotFollowSymlinks) {
  testing::TempDir dir;
  // Outside the tree: must survive removal of a tree that links to it.
  std::string outside = dir.Join("outside");
  ASSERT_OK(CreateDirs(outside));
  ASSERT_OK(WriteFileIfAbsent(outside + "/keep", "precious"));

  std::string tree = dir.Join("tree");
  ASSERT_OK(CreateDirs(tree + "/a/b/c"));
  ASSERT_OK(CreateDirs(tree + "/a/b/c"));  // existing is fine
  ASSERT_OK(WriteFileIfAbsent(tree + "/a/b/c/f", "x"));
  ASSERT_OK(WriteFileIfAbsent(tree + "/a/g", "y"));
  ASSERT_EQ(::symlink(outside.c_str(), (tree + "/a/link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), dir.Join("toplink").c_str()), 0);

  EXPECT_TRUE(CreateDirs(tree + "/a/g/sub").Is(BaseCode::kIo));  // a file is in the way

  ASSERT_OK(RemoveRecursive(tree));
  EXPECT_FALSE(Exists(tree));
  // A symlink given directly, even with a trailing slash, is removed itself.
  ASSERT_OK(RemoveRecursive(dir.Join("toplink/")));
  EXPECT_FALSE(Exists(dir.Join("toplink")));
  ASSERT_OK_AND_ASSIGN(std::string kept, ReadFile(outside + "/keep"));
  EXPECT_EQ(kept, "precious");

  EXPECT_OK(RemoveRecursive(dir.Join("never-existed")));
  EXPECT_TRUE(RemoveRecursive("").Is(BaseCode::kInvalidArgument));
}

}  // namespace
}  // namespace vantri
