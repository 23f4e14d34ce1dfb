// Transactions: uuids and names, stored-form round trips and the reading rules,
// and the transaction file.
#include "engine/dataset/transaction.h"

#include <set>

#include "engine/core/error.h"
#include "engine/io/object_store.h"
#include "tests/commit/commit_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using commit_testing::ErrorText;
using commit_testing::MakeFragment;
using commit_testing::TwoFieldSchema;

TEST(TransactionTest, GeneratedUuidsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    Transaction t = Transaction::New(3, op::Append{});
    const std::string& u = t.uuid;
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    for (size_t pos = 0; pos < u.size(); ++pos) {
      if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
        EXPECT_EQ(u[pos], '-');
      } else {
        EXPECT_NE(std::string("0123456789abcdef").find(u[pos]), std::string::npos) << u;
      }
    }
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 16u);
  EXPECT_EQ(Transaction::New(0, op::Append{}, "not a uuid").uuid, "not a uuid");
}

TEST(TransactionTest, OperationNames) {
  const std::vector<std::pair<Operation, std::string_view>> cases = {
      {op::Append{}, "Append"},
      {op::Delete{}, "Delete"},
      {op::Overwrite{}, "Overwrite"},
      {op::CreateIndex{}, "CreateIndex"},
      {op::Rewrite{}, "Rewrite"},
      {op::DataReplacement{}, "DataReplacement"},
      {op::Merge{}, "Merge"},
      {op::Restore{}, "Restore"},
      {op::ReserveFragments{}, "ReserveFragments"},
      {op::Update{}, "Update"},
      {op::Project{}, "Project"},
      {op::UpdateConfig{}, "UpdateConfig"},
      {op::UpdateMemWalState{}, "UpdateMemWalState"},
      {op::Clone{}, "Clone"},
      {op::UpdateBases{}, "UpdateBases"},
  };
  for (const auto& [operation, name] : cases) EXPECT_EQ(OperationName(operation), name);
}

TEST(TransactionTest, UpdateMapBuilders) {
  UpdateMap deletes = UpdateMapFromUpsertsAndDeletes({}, {"a", "b"});
  ASSERT_EQ(deletes.update_entries.size(), 2u);
  EXPECT_EQ(deletes.update_entries[0], (UpdateMapEntry{"a", std::nullopt}));
  EXPECT_EQ(deletes.update_entries[1], (UpdateMapEntry{"b", std::nullopt}));
  EXPECT_FALSE(deletes.replace);
  UpdateMap replacing = ReplacingUpdateMap({});
  EXPECT_TRUE(replacing.update_entries.empty());
  EXPECT_TRUE(replacing.replace);
}

// Every operation survives message form and back (compared in message form).
TEST(TransactionTest, RoundTripOfEveryOperation) {
  Schema schema = TwoFieldSchema();
  schema.metadata["dropped"] = "on write";
  op::Update update;
  update.removed_fragment_ids = {4};
  update.updated_fragments = {MakeFragment(1, 10)};
  update.new_fragments = {MakeFragment(0, 5)};
  update.fields_modified = {1};
  update.merged_generations = {MergedGeneration{UuidBytes{1, 2, 3}, 7}};
  update.update_mode = UpdateMode::kRewriteColumns;
  update.inserted_rows_filter = KeyExistenceFilter{{0}, std::unordered_set<uint64_t>{9}};
  op::UpdateConfig config;
  config.config_updates = UpdateMapFromUpsertsAndDeletes({{"k", "v"}}, {"d"});
  config.field_metadata_updates[1] = ReplacingUpdateMap({{"x", "y"}});
  const std::vector<Operation> operations = {
      op::Append{{MakeFragment(0, 3), MakeFragment(9, 4)}},
      op::Delete{{MakeFragment(2, 10)}, {3, 4}, "x > 1"},
      op::Overwrite{{MakeFragment(0, 1)},
                    schema,
                    std::map<std::string, std::string>{{"a", "b"}},
                    std::vector<BasePath>{BasePath{1, "n", true, "/p"}}},
      op::Rewrite{{RewriteGroup{{MakeFragment(1, 2)}, {MakeFragment(0, 2)}}},
                  {RewrittenIndex{UuidBytes{1}, UuidBytes{2}, pb::Any{"t", "v"}, 3}},
                  std::nullopt},
      op::DataReplacement{{DataReplacementGroup{3, DataFile{"n.quarn", {5}, {0}, 2, 0, 9, {}}}}},
      op::Merge{{MakeFragment(1, 1)}, schema},
      op::Restore{7},
      op::ReserveFragments{5},
      update,
      op::Project{schema},
      config,
      op::UpdateMemWalState{{MergedGeneration{UuidBytes{9}, 2}}},
      op::Clone{true, std::string(), 4, "/src", std::nullopt},
      op::UpdateBases{{BasePath{0, std::nullopt, false, "/b"}}},
  };
  for (const Operation& operation : operations) {
    Transaction t = Transaction::New(12, operation, std::nullopt, "tag");
    pb::Transaction message = t.ToProto();
    ASSERT_OK_AND_ASSIGN(
        Transaction back,
        Transaction::FromProto(pb::DecodeTransaction(pb::EncodeTransaction(message)).value()));
    EXPECT_EQ(back.ToProto(), message) << OperationName(operation);
    EXPECT_EQ(back.operation.index(), operation.index());
    EXPECT_EQ(back.tag, std::optional<std::string>("tag"));
    vantri::testing::WriteFuzzSeed("transaction_fuzz", OperationName(operation),
                                   pb::EncodeTransaction(message));
  }
}

TEST(TransactionTest, ReadingRules) {
  // Schema metadata is not stored; an empty tag reads as none; a missing
  // update mode reads as RewriteRows.
  Schema schema = TwoFieldSchema();
  schema.metadata["m"] = "v";
  Transaction t = Transaction::New(1, op::Project{schema});
  ASSERT_OK_AND_ASSIGN(Transaction back, Transaction::FromProto(t.ToProto()));
  EXPECT_TRUE(std::get<op::Project>(back.operation).schema.metadata.empty());
  EXPECT_EQ(std::get<op::Project>(back.operation).schema.fields.size(), 2u);
  EXPECT_FALSE(back.tag.has_value());

  ASSERT_OK_AND_ASSIGN(back, Transaction::FromProto(Transaction::New(1, op::Update{}).ToProto()));
  EXPECT_EQ(std::get<op::Update>(back.operation).update_mode, UpdateMode::kRewriteRows);

  // A rewrite's fragment-reuse entry is not stored.
  IndexMetadata reuse;
  reuse.name = std::string(kFragReuseIndexName);
  ASSERT_OK_AND_ASSIGN(
      back, Transaction::FromProto(Transaction::New(1, op::Rewrite{{}, {}, reuse}).ToProto()));
  EXPECT_FALSE(std::get<op::Rewrite>(back.operation).frag_reuse_index.has_value());

  // The older single-group rewrite form.
  pb::Transaction legacy;
  legacy.operation =
      pb::Rewrite{{MakeFragment(1, 2).ToProtobuf()}, {MakeFragment(5, 2).ToProtobuf()}, {}, {}};
  ASSERT_OK_AND_ASSIGN(back, Transaction::FromProto(legacy));
  const auto& groups = std::get<op::Rewrite>(back.operation).groups;
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].old_fragments[0].id, 1u);
  EXPECT_EQ(groups[0].new_fragments[0].id, 5u);

  // Bloom defaults.
  pb::Update stored;
  stored.inserted_rows = pb::KeyExistenceFilter{{1}, pb::BloomFilter{"ab", 16, 0, 0.0}};
  legacy.operation = stored;
  ASSERT_OK_AND_ASSIGN(back, Transaction::FromProto(legacy));
  const auto& bloom =
      std::get<BloomKeyFilter>(std::get<op::Update>(back.operation).inserted_rows_filter->data);
  EXPECT_EQ(bloom.number_of_items, 8192u);
  EXPECT_DOUBLE_EQ(bloom.probability, 0.00057);
}

TEST(TransactionTest, ReadingErrors) {
  struct Case {
    pb::Operation operation;
    std::string message;
  };
  pb::UpdateConfig mixed;
  mixed.upsert_values["k"] = "v";
  mixed.config_updates = pb::UpdateMap{};
  pb::Rewrite bad_rewrite;
  bad_rewrite.rewritten_indices.push_back(pb::RewrittenIndex{});
  pb::Rewrite short_uuid;
  short_uuid.rewritten_indices.push_back(pb::RewrittenIndex{pb::Uuid{"abc"}, {}, {}, 0});
  pb::Rewrite no_details;
  no_details.rewritten_indices.push_back(
      pb::RewrittenIndex{pb::Uuid{std::string(16, 'a')}, pb::Uuid{std::string(16, 'b')}, {}, 0});
  const std::vector<Case> cases = {
      {std::monostate{}, "Transaction message did not contain an operation"},
      {mixed, "Cannot mix old and new style UpdateConfig fields"},
      {pb::DataReplacement{{pb::DataReplacementGroup{1, std::nullopt}}},
       "DataReplacementGroup must have a new_file"},
      {bad_rewrite, "required field (old_id) missing from message"},
      {short_uuid, "Protobuf UUID is malformed"},
      {no_details, "new_index_details is a required field"},
      {pb::UpdateMemWalState{{pb::MergedGeneration{std::nullopt, 1}}},
       "Missing region_id in MergedGeneration"},
  };
  for (const Case& c : cases) {
    pb::Transaction message;
    message.operation = c.operation;
    Result<Transaction> result = Transaction::FromProto(message);
    ASSERT_FALSE(result.ok()) << c.message;
    EXPECT_EQ(ErrorText(result.status()), c.message);
  }
}

TEST(TransactionTest, ConfigKeyRule) {
  auto set = [](std::string key) {
    return op::UpdateConfig{UpdateMapFromUpsertsAndDeletes({{key, "1"}}, {}), {}, {}, {}};
  };
  auto remove = [](std::string key) {
    return op::UpdateConfig{UpdateMapFromUpsertsAndDeletes({}, {key}), {}, {}, {}};
  };
  EXPECT_TRUE(ConfigKeysOverlap(set("a"), set("a")));
  EXPECT_TRUE(ConfigKeysOverlap(set("a"), remove("a")));
  EXPECT_TRUE(ConfigKeysOverlap(remove("a"), set("a")));
  EXPECT_FALSE(ConfigKeysOverlap(remove("a"), remove("a")));
  EXPECT_FALSE(ConfigKeysOverlap(set("a"), set("b")));
  op::Overwrite overwrite;
  overwrite.config_upsert_values = std::map<std::string, std::string>{{"a", "x"}};
  EXPECT_TRUE(ConfigKeysOverlap(overwrite, remove("a")));
}

TEST(TransactionTest, KeyFilterIntersection) {
  KeyExistenceFilter a{{0}, std::unordered_set<uint64_t>{1, 2}};
  KeyExistenceFilter b{{0}, std::unordered_set<uint64_t>{3}};
  KeyExistenceFilter c{{0}, std::unordered_set<uint64_t>{2}};
  KeyExistenceFilter bloom1{{0}, BloomKeyFilter{std::string("\x01\x00", 2), 16, 10, 0.01}};
  KeyExistenceFilter bloom2{{0}, BloomKeyFilter{std::string("\x02\x00", 2), 16, 10, 0.01}};
  KeyExistenceFilter bloom3{{0}, BloomKeyFilter{std::string("\x03", 1), 8, 10, 0.01}};
  KeyExistenceFilter other_config{{0}, BloomKeyFilter{std::string("\x01\x00", 2), 16, 11, 0.01}};
  EXPECT_FALSE(a.Intersects(b).value());
  EXPECT_TRUE(a.Intersects(c).value());
  EXPECT_TRUE(a.Intersects(bloom1).value());
  EXPECT_FALSE(bloom1.Intersects(bloom2).value());
  EXPECT_THAT(ErrorText(bloom1.Intersects(bloom3).status()),
              ::testing::HasSubstr("Cannot compare bloom filters with different sizes"));
  EXPECT_THAT(ErrorText(bloom1.Intersects(other_config).status()),
              ::testing::HasSubstr("Bloom filter config mismatch"));
}

TEST(TransactionTest, TransactionFile) {
  auto store = ObjectStore::Memory();
  ObjectPath base = ObjectPath::FromLoose("t");
  Transaction t =
      Transaction::New(0, op::Append{{MakeFragment(0, 2)}}, "0f3c2a10-6d4b-4c1e-9a77-3b2d1e0f9c55");
  ASSERT_OK_AND_ASSIGN(std::string name, WriteTransactionFile(*store, base, t));
  EXPECT_EQ(name, "0-0f3c2a10-6d4b-4c1e-9a77-3b2d1e0f9c55.txn");
  ASSERT_OK_AND_ASSIGN(bool exists,
                       store->exists(ObjectPath::FromLoose("t/_transactions/" + name)));
  EXPECT_TRUE(exists);
  ASSERT_OK_AND_ASSIGN(Transaction back, ReadTransactionFile(*store, base, name));
  EXPECT_EQ(back.ToProto(), t.ToProto());
  EXPECT_EQ(back.read_version, 0u);
}

}  // namespace
}  // namespace vantri::quarn
