#include "engine/index/scalar/scalar_index.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/index/scalar/dataset_indices.h"
#include "engine/index/scalar/index_types.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using testing::ErrorText;
using testing::KindOf;

TEST(IndexTypesTest, Names) {
  struct Case {
    BuiltinScalarIndexType type;
    std::string_view name;
  };
  for (const Case& c : std::vector<Case>{{BuiltinScalarIndexType::kBTree, "btree"},
                                         {BuiltinScalarIndexType::kBitmap, "bitmap"},
                                         {BuiltinScalarIndexType::kLabelList, "labellist"},
                                         {BuiltinScalarIndexType::kNGram, "ngram"},
                                         {BuiltinScalarIndexType::kZoneMap, "zonemap"},
                                         {BuiltinScalarIndexType::kBloomFilter, "bloomfilter"},
                                         {BuiltinScalarIndexType::kRTree, "rtree"},
                                         {BuiltinScalarIndexType::kInverted, "inverted"}}) {
    ScalarIndexParams params = ScalarIndexParams::ForBuiltin(c.type);
    EXPECT_EQ(params.index_type, c.name);
    EXPECT_FALSE(params.params.has_value());
  }
  ScalarIndexParams twice = ScalarIndexParams::ForBuiltin(BuiltinScalarIndexType::kInverted)
                                .WithParams("{\"a\":1}")
                                .WithParams("{}");
  EXPECT_EQ(twice.params, "{}");

  EXPECT_EQ(IndexTypeName(IndexType::kScalar), "BTree");
  EXPECT_EQ(IndexTypeName(IndexType::kVector), "IVF_PQ");
  EXPECT_EQ(IndexTypeName(IndexType::kIvfHnswFlat), "IVF_HNSW_FLAT");
  EXPECT_EQ(BuiltinScalarIndexTypeFrom(IndexType::kNGram).value(), BuiltinScalarIndexType::kNGram);
  Result<BuiltinScalarIndexType> bad = BuiltinScalarIndexTypeFrom(IndexType::kMemWal);
  EXPECT_EQ(KindOf(bad.status()), ErrorKind::kIndex);
}

TEST(IndexTypesTest, DetailsNamesAndKeys) {
  for (auto [url, name] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"/quarn.table.BTreeIndexDetails", "BTree"},
           {"/quarn.index.pb.RTreeIndexDetails", "RTree"},
           {"/quarn.table.FragmentReuseIndexDetails", "FragmentReuse"},
           {"Plain", "Plain"},
           {"/x.FooIndexDetailsIndexDetails", "Foo"},
           {"/x.IndexDetails", ""},
           {"/a.b/Flat", "Flat"}}) {
    EXPECT_EQ(DetailsTypeName(url), name) << url;
  }
  for (auto [name, key] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"BTreeIndexDetails", "btree"},
           {"BloomFilterIndexDetails", "bloomfilter"},
           {"VectorIndexDetails", "vector"},
           {"Foo", "foo"},
           {"AIndexDetailsBIndexDetails", "ab"},
           {"AIndexDetailsB", "aindexdetailsb"}}) {
    EXPECT_EQ(PluginKeyFromDetailsName(name), key) << name;
  }
}

class FakePlugin final : public ScalarIndexPlugin {
 public:
  explicit FakePlugin(uint32_t version) : version_(version) {}
  std::string DebugString() const override { return "FakePlugin"; }
  Result<std::unique_ptr<TrainingRequest>> NewTrainingRequest(std::string_view,
                                                              const Field&) const override {
    return Error::NotSupported(TextError::Box("fake"));
  }
  Result<BuiltIndex> TrainIndex(std::unique_ptr<arrow::RecordBatchStream>, const IndexStore&,
                                const TrainingRequest&,
                                const std::optional<std::vector<uint32_t>>&) const override {
    return Error::NotSupported(TextError::Box("fake"));
  }
  std::string_view Name() const override { return "Fake"; }
  bool ProvidesExactAnswer() const override { return true; }
  uint32_t Version() const override { return version_; }
  std::shared_ptr<const IndexQueryParser> NewQueryParser(std::string_view,
                                                         const pb::Any&) const override {
    return nullptr;
  }
  Result<std::shared_ptr<const ScalarIndex>> LoadIndex(std::shared_ptr<const IndexStore>,
                                                       const pb::Any&,
                                                       std::shared_ptr<const FragReuseIndex>,
                                                       const QuarnCache&) const override {
    return Error::NotSupported(TextError::Box("fake"));
  }
  void AttachRegistry(std::shared_ptr<ScalarIndexPluginRegistry> registry) const override {
    attached = registry != nullptr;
  }
  mutable bool attached = false;

 private:
  uint32_t version_;
};

TEST(PluginRegistryTest, LookupsByNameAndDetails) {
  auto registry = std::make_shared<ScalarIndexPluginRegistry>();
  auto plugin = std::make_shared<FakePlugin>(0);
  registry->RegisterPlugin("FakeIndexDetails", plugin);
  EXPECT_TRUE(plugin->attached);

  EXPECT_EQ(registry->GetPluginByName("fake").value().get(), plugin.get());
  Result<std::shared_ptr<const ScalarIndexPlugin>> upper = registry->GetPluginByName("Fake");
  ASSERT_FALSE(upper.ok());
  EXPECT_EQ(KindOf(upper.status()), ErrorKind::kInvalidInput);
  EXPECT_NE(ErrorText(upper.status()).find("No scalar index plugin found for name Fake"),
            std::string::npos);

  for (std::string_view url :
       {"/quarn.table.FakeIndexDetails", "FakeIndexDetails", "/quarn.index.pb.FakeIndexDetails"}) {
    EXPECT_TRUE(registry->GetPluginByDetails(pb::Any{std::string(url), ""}).ok()) << url;
  }
  Result<std::shared_ptr<const ScalarIndexPlugin>> vector =
      registry->GetPluginByDetails(pb::Any{"/quarn.table.VectorIndexDetails", ""});
  EXPECT_NE(ErrorText(vector.status()).find("name vector"), std::string::npos);

  // A type whose library is not linked answers with the same clear error.
  EXPECT_FALSE(ScalarIndexPluginRegistry::Global()->GetPluginByName("btree").ok());
}

TEST(PluginRegistryTest, IndexVersionSupport) {
  auto fake = std::make_shared<FakePlugin>(2);
  ScalarIndexPluginRegistry::Global()->RegisterPlugin("FakeIndexDetails", fake);
  auto record = [](std::optional<std::string> url, int32_t version) {
    IndexMetadata r;
    r.name = "r";
    if (url) r.index_details = std::make_shared<const pb::Any>(pb::Any{*url, ""});
    r.index_version = version;
    return r;
  };
  struct Case {
    std::optional<std::string> url;
    int32_t version;
    bool supported;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, 0, true},
                                         {std::nullopt, 1, false},
                                         {"/quarn.table.VectorIndexDetails", 1, true},
                                         {"/quarn.table.VectorIndexDetails", 2, false},
                                         {"/quarn.table.BTreeIndexDetails", 0, true},
                                         {"/quarn.table.BTreeIndexDetails", 1, false},
                                         {"/quarn.table.InvertedIndexDetails", 1, true},
                                         {"/quarn.table.FakeIndexDetails", 2, true},
                                         {"/quarn.table.FakeIndexDetails", 3, false},
                                         {"/quarn.table.UnknownIndexDetails", 1000, true}}) {
    EXPECT_EQ(IndexVersionSupported(record(c.url, c.version)), c.supported)
        << c.url.value_or("none") << " v" << c.version;
  }
  IndexList list = {record(std::nullopt, 0), record(std::nullopt, 5), record(std::nullopt, 0)};
  list[0].name = "a";
  list[2].name = "c";
  RetainSupportedIndices(list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "a");
  EXPECT_EQ(list[1].name, "c");
  ScalarIndexPluginRegistry::Global()->UnregisterPlugin("fake");
}

TEST(SearchResultTest, NegationSwapsBounds) {
  EXPECT_EQ(IndexSearchResult::NegatedKind(SearchResultKind::kExact), SearchResultKind::kExact);
  EXPECT_EQ(IndexSearchResult::NegatedKind(SearchResultKind::kAtMost), SearchResultKind::kAtLeast);
  EXPECT_EQ(IndexSearchResult::NegatedKind(SearchResultKind::kAtLeast), SearchResultKind::kAtMost);
}

}  // namespace
}  // namespace vantri::quarn
