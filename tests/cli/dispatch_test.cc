#include "cli/dispatch.h"

#include <sys/stat.h>

#include "cli/cli_error.h"
#include "tests/cli/cli_test_util.h"

namespace vantri::cli {
namespace {

using testing::Exists;
using testing::RunVantri;

// An in-memory store with just enough behaviour for the handlers.
class MapStore : public Store {
 public:
  MapStore(std::map<std::string, MemoryRecord>* memories, std::optional<std::string>* recall_text)
      : memories_(memories), last_recall_text_(recall_text) {}
  uint64_t schema_version() const override { return 4; }
  Result<std::optional<MemoryRecord>> GetMemory(std::string_view id) override {
    auto it = memories_->find(std::string(id));
    if (it == memories_->end()) return std::optional<MemoryRecord>();
    return std::optional<MemoryRecord>(it->second);
  }
  Result<MemoryRecord> RememberMemory(MemoryRecord record) override {
    if (memories_->count(record.id)) {
      return Status::Make(StoreErrorCode::kOther, "memory `" + record.id + "` already exists");
    }
    (*memories_)[record.id] = record;
    return record;
  }
  Result<RecallResult> LayeredRecall(const RecallQuery& q) override {
    *last_recall_text_ = q.text;
    RecallResult r;
    r.depth = q.depth;
    return r;
  }
  Result<std::vector<SearchHit>> SearchMemories(const SearchQuery&) override { return No(); }
  Result<std::vector<MemoryRecord>> ListPinnedMemories(const std::optional<std::string>&,
                                                       uint16_t) override {
    return No();
  }
  Result<std::vector<MemoryRecord>> ListRecentMemories(const std::optional<std::string>&,
                                                       uint16_t) override {
    return No();
  }
  Result<std::vector<VersionRecord>> ListVersions(const std::optional<std::string>&,
                                                  uint16_t) override {
    return std::vector<VersionRecord>{};
  }
  Result<Checkpoint> CreateCheckpoint(std::string_view,
                                      const std::optional<std::string>&) override {
    return No();
  }
  Result<RestoreReport> RestoreStore(const RestoreRequest&) override { return No(); }
  Result<OptimizeReport> OptimizeStore(const MaintenancePolicy&, bool) override { return No(); }
  Result<VectorStatus> GetVectorStatus() override {
    VectorStatus s;
    s.total_memories = 7;
    s.embedded_memories = 3;
    return s;
  }
  Result<VectorSettings> EnableVectors(std::string_view model, uint32_t dims,
                                       bool auto_embed) override {
    return VectorSettings{std::string(model), dims, auto_embed};
  }
  Result<BackfillReport> BackfillEmbeddings(bool) override { return No(); }
  Result<StatsSummary> GetStoreStats(const std::optional<std::string>&) override { return No(); }
  Status ExportStore(std::string_view, bool) override { return No(); }
  Result<StagedImport> StageImport(std::string_view, const std::optional<std::string>&) override {
    return StagedImport{"import-stage-v1-2", 1};
  }

 private:
  static Status No() { return NotImplemented("this fake"); }
  std::map<std::string, MemoryRecord>* memories_;
  std::optional<std::string>* last_recall_text_;
};

class MapBackend : public StoreBackend {
 public:
  Result<std::unique_ptr<Store>> OpenStore(std::string_view path, bool create,
                                           std::shared_ptr<const EmbeddingProvider>) override {
    ++opens;
    if (path == "missing") return InvalidStorePath(path, "store path does not exist");
    return std::unique_ptr<Store>(std::make_unique<MapStore>(&memories, &last_recall_text));
  }
  std::map<std::string, MemoryRecord> memories;
  std::optional<std::string> last_recall_text;
  int opens = 0;
};

const std::vector<std::string> kRemember = {
    "remember", "--id",         "m1",    "--scope",  "s", "--kind",     "fact", "--title",
    " T ",      "--summary",    "S",     "--detail", "D", "--tag",      "b",    "--tag",
    "a",        "--tag",        "b",     "--entity", "E", "--metadata", "k=1",  "--metadata",
    "k=2",      "--pin-reason", " keep "};

TEST(DispatchTest, StoreCommandsWithoutABackendNeverPretendSuccess) {
  vantri::testing::TempDir dir;
  std::string missing = dir.Join("missing");
  auto show = RunVantri({"--store", missing, "show", "--id", "x"});
  EXPECT_EQ(show.status, 1);
  EXPECT_EQ(show.err,
            "error: store `" + missing + "` has not been initialized; run `vantri init` first\n");
  EXPECT_TRUE(show.out.empty());
  auto blank = RunVantri({"--store", missing, "remember", "--id", "a", "--scope", "s", "--kind",
                          "fact", "--title", " ", "--summary", "s", "--detail", "d"});
  EXPECT_NE(blank.err.find("has not been initialized"), std::string::npos);
  auto init = RunVantri({"--json", "--store", missing, "init"});
  EXPECT_EQ(init.status, 1);
  EXPECT_NE(init.err.find("\"code\": \"backend_error\""), std::string::npos);
  EXPECT_NE(init.err.find("is not implemented yet"), std::string::npos);
  EXPECT_FALSE(Exists(missing));
  auto existing = RunVantri({"--store", dir.path(), "stats"});
  EXPECT_EQ(existing.err, "error: the storage backend is not implemented yet\n");
  auto file = RunVantri({"--store", "/dev/null", "pins"});
  EXPECT_NE(file.err.find("has not been initialized"), std::string::npos);
}

TEST(DispatchTest, EarlyChecksComeBeforeTheStore) {
  MapBackend backend;
  struct Case {
    std::vector<std::string> args;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {{"--store", "missing", "recall", "--mode", "semantic"},
       "provider_required",
       "`vantri recall --mode semantic` requires `--provider <NAME>`"},
      {{"--store", "missing", "search", "--text", "x", "--mode", "hybrid"},
       "provider_required",
       "`vantri search --mode hybrid` requires `--provider <NAME>`"},
      {{"--store", "missing", "history", "--scope", "s"},
       "scoped_history_not_supported",
       "scoped history is not implemented yet"},
      {{"--store", "missing", "vectors", "backfill", "--apply"},
       "provider_required",
       "`vantri vectors backfill --apply` requires `--provider <NAME>`"},
      {{"--store", "missing", "ui"},
       "ui_json_unsupported",
       "`vantri ui` does not support `--json`"},
      {{"--store", "missing", "ui"},
       "ui_json_unsupported",
       "`vantri ui` does not support `--json`"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + (c.code == "ui_json_unsupported" ? 3 : 0), "--json");
    auto r = RunVantri(args, backend);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\"code\": \"" + c.code + "\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_EQ(backend.opens, 0);
  auto ui = RunVantri({"--store", "missing", "ui"}, backend);
  EXPECT_EQ(ui.err, "error: store `missing` has not been initialized; run `vantri init` first\n");
}

TEST(DispatchTest, RememberBuildsTheRecordAndRefusesDuplicates) {
  MapBackend backend;
  auto r = RunVantri(kRemember, backend);
  ASSERT_EQ(r.status, 0) << r.err;
  const MemoryRecord& m = backend.memories.at("m1");
  EXPECT_EQ(m.title, "T");
  EXPECT_EQ(m.tags, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(m.metadata, (std::map<std::string, std::string>{{"k", "2"}}));
  EXPECT_EQ(m.fts_text, "T S D a b E");
  EXPECT_TRUE(m.pin_state.pinned);
  EXPECT_EQ(m.pin_state.reason, "keep");
  EXPECT_EQ(m.created_at, m.updated_at);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "remember: stored memory");
  EXPECT_NE(r.out.find("pin_reason: keep\n"), std::string::npos);

  auto again = RunVantri(kRemember, backend);
  EXPECT_EQ(again.err, "error: memory `m1` already exists\n");
  std::vector<std::string> blank = kRemember;
  blank[2] = "m2";
  blank[26] = "   ";
  auto pin = RunVantri(blank, backend);
  EXPECT_EQ(pin.err, "error: field `pin_reason` cannot be empty\n");
  blank[8] = std::string(4097, 't');
  auto long_title = RunVantri(blank, backend);
  EXPECT_EQ(long_title.err, "error: field `title` exceeds maximum length of 4096 (actual: 4097)\n");
  EXPECT_EQ(backend.memories.size(), 1u);

  auto show = RunVantri({"--json", "show", "--id", "m1"}, backend);
  EXPECT_NE(show.out.find("\"action\": \"displayed memory\""), std::string::npos);
  auto none = RunVantri({"show", "--id", "zz"}, backend);
  EXPECT_EQ(none.err, "error: memory `zz` was not found\n");
}

TEST(DispatchTest, RecallAndSearchCheckTheirTexts) {
  MapBackend backend;
  auto none = RunVantri({"recall"}, backend);
  EXPECT_EQ(none.err, "error: missing required field `scope_or_text`\n");
  auto blank = RunVantri({"recall", "--scope", "s", "--text", "  "}, backend);
  EXPECT_EQ(blank.err, "error: field `recall_text` cannot be empty\n");
  auto ok = RunVantri({"--json", "recall", "--text", "  q  "}, backend);
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(backend.last_recall_text, "q");
  EXPECT_NE(ok.out.find("\"query_text\": \"  q  \""), std::string::npos);
  auto search = RunVantri({"search", "--text", " "}, backend);
  EXPECT_EQ(search.err, "error: field `search_text` cannot be empty\n");
}

TEST(DispatchTest, VectorsAndImportMessages) {
  MapBackend backend;
  auto show = RunVantri({"vectors", "show"}, backend);
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find("provider=<none> vectors_enabled=false"), std::string::npos);
  EXPECT_NE(show.out.find("embedded_memories=3/7 embedding_coverage_percent=42 "),
            std::string::npos);
  EXPECT_NE(show.out.find("model=<none> dimensions=<none>"), std::string::npos);
  auto enable = RunVantri({"vectors", "enable", "--model", " m ", "--dimensions", "8"}, backend);
  EXPECT_NE(enable.out.find("enabled vectors with provider=<manual> model=m dimensions=8 "
                            "auto_embed_on_write=false"),
            std::string::npos);
  auto blank = RunVantri({"vectors", "enable", "--model", " ", "--dimensions", "8"}, backend);
  EXPECT_EQ(blank.err, "error: field `embedding_model` cannot be empty\n");
  auto import = RunVantri({"import", "--source", "src "}, backend);
  EXPECT_NE(import.out.find("Staged import from src  on branch import-stage-v1-2 (1 record); "
                            "main store unchanged"),
            std::string::npos);
}

}  // namespace
}  // namespace vantri::cli
