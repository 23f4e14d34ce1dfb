// Whole columns through both halves of the 2.0 format: the field encoders
// write several batches into one in-memory file, and the decode stream reads
// it back whole, by row ranges and by row indices. Every read is compared
// with the take of the requested rows from the concatenated source arrays.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/error.h"
#include "engine/encoding/decode_stream.h"
#include "engine/encoding/field_encoder.h"
#include "lib/arrow/builder.h"
#include "lib/arrow/compute.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/strings.h"
#include "tests/encoding/column_layout_testing.h"
#include "tests/testing/testing.h"

namespace vantri::quarn::column_roundtrip_test {

using arrow::ArrayPtr;
using arrow::ArrayVector;
using arrow::DataTypePtr;

// ---- source arrays ----------------------------------------------------------------

// Every `null_every`-th row (shifted by the seed) is null; 0: no nulls, 1: all.
bool IsNullRow(int64_t i, int seed, int null_every) {
  return null_every > 0 && (i + seed) % null_every == 0;
}

arrow::BufferPtr ValidityBitmap(int64_t rows, int seed, int null_every) {
  if (null_every == 0) return nullptr;
  std::vector<uint8_t> bits(static_cast<size_t>((rows + 7) / 8), 0);
  for (int64_t i = 0; i < rows; ++i) {
    if (!IsNullRow(i, seed, null_every)) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return arrow::Buffer::CopyOf(bits.data(), static_cast<int64_t>(bits.size()));
}

using MakeArray = std::function<ArrayPtr(int64_t rows, int seed, int null_every)>;

template <typename T>
MakeArray Numbers(DataTypePtr type) {
  return [type](int64_t rows, int seed, int null_every) {
    arrow::NumericBuilder<T> b(type);
    std::mt19937_64 rng(static_cast<uint64_t>(seed));
    for (int64_t i = 0; i < rows; ++i) {
      const auto v = static_cast<T>(rng() >> (i % 3 == 0 ? 0 : 40));
      IsNullRow(i, seed, null_every) ? b.AppendNull() : b.Append(v);
    }
    return *b.Finish();
  };
}

ArrayPtr Bools(int64_t rows, int seed, int null_every) {
  arrow::BooleanBuilder b;
  for (int64_t i = 0; i < rows; ++i) {
    IsNullRow(i, seed, null_every) ? b.AppendNull() : b.Append((i * 7 + seed) % 3 == 0);
  }
  return *b.Finish();
}

// Strings of up to `max_len` bytes drawn from `distinct` values (0: each row
// its own); every eleventh value is empty.
template <typename O>
MakeArray Strings(DataTypePtr type, int max_len, int distinct) {
  return [=](int64_t rows, int seed, int null_every) {
    arrow::VarBinaryBuilder<O> b(type);
    for (int64_t i = 0; i < rows; ++i) {
      if (IsNullRow(i, seed, null_every)) {
        b.AppendNull();
        continue;
      }
      const int64_t k = distinct == 0 ? i * 31 + seed * 1000 : (i + seed) % distinct;
      std::string s = k % 11 == 0 ? std::string() : StrCat("value-", k, "-");
      const size_t len = static_cast<size_t>(k * 7 % max_len);
      while (s.size() < len) s.push_back(static_cast<char>('a' + (s.size() * 5 + k) % 26));
      b.Append(s);
    }
    return *b.Finish();
  };
}

// Lists of lengths 0..3 over items made by `items`; the null lists keep
// items; cut from a larger array so the offsets do not start at 0.
template <typename O>
MakeArray ListsOf(DataTypePtr list_type, MakeArray items) {
  return [=](int64_t rows, int seed, int null_every) {
    std::vector<O> offsets = {3};
    for (int64_t i = 0; i <= rows; ++i) offsets.push_back(offsets.back() + (i * 5 + seed) % 4);
    ArrayPtr values = items(offsets.back() + 2, seed + 1, 6);
    ArrayPtr whole = arrow::Array::MakeUnchecked(
        list_type, rows + 1,
        {ValidityBitmap(rows + 1, seed, null_every),
         arrow::Buffer::CopyOf(offsets.data(), static_cast<int64_t>(offsets.size() * sizeof(O)))},
        {values});
    return whole->Slice(1, rows);
  };
}

// A struct of children made by `members` (with their own null patterns).
MakeArray StructOf(DataTypePtr type, std::vector<MakeArray> members, int member_nulls) {
  return [=](int64_t rows, int seed, int null_every) {
    ArrayVector children;
    for (size_t i = 0; i < members.size(); ++i) {
      children.push_back(members[i](rows, seed + static_cast<int>(i), member_nulls));
    }
    return arrow::Array::MakeUnchecked(type, rows, {ValidityBitmap(rows, seed, null_every)},
                                       children);
  };
}

MakeArray FixedSizeListOf(DataTypePtr type, MakeArray items) {
  return [=](int64_t rows, int seed, int null_every) {
    return arrow::Array::MakeUnchecked(type, rows, {ValidityBitmap(rows, seed, null_every)},
                                       {items(rows * type->fixed_size(), seed, 7)});
  };
}

ArrayPtr FixedBinary(int64_t rows, int seed, int null_every) {
  arrow::FixedSizeBinaryBuilder b(arrow::FixedSizeBinary(5));
  for (int64_t i = 0; i < rows; ++i) {
    if (IsNullRow(i, seed, null_every)) {
      b.AppendNull();
    } else {
      EXPECT_OK(b.Append(std::string(5, static_cast<char>('a' + (i + seed) % 26))));
    }
  }
  return *b.Finish();
}

DataTypePtr DictType() { return arrow::Dictionary(arrow::Int32(), arrow::Utf8()); }

ArrayPtr DictStrings(int64_t rows, int seed, int null_every) {
  ArrayPtr values = Strings<int32_t>(arrow::Utf8(), 12, 0)(5, 0, 0);
  std::vector<int32_t> keys;
  for (int64_t i = 0; i < rows; ++i) keys.push_back(static_cast<int32_t>((i * 3 + seed) % 5));
  return arrow::Array::MakeUnchecked(
      DictType(), rows,
      {ValidityBitmap(rows, seed, null_every),
       arrow::Buffer::CopyOf(keys.data(), static_cast<int64_t>(keys.size() * 4))},
      {}, values);
}

DataTypePtr PairType(bool nullable_children) {
  return arrow::Struct({arrow::MakeField("n", arrow::Int32(), nullable_children),
                        arrow::MakeField("s", arrow::Utf8(), nullable_children)});
}

MakeArray Pairs(bool nullable_children) {
  return StructOf(PairType(nullable_children),
                  {Numbers<int32_t>(arrow::Int32()), Strings<int32_t>(arrow::Utf8(), 20, 0)},
                  nullable_children ? 4 : 0);
}

DataTypePtr PackedType() {
  return arrow::Struct(
      {arrow::MakeField("x", arrow::UInt32(), false),
       arrow::MakeField("y", arrow::Float64(), false),
       arrow::MakeField(
           "z", arrow::FixedSizeList(arrow::MakeField("item", arrow::Int16(), true), 2), false)});
}

ArrayPtr Packed(int64_t rows, int seed, int /*null_every*/) {
  const DataTypePtr fsl = PackedType()->field(2)->type();
  return arrow::Array::MakeUnchecked(
      PackedType(), rows, {nullptr},
      {Numbers<uint32_t>(arrow::UInt32())(rows, seed, 0),
       Numbers<double>(arrow::Float64())(rows, seed + 1, 0),
       arrow::Array::MakeUnchecked(fsl, rows, {nullptr},
                                   {Numbers<int16_t>(arrow::Int16())(rows * 2, seed, 0)})});
}

// ---- the shape table ---------------------------------------------------------------

struct Shape {
  std::string name;
  DataTypePtr type;
  FieldMetadata metadata;
  MakeArray make;
  // Null patterns to run: 0 none, n every n-th row, 1 all rows.
  std::vector<int> null_patterns = {0, 3, 1};
};

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

std::vector<Shape> Shapes() {
  const FieldMetadata none;
  const auto item = [](DataTypePtr t) { return arrow::MakeField("item", std::move(t), true); };
  const DataTypePtr utf8_list = arrow::List(item(arrow::Utf8()));
  return {
      {"int8", arrow::Int8(), none, Numbers<int8_t>(arrow::Int8())},
      {"int16", arrow::Int16(), none, Numbers<int16_t>(arrow::Int16())},
      {"int32", arrow::Int32(), none, Numbers<int32_t>(arrow::Int32())},
      {"int64", arrow::Int64(), none, Numbers<int64_t>(arrow::Int64())},
      {"uint8", arrow::UInt8(), none, Numbers<uint8_t>(arrow::UInt8())},
      {"uint16", arrow::UInt16(), none, Numbers<uint16_t>(arrow::UInt16())},
      {"uint32", arrow::UInt32(), none, Numbers<uint32_t>(arrow::UInt32())},
      {"uint64", arrow::UInt64(), none, Numbers<uint64_t>(arrow::UInt64())},
      {"float32", arrow::Float32(), none, Numbers<float>(arrow::Float32())},
      {"float64", arrow::Float64(), none, Numbers<double>(arrow::Float64())},
      {"bool", arrow::Boolean(), none, Bools},
      {"short utf8", arrow::Utf8(), none, Strings<int32_t>(arrow::Utf8(), 12, 0)},
      {"long utf8", arrow::Utf8(), none, Strings<int32_t>(arrow::Utf8(), 700, 0)},
      {"large utf8", arrow::LargeUtf8(), none, Strings<int64_t>(arrow::LargeUtf8(), 40, 0)},
      {"binary", arrow::Binary(), none, Strings<int32_t>(arrow::Binary(), 30, 0)},
      {"large binary", arrow::LargeBinary(), none, Strings<int64_t>(arrow::LargeBinary(), 30, 0)},
      {"repeated utf8", arrow::Utf8(), none, Strings<int32_t>(arrow::Utf8(), 20, 4)},
      {"repeated large utf8", arrow::LargeUtf8(), none,
       Strings<int64_t>(arrow::LargeUtf8(), 20, 4)},
      {"fsst utf8",
       arrow::Utf8(),
       {{"quarn-encoding:compression", "fsst"}},
       Strings<int32_t>(arrow::Utf8(), 60, 0)},
      // Long enough that the single page of the default budget is compressed.
      {"fsst long utf8",
       arrow::Utf8(),
       {{"quarn-encoding:compression", "fsst"}},
       Strings<int32_t>(arrow::Utf8(), 700, 0)},
      {"zstd utf8",
       arrow::Utf8(),
       {{"quarn-encoding:compression", "zstd"}},
       Strings<int32_t>(arrow::Utf8(), 60, 0)},
      {"lz4 binary",
       arrow::Binary(),
       {{"quarn-encoding:compression", "lz4"}},
       Strings<int32_t>(arrow::Binary(), 60, 0)},
      {"dictionary", DictType(), none, DictStrings},
      {"list", arrow::List(item(arrow::Int32())), none,
       ListsOf<int32_t>(arrow::List(item(arrow::Int32())), Numbers<int32_t>(arrow::Int32()))},
      {"large list", arrow::LargeList(item(arrow::Float32())), none,
       ListsOf<int64_t>(arrow::LargeList(item(arrow::Float32())),
                        Numbers<float>(arrow::Float32()))},
      {"list of structs", arrow::List(item(PairType(true))), none,
       ListsOf<int32_t>(arrow::List(item(PairType(true))), Pairs(true))},
      {"list of lists", arrow::List(item(utf8_list)), none,
       ListsOf<int32_t>(arrow::List(item(utf8_list)),
                        ListsOf<int32_t>(utf8_list, Strings<int32_t>(arrow::Utf8(), 9, 0)))},
      {"struct", PairType(false), none, Pairs(false)},
      {"struct with nullable children", PairType(true), none, Pairs(true)},
      {"nested struct",
       arrow::Struct(
           {arrow::MakeField("p", PairType(true)), arrow::MakeField("b", arrow::Boolean())}),
       none,
       StructOf(arrow::Struct({arrow::MakeField("p", PairType(true)),
                               arrow::MakeField("b", arrow::Boolean())}),
                {Pairs(true), Bools}, 5)},
      {"packed struct", PackedType(), {{"packed", "true"}}, Packed, {0}},
      {"fixed size list", arrow::FixedSizeList(arrow::MakeField("item", arrow::Float32()), 3), none,
       FixedSizeListOf(arrow::FixedSizeList(arrow::MakeField("item", arrow::Float32()), 3),
                       Numbers<float>(arrow::Float32()))},
      {"fixed size binary", arrow::FixedSizeBinary(5), none, FixedBinary},
      {"blob",
       arrow::LargeBinary(),
       {{"quarn-encoding:blob", "true"}},
       Strings<int64_t>(arrow::LargeBinary(), 300, 0)},
  };
}

// ---- encoding into one in-memory file ------------------------------------------------

struct EncodedFile {
  column_layout::ColumnLayout layout;
  std::shared_ptr<const Schema> schema;
  std::vector<uint32_t> column_indices;
};

// Encodes `batches` of `field` with the default 2.0 strategy and lays the
// result out as a file reader would find it.
Result<EncodedFile> EncodeColumn(const Field& field, const ArrayVector& batches,
                                 const EncoderSettings& settings) {
  ASSIGN_OR_RETURN(auto strategy, StrategyForVersion(settings.version));
  auto schema = std::make_shared<Schema>();
  schema->fields = {field};
  ASSIGN_OR_RETURN(SchemaEncoders built, BuildSchemaEncoders(*schema, *strategy, settings));
  FieldPageEncoder& encoder = *built.encoders.at(0);
  ExternalBufferSink sink(0, settings.page_buffer_alignment);
  std::vector<PageEncodeTask> tasks;
  uint64_t row = 0;
  for (const ArrayPtr& batch : batches) {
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
  EncodedFile file;
  ASSIGN_OR_RETURN(file.layout, builder.Finish(std::move(columns)));
  file.schema = std::move(schema);
  for (const auto& [field_id, column] : built.column_pairs) file.column_indices.push_back(column);
  return file;
}

// ---- reading back and the model ------------------------------------------------------

struct ReadOutcome {
  ArrayVector batches;
  std::vector<uint64_t> batch_rows;
  Status error;
};

ReadOutcome ReadBack(const EncodedFile& file, RowRequest request, uint32_t batch_size) {
  DecodeStreamConfig config;
  config.io = file.layout.Io();
  config.batch_size = batch_size;
  config.decoder_config.validate_on_decode = true;
  std::unique_ptr<PendingBatchStream> stream =
      OpenDecodeStream(file.layout.columns, std::move(request), "", file.column_indices,
                       file.schema, std::move(config));
  ReadOutcome out;
  while (std::optional<Result<PendingBatch>> item = stream->Next()) {
    if (!item->ok()) {
      out.error = item->status();
      break;
    }
    Result<arrow::RecordBatchPtr> batch = (*item)->decode();
    if (!batch.ok()) {
      out.error = batch.status();
      break;
    }
    out.batch_rows.push_back((*item)->num_rows);
    EXPECT_EQ(static_cast<uint64_t>((*batch)->num_rows()), (*item)->num_rows);
    out.batches.push_back((*batch)->column(0));
  }
  return out;
}

std::vector<uint64_t> RowsOf(const RowRequest& request) {
  if (const auto* indices = std::get_if<std::vector<uint64_t>>(&request.rows)) return *indices;
  std::vector<uint64_t> rows;
  for (const RowRange& r : std::get<std::vector<RowRange>>(request.rows)) {
    for (uint64_t i = r.start; i < r.end; ++i) rows.push_back(i);
  }
  return rows;
}

// The model of the format: a struct row keeps no validity of its own and reads
// back as a valid struct over what its children hold.
ArrayPtr WithoutStructValidity(const ArrayPtr& array) {
  const arrow::Type id = array->type_id();
  if (id != arrow::Type::kStruct && id != arrow::Type::kList && id != arrow::Type::kLargeList &&
      id != arrow::Type::kFixedSizeList) {
    return array;
  }
  std::vector<arrow::BufferPtr> buffers = array->buffers();
  if (id == arrow::Type::kStruct) buffers[0] = nullptr;
  ArrayVector children;
  for (const ArrayPtr& child : array->children()) children.push_back(WithoutStructValidity(child));
  return arrow::Array::MakeUnchecked(array->type(), array->length(), std::move(buffers),
                                     std::move(children), array->dictionary(), array->offset());
}

// Dictionary arrays compare by their values: the reader may rebuild the
// dictionary.
ArrayPtr Comparable(const ArrayPtr& array) {
  if (array->type_id() != arrow::Type::kDictionary) return array;
  return *arrow::Cast(*array, array->type()->value_type());
}

void ExpectRows(const ArrayPtr& source, const ReadOutcome& got, const std::vector<uint64_t>& rows) {
  ASSERT_OK(got.error);
  uint64_t total = 0;
  for (uint64_t n : got.batch_rows) total += n;
  ASSERT_EQ(total, rows.size());
  if (rows.empty()) return;
  arrow::NumericBuilder<uint64_t> indices(arrow::UInt64());
  for (uint64_t r : rows) indices.Append(r);
  const ArrayPtr want = Comparable(*arrow::Take(*source, **indices.Finish()));
  const ArrayPtr have = Comparable(*arrow::Concat(got.batches));
  ASSERT_EQ(have->length(), want->length());
  for (int64_t i = 0; i < have->length(); ++i) {
    if (!arrow::ArraysEqual(*have->Slice(i, 1), *want->Slice(i, 1))) {
      ADD_FAILURE() << "row " << rows[i] << ": got " << have->Slice(i, 1)->ToString() << " ("
                    << have->type()->ToString() << "), want " << want->Slice(i, 1)->ToString()
                    << " (" << want->type()->ToString() << ")";
      return;
    }
  }
}

// Sorted, non-overlapping ranges covering about half the rows, some touching.
std::vector<RowRange> RandomRanges(uint64_t n, std::mt19937& rng) {
  std::vector<RowRange> ranges;
  for (uint64_t start = rng() % 5; start < n;) {
    const uint64_t end = std::min<uint64_t>(n, start + 1 + rng() % 90);
    ranges.push_back({start, end});
    start = end + (rng() % 3 == 0 ? 0 : rng() % 60);
  }
  return ranges;
}

std::vector<uint64_t> RandomIndices(uint64_t n, std::mt19937& rng) {
  std::vector<uint64_t> indices;
  for (uint64_t i = 0; i < n; ++i) {
    if (rng() % 4 == 0) indices.push_back(i);
  }
  if (n > 0 && (indices.empty() || indices.back() != n - 1)) indices.push_back(n - 1);
  return indices;
}

Field EngineField(const std::string& name, DataTypePtr type, FieldMetadata metadata) {
  Field f = *Field::NewArrow(name, std::move(type), true);
  f.metadata = std::move(metadata);
  int32_t next_id = 0;
  f.AssignIds(-1, &next_id);
  return f;
}

EncoderSettings SmallPages() {
  EncoderSettings s;
  s.page_accumulation_bytes = 3000;
  s.max_page_size_bytes = 2000;
  return s;
}

// ---- tests ---------------------------------------------------------------------------

class ColumnRoundTripTest : public ::testing::TestWithParam<Shape> {};

TEST_P(ColumnRoundTripTest, ReadsMatchTheSource) {
  const Shape& shape = GetParam();
  const Field field = EngineField("f", shape.type, shape.metadata);
  // An empty batch, and batches crossing the page budget at different points.
  const std::vector<int64_t> batch_rows = {150, 0, 90, 260, 40};
  for (const int null_every : shape.null_patterns) {
    ArrayVector batches;
    for (size_t i = 0; i < batch_rows.size(); ++i) {
      batches.push_back(shape.make(batch_rows[i], static_cast<int>(i) + 1, null_every));
    }
    const ArrayPtr source = WithoutStructValidity(*arrow::Concat(batches));
    const auto n = static_cast<uint64_t>(source->length());
    for (const EncoderSettings& settings : {SmallPages(), EncoderSettings{}}) {
      SCOPED_TRACE(StrFormat("nulls every {} rows, page budget {}", null_every,
                             settings.page_accumulation_bytes));
      ASSERT_OK_AND_ASSIGN(EncodedFile file, EncodeColumn(field, batches, settings));
      std::mt19937 rng(static_cast<uint32_t>(null_every + 17));
      const std::vector<std::pair<std::string, RowRequest>> requests = {
          {"whole", {std::vector<RowRange>{{0, n}}}},
          {"ranges", {RandomRanges(n, rng)}},
          {"one row", {std::vector<RowRange>{{n / 2, n / 2 + 1}}}},
          {"indices", {RandomIndices(n, rng)}},
      };
      for (const auto& [name, request] : requests) {
        for (uint32_t batch_size : {1024u, 33u, 5u}) {
          SCOPED_TRACE(StrFormat("{} in batches of {}", name, batch_size));
          ExpectRows(source, ReadBack(file, request, batch_size), RowsOf(request));
          if (HasFatalFailure() || HasFailure()) return;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ColumnRoundTripTest, ::testing::ValuesIn(Shapes()),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (c == ' ') c = '_';
                           }
                           return name;
                         });

// Requests must be sorted: decreasing rows are refused with InvalidInput
// rather than read out of order.
TEST(ColumnRoundTripRequestTest, UnsortedRequestsAreRefused) {
  const Field field = EngineField("f", arrow::Utf8(), {});
  const ArrayVector batches = {Strings<int32_t>(arrow::Utf8(), 20, 0)(300, 1, 4)};
  ASSERT_OK_AND_ASSIGN(EncodedFile file, EncodeColumn(field, batches, SmallPages()));
  const std::vector<std::pair<std::string, RowRequest>> requests = {
      {"decreasing ranges", {std::vector<RowRange>{{100, 120}, {10, 20}}}},
      {"decreasing indices", {std::vector<uint64_t>{5, 9, 7}}},
  };
  for (const auto& [name, request] : requests) {
    SCOPED_TRACE(name);
    const ReadOutcome got = ReadBack(file, request, 16);
    EXPECT_TRUE(got.error.Is(ErrorKind::kInvalidInput)) << got.error.ToString();
  }
  // Overlapping ranges are read as asked, the shared rows twice.
  const RowRequest overlapping{std::vector<RowRange>{{10, 50}, {40, 60}}};
  ExpectRows(batches[0], ReadBack(file, overlapping, 16), RowsOf(overlapping));
}

}  // namespace vantri::quarn::column_roundtrip_test
