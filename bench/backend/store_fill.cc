// store_fill STORE COUNT [--reindex] [--single-commits N] [--start FIRST]
//            [--embeddings DIM [--model NAME]]
// store_fill --print COUNT
// store_fill --counts STORE
//
// Initialises the store at STORE (or opens it when it exists) and appends
// COUNT generated memories, numbered from FIRST (default 0), in commits of up
// to 10,000 rows; with --single-commits the last N of them are appended one
// commit each, as `remember` stores them (one fragment and one version per
// memory). This times whole commands against stores of a given size and
// shape. With --print it writes the first COUNT memories to standard output
// instead, one per line as tab-separated `remember` arguments (id, scope,
// kind, title, summary, detail, importance, pin reason or "-"), so that a
// script can store them one process each, as agents do. With --counts it
// prints the number of fragments of the newest version of the store's
// `memories` table and the number of its versions ("fragments N versions M").
//
// Every memory's text is twelve words drawn from a fixed vocabulary of 5,000
// by a seeded generator (word n about as often as 1/(n+1)), so runs are
// repeatable; one memory in a hundred also holds
// the word "needle". Memories spread over ten scopes ("scope-0".."scope-9");
// every tenth is a summary and every fiftieth is pinned.
//
// With --reindex the full-text index is rebuilt over the filled rows (as
// a store optimisation would); without it the rows stay unindexed and text
// queries scan them.
//
// With --embeddings DIM the store is left as `vectors enable` leaves it (the
// `memory_embeddings` table with vectors of DIM values, and `vector_config`
// saying vectors are on, model NAME, default "fake-DIM", no embedding on
// write), and every memory filled gets its row in `memory_embeddings`, as
// `vectors backfill --apply` writes them: the vector of `FoldedEmbedding`
// (folded_embedding.h) over its text.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "backend/records.h"
#include "backend/store.h"
#include "backend/tables.h"
#include "bench/backend/folded_embedding.h"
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

// Word n of the vocabulary with a probability falling as 1/(n+1), as word
// frequencies in text do: a few words are in most memories, most in few.
uint32_t PickWord(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double n = std::exp(unit(rng) * std::log(kVocabulary + 1.0)) - 1.0;
  return std::min<uint32_t>(static_cast<uint32_t>(n), kVocabulary - 1);
}

MemoryRecord Generate(uint64_t i, std::mt19937_64& rng) {
  MemoryRecord r;
  r.id = StrCat("mem-", i);
  r.scope_id = StrCat("scope-", i % kScopes);
  r.kind = i % 10 == 0 ? MemoryKind::kSummary : MemoryKind::kFact;
  std::vector<std::string> words;
  for (int w = 0; w < kWordsPerMemory; ++w) words.push_back(Word(PickWord(rng)));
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

struct FillOptions {
  uint64_t count = 0;
  uint64_t first = 0;
  uint64_t single_commits = 0;
  bool reindex = false;
  // Zero: no embeddings.
  uint32_t embedding_dimensions = 0;
  std::string embedding_model;
};

// Switches vectors on as `vectors enable` does: the embedding table (kept when
// it exists) and the one `vector_config` row. Returns the embedding table.
Result<quarn::api::Table> EnableVectors(const quarn::api::Connection& db,
                                        const FillOptions& options) {
  ASSIGN_OR_RETURN(arrow::SchemaPtr schema, MemoryEmbeddingsSchema(options.embedding_dimensions));
  Result<quarn::api::Table> embeddings = db.OpenTable(kMemoryEmbeddingsTable);
  if (!embeddings.ok()) {
    if (!embeddings.status().Is(quarn::api::ApiErrorCode::kTableNotFound)) {
      return embeddings.status();
    }
    ASSIGN_OR_RETURN(embeddings, db.CreateEmptyTable(kMemoryEmbeddingsTable, schema));
  }
  ASSIGN_OR_RETURN(quarn::api::Table config, db.OpenTable(kVectorConfigTable));
  TRY(config.Delete("true").status());
  VectorConfig settings;
  settings.embedding_model = options.embedding_model;
  settings.embedding_dimensions = options.embedding_dimensions;
  settings.vectors_enabled = true;
  settings.auto_embed_on_write = false;
  ASSIGN_OR_RETURN(auto row, BuildVectorConfigBatch(settings));
  TRY(config.Add(VectorConfigSchema(), {row}).status());
  return embeddings;
}

Status Fill(const std::string& path, const FillOptions& options) {
  // Opening with create makes the tables, the index and the seed rows.
  { ASSIGN_OR_RETURN(auto store, OpenStore(path, true, nullptr)); }
  ASSIGN_OR_RETURN(quarn::api::Connection db, quarn::api::Connect(path));
  ASSIGN_OR_RETURN(quarn::api::Table memories, db.OpenTable(kMemoriesTable));
  const arrow::SchemaPtr schema = MemoriesSchema(kCurrentSchemaVersion);
  std::optional<quarn::api::Table> embeddings;
  arrow::SchemaPtr embeddings_schema;
  if (options.embedding_dimensions > 0) {
    ASSIGN_OR_RETURN(embeddings, EnableVectors(db, options));
    ASSIGN_OR_RETURN(embeddings_schema, MemoryEmbeddingsSchema(options.embedding_dimensions));
  }
  std::mt19937_64 rng(42);
  // The generator is sequential: memories before the first are drawn and dropped.
  for (uint64_t i = 0; i < options.first; ++i) Generate(i, rng);
  const uint64_t end = options.first + options.count;
  const uint64_t bulk_end = end - std::min(options.single_commits, options.count);
  for (uint64_t start = options.first; start < end;) {
    const uint64_t stop = start < bulk_end ? std::min(bulk_end, start + kRowsPerCommit) : start + 1;
    std::vector<arrow::RecordBatchPtr> rows;
    std::vector<arrow::RecordBatchPtr> vectors;
    rows.reserve(stop - start);
    for (uint64_t i = start; i < stop; ++i) {
      const MemoryRecord record = Generate(i, rng);
      ASSIGN_OR_RETURN(auto row, BuildMemoryBatch(record, kCurrentSchemaVersion, nullptr));
      rows.push_back(std::move(row));
      if (embeddings.has_value()) {
        EmbeddingRecord embedding;
        embedding.model = options.embedding_model;
        embedding.vector = FoldedEmbedding(record.fts_text, options.embedding_dimensions);
        embedding.updated_at = record.updated_at;
        embedding.dimensions = options.embedding_dimensions;
        ASSIGN_OR_RETURN(auto vector_row, BuildEmbeddingBatch(record.id, embedding));
        vectors.push_back(std::move(vector_row));
      }
    }
    ASSIGN_OR_RETURN(auto batch, arrow::ConcatBatches(schema, rows));
    TRY(memories.Add(schema, {batch}).status());
    if (embeddings.has_value()) {
      ASSIGN_OR_RETURN(auto vector_batch, arrow::ConcatBatches(embeddings_schema, vectors));
      TRY(embeddings->Add(embeddings_schema, {vector_batch}).status());
    }
    start = stop;
  }
  if (options.reindex) {
    quarn::api::IndexRequest request;
    request.columns = {"fts_text"};
    request.kind = quarn::api::IndexKind::kFts;
    TRY(memories.CreateIndex(request));
  }
  return Status::OK();
}

Status PrintCounts(const std::string& path) {
  ASSIGN_OR_RETURN(quarn::api::Connection db, quarn::api::Connect(path));
  ASSIGN_OR_RETURN(quarn::api::Table memories, db.OpenTable(kMemoriesTable));
  ASSIGN_OR_RETURN(quarn::api::TableStats stats, memories.Stats());
  ASSIGN_OR_RETURN(auto versions, memories.ListVersions());
  std::printf("fragments %llu versions %zu\n",
              static_cast<unsigned long long>(stats.fragments.fragment_count), versions.size());
  return Status::OK();
}

bool ParseCount(const char* text, uint64_t* out) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') return false;
  *out = value;
  return true;
}

}  // namespace store_fill_detail
}  // namespace vantri::backend

int main(int argc, char** argv) {
  using vantri::backend::store_fill_detail::ParseCount;
  auto usage = [] {
    std::fprintf(stderr,
                 "usage: store_fill STORE COUNT [--reindex] [--single-commits N] [--start FIRST]"
                 " [--embeddings DIM [--model NAME]]"
                 " | store_fill --print COUNT | store_fill --counts STORE\n");
    return 2;
  };
  if (argc < 3) return usage();
  const std::string_view first_arg(argv[1]);
  vantri::Status status;
  if (first_arg == "--counts") {
    if (argc != 3) return usage();
    status = vantri::backend::store_fill_detail::PrintCounts(argv[2]);
  } else {
    vantri::backend::store_fill_detail::FillOptions options;
    if (!ParseCount(argv[2], &options.count)) {
      std::fprintf(stderr, "store_fill: COUNT must be a number\n");
      return 2;
    }
    if (first_arg == "--print") {
      if (argc != 3) return usage();
      vantri::backend::store_fill_detail::Print(options.count);
      return 0;
    }
    for (int i = 3; i < argc; ++i) {
      const std::string_view flag(argv[i]);
      if (flag == "--reindex") {
        options.reindex = true;
      } else if (flag == "--single-commits" && i + 1 < argc) {
        if (!ParseCount(argv[++i], &options.single_commits)) return usage();
      } else if (flag == "--start" && i + 1 < argc) {
        if (!ParseCount(argv[++i], &options.first)) return usage();
      } else if (flag == "--embeddings" && i + 1 < argc) {
        uint64_t dimensions = 0;
        if (!ParseCount(argv[++i], &dimensions) || dimensions == 0 || dimensions > 65'536) {
          return usage();
        }
        options.embedding_dimensions = static_cast<uint32_t>(dimensions);
      } else if (flag == "--model" && i + 1 < argc) {
        options.embedding_model = argv[++i];
      } else {
        return usage();
      }
    }
    if (options.embedding_model.empty()) {
      options.embedding_model = "fake-" + std::to_string(options.embedding_dimensions);
    }
    status = vantri::backend::store_fill_detail::Fill(argv[1], options);
  }
  if (!status.ok()) {
    std::fprintf(stderr, "store_fill: %s\n", status.ToString().c_str());
    return 1;
  }
  return 0;
}
