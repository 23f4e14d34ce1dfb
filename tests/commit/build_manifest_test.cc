// Building the next manifest per operation, its bookkeeping helpers, the
// validation before commit and the preparation steps.
#include <algorithm>

#include "engine/dataset/commit.h"
#include "engine/dataset/transaction_manifest.h"
#include "engine/table/row_id_codec.h"
#include "engine/table/row_version_meta.h"
#include "tests/commit/commit_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using commit_testing::ErrorText;
using commit_testing::MakeFragment;
using commit_testing::TwoFieldSchema;

Manifest TableWith(std::vector<Fragment> fragments, std::optional<uint32_t> max_fragment_id) {
  Manifest m = Manifest::Initial(
      TwoFieldSchema(), std::make_shared<const std::vector<Fragment>>(std::move(fragments)),
      DataStorageFormat::New(QuarnFileVersion::kV2_0), {});
  m.max_fragment_id = max_fragment_id;
  return m;
}

Result<BuiltManifest> Build(Operation operation, const Manifest* current,
                            ManifestBuildOptions options = {},
                            std::vector<IndexMetadata> indices = {}) {
  return BuildManifest(Transaction::New(current ? current->version : 0, std::move(operation)),
                       current, std::move(indices), "t.txn", options);
}

std::vector<uint64_t> Ids(const Manifest& m) {
  std::vector<uint64_t> ids;
  for (const Fragment& f : *m.fragments) ids.push_back(f.id);
  return ids;
}

TEST(BuildManifestTest, FragmentIdsAndReservations) {
  Manifest nine = TableWith({MakeFragment(9, 1)}, 9);
  ASSERT_OK_AND_ASSIGN(
      BuiltManifest append,
      Build(op::Append{{MakeFragment(0, 1), MakeFragment(0, 1), MakeFragment(50, 1)}}, &nine));
  EXPECT_EQ(Ids(append.manifest), (std::vector<uint64_t>{9, 10, 11, 50}));
  EXPECT_EQ(append.manifest.version, 2u);
  EXPECT_EQ(append.manifest.max_fragment_id, std::optional<uint32_t>(50));
  EXPECT_EQ(append.manifest.transaction_file, std::optional<std::string>("t.txn"));

  Manifest empty = TableWith({}, std::nullopt);
  ASSERT_OK_AND_ASSIGN(BuiltManifest first, Build(op::Append{{MakeFragment(0, 1)}}, &empty));
  EXPECT_EQ(Ids(first.manifest), (std::vector<uint64_t>{0}));

  Manifest forty = TableWith({MakeFragment(40, 1)}, 40);
  ASSERT_OK_AND_ASSIGN(
      BuiltManifest over,
      Build(op::Overwrite{{MakeFragment(0, 1), MakeFragment(0, 2)}, TwoFieldSchema(), {}, {}},
            &forty));
  EXPECT_EQ(Ids(over.manifest), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(over.manifest.max_fragment_id, std::optional<uint32_t>(40));

  ASSERT_OK_AND_ASSIGN(BuiltManifest reserve, Build(op::ReserveFragments{5}, &nine));
  EXPECT_EQ(reserve.manifest.max_fragment_id, std::optional<uint32_t>(14));
  ASSERT_OK_AND_ASSIGN(reserve, Build(op::ReserveFragments{5}, &empty));
  EXPECT_EQ(reserve.manifest.max_fragment_id, std::optional<uint32_t>(5));
  Manifest high = TableWith({}, 4294967290u);
  EXPECT_FALSE(Build(op::ReserveFragments{10}, &high).ok());

  // Unsorted overwrite fragments come out sorted.
  ASSERT_OK_AND_ASSIGN(
      over, Build(op::Overwrite{{MakeFragment(7, 1), MakeFragment(3, 1)}, TwoFieldSchema(), {}, {}},
                  &nine));
  EXPECT_EQ(Ids(over.manifest), (std::vector<uint64_t>{3, 7}));
}

TEST(BuildManifestTest, FragmentChangesPerOperation) {
  Manifest table = TableWith({MakeFragment(1, 5), MakeFragment(2, 5)}, 2);
  Fragment updated = MakeFragment(1, 5);
  updated.deletion_file = DeletionFile{1, 2, DeletionFileType::kBitmap, 1, std::nullopt};
  ASSERT_OK_AND_ASSIGN(BuiltManifest del,
                       Build(op::Delete{{updated, MakeFragment(2, 5)}, {2}, ""}, &table));
  ASSERT_EQ(Ids(del.manifest), (std::vector<uint64_t>{1}));
  EXPECT_TRUE((*del.manifest.fragments)[0].deletion_file.has_value());

  // Project to field 0 only: a file of field 1 alone goes; files of dropped
  // columns go everywhere.
  Manifest two_files = TableWith({MakeFragment(1, 5, {0})}, 1);
  Fragment f = MakeFragment(1, 5, {0});
  f.files.push_back(MakeFragment(1, 5, {1}).files[0]);
  f.files.push_back(MakeFragment(1, 5, {-2, -2}).files[0]);
  two_files.fragments = std::make_shared<const std::vector<Fragment>>(std::vector<Fragment>{f});
  Schema only_a;
  only_a.fields.push_back(TwoFieldSchema().fields[0]);
  ASSERT_OK_AND_ASSIGN(BuiltManifest project, Build(op::Project{only_a}, &two_files));
  ASSERT_EQ((*project.manifest.fragments)[0].files.size(), 1u);
  EXPECT_EQ((*project.manifest.fragments)[0].files[0].fields, (std::vector<int32_t>{0}));
  ASSERT_OK_AND_ASSIGN(BuiltManifest reserve, Build(op::ReserveFragments{0}, &two_files));
  EXPECT_EQ((*reserve.manifest.fragments)[0].files.size(), 2u);

  // Data replacement: a file of new fields is added, an exact match swapped,
  // a partial overlap refused.
  auto replace = [&](std::vector<int32_t> fields) {
    return op::DataReplacement{
        {DataReplacementGroup{1, DataFile{"new.quarn", fields, {0}, 2, 0, 9, {}}}}};
  };
  ASSERT_OK_AND_ASSIGN(BuiltManifest added, Build(replace({7}), &table));
  EXPECT_EQ((*added.manifest.fragments)[0].files.size(), 2u);
  ASSERT_OK_AND_ASSIGN(BuiltManifest swapped, Build(replace({0, 1}), &table));
  EXPECT_EQ((*swapped.manifest.fragments)[0].files[0].path, "new.quarn");
  EXPECT_EQ(Ids(swapped.manifest), (std::vector<uint64_t>{1, 2}));
  EXPECT_THAT(ErrorText(Build(replace({1, 5}), &table).status()),
              ::testing::HasSubstr("Expected to modify the fragment but no changes were made"));
  op::DataReplacement missing{{DataReplacementGroup{9, DataFile{"n", {7}, {0}, 2, 0, 9, {}}}}};
  EXPECT_EQ(ErrorText(Build(missing, &table).status()),
            "Fragment being replaced not found in existing fragments");
}

TEST(BuildManifestTest, NewTablesStorageVersionsAndFlags) {
  ASSERT_OK_AND_ASSIGN(BuiltManifest empty,
                       Build(op::Overwrite{{}, TwoFieldSchema(), {}, {}}, nullptr));
  EXPECT_EQ(empty.manifest.data_storage_format.version, "2.0");
  EXPECT_EQ(empty.manifest.version, 1u);

  Fragment v22 = MakeFragment(0, 1);
  v22.files[0].file_minor_version = 2;
  ASSERT_OK_AND_ASSIGN(BuiltManifest blob,
                       Build(op::Overwrite{{v22}, TwoFieldSchema(), {}, {}}, nullptr));
  EXPECT_EQ(blob.manifest.data_storage_format.version, "2.2");
  EXPECT_EQ(blob.manifest.config.at("quarn.blob.version"), "2");

  ManifestBuildOptions legacy;
  legacy.legacy_format = true;
  EXPECT_EQ(
      ErrorText(Build(op::Overwrite{{v22}, TwoFieldSchema(), {}, {}}, nullptr, legacy).status()),
      "User requested data storage version (0.1) does not match version in data files (2.2)");
  EXPECT_EQ(ErrorText(Build(op::Append{}, nullptr).status()),
            "Cannot create a new dataset without a schema");
  EXPECT_EQ(ErrorText(Build(op::Project{TwoFieldSchema()}, nullptr).status()),
            "No current manifest was provided while building manifest for operation Project");

  // Flags are computed before the configuration changes of the operation.
  Manifest table = TableWith({MakeFragment(1, 1)}, 1);
  ASSERT_OK_AND_ASSIGN(
      BuiltManifest config,
      Build(op::UpdateConfig{UpdateMapFromUpsertsAndDeletes({{"k", "v"}}, {}), {}, {}, {}},
            &table));
  EXPECT_EQ(config.manifest.config.at("k"), "v");
  EXPECT_EQ(config.manifest.writer_feature_flags & kFlagTableConfig, 0u);
  ManifestBuildOptions stable;
  stable.stable_row_ids = true;
  EXPECT_EQ(ErrorText(Build(op::Append{}, &table, stable).status()),
            "Cannot enable stable row ids on existing dataset");

  // Overwrites register bases only on new tables.
  op::Overwrite with_bases{{}, TwoFieldSchema(), {}, std::vector<BasePath>{}};
  EXPECT_THAT(ErrorText(Build(with_bases, &table).status()),
              ::testing::HasSubstr("OVERWRITE mode cannot register new bases"));
  with_bases.initial_bases = std::vector<BasePath>{{1, "a", true, "/a"}, {1, "b", true, "/b"}};
  EXPECT_EQ(ErrorText(Build(with_bases, nullptr).status()),
            "Duplicate base path ID 1 detected. Base path IDs must be unique.");
}

TEST(BuildManifestTest, StableRowIdsAndVersions) {
  ManifestBuildOptions stable;
  stable.stable_row_ids = true;
  ASSERT_OK_AND_ASSIGN(BuiltManifest created,
                       Build(op::Overwrite{{}, TwoFieldSchema(), {}, {}}, nullptr, stable));
  created.manifest.next_row_id = 100;
  created.manifest.version = 7;
  ASSERT_OK_AND_ASSIGN(
      BuiltManifest appended,
      Build(op::Append{{MakeFragment(0, 3), MakeFragment(0, 2)}}, &created.manifest, stable));
  EXPECT_EQ(appended.manifest.next_row_id, 105u);
  const Fragment& second = (*appended.manifest.fragments)[1];
  ASSERT_OK_AND_ASSIGN(RowIdSequence ids,
                       ReadRowIdSequence(std::get<std::string>(*second.row_id_meta)));
  EXPECT_EQ(ids.segments[0].Values(), (std::vector<uint64_t>{103, 104}));
  ASSERT_OK_AND_ASSIGN(RowDatasetVersionSequence created_at,
                       LoadVersionSequence(*second.created_at_version_meta));
  EXPECT_EQ(created_at.Versions(), (std::vector<uint64_t>{8, 8}));
  EXPECT_NE(appended.manifest.reader_feature_flags & kFlagStableRowIds, 0u);

  // Partial ids are completed; too many are refused.
  uint64_t next = 50;
  Fragment partial = MakeFragment(1, 5);
  RowIdSequence two;
  two.segments.push_back(U64Segment::FromSlice({7, 8}));
  partial.row_id_meta = SequenceMeta(WriteRowIdSequence(two));
  std::vector<Fragment> list = {partial};
  ASSERT_OK(AssignStableRowIds(&next, &list));
  ASSERT_OK_AND_ASSIGN(ids, ReadRowIdSequence(std::get<std::string>(*list[0].row_id_meta)));
  EXPECT_EQ(ids.segments[0].Values(), (std::vector<uint64_t>{7, 8, 50, 51, 52}));
  EXPECT_EQ(next, 53u);
  list[0].physical_rows = 4;
  EXPECT_EQ(ErrorText(AssignStableRowIds(&next, &list)),
            "Fragment has more row IDs (5) than physical rows (4)");
}

TEST(BuildManifestTest, RewriteBookkeeping) {
  auto frags = [](std::vector<uint64_t> ids) {
    std::vector<Fragment> out;
    for (uint64_t id : ids) out.push_back(MakeFragment(id, 1));
    return out;
  };
  RewriteGroup group{frags({3, 4}), frags({0, 0})};
  std::vector<Fragment> list = frags({1, 3, 4, 5});
  uint64_t next = 10;
  ASSERT_OK(ReplaceRewrittenFragments(&list, {group}, &next, 8));
  std::vector<uint64_t> ids;
  for (const Fragment& f : list) ids.push_back(f.id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 10, 11, 5}));
  list = frags({1, 3, 2, 4});
  ASSERT_OK(ReplaceRewrittenFragments(&list, {group}, &next, 8));
  ids.clear();
  for (const Fragment& f : list) ids.push_back(f.id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 12, 13}));
  list = frags({1});
  Status missing = ReplaceRewrittenFragments(&list, {group}, &next, 8);
  EXPECT_EQ(AsQuarnError(missing)->kind(), ErrorKind::kCommitConflict);
  EXPECT_EQ(AsQuarnError(missing)->version(), 8u);

  EXPECT_EQ(
      RecomputeFragmentBitmap(Bitmap::Of({1, 2, 3}), {RewriteGroup{frags({2, 3}), frags({7})}})
          .value(),
      Bitmap::Of({1, 7}));
  EXPECT_EQ(
      RecomputeFragmentBitmap(Bitmap::Of({1, 2, 3}), {RewriteGroup{frags({8, 9}), frags({7})}})
          .value(),
      Bitmap::Of({1, 2, 3}));
  EXPECT_FALSE(
      RecomputeFragmentBitmap(Bitmap::Of({1, 2, 3}), {RewriteGroup{frags({3, 9}), frags({7})}})
          .ok());
  EXPECT_EQ(RecomputeFragmentBitmap(Bitmap::Of({1, 2}), {RewriteGroup{frags({1}), frags({5})},
                                                         RewriteGroup{frags({5}), frags({6})}})
                .value(),
            Bitmap::Of({2, 5}));
}

TEST(BuildManifestTest, PruneIndexEntries) {
  auto entry = [](std::string name, std::vector<int32_t> fields, std::optional<Bitmap> bitmap,
                  uint64_t version = 1, bool vector = false) {
    IndexMetadata i;
    i.uuid[0] = static_cast<uint8_t>(version + name.size() * 16 + (vector ? 128 : 0));
    i.name = std::move(name);
    i.fields = std::move(fields);
    i.fragment_bitmap = std::move(bitmap);
    i.dataset_version = version;
    if (vector)
      i.index_details = std::make_shared<const pb::Any>(pb::Any{"/x.IvfVectorIndexDetails", ""});
    return i;
  };
  std::vector<Fragment> live = {MakeFragment(1, 1)};
  struct Case {
    std::vector<IndexMetadata> in;
    std::vector<std::string> kept;  // names, in order
  };
  const std::vector<Case> cases = {
      {{entry("gone", {7}, Bitmap::Of({1})), entry("ok", {0}, Bitmap::Of({1}))}, {"ok"}},
      {{entry(std::string(kMemWalIndexName), {7}, std::nullopt)}, {std::string(kMemWalIndexName)}},
      {{entry("lone", {0}, Bitmap::Of({9}))}, {"lone"}},
      {{entry("vec", {0}, Bitmap::Of({9}), 1, true)}, {}},
      {{entry("two", {0}, Bitmap::Of({9}), 5), entry("two", {0}, Bitmap::Of({8}), 3)}, {"two"}},
      {{entry("v", {0}, Bitmap::Of({9}), 5, true), entry("v", {0}, Bitmap::Of({8}), 3, true)}, {}},
      {{entry("mix", {0}, std::nullopt), entry("mix", {1}, Bitmap::Of({1}))}, {"mix"}},
  };
  for (const Case& c : cases) {
    std::vector<IndexMetadata> indices = c.in;
    PruneIndexEntries(&indices, TwoFieldSchema(), live);
    std::vector<std::string> names;
    for (const IndexMetadata& i : indices) names.push_back(i.name);
    EXPECT_EQ(names, c.kept);
    if (c.in[0].name == "two") {
      EXPECT_EQ(indices[0].dataset_version, 3u);
    }
    if (c.in[0].name == "mix") {
      EXPECT_TRUE(indices[0].fragment_bitmap.has_value());
    }
  }
}

TEST(BuildManifestTest, ConfigurationAndBases) {
  Manifest table = TableWith({}, std::nullopt);
  op::UpdateConfig missing;
  missing.field_metadata_updates[999] = UpdateMap{};
  EXPECT_EQ(ErrorText(ApplyUpdateConfig(table, missing)), "Field with id 999 does not exist");
  op::UpdateConfig field;
  field.field_metadata_updates[1] = ReplacingUpdateMap({{"x", "y"}});
  ASSERT_OK(ApplyUpdateConfig(table, field));
  EXPECT_EQ(table.schema.fields[1].metadata.at("x"), "y");

  ASSERT_OK(
      ApplyUpdateBases(table, {BasePath{0, "a", false, "/a"}, BasePath{0, "b", false, "/b"}}));
  EXPECT_EQ(table.base_paths.at(1).path, "/a");
  EXPECT_EQ(table.base_paths.at(2).path, "/b");
  EXPECT_THAT(ErrorText(ApplyUpdateBases(table, {BasePath{0, "c", false, "/a"}})),
              ::testing::HasSubstr("Conflict detected: Base path with name 'Some(\"c\")'"));
  Manifest fresh = TableWith({}, std::nullopt);
  EXPECT_FALSE(ApplyUpdateBases(fresh, {BasePath{0, std::nullopt, false, "/a"},
                                        BasePath{0, std::nullopt, false, "/b"}})
                   .ok());
}

TEST(BuildManifestTest, Validation) {
  Manifest three = TableWith({MakeFragment(1, 100), MakeFragment(2, 5), MakeFragment(4, 100)}, 4);
  Fragment shrunk = MakeFragment(4, 90);
  Fragment no_fields = MakeFragment(5, 1, {});
  struct Case {
    const Manifest* manifest;
    Operation operation;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {nullptr, op::Append{}, "Cannot apply operation Append to non-existent dataset"},
      {nullptr, op::Clone{}, ""},
      {nullptr, op::Overwrite{{MakeFragment(0, 1)}, TwoFieldSchema(), {}, {}}, ""},
      {&three, op::Merge{{MakeFragment(1, 100), MakeFragment(2, 5)}, TwoFieldSchema()},
       "Merge operation reduced fragment count from 3 to 2. Merge operations should only add "
       "columns, not reduce fragments."},
      {&three,
       op::Merge{{MakeFragment(1, 100), MakeFragment(2, 5), MakeFragment(9, 1)}, TwoFieldSchema()},
       "Merge operation is missing original fragments: [4]. Merge operations should preserve all "
       "original fragments and only add new columns. Expected fragments: [1, 2, 4], but got: "},
      {&three, op::Merge{{MakeFragment(1, 100), MakeFragment(2, 5), shrunk}, TwoFieldSchema()},
       "Merge operation changed row count for fragment 4. Original: Some(100), New: Some(90). "
       "Merge operations should preserve fragment row counts and only add new columns."},
      {&three, op::Append{{no_fields}}, "Datafile frag-5-1.quarn does not contain any fields"},
      {&three,
       op::Overwrite{{no_fields}, TwoFieldSchema(), std::map<std::string, std::string>{}, {}}, ""},
      {&three, op::Update{{}, {MakeFragment(1, 1)}, {no_fields}, {}, {}, {}, {}, {}},
       "Datafile frag-5-1.quarn does not contain any fields"},
      {&three, op::Rewrite{{RewriteGroup{{no_fields}, {no_fields}}}, {}, {}}, ""},
  };
  for (const Case& c : cases) {
    Status status = ValidateOperation(c.manifest, c.operation);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << OperationName(c.operation) << " " << status.ToString();
    } else {
      EXPECT_THAT(ErrorText(status), ::testing::StartsWith(c.error));
    }
  }
  // Legacy tables need every schema field in some data file.
  Manifest legacy = TableWith({}, std::nullopt);
  legacy.data_storage_format = DataStorageFormat::New(QuarnFileVersion::kLegacy);
  EXPECT_THAT(ErrorText(ValidateOperation(&legacy, op::Append{{MakeFragment(0, 1, {0})}})),
              ::testing::StartsWith("Fragment 0 does not contain field"));
}

TEST(BuildManifestTest, PreparationSteps) {
  // Field 1 in two data files of one fragment: the later file's occurrence and
  // the schema field are renumbered.
  Manifest m = TableWith({}, std::nullopt);
  Fragment f = MakeFragment(0, 1, {0, 1});
  f.files.push_back(MakeFragment(0, 1, {1}).files[0]);
  m.fragments = std::make_shared<const std::vector<Fragment>>(std::vector<Fragment>{f});
  PrepareManifestForCommit(m);
  EXPECT_EQ((*m.fragments)[0].files[0].fields, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ((*m.fragments)[0].files[1].fields, (std::vector<int32_t>{2}));
  EXPECT_EQ(m.schema.FieldIds(), (std::vector<int32_t>{0, 2}));

  // Data file versions against the stored one.
  Manifest legacy = TableWith({MakeFragment(0, 1)}, std::nullopt);
  legacy.data_storage_format = DataStorageFormat::New(QuarnFileVersion::kLegacy);
  ASSERT_OK(CheckDataFileVersions(legacy));
  EXPECT_EQ(legacy.data_storage_format.version, "2.0");
  Fragment v21 = MakeFragment(1, 1);
  v21.files[0].file_minor_version = 1;
  Manifest newer = TableWith({v21}, std::nullopt);
  EXPECT_EQ(ErrorText(CheckDataFileVersions(newer)),
            "The operation added files with version 2.1.  However, the data storage version is "
            "2.0.");
  Manifest mixed = TableWith({MakeFragment(0, 1), v21}, std::nullopt);
  EXPECT_THAT(ErrorText(CheckDataFileVersions(mixed)),
              ::testing::HasSubstr("All data files must have the same version"));

  // Which index bitmaps are suspect.
  IndexMetadata with_bitmap;
  with_bitmap.fragment_bitmap = Bitmap::Of({1});
  IndexMetadata without = with_bitmap;
  without.fragment_bitmap.reset();
  auto writer = [](std::string library, std::string version) {
    return std::optional<WriterVersion>(WriterVersion{library, version, {}, {}});
  };
  EXPECT_TRUE(IndexBitmapNeedsRebuild(with_bitmap, std::nullopt));
  EXPECT_TRUE(IndexBitmapNeedsRebuild(without, writer("other", "1.0.0")));
  EXPECT_FALSE(IndexBitmapNeedsRebuild(with_bitmap, writer("other", "0.1.0")));
  EXPECT_TRUE(IndexBitmapNeedsRebuild(with_bitmap, writer("quarn", "0.8.14")));
  EXPECT_FALSE(IndexBitmapNeedsRebuild(with_bitmap, writer("quarn", "0.8.15")));
  EXPECT_TRUE(IndexBitmapNeedsRebuild(with_bitmap, writer("quarn", "0.8.15-rc.1")));
  EXPECT_FALSE(IndexBitmapNeedsRebuild(with_bitmap, writer("quarn", "0.8.15+build5")));
  EXPECT_FALSE(IndexBitmapNeedsRebuild(with_bitmap, writer("quarn", "0.9.0")));
  EXPECT_TRUE(IndexBitmapNeedsRebuild(with_bitmap, writer("quarn", "not a version")));
}

}  // namespace
}  // namespace vantri::quarn
