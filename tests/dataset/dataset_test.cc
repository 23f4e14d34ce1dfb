#include "engine/dataset/dataset.h"

#include "engine/dataset/dataset_builder.h"
#include "engine/dataset/transaction.h"
#include "engine/table/manifest_io.h"
#include "lib/base/log.h"
#include "tests/dataset/dataset_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using dataset_testing::ErrorText;
using dataset_testing::KindOf;
using dataset_testing::MakeFragment;
using dataset_testing::TestTable;
using dataset_testing::VersionSpec;

ReadParams SessionParams(std::shared_ptr<Session> session) {
  ReadParams params;
  params.session = std::move(session);
  return params;
}

ReadParams CacheSizeParams(uint64_t index_bytes, uint64_t metadata_bytes) {
  ReadParams params;
  params.index_cache_size_bytes = index_bytes;
  params.metadata_cache_size_bytes = metadata_bytes;
  return params;
}

pb::Transaction AppendTransaction(uint64_t read_version) {
  pb::Transaction txn;
  txn.read_version = read_version;
  txn.uuid = "3b1c1f4e-0000-4000-8000-000000000001";
  txn.operation = pb::Append{};
  return txn;
}

// Three versions of growing fragment lists: version v has fragments 0..v-1,
// fragment i with 10 * (i + 1) rows.
void CommitThreeVersions(TestTable& table) {
  std::vector<Fragment> fragments;
  for (uint64_t v = 1; v <= 3; ++v) {
    fragments.push_back(MakeFragment(v - 1, StrCat("f", v, ".quarn"), 10 * v));
    ASSERT_OK(
        table.Commit(v, VersionSpec{fragments, std::nullopt, AppendTransaction(v - 1)}).status());
  }
}

TEST(DatasetOpenTest, LatestAndEveryVersion) {
  TestTable table;
  CommitThreeVersions(table);

  ASSERT_OK_AND_ASSIGN(Dataset latest, Dataset::Open(table.uri()));
  EXPECT_EQ(latest.version_number(), 3u);
  EXPECT_EQ(latest.manifest_location().version, 3u);
  EXPECT_EQ(latest.uri(), table.uri());
  EXPECT_EQ(latest.base(), table.base());
  EXPECT_FALSE(latest.branch().has_value());
  EXPECT_EQ(*latest.fragment_bitmap(), Bitmap::Of({0, 1, 2}));
  ASSERT_OK_AND_ASSIGN(uint64_t rows, latest.CountAllRows());
  EXPECT_EQ(rows, 60u);
  ASSERT_OK_AND_ASSIGN(uint64_t newest, latest.LatestVersionNumber());
  EXPECT_EQ(newest, 3u);

  for (uint64_t v = 1; v <= 3; ++v) {
    SCOPED_TRACE(v);
    ASSERT_OK_AND_ASSIGN(Dataset at, DatasetBuilder::FromUri(table.uri()).WithVersion(v).Load());
    EXPECT_EQ(at.version_number(), v);
    EXPECT_EQ(at.fragments().size(), v);
    ASSERT_OK_AND_ASSIGN(Dataset checked, latest.CheckoutVersion(v));
    EXPECT_EQ(checked.version_number(), v);
    EXPECT_EQ(*checked.manifest()->fragments, *at.manifest()->fragments);
    // "main" with a version is the same as the version alone.
    ASSERT_OK_AND_ASSIGN(Dataset main_v,
                         DatasetBuilder::FromUri(table.uri()).WithBranch("main", v).Load());
    EXPECT_EQ(main_v.version_number(), v);
  }
  // The handle a checkout was made on is unchanged.
  EXPECT_EQ(latest.version_number(), 3u);

  ASSERT_OK_AND_ASSIGN(std::vector<VersionInfo> versions, latest.ListVersions());
  ASSERT_EQ(versions.size(), 3u);
  for (uint64_t v = 1; v <= 3; ++v) EXPECT_EQ(versions[v - 1].version, v);
  EXPECT_EQ(versions[2].metadata.at("total_fragments"), "3");
  EXPECT_EQ(versions[2].metadata.at("total_rows"), "60");
}

TEST(DatasetOpenTest, MissingTableAndVersion) {
  TestTable table;
  Result<Dataset> none = Dataset::Open(table.uri());
  EXPECT_EQ(KindOf(none.status()), ErrorKind::kDatasetNotFound) << none.status().ToString();
  EXPECT_NE(none.status().ToString().find(table.base().str()), std::string::npos);

  CommitThreeVersions(table);
  Result<Dataset> nine = DatasetBuilder::FromUri(table.uri()).WithVersion(9).Load();
  EXPECT_EQ(KindOf(nine.status()), ErrorKind::kDatasetNotFound) << nine.status().ToString();
  ASSERT_OK_AND_ASSIGN(Dataset latest, Dataset::Open(table.uri()));
  Result<Dataset> checkout = latest.CheckoutVersion(9);
  EXPECT_EQ(KindOf(checkout.status()), ErrorKind::kDatasetNotFound);
  EXPECT_EQ(latest.version_number(), 3u);
}

TEST(DatasetOpenTest, ManifestOfAnotherVersionIsRefused) {
  TestTable table;
  CommitThreeVersions(table);
  // Version 5's file holds the record of version 6.
  Manifest m = Manifest::Initial({}, std::make_shared<const std::vector<Fragment>>(),
                                 DataStorageFormat::New(QuarnFileVersion::kStable), {});
  m.version = 6;
  ASSERT_OK(WriteManifestObject(*table.store(), m, std::nullopt,
                                ManifestPath(ManifestNamingScheme::kV2, table.base(), 5),
                                std::nullopt)
                .status());
  Result<Dataset> five = DatasetBuilder::FromUri(table.uri()).WithVersion(5).Load();
  EXPECT_EQ(KindOf(five.status()), ErrorKind::kVersionNotFound);
  EXPECT_EQ(ErrorText(five.status()), "version 5 not found");
}

TEST(DatasetOpenTest, ReaderFeatureFlags) {
  for (uint64_t flags : {uint64_t{0}, uint64_t{1}, uint64_t{63}, uint64_t{64}, uint64_t{1} << 20}) {
    SCOPED_TRACE(flags);
    TestTable table;
    ASSERT_OK(table.Commit(1, VersionSpec{{}, std::nullopt, std::nullopt, flags}).status());
    Result<Dataset> opened = Dataset::Open(table.uri());
    if (flags <= 63) {
      EXPECT_OK(opened.status());
      continue;
    }
    EXPECT_EQ(KindOf(opened.status()), ErrorKind::kNotSupported);
    EXPECT_EQ(ErrorText(opened.status()),
              StrCat("This dataset cannot be read by this version of Quarn. Please upgrade Quarn "
                     "to read this dataset.\n Flags: ",
                     flags));
  }
}

// A manifest larger than the store's block starts before the tail read and
// needs the second read; it decodes the same as the table layer reads it.
TEST(DatasetOpenTest, ManifestLargerThanOneBlock) {
  TestTable table;
  std::vector<Fragment> fragments;
  for (uint64_t i = 0; i < 400; ++i) {
    fragments.push_back(MakeFragment(i, StrCat("fragment-file-", i, ".quarn"), i + 1));
  }
  ASSERT_OK_AND_ASSIGN(ManifestLocation location,
                       table.Commit(1, VersionSpec(fragments, std::nullopt, AppendTransaction(0))));
  ASSERT_GT(*location.size, 3 * table.store()->block_size);
  ASSERT_OK_AND_ASSIGN(Manifest expected,
                       ReadManifest(*table.store(), location.path, std::nullopt));
  auto session = dataset_testing::NewSession();
  ASSERT_OK_AND_ASSIGN(Manifest loaded,
                       Dataset::LoadManifest(*table.store(), location, table.uri(), *session));
  EXPECT_EQ(*loaded.fragments, *expected.fragments);
  EXPECT_EQ(loaded.version, 1u);
  // The transaction section precedes the manifest message: not in the tail.
  EXPECT_EQ(session->file_metadata_cache().WithKeyPrefix(table.uri()).Get<Transaction>("txn/1"),
            nullptr);
}

TEST(DatasetOpenTest, LoadSeedsTransactionCache) {
  TestTable table;
  CommitThreeVersions(table);
  ASSERT_OK(table.Commit(4, VersionSpec{}).status());
  auto session = dataset_testing::NewSession();
  ASSERT_OK_AND_ASSIGN(Dataset v3, DatasetBuilder::FromUri(table.uri())
                                       .WithReadParams(SessionParams(session))
                                       .WithVersion(3)
                                       .Load());
  std::shared_ptr<const Transaction> cached =
      session->file_metadata_cache().WithKeyPrefix(table.uri()).Get<Transaction>("txn/3");
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->read_version, 2u);
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<const Transaction> read, v3.ReadTransaction());
  EXPECT_EQ(read, cached);

  // A version without a transaction has none, and caches nothing.
  ASSERT_OK_AND_ASSIGN(Dataset v4, v3.CheckoutVersion(4));
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<const Transaction> none, v4.ReadTransaction());
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(v4.metadata_cache().Get<Transaction>("txn/4"), nullptr);
}

// A transaction section whose offset leaves fewer than 4 bytes, or fewer than
// the stated length, behind it is refused, never read past the file.
TEST(DatasetTransactionTest, ShortSectionIsRefused) {
  struct Case {
    const char* name;
    int64_t from_end;  // the section offset, counted back from the file's end
  };
  for (const Case& c : {Case{"two bytes left", 2}, Case{"zero bytes left", 0},
                        Case{"length past the end", 8}, Case{"one past the end", -1}}) {
    SCOPED_TRACE(c.name);
    TestTable table;
    const ObjectPath path = ManifestPath(ManifestNamingScheme::kV2, table.base(), 1);
    Manifest m = Manifest::Initial({}, std::make_shared<const std::vector<Fragment>>(),
                                   DataStorageFormat::New(QuarnFileVersion::kStable), {});
    m.version = 1;
    // The offset's own size changes the file's size: write until it is stable.
    uint64_t size = 1000;
    for (int round = 0; round < 4; ++round) {
      m.transaction_section = size - c.from_end;
      ASSERT_OK_AND_ASSIGN(
          WrittenObject written,
          WriteManifestObject(*table.store(), m, std::nullopt, path, std::nullopt));
      size = written.size;
    }
    ASSERT_EQ(m.transaction_section, size - c.from_end);
    ManifestLocation location{1, path, size, ManifestNamingScheme::kV2, std::nullopt};
    ASSERT_OK_AND_ASSIGN(Manifest read, ReadManifest(*table.store(), path, size));
    Dataset dataset = Dataset::CheckoutManifest(
        table.store(), table.base(), table.uri(), std::make_shared<const Manifest>(read), location,
        dataset_testing::NewSession(), table.handler(), std::nullopt, std::nullopt);
    Result<std::shared_ptr<const Transaction>> txn = dataset.ReadTransaction();
    EXPECT_EQ(KindOf(txn.status()), ErrorKind::kIO) << txn.status().ToString();
    EXPECT_EQ(ErrorText(txn.status()), "file size is too small");
    EXPECT_EQ(dataset.metadata_cache().Get<Transaction>("txn/1"), nullptr);
  }
}

TEST(DatasetHandleTest, CopiesAndVersionReplacement) {
  TestTable table;
  CommitThreeVersions(table);
  ASSERT_OK_AND_ASSIGN(Dataset v1, DatasetBuilder::FromUri(table.uri()).WithVersion(1).Load());
  Dataset copy = v1;
  EXPECT_EQ(copy.manifest(), v1.manifest());
  EXPECT_EQ(copy.session(), v1.session());
  ASSERT_OK(v1.CheckoutLatest());
  EXPECT_EQ(v1.version_number(), 3u);
  EXPECT_EQ(*v1.fragment_bitmap(), Bitmap::Of({0, 1, 2}));
  EXPECT_EQ(copy.version_number(), 1u);
  EXPECT_EQ(*copy.fragment_bitmap(), Bitmap::Of({0}));
  EXPECT_NE(v1.DebugString().find("version: 3"), std::string::npos);
}

// Checking out what a handle already shows reuses it when the store reports
// entity tags, and reads the manifest again when it does not.
TEST(DatasetHandleTest, CheckoutOfTheSameVersionReusesTheHandle) {
  std::shared_ptr<ObjectClient> client = MakeInMemoryClient();
  const std::string url = "memory:///t";
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<ObjectStore> store,
                       ObjectStore::New(client, *Url::Parse(url), std::nullopt, nullptr, false,
                                        true, 8, 3, std::nullopt));
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<CommitHandler> handler, CommitHandlerForUri(url));
  for (uint64_t v = 1; v <= 2; ++v) {
    Manifest m = Manifest::Initial({}, std::make_shared<const std::vector<Fragment>>(),
                                   DataStorageFormat::New(QuarnFileVersion::kStable), {});
    m.version = v;
    ASSERT_OK(handler
                  ->Commit(m, std::nullopt, ObjectPath::FromLoose("t"), *store,
                           DefaultManifestWriter(), ManifestNamingScheme::kV2, std::nullopt)
                  .status());
  }
  ReadParams params;
  params.store_options = ObjectStoreParams{};
  params.store_options->object_store = std::make_pair(client, url);
  ASSERT_OK_AND_ASSIGN(Dataset d, DatasetBuilder::FromUri(url).WithReadParams(params).Load());
  EXPECT_EQ(d.version_number(), 2u);
  // The in-memory store reports entity tags.
  EXPECT_TRUE(d.manifest_location().e_tag.has_value());
  ASSERT_OK_AND_ASSIGN(Dataset again, d.CheckoutBranchVersion(std::nullopt, std::nullopt));
  EXPECT_EQ(again.version_number(), 2u);
  EXPECT_EQ(again.manifest() == d.manifest(), d.manifest_location().e_tag.has_value());
  ASSERT_OK_AND_ASSIGN(Dataset v1, d.CheckoutVersion(1));
  EXPECT_EQ(v1.version_number(), 1u);

  TestTable local;
  ASSERT_OK(local.Commit(1, VersionSpec{}).status());
  ASSERT_OK_AND_ASSIGN(Dataset on_disk, Dataset::Open(local.uri()));
  ASSERT_OK_AND_ASSIGN(Dataset reread, on_disk.CheckoutVersion(1));
  EXPECT_EQ(reread.manifest() == on_disk.manifest(), on_disk.manifest_location().e_tag.has_value());
}

TEST(DatasetHandleTest, FragmentIdsAndFileDirectories) {
  TestTable table;
  std::vector<Fragment> fragments = {MakeFragment(5, "a.quarn", 1), MakeFragment(0, "b.quarn", 1),
                                     MakeFragment((uint64_t{1} << 32) + 1, "c.quarn", 1)};
  ASSERT_OK(table.Commit(1, VersionSpec{fragments}).status());
  ASSERT_OK_AND_ASSIGN(Dataset d, Dataset::Open(table.uri()));
  EXPECT_EQ(*d.fragment_bitmap(), Bitmap::Of({0, 1, 5}));
  EXPECT_TRUE(d.GetFragment(5).has_value());
  EXPECT_FALSE(d.GetFragment(7).has_value());

  DataFile file = fragments[0].files[0];
  ASSERT_OK_AND_ASSIGN(ObjectPath dir, d.DataFileDir(file));
  EXPECT_EQ(dir, table.base().Child("data"));
  file.base_id = 7;
  Result<ObjectPath> missing = d.DataFileDir(file);
  EXPECT_EQ(KindOf(missing.status()), ErrorKind::kInvalidInput);
  EXPECT_EQ(ErrorText(missing.status()), "base_path id 7 not found for data_file a.quarn");
  EXPECT_EQ(d.blob_version(), BlobVersion::kV1);
  ASSERT_OK_AND_ASSIGN(bool legacy, d.IsLegacyStorage());
  EXPECT_FALSE(legacy);
}

TEST(DatasetVersionTest, SummaryCounters) {
  TestTable table;
  Fragment with_deletions = MakeFragment(0, "a.quarn", 100);
  with_deletions.deletion_file = DeletionFile{1, 2, DeletionFileType::kBitmap, 10, std::nullopt};
  Fragment unknown_deletions = MakeFragment(1, "b.quarn", 50);
  unknown_deletions.deletion_file =
      DeletionFile{1, 3, DeletionFileType::kBitmap, std::nullopt, std::nullopt};
  ASSERT_OK(table.Commit(1, VersionSpec{{with_deletions, unknown_deletions}}).status());
  ASSERT_OK_AND_ASSIGN(Dataset d, Dataset::Open(table.uri()));
  VersionInfo info = d.Version();
  EXPECT_EQ(info.version, 1u);
  const std::map<std::string, std::string> expected = {{"total_data_file_rows", "100"},
                                                       {"total_data_files", "2"},
                                                       {"total_deletion_file_rows", "10"},
                                                       {"total_deletion_files", "2"},
                                                       {"total_files_size", "200"},
                                                       {"total_fragments", "2"},
                                                       {"total_rows", "90"}};
  EXPECT_EQ(info.metadata, expected);
  EXPECT_EQ(UtcTimestamp::FromUnixNanos(0).ToString(), "1970-01-01T00:00:00Z");
}

TEST(VersionRefTest, TextForms) {
  EXPECT_EQ(VersionRef::Number(7).ToString(), "7");
  EXPECT_EQ(VersionRef::Version(std::nullopt, 7).ToString(), "main:7");
  EXPECT_EQ(VersionRef::Version("dev", std::nullopt).ToString(), "dev:latest");
  EXPECT_EQ(VersionRef::Tag("t1").ToString(), "t1");
  EXPECT_EQ(VersionRef::Number(5).DebugString(), "VersionNumber(5)");
  EXPECT_EQ(VersionRef::Version(std::nullopt, 3).DebugString(), "Version(None, Some(3))");
}

TEST(SettingsTest, ParseBoolSetting) {
  for (const char* yes : {"1", "y", "on", "yes", "true", "TRUE", "Yes", "On"}) {
    EXPECT_TRUE(ParseBoolSetting(yes)) << yes;
  }
  for (const char* no : {"", "0", "n", "no", "off", "false", " true", "enabled"}) {
    EXPECT_FALSE(ParseBoolSetting(no)) << no;
  }
}

TEST(DatasetBuilderTest, Options) {
  DatasetBuilder main = DatasetBuilder::FromUri("/t").WithBranch("main", std::nullopt);
  EXPECT_EQ(main.version(), VersionRef::Version(std::nullopt, std::nullopt));
  DatasetBuilder upper = DatasetBuilder::FromUri("/t").WithBranch("Main", 2);
  EXPECT_EQ(upper.version(), VersionRef::Version("Main", 2));

  auto session = dataset_testing::NewSession();
  DatasetBuilder kept = DatasetBuilder::FromUri("/t")
                            .WithReadParams(SessionParams(session))
                            .WithReadParams(CacheSizeParams(1, 2));
  EXPECT_EQ(kept.session(), session);
  EXPECT_EQ(kept.index_cache_size_bytes(), 1u);
  EXPECT_EQ(kept.metadata_cache_size_bytes(), 2u);

  DatasetBuilder merged = DatasetBuilder::FromUri("/t")
                              .WithStorageOptions({{"a", "1"}})
                              .WithStorageOptions({{"a", "2"}, {"b", "3"}});
  const StorageOptionsMap expected = {{"a", "2"}, {"b", "3"}};
  EXPECT_EQ(merged.store_params().storage_options_accessor->initial_options(), expected);
}

TEST(DatasetBuilderTest, OneLoadingEventPerLoad) {
  TestTable table;
  std::vector<std::string> statuses;
  LogSink previous = SetLogSink([&](const LogRecord& record) {
    if (record.target != "quarn::dataset_events") return;
    for (const LogField& field : record.fields) {
      if (field.key == "status") statuses.push_back(field.value);
    }
  });
  SetLogLevel(LogLevel::kInfo);
  EXPECT_FALSE(Dataset::Open(table.uri()).ok());
  ASSERT_OK(table.Commit(1, VersionSpec{}).status());
  EXPECT_OK(Dataset::Open(table.uri()).status());
  SetLogLevel(LogLevel::kOff);
  SetLogSink(previous);
  EXPECT_EQ(statuses, (std::vector<std::string>{"error", "success"}));
}

}  // namespace
}  // namespace vantri::quarn
