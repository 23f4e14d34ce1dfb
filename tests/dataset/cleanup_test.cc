#include "engine/dataset/dataset.h"
#include "engine/dataset/tags.h"
#include "tests/dataset/dataset_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using dataset_testing::ErrorText;
using dataset_testing::KindOf;
using dataset_testing::MakeFragment;
using dataset_testing::TestTable;
using dataset_testing::VersionSpec;

// Versions 1..3; version v references only its own data file "v{v}.quarn", and
// "shared.quarn" is referenced by every version. "stray.quarn" is referenced
// by none. All files are written before the versions that follow them.
struct CleanupTable {
  CleanupTable() {
    table.PutDataFile("shared.quarn");
    table.PutDataFile("stray.quarn");
    for (uint64_t v = 1; v <= 3; ++v) {
      table.PutDataFile(StrCat("v", v, ".quarn"));
      EXPECT_OK(table
                    .Commit(v, VersionSpec{{MakeFragment(0, "shared.quarn", 1),
                                            MakeFragment(v, StrCat("v", v, ".quarn"), 1)}})
                    .status());
    }
  }
  ObjectPath Data(std::string_view name) const { return table.base().Child("data").Child(name); }
  ObjectPath Manifest(uint64_t v) const {
    return ManifestPath(ManifestNamingScheme::kV2, table.base(), v);
  }
  Dataset Open() const { return Dataset::Open(table.uri()).value(); }

  TestTable table;
};

TEST(CleanupTest, RemovesOldVersionsAndTheirFiles) {
  CleanupTable t;
  Dataset d = t.Open();
  const uint64_t old_bytes = t.table.store()->size(t.Manifest(1)).value() +
                             t.table.store()->size(t.Manifest(2)).value() +
                             t.table.store()->size(t.Data("v1.quarn")).value() +
                             t.table.store()->size(t.Data("v2.quarn")).value();
  ASSERT_OK_AND_ASSIGN(RemovalStats stats, d.CleanupOldVersions(0, false, std::nullopt));
  EXPECT_EQ(stats.old_versions, 2u);
  EXPECT_EQ(stats.bytes_removed, old_bytes);
  EXPECT_FALSE(t.table.Exists(t.Manifest(1)));
  EXPECT_FALSE(t.table.Exists(t.Manifest(2)));
  EXPECT_TRUE(t.table.Exists(t.Manifest(3)));
  EXPECT_FALSE(t.table.Exists(t.Data("v1.quarn")));
  EXPECT_FALSE(t.table.Exists(t.Data("v2.quarn")));
  EXPECT_TRUE(t.table.Exists(t.Data("v3.quarn")));
  EXPECT_TRUE(t.table.Exists(t.Data("shared.quarn")));
  // Referenced by no manifest but younger than 7 days: kept.
  EXPECT_TRUE(t.table.Exists(t.Data("stray.quarn")));
  ASSERT_OK_AND_ASSIGN(uint64_t rows, t.Open().CountAllRows());
  EXPECT_EQ(rows, 2u);

  CleanupPolicy unverified;
  unverified.delete_unverified = true;
  ASSERT_OK_AND_ASSIGN(RemovalStats again, d.CleanupWithPolicy(unverified));
  EXPECT_EQ(again.old_versions, 0u);
  EXPECT_FALSE(t.table.Exists(t.Data("stray.quarn")));
  EXPECT_TRUE(t.table.Exists(t.Data("v3.quarn")));
}

TEST(CleanupTest, KeepsTheHandlesVersionAndLaterOnes) {
  CleanupTable t;
  ASSERT_OK_AND_ASSIGN(Dataset v2, t.Open().CheckoutVersion(2));
  ASSERT_OK_AND_ASSIGN(RemovalStats stats, v2.CleanupOldVersions(0, true, std::nullopt));
  EXPECT_EQ(stats.old_versions, 1u);
  EXPECT_FALSE(t.table.Exists(t.Manifest(1)));
  EXPECT_TRUE(t.table.Exists(t.Manifest(2)));
  EXPECT_TRUE(t.table.Exists(t.Manifest(3)));
  EXPECT_TRUE(t.table.Exists(t.Data("v2.quarn")));
  EXPECT_TRUE(t.table.Exists(t.Data("v3.quarn")));
}

TEST(CleanupTest, BeforeVersionIsStrict) {
  CleanupTable t;
  CleanupPolicy policy;
  policy.before_version = 2;
  ASSERT_OK_AND_ASSIGN(RemovalStats stats, t.Open().CleanupWithPolicy(policy));
  EXPECT_EQ(stats.old_versions, 1u);
  EXPECT_FALSE(t.table.Exists(t.Manifest(1)));
  EXPECT_TRUE(t.table.Exists(t.Manifest(2)));
}

TEST(CleanupTest, TaggedOldVersions) {
  CleanupTable t;
  Dataset d = t.Open();
  ASSERT_OK(d.tags().Create("keep", TagTarget{std::nullopt, 1}));
  ASSERT_OK(d.tags().Create("also", TagTarget{std::nullopt, 1}));
  ASSERT_OK(d.tags().Create("newest", TagTarget{std::nullopt, 3}));

  Result<RemovalStats> refused = d.CleanupOldVersions(0, true, std::nullopt);
  EXPECT_EQ(KindOf(refused.status()), ErrorKind::kCleanup);
  EXPECT_EQ(ErrorText(refused.status()),
            "2 tagged version(s) have been marked for cleanup. Either set "
            "`error_if_tagged_old_versions=false` or delete the following tag(s) to enable "
            "cleanup: {\"also\": 1, \"keep\": 1}");
  EXPECT_NE(refused.status().ToString().find("Cleanup error: "), std::string::npos);
  // Nothing was deleted.
  for (uint64_t v = 1; v <= 3; ++v) EXPECT_TRUE(t.table.Exists(t.Manifest(v)));
  EXPECT_TRUE(t.table.Exists(t.Data("stray.quarn")));

  ASSERT_OK_AND_ASSIGN(RemovalStats stats, d.CleanupOldVersions(0, false, false));
  EXPECT_EQ(stats.old_versions, 1u);
  EXPECT_TRUE(t.table.Exists(t.Manifest(1)));
  EXPECT_TRUE(t.table.Exists(t.Data("v1.quarn")));
  EXPECT_FALSE(t.table.Exists(t.Manifest(2)));
  // The tagged version 1 is now the earliest kept one: nothing modified after
  // it is deleted through the listing, though version 2's manifest goes.
  EXPECT_TRUE(t.table.Exists(t.Data("v2.quarn")));
}

// A tag whose name is written percent-encoded does not break the cleanup's
// reading of the tags.
TEST(CleanupTest, NonAsciiTagProtects) {
  CleanupTable t;
  Dataset d = t.Open();
  ASSERT_OK(d.tags().Create("caf\xC3\xA9", TagTarget{std::nullopt, 2}));
  ASSERT_OK_AND_ASSIGN(RemovalStats stats, d.CleanupOldVersions(0, false, false));
  EXPECT_EQ(stats.old_versions, 1u);
  EXPECT_TRUE(t.table.Exists(t.Manifest(2)));
}

TEST(CleanupTest, BadTagFileStopsBeforeAnything) {
  CleanupTable t;
  ASSERT_OK(t.table.store()
                ->put(t.table.base().Child("_refs").Child("tags").Child("x.json"), "{")
                .status());
  Result<RemovalStats> result = t.Open().CleanupOldVersions(0, true, std::nullopt);
  EXPECT_EQ(KindOf(result.status()), ErrorKind::kArrow);
  EXPECT_TRUE(t.table.Exists(t.Manifest(1)));
}

TEST(CleanupTest, PolicyDefaults) {
  CleanupPolicy policy;
  EXPECT_TRUE(policy.error_if_tagged_old_versions);
  EXPECT_EQ(policy.DebugString(),
            "CleanupPolicy { before_timestamp: None, before_version: None, delete_unverified: "
            "false, error_if_tagged_old_versions: true }");
}

}  // namespace
}  // namespace vantri::quarn
