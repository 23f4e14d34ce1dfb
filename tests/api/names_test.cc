// Table names, locations, connection options, error texts and column
// definitions: the parts of the layer that touch no table.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/api/column_definitions.h"
#include "engine/api/connection.h"
#include "engine/api/error.h"
#include "engine/api/native_table.h"
#include "engine/api/table_internal.h"
#include "engine/core/error.h"
#include "lib/base/strings.h"
#include "tests/api/api_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn::api {
namespace {

using testing::ExpectApiError;

constexpr const char* kBadChars =
    "Table names can only contain alphanumeric characters, underscores, hyphens, and periods";

TEST(TableNameTest, ValidationRules) {
  struct Case {
    std::string name;
    const char* reason;  // null: valid
  };
  const Case cases[] = {
      {"memories", nullptr},
      {"memory_embeddings", nullptr},
      {"1.2.3", nullptr},
      {"a-._9", nullptr},
      {"", "Table names cannot be empty strings"},
      {"a b", kBadChars},
      {"a/b", kBadChars},
      {"../etc", kBadChars},
      {"a\\b", kBadChars},
      {"caf\xC3\xA9", kBadChars},
      {"a$b", kBadChars},
      {"name\n", kBadChars},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status status = ValidateTableName(c.name);
    if (c.reason == nullptr) {
      EXPECT_OK(status);
      continue;
    }
    ExpectApiError(status, ApiErrorCode::kInvalidTableName,
                   "Invalid table name (\"" + c.name + "\"): " + c.reason);
  }
}

TEST(TableNameTest, NamesFromDirectoryEntries) {
  EXPECT_EQ(
      TableNamesFromEntries({"memories.quarn", "a.b.quarn", ".quarn", "quarn", "notes.txt",
                             "x.QUARN", "x.quarn.bak", "x.quarn2", "y", "b.quarn", "b.quarn"}),
      (std::vector<std::string>{"memories", "a.b", "b", "b"}));
  EXPECT_TRUE(TableNamesFromEntries({}).empty());
}

TEST(TableNameTest, NameFromLocation) {
  struct Case {
    std::string location;
    std::optional<std::string> name;  // none: TableNotFound
  };
  const Case cases[] = {
      {"/data/store/memories.quarn", "memories"},
      {"/data/store/memories.quarn/", "memories"},
      {"memories", "memories"},
      {"/x/a.b.quarn", "a.b"},
      {"/x/.hidden", ".hidden"},
      {"file:///x/t.quarn", "t"},
      {"", std::nullopt},
      {"/x/..", std::nullopt},
      {"/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    Result<std::string> name = TableNameFromUri(c.location);
    if (c.name.has_value()) {
      ASSERT_OK(name.status());
      EXPECT_EQ(*name, *c.name);
    } else {
      ExpectApiError(name.status(), ApiErrorCode::kTableNotFound,
                     "Table '" + c.location + "' was not found");
      const ApiError* error = name.status().As<ApiError>();
      EXPECT_EQ(error->source().ToString(),
                "Could not extract table name from URI: '" + c.location + "'");
    }
  }
  EXPECT_EQ(ComposeTableId({}, "t"), "t");
  EXPECT_EQ(ComposeTableId({"a", "b"}, "t"), "a$b$t");
  EXPECT_EQ(IntervalText(std::nullopt), "None");
  EXPECT_EQ(IntervalText(std::chrono::seconds(5)), "5s");
  EXPECT_EQ(IntervalText(std::chrono::milliseconds(250)), "0.25s");
  EXPECT_EQ(IntervalText(std::chrono::nanoseconds(1)), "0.000000001s");
}

TEST(NewTableConfigTest, SplitsOptions) {
  struct Case {
    StorageOptionsMap options;
    std::optional<std::string> error;  // display text
    NewTableConfig config;
    StorageOptionsMap rest;
  };
  const Case cases[] = {
      {{}, std::nullopt, {}, {}},
      {{{"new_table_enable_stable_row_ids", "true"}, {"region", "x"}},
       std::nullopt,
       {std::nullopt, std::nullopt, true},
       {{"region", "x"}}},
      {{{"new_table_data_storage_version", "STABLE"},
        {"new_table_enable_v2_manifest_paths", "false"}},
       std::nullopt,
       {QuarnFileVersion::kStable, false, std::nullopt},
       {}},
      {{{"new_table_enable_stable_row_ids", "TRUE"}},
       "Invalid input, enable_stable_row_ids must be a boolean, received TRUE",
       {},
       {}},
      {{{"new_table_enable_v2_manifest_paths", "yes"}},
       "Invalid input, enable_v2_manifest_paths must be a boolean, received yes",
       {},
       {}},
  };
  for (const Case& c : cases) {
    auto split = ParseNewTableConfig(c.options);
    if (c.error.has_value()) {
      ASSERT_FALSE(split.ok());
      EXPECT_EQ(split.status().ToString(), *c.error);
      continue;
    }
    ASSERT_OK(split.status());
    EXPECT_EQ(split->first, c.config) << split->first.DebugString();
    EXPECT_EQ(split->second, c.rest);
  }
  auto bad_version = ParseNewTableConfig({{"new_table_data_storage_version", "9.9"}});
  ASSERT_FALSE(bad_version.ok());
  EXPECT_TRUE(bad_version.status().Is(ApiErrorCode::kQuarn));
  EXPECT_NE(bad_version.status().ToString().find("Unknown Quarn storage version: 9.9"),
            std::string::npos);
}

TEST(ApiErrorTest, DisplayTexts) {
  const Status internal = quarn::Error::Internal("x");
  const std::pair<Status, std::string> cases[] = {
      {ApiError::InvalidTableName("a b", "why"), "Invalid table name (\"a b\"): why"},
      {ApiError::InvalidInput("m"), "Invalid input, m"},
      {ApiError::TableNotFound("t"), "Table 't' was not found"},
      {ApiError::DatabaseNotFound("d"), "Database 'd' was not found"},
      {ApiError::DatabaseAlreadyExists("d"), "Database 'd' already exists."},
      {ApiError::IndexNotFound("i"), "Index 'i' was not found"},
      {ApiError::EmbeddingFunctionNotFound("f", "r"), "Embedding function 'f' was not found. : r"},
      {ApiError::TableAlreadyExists("t"), "Table 't' already exists"},
      {ApiError::CreateDir("/p", IoError("boom")), "Unable to created quarn dataset at /p: boom"},
      {ApiError::Schema("m"), "Schema Error: m"},
      {ApiError::Runtime("m"), "Runtime error: m"},
      {ApiError::Timeout("m"), "Timeout error: m"},
      {ApiError::ObjectStore("m"), "object_store error: m"},
      {ApiError::Quarn(internal), "quarn error: " + internal.ToString()},
      {ApiError::Arrow("m"), "Arrow error: m"},
      {ApiError::NotSupported("m"), "ZidezURError: not supported: m"},
      {ApiError::Other("m"), "m"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(status.ToString(), text);
  // An API error is never wrapped twice.
  Status inner = ApiError::TableNotFound("t");
  EXPECT_TRUE(ApiError::Quarn(inner).Is(ApiErrorCode::kTableNotFound));
  EXPECT_NE(WrappedEngineError(ApiError::Quarn(quarn::Error::Internal("x"))), nullptr);
}

TEST(ColumnDefinitionsTest, RoundTripAndStoredForm) {
  const std::vector<ColumnDefinition> defs = {
      ColumnDefinition{},
      ColumnDefinition{EmbeddingDefinition{"text", "vec", "openai"}},
      ColumnDefinition{EmbeddingDefinition{"text", std::nullopt, "f"}},
  };
  const std::string json = ColumnDefinitionsToJson(defs);
  EXPECT_EQ(json,
            "[{\"kind\":\"Physical\"},{\"kind\":{\"Embedding\":{\"source_column\":\"text\","
            "\"dest_column\":\"vec\",\"embedding_name\":\"openai\"}}},{\"kind\":{\"Embedding\":{"
            "\"source_column\":\"text\",\"dest_column\":null,\"embedding_name\":\"f\"}}}]");
  vantri::testing::WriteFuzzSeed("stored_text_fuzz", "column_definitions", json);
  ASSERT_OK_AND_ASSIGN(auto back, ColumnDefinitionsFromJson(json));
  EXPECT_EQ(back, defs);

  // Through the schema metadata; other entries stay.
  auto schema = testing::MemorySchema()->WithMetadata({{"other", "1"}});
  TableLayout layout = TableLayout::AllPhysical(schema);
  EXPECT_EQ(layout.definitions.size(), 3u);
  layout.definitions[2] = defs[1];
  arrow::SchemaPtr stored = layout.IntoSchemaWithDefinitions();
  EXPECT_EQ(stored->metadata().at("other"), "1");
  ASSERT_OK_AND_ASSIGN(TableLayout read, TableLayout::FromSchema(stored));
  EXPECT_EQ(read.definitions, layout.definitions);
  ASSERT_OK_AND_ASSIGN(TableLayout plain, TableLayout::FromSchema(schema));
  EXPECT_EQ(plain.definitions.size(), 3u);
}

TEST(ColumnDefinitionsTest, ReadsLenientFormsAndRefusesBadOnes) {
  const std::pair<std::string, size_t> good[] = {
      {"[]", 0},
      {" [ { \"kind\" : \"Physical\" , \"x\": 1 } ] ", 1},
      {"[[\"Physical\"]]", 1},
      {"[{\"kind\":{\"Embedding\":{\"embedding_name\":\"f\",\"source_column\":\"s\"}}}]", 1},
  };
  for (const auto& [text, count] : good) {
    ASSERT_OK_AND_ASSIGN(auto defs, ColumnDefinitionsFromJson(text));
    EXPECT_EQ(defs.size(), count) << text;
  }
  const std::string bad[] = {
      "[{\"kind\":\"Virtual\"}]",
      "[{\"kind\":\"Physical\"}] x",
      "[{}]",
      "[{\"kind\":\"Physical\",\"kind\":\"Physical\"}]",
      "[{\"kind\":{\"Embedding\":{\"source_column\":\"s\"}}}]",
      "{}",
  };
  for (const std::string& text : bad) {
    auto defs = ColumnDefinitionsFromJson(text);
    ASSERT_FALSE(defs.ok()) << text;
    EXPECT_TRUE(defs.status().Is(ApiErrorCode::kRuntime));
    EXPECT_TRUE(defs.status().ToString().starts_with(
        "Runtime error: Failed to deserialize column definitions: "))
        << defs.status().ToString();
  }
}

TEST(IndexStatisticsTest, StrictParse) {
  struct Case {
    std::string json;
    std::optional<std::string> error;
    TableIndexType type = TableIndexType::kBTree;
    std::optional<double> loss;
    std::optional<DistanceType> distance;
  };
  const std::string rows = "\"num_indexed_rows\":5,\"num_unindexed_rows\":1,";
  using std::nullopt;
  constexpr auto kBTree = TableIndexType::kBTree;
  const Case cases[] = {
      {"{" + rows + "\"index_type\":\"BTree\",\"indices\":[{}]}", nullopt, kBTree, nullopt,
       nullopt},
      {"{" + rows + "\"index_type\":\"BTREE\",\"indices\":[{}]}", nullopt, kBTree, nullopt,
       nullopt},
      {"{" + rows + "\"indices\":[{\"index_type\":\"LabelList\"}]}", nullopt,
       TableIndexType::kLabelList, nullopt, nullopt},
      {"{" + rows +
           "\"index_type\":\"IVF_PQ\",\"indices\":[{\"loss\":1.5},{},{\"loss\":2.0,"
           "\"metric_type\":\"l2\"}]}",
       nullopt, TableIndexType::kIvfPq, 3.5, DistanceType::kL2},
      {"{" + rows + "\"index_type\":\"IVF_PQ\",\"indices\":[{\"loss\":1.5},{}]}", nullopt,
       TableIndexType::kIvfPq, nullopt, nullopt},
      {"{" + rows + "\"index_type\":\"btree\",\"indices\":[{}]}",
       "Invalid input, error deserializing index statistics: ", kBTree, nullopt, nullopt},
      {"{\"num_indexed_rows\":5,\"index_type\":\"BTree\",\"indices\":[{}]}",
       "Invalid input, error deserializing index statistics: missing field "
       "`num_unindexed_rows`",
       kBTree, nullopt, nullopt},
      {"{" + rows + "\"index_type\":\"BTree\",\"indices\":[]}",
       "Invalid input, index statistics is empty", kBTree, nullopt, nullopt},
      {"{" + rows + "\"indices\":[{}]}", "Invalid input, index statistics was missing index type",
       kBTree, nullopt, nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    vantri::testing::WriteFuzzSeed("stored_text_fuzz", StrCat("index_stats_", &c - &cases[0]),
                                   c.json);
    Result<IndexStatistics> stats = ParseIndexStatistics(c.json);
    if (c.error.has_value()) {
      ASSERT_FALSE(stats.ok());
      EXPECT_TRUE(stats.status().ToString().starts_with(*c.error)) << stats.status().ToString();
      continue;
    }
    ASSERT_OK(stats.status());
    EXPECT_EQ(stats->num_indexed_rows, 5u);
    EXPECT_EQ(stats->num_unindexed_rows, 1u);
    EXPECT_EQ(stats->index_type, c.type);
    EXPECT_EQ(stats->loss, c.loss);
    EXPECT_EQ(stats->distance_type, c.distance);
  }
}

TEST(IndexStatisticsTest, TypeNamesOfTheListing) {
  const std::pair<std::string, TableIndexType> good[] = {
      {"btree", TableIndexType::kBTree},           {"LabelList", TableIndexType::kLabelList},
      {"LABELLIST", TableIndexType::kLabelList},   {"inverted", TableIndexType::kFts},
      {"ivf_hnsw_sq", TableIndexType::kIvfHnswSq},
  };
  for (const auto& [text, type] : good) {
    ASSERT_OK_AND_ASSIGN(TableIndexType parsed, TableIndexTypeFromStr(text));
    EXPECT_EQ(parsed, type) << text;
  }
  ExpectApiError(TableIndexTypeFromStr("ngram").status(), ApiErrorCode::kInvalidInput,
                 "Invalid input, the input value ngram is not a valid IndexType");
}

TEST(TableStatsTest, FragmentSummary) {
  FragmentStats empty = SummarizeFragmentRows({});
  EXPECT_EQ(empty.fragment_count, 0u);
  EXPECT_EQ(empty.rows_per_fragment.max, 0u);

  FragmentStats five = SummarizeFragmentRows({50, 10, 40, 30, 20});
  EXPECT_EQ(five.rows_per_fragment.p25, 20u);
  EXPECT_EQ(five.rows_per_fragment.p50, 30u);
  EXPECT_EQ(five.rows_per_fragment.p75, 40u);
  EXPECT_EQ(five.rows_per_fragment.p99, 50u);
  EXPECT_EQ(five.rows_per_fragment.mean, 30u);

  FragmentStats three = SummarizeFragmentRows({200'000, 50'000, 150'000});
  EXPECT_EQ(three.small_fragment_count, 1u);
  const FragmentRowSummary& s = three.rows_per_fragment;
  EXPECT_EQ(std::vector<uint64_t>({s.min, s.max, s.mean, s.p25, s.p50, s.p75, s.p99}),
            std::vector<uint64_t>({50'000, 200'000, 133'333, 50'000, 150'000, 200'000, 200'000}));
  EXPECT_EQ(SummarizeFragmentRows({100'000, 99'999}).small_fragment_count, 1u);
}

}  // namespace
}  // namespace vantri::quarn::api
