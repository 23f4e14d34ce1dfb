#include "engine/core/cache.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/cache_keys.h"
#include "engine/core/session.h"
#include "lib/base/log.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

// A value whose weight is chosen by the test.
struct Blob {
  uint64_t owned = 0;
  int tag = 0;
  uint64_t DeepSizeOfChildren(DeepSizeContext&) const { return owned; }
};
struct Other {
  int v = 0;
};
constexpr uint64_t kBlobOverhead = 8 + sizeof(Blob);

// Records the log lines a test provokes.
class LogCapture {
 public:
  LogCapture() {
    SetLogLevel(LogLevel::kWarn);
    previous_ = SetLogSink([this](const LogRecord& r) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(std::string(r.target) + ": " + std::string(r.message));
    });
  }
  ~LogCapture() {
    SetLogSink(previous_);
    SetLogLevel(LogLevel::kOff);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  LogSink previous_;
};

TEST(QuarnCacheTest, KeysPrefixesAndTypes) {
  QuarnCache root = QuarnCache::WithCapacity(1 << 20);
  QuarnCache t1 = root.WithKeyPrefix("t1");
  EXPECT_EQ(t1.prefix(), "t1/");
  EXPECT_EQ(t1.WithKeyPrefix("b").prefix(), "t1/b/");
  EXPECT_EQ(root.WithIndexPrefix("U").prefix(), "U/");
  EXPECT_EQ(root.WithIndexPrefix("U", "F").prefix(), "U-f/");

  root.Insert<Other>("txn/7", std::make_shared<const Other>(Other{1}));
  t1.Insert<Other>("txn/7", std::make_shared<const Other>(Other{2}));
  // The full key of the prefixed handle has two slashes at the seam.
  EXPECT_EQ(root.Get<Other>("t1//txn/7")->v, 2);
  EXPECT_EQ(root.Get<Other>("txn/7")->v, 1);
  EXPECT_EQ(root.Get<Other>("t1/txn/7"), nullptr);

  // One key text, two value types: two entries.
  root.Insert<Blob>("txn/7", std::make_shared<const Blob>(Blob{0, 9}));
  EXPECT_EQ(root.Get<Blob>("txn/7")->tag, 9);
  EXPECT_EQ(root.Get<Other>("txn/7")->v, 1);
  EXPECT_EQ(root.Get<int>("txn/7"), nullptr);
  // Replacement under the same key and type.
  root.Insert<Other>("txn/7", std::make_shared<const Other>(Other{3}));
  EXPECT_EQ(root.Get<Other>("txn/7")->v, 3);

  // Counters are shared by every derived handle.
  const uint64_t hits = root.hits(), misses = root.misses();
  t1.Get<Other>("txn/7");
  t1.Get<Other>("nothing");
  root.Downgrade().Get<Other>("txn/7");
  EXPECT_EQ(root.hits(), hits + 2);
  EXPECT_EQ(root.misses(), misses + 1);
  EXPECT_EQ(root.entry_count(), 3u);

  DeletionVectorCacheKey key{3, 10, 42, DeletionFileType::kBitmap};
  EXPECT_EQ(key.KeyText(), "deletion/3/10/42/bin");
  key.file_type = DeletionFileType::kArrowArray;
  EXPECT_EQ(key.KeyText(), "deletion/3/10/42/arrow");
  root.InsertWithKey(key, std::make_shared<const DeletionVector>());
  EXPECT_NE(root.GetWithKey(key), nullptr);
  EXPECT_EQ(ManifestKeyText(7, "e1"), "manifest/7/e1");
  EXPECT_EQ(ManifestKeyText(7, std::nullopt), "manifest/7");
  EXPECT_EQ(IndexListKeyText(12), "12");
  EXPECT_EQ(TransactionKeyText(12), "txn/12");
  EXPECT_EQ(IndexKeyText("U", "F"), "U-f");
}

TEST(QuarnCacheTest, ThirtyTwoThreadsLoadOneKeyOnce) {
  QuarnCache cache = QuarnCache::WithCapacity(1 << 20).WithKeyPrefix("a");
  std::atomic<int> loads{0};
  std::atomic<int> ready{0};
  std::vector<std::shared_ptr<const Blob>> got(32);
  std::vector<std::thread> threads;
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < 32) std::this_thread::yield();
      Result<std::shared_ptr<const Blob>> r =
          cache.GetOrInsert<Blob>("row_id_index/3", [&](std::string_view key) -> Result<Blob> {
            EXPECT_EQ(key, "row_id_index/3");
            loads.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return Blob{0, 7};
          });
      ASSERT_TRUE(r.ok());
      got[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(loads.load(), 1);
  for (const auto& g : got) EXPECT_EQ(g.get(), got[0].get());
  EXPECT_EQ(cache.misses(), 1u);
  EXPECT_EQ(cache.hits(), 31u);
  // Present now: a hit, no loader.
  ASSERT_OK(cache.GetOrInsert<Blob>("row_id_index/3", []() -> Result<Blob> {
    ADD_FAILURE() << "loader ran";
    return Blob{};
  }));
  EXPECT_EQ(cache.hits(), 32u);
  EXPECT_EQ(cache.Get<Blob>("row_id_index/3")->tag, 7);
}

TEST(QuarnCacheTest, FailedLoadsAreNotCached) {
  QuarnCache cache = QuarnCache::WithCapacity(1 << 20);
  std::atomic<bool> waiter_started{false};
  std::atomic<int> loads{0};
  Status loader_error = Error::IOMessage("read failed");
  Result<std::shared_ptr<const Blob>> waiter_result = Status::OK();
  std::thread loader([&] {
    Result<std::shared_ptr<const Blob>> r = cache.GetOrInsert<Blob>("k", [&]() -> Result<Blob> {
      loads.fetch_add(1);
      while (!waiter_started.load()) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return loader_error;
    });
    EXPECT_EQ(r.status().shared_error(), loader_error.shared_error());
  });
  while (loads.load() == 0) std::this_thread::yield();
  std::thread waiter([&] {
    waiter_started.store(true);
    waiter_result = cache.GetOrInsert<Blob>("k", [&]() -> Result<Blob> {
      loads.fetch_add(1);
      return Blob{};
    });
  });
  loader.join();
  waiter.join();
  // The waiter either waited on the failed load, or came after it and loaded.
  if (loads.load() == 1) {
    EXPECT_TRUE(waiter_result.status().Is(ErrorKind::kInternal));
    EXPECT_EQ(AsQuarnError(waiter_result.status())->text(),
              "Failed to retrieve error from cache loader");
    EXPECT_EQ(cache.misses(), 1u);
    EXPECT_EQ(cache.hits(), 0u);
  }
  // The next call loads again, and a success is stored.
  ASSERT_OK(cache.GetOrInsert<Blob>("k", []() -> Result<Blob> { return Blob{0, 5}; }));
  EXPECT_EQ(cache.Get<Blob>("k")->tag, 5);
}

TEST(QuarnCacheTest, WeightBoundEvicts) {
  const uint64_t entry = kBlobOverhead + 1000;
  QuarnCache cache = QuarnCache::WithCapacity(10 * entry);
  for (int i = 0; i < 100; ++i) {
    cache.Insert<Blob>(std::to_string(i), std::make_shared<const Blob>(Blob{1000, i}));
    EXPECT_LE(cache.weighted_size(), 10 * entry);
  }
  EXPECT_EQ(cache.entry_count(), 10u);
  EXPECT_EQ(cache.weighted_size(), 10 * entry);
  // An entry heavier than the bound is still handed to its caller, then dropped.
  ASSERT_OK_AND_ASSIGN(auto big, cache.GetOrInsert<Blob>("big", []() -> Result<Blob> {
    return Blob{1 << 20, 1};
  }));
  EXPECT_EQ(big->tag, 1);
  EXPECT_LE(cache.weighted_size(), 10 * entry);
  // Weights are capped at 2^32 - 1.
  EXPECT_EQ(CacheStore::WeightOf(
                SizedRecord::Of<Blob>(std::make_shared<const Blob>(Blob{5000000000ULL, 0}))),
            4294967295ULL);
  // A store that keeps nothing misses every lookup.
  QuarnCache none = QuarnCache::NoCache();
  none.Insert<Blob>("x", std::make_shared<const Blob>());
  EXPECT_EQ(none.Get<Blob>("x"), nullptr);
  EXPECT_EQ(none.entry_count(), 0u);
}

struct Index {
  virtual ~Index() = default;
  virtual int Id() const = 0;
  virtual uint64_t DeepSizeOfChildren(DeepSizeContext&) const { return 0; }
};
struct FlatIndex final : Index {
  int Id() const override { return 4; }
};

TEST(QuarnCacheTest, WeakHandles) {
  LogCapture log;
  auto session = std::make_shared<Session>(1 << 20, 1 << 20, nullptr);
  WeakQuarnCache weak = session->index_cache().WithIndexPrefix("idx").Downgrade();
  weak.InsertUnsized<Index>("ivf-1", std::make_shared<FlatIndex>());
  weak.Insert<Other>("o", std::make_shared<const Other>(Other{8}));
  const uint64_t hits = weak.hits(), misses = weak.misses();
  ASSERT_NE(weak.GetUnsized<Index>("ivf-1"), nullptr);
  EXPECT_EQ(weak.GetUnsized<Index>("ivf-1")->Id(), 4);
  EXPECT_EQ(weak.GetUnsized<Index>("ivf-2"), nullptr);
  EXPECT_EQ(weak.hits(), hits);
  EXPECT_EQ(weak.misses(), misses);
  EXPECT_EQ(weak.Get<Other>("o")->v, 8);
  EXPECT_EQ(weak.hits(), hits + 1);
  EXPECT_EQ(session->index_cache().GetUnsized<Index>("idx//ivf-1")->Id(), 4);
  EXPECT_EQ(session->IndexCacheText(), "IndexCache(items=2)");
  EXPECT_EQ(session->FileMetadataCacheText(), "QuarnCache(items=0, size_bytes=0)");

  session.reset();
  EXPECT_FALSE(weak.StoreAlive());
  EXPECT_EQ(weak.Get<Other>("o"), nullptr);
  EXPECT_EQ(weak.hits(), hits + 2);
  weak.Insert<Other>("o", std::make_shared<const Other>());
  int runs = 0;
  for (int i = 0; i < 2; ++i) {
    ASSERT_OK_AND_ASSIGN(auto v, weak.GetOrInsert<Other>("p", [&]() -> Result<Other> {
      ++runs;
      return Other{runs};
    }));
    EXPECT_EQ(v->v, runs);
  }
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(weak.misses(), misses);
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "quarn_core::cache: WeakQuarnCache: cache no longer available, unable to insert item");
  EXPECT_EQ(lines[1],
            "quarn_core::cache: WeakQuarnCache: cache no longer available, computing without "
            "caching");
}

TEST(SessionTest, SessionsShareNothing) {
  Session a(Session::kDefaultIndexCacheSize, Session::kDefaultMetadataCacheSize, nullptr);
  Session b(Session::kDefaultIndexCacheSize, Session::kDefaultMetadataCacheSize, nullptr);
  EXPECT_EQ(a.FileMetadataCacheText(), "QuarnCache(items=0, size_bytes=0)");
  a.file_metadata_cache().Insert<Other>("k", std::make_shared<const Other>());
  EXPECT_EQ(b.file_metadata_cache().Get<Other>("k"), nullptr);
  EXPECT_EQ(a.index_cache().Get<Other>("k"), nullptr);
  EXPECT_NE(a.file_metadata_cache().Get<Other>("k"), nullptr);
}

TEST(SessionTest, IndexExtensionsStartEmptyAndAreFoundByExactName) {
  Session session(1 << 20, 1 << 20, nullptr);
  EXPECT_TRUE(session.IndexExtensionNames().empty());
  // The interface is the index layer's; the session only keeps the handles.
  auto owner = std::make_shared<int>(0);
  auto first =
      std::shared_ptr<IndexExtension>(owner, reinterpret_cast<IndexExtension*>(owner.get()));
  auto second = std::shared_ptr<IndexExtension>(owner, reinterpret_cast<IndexExtension*>(&owner));
  session.RegisterIndexExtension("ngram", first);
  session.RegisterIndexExtension("bitmap", first);
  session.RegisterIndexExtension("ngram", second);
  EXPECT_EQ(session.IndexExtensionNames(), (std::vector<std::string>{"bitmap", "ngram"}));
  EXPECT_EQ(session.FindIndexExtension("ngram"), second);
  EXPECT_EQ(session.FindIndexExtension("NGram"), nullptr);
  EXPECT_EQ(session.registry(), nullptr);
}

}  // namespace
}  // namespace vantri::quarn
