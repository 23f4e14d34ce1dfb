#include "engine/dataset/clone.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/dataset/dataset_builder.h"
#include "engine/dataset/dataset_take.h"
#include "engine/dataset/transaction.h"
#include "tests/dataset/rows_table_util.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using rows_testing::IntValues;
using rows_testing::RowsSchema;
using rows_testing::WriteRows;
using ::vantri::quarn::testing::ErrorText;
using ::vantri::quarn::testing::KindOf;
using ::vantri::testing::TempDir;

std::vector<int64_t> AllIds(const Dataset& dataset) {
  Result<uint64_t> count = CountLiveRows(dataset);
  EXPECT_OK(count.status());
  std::vector<uint64_t> positions(count.ok() ? *count : 0);
  for (size_t i = 0; i < positions.size(); ++i) positions[i] = i;
  Schema projection;
  projection.fields.push_back(*dataset.schema().ResolveFieldPath("id"));
  Result<arrow::RecordBatchPtr> batch = TakePositions(dataset, positions, projection);
  EXPECT_OK(batch.status());
  return batch.ok() ? IntValues(**batch, "id") : std::vector<int64_t>{};
}

std::vector<int64_t> Range(int64_t first, int64_t end) {
  std::vector<int64_t> out;
  for (int64_t i = first; i < end; ++i) out.push_back(i);
  return out;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A table with versions 1..3: ids [0,4), then [4,7), then [7,9) appended.
Dataset ThreeVersions(const std::string& uri) {
  EXPECT_OK(WriteRows(uri, 0, 4, DatasetWriteMode::kCreate, 2).status());
  EXPECT_OK(WriteRows(uri, 4, 3, DatasetWriteMode::kAppend).status());
  Result<Dataset> latest = WriteRows(uri, 7, 2, DatasetWriteMode::kAppend);
  EXPECT_OK(latest.status());
  return *latest;
}

TEST(ShallowCloneTest, ShowsTheSourceVersionWithoutCopying) {
  TempDir dir;
  const std::string source_uri = dir.Join("source.quarn");
  const Dataset source = ThreeVersions(source_uri);
  const std::string target_uri = dir.Join("copy.quarn");

  ASSERT_OK_AND_ASSIGN(Dataset clone, ShallowClone(source, target_uri, 2));
  EXPECT_EQ(clone.version_number(), 2u);
  EXPECT_EQ(clone.uri(), target_uri);
  EXPECT_FALSE(clone.branch().has_value());
  EXPECT_EQ(AllIds(clone), Range(0, 7));
  // The files stay under the source: the clone wrote no data directory.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("copy.quarn/data")));
  const auto& bases = clone.manifest()->base_paths;
  ASSERT_EQ(bases.size(), 1u);
  EXPECT_EQ(bases.begin()->second.path, source_uri);
  EXPECT_TRUE(bases.begin()->second.is_dataset_root);
  EXPECT_FALSE(bases.begin()->second.name.has_value());

  ASSERT_OK_AND_ASSIGN(auto txn, clone.ReadTransaction());
  ASSERT_NE(txn, nullptr);
  const auto* op = std::get_if<op::Clone>(&txn->operation);
  ASSERT_NE(op, nullptr);
  EXPECT_TRUE(op->is_shallow);
  EXPECT_EQ(op->ref_version, 2u);
  EXPECT_EQ(op->ref_path, source_uri);
  EXPECT_FALSE(op->branch_name.has_value());

  // Reopened from disk, and the source is untouched.
  ASSERT_OK_AND_ASSIGN(Dataset reopened, Dataset::Open(target_uri));
  EXPECT_EQ(reopened.version_number(), 2u);
  EXPECT_EQ(AllIds(reopened), Range(0, 7));
  ASSERT_OK_AND_ASSIGN(Dataset source_latest, Dataset::Open(source_uri));
  EXPECT_EQ(source_latest.version_number(), 3u);
  ASSERT_OK_AND_ASSIGN(auto versions, source_latest.ListVersions());
  EXPECT_EQ(versions.size(), 3u);
}

TEST(ShallowCloneTest, Failures) {
  TempDir dir;
  const Dataset source = ThreeVersions(dir.Join("source.quarn"));

  // A version the source lacks passes resolution and fails reading its manifest.
  Result<Dataset> missing = ShallowClone(source, dir.Join("missing.quarn"), 42);
  EXPECT_EQ(KindOf(missing.status()), ErrorKind::kDatasetNotFound) << ErrorText(missing.status());

  // A target that already holds a table gets no clone.
  ASSERT_OK(ShallowClone(source, dir.Join("twice.quarn"), 1).status());
  Result<Dataset> again = ShallowClone(source, dir.Join("twice.quarn"), 1);
  EXPECT_EQ(KindOf(again.status()), ErrorKind::kInternal) << ErrorText(again.status());
  EXPECT_NE(ErrorText(again.status()).find("Clone operation should not enter build_manifest."),
            std::string::npos);
  ASSERT_OK_AND_ASSIGN(Dataset twice, Dataset::Open(dir.Join("twice.quarn")));
  EXPECT_EQ(twice.version_number(), 1u);
  EXPECT_EQ(AllIds(twice), Range(0, 4));
}

TEST(CreateBranchTest, BranchesOfBranchesReadTheirParentsFiles) {
  TempDir dir;
  const std::string root_uri = dir.Join("t.quarn");
  const Dataset main = ThreeVersions(root_uri);

  ASSERT_OK_AND_ASSIGN(Dataset dev, CreateBranch(main, "dev", 2));
  EXPECT_EQ(dev.branch(), std::optional<std::string>("dev"));
  EXPECT_EQ(dev.version_number(), 2u);
  EXPECT_EQ(AllIds(dev), Range(0, 7));
  EXPECT_TRUE(std::filesystem::exists(dir.Join("t.quarn/tree/dev/_versions")));
  const std::string dev_record = ReadText(dir.Join("t.quarn/_refs/branches/dev.json"));
  EXPECT_EQ(dev_record.rfind("{\n  \"parentBranch\": null,\n  \"parentVersion\": 2,\n", 0), 0u)
      << dev_record;

  // Write on the branch, then branch off it with a segmented name.
  ASSERT_OK_AND_ASSIGN(Dataset dev3, WriteRows(std::make_shared<const Dataset>(dev), 100, 2,
                                               DatasetWriteMode::kAppend));
  EXPECT_EQ(dev3.version_number(), 3u);
  ASSERT_OK_AND_ASSIGN(Dataset feature, CreateBranch(dev3, "feature/x", 3));
  EXPECT_EQ(feature.branch(), std::optional<std::string>("feature/x"));
  std::vector<int64_t> expected = Range(0, 7);
  expected.push_back(100);
  expected.push_back(101);
  EXPECT_EQ(AllIds(feature), expected);
  EXPECT_TRUE(std::filesystem::exists(dir.Join("t.quarn/tree/feature/x/_versions")));
  // The dev files reached through a new base named after the source branch;
  // the root's files through the base dev already had.
  const auto& bases = feature.manifest()->base_paths;
  ASSERT_EQ(bases.size(), 2u);
  EXPECT_FALSE(bases.at(0).name.has_value());
  EXPECT_EQ(bases.at(1).name, std::optional<std::string>("dev"));
  EXPECT_EQ(bases.at(1).path, dev.uri());
  const std::string feature_record = ReadText(dir.Join("t.quarn/_refs/branches/feature%2Fx.json"));
  EXPECT_NE(feature_record.find("\"parentBranch\": \"dev\""), std::string::npos) << feature_record;

  // Both open by branch name, and main is unchanged.
  ASSERT_OK_AND_ASSIGN(Dataset opened,
                       DatasetBuilder::FromUri(root_uri).WithBranch("feature/x", {}).Load());
  EXPECT_EQ(AllIds(opened), expected);
  ASSERT_OK_AND_ASSIGN(Dataset main_latest, Dataset::Open(root_uri));
  EXPECT_EQ(AllIds(main_latest), Range(0, 9));
  ASSERT_OK_AND_ASSIGN(auto listed, main.branches().List());
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed["feature/x"].parent_branch, std::optional<std::string>("dev"));
  EXPECT_EQ(listed["feature/x"].parent_version, 3u);
}

TEST(CreateBranchTest, FailuresAndDeletion) {
  TempDir dir;
  const std::string root_uri = dir.Join("t.quarn");
  const Dataset main = ThreeVersions(root_uri);

  struct Case {
    std::string name;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"main", ErrorKind::kInvalidRef, "Branch name cannot be 'main'"},
      {"bad name", ErrorKind::kInvalidRef, "contains invalid characters"},
      {"../escape", ErrorKind::kInvalidRef, "Branch name cannot contain '..'"},
  };
  for (const Case& c : cases) {
    Result<Dataset> made = CreateBranch(main, c.name, 1);
    EXPECT_EQ(KindOf(made.status()), c.kind) << c.name << ": " << ErrorText(made.status());
    EXPECT_NE(ErrorText(made.status()).find(c.message), std::string::npos)
        << ErrorText(made.status());
  }
  // Refused before anything was written.
  ASSERT_OK_AND_ASSIGN(auto none, main.branches().List());
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(std::filesystem::exists(dir.Join("t.quarn/tree")));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("escape")));
  ASSERT_OK_AND_ASSIGN(Dataset main_latest, Dataset::Open(root_uri));
  EXPECT_EQ(main_latest.version_number(), 3u);

  ASSERT_OK(CreateBranch(main, "dev", 1).status());
  // The existing branch directory is met by the commit before the record check.
  Result<Dataset> twice = CreateBranch(main, "dev", 1);
  EXPECT_EQ(KindOf(twice.status()), ErrorKind::kInternal) << ErrorText(twice.status());
  // Another version number fails as well, and no version is added.
  EXPECT_FALSE(CreateBranch(main, "dev", 3).ok());
  ASSERT_OK_AND_ASSIGN(Dataset dev1,
                       DatasetBuilder::FromUri(root_uri).WithBranch("dev", {}).Load());
  EXPECT_EQ(dev1.version_number(), 1u);

  ASSERT_OK(main.branches().Delete("dev", /*force=*/false));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("t.quarn/tree/dev")));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("t.quarn/_refs/branches/dev.json")));
  // The name is free again.
  ASSERT_OK_AND_ASSIGN(Dataset dev, CreateBranch(main, "dev", 3));
  EXPECT_EQ(AllIds(dev), Range(0, 9));
}

}  // namespace
}  // namespace vantri::quarn
