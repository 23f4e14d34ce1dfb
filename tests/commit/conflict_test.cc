// The conflict table: every pair of operation kinds, then the rules that look
// inside the operations.
#include "engine/dataset/conflict.h"

#include "tests/commit/commit_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using commit_testing::ErrorText;
using commit_testing::KindOf;
using commit_testing::MakeFragment;

// One of each kind, empty, in declaration order.
std::vector<Operation> EmptyOperations() {
  return {op::Append{},
          op::Delete{},
          op::Overwrite{},
          op::CreateIndex{},
          op::Rewrite{},
          op::DataReplacement{},
          op::Merge{},
          op::Restore{},
          op::ReserveFragments{},
          op::Update{},
          op::Project{},
          op::UpdateConfig{},
          op::UpdateMemWalState{},
          op::Clone{},
          op::UpdateBases{}};
}

// '.' compatible, 'R' retryable, 'X' incompatible.
char Outcome(const Status& status) {
  if (status.ok()) return '.';
  switch (KindOf(status)) {
    case ErrorKind::kRetryableCommitConflict:
      return 'R';
    case ErrorKind::kCommitConflict:
      return 'X';
    default:
      return '?';
  }
}

RebaseState StateFor(Operation pending, std::vector<Fragment> read_version = {},
                     std::shared_ptr<const RowAddrTreeMap> affected = nullptr) {
  auto fragments = std::make_shared<const std::vector<Fragment>>(std::move(read_version));
  Result<RebaseState> state = RebaseState::Build(
      Transaction::New(1, std::move(pending)), [&]() -> Result<FragmentList> { return fragments; },
      std::move(affected));
  EXPECT_OK(state.status());
  return std::move(state).value();
}

char Check(Operation pending, Operation committed, std::vector<Fragment> read_version = {},
           std::shared_ptr<const RowAddrTreeMap> affected = nullptr) {
  RebaseState state = StateFor(std::move(pending), std::move(read_version), std::move(affected));
  return Outcome(state.CheckConflict(Transaction::New(2, std::move(committed)), 2));
}

TEST(ConflictTest, TableOfKindsWithEmptyOperations) {
  // Rows pending, columns committed. With empty operations every content rule
  // finds nothing in common, but a CreateIndex without the MemWAL index is
  // incompatible with a committed UpdateMemWalState.
  const std::vector<std::string> expected = {
      // Ap De Ov CI Rw DR Me Rs RF Up Pr UC MW Cl UB
      "..X....X....X..",  // Append
      "..X...RX....X..",  // Delete
      "............X..",  // Overwrite
      "..X....X....X..",  // CreateIndex
      "..X...RX.......",  // Rewrite
      "..X....X....X..",  // DataReplacement
      "RRX.RRRX.RX.X..",  // Merge
      "............X..",  // Restore
      "..X....X.......",  // ReserveFragments
      "..X...RX.......",  // Update
      "..X...RX..R.X..",  // Project
      "...............",  // UpdateConfig
      "XXX..XXX..X..X.",  // UpdateMemWalState
      "...............",  // Clone
      "...............",  // UpdateBases
  };
  const std::vector<Operation> ops = EmptyOperations();
  for (size_t p = 0; p < ops.size(); ++p) {
    std::string row;
    for (size_t c = 0; c < ops.size(); ++c) row.push_back(Check(ops[p], ops[c]));
    EXPECT_EQ(row, expected[p]) << "pending " << OperationName(ops[p]);
  }
}

TEST(ConflictTest, MessagesNameBothOperationsAndTheVersion) {
  RebaseState state = StateFor(op::Append{});
  Status x = state.CheckConflict(Transaction::New(11, op::Overwrite{}), 12);
  EXPECT_EQ(ErrorText(x),
            "This Append transaction is incompatible with concurrent transaction Overwrite at "
            "version 12.");
  EXPECT_EQ(AsQuarnError(x)->version(), 12u);
  RebaseState merge = StateFor(op::Merge{});
  EXPECT_EQ(ErrorText(merge.CheckConflict(Transaction::New(11, op::Append{}), 12)),
            "This Merge transaction was preempted by concurrent transaction Append at version 12. "
            "Please retry.");
}

TEST(ConflictTest, ConcurrentDeletes) {
  const Fragment f1 = MakeFragment(1, 10);
  const Fragment f2 = MakeFragment(2, 10);
  Fragment f1_deleted = f1;
  f1_deleted.deletion_file = DeletionFile{2, 77, DeletionFileType::kBitmap, 1, std::nullopt};
  Fragment f1_rewritten = f1_deleted;
  f1_rewritten.files[0].path = "other.quarn";
  auto rows = std::make_shared<RowAddrTreeMap>();
  rows->InsertFragment(1, Bitmap::Of({3}));

  // Different fragments: compatible, nothing marked.
  RebaseState apart = StateFor(op::Delete{{f1}, {}, ""}, {f1, f2}, rows);
  EXPECT_OK(apart.CheckConflict(Transaction::New(1, op::Delete{{f2}, {}, ""}), 2));
  EXPECT_FALSE(apart.read_version_fragments[1].needs_rebase);

  // Same fragment, new deletions only: compatible and marked for merging.
  RebaseState same = StateFor(op::Delete{{f1}, {}, ""}, {f1, f2}, rows);
  EXPECT_OK(same.CheckConflict(Transaction::New(1, op::Delete{{f1_deleted}, {}, ""}), 2));
  EXPECT_TRUE(same.read_version_fragments[1].needs_rebase);

  const std::vector<std::tuple<Operation, std::shared_ptr<RowAddrTreeMap>, char>> cases = {
      {op::Delete{{f1_deleted}, {}, ""}, nullptr, 'R'},  // rows unknown
      {op::Delete{{}, {1}, ""}, rows, 'R'},              // fragment removed
      {op::Delete{{f1_rewritten}, {}, ""}, rows, 'R'},   // data files changed
      {op::Update{{}, {f1_rewritten}, {}, {}, {}, {}, {}, {}}, rows, 'R'},
  };
  for (const auto& [committed, affected, expected] : cases) {
    EXPECT_EQ(Check(op::Delete{{f1}, {}, ""}, committed, {f1, f2}, affected), expected);
  }
  // A Delete removing whole fragments with known rows keeps no read-version copies.
  RebaseState whole = StateFor(op::Delete{{}, {1}, ""}, {f1}, rows);
  EXPECT_TRUE(whole.read_version_fragments.empty());
  EXPECT_EQ(whole.affected_rows, nullptr);
  EXPECT_EQ(whole.touched_fragment_ids.count(1), 1u);
}

TEST(ConflictTest, UpdatesWithInsertedKeys) {
  auto filter = [](std::vector<int32_t> fields, std::unordered_set<uint64_t> keys) {
    op::Update u;
    u.inserted_rows_filter = KeyExistenceFilter{std::move(fields), std::move(keys)};
    return u;
  };
  EXPECT_EQ(Check(filter({0}, {1}), op::Append{}), 'R');
  EXPECT_EQ(Check(op::Update{}, op::Append{}), '.');
  EXPECT_EQ(Check(filter({0}, {1}), op::Update{}), 'R');
  EXPECT_EQ(Check(filter({0}, {1}), filter({1}, {2})), 'R');
  EXPECT_EQ(Check(filter({0}, {1}), filter({0}, {1})), 'R');
  EXPECT_EQ(Check(filter({0}, {1}), filter({0}, {2})), '.');
}

TEST(ConflictTest, ConfigurationRules) {
  auto set = [](std::string key) {
    return op::UpdateConfig{UpdateMapFromUpsertsAndDeletes({{key, "1"}}, {}), {}, {}, {}};
  };
  auto remove = [](std::string key) {
    return op::UpdateConfig{UpdateMapFromUpsertsAndDeletes({}, {key}), {}, {}, {}};
  };
  auto overwrite = [](std::string key) {
    op::Overwrite o;
    o.config_upsert_values = std::map<std::string, std::string>{{key, "v"}};
    return o;
  };
  op::UpdateConfig schema_meta;
  schema_meta.schema_metadata_updates = UpdateMap{};
  op::UpdateConfig table_meta;
  table_meta.table_metadata_updates = UpdateMap{};
  op::UpdateConfig field3, field4;
  field3.field_metadata_updates[3] = UpdateMap{};
  field4.field_metadata_updates[4] = UpdateMap{};
  const std::vector<std::tuple<Operation, Operation, char>> cases = {
      {overwrite("a"), overwrite("b"), '.'},
      {overwrite("a"), overwrite("a"), 'X'},
      {overwrite("a"), remove("a"), 'X'},
      {set("a"), set("a"), 'X'},
      {set("a"), remove("a"), 'X'},
      {remove("a"), remove("a"), '.'},
      {table_meta, table_meta, '.'},
      {schema_meta, schema_meta, 'X'},
      {field3, field4, '.'},
      {field3, field3, 'X'},
      {schema_meta, overwrite("z"), 'X'},
      {field3, overwrite("z"), 'X'},
      {set("a"), overwrite("z"), '.'},
  };
  for (const auto& [pending, committed, expected] : cases) {
    EXPECT_EQ(Check(pending, committed), expected)
        << OperationName(pending) << " vs " << OperationName(committed);
  }
}

TEST(ConflictTest, IndexesAndRewrites) {
  auto index = [](std::string name, std::optional<Bitmap> bitmap,
                  std::vector<int32_t> fields = {0}) {
    IndexMetadata i;
    i.name = std::move(name);
    i.fields = std::move(fields);
    i.fragment_bitmap = std::move(bitmap);
    return i;
  };
  op::Rewrite rewrite{{RewriteGroup{{MakeFragment(3, 1)}, {MakeFragment(9, 1)}}}, {}, std::nullopt};
  op::Rewrite rewrite_reuse = rewrite;
  rewrite_reuse.frag_reuse_index = index(std::string(kFragReuseIndexName), std::nullopt, {});
  const std::vector<std::tuple<Operation, Operation, char>> cases = {
      {op::CreateIndex{{index("i", Bitmap::Of({3}))}, {}}, rewrite, 'R'},
      {op::CreateIndex{{index("i", Bitmap::Of({4}))}, {}}, rewrite, '.'},
      {op::CreateIndex{{index("i", std::nullopt)}, {}}, rewrite, 'R'},
      {op::CreateIndex{{index("i", Bitmap::Of({3}))}, {}}, rewrite_reuse, '.'},
      {rewrite, op::CreateIndex{{index("i", Bitmap::Of({3}))}, {}}, 'R'},
      {rewrite_reuse, op::CreateIndex{{index("i", Bitmap::Of({3}))}, {}}, '.'},
      {rewrite, rewrite, 'R'},
      {op::CreateIndex{{index(std::string(kFragReuseIndexName), Bitmap())}, {}},
       op::CreateIndex{{index(std::string(kFragReuseIndexName), Bitmap())}, {}}, 'R'},
      {op::CreateIndex{{index("a", Bitmap())}, {}}, op::CreateIndex{{index("a", Bitmap())}, {}},
       '.'},
      {op::CreateIndex{{index("i", Bitmap(), {5})}, {}},
       op::DataReplacement{{DataReplacementGroup{1, DataFile{"x", {5}, {0}, 2, 0, 1, {}}}}}, 'R'},
      {op::DataReplacement{{DataReplacementGroup{3, DataFile{"x", {5}, {0}, 2, 0, 1, {}}}}},
       rewrite, 'R'},
      {op::DataReplacement{{DataReplacementGroup{3, DataFile{"x", {5}, {0}, 2, 0, 1, {}}}}},
       op::DataReplacement{{DataReplacementGroup{3, DataFile{"y", {5, 6}, {0}, 2, 0, 1, {}}}}},
       'R'},
      {op::DataReplacement{{DataReplacementGroup{3, DataFile{"x", {5}, {0}, 2, 0, 1, {}}}}},
       op::DataReplacement{{DataReplacementGroup{4, DataFile{"y", {5}, {0}, 2, 0, 1, {}}}}}, '.'},
  };
  for (const auto& [pending, committed, expected] : cases) {
    EXPECT_EQ(Check(pending, committed, {MakeFragment(3, 1)}), expected)
        << OperationName(pending) << " vs " << OperationName(committed);
  }
  // A fragment-reuse index replaced while a compaction committed its own: the
  // compaction's entry is kept to be merged.
  IndexMetadata reuse = index(std::string(kFragReuseIndexName), Bitmap(), {});
  RebaseState state = StateFor(op::CreateIndex{{reuse}, {reuse}});
  EXPECT_OK(state.CheckConflict(Transaction::New(1, rewrite_reuse), 2));
  EXPECT_EQ(state.frag_reuse_indices_to_merge.size(), 1u);
}

TEST(ConflictTest, MemWalGenerationsAndBases) {
  const UuidBytes a{1}, b{2};
  auto gens = [](UuidBytes region, uint64_t g) {
    return op::UpdateMemWalState{{MergedGeneration{region, g}}};
  };
  EXPECT_EQ(Check(gens(a, 6), gens(a, 5)), 'R');
  EXPECT_EQ(Check(gens(a, 6), gens(a, 6)), 'X');
  EXPECT_EQ(Check(gens(a, 6), gens(b, 9)), '.');
  IndexMetadata mem_wal;
  mem_wal.name = std::string(kMemWalIndexName);
  RebaseState state = StateFor(op::CreateIndex{{mem_wal}, {}});
  EXPECT_OK(state.CheckConflict(Transaction::New(1, gens(a, 7)), 2));
  EXPECT_EQ(state.mem_wal_generations_to_merge, (std::vector<MergedGeneration>{{a, 7}}));

  auto bases = [](uint32_t id, std::optional<std::string> name, std::string path) {
    return op::UpdateBases{{BasePath{id, std::move(name), false, std::move(path)}}};
  };
  EXPECT_EQ(Check(bases(0, std::nullopt, "/x"), bases(0, std::nullopt, "/y")), '.');
  EXPECT_EQ(Check(bases(0, std::nullopt, "/x"), bases(0, std::nullopt, "/x")), 'X');
  EXPECT_EQ(Check(bases(3, std::nullopt, "/x"), bases(3, std::nullopt, "/y")), 'X');
  EXPECT_EQ(Check(bases(0, "n", "/x"), bases(0, "n", "/y")), 'X');
}

}  // namespace
}  // namespace vantri::quarn
