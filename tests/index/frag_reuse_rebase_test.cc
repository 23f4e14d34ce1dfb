#include "engine/index/scalar/frag_reuse_rebase.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/row_addr.h"
#include "engine/dataset/dataset_commit.h"
#include "engine/index/scalar/dataset_indices.h"
#include "engine/index/scalar/frag_reuse.h"
#include "engine/index/scalar/index_commit_hooks.h"
#include "engine/index/scalar/index_types.h"
#include "engine/index/scalar/mem_wal.h"
#include "engine/io/object_store.h"
#include "lib/protobuf/wire.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"
#include "tests/write/write_test_util.h"

namespace vantri::quarn {
namespace {

using ::vantri::quarn::testing::ErrorText;
using ::vantri::quarn::testing::KindOf;

// A version whose one group moved fragment `tag` into the new fragment
// `tag` + 100, so that versions with equal dataset versions stay apart.
FragReuseVersion Version(uint64_t dataset_version, uint64_t tag) {
  FragReuseGroup group;
  RowAddrTreeMap changed;
  changed.Insert(tag << 32);
  group.changed_row_addrs = changed.SerializeTreemap().value();
  group.old_frags = {FragDigest{tag, 1, 0}};
  group.new_frags = {FragDigest{tag + 100, 1, 0}};
  return FragReuseVersion{dataset_version, {group}};
}

// (dataset version, tag) of each version.
std::vector<std::pair<uint64_t, uint64_t>> Shape(const std::vector<FragReuseVersion>& versions) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const FragReuseVersion& v : versions) {
    out.emplace_back(v.dataset_version, v.groups.empty() ? 0 : v.groups[0].old_frags[0].id);
  }
  return out;
}

pb::Any PackedDetails(std::string type_url,
                      const std::function<void(protobuf::WireWriter&)>& body) {
  std::string value;
  protobuf::WireWriter w(&value);
  body(w);
  return pb::Any{std::move(type_url), std::move(value)};
}

class FragReuseRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK_AND_ASSIGN(Dataset written, write_testing::WriteIdTable(dir_.Join("t.quarn"), 20, 5));
    dataset_.emplace(std::move(written));
  }

  // A stored record over `versions`.
  IndexMetadata Record(std::vector<FragReuseVersion> versions, int32_t index_version = 0) {
    IndexMetadata replaced;
    replaced.index_version = index_version;
    Result<IndexMetadata> record =
        NewFragReuseIndexRecord(*dataset_, replaced, std::move(versions), std::nullopt);
    EXPECT_OK(record.status());
    return record.ok() ? *record : IndexMetadata{};
  }

  std::vector<FragReuseVersion> Load(const IndexMetadata& record) {
    Result<std::shared_ptr<const FragReuseIndexDetails>> details =
        LoadFragReuseIndexDetails(*dataset_, record);
    EXPECT_OK(details.status());
    return details.ok() ? (*details)->versions : std::vector<FragReuseVersion>{};
  }

  ::vantri::testing::TempDir dir_;
  std::optional<Dataset> dataset_;
};

TEST_F(FragReuseRecordTest, StoredRecordsSortAndRoundTrip) {
  IndexMetadata record = Record({Version(7, 1), Version(4, 2), Version(3, 3), Version(4, 4)}, 3);
  EXPECT_EQ(Shape(Load(record)),
            (std::vector<std::pair<uint64_t, uint64_t>>{{3, 3}, {4, 2}, {4, 4}, {7, 1}}));
  EXPECT_EQ(record.name, "__quarn_frag_reuse");
  EXPECT_TRUE(record.fields.empty());
  EXPECT_FALSE(record.base_id.has_value());
  EXPECT_EQ(record.index_version, 3);
  EXPECT_EQ(record.dataset_version, dataset_->version_number());
  EXPECT_EQ(record.index_details->type_url, "/quarn.table.FragmentReuseIndexDetails");

  ASSERT_OK_AND_ASSIGN(IndexMetadata unreplaced,
                       NewFragReuseIndexRecord(*dataset_, std::nullopt, {}, Bitmap::Of({4})));
  EXPECT_EQ(unreplaced.index_version, 0);
  EXPECT_EQ(unreplaced.fragment_bitmap->ToVector(), std::vector<uint32_t>{4});
  EXPECT_TRUE(Load(unreplaced).empty());
  EXPECT_NE(unreplaced.uuid, record.uuid);
}

TEST_F(FragReuseRecordTest, InlineLimitIsExactlyTwoHundredKiB) {
  // One version whose changed-address bytes are sized so that the encoded
  // content is exactly at the limit, then one byte over it.
  auto sized = [](size_t payload) {
    FragReuseVersion v = Version(1, 1);
    v.groups[0].changed_row_addrs = std::string(payload, 'x');
    return std::vector<FragReuseVersion>{v};
  };
  size_t payload = kFragReuseInlineLimit - 64;
  while (EncodeInlineContent(sized(payload)).size() < kFragReuseInlineLimit) ++payload;
  ASSERT_EQ(EncodeInlineContent(sized(payload)).size(), kFragReuseInlineLimit);
  ASSERT_EQ(EncodeInlineContent(sized(payload + 1)).size(), kFragReuseInlineLimit + 1);

  IndexMetadata at_limit = Record(sized(payload));
  const std::string file_of_limit = dataset_->base()
                                        .Child("_indices")
                                        .Child(UuidToString(at_limit.uuid))
                                        .Child("details.binpb")
                                        .str();
  ASSERT_OK_AND_ASSIGN(bool limit_file,
                       dataset_->object_store()->exists(ObjectPath::FromLoose(file_of_limit)));
  EXPECT_FALSE(limit_file);
  EXPECT_EQ(Load(at_limit), sized(payload));

  IndexMetadata over = Record(sized(payload + 1));
  const ObjectPath file =
      dataset_->base().Child("_indices").Child(UuidToString(over.uuid)).Child("details.binpb");
  ASSERT_OK_AND_ASSIGN(uint64_t size, dataset_->object_store()->size(file));
  EXPECT_EQ(size, kFragReuseInlineLimit + 1);
  EXPECT_LT(over.index_details->value.size(), 64u);
  EXPECT_EQ(Load(over), sized(payload + 1));
}

TEST_F(FragReuseRecordTest, LoadRefusesForeignOrEmptyDetails) {
  const std::string kNotReuse = "Index details is not for the fragment reuse index";
  struct Case {
    const char* name;
    std::optional<pb::Any> details;
    ErrorKind kind;
    std::string text;  // empty: any text
  };
  const std::vector<Case> cases = {
      {"no details", std::nullopt, ErrorKind::kIndex, kNotReuse},
      {"MemWAL details", pb::Any{"/quarn.table.MemWalIndexDetails", ""}, ErrorKind::kIndex,
       kNotReuse},
      {"other package", pb::Any{"/other.pkg.FragmentReuseIndexDetails", ""}, ErrorKind::kIO, ""},
      {"no slash", pb::Any{"FragmentReuseIndexDetails", ""}, ErrorKind::kIO, ""},
      {"damaged", pb::Any{"/quarn.table.FragmentReuseIndexDetails", "\x0a\x05\x08"}, ErrorKind::kIO,
       ""},
      {"no content", pb::Any{"/quarn.table.FragmentReuseIndexDetails", ""}, ErrorKind::kIndex,
       "Index details content is not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexMetadata record;
    record.name = "__quarn_frag_reuse";
    if (c.details) record.index_details = std::make_shared<const pb::Any>(*c.details);
    Result<std::shared_ptr<const FragReuseIndexDetails>> loaded =
        LoadFragReuseIndexDetails(*dataset_, record);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(KindOf(loaded.status()), c.kind) << loaded.status().ToString();
    if (!c.text.empty()) {
      EXPECT_EQ(ErrorText(loaded.status()), c.text);
    }
  }

  // An external entry with an empty byte range reads as no versions; one
  // naming a file that is not there fails.
  IndexMetadata empty_range = Record({Version(1, 1)});
  ASSERT_OK(dataset_->object_store()->put(dataset_->base()
                                              .Child("_indices")
                                              .Child(UuidToString(empty_range.uuid))
                                              .Child("details.binpb"),
                                          "abc"));
  auto external = [](uint64_t size) {
    return std::make_shared<const pb::Any>(
        PackedDetails("/quarn.table.FragmentReuseIndexDetails", [&](protobuf::WireWriter& w) {
          w.WriteMessage(2, [&](protobuf::WireWriter& e) {
            e.SingularString(1, "details.binpb");
            e.SingularUInt64(2, 0);
            e.SingularUInt64(3, size);
          });
        }));
  };
  empty_range.index_details = external(0);
  EXPECT_TRUE(Load(empty_range).empty());
  IndexMetadata missing = empty_range;
  missing.uuid.fill(0x5a);
  EXPECT_FALSE(LoadFragReuseIndexDetails(*dataset_, missing).ok());
}

TEST_F(FragReuseRecordTest, CreateIndexCarriesTheNewestConcurrentVersions) {
  IndexMetadata own = Record({Version(10, 1), Version(12, 2)}, 5);
  IndexMetadata other;
  other.name = "other_idx";
  std::vector<IndexMetadata> new_indices = {own, other, own};
  const std::vector<IndexMetadata> concurrent = {
      Record({Version(11, 3), Version(14, 4)}),
      Record({Version(13, 5), Version(15, 6), Version(15, 7)})};
  ASSERT_OK(RebaseFragReuseForCreateIndex(*dataset_, new_indices, concurrent));
  ASSERT_EQ(new_indices.size(), 2u);
  EXPECT_EQ(new_indices[0].name, "other_idx");
  const IndexMetadata& merged = new_indices[1];
  EXPECT_EQ(Shape(Load(merged)),
            (std::vector<std::pair<uint64_t, uint64_t>>{{10, 1}, {12, 2}, {14, 4}, {15, 7}}));
  EXPECT_EQ(merged.fragment_bitmap->ToVector(), (std::vector<uint32_t>{101, 102, 104, 107}));
  EXPECT_EQ(merged.index_version, 5);
  EXPECT_EQ(merged.dataset_version, dataset_->version_number());
  EXPECT_NE(merged.uuid, own.uuid);

  // Nothing to fold: unchanged, nothing loaded (a record that cannot load
  // would fail otherwise).
  IndexMetadata unloadable = own;
  unloadable.index_details = nullptr;
  std::vector<IndexMetadata> alone = {unloadable};
  ASSERT_OK(RebaseFragReuseForCreateIndex(*dataset_, alone, {}));
  EXPECT_EQ(alone[0].uuid, own.uuid);
  std::vector<IndexMetadata> no_reuse = {other};
  ASSERT_OK(RebaseFragReuseForCreateIndex(*dataset_, no_reuse, {unloadable}));
  ASSERT_EQ(no_reuse.size(), 1u);
  EXPECT_EQ(no_reuse[0].name, "other_idx");
  // A concurrent record that cannot be loaded ends the step with its error.
  EXPECT_EQ(KindOf(RebaseFragReuseForCreateIndex(*dataset_, new_indices, {unloadable})),
            ErrorKind::kIndex);
}

TEST_F(FragReuseRecordTest, RewriteKeepsVersionsAtOrAboveTheThreshold) {
  using Versions = std::vector<uint64_t>;
  struct Case {
    Versions own;
    std::vector<Versions> concurrent;
    Versions kept;
  };
  const std::vector<Case> cases = {
      {{4, 9}, {{6, 8}}, {9}},
      {{5, 7}, {{}}, {7}},
      {{5, 7}, {{9}, {}}, {7}},
      {{5, 7}, {{}, {9}}, {}},
      {{5, 9, 12}, {{7, 8}, {9}}, {9, 12}},
      {{5, 9, 12}, {{}}, {12}},
  };
  auto versions_of = [](const Versions& numbers) {
    std::vector<FragReuseVersion> out;
    for (uint64_t n : numbers) out.push_back(Version(n, n));
    return out;
  };
  for (const Case& c : cases) {
    IndexMetadata own = Record(versions_of(c.own), 2);
    std::vector<IndexMetadata> concurrent;
    for (const Versions& v : c.concurrent) concurrent.push_back(Record(versions_of(v)));
    IndexMetadata rebased = own;
    ASSERT_OK(RebaseFragReuseForRewrite(*dataset_, rebased, concurrent));
    Versions kept;
    std::vector<uint32_t> fragments;
    for (const FragReuseVersion& v : Load(rebased)) {
      kept.push_back(v.dataset_version);
      fragments.push_back(static_cast<uint32_t>(v.dataset_version + 100));
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(rebased.fragment_bitmap->ToVector(), fragments);
    EXPECT_EQ(rebased.index_version, 2);
    EXPECT_NE(rebased.uuid, own.uuid);
  }
  IndexMetadata untouched = Record(versions_of({5}));
  const UuidBytes uuid = untouched.uuid;
  ASSERT_OK(RebaseFragReuseForRewrite(*dataset_, untouched, {}));
  EXPECT_EQ(untouched.uuid, uuid);
}

// Through the commit loop: an index transaction that replaces the
// fragment-reuse entry, prepared before a compaction committed its own entry,
// commits with the compaction's version folded in.
TEST_F(FragReuseRecordTest, CommitFoldsAConcurrentCompactionIntoANewEntry) {
  Dataset& ds = *dataset_;
  IndexMetadata first = Record({Version(1, 1)});
  ASSERT_OK(CommitIndexChange(ds, {first}, {}));
  Dataset stale = ds;

  op::Rewrite rewrite;
  const uint64_t compacted_at = ds.version_number();
  rewrite.frag_reuse_index = Record({Version(1, 1), Version(compacted_at, 2)});
  ASSERT_OK(ApplyCommit(ds, Transaction::New(ds.version_number(), std::move(rewrite)), {}, {}));

  IndexMetadata replacing = Record({Version(1, 1), Version(1, 3)});
  op::CreateIndex create{{replacing}, {first}};
  ASSERT_OK(
      ApplyCommit(stale, Transaction::New(stale.version_number(), std::move(create)), {}, {}));
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<const IndexList> indices, LoadIndices(stale));
  std::vector<IndexMetadata> reuse;
  for (const IndexMetadata& i : *indices) {
    if (i.name == "__quarn_frag_reuse") reuse.push_back(i);
  }
  ASSERT_EQ(reuse.size(), 1u);
  EXPECT_NE(reuse[0].uuid, replacing.uuid);
  EXPECT_EQ(Shape(Load(reuse[0])),
            (std::vector<std::pair<uint64_t, uint64_t>>{{1, 1}, {1, 3}, {compacted_at, 2}}));
}

// The finishing step of a rebase, with the state the conflict checks left.
TEST_F(FragReuseRecordTest, FinishingFoldsMemWalGenerationsAndLeavesOthersAlone) {
  auto region = [](uint8_t b) {
    UuidBytes id{};
    id.fill(b);
    return id;
  };
  MemWalIndexDetails own;
  own.num_regions = 2;
  own.merged_generations = {{region(0xa), 5}, {region(0xb), 3}};
  ASSERT_OK_AND_ASSIGN(IndexMetadata mem_wal, NewMemWalIndexMeta(1, own));
  IndexMetadata other;
  other.name = "other_idx";

  RebaseState state;
  state.transaction = Transaction::New(1, op::CreateIndex{{mem_wal, other}, {}});
  state.mem_wal_generations_to_merge = {{region(0xa), 7}, {region(0xc), 1}};
  ASSERT_OK_AND_ASSIGN(Transaction finished,
                       FinishIndexOperation(std::move(state), CommitTableOf(*dataset_)));
  const auto& indices = std::get<op::CreateIndex>(finished.operation).new_indices;
  ASSERT_EQ(indices.size(), 2u);
  EXPECT_EQ(indices[0].name, "other_idx");
  EXPECT_EQ(indices[1].dataset_version, dataset_->version_number());
  ASSERT_OK_AND_ASSIGN(MemWalIndexDetails merged, LoadMemWalIndexDetails(indices[1]));
  EXPECT_EQ(merged.num_regions, 2u);
  EXPECT_EQ(merged.merged_generations,
            (std::vector<MergedGeneration>{{region(0xa), 7}, {region(0xb), 3}, {region(0xc), 1}}));

  // Nothing recorded by the checks, or nothing of its own to fold into: the
  // transaction comes back as it was.
  IndexMetadata unloadable;
  unloadable.name = "__quarn_frag_reuse";
  RebaseState plain;
  plain.transaction = Transaction::New(1, op::CreateIndex{{unloadable}, {}});
  ASSERT_OK_AND_ASSIGN(Transaction same,
                       FinishIndexOperation(std::move(plain), CommitTableOf(*dataset_)));
  EXPECT_EQ(std::get<op::CreateIndex>(same.operation).new_indices[0].uuid, unloadable.uuid);
  RebaseState rewrite;
  rewrite.transaction = Transaction::New(1, op::Rewrite{});
  rewrite.frag_reuse_indices_to_merge = {unloadable};
  ASSERT_OK_AND_ASSIGN(Transaction kept,
                       FinishIndexOperation(std::move(rewrite), CommitTableOf(*dataset_)));
  EXPECT_FALSE(std::get<op::Rewrite>(kept.operation).frag_reuse_index.has_value());
}

}  // namespace
}  // namespace vantri::quarn
