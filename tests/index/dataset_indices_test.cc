#include "engine/index/scalar/dataset_indices.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/index/scalar/frag_reuse.h"
#include "engine/index/scalar/index_open.h"
#include "engine/index/scalar/index_statistics.h"
#include "engine/index/scalar/index_types.h"
#include "lib/base/strings.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"
#include "tests/write/write_test_util.h"

namespace vantri::quarn {
namespace {

using testing::ErrorText;
using testing::KindOf;
using write_testing::WriteIdTable;

IndexMetadata Record(std::string name, uint8_t uuid_byte, std::vector<uint32_t> fragments,
                     int32_t field = 0) {
  IndexMetadata r;
  r.uuid.fill(uuid_byte);
  r.name = std::move(name);
  r.fields = {field};
  r.fragment_bitmap = Bitmap::FromValues(fragments);
  r.index_details = std::make_shared<const pb::Any>(pb::Any{"/quarn.table.BTreeIndexDetails", ""});
  return r;
}

std::vector<uint64_t> Ids(const std::vector<Fragment>& fragments) {
  std::vector<uint64_t> ids;
  for (const Fragment& f : fragments) ids.push_back(f.id);
  return ids;
}

std::vector<std::string> Names(const IndexList& list) {
  std::vector<std::string> names;
  for (const IndexMetadata& r : list) names.push_back(r.name);
  return names;
}

class DatasetIndicesTest : public ::testing::Test {
 protected:
  // Three fragments of 10 rows: ids 0, 1, 2.
  void SetUp() override {
    ASSERT_OK_AND_ASSIGN(Dataset written, WriteIdTable(dir_.Join("t.quarn"), 30, 10));
    dataset_.emplace(std::move(written));
    ASSERT_EQ(Ids(ds().fragments()), (std::vector<uint64_t>{0, 1, 2}));
  }
  Dataset& ds() { return *dataset_; }

  ::vantri::testing::TempDir dir_;
  std::optional<Dataset> dataset_;
};

TEST_F(DatasetIndicesTest, CommittedRecordsAreListedAndCachedPerVersion) {
  ASSERT_OK_AND_ASSIGN(auto empty, LoadIndices(ds()));
  EXPECT_TRUE(empty->empty());

  const uint64_t before = ds().version_number();
  ASSERT_OK(
      CommitIndexChange(ds(), {Record("id_idx", 1, {0, 1, 2}), Record("v_idx", 2, {0}, 1)}, {}));
  EXPECT_EQ(ds().version_number(), before + 1);

  ASSERT_OK_AND_ASSIGN(auto first, LoadIndices(ds()));
  ASSERT_OK_AND_ASSIGN(auto second, LoadIndices(ds()));
  EXPECT_EQ(first.get(), second.get());  // the cached list itself
  EXPECT_EQ(Names(*first), (std::vector<std::string>{"id_idx", "v_idx"}));
  EXPECT_EQ((*first)[0].fragment_bitmap->ToVector(), (std::vector<uint32_t>{0, 1, 2}));

  // A fresh handle of the same version reads the same records.
  ASSERT_OK_AND_ASSIGN(Dataset reopened, Dataset::Open(dir_.Join("t.quarn")));
  ASSERT_OK_AND_ASSIGN(auto from_disk, LoadIndices(reopened));
  EXPECT_EQ(Names(*from_disk), Names(*first));

  // A record of the same name replaces the old one.
  ASSERT_OK(CommitIndexChange(ds(), {Record("id_idx", 3, {0})}, {}));
  ASSERT_OK_AND_ASSIGN(auto replaced, LoadIndices(ds()));
  EXPECT_EQ(Names(*replaced), (std::vector<std::string>{"v_idx", "id_idx"}));
  EXPECT_EQ((*replaced)[1].uuid[0], 3);
}

TEST_F(DatasetIndicesTest, IndexedAndUnindexedFragmentsAfterAppends) {
  ASSERT_OK(CommitIndexChange(ds(), {Record("idx", 1, {0, 1})}, {}));
  ASSERT_OK_AND_ASSIGN(
      Dataset appended,
      write_testing::WriteBatch(dir_.Join("t.quarn"),
                                write_testing::Int32Batch({{"id", {30, 31}}, {"v", {300, 310}}}),
                                10, DatasetWriteMode::kAppend));
  ds() = appended;
  ASSERT_EQ(Ids(ds().fragments()), (std::vector<uint64_t>{0, 1, 2, 3}));

  ASSERT_OK_AND_ASSIGN(auto unindexed, UnindexedFragments(ds(), "idx"));
  EXPECT_EQ(Ids(unindexed), (std::vector<uint64_t>{2, 3}));
  ASSERT_OK_AND_ASSIGN(auto indexed, IndexedFragments(ds(), "idx"));
  ASSERT_EQ(indexed.size(), 1u);
  EXPECT_EQ(Ids(indexed[0]), (std::vector<uint64_t>{0, 1}));

  // A delta that also names a vanished fragment: each record lists its own,
  // only fragments of the current version count.
  IndexMetadata delta = Record("idx", 2, {3, 99});
  ASSERT_OK_AND_ASSIGN(auto existing, LoadIndicesByName(ds(), "idx"));
  IndexList both = existing;
  both.push_back(delta);
  // Two records of one name go in through one transaction.
  ASSERT_OK(CommitIndexChange(ds(), both, existing));
  ASSERT_OK_AND_ASSIGN(auto per_record, IndexedFragments(ds(), "idx"));
  ASSERT_EQ(per_record.size(), 2u);
  EXPECT_EQ(Ids(per_record[0]), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(Ids(per_record[1]), (std::vector<uint64_t>{3}));
  ASSERT_OK_AND_ASSIGN(auto left, UnindexedFragments(ds(), "idx"));
  EXPECT_EQ(Ids(left), (std::vector<uint64_t>{2}));

  // A name nobody bears: everything is unindexed, nothing indexed.
  ASSERT_OK_AND_ASSIGN(auto none, UnindexedFragments(ds(), "nope"));
  EXPECT_EQ(Ids(none), (std::vector<uint64_t>{0, 1, 2, 3}));
  ASSERT_OK_AND_ASSIGN(auto no_lists, IndexedFragments(ds(), "nope"));
  EXPECT_TRUE(no_lists.empty());
}

TEST_F(DatasetIndicesTest, DropRemovesEveryRecordOfTheName) {
  IndexMetadata delta = Record("a", 2, {1});
  ASSERT_OK(CommitIndexChange(ds(), {Record("a", 1, {0}), delta, Record("b", 3, {2})}, {}));
  const uint64_t version = ds().version_number();

  Status missing = DropIndex(ds(), "zzz");
  EXPECT_EQ(KindOf(missing), ErrorKind::kIndexNotFound);
  EXPECT_NE(ErrorText(missing).find("name=zzz"), std::string::npos);
  EXPECT_EQ(ds().version_number(), version);

  ASSERT_OK(DropIndex(ds(), "a"));
  EXPECT_EQ(ds().version_number(), version + 1);
  ASSERT_OK_AND_ASSIGN(auto left, LoadIndices(ds()));
  EXPECT_EQ(Names(*left), (std::vector<std::string>{"b"}));
}

TEST_F(DatasetIndicesTest, FragmentReuseRemapsCoverageAfterCompaction) {
  ASSERT_OK(CommitIndexChange(ds(), {Record("idx", 1, {0, 1, 2}), Record("part", 2, {2})}, {}));

  // A simulated compaction rewrote fragments 0 and 1 into fragment 7.
  RowAddrTreeMap changed;
  for (uint64_t f : {0, 1}) {
    for (uint64_t o = 0; o < 10; ++o) changed.Insert((f << 32) | o);
  }
  FragReuseVersion version{ds().version_number(),
                           {FragReuseGroup{changed.SerializeTreemap().value(),
                                           {FragDigest{0, 10, 0}, FragDigest{1, 10, 0}},
                                           {FragDigest{7, 20, 0}}}}};
  ASSERT_OK_AND_ASSIGN(IndexMetadata reuse,
                       NewFragReuseIndexRecord(ds(), std::nullopt, {version}, Bitmap::Of({7})));
  EXPECT_EQ(reuse.name, kFragReuseIndexRecordName);
  EXPECT_TRUE(reuse.fields.empty());
  ASSERT_OK(CommitIndexChange(ds(), {reuse}, {}));

  ASSERT_OK_AND_ASSIGN(auto first, LoadIndices(ds()));
  ASSERT_OK_AND_ASSIGN(auto second, LoadIndices(ds()));
  EXPECT_NE(first.get(), second.get());
  ASSERT_EQ(Names(*first), (std::vector<std::string>{"idx", "part", "__quarn_frag_reuse"}));
  EXPECT_EQ((*first)[0].fragment_bitmap->ToVector(), (std::vector<uint32_t>{2, 7}));
  EXPECT_EQ((*first)[1].fragment_bitmap->ToVector(), (std::vector<uint32_t>{2}));

  ASSERT_OK_AND_ASSIGN(auto reuse_index, OpenFragReuseIndex(ds()));
  ASSERT_NE(reuse_index, nullptr);
  EXPECT_EQ(reuse_index->RemapRowId((1ull << 32) | 3), (7ull << 32) | 13);
  ASSERT_OK_AND_ASSIGN(auto again, OpenFragReuseIndex(ds()));
  EXPECT_EQ(again.get(), reuse_index.get());

  // An index that covers only half of a rewritten group cannot be listed.
  ASSERT_OK(CommitIndexChange(ds(), {Record("half", 5, {1})}, {}));
  Result<std::shared_ptr<const IndexList>> split = LoadIndices(ds());
  EXPECT_EQ(KindOf(split.status()), ErrorKind::kInvalidInput);
}

TEST_F(DatasetIndicesTest, LargeFragmentReuseDetailsGoToTheirOwnFile) {
  FragReuseVersion big{
      9,
      {FragReuseGroup{std::string(kFragReuseInlineLimit + 10, 'x'), {FragDigest{0, 10, 0}}, {}}}};
  FragReuseVersion small{3, {}};
  IndexMetadata replaced = Record("__quarn_frag_reuse", 9, {});
  replaced.index_version = 2;
  ASSERT_OK_AND_ASSIGN(IndexMetadata record,
                       NewFragReuseIndexRecord(ds(), replaced, {big, small}, std::nullopt));
  EXPECT_EQ(record.index_version, 2);
  EXPECT_FALSE(record.fragment_bitmap.has_value());
  ASSERT_OK_AND_ASSIGN(auto details, LoadFragReuseIndexDetails(ds(), record));
  ASSERT_EQ(details->versions.size(), 2u);
  EXPECT_EQ(details->versions[0].dataset_version, 3u);  // sorted
  EXPECT_EQ(details->versions[1].groups[0].changed_row_addrs.size(), kFragReuseInlineLimit + 10);

  IndexMetadata wrong = record;
  wrong.index_details =
      std::make_shared<const pb::Any>(pb::Any{"/other.FragmentReuseIndexDetails", ""});
  EXPECT_EQ(KindOf(LoadFragReuseIndexDetails(ds(), wrong).status()), ErrorKind::kIO);
  wrong.index_details =
      std::make_shared<const pb::Any>(pb::Any{std::string(kFragReuseIndexDetailsUrl), ""});
  Result<std::shared_ptr<const FragReuseIndexDetails>> no_content =
      LoadFragReuseIndexDetails(ds(), wrong);
  EXPECT_NE(ErrorText(no_content.status()).find("Index details content is not found"),
            std::string::npos);
  wrong.index_details.reset();
  EXPECT_EQ(KindOf(LoadFragReuseIndexDetails(ds(), wrong).status()), ErrorKind::kIndex);
}

TEST_F(DatasetIndicesTest, IndexStoresOfTheDataset) {
  IndexMetadata record = Record("idx", 0x11, {0});
  ASSERT_OK_AND_ASSIGN(auto created, NewIndexStore(ds(), UuidToString(record.uuid)));
  auto schema = arrow::MakeSchema({arrow::MakeField("v", arrow::Int32(), false)});
  ASSERT_OK_AND_ASSIGN(auto writer, created->NewIndexFile("lookup.quarn", schema));
  ASSERT_OK(writer->WriteRecordBatch(*write_testing::Int32Batch({{"v", {1, 2, 3}}})).status());
  ASSERT_OK(writer->Finish());

  ASSERT_OK_AND_ASSIGN(auto opened, OpenIndexStore(ds(), record));
  EXPECT_EQ(opened->index_dir(), created->index_dir());
  EXPECT_EQ(opened->index_dir().Filename(), UuidToString(record.uuid));
  ASSERT_OK_AND_ASSIGN(auto reader, opened->OpenIndexFile("lookup.quarn"));
  EXPECT_EQ(reader->NumRows(), 3u);

  std::string temp_path;
  {
    ASSERT_OK_AND_ASSIGN(auto temp, NewTempIndexStore());
    temp_path = temp.first->path();
    ASSERT_OK(created->CopyIndexFile("lookup.quarn", *temp.second));
    ASSERT_OK_AND_ASSIGN(auto scratch, temp.second->OpenIndexFile("lookup.quarn"));
    EXPECT_EQ(scratch->NumRows(), 3u);
  }
  ASSERT_OK_AND_ASSIGN(bool still_there,
                       ObjectStore::Local()->exists(ObjectPath::Parse(temp_path).value()));
  EXPECT_FALSE(still_there);
}

TEST(ResolveIndexColumnTest, ColumnOrIndexName) {
  Schema schema = Schema::TryFromArrow(*arrow::MakeSchema({arrow::MakeField("a", arrow::Int32()),
                                                           arrow::MakeField("b", arrow::Int32())}))
                      .value();
  IndexMetadata record;
  record.name = "b_idx";
  record.fields = {1};
  EXPECT_EQ(ResolveIndexColumn(schema, record, "a").value().first, "a");
  EXPECT_EQ(ResolveIndexColumn(schema, record, "b_idx").value().first, "b");
  EXPECT_NE(ErrorText(ResolveIndexColumn(schema, record, "zz").status())
                .find("Column 'zz' does not exist in the schema"),
            std::string::npos);
  record.fields = {42};
  EXPECT_NE(ErrorText(ResolveIndexColumn(schema, record, "b_idx").status())
                .find("references field with id 42"),
            std::string::npos);
  record.fields.clear();
  EXPECT_NE(ErrorText(ResolveIndexColumn(schema, record, "b_idx").status()).find("has no fields"),
            std::string::npos);
}

}  // namespace
}  // namespace vantri::quarn

namespace vantri::quarn {
namespace {

class FakeIndex final : public ScalarIndex {
 public:
  explicit FakeIndex(bool has_frag_reuse) : has_frag_reuse_(has_frag_reuse) {}
  std::string DebugString() const override { return "FakeIndex"; }
  uint64_t DeepSizeOfChildren(DeepSizeContext&) const override { return 0; }
  Result<std::string> Statistics() const override { return std::string("{}"); }
  Status Prewarm() const override { return Status::OK(); }
  IndexType index_type() const override { return IndexType::kBTree; }
  Result<Bitmap> CalculateIncludedFrags() const override { return Bitmap(); }
  Result<IndexSearchResult> Search(const IndexQuery&, IndexMetricsRecorder&) const override {
    return IndexSearchResult{};
  }
  bool CanRemap() const override { return false; }
  Result<BuiltIndex> Remap(const RowAddrMapping&, const IndexStore&) const override {
    return Error::InvalidInputMessage("FakeIndex does not support remap");
  }
  Result<BuiltIndex> Update(std::unique_ptr<arrow::RecordBatchStream>,
                            const IndexStore&) const override {
    return Error::InvalidInputMessage("no");
  }
  UpdateDataSpec UpdateCriteria() const override { return {}; }
  Result<ScalarIndexParams> DeriveIndexParams() const override {
    return ScalarIndexParams{"fakeopen", std::nullopt};
  }
  bool has_frag_reuse_;
};

class FakeOpenPlugin final : public ScalarIndexPlugin {
 public:
  std::string DebugString() const override { return "FakeOpenPlugin"; }
  Result<std::unique_ptr<TrainingRequest>> NewTrainingRequest(std::string_view,
                                                              const Field&) const override {
    return Error::NotSupported(TextError::Box("fake"));
  }
  Result<BuiltIndex> TrainIndex(std::unique_ptr<arrow::RecordBatchStream>, const IndexStore&,
                                const TrainingRequest&,
                                const std::optional<std::vector<uint32_t>>&) const override {
    return Error::NotSupported(TextError::Box("fake"));
  }
  std::string_view Name() const override { return "FakeOpen"; }
  bool ProvidesExactAnswer() const override { return false; }
  uint32_t Version() const override { return 0; }
  std::shared_ptr<const IndexQueryParser> NewQueryParser(std::string_view,
                                                         const pb::Any&) const override {
    return nullptr;
  }
  Result<std::shared_ptr<const ScalarIndex>> LoadIndex(std::shared_ptr<const IndexStore> store,
                                                       const pb::Any&,
                                                       std::shared_ptr<const FragReuseIndex> reuse,
                                                       const QuarnCache& cache) const override {
    ++loads;
    last_prefix = cache.prefix();
    return std::shared_ptr<const ScalarIndex>(std::make_shared<FakeIndex>(reuse != nullptr));
  }
  mutable int loads = 0;
  mutable std::string last_prefix;
};

TEST_F(DatasetIndicesTest, OpensThroughThePluginOnceAndFindsByCriteria) {
  auto plugin = std::make_shared<FakeOpenPlugin>();
  ScalarIndexPluginRegistry::Global()->RegisterPlugin("FakeOpenIndexDetails", plugin);
  IndexMetadata fake = Record("fake_idx", 0xab, {0, 1, 2}, 1);
  fake.index_details =
      std::make_shared<const pb::Any>(pb::Any{"/quarn.table.FakeOpenIndexDetails", ""});
  IndexMetadata gone = Record("gone_idx", 0x22, {77}, 0);  // covers no current fragment
  IndexMetadata fts = Record("fts_idx", 0x23, {77}, 1);
  fts.index_details =
      std::make_shared<const pb::Any>(pb::Any{"/quarn.table.InvertedIndexDetails", ""});
  ASSERT_OK(CommitIndexChange(ds(), {fake, gone, fts}, {}));

  const std::string uuid = UuidToString(fake.uuid);
  CountingMetricsRecorder metrics;
  ASSERT_OK_AND_ASSIGN(auto first, OpenScalarIndex(ds(), "v", uuid, metrics));
  ASSERT_OK_AND_ASSIGN(auto second, OpenScalarIndex(ds(), "v", uuid, metrics));
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(plugin->loads, 1);
  EXPECT_EQ(metrics.indices_loaded.load(), 1u);
  EXPECT_NE(plugin->last_prefix.find(uuid), std::string::npos);

  Result<std::shared_ptr<const ScalarIndex>> upper =
      OpenScalarIndex(ds(), "v", AsciiToUpper(uuid), metrics);
  EXPECT_NE(ErrorText(upper.status()).find("does not exist"), std::string::npos);
  // A type no library registered answers with the registry's error.
  Result<std::shared_ptr<const ScalarIndex>> unregistered =
      OpenScalarIndex(ds(), "id", UuidToString(gone.uuid), metrics);
  EXPECT_NE(ErrorText(unregistered.status()).find("No scalar index plugin found for name btree"),
            std::string::npos);

  struct Case {
    ScalarIndexCriteria criteria;
    std::optional<std::string> name;
  };
  for (const Case& c : std::vector<Case>{
           {ScalarIndexCriteria{}, "fake_idx"},
           {ScalarIndexCriteria{"id", std::nullopt, false, false}, std::nullopt},
           {ScalarIndexCriteria{"v", std::nullopt, false, false}, "fake_idx"},
           {ScalarIndexCriteria{std::nullopt, "gone_idx", false, false}, std::nullopt},
           {ScalarIndexCriteria{"v", std::nullopt, true, false}, "fts_idx"}}) {
    ASSERT_OK_AND_ASSIGN(std::optional<IndexMetadata> found, FindScalarIndex(ds(), c.criteria));
    EXPECT_EQ(found.has_value() ? std::optional<std::string>(found->name) : std::nullopt, c.name);
  }
  // Exactness is the plugin's answer: neither the fake nor the full-text index
  // answers exactly.
  ASSERT_OK_AND_ASSIGN(std::optional<IndexMetadata> exact,
                       FindScalarIndex(ds(), ScalarIndexCriteria{"v", std::nullopt, false, true}));
  EXPECT_FALSE(exact.has_value());

  // After a fragment-reuse record appears, the index loads again with it.
  ASSERT_OK_AND_ASSIGN(IndexMetadata reuse,
                       NewFragReuseIndexRecord(ds(), std::nullopt, {}, std::nullopt));
  ASSERT_OK(CommitIndexChange(ds(), {reuse}, {}));
  ASSERT_OK_AND_ASSIGN(auto third, OpenScalarIndex(ds(), "v", uuid, metrics));
  EXPECT_EQ(plugin->loads, 2);
  EXPECT_TRUE(static_cast<const FakeIndex&>(*third).has_frag_reuse_);
  ASSERT_OK_AND_ASSIGN(auto fourth, OpenScalarIndex(ds(), "v", uuid, metrics));
  EXPECT_EQ(third.get(), fourth.get());
  ScalarIndexPluginRegistry::Global()->UnregisterPlugin("fakeopen");
}

TEST_F(DatasetIndicesTest, StatisticsOfANamedIndex) {
  auto plugin = std::make_shared<FakeOpenPlugin>();
  ScalarIndexPluginRegistry::Global()->RegisterPlugin("FakeOpenIndexDetails", plugin);
  auto fake = [](uint8_t uuid, std::vector<uint32_t> fragments, int64_t created) {
    IndexMetadata r = Record("stats_idx", uuid, std::move(fragments), 1);
    r.index_details =
        std::make_shared<const pb::Any>(pb::Any{"/quarn.table.FakeOpenIndexDetails", ""});
    r.created_at_ms = created;
    return r;
  };
  ASSERT_OK(CommitIndexChange(ds(), {fake(0x31, {0}, 5000), fake(0x32, {1}, 7000)}, {}));

  ASSERT_OK(PrewarmNamedIndex(ds(), "stats_idx"));
  EXPECT_EQ(plugin->loads, 1);  // the first record only
  EXPECT_EQ(KindOf(PrewarmNamedIndex(ds(), "nope")), ErrorKind::kIndexNotFound);

  ASSERT_OK_AND_ASSIGN(std::string text, IndexStatistics(ds(), "stats_idx"));
  EXPECT_EQ(text,
            "{\"index_type\":\"N/A\",\"indices\":[{},{}],\"name\":\"stats_idx\","
            "\"num_indexed_fragments\":2,\"num_indexed_rows\":20,"
            "\"num_indexed_rows_per_delta\":[10,10],\"num_indices\":2,"
            "\"num_unindexed_fragments\":1,\"num_unindexed_rows\":10,"
            "\"updated_at_timestamp_ms\":7000}");

  Status missing = IndexStatistics(ds(), "nope").status();
  EXPECT_EQ(KindOf(missing), ErrorKind::kIndexNotFound);
  EXPECT_NE(ErrorText(missing).find("name=nope"), std::string::npos);

  ASSERT_OK_AND_ASSIGN(IndexMetadata reuse,
                       NewFragReuseIndexRecord(ds(), std::nullopt, {}, std::nullopt));
  ASSERT_OK(CommitIndexChange(ds(), {reuse}, {}));
  ASSERT_OK_AND_ASSIGN(std::string reuse_text, IndexStatistics(ds(), "__quarn_frag_reuse"));
  EXPECT_EQ(reuse_text, "{\"num_versions\":0}");
  ScalarIndexPluginRegistry::Global()->UnregisterPlugin("fakeopen");

  for (auto [url, type] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"/quarn.index.pb.JsonIndexDetails", "BTree"},
           {"/quarn.table.Flat", "IVF_PQ"},
           {"/quarn.table.VectorIndexDetails", "IVF_PQ"},
           {"/quarn.index.pb.RTreeIndexDetails", "N/A"},
           {"/quarn.table.BitmapIndexDetails", "Bitmap"},
           {"unknown", "N/A"}}) {
    EXPECT_EQ(StatisticsIndexTypeText(url), type) << url;
  }
}

}  // namespace
}  // namespace vantri::quarn
