// Object-store round trips on the local file system and in memory, checked
// against a map of what was written.

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "engine/core/error.h"
#include "engine/io/client.h"
#include "engine/io/object_store.h"
#include "tests/io/io_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using namespace io_testing;  // NOLINT

class StoreRoundTripTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Both stores are opened by location, as tables are: a local directory and
  // a "memory://" URL.
  void SetUp() override {
    std::string location = GetParam() == "local" ? dir_.path() : std::string("memory:///bucket");
    ASSERT_OK_AND_ASSIGN(auto opened,
                         ObjectStoreFromUriAndParams(ObjectStoreRegistry::Default(), location, {}));
    store_ = opened.first;
    root_ = opened.second;
  }
  ObjectPath At(std::string_view rel) {
    return ObjectPath::Parse(StrCat(root_.str(), "/", rel)).value();
  }

  testing::TempDir dir_;
  std::shared_ptr<ObjectStore> store_;
  ObjectPath root_;
};

TEST_P(StoreRoundTripTest, PutGetRangeListDeleteAgainstModel) {
  std::map<std::string, std::string> model;
  const std::vector<std::pair<std::string, std::string>> writes = {
      {"a.txt", "alpha"},          {"d/b.bin", std::string(10000, 'b')},
      {"d/e/c.txt", ""},           {"a.txt", "alpha again, longer"},
      {"z/deep/er/f.dat", "ffff"},
  };
  for (const auto& [rel, content] : writes) {
    ASSERT_OK_AND_ASSIGN(WriteResult written, store_->put(At(rel), content));
    EXPECT_EQ(written.size, content.size());
    model[rel] = content;
  }
  for (const auto& [rel, content] : model) {
    ASSERT_OK_AND_ASSIGN(ByteBuffer all, store_->read_all(At(rel)));
    EXPECT_EQ(all.view(), content) << rel;
    ASSERT_OK_AND_ASSIGN(uint64_t size, store_->size(At(rel)));
    EXPECT_EQ(size, content.size());
    ASSERT_OK_AND_ASSIGN(bool there, store_->exists(At(rel)));
    EXPECT_TRUE(there);
    if (content.size() >= 3) {
      ASSERT_OK_AND_ASSIGN(std::unique_ptr<Reader> reader, store_->open(At(rel)));
      ASSERT_OK_AND_ASSIGN(ByteBuffer mid, reader->GetRange(1, content.size() - 1));
      EXPECT_EQ(mid.view(), content.substr(1, content.size() - 2));
    }
  }
  std::set<std::string> listed;
  auto stream = store_->list(root_);
  while (auto item = stream->Next()) {
    ASSERT_OK(item->status());
    listed.insert((*item)->location.str().substr(root_.str().size() + 1));
  }
  std::set<std::string> expected;
  for (const auto& entry : model) expected.insert(entry.first);
  EXPECT_EQ(listed, expected);

  ASSERT_OK_AND_ASSIGN(std::vector<std::string> names, store_->read_dir(root_.str()));
  EXPECT_EQ(names, (std::vector<std::string>{"d", "z", "a.txt"}));

  ASSERT_OK(store_->delete_object(At("a.txt")));
  ASSERT_OK_AND_ASSIGN(bool gone, store_->exists(At("a.txt")));
  EXPECT_FALSE(gone);
  Result<uint64_t> missing_size = store_->size(At("a.txt"));
  EXPECT_TRUE(IsKind(missing_size.status(), ErrorKind::kIO));
}

TEST_P(StoreRoundTripTest, CopyAndRenameIfNotExists) {
  ASSERT_OK(store_->put(At("src"), "one").status());
  ASSERT_OK(store_->put(At("taken"), "two").status());
  ASSERT_OK(store_->copy(At("src"), At("nested/dir/copy")));
  ASSERT_OK_AND_ASSIGN(ByteBuffer copied, store_->read_all(At("nested/dir/copy")));
  EXPECT_EQ(copied.view(), "one");

  Status refused = store_->inner->RenameIfNotExists(At("src"), At("taken"));
  EXPECT_TRUE(refused.Is(StoreErrorCode::kAlreadyExists)) << refused.ToString();
  ASSERT_OK_AND_ASSIGN(ByteBuffer kept, store_->read_all(At("taken")));
  EXPECT_EQ(kept.view(), "two");

  ASSERT_OK(store_->inner->RenameIfNotExists(At("src"), At("moved")));
  ASSERT_OK_AND_ASSIGN(ByteBuffer moved, store_->read_all(At("moved")));
  EXPECT_EQ(moved.view(), "one");
  ASSERT_OK_AND_ASSIGN(bool src_there, store_->exists(At("src")));
  EXPECT_FALSE(src_there);

  Status copy_refused = store_->inner->CopyIfNotExists(At("moved"), At("taken"));
  EXPECT_TRUE(copy_refused.Is(StoreErrorCode::kAlreadyExists));
  ASSERT_OK(store_->inner->CopyIfNotExists(At("moved"), At("fresh")));
}

// Put modes: create-only has exactly one winner among racing creators and
// leaves nothing beside the object; update needs the current entity tag (the
// local file system has no atomic compare-and-swap and refuses it).
TEST_P(StoreRoundTripTest, PutModes) {
  ObjectClient& client = *store_->inner;
  PutOptions create;
  create.mode = PutMode::kCreate;
  for (int round = 0; round < 10; ++round) {
    ObjectPath target = At(StrCat("race/", round));
    std::atomic<int> wins{0}, taken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        Result<PutResult> put = client.PutOpts(target, ByteBuffer::CopyOf(StrCat("w", i)), create);
        if (put.ok()) ++wins;
        if (put.status().Is(StoreErrorCode::kAlreadyExists)) ++taken;
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(taken.load(), 3);
  }
  ASSERT_OK_AND_ASSIGN(std::vector<std::string> names, store_->read_dir(At("race").str()));
  EXPECT_EQ(names.size(), 10u);

  ObjectPath doc = At("doc");
  ASSERT_OK_AND_ASSIGN(PutResult first, client.PutOpts(doc, ByteBuffer::CopyOf("v1"), create));
  ASSERT_OK_AND_ASSIGN(ObjectMeta meta, client.Head(doc));
  EXPECT_EQ(first.e_tag, meta.e_tag);
  PutOptions update;
  update.mode = PutMode::kUpdate;
  update.e_tag = first.e_tag;
  Result<PutResult> updated = client.PutOpts(doc, ByteBuffer::CopyOf("v2"), update);
  if (GetParam() == "local") {
    EXPECT_TRUE(updated.status().Is(StoreErrorCode::kNotImplemented));
    EXPECT_EQ(store_->read_all(doc).value().view(), "v1");
    return;
  }
  ASSERT_OK(updated.status());
  EXPECT_EQ(store_->read_all(doc).value().view(), "v2");
  // The tag of v1 is stale now.
  Result<PutResult> stale = client.PutOpts(doc, ByteBuffer::CopyOf("v3"), update);
  EXPECT_TRUE(stale.status().Is(StoreErrorCode::kPrecondition)) << stale.status().ToString();
  EXPECT_EQ(store_->read_all(doc).value().view(), "v2");
  update.e_tag = updated->e_tag;
  ASSERT_OK(client.PutOpts(doc, ByteBuffer::CopyOf("v3"), update).status());
  Result<PutResult> absent = client.PutOpts(At("nothing"), ByteBuffer::CopyOf("x"), update);
  EXPECT_TRUE(absent.status().Is(StoreErrorCode::kNotFound));
}

TEST_P(StoreRoundTripTest, RemoveDirAll) {
  ASSERT_OK(store_->put(At("t/a"), "1").status());
  ASSERT_OK(store_->put(At("t/sub/b"), "2").status());
  ASSERT_OK(store_->put(At("keep"), "3").status());
  ASSERT_OK(store_->remove_dir_all(At("t").str()));
  ASSERT_OK_AND_ASSIGN(bool a, store_->exists(At("t/a")));
  ASSERT_OK_AND_ASSIGN(bool b, store_->exists(At("t/sub/b")));
  ASSERT_OK_AND_ASSIGN(bool keep, store_->exists(At("keep")));
  EXPECT_FALSE(a);
  EXPECT_FALSE(b);
  EXPECT_TRUE(keep);
  for (const char* root : {"", "/"}) {
    EXPECT_TRUE(IsKind(store_->remove_dir_all(root), ErrorKind::kInvalidInput));
  }
}

TEST_P(StoreRoundTripTest, OpenWithSizePicksReaderByBlockSize) {
  std::string content(store_->block_size + 1, 'x');
  ASSERT_OK(store_->put(At("f"), content).status());
  ASSERT_OK_AND_ASSIGN(auto small, store_->open_with_size(At("f"), store_->block_size));
  EXPECT_EQ(small->io_parallelism(), 1024u);
  ASSERT_OK_AND_ASSIGN(auto large, store_->open_with_size(At("f"), store_->block_size + 1));
  EXPECT_EQ(large->io_parallelism(), GetParam() == "local" ? 8u : 64u);
  ASSERT_OK_AND_ASSIGN(uint64_t known, large->Size());
  EXPECT_EQ(known, content.size());
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreRoundTripTest, ::testing::Values("local", "memory"),
                         [](const auto& info) { return info.param; });

TEST(LocalStoreTest, MissingFilesAndDirectories) {
  testing::TempDir dir;
  auto store = ObjectStore::Local();
  ObjectPath missing = P(dir.Join("nope"));
  Result<std::unique_ptr<Reader>> opened = store->open(missing);
  ASSERT_TRUE(IsKind(opened.status(), ErrorKind::kNotFound)) << opened.status().ToString();
  EXPECT_EQ(AsQuarnError(opened.status())->text(), missing.str());
  EXPECT_TRUE(IsKind(store->remove_dir_all(missing.str()), ErrorKind::kNotFound));
  EXPECT_TRUE(IsKind(store->copy(missing, P(dir.Join("x/y"))), ErrorKind::kNotFound));
  EXPECT_TRUE(IsKind(store->read_dir("a//b").status(), ErrorKind::kIO));
}

TEST(LocalStoreTest, ShortRangeReadReportsBothCounts) {
  testing::TempDir dir;
  auto store = ObjectStore::Local();
  ObjectPath path = P(dir.Join("f"));
  ASSERT_OK(store->put(path, std::string(20, 'q')).status());
  ASSERT_OK_AND_ASSIGN(std::unique_ptr<Reader> reader, store->open(path));
  Result<ByteBuffer> past = reader->GetRange(10, 26);
  ASSERT_FALSE(past.ok());
  EXPECT_NE(past.status().ToString().find("failed to fill whole buffer. Expected 16 bytes, got 10"),
            std::string::npos)
      << past.status().ToString();
  EXPECT_EQ(store->io_tracker->stats().read_iops, 0u);
  ASSERT_OK(reader->GetRange(5, 5).status());
  EXPECT_EQ(store->io_tracker->stats().read_iops, 1u);
}

TEST(LocalStoreTest, RemoveDirAllLeavesSymlinkTargets) {
  testing::TempDir dir;
  auto store = ObjectStore::Local();
  ASSERT_OK(store->put(P(dir.Join("outside/keep")), "k").status());
  ASSERT_OK(store->put(P(dir.Join("tree/file")), "f").status());
  ASSERT_EQ(::symlink(dir.Join("outside").c_str(), dir.Join("tree/link").c_str()), 0);
  ASSERT_OK(store->remove_dir_all(P(dir.Join("tree")).str()));
  ASSERT_OK_AND_ASSIGN(bool kept, store->exists(P(dir.Join("outside/keep"))));
  EXPECT_TRUE(kept);
}

TEST(SmallReaderTest, OneFetchServesEveryRange) {
  auto store = ObjectStore::Memory();
  ASSERT_OK(store->put(P("o"), "hello").status());
  uint64_t reads_before = store->io_tracker->stats().read_iops;
  ASSERT_OK_AND_ASSIGN(auto reader, store->open_with_size(P("o"), 5));
  EXPECT_EQ(reader->DeepSizeOfChildren(), 0u);
  ASSERT_OK_AND_ASSIGN(ByteBuffer all, reader->GetRange(0, 5));
  EXPECT_EQ(all.view(), "hello");
  ASSERT_OK_AND_ASSIGN(ByteBuffer empty, reader->GetRange(0, 0));
  EXPECT_TRUE(empty.empty());
  for (auto [start, end] : std::vector<std::pair<uint64_t, uint64_t>>{{5, 5}, {2, 6}}) {
    Result<ByteBuffer> bad = reader->GetRange(start, end);
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.status().ToString().find(
                  StrFormat("Invalid range {}..{} for object of size 5 bytes", start, end)),
              std::string::npos);
  }
  EXPECT_EQ(reader->DeepSizeOfChildren(), 5u);
  // Bare in-memory handles count nothing; the one fetch went to the client.
  EXPECT_EQ(store->io_tracker->stats().read_iops, reads_before);
}

TEST(SmallReaderTest, FailedFetchIsNotRetried) {
  auto store = ObjectStore::Memory();
  ASSERT_OK_AND_ASSIGN(auto reader, store->open_with_size(P("missing"), 3));
  EXPECT_FALSE(reader->GetAll().ok());
  ASSERT_OK(store->put(P("missing"), "abc").status());
  Result<ByteBuffer> again = reader->GetAll();
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.status().ToString().find("Generic N/A error"), std::string::npos);
}

TEST(LocalStoreTest, MultipartUploadStagesPartsUntilComplete) {
  testing::TempDir dir;
  auto client = MakeLocalFileSystemClient();
  ObjectPath target = P(dir.Join("sub/obj"));
  ASSERT_OK_AND_ASSIGN(auto upload, client->PutMultipart(target));
  ASSERT_OK(upload->PutPart(1, ByteBuffer::CopyOf("world")));
  ASSERT_OK(upload->PutPart(0, ByteBuffer::CopyOf("hello ")));
  EXPECT_FALSE(client->Head(target).ok());
  ASSERT_OK_AND_ASSIGN(ListResult staged, client->ListWithDelimiter(P(dir.Join("sub"))));
  EXPECT_TRUE(staged.objects.empty());  // staging files are not objects
  ASSERT_OK(upload->Complete().status());
  ASSERT_OK_AND_ASSIGN(GetResult got, client->Get(target));
  EXPECT_EQ(got.bytes.view(), "hello world");
  upload.reset();
  ASSERT_OK_AND_ASSIGN(auto aborted, client->PutMultipart(P(dir.Join("sub/never"))));
  ASSERT_OK(aborted->PutPart(0, ByteBuffer::CopyOf("x")));
  ASSERT_OK(aborted->Abort());
  // Nothing is left behind in the directory but the completed object.
  int entries = 0;
  DIR* handle = ::opendir(dir.Join("sub").c_str());
  while (struct dirent* e = ::readdir(handle)) entries += e->d_name[0] != '.';
  ::closedir(handle);
  EXPECT_EQ(entries, 1);
}

TEST(LocalStoreTest, RenameIfNotExistsHasOneWinner) {
  testing::TempDir dir;
  auto client = MakeLocalFileSystemClient();
  constexpr int kRacers = 8;
  for (int i = 0; i < kRacers; ++i) {
    ASSERT_OK(client->Put(P(dir.Join(StrCat("src", i))), ByteBuffer::CopyOf(StrCat(i))).status());
  }
  std::atomic<int> winners{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacers; ++i) {
    threads.emplace_back([&, i] {
      Status s = client->RenameIfNotExists(P(dir.Join(StrCat("src", i))), P(dir.Join("target")));
      if (s.ok()) winners++;
      if (s.Is(StoreErrorCode::kAlreadyExists)) refused++;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(refused.load(), kRacers - 1);
}

TEST(ByteBufferTest, LargeBlocksAreRecycled) {
  MutableBytes first = MutableBytes::Allocate(3 << 20);
  const uint8_t* address = first.data();
  { ByteBuffer frozen = std::move(first).Freeze(); }
  MutableBytes second = MutableBytes::Allocate((3 << 20) - 5);
  EXPECT_EQ(second.data(), address);
  ByteBuffer small = ByteBuffer::CopyOf("abcdef");
  EXPECT_EQ(small.Slice(2, 3).view(), "cde");
  EXPECT_TRUE(small.Slice(2, 3).SharesMemoryWith(small));
}

TEST(IoTrackingTest, CountsRequestsAndBytes) {
  auto tracker = std::make_shared<IOTracker>();
  auto client = MakeIoTrackingStore(MakeInMemoryClient(), tracker);
  ASSERT_OK(client->Put(P("x"), ByteBuffer::CopyOf("0123456789")).status());
  EXPECT_FALSE(client->Get(P("nope")).ok());
  ASSERT_OK(client->GetRanges(P("x"), {{0, 10}, {2, 7}}).status());
  ASSERT_OK(client->Head(P("x")).status());
  ASSERT_OK(client->Delete(P("x")));
  ASSERT_OK_AND_ASSIGN(auto upload, client->PutMultipart(P("m")));
  ASSERT_OK(upload->PutPart(0, ByteBuffer::CopyOf("12345")));
  ASSERT_OK(upload->PutPart(1, ByteBuffer::CopyOf("12345")));
  ASSERT_OK(upload->PutPart(2, ByteBuffer::CopyOf("12")));
  ASSERT_OK(upload->Complete().status());
  IoStats stats = tracker->stats();
  EXPECT_EQ(stats, (IoStats{2, 15, 5, 22})) << stats.ToString();
}

}  // namespace
}  // namespace vantri::quarn
