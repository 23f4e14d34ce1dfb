#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/compute.h"
#include "engine/core/error.h"
#include "engine/core/row_addr.h"
#include "engine/core/shared_prerequisite.h"
#include "engine/core/temp_dir.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

TEST(SharedPrerequisiteTest, AllWaitersSeeOneOutcome) {
  std::atomic<bool> release{false};
  auto pre = SharedPrerequisite<int>::Start([&]() -> Result<int> {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 42;
  });
  std::vector<std::thread> waiters;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (pre->WaitReady().ok() && pre->ReadyValue() == 42) ok.fetch_add(1);
    });
  }
  release.store(true);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_OK(pre->WaitReady());
  EXPECT_EQ(pre->ReadyValue(), 42);
}

TEST(SharedPrerequisiteTest, FailureKeepsTheDisplayText) {
  auto pre = SharedPrerequisite<RowAddrMask>::Start(
      []() -> Result<RowAddrMask> { return Error::IOMessage("disk gone"); });
  const Status expected_text = Error::IOMessage("x");
  for (int i = 0; i < 2; ++i) {
    Status s = pre->WaitReady();
    EXPECT_TRUE(s.Is(ErrorKind::kPrerequisiteFailed));
    EXPECT_EQ(s.message().rfind("QuarnError(IO): disk gone, ", 0), 0u) << s.message();
  }
}

TEST(SharedPrerequisiteTest, RunsEvenWhenNobodyWaits) {
  std::atomic<bool> ran{false};
  {
    auto pre = SharedPrerequisite<int>::Start([&]() -> Result<int> {
      ran.store(true);
      return 1;
    });
  }
  for (int i = 0; i < 2000 && !ran.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(ran.load());
}

TEST(TemporaryDirectoryTest, CreatesUniqueEmptyDirectoriesAndRemovesThem) {
  vantri::testing::TempDir parent;
  std::string path;
  {
    ASSERT_OK_AND_ASSIGN(auto dir, TemporaryDirectory::CreateIn(parent.path()));
    path = dir->path();
    const std::string name = path.substr(path.rfind('/') + 1);
    ASSERT_EQ(name.size(), 10u);
    EXPECT_EQ(name.substr(0, 4), ".tmp");
    for (char c : name.substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
    ASSERT_TRUE(Exists(path));
    ::mkdir((path + "/sub").c_str(), 0700);
    std::ofstream(path + "/sub/file") << "x";
    auto second_holder = dir;
    dir.reset();
    EXPECT_TRUE(Exists(path + "/sub/file"));
  }
  EXPECT_FALSE(Exists(path));

  ASSERT_OK_AND_ASSIGN(auto a, TemporaryDirectory::Create());
  ASSERT_OK_AND_ASSIGN(auto b, TemporaryDirectory::Create());
  EXPECT_NE(a->path(), b->path());
  EXPECT_EQ(a->path().front(), '/');

  Result<std::shared_ptr<const TemporaryDirectory>> missing =
      TemporaryDirectory::CreateIn(parent.Join("no/such/parent"));
  EXPECT_TRUE(missing.status().Is(ErrorKind::kIO));
}

TEST(ComputePoolTest, RunsJobsAndReturnsTheirResults) {
  Future<int> ok = RunOnComputePool([]() -> Result<int> { return 6 * 7; });
  Future<int> failed = RunOnComputePool([]() -> Result<int> { return Error::Index("no"); });
  Result<int> v = ok.Get();
  ASSERT_OK(v);
  EXPECT_EQ(*v, 42);
  EXPECT_TRUE(failed.Get().status().Is(ErrorKind::kIndex));
  // A job whose future is dropped still runs to its end.
  std::atomic<bool> ran{false};
  {
    Future<void> dropped = RunOnComputePool([&] { ran.store(true); });
  }
  for (int i = 0; i < 2000 && !ran.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(ran.load());
  ASSERT_OK_AND_ASSIGN(ThreadPool * pool, ComputePool());
  EXPECT_EQ(pool->name(), "quarn-cpu");
  EXPECT_EQ(pool->size(), *NumComputeIntensiveCpus());
}

}  // namespace
}  // namespace vantri::quarn
