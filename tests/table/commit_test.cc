#include "engine/table/commit.h"

#include <atomic>
#include <thread>

#include "engine/core/error.h"
#include "lib/base/file_util.h"
#include "lib/base/log.h"
#include "tests/table/table_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using table_testing::ErrorText;

Manifest VersionManifest(uint64_t version) {
  Manifest m = Manifest::Initial({}, std::make_shared<std::vector<Fragment>>(),
                                 DataStorageFormat::New(QuarnFileVersion::kStable), {});
  m.version = version;
  return m;
}

std::vector<std::string> Names(const ObjectStore& store, const ObjectPath& dir) {
  std::vector<std::string> names;
  auto listing = store.inner->List(dir);
  while (auto item = listing->Next()) {
    if (item->ok()) names.emplace_back((*item)->location.Filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A table directory on the local file system or in memory.
struct Table {
  explicit Table(bool local) {
    if (local) {
      store = ObjectStore::Local();
      base = ObjectPath::Parse(dir.Join("t.quarn")).value();
    } else {
      store = ObjectStore::Memory();
      base = ObjectPath::FromLoose("t.quarn");
    }
    handler = CommitHandlerForUri(local ? dir.Join("t.quarn") : "memory:///t.quarn").value();
  }
  Result<ManifestLocation> Commit(uint64_t version,
                                  ManifestNamingScheme scheme = ManifestNamingScheme::kV2) {
    Manifest m = VersionManifest(version);
    return handler->Commit(m, std::nullopt, base, *store, DefaultManifestWriter(), scheme,
                           std::nullopt);
  }

  vantri::testing::TempDir dir;
  std::shared_ptr<ObjectStore> store;
  ObjectPath base;
  std::shared_ptr<CommitHandler> handler;
};

class CommitHandlerTest : public ::testing::TestWithParam<bool> {};

TEST_P(CommitHandlerTest, CommitThenConflict) {
  Table t(GetParam());
  ASSERT_OK_AND_ASSIGN(ManifestLocation first, t.Commit(1, ManifestNamingScheme::kV1));
  EXPECT_EQ(first.path, ManifestPath(ManifestNamingScheme::kV1, t.base, 1));
  EXPECT_EQ(first.naming_scheme, ManifestNamingScheme::kV1);
  const std::string bytes = t.store->read_all(first.path).value().ToString();
  EXPECT_EQ(first.size, bytes.size());
  ASSERT_OK_AND_ASSIGN(Manifest read, ReadManifest(*t.store, first.path, first.size));
  EXPECT_EQ(read.version, 1u);

  Result<ManifestLocation> again = t.Commit(1, ManifestNamingScheme::kV1);
  EXPECT_TRUE(again.status().Is(CommitErrorCode::kConflict)) << again.status().ToString();
  EXPECT_EQ(t.store->read_all(first.path).value().ToString(), bytes);
  EXPECT_EQ(Names(*t.store, VersionsDir(t.base)), std::vector<std::string>{"1.manifest"});
}

// Two writers of one version: exactly one wins, the other is told so.
TEST_P(CommitHandlerTest, ConcurrentCommitsOfOneVersion) {
  Table t(GetParam());
  for (uint64_t version = 1; version <= 20; ++version) {
    std::atomic<int> wins{0}, conflicts{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] {
        Result<ManifestLocation> r = t.Commit(version);
        if (r.ok()) {
          ++wins;
        } else if (r.status().Is(CommitErrorCode::kConflict)) {
          ++conflicts;
        }
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wins.load(), 1) << version;
    EXPECT_EQ(conflicts.load(), 1) << version;
  }
  EXPECT_EQ(Names(*t.store, VersionsDir(t.base)).size(), 20u);  // no temporary left behind
  ASSERT_OK_AND_ASSIGN(ManifestLocation latest, t.handler->LatestLocation(t.base, *t.store));
  EXPECT_EQ(latest.version, 20u);
}

TEST_P(CommitHandlerTest, FailingWriterLeavesNothingVisible) {
  Table t(GetParam());
  Manifest m = VersionManifest(3);
  ManifestWriteFn failing = [](const ObjectStore&, Manifest&,
                               const std::optional<std::vector<IndexMetadata>>&, const ObjectPath&,
                               const std::optional<pb::Transaction>&) -> Result<WrittenObject> {
    return Error::IOMessage("disk full");
  };
  Result<ManifestLocation> r = t.handler->Commit(m, std::nullopt, t.base, *t.store, failing,
                                                 ManifestNamingScheme::kV2, std::nullopt);
  EXPECT_TRUE(r.status().Is(ErrorKind::kIO));
  EXPECT_EQ(ErrorText(r.status()), "disk full");
  EXPECT_FALSE(t.store->exists(ManifestPath(ManifestNamingScheme::kV2, t.base, 3)).value());
}

TEST_P(CommitHandlerTest, LatestAndListedVersions) {
  for (ManifestNamingScheme scheme : {ManifestNamingScheme::kV1, ManifestNamingScheme::kV2}) {
    Table t(GetParam());
    Result<ManifestLocation> none = t.handler->LatestLocation(t.base, *t.store);
    EXPECT_TRUE(none.status().Is(ErrorKind::kNotFound));
    for (uint64_t v : {1, 10, 2}) ASSERT_OK(t.Commit(v, scheme).status());
    // Stray names: a temporary file and a detached manifest.
    ASSERT_OK(t.store->put(VersionsDir(t.base).Child("3.manifest-tmp"), "x").status());
    ASSERT_OK(
        t.store
            ->put(ManifestPath(ManifestNamingScheme::kV2, t.base, kDetachedVersionMask | 99), "x")
            .status());
    ASSERT_OK_AND_ASSIGN(ManifestLocation latest, t.handler->LatestLocation(t.base, *t.store));
    EXPECT_EQ(latest.version, 10u);
    EXPECT_EQ(latest.naming_scheme, scheme);
    EXPECT_EQ(latest.path, ManifestPath(scheme, t.base, 10));
    ASSERT_OK_AND_ASSIGN(ObjectMeta meta, t.store->inner->Head(latest.path));
    EXPECT_EQ(latest.size, meta.size);
    EXPECT_EQ(latest.e_tag, meta.e_tag);

    std::vector<uint64_t> descending;
    auto stream = t.handler->ManifestLocations(t.base, *t.store, true);
    while (auto item = stream->Next()) descending.push_back(item->value().version);
    EXPECT_EQ(descending, (std::vector<uint64_t>{10, 2, 1}));

    ASSERT_OK_AND_ASSIGN(ManifestLocation v2,
                         t.handler->VersionLocation(t.base, 2, *t.store->inner));
    EXPECT_EQ(v2.naming_scheme, scheme);
    EXPECT_EQ(v2.path, ManifestPath(scheme, t.base, 2));
    EXPECT_EQ(v2.size.has_value(), scheme == ManifestNamingScheme::kV2);
  }
  Table t(GetParam());
  ASSERT_OK_AND_ASSIGN(
      ManifestLocation detached,
      t.handler->VersionLocation(t.base, kDetachedVersionMask | 5, *t.store->inner));
  EXPECT_EQ(detached.path.Filename(), "d9223372036854775813.manifest");
}

TEST_P(CommitHandlerTest, MixedSchemesAreRefused) {
  Table t(GetParam());
  // "18446744073709551612.manifest" lists before "9.manifest".
  ASSERT_OK(t.Commit(9, ManifestNamingScheme::kV1).status());
  ASSERT_OK(t.Commit(3, ManifestNamingScheme::kV2).status());
  Result<ManifestLocation> latest = t.handler->LatestLocation(t.base, *t.store);
  if (t.store->list_is_lexically_ordered) {
    // The ordered shortcut only warns and trusts the first V2 name.
    EXPECT_EQ(latest.ValueOr(ManifestLocation{}).version, 3u);
  } else {
    EXPECT_TRUE(latest.status().Is(ErrorKind::kInternal));
    EXPECT_NE(ErrorText(latest.status()).find("Found multiple manifest naming schemes"),
              std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(LocalAndMemory, CommitHandlerTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Local" : "Memory"; });

// The conditional-put handler is one create-only put of the whole manifest:
// on the memory store and on the local file system ("file-object-store")
// alike, the manifest appears whole at its final path and nowhere else, a
// second writer of the version is told `Conflict`, and the entity tag is the
// one the put reported.
TEST_P(CommitHandlerTest, ConditionalPutOnMemoryAndFileObjectStore) {
  Table t(GetParam());
  t.handler = std::make_shared<ConditionalPutCommitHandler>();
  ASSERT_OK_AND_ASSIGN(ManifestLocation first, t.Commit(1));
  EXPECT_EQ(first.path, ManifestPath(ManifestNamingScheme::kV2, t.base, 1));
  ASSERT_OK_AND_ASSIGN(ObjectMeta meta, t.store->inner->Head(first.path));
  EXPECT_EQ(first.size, meta.size);
  ASSERT_TRUE(first.e_tag.has_value());
  EXPECT_EQ(first.e_tag, meta.e_tag);
  const std::string bytes = t.store->read_all(first.path).value().ToString();
  Result<ManifestLocation> again = t.Commit(1);
  EXPECT_TRUE(again.status().Is(CommitErrorCode::kConflict)) << again.status().ToString();
  EXPECT_EQ(t.store->read_all(first.path).value().ToString(), bytes);

  for (uint64_t version = 2; version <= 11; ++version) {
    std::atomic<int> wins{0}, conflicts{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&] {
        Result<ManifestLocation> r = t.Commit(version);
        if (r.ok()) ++wins;
        if (r.status().Is(CommitErrorCode::kConflict)) ++conflicts;
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wins.load(), 1) << version;
    EXPECT_EQ(conflicts.load(), 2) << version;
  }
  // Nothing but the manifests: no staging object is ever written.
  EXPECT_EQ(Names(*t.store, VersionsDir(t.base)).size(), 11u);
  ASSERT_OK_AND_ASSIGN(Manifest read, ReadManifest(*t.store, first.path, first.size));
  EXPECT_EQ(read.version, 1u);
}

TEST(CommitHandlerForUriTest, ChoiceByScheme) {
  struct Case {
    const char* uri;
    const char* handler;  // nullptr: refused
  } cases[] = {
      {"C:\\tables\\t.quarn", "RenameCommitHandler"},
      {"relative/dir/t.quarn", "RenameCommitHandler"},
      {"/abs/t.quarn", "RenameCommitHandler"},
      {"file:///C:/tables/t.quarn", "RenameCommitHandler"},
      {"file-object-store:///t", "RenameCommitHandler"},
      {"S3://bucket/t", "ConditionalPutCommitHandler"},
      {"gs://b/t", "ConditionalPutCommitHandler"},
      {"az://c/t", "ConditionalPutCommitHandler"},
      {"oss://b/t", "ConditionalPutCommitHandler"},
      {"memory://t", "ConditionalPutCommitHandler"},
      {"hdfs://n/t", "UnsafeCommitHandler"},
      {"abfss://c/t", "UnsafeCommitHandler"},
      {"s3+ddb://bucket/t", nullptr},
  };
  for (const Case& c : cases) {
    Result<std::shared_ptr<CommitHandler>> h = CommitHandlerForUri(c.uri);
    if (c.handler == nullptr) {
      EXPECT_TRUE(h.status().Is(ErrorKind::kInvalidInput)) << c.uri;
      EXPECT_EQ(ErrorText(h.status()),
                "`s3+ddb://` scheme requires `dynamodb` feature to be enabled");
      continue;
    }
    ASSERT_OK(h.status());
    EXPECT_EQ((*h)->DebugString(), c.handler) << c.uri;
    EXPECT_OK((*h)->Forget(c.uri));
  }
}

TEST(UnsafeCommitHandlerTest, WritesInPlaceAndWarnsOnce) {
  std::vector<std::string> warnings;
  SetLogLevel(LogLevel::kWarn);
  LogSink previous = SetLogSink([&](const LogRecord& r) {
    if (r.target == "quarn_table::io::commit") warnings.emplace_back(r.message);
  });
  std::shared_ptr<ObjectStore> store = ObjectStore::Memory();
  const ObjectPath base = ObjectPath::FromLoose("t");
  UnsafeCommitHandler handler;
  for (int i = 0; i < 2; ++i) {
    Manifest m = VersionManifest(4);
    ASSERT_OK_AND_ASSIGN(ManifestLocation l,
                         handler.Commit(m, std::nullopt, base, *store, DefaultManifestWriter(),
                                        ManifestNamingScheme::kV2, std::nullopt));
    EXPECT_EQ(l.path, ManifestPath(ManifestNamingScheme::kV2, base, 4));
  }
  SetLogSink(previous);
  SetLogLevel(LogLevel::kOff);
  EXPECT_EQ(warnings.size(), 1u);
}

}  // namespace
}  // namespace vantri::quarn
