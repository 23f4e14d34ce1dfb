// Whole-column throughput of the 2.0 format over 1M-row columns, in MB/s of
// source array bytes: encode runs the field encoders of the default strategy
// until every page and column is finished; decode reads the laid-out column
// back through the decode stream into record batches. Page encodes run on the
// CPU pool, so rates are by wall-clock time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/encoding/decode_stream.h"
#include "engine/encoding/field_encoder.h"
#include "lib/arrow/builder.h"
#include "tests/encoding/column_layout_testing.h"

namespace vantri::quarn::column_codec_bench {

constexpr int64_t kRows = 1 << 20;
constexpr int64_t kBatchRows = 64 * 1024;
constexpr uint32_t kReadBatchSize = 8192;

enum class ColumnKind : int { kUInt64, kShortUtf8, kLongUtf8, kListFloat32 };

bool IsNull(int64_t i, bool nullable) { return nullable && i % 7 == 3; }

arrow::DataTypePtr TypeOf(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::kUInt64:
      return arrow::UInt64();
    case ColumnKind::kShortUtf8:
    case ColumnKind::kLongUtf8:
      return arrow::Utf8();
    case ColumnKind::kListFloat32:
      return arrow::List(arrow::MakeField("item", arrow::Float32(), true));
  }
  return nullptr;
}

// One batch of `kBatchRows` rows; strings are distinct so no dictionary page
// is chosen.
arrow::ArrayPtr MakeBatch(ColumnKind kind, bool nullable, int64_t first_row) {
  std::mt19937_64 rng(static_cast<uint64_t>(first_row) + 1);
  switch (kind) {
    case ColumnKind::kUInt64: {
      arrow::NumericBuilder<uint64_t> b(arrow::UInt64());
      for (int64_t i = 0; i < kBatchRows; ++i) {
        IsNull(i, nullable) ? b.AppendNull() : b.Append(rng() >> 20);
      }
      return *b.Finish();
    }
    case ColumnKind::kShortUtf8:
    case ColumnKind::kLongUtf8: {
      const uint64_t max_len = kind == ColumnKind::kShortUtf8 ? 12 : 200;
      arrow::StringBuilder b(arrow::Utf8());
      std::string s;
      for (int64_t i = 0; i < kBatchRows; ++i) {
        if (IsNull(i, nullable)) {
          b.AppendNull();
          continue;
        }
        s = std::to_string(first_row + i);
        const uint64_t len = 1 + rng() % max_len;
        while (s.size() < len) s.push_back(static_cast<char>('a' + rng() % 23));
        b.Append(s);
      }
      return *b.Finish();
    }
    case ColumnKind::kListFloat32: {
      arrow::ListBuilder b(TypeOf(kind),
                           std::make_unique<arrow::NumericBuilder<float>>(arrow::Float32()));
      auto* items = static_cast<arrow::NumericBuilder<float>*>(b.value_builder());
      for (int64_t i = 0; i < kBatchRows; ++i) {
        if (IsNull(i, nullable)) {
          b.AppendNull();
          continue;
        }
        b.Append();
        for (uint64_t k = rng() % 9; k > 0; --k) items->Append(static_cast<float>(rng() % 1000));
      }
      return *b.Finish();
    }
  }
  return nullptr;
}

struct Column {
  Field field;
  std::shared_ptr<const Schema> schema;
  arrow::ArrayVector batches;
  uint64_t bytes = 0;
};

Column MakeColumn(ColumnKind kind, bool nullable) {
  Column c;
  c.field = *Field::NewArrow("c", TypeOf(kind), true);
  int32_t next_id = 0;
  c.field.AssignIds(-1, &next_id);
  auto schema = std::make_shared<Schema>();
  schema->fields = {c.field};
  c.schema = std::move(schema);
  for (int64_t row = 0; row < kRows; row += kBatchRows) {
    c.batches.push_back(MakeBatch(kind, nullable, row));
    c.bytes += static_cast<uint64_t>(c.batches.back()->MemorySize());
  }
  return c;
}

struct Encoded {
  column_layout::ColumnLayout layout;
  std::vector<uint32_t> column_indices;
};

Result<Encoded> Encode(const Column& c) {
  EncoderSettings settings;
  ASSIGN_OR_RETURN(auto strategy, StrategyForVersion(settings.version));
  ASSIGN_OR_RETURN(SchemaEncoders built, BuildSchemaEncoders(*c.schema, *strategy, settings));
  FieldPageEncoder& encoder = *built.encoders.at(0);
  ExternalBufferSink sink(0, settings.page_buffer_alignment);
  std::vector<PageEncodeTask> tasks;
  uint64_t row = 0;
  for (const arrow::ArrayPtr& batch : c.batches) {
    const auto rows = static_cast<uint64_t>(batch->length());
    ASSIGN_OR_RETURN(std::vector<PageEncodeTask> more,
                     encoder.AcceptArray(batch, sink, RepDefLevels{}, row, rows));
    for (PageEncodeTask& t : more) tasks.push_back(std::move(t));
    row += rows;
  }
  ASSIGN_OR_RETURN(std::vector<PageEncodeTask> flushed, encoder.FlushPending(sink));
  for (PageEncodeTask& t : flushed) tasks.push_back(std::move(t));
  ASSIGN_OR_RETURN(std::vector<FinishedPage> pages, GetAll(std::move(tasks)));
  ASSIGN_OR_RETURN(std::vector<FinishedColumn> columns, encoder.FinishColumns(sink));
  column_layout::ColumnLayoutBuilder builder(settings.page_buffer_alignment);
  TRY(builder.AddExternal(sink.Take()));
  for (FinishedPage& page : pages) builder.AddPage(std::move(page));
  Encoded out;
  ASSIGN_OR_RETURN(out.layout, builder.Finish(std::move(columns)));
  for (const auto& [field_id, column] : built.column_pairs) out.column_indices.push_back(column);
  return out;
}

// Decodes every row; returns the rows read.
Result<uint64_t> Decode(const Column& c, const Encoded& e,
                        const std::shared_ptr<InMemoryEncodingsIo>& io) {
  DecodeStreamConfig config;
  config.io = io;
  config.batch_size = kReadBatchSize;
  std::unique_ptr<PendingBatchStream> stream = OpenDecodeStream(
      e.layout.columns, RowRequest{std::vector<RowRange>{{0, static_cast<uint64_t>(kRows)}}}, "",
      e.column_indices, c.schema, std::move(config));
  uint64_t rows = 0;
  while (std::optional<Result<PendingBatch>> item = stream->Next()) {
    ASSIGN_OR_RETURN(PendingBatch pending, std::move(*item));
    ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch, pending.decode());
    rows += static_cast<uint64_t>(batch->num_rows());
    benchmark::DoNotOptimize(batch);
  }
  return rows;
}

ColumnKind KindArg(const benchmark::State& state) {
  return static_cast<ColumnKind>(state.range(0));
}

void BM_ColumnEncode(benchmark::State& state) {
  const Column c = MakeColumn(KindArg(state), state.range(1) != 0);
  for (auto _ : state) {
    Result<Encoded> e = Encode(c);
    if (!e.ok()) {
      state.SkipWithError(e.status().ToString().c_str());
      return;
    }
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

void BM_ColumnDecode(benchmark::State& state) {
  const Column c = MakeColumn(KindArg(state), state.range(1) != 0);
  Result<Encoded> e = Encode(c);
  if (!e.ok()) {
    state.SkipWithError(e.status().ToString().c_str());
    return;
  }
  const std::shared_ptr<InMemoryEncodingsIo> io = e->layout.Io();
  for (auto _ : state) {
    Result<uint64_t> rows = Decode(c, *e, io);
    if (!rows.ok() || *rows != static_cast<uint64_t>(kRows)) {
      state.SkipWithError(rows.ok() ? "short read" : rows.status().ToString().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

// Arguments: column kind (0 UInt64, 1 short Utf8, 2 long Utf8, 3 List<Float32>),
// nullable.
void ColumnArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"kind", "nullable"});
  for (int kind = 0; kind < 4; ++kind) {
    for (int nullable = 0; nullable < 2; ++nullable) b->Args({kind, nullable});
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_ColumnEncode)->Apply(ColumnArgs);
BENCHMARK(BM_ColumnDecode)->Apply(ColumnArgs);

}  // namespace vantri::quarn::column_codec_bench
