// Turning location texts into stores and paths, and the cache of live stores.

#include <unistd.h>

#include <climits>

#include "engine/core/error.h"
#include "engine/io/object_store.h"
#include "tests/io/io_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using namespace io_testing;  // NOLINT

std::string Cwd() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof(buf));
}

TEST(UriToUrlTest, LocalPathsBecomeDirectoryFileUrls) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/data/t", "file:///data/t/"},
      {"/a/../b/./c", "file:///b/c/"},
      {"/my t", "file:///my%20t/"},
      {"rel/x", StrCat("file://", Cwd(), "/rel/x/")},
      {"", StrCat("file://", Cwd(), "/")},
      {"C:/data/t", StrCat("file://", Cwd(), "/C:/data/t/")},
      {"file:///C:/data/", "file:///C:/data/"},
      {"memory:///", "memory:///"},
      {"s3://bucket/t", "s3://bucket/t"},
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(Url url, UriToUrl(c.input));
    EXPECT_EQ(url.ToString(), c.expected) << c.input;
  }
  EXPECT_TRUE(IsKind(UriToUrl("/..").status(), ErrorKind::kInvalidInput));
}

TEST(RegistryTest, UnknownAndCloudSchemes) {
  auto registry = ObjectStoreRegistry::Default();
  Result<std::pair<std::shared_ptr<ObjectStore>, ObjectPath>> ftp =
      ObjectStoreFromUriAndParams(registry, "ftp://x/y", {});
  ASSERT_TRUE(IsKind(ftp.status(), ErrorKind::kInvalidInput));
  std::string message = ftp.status().ToString();
  EXPECT_NE(message.find("No object store provider found for scheme: 'ftp'\nValid schemes: "),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("s3+ddb"), std::string::npos);
  EXPECT_TRUE(IsKind(ObjectStoreFromUriAndParams(registry, "ab:c/d", {}).status(),
                     ErrorKind::kInvalidInput));
  // s3 is served (tests/cloud); the other cloud schemes are known and refused.
  for (const char* uri : {"gs://b/t", "az://c/t", "oss://b/t"}) {
    Result<std::pair<std::shared_ptr<ObjectStore>, ObjectPath>> cloud =
        ObjectStoreFromUriAndParams(registry, uri, {});
    EXPECT_TRUE(IsKind(cloud.status(), ErrorKind::kNotSupported))
        << uri << cloud.status().ToString();
  }
  EXPECT_EQ(registry->GetProvider("S3"), nullptr);
  EXPECT_EQ(registry->GetProvider("s3"), registry->GetProvider("s3+ddb"));
  EXPECT_EQ(*registry->CalculateObjectStorePrefix("s3://bucket/a", std::nullopt), "s3$bucket");
  EXPECT_EQ(*registry->CalculateObjectStorePrefix("s3+ddb://bucket/a", std::nullopt),
            "s3+ddb$bucket");
}

TEST(RegistryTest, EqualOpeningsShareOneLiveStore) {
  auto registry = ObjectStoreRegistry::Default();
  testing::TempDir dir;
  ASSERT_OK_AND_ASSIGN(auto first, ObjectStoreFromUriAndParams(registry, dir.Join("t1"), {}));
  ASSERT_OK_AND_ASSIGN(auto second, ObjectStoreFromUriAndParams(registry, dir.Join("t2"), {}));
  EXPECT_EQ(first.first, second.first);
  EXPECT_NE(first.second, second.second);
  EXPECT_EQ(first.second.str(), ObjectPath::Parse(dir.Join("t1")).value().str());
  EXPECT_EQ(registry->cache_hits(), 1u);
  EXPECT_EQ(registry->cache_misses(), 1u);
  EXPECT_EQ(first.first->scheme, "file");
  EXPECT_EQ(first.first->block_size, 4096u);
  EXPECT_EQ(first.first->io_parallelism_default, 8u);
  EXPECT_NE(first.first->inner->DisplayName().find("TracedObjectStore("), std::string::npos);

  ObjectStoreParams other;
  other.block_size = 65536;
  ASSERT_OK_AND_ASSIGN(auto third, ObjectStoreFromUriAndParams(registry, dir.Join("t1"), other));
  EXPECT_NE(third.first, first.first);
  EXPECT_EQ(third.first->block_size, 65536u);

  ObjectStore* old = first.first.get();
  first.first.reset();
  second.first.reset();
  ASSERT_OK_AND_ASSIGN(auto fresh, ObjectStoreFromUriAndParams(registry, dir.Join("t1"), {}));
  EXPECT_EQ(registry->cache_misses(), 3u);
  static_cast<void>(old);
}

TEST(RegistryTest, AccessorsWithEqualOptionsShareAStore) {
  auto registry = ObjectStoreRegistry::Default();
  ObjectStoreParams a;
  a.storage_options_accessor =
      StorageOptionsAccessor::WithInitialOptions({{"download_retry_count", "5"}});
  ObjectStoreParams b;
  b.storage_options_accessor =
      StorageOptionsAccessor::WithInitialOptions({{"download_retry_count", "5"}});
  ASSERT_OK_AND_ASSIGN(auto one, ObjectStoreFromUriAndParams(registry, "memory://bucket/x", a));
  ASSERT_OK_AND_ASSIGN(auto two, ObjectStoreFromUriAndParams(registry, "memory:///bucket/x", b));
  EXPECT_EQ(one.first, two.first);
  EXPECT_EQ(one.second.str(), "bucket/x");
  EXPECT_EQ(two.second.str(), "bucket/x");
  EXPECT_EQ(one.first->download_retry_count, 5u);
  EXPECT_TRUE(one.first->list_is_lexically_ordered);
  EXPECT_EQ(one.first->io_parallelism_default, 64u);
}

TEST(RegistryTest, ReadyStoreIsWrappedButNotCached) {
  auto registry = ObjectStoreRegistry::Default();
  ObjectStoreParams params;
  params.object_store = std::make_pair(MakeInMemoryClient(), std::string("memory:///ready/p"));
  ASSERT_OK_AND_ASSIGN(auto one, ObjectStoreFromUriAndParams(registry, "memory:///other", params));
  ASSERT_OK_AND_ASSIGN(auto two, ObjectStoreFromUriAndParams(registry, "memory:///other", params));
  EXPECT_NE(one.first, two.first);
  EXPECT_EQ(one.second.str(), "ready/p");
  EXPECT_EQ(one.first->block_size, 65536u);
  EXPECT_EQ(one.first->io_parallelism_default, 64u);
  EXPECT_EQ(registry->cache_hits() + registry->cache_misses(), 0u);
}

TEST(RegistryTest, FileProviderPaths) {
  auto registry = ObjectStoreRegistry::Default();
  struct Case {
    std::string uri;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"file:///tmp/a%20b", "tmp/a b"},
      {"file:///data/t.quarn", "data/t.quarn"},
      {"file://server/share/x", "share/x"},
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(ObjectPath p, ExtractPathFromUri(*registry, c.uri));
    EXPECT_EQ(p.str(), c.path) << c.uri;
  }
  Result<ObjectPath> bad = ExtractPathFromUri(*registry, "file:///tmp//x");
  ASSERT_TRUE(IsKind(bad.status(), ErrorKind::kInvalidInput));
  EXPECT_NE(bad.status().ToString().find("Failed to parse path '/tmp//x'"), std::string::npos);
  EXPECT_TRUE(
      IsKind(ExtractPathFromUri(*registry, "ftp://x/y").status(), ErrorKind::kInvalidInput));
  EXPECT_EQ(*registry->CalculateObjectStorePrefix("file-object-store:///C:/x", std::nullopt),
            "file-object-store");
}

TEST(ObjectStoreTest, IoThreadsOverride) {
  auto store = ObjectStore::Memory();
  ::setenv("QUARN_IO_THREADS", "12", 1);
  EXPECT_EQ(*store->io_parallelism(), 12u);
  ::setenv("QUARN_IO_THREADS", "zero", 1);
  EXPECT_FALSE(store->io_parallelism().ok());
  ::unsetenv("QUARN_IO_THREADS");
  EXPECT_EQ(*store->io_parallelism(), 64u);
}

// A client whose listing fails with a transient error a given number of times.
class FlakyListClient final : public ObjectClient {
 public:
  explicit FlakyListClient(int failures) : inner_(MakeInMemoryClient()), failures_(failures) {}
  std::string DisplayName() const override { return "Flaky"; }
  Result<PutResult> PutOpts(const ObjectPath& l, ByteBuffer p, const PutOptions& o) override {
    return inner_->PutOpts(l, p, o);
  }
  Result<std::unique_ptr<MultipartUpload>> PutMultipart(const ObjectPath& l) override {
    return inner_->PutMultipart(l);
  }
  Result<GetResult> Get(const ObjectPath& l) override { return inner_->Get(l); }
  Result<ByteBuffer> GetRange(const ObjectPath& l, uint64_t s, uint64_t e) override {
    return inner_->GetRange(l, s, e);
  }
  Result<ObjectMeta> Head(const ObjectPath& l) override { return inner_->Head(l); }
  Status Delete(const ObjectPath& l) override { return inner_->Delete(l); }
  // Yields the first three objects, then fails while failures remain.
  std::unique_ptr<Stream<ObjectMeta>> List(const std::optional<ObjectPath>& prefix) override {
    std::vector<Result<ObjectMeta>> items;
    auto all = inner_->List(prefix);
    while (auto item = all->Next()) {
      if (items.size() == 3 && failures_ > 0) {
        --failures_;
        items.push_back(GenericStoreError("Flaky", Status::Make(BaseCode::kIo, "reset")));
        break;
      }
      items.push_back(std::move(*item));
    }
    return std::make_unique<VectorStream<ObjectMeta>>(std::move(items));
  }
  Result<ListResult> ListWithDelimiter(const std::optional<ObjectPath>& p) override {
    return inner_->ListWithDelimiter(p);
  }
  Status Copy(const ObjectPath& a, const ObjectPath& b) override { return inner_->Copy(a, b); }
  Status Rename(const ObjectPath& a, const ObjectPath& b) override { return inner_->Rename(a, b); }
  Status CopyIfNotExists(const ObjectPath& a, const ObjectPath& b) override {
    return inner_->CopyIfNotExists(a, b);
  }
  Status RenameIfNotExists(const ObjectPath& a, const ObjectPath& b) override {
    return inner_->RenameIfNotExists(a, b);
  }

 private:
  std::shared_ptr<ObjectClient> inner_;
  int failures_;
};

TEST(ObjectStoreTest, ListingResumesAfterTransientFailures) {
  for (int failures : {2, 6}) {
    auto store = ObjectStore::Memory();
    auto flaky = std::make_shared<FlakyListClient>(failures);
    store->inner = flaky;
    for (int i = 0; i < 6; ++i) {
      ASSERT_OK(store->put(ObjectPath::Parse(StrCat("o", i)).value(), "x").status());
    }
    std::vector<std::string> seen;
    int errors = 0;
    auto listing = store->list(std::nullopt);
    while (auto item = listing->Next()) {
      if (!item->ok()) {
        ++errors;
        EXPECT_TRUE(IsKind(item->status(), ErrorKind::kIO));
        continue;
      }
      seen.push_back((*item)->location.str());
    }
    if (failures == 2) {
      EXPECT_EQ(errors, 0);
      EXPECT_EQ(seen, (std::vector<std::string>{"o0", "o1", "o2", "o3", "o4", "o5"}));
    } else {
      EXPECT_EQ(errors, 1);  // the sixth failure reaches the caller
    }
  }
}

}  // namespace
}  // namespace vantri::quarn
