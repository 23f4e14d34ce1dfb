#include "engine/index/scalar/scalar_index_info.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/index/scalar/dataset_indices.h"
#include "engine/index/scalar/scalar_index.h"
#include "lib/base/strings.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"
#include "tests/write/write_test_util.h"

namespace vantri::quarn {
namespace {

// Answers every comparison with a split naming its index.
class NamedParser final : public IndexQueryParser {
 public:
  NamedParser(std::string name, bool answers) : name_(std::move(name)), answers_(answers) {}
  std::string DebugString() const override { return name_; }
  std::optional<FilterSplit> ParseIsNull(std::string_view column) const override {
    if (!answers_) return std::nullopt;
    return FilterSplit::RefineOnly(sql::Col(name_));
  }

 private:
  std::string name_;
  bool answers_;
};

// Indexes named "noparse*" offer no parser; "mute*" parsers refuse everything.
class ParserPlugin final : public ScalarIndexPlugin {
 public:
  std::string DebugString() const override { return "ParserPlugin"; }
  Result<std::unique_ptr<TrainingRequest>> NewTrainingRequest(std::string_view,
                                                              const Field&) const override {
    return Error::NotSupported(TextError::Box("parser"));
  }
  Result<BuiltIndex> TrainIndex(std::unique_ptr<arrow::RecordBatchStream>, const IndexStore&,
                                const TrainingRequest&,
                                const std::optional<std::vector<uint32_t>>&) const override {
    return Error::NotSupported(TextError::Box("parser"));
  }
  std::string_view Name() const override { return "Parser"; }
  bool ProvidesExactAnswer() const override { return true; }
  uint32_t Version() const override { return 0; }
  std::shared_ptr<const IndexQueryParser> NewQueryParser(std::string_view index_name,
                                                         const pb::Any&) const override {
    if (index_name.substr(0, 7) == "noparse") return nullptr;
    return std::make_shared<NamedParser>(std::string(index_name),
                                         index_name.substr(0, 4) != "mute");
  }
  Result<std::shared_ptr<const ScalarIndex>> LoadIndex(std::shared_ptr<const IndexStore>,
                                                       const pb::Any&,
                                                       std::shared_ptr<const FragReuseIndex>,
                                                       const QuarnCache&) const override {
    return Error::NotSupported(TextError::Box("parser"));
  }
};

IndexMetadata InfoRecord(std::string name, uint8_t uuid_byte, std::vector<int32_t> fields,
                         std::optional<std::vector<uint32_t>> bitmap,
                         std::string url = "/quarn.table.ParserIndexDetails") {
  IndexMetadata r;
  r.uuid.fill(uuid_byte);
  r.name = std::move(name);
  r.fields = std::move(fields);
  if (bitmap.has_value()) r.fragment_bitmap = Bitmap::FromValues(*bitmap);
  r.index_details = std::make_shared<const pb::Any>(pb::Any{std::move(url), ""});
  return r;
}

class ScalarIndexInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto plugin = std::make_shared<ParserPlugin>();
    Result<std::shared_ptr<const ScalarIndexPlugin>> builtin =
        ScalarIndexPluginRegistry::Global()->GetPluginByName("inverted");
    if (builtin.ok()) inverted_ = *builtin;
    ScalarIndexPluginRegistry::Global()->RegisterPlugin("ParserIndexDetails", plugin);
    ScalarIndexPluginRegistry::Global()->RegisterPlugin("InvertedIndexDetails", plugin);
    // Fragments 0, 1, 2; field 0 is "id", field 1 is "v".
    ASSERT_OK_AND_ASSIGN(Dataset written,
                         write_testing::WriteIdTable(dir_.Join("t.quarn"), 30, 10));
    dataset_.emplace(std::move(written));
  }
  // Puts the built-in full-text plugin back for the tests that follow.
  void TearDown() override {
    ScalarIndexPluginRegistry::Global()->UnregisterPlugin("parser");
    ScalarIndexPluginRegistry::Global()->UnregisterPlugin("inverted");
    if (inverted_ != nullptr) {
      ScalarIndexPluginRegistry::Global()->RegisterPlugin("InvertedIndexDetails", inverted_);
    }
  }

  std::shared_ptr<const ScalarIndexPlugin> inverted_;
  ::vantri::testing::TempDir dir_;
  std::optional<Dataset> dataset_;
};

TEST_F(ScalarIndexInfoTest, UsableIndexesGroupedByColumn) {
  ASSERT_OK_AND_ASSIGN(DatasetIndexInfo empty, DatasetIndexInfo::Of(*dataset_));
  EXPECT_TRUE(empty.empty());

  ASSERT_OK(CommitIndexChange(
      *dataset_,
      {InfoRecord("mute_v", 1, {1}, {{0, 1}}), InfoRecord("b_v", 2, {1}, {{2}}),
       InfoRecord("gone_id", 3, {0}, {{7}}),
       InfoRecord("fts_id", 4, {0}, {{7}}, "/quarn.table.InvertedIndexDetails"),
       InfoRecord("two_fields", 5, {0, 1}, {{0}}), InfoRecord("noparse_id", 6, {0}, {{0}}),
       InfoRecord("vec_v", 7, {1}, {{0}}, "/quarn.table.VectorIndexDetails")},
      {}));
  ASSERT_OK_AND_ASSIGN(DatasetIndexInfo info, DatasetIndexInfo::Of(*dataset_));
  std::vector<std::string> columns;
  for (const auto& [path, column] : info.columns()) {
    std::vector<std::string> parsers;
    for (const auto& parser : column.parser->parsers()) parsers.push_back(parser->DebugString());
    columns.push_back(StrCat(path, ":", StrJoin(parsers, "+")));
  }
  EXPECT_EQ(columns, (std::vector<std::string>{"id:fts_id", "v:mute_v+b_v"}));

  // The column's parser takes the first answer of its members.
  std::optional<IndexedColumnLookup::Entry> v = info.FindIndex("v");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->type->id(), arrow::Type::kInt32);
  std::optional<FilterSplit> split = v->parser->ParseIsNull("v");
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->refine_filter->ToString(), sql::Col("b_v")->ToString());
  EXPECT_FALSE(info.FindIndex("missing").has_value());
}

TEST_F(ScalarIndexInfoTest, Failures) {
  struct Case {
    IndexMetadata record;
    std::string message;
  };
  const std::vector<Case> cases = {
      {InfoRecord("ghost", 1, {42}, {{0}}),
       "Index referenced a field with id 42 which did not exist in the schema"},
      {InfoRecord("unknown", 2, {0}, {{0}}, "/quarn.table.NobodyIndexDetails"),
       "No scalar index plugin found for name nobody"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_OK(CommitIndexChange(*dataset_, {c.record}, {}));
    Status failed = DatasetIndexInfo::Of(*dataset_).status();
    EXPECT_NE(testing::ErrorText(failed).find(c.message), std::string::npos) << failed.ToString();
    ASSERT_OK(DropIndex(*dataset_, c.record.name));
  }
}

}  // namespace
}  // namespace vantri::quarn
