// semantic_floor STORE TEXT DIM
//
// The floor under semantic recall: how fast an exact scan of a store's stored
// vectors can be. Reads every row of the store's `memory_embeddings` table
// (memory id and vector), packs the vectors into one contiguous buffer, scores
// each against the `FoldedEmbedding` of TEXT by cosine distance through the
// engine's SIMD kernel, and keeps the 40 nearest (ties by id). Prints the ids
// of the 40 with their cosine similarity, one per line, then a line
// "rows N load_ms L scan_ms S": the milliseconds spent reading and packing the
// table and scoring and ranking it. Whole-process time is the caller's to
// measure.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "backend/tables.h"
#include "bench/backend/folded_embedding.h"
#include "engine/api/connection.h"
#include "engine/api/table.h"
#include "engine/linalg/kernels.h"
#include "lib/arrow/array.h"

namespace vantri::backend {
namespace semantic_floor_detail {

constexpr size_t kTopK = 40;

using Clock = std::chrono::steady_clock;

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct StoredVectors {
  std::vector<std::string> ids;
  // Row i holds values [i * dimensions, (i + 1) * dimensions).
  std::vector<float> values;
};

Result<StoredVectors> Load(const std::string& store, uint32_t dimensions) {
  ASSIGN_OR_RETURN(quarn::api::Connection db, quarn::api::Connect(store));
  ASSIGN_OR_RETURN(quarn::api::Table table, db.OpenTable(kMemoryEmbeddingsTable));
  ASSIGN_OR_RETURN(quarn::api::BatchStreamPtr stream,
                   table.Query().Select({"memory_id", "embedding"}).Execute());
  StoredVectors out;
  // Sized once: growing a buffer of 100,000 x 384 floats copies it each time.
  ASSIGN_OR_RETURN(uint64_t rows, table.CountRows());
  out.ids.reserve(rows);
  out.values.reserve(rows * dimensions);
  while (auto item = stream->Next()) {
    ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch, std::move(*item));
    const arrow::Array& ids = *batch->column(0);
    const arrow::Array& lists = *batch->column(1);
    if (ids.type_id() != arrow::Type::kUtf8 || lists.type_id() != arrow::Type::kFixedSizeList ||
        lists.type()->fixed_size() != static_cast<int32_t>(dimensions) ||
        lists.child(0)->type_id() != arrow::Type::kFloat32) {
      return Status::Make(BaseCode::kInvalidArgument,
                          "memory_embeddings does not hold Float32 vectors of that dimension");
    }
    arrow::VarBinaryView<int32_t> id_view(ids);
    arrow::PrimitiveView<float> values(*lists.child(0));
    for (int64_t i = 0; i < batch->num_rows(); ++i) {
      out.ids.emplace_back(id_view.Value(i));
      const float* row = values.values() + (lists.offset() + i) * dimensions;
      out.values.insert(out.values.end(), row, row + dimensions);
    }
  }
  return out;
}

struct Hit {
  float distance;
  size_t row;
};

std::vector<Hit> TopK(const StoredVectors& stored, const std::vector<float>& query) {
  const size_t dimensions = query.size();
  const size_t rows = stored.ids.size();
  const float query_norm = quarn::linalg::ActiveKernels().norm_l2_f32(query.data(), dimensions);
  std::vector<Hit> hits(rows);
  for (size_t i = 0; i < rows; ++i) {
    hits[i] = {quarn::linalg::cosine_with_norm_f32(
                   query.data(), query_norm, stored.values.data() + i * dimensions, dimensions),
               i};
  }
  const size_t keep = std::min(kTopK, rows);
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end(),
                    [&](const Hit& a, const Hit& b) {
                      if (a.distance != b.distance) return a.distance < b.distance;
                      return stored.ids[a.row] < stored.ids[b.row];
                    });
  hits.resize(keep);
  return hits;
}

Status Run(const std::string& store, std::string_view text, uint32_t dimensions) {
  const Clock::time_point load_start = Clock::now();
  ASSIGN_OR_RETURN(StoredVectors stored, Load(store, dimensions));
  const double load_ms = MillisSince(load_start);
  const Clock::time_point scan_start = Clock::now();
  const std::vector<Hit> hits = TopK(stored, FoldedEmbedding(text, dimensions));
  const double scan_ms = MillisSince(scan_start);
  for (const Hit& hit : hits) {
    std::printf("%s %.6f\n", stored.ids[hit.row].c_str(), 1.0 - hit.distance);
  }
  std::printf("rows %zu load_ms %.1f scan_ms %.1f\n", stored.ids.size(), load_ms, scan_ms);
  return Status::OK();
}

}  // namespace semantic_floor_detail
}  // namespace vantri::backend

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: semantic_floor STORE TEXT DIM\n");
    return 2;
  }
  char* end = nullptr;
  const unsigned long dimensions = std::strtoul(argv[3], &end, 10);
  if (end == argv[3] || *end != '\0' || dimensions == 0 || dimensions > 65'536) {
    std::fprintf(stderr, "semantic_floor: DIM must be a number from 1 to 65536\n");
    return 2;
  }
  const vantri::Status status = vantri::backend::semantic_floor_detail::Run(
      argv[1], argv[2], static_cast<uint32_t>(dimensions));
  if (!status.ok()) {
    std::fprintf(stderr, "semantic_floor: %s\n", status.ToString().c_str());
    return 1;
  }
  return 0;
}
