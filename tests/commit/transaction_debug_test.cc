#include "engine/dataset/transaction_debug.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

TEST(TransactionDebugTest, OperationRecordForms) {
  struct Case {
    Operation operation;
    std::string single_line;
  };
  op::Clone named;
  named.ref_name = "v1";
  named.ref_version = 3;
  op::Update update;
  update.update_mode = UpdateMode::kRewriteColumns;
  const Case cases[] = {
      {op::Append{}, "Append { fragments: [] }"},
      {op::Restore{7}, "Restore { version: 7 }"},
      {op::ReserveFragments{12}, "ReserveFragments { num_fragments: 12 }"},
      {op::Delete{{}, {4}, "a = \"x\""},
       "Delete { updated_fragments: [], deleted_fragment_ids: [4], predicate: \"a = \\\"x\\\"\" }"},
      {op::Clone{},
       "Clone { is_shallow: false, ref_name: None, ref_version: 0, ref_path: \"\", "
       "branch_name: None }"},
      {named,
       "Clone { is_shallow: false, ref_name: Some(\"v1\"), ref_version: 3, ref_path: \"\", "
       "branch_name: None }"},
      {op::Update{},
       "Update { removed_fragment_ids: [], updated_fragments: [], new_fragments: [], "
       "fields_modified: [], merged_generations: [], "
       "fields_for_preserving_frag_bitmap: [], update_mode: None, "
       "inserted_rows_filter: None }"},
      {update,
       "Update { removed_fragment_ids: [], updated_fragments: [], new_fragments: [], "
       "fields_modified: [], merged_generations: [], "
       "fields_for_preserving_frag_bitmap: [], update_mode: Some(RewriteColumns), "
       "inserted_rows_filter: None }"},
      {op::UpdateConfig{},
       "UpdateConfig { config_updates: None, table_metadata_updates: None, "
       "schema_metadata_updates: None, field_metadata_updates: {} }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToDebugString(c.operation, false), c.single_line);
  }
  EXPECT_EQ(ToDebugString(Operation{op::Restore{7}}, true), "Restore {\n    version: 7,\n}");
}

TEST(TransactionDebugTest, AuxiliaryRecordsAndTransaction) {
  op::UpdateConfig config;
  config.config_updates = UpdateMapFromUpsertsAndDeletes({{"k", "v"}}, {"gone"});
  EXPECT_EQ(ToDebugString(Operation{config}, false),
            "UpdateConfig { config_updates: Some(UpdateMap { update_entries: [UpdateMapEntry { "
            "key: \"k\", value: Some(\"v\") }, UpdateMapEntry { key: \"gone\", value: None }], "
            "replace: false }), table_metadata_updates: None, schema_metadata_updates: None, "
            "field_metadata_updates: {} }");

  MergedGeneration generation;
  generation.generation = 5;
  EXPECT_EQ(ToDebugString(generation, false),
            "MergedGeneration { region_id: 00000000-0000-0000-0000-000000000000, generation: 5 }");

  Transaction transaction = Transaction::New(2, op::ReserveFragments{1}, "u-1");
  EXPECT_EQ(ToDebugString(transaction, false),
            "Transaction { read_version: 2, uuid: \"u-1\", operation: ReserveFragments { "
            "num_fragments: 1 }, tag: None, transaction_properties: None }");
}

}  // namespace
}  // namespace vantri::quarn
