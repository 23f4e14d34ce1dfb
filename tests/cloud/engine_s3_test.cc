// The engine's tables at s3:// locations, served by the fake S3 server (and,
// where npm could install it, by s3rver): the same steps give the same rows
// as on a local table; concurrent appends from threads and from processes
// each land exactly once, also when requests fail and bodies are cut.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "engine/api/connection.h"
#include "engine/api/table.h"
#include "engine/dataset/dataset_builder.h"
#include "engine/dataset/dataset_take.h"
#include "lib/arrow/array.h"
#include "lib/arrow/builder.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/env.h"
#include "tests/cloud/cloud_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn::api {
namespace {

arrow::SchemaPtr DocSchema() {
  return arrow::MakeSchema({arrow::MakeField("id", arrow::Utf8(), /*nullable=*/false),
                            arrow::MakeField("body", arrow::Utf8()),
                            arrow::MakeField("n", arrow::Int64())});
}

arrow::RecordBatchPtr DocRows(const std::vector<std::pair<std::string, std::string>>& docs,
                              int64_t first_n) {
  arrow::StringBuilder ids(arrow::Utf8());
  arrow::StringBuilder bodies(arrow::Utf8());
  arrow::NumericBuilder<int64_t> ns(arrow::Int64());
  int64_t n = first_n;
  for (const auto& [id, body] : docs) {
    ids.Append(id);
    bodies.Append(body);
    ns.Append(n++);
  }
  return arrow::RecordBatch::MakeUnchecked(
      DocSchema(), {ids.Finish().value(), bodies.Finish().value(), ns.Finish().value()},
      static_cast<int64_t>(docs.size()));
}

std::vector<std::string> Column(const std::vector<arrow::RecordBatchPtr>& batches,
                                const char* name) {
  std::vector<std::string> out;
  for (const arrow::RecordBatchPtr& batch : batches) {
    arrow::VarBinaryView<int32_t> column(*batch->GetColumnByName(name));
    for (int64_t i = 0; i < column.length(); ++i) out.emplace_back(column.Value(i));
  }
  return out;
}

Result<std::vector<arrow::RecordBatchPtr>> Run(const api::Query& query) {
  ASSIGN_OR_RETURN(BatchStreamPtr stream, query.Execute());
  return arrow::CollectStream(*stream);
}

// Everything one pass of the steps observes.
struct Observed {
  std::vector<std::string> scan;
  uint64_t filtered = 0;
  std::vector<std::string> taken;
  std::vector<std::string> searched;
  uint64_t old_count = 0;
  std::vector<uint64_t> versions;
  friend bool operator==(const Observed&, const Observed&) = default;
  friend void PrintTo(const Observed& o, std::ostream* out) {
    *out << "scan [" << StrJoin(o.scan, ",") << "] filtered " << o.filtered << " taken ["
         << StrJoin(o.taken, ",") << "] searched [" << StrJoin(o.searched, ",") << "] old_count "
         << o.old_count << " versions " << o.versions.size();
  }
};

Observed RunSteps(const ConnectRequest& request) {
  Observed out;
  Result<Connection> db = Connect(request);
  EXPECT_OK(db.status());
  if (!db.ok()) return out;
  Result<Table> created = db->CreateEmptyTable("t", DocSchema());
  EXPECT_OK(created.status());
  if (!created.ok()) return out;
  Table table = *created;
  const std::vector<std::vector<std::pair<std::string, std::string>>> batches = {
      {{"a", "apple pie recipe"}, {"b", "banana bread"}, {"c", "apple apple orchard"}},
      {{"d", "cherry tart"}, {"e", "green apple"}},
      {{"f", "plum jam"}, {"g", "apple crumble cherry tart pie"}},
  };
  int64_t n = 0;
  for (const auto& rows : batches) {
    EXPECT_OK(table.Add(DocSchema(), {DocRows(rows, n)}).status());
    n += static_cast<int64_t>(rows.size());
  }
  api::Query all = table.Query();
  all.Select({"id"});
  out.scan = Column(Run(all).ValueOr(std::vector<arrow::RecordBatchPtr>{}), "id");
  std::sort(out.scan.begin(), out.scan.end());
  out.filtered = table.CountRows("n >= 2 AND body LIKE '%apple%'").ValueOr(0);

  Result<Dataset> dataset = DatasetBuilder::FromUri(StrCat(request.uri, "/t.quarn"))
                                .WithStorageOptions(request.options)
                                .Load();
  EXPECT_OK(dataset.status());
  if (dataset.ok()) {
    Result<arrow::RecordBatchPtr> taken = TakePositions(*dataset, {6, 0, 3}, dataset->schema());
    EXPECT_OK(taken.status());
    if (taken.ok()) out.taken = Column({*taken}, "body");
  }

  IndexRequest index;
  index.columns = {"body"};
  index.kind = IndexKind::kFts;
  EXPECT_OK(table.CreateIndex(index));
  api::Query search = table.Query();
  search.Select({"id"}).FullTextSearch(FullTextSearchQuery::FromText("apple"));
  out.searched = Column(Run(search).ValueOr(std::vector<arrow::RecordBatchPtr>{}), "id");

  EXPECT_OK(table.Checkout(2));
  out.old_count = table.CountRows().ValueOr(0);
  EXPECT_OK(table.CheckoutLatest());
  for (const TableVersion& v : table.ListVersions().ValueOr(std::vector<TableVersion>{}))
    out.versions.push_back(v.version);
  return out;
}

class EngineOnS3Test : public ::testing::Test {
 protected:
  void SetUp() override { cloud_testing::AddTestKeys(server_); }
  ConnectRequest S3Request(std::string_view db) {
    ConnectRequest request;
    request.uri = StrCat("s3://bucket/", db);
    request.options = cloud_testing::FakeOptions(server_);
    request.options["client_max_retries"] = "20";
    return request;
  }
  ::vantri::testing::FakeS3Server server_;
};

TEST_F(EngineOnS3Test, SameRowsAsALocalTable) {
  vantri::testing::TempDir dir;
  ConnectRequest local;
  local.uri = dir.path();
  Observed on_disk = RunSteps(local);
  Observed on_s3 = RunSteps(S3Request("db"));
  EXPECT_EQ(on_s3, on_disk);
  EXPECT_EQ(on_s3.scan.size(), 7u);
  EXPECT_EQ(on_s3.old_count, 3u);
  EXPECT_EQ(on_s3.taken, (std::vector<std::string>{"apple crumble cherry tart pie",
                                                   "apple pie recipe", "cherry tart"}));
  EXPECT_EQ(server_.signature_failures(), 0u);
  // Every manifest landed through a create-only put; no rename was needed.
  std::vector<std::string> keys = server_.Keys("bucket");
  EXPECT_TRUE(std::any_of(keys.begin(), keys.end(), [](const std::string& k) {
    return k.rfind("db/t.quarn/_versions/", 0) == 0;
  }));
}

// Appends `count` rows, one commit each, as writer `writer`.
void AppendAsWriter(const ConnectRequest& request, int writer, int count) {
  Result<Connection> db = Connect(request);
  ASSERT_OK(db.status());
  Result<Table> table = db->OpenTable("t");
  ASSERT_OK(table.status());
  for (int i = 0; i < count; ++i) {
    std::string id = StrFormat("w{}-{}", writer, i);
    Status added = table->Add(DocSchema(), {DocRows({{id, "row"}}, writer * 1000 + i)}).status();
    ASSERT_TRUE(added.ok()) << id << ": " << added.ToString();
  }
}

// Every expected row present once, and one version per commit.
void ExpectEveryCommitOnce(const ConnectRequest& request, int writers, int per_writer) {
  ASSERT_OK_AND_ASSIGN(Connection db, Connect(request));
  ASSERT_OK_AND_ASSIGN(Table table, db.OpenTable("t"));
  api::Query all = table.Query();
  all.Select({"id"});
  ASSERT_OK_AND_ASSIGN(auto batches, Run(all));
  std::vector<std::string> ids = Column(batches, "id");
  std::set<std::string> distinct(ids.begin(), ids.end());
  EXPECT_EQ(ids.size(), distinct.size()) << "a commit was applied twice";
  std::set<std::string> expected;
  for (int w = 0; w < writers; ++w) {
    for (int i = 0; i < per_writer; ++i) expected.insert(StrFormat("w{}-{}", w, i));
  }
  EXPECT_EQ(distinct, expected);
  ASSERT_OK_AND_ASSIGN(uint64_t version, table.Version());
  EXPECT_EQ(version, static_cast<uint64_t>(1 + writers * per_writer));
}

TEST_F(EngineOnS3Test, ConcurrentAppendsFromThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20;
  ConnectRequest request = S3Request("threads");
  {
    ASSERT_OK_AND_ASSIGN(Connection db, Connect(request));
    ASSERT_OK(db.CreateEmptyTable("t", DocSchema()).status());
  }
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] { AppendAsWriter(request, w, kPerThread); });
  }
  for (std::thread& t : threads) t.join();
  ExpectEveryCommitOnce(request, kThreads, kPerThread);
}

TEST_F(EngineOnS3Test, ConcurrentAppendsFromProcesses) {
  // The same from 4 processes, 40 commits each. Each writer is this test
  // program again (a fork alone would inherit thread pools without their
  // threads), running the disabled writer case below.
  constexpr int kProcesses = 4;
  constexpr int kPerProcess = 40;
  ConnectRequest request = S3Request("processes");
  {
    ASSERT_OK_AND_ASSIGN(Connection db, Connect(request));
    ASSERT_OK(db.CreateEmptyTable("t", DocSchema()).status());
  }
  std::vector<pid_t> children;
  for (int w = 0; w < kProcesses; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string writer = StrCat(w, ",", kPerProcess, ",", server_.port());
      ::setenv("VANTRI_S3_WRITER", writer.c_str(), 1);
      ::execl("/proc/self/exe", "cloud_tests",
              "--gtest_filter=EngineOnS3Writer.DISABLED_AppendsAsAnotherProcess",
              "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer process failed";
  }
  ExpectEveryCommitOnce(request, kProcesses, kPerProcess);
}

// One writer process of the test above: VANTRI_S3_WRITER holds
// "writer,count,port". Disabled, so it runs only when started by that test.
TEST(EngineOnS3Writer, DISABLED_AppendsAsAnotherProcess) {
  EnvLookup given = LookupEnv("VANTRI_S3_WRITER");
  ASSERT_TRUE(given.has_value());
  std::vector<std::string_view> parts = StrSplit(given.value, ',');
  ASSERT_EQ(parts.size(), 3u);
  ConnectRequest request;
  request.uri = "s3://bucket/processes";
  request.options = {{"aws_endpoint", StrCat("http://127.0.0.1:", parts[2])},
                     {"allow_http", "true"},
                     {"aws_access_key_id", cloud_testing::kKeyId},
                     {"aws_secret_access_key", cloud_testing::kSecret},
                     {"aws_region", "us-east-1"},
                     {"client_max_retries", "20"}};
  AppendAsWriter(request, std::stoi(std::string(parts[0])), std::stoi(std::string(parts[1])));
}

TEST_F(EngineOnS3Test, ConcurrentAppendsUnderFaults) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20;
  ConnectRequest request = S3Request("faults");
  {
    ASSERT_OK_AND_ASSIGN(Connection db, Connect(request));
    ASSERT_OK(db.CreateEmptyTable("t", DocSchema()).status());
  }
  // 5% of requests answer 503 and some bodies are cut mid-stream.
  server_.SetRandomFaults(0.05, 0.05, 7);
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] { AppendAsWriter(request, w, kPerThread); });
  }
  for (std::thread& t : threads) t.join();
  ExpectEveryCommitOnce(request, kThreads, kPerThread);
  server_.SetRandomFaults(0, 0, 0);
}

// --- Interoperation with a server we did not write --------------------------

// s3rver (installed into the build tree by scripts/install-deps) predates
// conditional writes and ignores If-None-Match, so it serves the
// single-writer steps only.
class S3rverProcess {
 public:
  S3rverProcess() {
    std::string bin = VANTRI_S3RVER_BIN;
    if (::access(bin.c_str(), X_OK) != 0) return;
    dir_ = std::make_unique<vantri::testing::TempDir>();
    port_ = FreePort();
    pid_ = ::fork();
    if (pid_ == 0) {
      int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, STDOUT_FILENO);
      ::dup2(null_fd, STDERR_FILENO);
      std::string port = std::to_string(port_);
      ::execl(bin.c_str(), bin.c_str(), "--silent", "--address", "127.0.0.1", "--port",
              port.c_str(), "--directory", dir_->path().c_str(), "--configure-bucket", "bucket",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Wait until it answers.
    for (int i = 0; i < 100 && !ready_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ready_ = Answers();
    }
  }
  ~S3rverProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  std::string endpoint() const { return StrCat("http://127.0.0.1:", port_); }

 private:
  static int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }
  bool Answers() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
  }

  std::unique_ptr<vantri::testing::TempDir> dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST(S3rverInteropTest, SingleWriterSteps) {
  S3rverProcess s3rver;
  if (!s3rver.ready()) {
    GTEST_SKIP() << "s3rver is not installed in the build tree (scripts/install-deps installs it "
                    "with npm when npm is available)";
  }
  vantri::testing::TempDir dir;
  ConnectRequest local;
  local.uri = dir.path();
  ConnectRequest remote;
  remote.uri = "s3://bucket/db";
  // s3rver accepts any key and signs like S3.
  remote.options = {{"aws_endpoint", s3rver.endpoint()},
                    {"allow_http", "true"},
                    {"aws_access_key_id", "S3RVER"},
                    {"aws_secret_access_key", "S3RVER"},
                    {"aws_region", "us-east-1"}};
  EXPECT_EQ(RunSteps(remote), RunSteps(local));
}

}  // namespace
}  // namespace vantri::quarn::api
