// The 2.0 read path from column descriptions to record batches: columns are
// cut into pages with the page encoders, laid into one in-memory file, and
// read back through the decode stream; every read is checked against a take
// of the source arrays.
#include "engine/encoding/decode_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/encoding/decode_stream_internal.h"
#include "engine/encoding/v2_encode.h"
#include "engine/encoding/v2_field_decoders_internal.h"
#include "lib/arrow/builder.h"
#include "lib/arrow/compute.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/log.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

namespace e = encodings;

// ---- an in-memory 2.0 file ------------------------------------------------------

class FileBuilder {
 public:
  // Appends the page's buffers (8-byte aligned) and describes the page.
  PageInfo AddPage(const std::vector<QuarnBuffer>& buffers, e::ArrayEncoding encoding,
                   uint64_t num_rows) {
    PageInfo page;
    page.num_rows = num_rows;
    page.encoding = PageDescription(std::move(encoding));
    for (const QuarnBuffer& b : buffers) {
      while (bytes_.size() % 8 != 0) bytes_.push_back('\0');
      page.buffer_offsets_and_sizes.push_back({bytes_.size(), b.size()});
      bytes_.append(b.view());
    }
    return page;
  }
  std::shared_ptr<InMemoryEncodingsIo> Io() const {
    return std::make_shared<InMemoryEncodingsIo>(QuarnBuffer::CopyOf(bytes_));
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

ColumnInfoPtr MakeColumn(uint32_t index, std::vector<PageInfo> pages) {
  auto column = std::make_shared<ColumnInfo>();
  column->index = index;
  column->page_infos = std::make_shared<const std::vector<PageInfo>>(std::move(pages));
  column->encoding = e::ColumnEncoding{e::Empty{}};
  return column;
}

// Page boundaries: random sizes in [1, max_page] covering n rows.
std::vector<std::pair<int64_t, int64_t>> CutPages(int64_t n, int64_t max_page, std::mt19937& rng) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (int64_t start = 0; start < n;) {
    const int64_t len = std::min<int64_t>(n - start, 1 + static_cast<int64_t>(rng() % max_page));
    out.emplace_back(start, len);
    start += len;
  }
  return out;
}

// Pages of a fixed-width or binary array, cut at random.
std::vector<PageInfo> ValuePages(FileBuilder& file, const arrow::ArrayPtr& array, int64_t max_page,
                                 std::mt19937& rng, CompressionConfig compression = {}) {
  std::vector<PageInfo> pages;
  for (auto [start, len] : CutPages(array->length(), max_page, rng)) {
    DataBlock block = DataBlock::FromArray(array->Slice(start, len)).value();
    std::vector<QuarnBuffer> buffers;
    e::ArrayEncoding encoding =
        array->type()->is_var_binary()
            ? EncodeBinaryPage(block, compression, &buffers).value()
            : EncodeNullablePage(block, FlatValuesEncoder(compression), &buffers).value();
    pages.push_back(file.AddPage(buffers, std::move(encoding), static_cast<uint64_t>(len)));
  }
  return pages;
}

// Offsets pages of a list array, cut at random.
std::vector<PageInfo> OffsetsPages(FileBuilder& file, const arrow::Array& list, int64_t max_page,
                                   std::mt19937& rng) {
  std::vector<PageInfo> pages;
  const int32_t* offsets = list.buffer(1)->data_as<int32_t>() + list.offset();
  for (auto [start, len] : CutPages(list.length(), max_page, rng)) {
    ListOffsetsChunk chunk;
    for (int64_t i = start; i <= start + len; ++i) chunk.offsets.push_back(offsets[i]);
    for (int64_t i = start; i < start + len; ++i) chunk.validity.push_back(list.IsValid(i));
    EncodedPage page = EncodeListOffsetsPage(std::span<const ListOffsetsChunk>(&chunk, 1)).value();
    pages.push_back(file.AddPage(page.buffers, page.encoding, page.num_rows));
  }
  return pages;
}

// ---- a random table and its file ----------------------------------------------------

struct Table {
  arrow::SchemaPtr arrow_schema;
  std::shared_ptr<const Schema> schema;
  arrow::RecordBatchPtr batch;
  FileBuilder file;
  std::vector<ColumnInfoPtr> columns;
  std::vector<uint32_t> indices;
};

std::string RandomString(std::mt19937& rng) {
  std::string s(rng() % 6, 'a');
  for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

// Columns: a Int32, s Utf8, l List<Int32>, st Struct<x Int64, y LargeUtf8>.
Table MakeTable(int64_t n, int64_t max_page, uint32_t seed) {
  std::mt19937 rng(seed);
  arrow::NumericBuilder<int32_t> a(arrow::Int32());
  arrow::StringBuilder s(arrow::Utf8());
  arrow::DataTypePtr list_type = arrow::List(arrow::MakeField("item", arrow::Int32()));
  arrow::ListBuilder l(list_type, std::make_unique<arrow::NumericBuilder<int32_t>>(arrow::Int32()));
  auto* items = static_cast<arrow::NumericBuilder<int32_t>*>(l.value_builder());
  arrow::NumericBuilder<int64_t> x(arrow::Int64());
  arrow::LargeStringBuilder y(arrow::LargeUtf8());
  for (int64_t i = 0; i < n; ++i) {
    rng() % 5 == 0 ? a.AppendNull() : a.Append(static_cast<int32_t>(rng()));
    rng() % 5 == 0 ? s.AppendNull() : s.Append(RandomString(rng));
    if (rng() % 6 == 0) {
      l.AppendNull();
    } else {
      l.Append();
      for (uint32_t k = rng() % 5; k > 0; --k) {
        rng() % 7 == 0 ? items->AppendNull() : items->Append(static_cast<int32_t>(rng() % 100));
      }
    }
    x.Append(static_cast<int64_t>(rng()));
    rng() % 4 == 0 ? y.AppendNull() : y.Append(RandomString(rng));
  }
  arrow::ArrayPtr a_arr = *a.Finish();
  arrow::ArrayPtr s_arr = *s.Finish();
  arrow::ArrayPtr l_arr = *l.Finish();
  arrow::ArrayPtr x_arr = *x.Finish();
  arrow::ArrayPtr y_arr = *y.Finish();
  arrow::FieldVector st_fields{arrow::MakeField("x", arrow::Int64(), false),
                               arrow::MakeField("y", arrow::LargeUtf8())};
  arrow::ArrayPtr st_arr =
      arrow::Array::Make(arrow::Struct(st_fields), n, {nullptr}, {x_arr, y_arr}).value();

  Table t;
  t.arrow_schema = arrow::MakeSchema(
      {arrow::MakeField("a", arrow::Int32()), arrow::MakeField("s", arrow::Utf8()),
       arrow::MakeField("l", list_type), arrow::MakeField("st", arrow::Struct(st_fields), false)});
  t.schema = std::make_shared<const Schema>(Schema::TryFromArrow(*t.arrow_schema).value());
  t.batch = arrow::RecordBatch::Make(t.arrow_schema, {a_arr, s_arr, l_arr, st_arr}).value();

  const arrow::ArrayPtr& values = l_arr->child(0);
  t.columns = {
      MakeColumn(0, ValuePages(t.file, a_arr, max_page, rng)),
      MakeColumn(1, ValuePages(t.file, s_arr, max_page, rng)),
      MakeColumn(2, OffsetsPages(t.file, *l_arr, max_page, rng)),
      MakeColumn(3, ValuePages(t.file, values, max_page, rng)),
      MakeColumn(4, {[&] {
                   EncodedPage header = StructHeaderPage(static_cast<uint64_t>(n));
                   return t.file.AddPage(header.buffers, header.encoding, header.num_rows);
                 }()}),
      MakeColumn(5, ValuePages(t.file, x_arr, max_page, rng,
                               CompressionConfig{CompressionScheme::kZstd, std::nullopt})),
      MakeColumn(6, ValuePages(t.file, y_arr, max_page, rng)),
  };
  t.indices = {0, 1, 2, 3, 4, 5, 6};
  return t;
}

struct ReadResult {
  std::vector<uint64_t> batch_rows;
  std::vector<arrow::RecordBatchPtr> batches;
  std::vector<Status> errors;
};

ReadResult ReadAll(PendingBatchStream& stream) {
  ReadResult out;
  while (std::optional<Result<PendingBatch>> item = stream.Next()) {
    if (!item->ok()) {
      out.errors.push_back(item->status());
      continue;
    }
    out.batch_rows.push_back((*item)->num_rows);
    Result<arrow::RecordBatchPtr> batch = (*item)->decode();
    if (!batch.ok()) {
      out.errors.push_back(batch.status());
      continue;
    }
    EXPECT_EQ(static_cast<uint64_t>((*batch)->num_rows()), (*item)->num_rows);
    out.batches.push_back(std::move(*batch));
  }
  return out;
}

ReadResult Read(const Table& t, RowRequest request, uint32_t batch_size,
                std::shared_ptr<InMemoryEncodingsIo> io = nullptr) {
  DecodeStreamConfig config;
  config.io = io ? io : t.file.Io();
  config.batch_size = batch_size;
  config.decoder_config.validate_on_decode = true;
  std::unique_ptr<PendingBatchStream> stream =
      OpenDecodeStream(t.columns, std::move(request), "", t.indices, t.schema, std::move(config));
  return ReadAll(*stream);
}

std::vector<uint64_t> RowsOf(const RowRequest& request) {
  if (const auto* indices = std::get_if<std::vector<uint64_t>>(&request.rows)) return *indices;
  std::vector<uint64_t> rows;
  for (const RowRange& r : std::get<std::vector<RowRange>>(request.rows)) {
    for (uint64_t i = r.start; i < r.end; ++i) rows.push_back(i);
  }
  return rows;
}

// The batches, joined, equal the take of the requested rows from the source.
void ExpectRows(const Table& t, const ReadResult& result, const std::vector<uint64_t>& rows) {
  for (const Status& error : result.errors) ADD_FAILURE() << error.ToString();
  arrow::NumericBuilder<uint64_t> idx(arrow::UInt64());
  for (uint64_t r : rows) idx.Append(r);
  arrow::RecordBatchPtr expected = arrow::Take(*t.batch, **idx.Finish()).value();
  ASSERT_FALSE(result.batches.empty());
  arrow::RecordBatchPtr got =
      arrow::ConcatBatches(result.batches.front()->schema(), result.batches).value();
  ASSERT_EQ(got->num_columns(), expected->num_columns());
  for (int c = 0; c < got->num_columns(); ++c) {
    EXPECT_TRUE(arrow::ArraysEqual(*got->column(c), *expected->column(c)))
        << "column " << c << "\n got: " << got->column(c)->ToString()
        << "\nwant: " << expected->column(c)->ToString();
  }
}

TEST(DecodeStreamTest, ReadsAgainstTakeOfTheSource) {
  struct Case {
    const char* name;
    RowRequest request;
    uint32_t batch_size;
  };
  const int64_t n = 120;
  std::vector<Case> cases = {
      {"whole file, one batch", {std::vector<RowRange>{{0, 120}}}, 1000},
      {"whole file, batches of 7", {std::vector<RowRange>{{0, 120}}}, 7},
      {"single rows per batch", {std::vector<RowRange>{{10, 30}}}, 1},
      {"ranges crossing pages", {std::vector<RowRange>{{3, 41}, {50, 51}, {77, 119}}}, 16},
      {"a range inside one page", {std::vector<RowRange>{{5, 6}}}, 4},
      {"touching ranges", {std::vector<RowRange>{{0, 10}, {10, 20}}}, 6},
      {"last row", {std::vector<RowRange>{{119, 120}}}, 3},
      {"indices with runs", {std::vector<uint64_t>{0, 1, 2, 17, 40, 41, 42, 43, 99, 119}}, 4},
      {"one index", {std::vector<uint64_t>{64}}, 8},
  };
  for (uint32_t seed : {1u, 2u, 3u}) {
    for (int64_t max_page : {5, 17, 200}) {
      const Table t = MakeTable(n, max_page, seed);
      for (const Case& c : cases) {
        SCOPED_TRACE(StrFormat("{} (seed {}, pages of up to {} rows)", c.name, seed, max_page));
        ReadResult result = Read(t, c.request, c.batch_size);
        const std::vector<uint64_t> rows = RowsOf(c.request);
        uint64_t total = 0;
        for (uint64_t r : result.batch_rows) {
          EXPECT_LE(r, c.batch_size);
          total += r;
        }
        EXPECT_EQ(total, rows.size());
        ExpectRows(t, result, rows);
      }
    }
  }
}

TEST(DecodeStreamTest, RequestEdgeCases) {
  const Table t = MakeTable(30, 6, 7);
  // Empty ranges are dropped; the rest are read in order.
  ReadResult mixed = Read(t, {std::vector<RowRange>{{0, 10}, {5, 5}, {20, 22}}}, 4);
  EXPECT_EQ(mixed.batch_rows, (std::vector<uint64_t>{4, 4, 4}));
  ExpectRows(t, mixed, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 20, 21});

  const std::vector<std::pair<const char*, RowRequest>> empty = {
      {"only empty ranges", {std::vector<RowRange>{{5, 5}, {9, 3}}}},
      {"no ranges", {std::vector<RowRange>{}}},
      {"no indices", {std::vector<uint64_t>{}}},
  };
  for (const auto& [name, request] : empty) {
    SCOPED_TRACE(name);
    auto io = t.file.Io();
    ReadResult result = Read(t, request, 4, io);
    EXPECT_TRUE(result.batch_rows.empty());
    EXPECT_TRUE(result.errors.empty());
    EXPECT_TRUE(io->requests().empty());
  }
  // A batch size of 0 ends the stream at once.
  EXPECT_TRUE(Read(t, {std::vector<RowRange>{{0, 10}}}, 0).batch_rows.empty());
}

TEST(DecodeStreamTest, ReadsOnlyWhatThePulledBatchesNeed) {
  const Table t = MakeTable(200, 10, 11);
  auto full_io = t.file.Io();
  ReadAll(*OpenDecodeStream(t.columns, {std::vector<RowRange>{{0, 200}}}, "", t.indices, t.schema,
                            DecodeStreamConfig{full_io, nullptr, 10, {}}));
  auto io = t.file.Io();
  {
    std::unique_ptr<PendingBatchStream> stream =
        OpenDecodeStream(t.columns, {std::vector<RowRange>{{0, 200}}}, "", t.indices, t.schema,
                         DecodeStreamConfig{io, nullptr, 10, {}});
    EXPECT_TRUE(io->requests().empty());  // nothing is read before the first pull
    std::optional<Result<PendingBatch>> first = stream->Next();
    ASSERT_TRUE(first.has_value() && first->ok());
    ASSERT_OK((*first)->decode().status());
  }  // the consumer stops early
  EXPECT_FALSE(io->requests().empty());
  EXPECT_LT(io->requests().size(), full_io->requests().size());
}

// Items of a stream that must be exactly one zero-row error item.
void ExpectOneErrorItem(PendingBatchStream& stream, ErrorKind kind, const std::string& text) {
  std::optional<Result<PendingBatch>> item = stream.Next();
  ASSERT_TRUE(item.has_value());
  ASSERT_OK(item->status());
  EXPECT_EQ((*item)->num_rows, 0u);
  Result<arrow::RecordBatchPtr> batch = (*item)->decode();
  ASSERT_FALSE(batch.ok());
  EXPECT_TRUE(batch.status().Is(kind)) << batch.status().ToString();
  EXPECT_NE(batch.status().ToString().find(text), std::string::npos) << batch.status().ToString();
  EXPECT_FALSE(stream.Next().has_value());
}

TEST(DecodeStreamTest, SetUpFailuresAreOneZeroRowItem) {
  const Table t = MakeTable(20, 6, 5);
  struct Case {
    const char* name;
    std::vector<ColumnInfoPtr> columns;
    std::vector<uint32_t> indices;
    ErrorKind kind;
    std::string text;
  };
  std::vector<ColumnInfoPtr> structural = t.columns;
  {
    auto column = std::make_shared<ColumnInfo>(*structural[0]);
    std::vector<PageInfo> pages = *column->page_infos;
    pages[0].encoding = PageDescription(encodings21::PageLayout{encodings21::AllNullLayout{}});
    column->page_infos = std::make_shared<const std::vector<PageInfo>>(std::move(pages));
    structural[0] = column;
  }
  auto no_column_encoding = std::make_shared<ColumnInfo>(*t.columns[1]);
  no_column_encoding->encoding.reset();
  std::vector<ColumnInfoPtr> missing_encoding = t.columns;
  missing_encoding[1] = no_column_encoding;
  std::vector<Case> cases = {
      {"more fields than indices",
       t.columns,
       {0, 1, 2},
       ErrorKind::kInvalidInput,
       "there were more fields in the schema than provided column indices / infos"},
      {"structural file", structural, t.indices, ErrorKind::kNotSupported, "2.1"},
      {"no column descriptions", {}, {}, ErrorKind::kInvalidInput, "at least one column"},
      {"column without encoding", missing_encoding, t.indices, ErrorKind::kInvalidInput,
       "the column at index 1 was missing a ColumnEncoding"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<PendingBatchStream> stream =
        OpenDecodeStream(c.columns, {std::vector<RowRange>{{0, 20}}}, "", c.indices, t.schema,
                         DecodeStreamConfig{t.file.Io(), nullptr, 8, {}});
    ExpectOneErrorItem(*stream, c.kind, c.text);
  }
}

// A copy of `t`'s columns with column `index` replaced by `change(copy)`.
template <typename F>
std::vector<ColumnInfoPtr> WithColumn(const Table& t, size_t index, F change) {
  std::vector<ColumnInfoPtr> columns = t.columns;
  auto copy = std::make_shared<ColumnInfo>(*columns[index]);
  change(*copy);
  columns[index] = copy;
  return columns;
}

// Replaces the encoding (and optionally the buffers) of a column's first page.
auto WithFirstPage(e::ArrayEncoding encoding) {
  return [encoding](ColumnInfo& column) {
    std::vector<PageInfo> pages = *column.page_infos;
    pages[0].encoding = PageDescription(encoding);
    column.page_infos = std::make_shared<const std::vector<PageInfo>>(std::move(pages));
  };
}

TEST(DecodeStreamTest, MalformedDescriptionsAreRefusedWithAnError) {
  const Table t = MakeTable(40, 8, 9);
  e::Flat far_buffer;
  far_buffer.bits_per_value = 32;
  far_buffer.buffer = e::Buffer{7, e::kPage};
  e::List zero_adjustment;
  zero_adjustment.offsets = e::ArrayEncoding{e::Flat{64, e::Buffer{0, e::kPage}, std::nullopt}};
  zero_adjustment.num_items = 3;
  struct Case {
    const char* name;
    std::vector<ColumnInfoPtr> columns;
    std::string text;
  };
  std::vector<Case> cases = {
      {"page without a member", WithColumn(t, 0, WithFirstPage(e::ArrayEncoding{})), "no member"},
      {"buffer index past the page's buffers",
       WithColumn(t, 0, WithFirstPage(e::ArrayEncoding{far_buffer})), "past the"},
      {"struct encoding in a leaf column",
       WithColumn(t, 0, WithFirstPage(e::ArrayEncoding{e::SimpleStruct{}})), "Struct"},
      {"offsets page that is not a list",
       WithColumn(t, 2, WithFirstPage(e::ArrayEncoding{far_buffer})), "Expected a list column"},
      {"offsets page with adjustment 0",
       WithColumn(t, 2, WithFirstPage(e::ArrayEncoding{zero_adjustment})),
       "null offset adjustment of 0"},
      {"struct header of two pages",
       WithColumn(t, 4,
                  [](ColumnInfo& c) {
                    std::vector<PageInfo> pages = *c.page_infos;
                    pages.push_back(pages[0]);
                    c.page_infos = std::make_shared<const std::vector<PageInfo>>(pages);
                  }),
       "received a column with 2 pages"},
      {"zone-index column encoding",
       WithColumn(t, 5, [](ColumnInfo& c) { c.encoding = e::ColumnEncoding{e::ZoneIndex{}}; }),
       "no decoder is registered to handle it"},
      {"blob column encoding without inner",
       WithColumn(t, 1, [](ColumnInfo& c) { c.encoding = e::ColumnEncoding{e::Blob{}}; }),
       "no inner column encoding"},
      {"page past the end of the file",
       WithColumn(t, 3,
                  [](ColumnInfo& c) {
                    std::vector<PageInfo> pages = *c.page_infos;
                    for (BufferLocation& b : pages[0].buffer_offsets_and_sizes)
                      b.position += 1 << 20;
                    c.page_infos = std::make_shared<const std::vector<PageInfo>>(pages);
                  }),
       "outside"},
      {"column with fewer rows than the struct",
       WithColumn(t, 6,
                  [](ColumnInfo& c) {
                    std::vector<PageInfo> pages = *c.page_infos;
                    pages.pop_back();
                    c.page_infos = std::make_shared<const std::vector<PageInfo>>(pages);
                  }),
       "past the"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<PendingBatchStream> stream =
        OpenDecodeStream(c.columns, {std::vector<RowRange>{{0, 40}}}, "", t.indices, t.schema,
                         DecodeStreamConfig{t.file.Io(), nullptr, 16, {}});
    ReadResult result = ReadAll(*stream);
    ASSERT_FALSE(result.errors.empty());
    bool found = false;
    for (const Status& error : result.errors) {
      found |= error.ToString().find(c.text) != std::string::npos;
    }
    EXPECT_TRUE(found) << result.errors.front().ToString();
  }
}

TEST(DecodeStreamTest, ALoadErrorEndsTheStreamAfterItsItem) {
  const Table t = MakeTable(60, 10, 4);
  std::vector<ColumnInfoPtr> columns = WithColumn(t, 1, [](ColumnInfo& c) {
    std::vector<PageInfo> pages = *c.page_infos;
    for (BufferLocation& b : pages.back().buffer_offsets_and_sizes) b.position += 1 << 20;
    c.page_infos = std::make_shared<const std::vector<PageInfo>>(pages);
  });
  std::unique_ptr<PendingBatchStream> stream =
      OpenDecodeStream(columns, {std::vector<RowRange>{{0, 60}}}, "", t.indices, t.schema,
                       DecodeStreamConfig{t.file.Io(), nullptr, 4, {}});
  ReadResult result = ReadAll(*stream);
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_EQ(result.batch_rows.back(), 0u);  // the error item is the last item
  ReadResult good = result;
  good.errors.clear();
  std::vector<uint64_t> rows;
  for (const auto& b : good.batches) {
    for (int64_t i = 0; i < b->num_rows(); ++i) rows.push_back(rows.size());
  }
  ASSERT_FALSE(rows.empty());
  ExpectRows(t, good, rows);
}

TEST(DecodeStreamTest, UnsortedIndicesAreRefused) {
  const Table t = MakeTable(30, 6, 3);
  ReadResult result = Read(t, {std::vector<uint64_t>{20, 3}}, 8);
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_TRUE(result.errors[0].Is(ErrorKind::kInvalidInput)) << result.errors[0].ToString();
  EXPECT_TRUE(result.batches.empty());
  ReadResult past = Read(t, {std::vector<RowRange>{{25, 31}}}, 8);
  ASSERT_FALSE(past.errors.empty());
  EXPECT_NE(past.errors[0].ToString().find("past the 30 rows"), std::string::npos);
}

TEST(DecodeStreamTest, BinaryStoredAsListOfBytes) {
  for (const arrow::DataTypePtr& type : {arrow::Utf8(), arrow::LargeBinary()}) {
    SCOPED_TRACE(type->ToString());
    std::mt19937 rng(5);
    const bool large = type->has_large_offsets();
    std::unique_ptr<arrow::ArrayBuilder> sb =
        large ? std::unique_ptr<arrow::ArrayBuilder>(
                    std::make_unique<arrow::LargeStringBuilder>(type))
              : std::make_unique<arrow::StringBuilder>(type);
    arrow::NumericBuilder<uint8_t> bytes(arrow::UInt8());
    ListOffsetsChunk chunk{{0}, {}};
    for (int i = 0; i < 50; ++i) {
      const bool null = rng() % 5 == 0;
      const std::string v = null ? "" : RandomString(rng);
      if (large) {
        null ? sb->AppendNull() : static_cast<arrow::LargeStringBuilder&>(*sb).Append(v);
      } else {
        null ? sb->AppendNull() : static_cast<arrow::StringBuilder&>(*sb).Append(v);
      }
      for (char c : v) bytes.Append(static_cast<uint8_t>(c));
      chunk.offsets.push_back(chunk.offsets.back() + v.size());
      chunk.validity.push_back(!null);
    }
    arrow::ArrayPtr strings = *sb->Finish();
    FileBuilder file;
    std::vector<PageInfo> offsets_pages;
    for (size_t start = 0; start < 50; start += 20) {
      const size_t len = std::min<size_t>(20, 50 - start);
      ListOffsetsChunk part;
      part.offsets.assign(chunk.offsets.begin() + start, chunk.offsets.begin() + start + len + 1);
      part.validity.assign(chunk.validity.begin() + start, chunk.validity.begin() + start + len);
      EncodedPage page = EncodeListOffsetsPage(std::span<const ListOffsetsChunk>(&part, 1)).value();
      offsets_pages.push_back(file.AddPage(page.buffers, page.encoding, page.num_rows));
    }
    std::vector<PageInfo> byte_pages = ValuePages(file, *bytes.Finish(), 30, rng);
    auto schema = std::make_shared<const Schema>(
        Schema::TryFromArrow(*arrow::MakeSchema({arrow::MakeField("s", type)})).value());
    std::unique_ptr<PendingBatchStream> stream =
        OpenDecodeStream({MakeColumn(0, offsets_pages), MakeColumn(1, byte_pages)},
                         {std::vector<RowRange>{{3, 27}, {30, 50}}}, "", {0}, schema,
                         DecodeStreamConfig{file.Io(), nullptr, 9, {}});
    ReadResult result = ReadAll(*stream);
    for (const Status& error : result.errors) ADD_FAILURE() << error.ToString();
    ASSERT_FALSE(result.batches.empty());
    arrow::ArrayVector parts;
    for (const auto& batch : result.batches) parts.push_back(batch->column(0));
    arrow::ArrayPtr got = arrow::Concat(parts).value();
    arrow::ArrayPtr want = arrow::Concat({strings->Slice(3, 24), strings->Slice(30, 20)}).value();
    EXPECT_TRUE(arrow::ArraysEqual(*got, *want)) << got->ToString() << "\n" << want->ToString();
  }
}

TEST(DecodeStreamTest, LargeBatchesAreReportedOnce) {
  // Two batches of 1.5 MiB rows of Int64 (12 MiB each) and a small one.
  const int64_t rows = 1536 * 1024;
  arrow::NumericBuilder<int64_t> b(arrow::Int64());
  for (int64_t i = 0; i < 2 * rows + 10; ++i) b.Append(i);
  arrow::ArrayPtr column = *b.Finish();
  FileBuilder file;
  std::mt19937 rng(1);
  std::vector<PageInfo> pages = ValuePages(file, column, 1 << 22, rng);
  auto schema = std::make_shared<const Schema>(
      Schema::TryFromArrow(*arrow::MakeSchema({arrow::MakeField("v", arrow::Int64())})).value());
  std::vector<std::string> messages;
  LogSink previous = SetLogSink([&](const LogRecord& r) {
    if (r.target == "quarn_encoding::decoder") messages.emplace_back(r.message);
  });
  SetLogLevel(LogLevel::kDebug);
  std::unique_ptr<PendingBatchStream> stream =
      OpenDecodeStream({MakeColumn(0, pages)}, {std::vector<RowRange>{{0, 2 * rows + 10}}}, "", {0},
                       schema, DecodeStreamConfig{file.Io(), nullptr, rows, {}});
  ReadResult result = ReadAll(*stream);
  SetLogLevel(LogLevel::kOff);
  SetLogSink(std::move(previous));
  EXPECT_EQ(result.batch_rows,
            (std::vector<uint64_t>{uint64_t(rows), uint64_t(rows), uint64_t(10)}));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0],
            "Quarn read in a single batch that contained more than 12MiB of data.  You may want to "
            "consider reducing the batch size.");
}

// ---- fuzz seeds -------------------------------------------------------------------------

// The input format of decode_stream_fuzz.cc for `columns` over `t`'s file.
std::string FuzzInput(uint8_t schema_tag, uint8_t batch_size, uint8_t rows,
                      const std::vector<ColumnInfoPtr>& columns, const Table& t) {
  std::string out{static_cast<char>(schema_tag), static_cast<char>(batch_size),
                  static_cast<char>(rows), static_cast<char>(columns.size())};
  auto put = [&out](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  for (const ColumnInfoPtr& c : columns) {
    out.push_back('\0');
    out.push_back(static_cast<char>(c->page_infos->size()));
    for (const PageInfo& page : *c->page_infos) {
      put(page.num_rows, 2);
      out.push_back(static_cast<char>(page.buffer_offsets_and_sizes.size()));
      for (const BufferLocation& b : page.buffer_offsets_and_sizes) {
        put(b.position, 4);
        put(b.size, 4);
      }
      const std::string message = e::Encode(**page.encoding.legacy_encoding());
      put(message.size(), 2);
      out += message;
    }
  }
  return out + t.file.bytes();
}

TEST(DecodeStreamTest, WritesFuzzSeeds) {
  const Table t = MakeTable(24, 12, 21);
  ASSERT_LE(t.columns.size(), 8u);
  for (const ColumnInfoPtr& c : t.columns) ASSERT_LE(c->page_infos->size(), 16u);
  testing::WriteFuzzSeed("decode_stream_fuzz", "table", FuzzInput(3, 16, 20, t.columns, t));
  testing::WriteFuzzSeed("decode_stream_fuzz", "table_take",
                         FuzzInput(3 | 0x40 | 0x80, 3, 19, t.columns, t));
  testing::WriteFuzzSeed("decode_stream_fuzz", "list",
                         FuzzInput(2, 5, 20, {t.columns[2], t.columns[3]}, t));
  testing::WriteFuzzSeed("decode_stream_fuzz", "utf8", FuzzInput(1, 7, 17, {t.columns[1]}, t));
}

// ---- the pieces -----------------------------------------------------------------------

TEST(DecodeSchedulingTest, IndicesBecomeRuns) {
  EXPECT_EQ(IndicesToRanges({5, 6, 7, 10}), (std::vector<RowRange>{{5, 8}, {10, 11}}));
  EXPECT_EQ(IndicesToRanges({4}), (std::vector<RowRange>{{4, 5}}));
  EXPECT_EQ(IndicesToRanges({3, 2, 3}), (std::vector<RowRange>{{3, 4}, {2, 4}}));
  EXPECT_TRUE(IndicesToRanges({}).empty());
}

TEST(DecodeSchedulingTest, RouteChoice) {
  e::ArrayEncoding legacy{e::SimpleStruct{}};
  PageInfo structural_page;
  structural_page.encoding = PageDescription(encodings21::PageLayout{encodings21::AllNullLayout{}});
  PageInfo legacy_page;
  legacy_page.encoding = PageDescription(legacy);
  EXPECT_TRUE(IsStructuralRead({}));
  EXPECT_FALSE(IsStructuralRead({MakeColumn(0, {})}));
  EXPECT_FALSE(IsStructuralRead({MakeColumn(0, {}), MakeColumn(1, {structural_page})}));
  EXPECT_FALSE(IsStructuralRead({MakeColumn(0, {legacy_page})}));
  EXPECT_TRUE(IsStructuralRead({MakeColumn(0, {structural_page})}));
}

TEST(DecodeSchedulingTest, Priorities) {
  SimplePriorityRange simple(0);
  simple.AdvanceBy(1024);
  simple.AdvanceBy(500);
  EXPECT_EQ(simple.Current(), 1524u);

  auto offsets =
      std::make_shared<const std::vector<uint64_t>>(std::vector<uint64_t>{0, 10, 10, 25});
  ListPriorityRange list(std::make_unique<SimplePriorityRange>(100), offsets);
  list.AdvanceBy(12);
  EXPECT_EQ(list.Current(), 102u);
  std::unique_ptr<PriorityRange> copy = list.CloneBoxed();
  list.AdvanceBy(20);
  EXPECT_EQ(list.Current(), 103u);
  EXPECT_EQ(copy->Current(), 102u);
  EXPECT_NE(list.DebugString().find("offsets.len(): 4"), std::string::npos);
}

TEST(DecodeSchedulingTest, RebuildListOffsets) {
  // Stored values of lists [a, b], null, [], [c] with adjustment 4, items at 10.
  const std::vector<uint64_t> page{2, 6, 2, 3};
  struct Case {
    std::vector<uint64_t> values;
    std::vector<ListRequest> requests;
    std::vector<RowRange> ranges;
    std::vector<uint64_t> offsets;
    std::vector<bool> validity;
  };
  std::vector<Case> cases = {
      {{6, 2, 3}, {{2, true, 4, 10}}, {{12, 13}}, {0, 0, 1}, {true, true}},
      {{2, 6, 2}, {{2, true, 4, 10}}, {}, {0, 0, 0}, {false, true}},
      {page, {{4, false, 4, 10}}, {{10, 13}}, {0, 2, 2, 2, 3}, {true, false, true, true}},
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(RebuiltListOffsets got, RebuildListOffsets(c.values, c.requests));
    EXPECT_EQ(got.item_ranges, c.ranges);
    EXPECT_EQ(got.offsets, c.offsets);
    EXPECT_EQ(got.validity, c.validity);
  }
  EXPECT_FALSE(RebuildListOffsets({6, 2}, {{2, true, 4, 0}}).ok());  // too few values
  EXPECT_FALSE(RebuildListOffsets({3, 1}, {{1, true, 4, 0}}).ok());  // runs backwards
  EXPECT_FALSE(RebuildListOffsets({3}, {{1, false, 0, 0}}).ok());    // adjustment 0
}

// A page of Int32 values 0..n-1 as a primitive column.
std::vector<PageInfo> IntPages(FileBuilder& file, const std::vector<int64_t>& sizes) {
  std::vector<PageInfo> pages;
  int32_t next = 0;
  for (int64_t size : sizes) {
    arrow::NumericBuilder<int32_t> b(arrow::Int32());
    for (int64_t i = 0; i < size; ++i) b.Append(next++);
    std::vector<QuarnBuffer> buffers;
    DataBlock block = DataBlock::FromArray(*b.Finish()).value();
    e::ArrayEncoding encoding = EncodeNullablePage(block, FlatValuesEncoder({}), &buffers).value();
    pages.push_back(file.AddPage(buffers, encoding, static_cast<uint64_t>(size)));
  }
  return pages;
}

TEST(DecodeSchedulingTest, PrimitiveJobStepsPageByPage) {
  FileBuilder file;
  std::vector<PageInfo> pages = IntPages(file, {10, 10, 10});
  ASSERT_OK_AND_ASSIGN(LegacyFieldSchedulerPtr scheduler,
                       MakePrimitiveFieldScheduler(3, arrow::Int32(), pages, {}, true));
  ASSERT_OK_AND_ASSIGN(std::unique_ptr<LegacySchedulingJob> job,
                       scheduler->ScheduleRanges({{5, 8}, {12, 25}}, ""));
  EXPECT_EQ(job->NumRows(), 16u);
  auto io = file.Io();
  SchedulerContext context(io, nullptr);
  context.Push("a", 2);
  context.Push("b", 1);
  SimplePriorityRange priority(0);
  std::vector<uint64_t> steps;
  std::vector<int32_t> values;
  for (int i = 0; i < 3; ++i) {
    ASSERT_OK_AND_ASSIGN(ScheduledScanLine line, job->NextScanLines(context, priority));
    steps.push_back(line.rows_scheduled);
    ASSERT_EQ(line.decoders.size(), 1u);
    EXPECT_EQ(line.decoders[0].path, (std::deque<uint32_t>{2, 1}));
    LegacyFieldDecoder& d = *line.decoders[0].decoder;
    EXPECT_FALSE(d.Drain(1).ok());  // not loaded yet
    ASSERT_OK(d.AwaitRowsLoaded(0));
    EXPECT_EQ(d.RowsLoaded(), line.rows_scheduled);
    ASSERT_OK_AND_ASSIGN(NextDecodeTask task, d.Drain(line.rows_scheduled));
    ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr array, std::move(*task.task).Decode());
    arrow::PrimitiveView<int32_t> view(*array);
    for (int64_t k = 0; k < view.length(); ++k) values.push_back(view.Value(k));
    Status child = d.AddChildDecoder(DecoderReady{});
    EXPECT_NE(child.ToString().find("does not expect children but received a child"),
              std::string::npos);
  }
  EXPECT_EQ(steps, (std::vector<uint64_t>{3, 8, 5}));
  EXPECT_EQ(values,
            (std::vector<int32_t>{5, 6, 7, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}));
  EXPECT_EQ(context.path(), (std::vector<uint32_t>{2, 1}));
  EXPECT_FALSE(job->NextScanLines(context, priority).ok());  // finished
}

TEST(DecodeSchedulingTest, EmptyPagesKeepTheirIndices) {
  FileBuilder file;
  std::vector<PageInfo> pages = IntPages(file, {4, 4, 4});
  pages[1].num_rows = 0;
  ASSERT_OK_AND_ASSIGN(LegacyFieldSchedulerPtr scheduler,
                       MakePrimitiveFieldScheduler(0, arrow::Int32(), pages, {}, true));
  EXPECT_EQ(scheduler->NumRows(), 8u);
}

TEST(DecodeSchedulingTest, StructAdvancesTheLaggingChild) {
  FileBuilder file;
  ASSERT_OK_AND_ASSIGN(
      LegacyFieldSchedulerPtr one,
      MakePrimitiveFieldScheduler(0, arrow::Int32(), IntPages(file, {1000}), {}, false));
  ASSERT_OK_AND_ASSIGN(LegacyFieldSchedulerPtr four,
                       MakePrimitiveFieldScheduler(
                           1, arrow::Int32(), IntPages(file, {250, 250, 250, 250}), {}, false));
  arrow::FieldVector fields{arrow::MakeField("p", arrow::Int32()),
                            arrow::MakeField("q", arrow::Int32())};
  LegacyFieldSchedulerPtr st = MakeSimpleStructScheduler({one, four}, fields, 0);
  EXPECT_EQ(st->NumRows(), 1000u);
  ASSERT_OK_AND_ASSIGN(std::unique_ptr<LegacySchedulingJob> job,
                       st->ScheduleRanges({{0, 1000}}, ""));
  SchedulerContext context(file.Io(), nullptr);
  SimplePriorityRange priority(0);
  std::vector<size_t> decoders;
  std::vector<uint64_t> rows;
  std::vector<std::deque<uint32_t>> first_paths;
  for (int i = 0; i < 4; ++i) {
    ASSERT_OK_AND_ASSIGN(ScheduledScanLine line, job->NextScanLines(context, priority));
    rows.push_back(line.rows_scheduled);
    decoders.push_back(line.decoders.size());
    if (i == 0) {
      for (const DecoderReady& d : line.decoders) first_paths.push_back(d.path);
    }
  }
  EXPECT_EQ(rows, (std::vector<uint64_t>{250, 250, 250, 250}));
  EXPECT_EQ(decoders, (std::vector<size_t>{3, 1, 1, 1}));
  EXPECT_EQ(first_paths, (std::vector<std::deque<uint32_t>>{{}, {0}, {1}}));
  EXPECT_TRUE(context.path().empty());
}

TEST(DecodeSchedulingTest, StructDecoderRoutesByPath) {
  arrow::FieldVector inner{arrow::MakeField("x", arrow::Int32())};
  arrow::FieldVector outer{arrow::MakeField("a", arrow::Int32()),
                           arrow::MakeField("s", arrow::Struct(inner))};
  std::unique_ptr<LegacyFieldDecoder> root = MakeSimpleStructDecoder(outer, 5);
  // A grandchild before its struct's decoder has arrived.
  Status early = root->AddChildDecoder(DecoderReady{MakeSimpleStructDecoder(inner, 5), {1, 0}});
  EXPECT_TRUE(early.Is(ErrorKind::kInternal));
  EXPECT_NE(early.ToString().find("Decoder scheduled for child at index 1 but we don't have any "
                                  "child at that index yet"),
            std::string::npos);
  ASSERT_OK(root->AddChildDecoder(DecoderReady{MakeSimpleStructDecoder(inner, 5), {1}}));
  ASSERT_OK(root->AddChildDecoder(DecoderReady{MakeSimpleStructDecoder({}, 5), {1, 0}}));
  EXPECT_FALSE(root->AddChildDecoder(DecoderReady{MakeSimpleStructDecoder({}, 5), {7}}).ok());
}

TEST(DecodeSchedulingTest, EmptyStructRowsAndTask) {
  LegacyFieldSchedulerPtr empty = MakeSimpleStructScheduler({}, {}, 40);
  ASSERT_OK_AND_ASSIGN(std::unique_ptr<LegacySchedulingJob> job,
                       empty->ScheduleRanges({{0, 10}, {20, 25}}, ""));
  EXPECT_EQ(job->NumRows(), 15u);
  SchedulerContext context(nullptr, nullptr);
  SimplePriorityRange priority(0);
  ASSERT_OK_AND_ASSIGN(ScheduledScanLine line, job->NextScanLines(context, priority));
  EXPECT_EQ(line.rows_scheduled, 15u);
  ASSERT_EQ(line.decoders.size(), 1u);
  LegacyFieldDecoder& d = *line.decoders[0].decoder;
  EXPECT_EQ(d.RowsPendingLoad(), 0u);
  ASSERT_OK_AND_ASSIGN(NextDecodeTask three, d.Drain(3));
  EXPECT_EQ(d.RowsUndrained(), 12u);
  ASSERT_OK_AND_ASSIGN(NextDecodeTask none, d.Drain(0));
  ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr array, std::move(*none.task).Decode());
  EXPECT_EQ(array->length(), 0);
  EXPECT_EQ(array->type()->num_fields(), 0);
}

TEST(DecodeSchedulingTest, LegacyRootColumn) {
  ASSERT_OK_AND_ASSIGN(ColumnInfoPtr root, LegacyRootColumn(4294967295ull));
  ASSERT_EQ(root->page_infos->size(), 1u);
  EXPECT_EQ(root->page_infos->front().num_rows, 4294967295ull);
  EXPECT_EQ(root->index, 4294967295u);
  Result<ColumnInfoPtr> too_many = LegacyRootColumn(4294967296ull);
  ASSERT_FALSE(too_many.ok());
  EXPECT_NE(too_many.status().ToString().find("received a column with 2 pages"), std::string::npos);
}

// ---- blobs, over a stand-in descriptions column -------------------------------------------

class FakeDescriptionsDecoder final : public LegacyFieldDecoder {
 public:
  FakeDescriptionsDecoder(std::vector<uint64_t> positions, std::vector<uint64_t> sizes)
      : positions_(std::move(positions)), sizes_(std::move(sizes)) {}
  std::string DebugString() const override { return "FakeDescriptionsDecoder"; }
  Status AwaitRowsLoaded(uint64_t) override { return Status::OK(); }
  uint64_t RowsLoaded() const override { return NumRows(); }
  uint64_t NumRows() const override { return positions_.size(); }
  uint64_t RowsDrained() const override { return drained_; }
  Result<NextDecodeTask> Drain(uint64_t n) override {
    drained_ += n;
    struct Task final : DecodeArrayTask {
      std::vector<uint64_t> p, s;
      Result<arrow::ArrayPtr> Decode() && override {
        arrow::NumericBuilder<uint64_t> pb(arrow::UInt64()), sb(arrow::UInt64());
        for (uint64_t v : p) pb.Append(v);
        for (uint64_t v : s) sb.Append(v);
        arrow::FieldVector f{arrow::MakeField("position", arrow::UInt64()),
                             arrow::MakeField("size", arrow::UInt64())};
        return arrow::Array::Make(arrow::Struct(f), static_cast<int64_t>(p.size()), {nullptr},
                                  {*pb.Finish(), *sb.Finish()});
      }
    };
    auto task = std::make_unique<Task>();
    task->p = positions_;
    task->s = sizes_;
    return NextDecodeTask{std::move(task), n};
  }
  arrow::DataTypePtr data_type() const override { return arrow::UInt64(); }

 private:
  std::vector<uint64_t> positions_, sizes_;
  uint64_t drained_ = 0;
};

class FakeDescriptionsScheduler final : public LegacyFieldScheduler {
 public:
  std::string DebugString() const override { return "FakeDescriptionsScheduler"; }
  Result<std::unique_ptr<LegacySchedulingJob>> ScheduleRanges(const std::vector<RowRange>&,
                                                              const std::string&) const override {
    struct Job final : LegacySchedulingJob {
      std::string DebugString() const override { return "Job"; }
      Result<ScheduledScanLine> NextScanLines(SchedulerContext& context,
                                              const PriorityRange&) override {
        ScheduledScanLine line;
        line.rows_scheduled = 4;
        line.decoders.push_back(context.LocateDecoder(std::make_unique<FakeDescriptionsDecoder>(
            std::vector<uint64_t>{4096, 1, 0, 8192}, std::vector<uint64_t>{3, 0, 0, 2})));
        line.decoders.push_back(context.LocateDecoder(std::make_unique<FakeDescriptionsDecoder>(
            std::vector<uint64_t>{1}, std::vector<uint64_t>{2})));
        return line;
      }
      uint64_t NumRows() const override { return 5; }
    };
    return std::unique_ptr<LegacySchedulingJob>(std::make_unique<Job>());
  }
  uint64_t NumRows() const override { return 5; }
};

TEST(DecodeSchedulingTest, BlobDecoderReadsDescribedBytes) {
  std::string bytes(8200, '.');
  bytes.replace(4096, 3, "abc");
  bytes.replace(8192, 2, "xy");
  bytes.replace(1, 2, "PQ");
  auto io = std::make_shared<InMemoryEncodingsIo>(QuarnBuffer::CopyOf(bytes));
  LegacyFieldSchedulerPtr blob =
      MakeBlobFieldScheduler(std::make_shared<FakeDescriptionsScheduler>());
  ASSERT_OK_AND_ASSIGN(std::unique_ptr<LegacySchedulingJob> job,
                       blob->ScheduleRanges({{0, 5}}, ""));
  SchedulerContext context(io, nullptr);
  SimplePriorityRange priority(200);
  ASSERT_OK_AND_ASSIGN(ScheduledScanLine line, job->NextScanLines(context, priority));
  ASSERT_EQ(line.decoders.size(), 2u);
  LegacyFieldDecoder& d = *line.decoders[0].decoder;
  EXPECT_EQ(d.data_type()->id(), arrow::Type::kLargeBinary);
  ASSERT_OK(d.AwaitRowsLoaded(1));
  EXPECT_EQ(d.RowsLoaded(), 2u);
  ASSERT_OK(d.AwaitRowsLoaded(99));  // past the end: loads up to the last row
  EXPECT_EQ(d.RowsLoaded(), 4u);
  ASSERT_EQ(io->requests().size(), 2u);
  EXPECT_EQ(io->requests()[0], (std::vector<RowRange>{{4096, 4099}, {1, 1}}));
  EXPECT_EQ(io->requests()[1], (std::vector<RowRange>{{0, 0}, {8192, 8194}}));
  ASSERT_OK_AND_ASSIGN(NextDecodeTask first, d.Drain(3));
  ASSERT_OK_AND_ASSIGN(NextDecodeTask second, d.Drain(1));
  ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr a, std::move(*first.task).Decode());
  ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr b, std::move(*second.task).Decode());
  EXPECT_EQ(a->ToString(), "[0x616263, null, 0x]");
  EXPECT_EQ(b->ToString(), "[0x7879]");
  EXPECT_EQ(b->null_count(), 0);
  // Position 1 with bytes is a value, not null.
  LegacyFieldDecoder& e2 = *line.decoders[1].decoder;
  ASSERT_OK(e2.AwaitRowsLoaded(0));
  ASSERT_OK_AND_ASSIGN(NextDecodeTask third, e2.Drain(1));
  ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr c, std::move(*third.task).Decode());
  EXPECT_EQ(c->ToString(), "[0x5051]");
}

}  // namespace
}  // namespace vantri::quarn
