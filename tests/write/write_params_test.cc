#include "engine/dataset/write_params.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/dataset/dataset.h"
#include "engine/dataset/dataset_commit.h"
#include "engine/dataset/insert.h"
#include "engine/io/default_session.h"
#include "engine/table/commit.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"
#include "tests/write/write_test_util.h"

namespace vantri::quarn {
namespace {

using ::vantri::quarn::testing::ErrorText;
using ::vantri::quarn::testing::KindOf;

arrow::RecordBatchPtr Rows(int32_t n) {
  std::vector<int32_t> ids;
  for (int32_t i = 0; i < n; ++i) ids.push_back(i);
  return write_testing::Int32Batch({{"id", ids}});
}

Result<Dataset> Write(const std::string& uri, const WriteParams& params, int32_t rows = 4) {
  arrow::RecordBatchPtr batch = Rows(rows);
  arrow::SchemaPtr schema = batch->schema();
  write_testing::SingleBatchStream data(std::move(batch));
  return InsertBatches(uri, data, schema, params);
}

WriteParams Mode(DatasetWriteMode mode, std::optional<QuarnFileVersion> version = std::nullopt) {
  WriteParams params;
  params.mode = mode;
  params.data_storage_version = version;
  return params;
}

// (major, minor) of every data file of the version.
std::vector<std::pair<uint32_t, uint32_t>> FileVersions(const Dataset& ds) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const Fragment& f : *ds.manifest()->fragments) {
    for (const DataFile& d : f.files) out.emplace_back(d.file_major_version, d.file_minor_version);
  }
  return out;
}

size_t FilesUnder(const std::string& dir) {
  if (!std::filesystem::exists(dir)) return 0;
  size_t n = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) ++n;
  }
  return n;
}

TEST(WriteParamsTest, Defaults) {
  const WriteParams p;
  EXPECT_EQ(p.max_rows_per_file, 1048576u);
  EXPECT_EQ(p.max_rows_per_group, 1024u);
  EXPECT_EQ(p.max_bytes_per_file, 96636764160u);
  EXPECT_EQ(p.mode, DatasetWriteMode::kCreate);
  EXPECT_FALSE(p.store_params.has_value());
  ASSERT_NE(p.progress, nullptr);
  EXPECT_EQ(p.progress->DebugText(), "NoopFragmentWriteProgress");
  EXPECT_NE(p.progress.get(), WriteParams().progress.get());
  EXPECT_EQ(p.commit_handler, nullptr);
  EXPECT_FALSE(p.data_storage_version.has_value());
  EXPECT_FALSE(p.enable_stable_row_ids);
  EXPECT_TRUE(p.enable_v2_manifest_paths);
  EXPECT_EQ(p.session, nullptr);
  ASSERT_TRUE(p.auto_cleanup.has_value());
  EXPECT_EQ(p.auto_cleanup->interval, 20u);
  EXPECT_EQ(p.auto_cleanup->older_than_seconds, 1209600);
  EXPECT_FALSE(p.skip_auto_cleanup);
  EXPECT_EQ(p.transaction_properties, nullptr);
  EXPECT_FALSE(p.initial_bases || p.target_bases || p.target_base_names_or_paths);
}

TEST(WriteParamsTest, StorageVersionAndBlobLayoutRules) {
  ::vantri::testing::TempDir dir;
  using V = QuarnFileVersion;
  using Files = std::vector<std::pair<uint32_t, uint32_t>>;
  const std::string uri = dir.Join("t.quarn");
  ASSERT_OK_AND_ASSIGN(Dataset created, Write(uri, Mode(DatasetWriteMode::kCreate)));
  EXPECT_EQ(FileVersions(created), (Files{{2, 0}}));
  // Appends keep the table's version whatever is asked for.
  ASSERT_OK_AND_ASSIGN(Dataset appended, Write(uri, Mode(DatasetWriteMode::kAppend, V::kV2_1)));
  EXPECT_EQ(FileVersions(appended), (Files{{2, 0}, {2, 0}}));
  ASSERT_OK_AND_ASSIGN(Dataset same, Write(uri, Mode(DatasetWriteMode::kOverwrite)));
  EXPECT_EQ(FileVersions(same), (Files{{2, 0}}));
  // A requested version replaces the table's on overwrite (this build writes
  // no 2.1 files, which shows the request reached the file writer).
  Result<Dataset> newer = Write(uri, Mode(DatasetWriteMode::kOverwrite, V::kV2_1));
  EXPECT_NE(ErrorText(newer.status()).find("2.1"), std::string::npos) << newer.status().ToString();

  const std::string kMismatch =
      "Blob column version mismatch. Existing dataset uses {} but requested write requires {}. "
      "Changing blob version is not allowed";
  Result<Dataset> to_v2 = Write(uri, Mode(DatasetWriteMode::kOverwrite, V::kV2_2));
  EXPECT_EQ(KindOf(to_v2.status()), ErrorKind::kInvalidInput);
  EXPECT_EQ(ErrorText(to_v2.status()), StrFormat(kMismatch, "V1", "V2"));

  // A table whose layout is V2 refuses writes below 2.2, appends included.
  ASSERT_OK(ApplyCommit(same,
                        Transaction::New(same.version_number(),
                                         op::UpdateConfig{UpdateMapFromUpsertsAndDeletes(
                                                              {{"quarn.blob.version", "2"}}, {}),
                                                          std::nullopt,
                                                          std::nullopt,
                                                          {}}),
                        {}, {}));
  for (DatasetWriteMode mode : {DatasetWriteMode::kOverwrite, DatasetWriteMode::kAppend}) {
    Result<Dataset> to_v1 = Write(uri, Mode(mode, V::kV2_1));
    EXPECT_EQ(ErrorText(to_v1.status()), StrFormat(kMismatch, "V2", "V1"));
  }
  EXPECT_EQ(FilesUnder(dir.Join("t.quarn/data")), 3u);
}

TEST(WriteParamsTest, OverwriteMovesTheTableToTheRequestedVersion) {
  ::vantri::testing::TempDir dir;
  const std::string uri = dir.Join("t.quarn");
  // No rows: a 2.1 table without files, which this build can make.
  ASSERT_OK(Write(uri, Mode(DatasetWriteMode::kCreate, QuarnFileVersion::kV2_1), 0).status());
  ASSERT_OK_AND_ASSIGN(Dataset overwritten,
                       Write(uri, Mode(DatasetWriteMode::kOverwrite, QuarnFileVersion::kV2_0)));
  EXPECT_EQ(overwritten.manifest()->data_storage_format.version, "2.0");
  EXPECT_EQ(FileVersions(overwritten), (std::vector<std::pair<uint32_t, uint32_t>>{{2, 0}}));
}

TEST(WriteParamsTest, BaseChecksComeBeforeAnyData) {
  ::vantri::testing::TempDir dir;
  const std::string uri = dir.Join("t.quarn");
  ASSERT_OK(Write(uri, WriteParams{}).status());
  struct Case {
    const char* name;
    DatasetWriteMode mode;
    bool initial;
    bool both_targets;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"append registers", DatasetWriteMode::kAppend, true, false,
       "Cannot register new bases in Append mode. Only CREATE mode can register new bases."},
      {"overwrite registers", DatasetWriteMode::kOverwrite, true, false,
       "Cannot register new bases in Overwrite mode. Only CREATE mode can register new bases."},
      {"two target lists", DatasetWriteMode::kAppend, false, true,
       "Cannot specify both target_base_names_or_paths and target_bases. Use one or the other."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteParams params = Mode(c.mode);
    if (c.initial) params.initial_bases = std::vector<BasePath>{BasePath{1, "b", false, "x"}};
    if (c.both_targets) {
      params.target_bases = std::vector<uint32_t>{1};
      params.target_base_names_or_paths = std::vector<std::string>{"b"};
    }
    Result<Dataset> refused = Write(uri, params);
    EXPECT_EQ(KindOf(refused.status()), ErrorKind::kInvalidInput);
    EXPECT_EQ(ErrorText(refused.status()), c.text);
    EXPECT_EQ(FilesUnder(dir.Join("t.quarn/data")), 1u);
  }
  WriteParams unknown = Mode(DatasetWriteMode::kAppend);
  unknown.target_bases = std::vector<uint32_t>{7};
  EXPECT_EQ(KindOf(Write(uri, unknown).status()), ErrorKind::kInvalidInput);
}

TEST(WriteParamsTest, TargetBasesReceiveFilesInTurn) {
  ::vantri::testing::TempDir dir;
  const std::string a = dir.Join("a");
  const std::string b = dir.Join("b");
  WriteParams params;
  params.max_rows_per_file = 2;
  params.initial_bases = std::vector<BasePath>{BasePath{1, std::nullopt, false, a},
                                               BasePath{2, std::string("bee"), true, b}};
  params.target_base_names_or_paths = std::vector<std::string>{"bee", a};
  ASSERT_OK_AND_ASSIGN(Dataset ds, Write(dir.Join("t.quarn"), params, 5));
  std::vector<std::optional<uint32_t>> bases;
  for (const Fragment& f : *ds.manifest()->fragments) bases.push_back(f.files[0].base_id);
  EXPECT_EQ(bases, (std::vector<std::optional<uint32_t>>{2, 1, 2}));
  EXPECT_EQ(FilesUnder(dir.Join("b/data")), 2u);
  EXPECT_EQ(FilesUnder(a), 1u);
  EXPECT_EQ(FilesUnder(dir.Join("t.quarn/data")), 0u);
  EXPECT_EQ(ds.manifest()->base_paths.size(), 2u);
  ASSERT_OK_AND_ASSIGN(uint64_t rows, ds.CountAllRows());
  EXPECT_EQ(rows, 5u);

  // Appending by id into a base the table registered.
  WriteParams append = Mode(DatasetWriteMode::kAppend);
  append.target_bases = std::vector<uint32_t>{1};
  ASSERT_OK_AND_ASSIGN(Dataset more, Write(dir.Join("t.quarn"), append));
  EXPECT_EQ(more.manifest()->fragments->back().files[0].base_id, std::optional<uint32_t>(1));
  EXPECT_EQ(FilesUnder(a), 2u);
}

TEST(WriteParamsTest, CommitSideParametersReachTheCommit) {
  ::vantri::testing::TempDir dir;
  const std::string uri = dir.Join("t.quarn");
  WriteParams params;
  params.session = DefaultSession();
  ASSERT_OK_AND_ASSIGN(params.commit_handler, CommitHandlerForUri(uri));
  params.transaction_properties = std::make_shared<const std::map<std::string, std::string>>(
      std::map<std::string, std::string>{{"who", "test"}});
  ASSERT_OK_AND_ASSIGN(Dataset ds, Write(uri, params));
  EXPECT_EQ(ds.session().get(), params.session.get());
  EXPECT_EQ(ds.commit_handler().get(), params.commit_handler.get());
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<const Transaction> txn, ds.ReadTransaction());
  ASSERT_NE(txn->transaction_properties, nullptr);
  EXPECT_EQ(txn->transaction_properties->at("who"), "test");

  // An existing table given by URI is opened with the write's session too.
  WriteParams append = Mode(DatasetWriteMode::kAppend);
  append.session = params.session;
  ASSERT_OK_AND_ASSIGN(Dataset appended, Write(uri, append));
  EXPECT_EQ(appended.session().get(), params.session.get());
}

}  // namespace
}  // namespace vantri::quarn
