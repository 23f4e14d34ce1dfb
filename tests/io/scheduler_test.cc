// The I/O scheduler against a store that counts and can hold its reads.

#include "engine/io/scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/core/error.h"
#include "engine/io/object_store.h"
#include "tests/io/io_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using namespace io_testing;  // NOLINT

// Wraps the in-memory store: records every ranged read, can hold reads until
// released, and can fail reads that start at a given offset.
class CountingClient final : public ObjectClient {
 public:
  std::string DisplayName() const override { return "Counting"; }
  Result<PutResult> PutOpts(const ObjectPath& l, ByteBuffer p, const PutOptions& o) override {
    return inner->PutOpts(l, p, o);
  }
  Result<std::unique_ptr<MultipartUpload>> PutMultipart(const ObjectPath& l) override {
    return inner->PutMultipart(l);
  }
  Result<GetResult> Get(const ObjectPath& l) override { return inner->Get(l); }
  Result<ByteBuffer> GetRange(const ObjectPath& l, uint64_t s, uint64_t e) override {
    {
      std::unique_lock<std::mutex> lock(mu);
      ranges.push_back({s, e});
      cv.notify_all();
      cv.wait(lock, [&] { return !hold; });
      if (fail_at.has_value() && *fail_at == s) {
        return GenericStoreError("Counting", Status::Make(BaseCode::kIo, "injected"));
      }
    }
    return inner->GetRange(l, s, e);
  }
  Result<ObjectMeta> Head(const ObjectPath& l) override {
    heads++;
    return inner->Head(l);
  }
  Status Delete(const ObjectPath& l) override { return inner->Delete(l); }
  std::unique_ptr<Stream<ObjectMeta>> List(const std::optional<ObjectPath>& p) override {
    return inner->List(p);
  }
  Result<ListResult> ListWithDelimiter(const std::optional<ObjectPath>& p) override {
    return inner->ListWithDelimiter(p);
  }
  Status Copy(const ObjectPath& a, const ObjectPath& b) override { return inner->Copy(a, b); }
  Status Rename(const ObjectPath& a, const ObjectPath& b) override { return inner->Rename(a, b); }
  Status CopyIfNotExists(const ObjectPath& a, const ObjectPath& b) override {
    return inner->CopyIfNotExists(a, b);
  }
  Status RenameIfNotExists(const ObjectPath& a, const ObjectPath& b) override {
    return inner->RenameIfNotExists(a, b);
  }

  void Hold() {
    std::lock_guard<std::mutex> lock(mu);
    hold = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu);
      hold = false;
    }
    cv.notify_all();
  }
  // Waits until `n` reads have been asked for.
  void AwaitReads(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return ranges.size() >= n; });
  }
  std::vector<ByteRange> Ranges() {
    std::lock_guard<std::mutex> lock(mu);
    return ranges;
  }

  std::shared_ptr<ObjectClient> inner = MakeInMemoryClient();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ByteRange> ranges;
  bool hold = false;
  std::optional<uint64_t> fail_at;
  std::atomic<int> heads{0};
};

struct Fixture {
  Fixture(uint64_t block_size, uint64_t max_iop, uint64_t parallelism, uint64_t budget,
          size_t file_size = 1000) {
    store = ObjectStore::Memory();
    store->inner = client;
    store->block_size = block_size;
    store->max_iop_size = max_iop;
    store->io_parallelism_default = parallelism;
    content = Pattern(file_size);
    EXPECT_OK(client->Put(P("file"), ByteBuffer::CopyOf(content)).status());
    scheduler = ScanScheduler::New(store, budget).value();
    file = ScanScheduler::OpenFile(scheduler, P("file"), &size).value();
  }
  std::string Slice(ByteRange r) const { return content.substr(r.start, r.size()); }

  std::shared_ptr<CountingClient> client = std::make_shared<CountingClient>();
  std::shared_ptr<ObjectStore> store;
  std::string content;
  std::shared_ptr<ScanScheduler> scheduler;
  CachedFileSize size{0};
  FileScheduler file;
};

TEST(FileSchedulerTest, PiecePlans) {
  using R = std::vector<ByteRange>;
  EXPECT_EQ(FileScheduler::PlanPieces({{0, 10}, {20, 30}}, 16, 30), (R{{0, 30}}));
  EXPECT_EQ(FileScheduler::PlanPieces({{0, 10}, {27, 40}}, 16, 30), (R{{0, 10}, {27, 40}}));
  EXPECT_EQ(FileScheduler::PlanPieces({{0, 10}, {26, 40}}, 16, 30), (R{{0, 20}, {20, 40}}));
  EXPECT_EQ(FileScheduler::PlanPieces({{0, 100}}, 0, 30),
            (R{{0, 25}, {25, 50}, {50, 75}, {75, 100}}));
  EXPECT_EQ(FileScheduler::PlanPieces({{0, 101}}, 0, 30),
            (R{{0, 25}, {25, 50}, {50, 75}, {75, 101}}));
  EXPECT_EQ(FileScheduler::PlanPieces({{90, 210}}, 0, 100), (R{{90, 150}, {150, 210}}));
}

TEST(FileSchedulerTest, MergedAndSplitReadsComeBackAsRequested) {
  struct Case {
    uint64_t block, max_iop;
    std::vector<ByteRange> ranges;
    std::vector<ByteRange> reads;
  };
  const std::vector<Case> cases = {
      {50, 200, {{0, 100}, {150, 200}}, {{0, 200}}},
      {0, 100, {{90, 210}}, {{90, 150}, {150, 210}}},
      {16, 30, {{0, 10}, {20, 30}, {27 + 30, 70}}, {{0, 30}, {57, 70}}},
      {8, 20, {{0, 5}, {5, 5}, {10, 50}, {50, 51}}, {{0, 17}, {17, 34}, {34, 51}}},
  };
  for (const Case& c : cases) {
    Fixture f(c.block, c.max_iop, 4, 1 << 20);
    RequestFuture request = f.file.SubmitRequest(c.ranges, 0);
    ASSERT_OK_AND_ASSIGN(std::vector<ByteBuffer> got, request.Wait());
    ASSERT_EQ(got.size(), c.ranges.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].view(), f.Slice(c.ranges[i]));
    std::vector<ByteRange> reads = f.client->Ranges();
    std::sort(reads.begin(), reads.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
    EXPECT_EQ(reads, c.reads);
    SchedulerStats stats = f.scheduler->stats();
    EXPECT_EQ(stats.requests, 1u);
    EXPECT_EQ(stats.iops, c.reads.size());
  }
}

TEST(FileSchedulerTest, SlicesShareMemoryAndCrossingRangesAreJoined) {
  Fixture f(50, 100, 4, 1 << 20);
  ASSERT_OK_AND_ASSIGN(std::vector<ByteBuffer> merged,
                       f.file.SubmitRequest({{0, 40}, {60, 80}}, 0).Wait());
  EXPECT_TRUE(merged[0].SharesMemoryWith(merged[1]));
  ASSERT_OK_AND_ASSIGN(std::vector<ByteBuffer> crossing,
                       f.file.SubmitRequest({{0, 300}}, 0).Wait());
  EXPECT_EQ(crossing[0].view(), f.Slice({0, 300}));
}

TEST(FileSchedulerTest, EmptyAndBadRequests) {
  Fixture f(16, 100, 4, 1 << 20);
  ASSERT_OK_AND_ASSIGN(std::vector<ByteBuffer> none, f.file.SubmitRequest({}, 0).Wait());
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(f.scheduler->stats().requests, 1u);
  Result<std::vector<ByteBuffer>> unordered = f.file.SubmitRequest({{50, 60}, {0, 10}}, 0).Wait();
  EXPECT_EQ(AsQuarnError(unordered.status())->kind(), ErrorKind::kInvalidInput);
}

TEST(FileSchedulerTest, SizeIsAskedOnceThroughTheCell) {
  Fixture f(16, 100, 4, 1 << 20);
  EXPECT_EQ(f.size.load(), 1000u);
  int heads = f.client->heads.load();
  ASSERT_OK(ScanScheduler::OpenFile(f.scheduler, P("file"), &f.size).status());
  EXPECT_EQ(f.client->heads.load(), heads);
  ASSERT_OK(f.client->Put(P("empty"), ByteBuffer()).status());
  CachedFileSize empty{0};
  ASSERT_OK(ScanScheduler::OpenFile(f.scheduler, P("empty"), &empty).status());
  EXPECT_EQ(empty.load(), 0u);
  EXPECT_EQ(AsQuarnError(ScanScheduler::OpenFile(f.scheduler, P("none"), &empty).status())->kind(),
            ErrorKind::kIO);
}

TEST(ScanSchedulerTest, MostUrgentPieceGoesFirst) {
  Fixture f(0, 1000, 1, 1 << 20);
  f.client->Hold();
  RequestFuture first = f.file.SubmitRequest({{0, 10}}, 50);
  f.client->AwaitReads(1);
  // Queued behind the held read; the single slot frees in priority order.
  RequestFuture low = f.file.SubmitRequest({{100, 110}}, 9);
  RequestFuture high = f.file.SubmitRequest({{200, 210}}, 1);
  FileScheduler other_file =
      ScanScheduler::OpenFileWithPriority(f.scheduler, P("file"), 1, &f.size).value();
  RequestFuture other = other_file.SubmitRequest({{300, 310}}, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  f.client->Release();
  ASSERT_OK(first.Wait().status());
  ASSERT_OK(low.Wait().status());
  ASSERT_OK(high.Wait().status());
  ASSERT_OK(other.Wait().status());
  std::vector<ByteRange> order = f.client->Ranges();
  EXPECT_EQ(order, (std::vector<ByteRange>{{0, 10}, {200, 210}, {100, 110}, {300, 310}}));
}

TEST(ScanSchedulerTest, BudgetHoldsLessUrgentPiecesUntilBytesAreTaken) {
  Fixture f(0, 1000, 4, 100);
  // Nothing in flight: a piece longer than the whole budget still starts.
  RequestFuture big = f.file.SubmitRequest({{0, 150}}, 0);
  f.client->AwaitReads(1);
  RequestFuture urgent = f.file.SubmitRequest({{500, 510}}, 0);
  f.client->AwaitReads(2);
  RequestFuture waiting = f.file.SubmitRequest({{600, 650}}, 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(f.client->Ranges().size(), 2u);
  ASSERT_OK(big.Wait().status());
  ASSERT_OK(urgent.Wait().status());
  ASSERT_OK_AND_ASSIGN(std::vector<ByteBuffer> got, waiting.Wait());
  EXPECT_EQ(got[0].view(), f.Slice({600, 650}));
}

TEST(ScanSchedulerTest, FailedPieceFailsTheRequestAndReturnsTheBudget) {
  Fixture f(0, 50, 4, 100);
  f.client->fail_at = 50;
  Result<std::vector<ByteBuffer>> failed = f.file.SubmitRequest({{0, 100}}, 0).Wait();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(AsQuarnError(failed.status())->kind(), ErrorKind::kWrapped);
  std::vector<ByteRange> reads = f.client->Ranges();
  // The other piece still ran; the failing one was tried again by the reader.
  EXPECT_EQ(std::count(reads.begin(), reads.end(), ByteRange{0, 50}), 1);
  EXPECT_EQ(std::count(reads.begin(), reads.end(), ByteRange{50, 100}),
            1 + static_cast<int>(f.store->download_retry_count));
  f.client->fail_at.reset();
  // The same size again, at a less urgent priority, only starts if the budget came back.
  ASSERT_OK(f.file.SubmitRequest({{0, 100}}, 7).Wait().status());
}

TEST(ScanSchedulerTest, AbandonedRequestsGiveTheirBytesBack) {
  Fixture f(0, 1000, 4, 100);
  { RequestFuture dropped = f.file.SubmitRequest({{0, 100}}, 0); }
  f.client->AwaitReads(1);
  ASSERT_OK(f.file.SubmitRequest({{200, 300}}, 3).Wait().status());
}

TEST(ScanSchedulerTest, ClosingFailsQueuedPieces) {
  auto client = std::make_shared<CountingClient>();
  auto store = ObjectStore::Memory();
  store->inner = client;
  store->io_parallelism_default = 1;
  store->block_size = 0;  // ranged reads, not one whole-object fetch
  ASSERT_OK(client->Put(P("f"), ByteBuffer::CopyOf(Pattern(100))).status());
  std::shared_ptr<ScanScheduler> scheduler = ScanScheduler::New(store, 1 << 20).value();
  CachedFileSize size{0};
  client->Hold();
  RequestFuture started;
  RequestFuture queued;
  {
    FileScheduler file = ScanScheduler::OpenFile(scheduler, P("f"), &size).value();
    started = file.SubmitRequest({{0, 10}}, 0);
    client->AwaitReads(1);
    queued = file.SubmitRequest({{20, 30}}, 0);
  }
  std::thread closer([&] { scheduler.reset(); });
  closer.join();
  Result<std::vector<ByteBuffer>> failed = queued.Wait();
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.status().ToString().find("Scheduler closed before I/O was completed"),
            std::string::npos)
      << failed.status().ToString();
  client->Release();
  ASSERT_OK(started.Wait().status());
}

TEST(ScanSchedulerTest, SettingsThatCouldNeverReadAreRefused) {
  auto store = ObjectStore::Memory();
  store->io_parallelism_default = 0;
  EXPECT_TRUE(IsKind(ScanScheduler::New(store, 1 << 20).status(), ErrorKind::kInvalidInput));
  store->io_parallelism_default = 4;
  store->max_iop_size = 0;
  ASSERT_OK(store->put(P("f"), "abc").status());
  std::shared_ptr<ScanScheduler> scheduler = ScanScheduler::New(store, 1 << 20).value();
  CachedFileSize size{0};
  EXPECT_TRUE(
      IsKind(ScanScheduler::OpenFile(scheduler, P("f"), &size).status(), ErrorKind::kInvalidInput));
}

TEST(ChunkedRequestTest, LongRangesAreCutAndJoined) {
  Fixture f(0, 1 << 20, 4, 1 << 20, 5000);
  ASSERT_OK_AND_ASSIGN(ChunkedRequest request,
                       ChunkedRequest::Submit(f.file, {{0, 1000}, {1000, 3500}}, 0, 1000));
  ASSERT_OK_AND_ASSIGN(std::vector<ByteBuffer> got, request.Wait());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].view(), f.Slice({0, 1000}));
  EXPECT_EQ(got[1].view(), f.Slice({1000, 3500}));
  EXPECT_EQ(AsQuarnError(ChunkedRequest::Submit(f.file, {{0, 1}}, 0, 0).status())->kind(),
            ErrorKind::kInvalidInput);
}

}  // namespace
}  // namespace vantri::quarn
