// store_fill STORE COUNT [--reindex]
// store_fill --print COUNT
//
// Initialises the store at STORE and appends COUNT generated memories in
// commits of up to 10,000 rows, for timing whole commands against stores of
// a given size. With --print it writes the same COUNT memories to standard
// output instead, one per line as tab-separated `remember` arguments (id,
// scope, kind, title, summary, detail, importance, pin reason or "-"), so that
// a script can store them one process each, as agents do. Every memory's text is twelve words drawn
// from a fixed vocabulary by a seeded generator, so runs are repeatable; one memory in a hundred
// also holds the word "needle". Memories spread over ten scopes
// ("scope-0".."scope-9"); every tenth is a summary and every fiftieth is
// pinned.
//
// With --reindex the full-text index is rebuilt over the filled rows (as
// a store optimisation would); without it the rows stay unindexed and text
// queries scan them.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "backend/records.h"
#include "backend/store.h"
#include "backend/tables.h"
#include "engine/api/connection.h"
#include "engine/api/table.h"
#include "lib/arrow/compute.h"
#include "lib/base/strings.h"

namespace vantri::backend {
namespace store_fill_detail {

constexpr uint64_t kRowsPerCommit = 10'000;
constexpr int kWordsPerMemory = 12;
constexpr int kVocabulary = 5'000;
constexpr int kScopes = 10;

std::string Word(uint32_t n) {
  static constexpr std::string_view kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "ta",
                                                    "vo", "si", "pe", "du", "ga", "zo"};
  std::string word;
  do {
    word += kSyllables[n % 12];
    n /= 12;
  } while (n > 0);
  return word + "x";
}

MemoryRecord Generate(uint64_t i, std::mt19937_64& rng) {
  std::uniform_int_distribution<uint32_t> pick(0, kVocabulary - 1);
  MemoryRecord r;
  r.id = StrCat("mem-", i);
  r.scope_id = StrCat("scope-", i % kScopes);
  r.kind = i % 10 == 0 ? MemoryKind::kSummary : MemoryKind::kFact;
  std::vector<std::string> words;
  for (int w = 0; w < kWordsPerMemory; ++w) words.push_back(Word(pick(rng)));
  if (i % 100 == 0) words.back() = "needle";
  r.fts_text = StrJoin(words, " ");
  r.title = words[0] + " " + words[1];
  r.summary = r.fts_text;
  r.detail = r.fts_text;
  r.importance = static_cast<uint8_t>(i % 101);
  const Timestamp t{std::chrono::seconds(1'700'000'000 + static_cast<int64_t>(i))};
  r.created_at = t;
  r.updated_at = t;
  if (i % 50 == 0) r.pin_state = {true, "bench"};
  return r;
}

void Print(uint64_t count) {
  std::mt19937_64 rng(42);
  for (uint64_t i = 0; i < count; ++i) {
    const MemoryRecord r = Generate(i, rng);
    std::printf("%s\t%s\t%s\t%s\t%s\t%s\t%u\t%s\n", r.id.c_str(), r.scope_id.c_str(),
                std::string(kMemoryKindNames[static_cast<size_t>(r.kind)]).c_str(), r.title.c_str(),
                r.summary.c_str(), r.detail.c_str(), static_cast<unsigned>(r.importance),
                r.pin_state.pinned ? r.pin_state.reason.c_str() : "-");
  }
}

Status Fill(const std::string& path, uint64_t count, bool reindex) {
  // Opening with create makes the tables, the index and the seed rows.
  { ASSIGN_OR_RETURN(auto store, OpenStore(path, true, nullptr)); }
  ASSIGN_OR_RETURN(quarn::api::Connection db, quarn::api::Connect(path));
  ASSIGN_OR_RETURN(quarn::api::Table memories, db.OpenTable(kMemoriesTable));
  const arrow::SchemaPtr schema = MemoriesSchema(kCurrentSchemaVersion);
  std::mt19937_64 rng(42);
  for (uint64_t start = 0; start < count; start += kRowsPerCommit) {
    const uint64_t end = std::min(count, start + kRowsPerCommit);
    std::vector<arrow::RecordBatchPtr> rows;
    rows.reserve(end - start);
    for (uint64_t i = start; i < end; ++i) {
      ASSIGN_OR_RETURN(auto row,
                       BuildMemoryBatch(Generate(i, rng), kCurrentSchemaVersion, nullptr));
      rows.push_back(std::move(row));
    }
    ASSIGN_OR_RETURN(auto batch, arrow::ConcatBatches(schema, rows));
    TRY(memories.Add(schema, {batch}).status());
  }
  if (reindex) {
    quarn::api::IndexRequest request;
    request.columns = {"fts_text"};
    request.kind = quarn::api::IndexKind::kFts;
    TRY(memories.CreateIndex(request));
  }
  return Status::OK();
}

}  // namespace store_fill_detail
}  // namespace vantri::backend

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4 || (argc == 4 && std::string_view(argv[3]) != "--reindex")) {
    std::fprintf(stderr, "usage: store_fill STORE COUNT [--reindex] | store_fill --print COUNT\n");
    return 2;
  }
  char* end = nullptr;
  const unsigned long long count = std::strtoull(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0') {
    std::fprintf(stderr, "store_fill: COUNT must be a number\n");
    return 2;
  }
  if (std::string_view(argv[1]) == "--print") {
    vantri::backend::store_fill_detail::Print(count);
    return 0;
  }
  vantri::Status status = vantri::backend::store_fill_detail::Fill(argv[1], count, argc == 4);
  if (!status.ok()) {
    std::fprintf(stderr, "store_fill: %s\n", status.ToString().c_str());
    return 1;
  }
  return 0;
}
