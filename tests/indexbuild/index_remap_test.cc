// Index remapping after compaction, against fake index kinds that record what
// they are asked: which records are affected, kept, dropped or rewritten, and
// what reaches the new index directory.
#include "engine/index/build/index_remap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/dataset/insert.h"
#include "engine/index/build/index_create.h"
#include "engine/index/inverted/inverted_index.h"
#include "engine/index/scalar/dataset_indices.h"
#include "engine/index/scalar/frag_reuse.h"
#include "engine/index/scalar/index_types.h"
#include "engine/index/scalar/mem_wal.h"
#include "engine/index/scalar/scalar_index.h"
#include "lib/arrow/builder.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"
#include "tests/write/write_test_util.h"

namespace vantri::quarn {
namespace index_remap_test {

using testing::ErrorText;
using testing::KindOf;

constexpr std::string_view kFakeUrl = "/quarn.table.RemapFakeIndexDetails";

// Behaviour by details value: "noremap" cannot remap, "inverted" claims the
// full-text kind without being one; anything else remaps by writing a file
// that holds the number of moved rows.
class RemapFakeIndex final : public ScalarIndex {
 public:
  explicit RemapFakeIndex(std::string mode) : mode_(std::move(mode)) {}
  std::string DebugString() const override { return "RemapFakeIndex"; }
  uint64_t DeepSizeOfChildren(DeepSizeContext&) const override { return 0; }
  Result<std::string> Statistics() const override { return std::string("{}"); }
  Status Prewarm() const override { return Status::OK(); }
  IndexType index_type() const override {
    return mode_ == "inverted" ? IndexType::kInverted : IndexType::kBTree;
  }
  Result<Bitmap> CalculateIncludedFrags() const override { return Bitmap(); }
  Result<IndexSearchResult> Search(const IndexQuery&, IndexMetricsRecorder&) const override {
    return IndexSearchResult{};
  }
  bool CanRemap() const override { return mode_ != "noremap"; }
  Result<BuiltIndex> Remap(const RowAddrMapping& mapping, const IndexStore& dest) const override {
    ++remaps;
    size_t moved = 0;
    for (const auto& [old_addr, new_addr] : mapping) moved += new_addr.has_value() ? 1 : 0;
    ASSIGN_OR_RETURN(auto writer,
                     dest.NewIndexFile("remapped.quarn",
                                       arrow::MakeSchema({arrow::MakeField("x", arrow::Int32())})));
    TRY(writer->FinishWithMetadata({{"moved", std::to_string(moved)}}));
    return BuiltIndex{pb::Any{std::string(kFakeUrl), "remapped"}, 3};
  }
  Result<BuiltIndex> Update(std::unique_ptr<arrow::RecordBatchStream>,
                            const IndexStore&) const override {
    return Error::NotSupported(TextError::Box("fake"));
  }
  UpdateDataSpec UpdateCriteria() const override { return {}; }
  Result<ScalarIndexParams> DeriveIndexParams() const override {
    return ScalarIndexParams{"remapfake", std::nullopt};
  }
  static inline std::atomic<int> remaps{0};

 private:
  std::string mode_;
};

class RemapFakePlugin final : public ScalarIndexPlugin {
 public:
  std::string DebugString() const override { return "RemapFakePlugin"; }
  Result<std::unique_ptr<TrainingRequest>> NewTrainingRequest(std::string_view,
                                                              const Field&) const override {
    return Error::NotSupported(TextError::Box("fake"));
  }
  Result<BuiltIndex> TrainIndex(std::unique_ptr<arrow::RecordBatchStream>, const IndexStore&,
                                const TrainingRequest&,
                                const std::optional<std::vector<uint32_t>>&) const override {
    return Error::NotSupported(TextError::Box("fake"));
  }
  std::string_view Name() const override { return "RemapFake"; }
  bool ProvidesExactAnswer() const override { return true; }
  uint32_t Version() const override { return 5; }
  std::shared_ptr<const IndexQueryParser> NewQueryParser(std::string_view,
                                                         const pb::Any&) const override {
    return nullptr;
  }
  Result<std::shared_ptr<const ScalarIndex>> LoadIndex(std::shared_ptr<const IndexStore>,
                                                       const pb::Any& details,
                                                       std::shared_ptr<const FragReuseIndex>,
                                                       const QuarnCache&) const override {
    ++loads;
    return std::shared_ptr<const ScalarIndex>(std::make_shared<RemapFakeIndex>(details.value));
  }
  mutable std::atomic<int> loads{0};
};

IndexMetadata Record(std::string name, uint8_t uuid, std::optional<std::vector<uint32_t>> frags,
                     std::optional<std::string> mode, std::vector<int32_t> fields = {0}) {
  IndexMetadata r;
  r.uuid.fill(uuid);
  r.name = std::move(name);
  r.fields = std::move(fields);
  if (frags.has_value()) r.fragment_bitmap = Bitmap::FromValues(*frags);
  if (mode.has_value()) {
    r.index_details = std::make_shared<const pb::Any>(pb::Any{std::string(kFakeUrl), *mode});
  }
  // Records without details, and vector records, are read up to version 0
  // and 1; the fake kind reads up to 5.
  r.index_version = mode.has_value() ? 2 : 0;
  return r;
}

// Every row of `fragment` (10 rows) moved to fragment `to`, or deleted.
void MoveFragment(RowAddrMapping& mapping, uint32_t fragment, std::optional<uint32_t> to) {
  for (uint64_t row = 0; row < 10; ++row) {
    const uint64_t old_addr = (uint64_t{fragment} << 32) | row;
    mapping[old_addr] =
        to.has_value() ? std::optional<uint64_t>((uint64_t{*to} << 32) | row) : std::nullopt;
  }
}

class IndexRemapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScalarIndexPluginRegistry::Global()->RegisterPlugin("RemapFakeIndexDetails", plugin_);
    ASSERT_OK_AND_ASSIGN(Dataset written,
                         write_testing::WriteIdTable(dir_.Join("t.quarn"), 30, 10));
    dataset_.emplace(std::move(written));
  }
  void TearDown() override { ScalarIndexPluginRegistry::Global()->UnregisterPlugin("remapfake"); }

  Result<std::vector<RemapEntry>> Remap(RowAddrMapping mapping, std::vector<uint64_t> affected) {
    ASSIGN_OR_RETURN(std::unique_ptr<IndexRemapping> remapper,
                     DatasetRemapperFactory().MakeRemapper(*dataset_));
    return remapper->RemapForRewrite(std::move(mapping), affected);
  }

  bool DirectoryHas(const UuidBytes& uuid, std::string_view file) {
    const ObjectPath path =
        dataset_->base().Child("_indices").Child(UuidToString(uuid)).ChildEscaped(file);
    Result<bool> exists = dataset_->object_store()->exists(path);
    return exists.ok() && *exists;
  }

  std::shared_ptr<RemapFakePlugin> plugin_ = std::make_shared<RemapFakePlugin>();
  ::vantri::testing::TempDir dir_;
  std::optional<Dataset> dataset_;
};

TEST_F(IndexRemapTest, AffectedRecordsAreRewrittenDroppedOrLeftAlone) {
  ASSERT_OK_AND_ASSIGN(IndexMetadata reuse,
                       NewFragReuseIndexRecord(*dataset_, std::nullopt, {}, std::nullopt));
  MemWalIndexDetails wal;
  wal.merged_generations = {MergedGeneration{UuidBytes{}, 1}};
  ASSERT_OK_AND_ASSIGN(IndexMetadata mem_wal, NewMemWalIndexMeta(1, wal));
  const IndexMetadata a = Record("a", 0xa1, std::vector<uint32_t>{0, 1}, "plain");
  const IndexMetadata a_delta = Record("a", 0xa2, std::vector<uint32_t>{2}, "plain");
  const IndexMetadata b = Record("b", 0xb1, std::vector<uint32_t>{1}, "plain");
  const IndexMetadata empty = Record("e", 0xe1, std::vector<uint32_t>{}, "plain");
  const IndexMetadata zone = Record("z", 0xc1, std::vector<uint32_t>{0}, "noremap");
  ASSERT_OK(CommitIndexChange(*dataset_, {reuse, mem_wal, a, a_delta, b, empty, zone}, {}));

  RowAddrMapping mapping;
  MoveFragment(mapping, 0, 5);
  MoveFragment(mapping, 2, 6);
  ASSERT_OK_AND_ASSIGN(std::vector<RemapEntry> entries, Remap(mapping, {0, 2}));
  // Manifest order; `b` and `e` untouched, `z` dropped, the system records
  // skipped.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].old_id, a.uuid);
  EXPECT_EQ(entries[1].old_id, a_delta.uuid);
  for (const RemapEntry& e : entries) {
    EXPECT_NE(e.new_id, e.old_id);
    EXPECT_EQ(e.new_index_details, (pb::Any{std::string(kFakeUrl), "remapped"}));
    EXPECT_EQ(e.new_index_version, 3u);
    EXPECT_TRUE(DirectoryHas(e.new_id, "remapped.quarn"));
  }
  EXPECT_NE(entries[0].new_id, entries[1].new_id);

  // No affected fragment: nothing to do for records with a fragment set.
  ASSERT_OK_AND_ASSIGN(std::vector<RemapEntry> none, Remap(mapping, {}));
  EXPECT_TRUE(none.empty());
}

TEST_F(IndexRemapTest, DeletionOnlyRewritesKeepTheIndexUnopened) {
  IndexMetadata a = Record("a", 0xa1, std::vector<uint32_t>{0, 1}, "plain");
  IndexMetadata old = Record("old", 0xa3, std::vector<uint32_t>{0, 1}, std::nullopt);
  ASSERT_OK(CommitIndexChange(*dataset_, {a, old}, {}));
  RowAddrMapping deleted;
  MoveFragment(deleted, 0, std::nullopt);
  MoveFragment(deleted, 1, std::nullopt);
  const int loads = plugin_->loads.load();
  ASSERT_OK_AND_ASSIGN(std::vector<RemapEntry> kept, Remap(deleted, {0, 1}));
  EXPECT_EQ(plugin_->loads.load(), loads);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].old_id, a.uuid);
  EXPECT_EQ(kept[0].new_id, a.uuid);
  EXPECT_EQ(kept[0].new_index_details, *a.index_details);
  EXPECT_EQ(kept[0].new_index_version, 2u);
  // A record without details gets the details inferred for its column.
  EXPECT_EQ(kept[1].new_id, old.uuid);
  EXPECT_EQ(kept[1].new_index_details.type_url, "/quarn.table.BTreeIndexDetails");

  // One fragment more than the index covers: the index is rewritten.
  RowAddrMapping wider = deleted;
  MoveFragment(wider, 2, std::nullopt);
  ASSERT_OK_AND_ASSIGN(RemapOutcome outcome, RemapOneIndex(*dataset_, a.uuid, wider));
  EXPECT_EQ(outcome.kind, RemapOutcome::Kind::kRemapped);
  EXPECT_EQ(outcome.entry.old_id, a.uuid);
}

TEST_F(IndexRemapTest, RefusalsEndTheWholeCall) {
  RowAddrMapping mapping;
  MoveFragment(mapping, 0, 5);
  struct Case {
    IndexMetadata record;
    ErrorKind kind;
    std::string text;
  };
  IndexMetadata vector = Record("vec", 0xd2, std::vector<uint32_t>{0}, "plain");
  vector.index_details =
      std::make_shared<const pb::Any>(pb::Any{"/quarn.table.VectorIndexDetails", ""});
  vector.index_version = 1;
  const std::vector<Case> cases = {
      {Record("two", 0xd1, std::vector<uint32_t>{0}, "plain", {0, 1}), ErrorKind::kIndex,
       "Remapping indices with multiple fields is not supported"},
      {vector, ErrorKind::kNotSupported, "vector index"},
      {Record("fts", 0xd3, std::vector<uint32_t>{0}, "inverted"), ErrorKind::kIndex,
       "expected inverted index"},
      {Record("nofields", 0xd4, std::vector<uint32_t>{0}, "plain", {}), ErrorKind::kIndex,
       "has no fields to remap"},
  };
  for (const Case& c : cases) {
    // An earlier record remaps fine; the refusal still fails the call.
    ::vantri::testing::TempDir dir;
    ASSERT_OK_AND_ASSIGN(Dataset ds, write_testing::WriteIdTable(dir.Join("t.quarn"), 30, 10));
    ASSERT_OK(CommitIndexChange(
        ds, {Record("fine", 0x01, std::vector<uint32_t>{0}, "plain"), c.record}, {}));
    ASSERT_OK_AND_ASSIGN(std::unique_ptr<IndexRemapping> remapper,
                         DatasetRemapperFactory().MakeRemapper(ds));
    Status s = remapper->RemapForRewrite(mapping, {0}).status();
    EXPECT_EQ(KindOf(s), c.kind) << c.record.name << ": " << s.ToString();
    EXPECT_NE(ErrorText(s).find(c.text), std::string::npos) << ErrorText(s);
  }
  UuidBytes unknown;
  unknown.fill(0x77);
  Status missing = RemapOneIndex(*dataset_, unknown, mapping).status();
  EXPECT_EQ(KindOf(missing), ErrorKind::kIndex);
  EXPECT_NE(ErrorText(missing).find("does not exist"), std::string::npos);
}

TEST_F(IndexRemapTest, FullTextIndexIsRemappedThroughItsOwnRemap) {
  arrow::StringBuilder bodies(arrow::Utf8());
  for (int i = 0; i < 20; ++i) bodies.Append(i % 2 == 0 ? "quick brown fox" : "lazy dog");
  auto schema = arrow::MakeSchema({arrow::MakeField("body", arrow::Utf8())});
  arrow::MemoryRecordBatchStream data(
      schema, {arrow::RecordBatch::MakeUnchecked(schema, {bodies.Finish().value()}, 20)});
  WriteParams params;
  params.max_rows_per_file = 10;
  ASSERT_OK_AND_ASSIGN(Dataset ds, InsertBatches(dir_.Join("text.quarn"), data, schema, params));
  CreateIndexRequest request;
  request.columns = {"body"};
  request.index_type = IndexType::kInverted;
  request.params = InvertedIndexParams{};
  ASSERT_OK_AND_ASSIGN(IndexMetadata record, CreateIndex(ds, std::move(request)));

  RowAddrMapping mapping;
  MoveFragment(mapping, 0, 5);
  ASSERT_OK_AND_ASSIGN(std::unique_ptr<IndexRemapping> remapper,
                       DatasetRemapperFactory().MakeRemapper(ds));
  ASSERT_OK_AND_ASSIGN(std::vector<RemapEntry> entries, remapper->RemapForRewrite(mapping, {0}));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].old_id, record.uuid);
  EXPECT_NE(entries[0].new_id, record.uuid);
  EXPECT_EQ(entries[0].new_index_details.type_url, "/quarn.table.InvertedIndexDetails");
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<QuarnIndexStore> store,
                       NewIndexStore(ds, UuidToString(entries[0].new_id)));
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<const InvertedIndex> remapped,
                       InvertedIndex::Load(store, {}, QuarnCache::NoCache()));
  EXPECT_FALSE(remapped->partitions().empty());
}

}  // namespace index_remap_test
}  // namespace vantri::quarn
