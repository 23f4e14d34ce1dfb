#include "engine/table/transaction_rules.h"

#include "tests/table/table_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using table_testing::ErrorText;
using Map = std::map<std::string, std::string>;

TEST(UpdateConfigRulesTest, StylesAndLegacyConversion) {
  pb::UpdateConfig delete_only;
  delete_only.delete_keys = {"k"};
  ASSERT_OK_AND_ASSIGN(pb::UpdateConfig a, NormalizeUpdateConfig(delete_only));
  EXPECT_EQ(a.config_updates, (pb::UpdateMap{{pb::UpdateMapEntry{"k", std::nullopt}}, false}));
  EXPECT_FALSE(a.schema_metadata_updates || a.table_metadata_updates);
  EXPECT_TRUE(a.field_metadata_updates.empty());

  pb::UpdateConfig schema_only;
  schema_only.schema_metadata = {{"s", "v"}};
  schema_only.field_metadata[3] = pb::FieldMetadataUpdate{{{"f", "g"}}};
  ASSERT_OK_AND_ASSIGN(pb::UpdateConfig b, NormalizeUpdateConfig(schema_only));
  EXPECT_FALSE(b.config_updates.has_value());
  EXPECT_EQ(b.schema_metadata_updates, (pb::UpdateMap{{pb::UpdateMapEntry{"s", "v"}}, true}));
  EXPECT_EQ(b.field_metadata_updates.at(3), (pb::UpdateMap{{pb::UpdateMapEntry{"f", "g"}}, true}));

  pb::UpdateConfig empty;
  ASSERT_OK_AND_ASSIGN(pb::UpdateConfig c, NormalizeUpdateConfig(empty));
  EXPECT_EQ(c, empty);

  pb::UpdateConfig mixed;
  mixed.upsert_values = {{"a", "b"}};
  mixed.table_metadata_updates = pb::UpdateMap{};
  pb::UpdateConfig mixed_fields;
  mixed_fields.field_metadata[1] = pb::FieldMetadataUpdate{{{"x", "y"}}};
  mixed_fields.field_metadata_updates[1] = pb::UpdateMap{};
  for (const pb::UpdateConfig& bad : {mixed, mixed_fields}) {
    Result<pb::UpdateConfig> r = NormalizeUpdateConfig(bad);
    EXPECT_EQ(ErrorText(r.status()), "Cannot mix old and new style UpdateConfig fields");
  }
}

TEST(UpdateConfigRulesTest, ApplyUpdateMap) {
  struct Case {
    pb::UpdateMap update;
    Map expected;
  } cases[] = {
      {pb::UpdateMap{}, {{"a", "1"}, {"b", "2"}}},
      {pb::UpdateMap{{}, true}, {}},
      {pb::UpdateMap{{{"a", std::nullopt}, {"c", ""}, {"c", "3"}}, false},
       {{"b", "2"}, {"c", "3"}}},
      {pb::UpdateMap{{{"a", std::nullopt}, {"z", "9"}}, true}, {{"z", "9"}}},
      {pb::UpdateMap{{{"missing", std::nullopt}}, false}, {{"a", "1"}, {"b", "2"}}},
  };
  for (const Case& c : cases) {
    Map target = {{"a", "1"}, {"b", "2"}};
    ApplyUpdateMap(c.update, &target);
    EXPECT_EQ(target, c.expected);
  }
}

TEST(KeyFilterRulesTest, DefaultsModesAndRegions) {
  const pb::BloomFilter bloom = BloomFilterWithDefaults(pb::BloomFilter{});
  EXPECT_EQ(bloom.number_of_items, 8192u);
  EXPECT_DOUBLE_EQ(bloom.probability, 0.00057);
  EXPECT_TRUE(ExactKeyHashes(pb::KeyExistenceFilter{}).empty());
  EXPECT_EQ(ExactKeyHashes(pb::KeyExistenceFilter{{}, pb::ExactKeySetFilter{{5, 5, 6}}}).size(),
            2u);
  EXPECT_EQ(UpdateModeFromStored(1), UpdateMode::kRewriteColumns);
  EXPECT_EQ(UpdateModeFromStored(2), UpdateMode::kRewriteRows);
  EXPECT_EQ(UpdateModeFromStored(-1), UpdateMode::kRewriteRows);
  EXPECT_EQ(ErrorText(MergedGenerationRegion(pb::MergedGeneration{}).status()),
            "Missing region_id in MergedGeneration");
  EXPECT_EQ(ErrorText(MergedGenerationRegion(pb::MergedGeneration{pb::Uuid{"abc"}, 1}).status()),
            "Protobuf UUID is malformed");
  EXPECT_OK(
      MergedGenerationRegion(pb::MergedGeneration{pb::Uuid{std::string(16, 'r')}, 0}).status());
}

}  // namespace
}  // namespace vantri::quarn
