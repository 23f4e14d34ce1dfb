#include "engine/table/naming.h"

#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

constexpr auto kV1 = ManifestNamingScheme::kV1;
constexpr auto kV2 = ManifestNamingScheme::kV2;

TEST(ManifestNamingTest, FileNamesAndPaths) {
  struct Case {
    ManifestNamingScheme scheme;
    uint64_t version;
    const char* name;
  } cases[] = {
      {kV1, 7, "7.manifest"},
      {kV2, 7, "18446744073709551608.manifest"},
      {kV2, 1, "18446744073709551614.manifest"},
      {kV2, 0, "18446744073709551615.manifest"},
      {kV2, 9223372036854775807u, "09223372036854775808.manifest"},
      {kV1, 9223372036854775807u, "9223372036854775807.manifest"},
      {kV1, 9223372036854775813u, "d9223372036854775813.manifest"},
      {kV2, 9223372036854775813u, "d9223372036854775813.manifest"},
  };
  const ObjectPath base = ObjectPath::FromLoose("data/t.quarn");
  for (const Case& c : cases) {
    EXPECT_EQ(ManifestFileName(c.scheme, c.version), c.name);
    EXPECT_EQ(ManifestPath(c.scheme, base, c.version).str(),
              std::string("data/t.quarn/_versions/") + c.name);
    if (!IsDetachedVersion(c.version)) {
      EXPECT_EQ(ParseManifestVersion(c.scheme, c.name), c.version) << c.name;
      EXPECT_EQ(DetectNamingScheme(c.name), c.scheme) << c.name;
    }
  }
  EXPECT_EQ(ManifestPath(kV1, ObjectPath(), 3).str(), "_versions/3.manifest");
}

TEST(ManifestNamingTest, ClassifyAndParseOddNames) {
  struct Case {
    const char* name;
    std::optional<ManifestNamingScheme> scheme;
    std::optional<uint64_t> version;  // read under `scheme`
  } cases[] = {
      {"7.manifest", kV1, 7},
      {"+7.manifest", kV1, 7},
      {"-7.manifest", kV1, std::nullopt},
      {"+.manifest", kV1, std::nullopt},
      {".manifest", kV1, std::nullopt},
      {"manifest", kV1, std::nullopt},
      {"07.manifest", kV1, 7},
      {"12.34.manifest", kV1, 12},
      {"_latest.manifest", kV1, std::nullopt},
      {"018446744073709551615.manifest", kV1, 18446744073709551615u},
      {"018446744073709551616.manifest", kV1, std::nullopt},
      {"18446744073709551615.manifest", kV2, 0},
      {"18446744073709551608.manifest", kV2, 7},
      {"99999999999999999999.manifest", kV2, std::nullopt},
      {"d9223372036854775813.manifest", kV2, std::nullopt},
      {"dx", kV2, std::nullopt},
      {"7.manifest.tmp", std::nullopt, std::nullopt},
      {"7.MANIFEST", std::nullopt, std::nullopt},
      {"5-abc.txn", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DetectNamingScheme(c.name), c.scheme) << c.name;
    if (c.scheme) {
      EXPECT_EQ(ParseManifestVersion(*c.scheme, c.name), c.version) << c.name;
    }
  }
}

TEST(ManifestNamingTest, LocationFromListing) {
  ObjectMeta meta;
  meta.location = ObjectPath::FromLoose("t/_versions/5.manifest");
  meta.size = 42;
  meta.e_tag = "tag";
  ASSERT_OK_AND_ASSIGN(ManifestLocation location, ManifestLocationFromListing(meta));
  EXPECT_EQ(location, (ManifestLocation{5, meta.location, 42, kV1, "tag"}));
  EXPECT_EQ(location.DebugString(),
            "ManifestLocation { version: 5, path: \"t/_versions/5.manifest\", size: Some(42), "
            "naming_scheme: V1, e_tag: Some(\"tag\") }");
  for (const char* bad : {"t/_versions/_latest.manifest", "t/_versions/1-x.txn",
                          "t/_versions/d9223372036854775813.manifest"}) {
    meta.location = ObjectPath::FromLoose(bad);
    EXPECT_FALSE(ManifestLocationFromListing(meta).ok()) << bad;
  }
  meta.location = ObjectPath();
  EXPECT_FALSE(ManifestLocationFromListing(meta).ok());
}

}  // namespace
}  // namespace vantri::quarn
