// The 2.0 field encoders, checked against the arrays they were given: every
// page is read back with the page decoders, list offsets pages are turned
// back into list lengths and validity, and blob descriptions are resolved
// against the bytes placed in the external sink.
#include "engine/encoding/field_encoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/error.h"
#include "engine/encoding/v2_decode.h"
#include "engine/encoding/v2_encode.h"
#include "engine/encoding/v2_field_encoders_internal.h"
#include "lib/arrow/builder.h"
#include "lib/arrow/compute.h"
#include "lib/base/strings.h"
#include "tests/testing/testing.h"

namespace vantri::quarn::field_encoder_test {

using arrow::ArrayPtr;
using arrow::ArrayVector;
using arrow::DataTypePtr;

// ---- array generators ---------------------------------------------------------------

arrow::BufferPtr Bitmap(const std::vector<bool>& valid) {
  std::vector<uint8_t> bits((valid.size() + 7) / 8, 0);
  for (size_t i = 0; i < valid.size(); ++i) {
    if (valid[i]) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return arrow::Buffer::CopyOf(bits.data(), static_cast<int64_t>(bits.size()));
}

std::vector<bool> Validity(int64_t rows, int null_every, int seed) {
  std::vector<bool> valid(static_cast<size_t>(rows), true);
  if (null_every > 0) {
    for (int64_t i = 0; i < rows; ++i) valid[i] = (i + seed) % null_every != 0;
  }
  return valid;
}

template <typename T>
ArrayPtr Numbers(DataTypePtr type, int64_t rows, int seed, int null_every) {
  arrow::NumericBuilder<T> b(std::move(type));
  std::mt19937_64 rng(static_cast<uint64_t>(seed));
  const std::vector<bool> valid = Validity(rows, null_every, seed);
  for (int64_t i = 0; i < rows; ++i) {
    if (valid[i]) {
      b.Append(static_cast<T>(rng()));
    } else {
      b.AppendNull();
    }
  }
  return *b.Finish();
}

ArrayPtr Bools(int64_t rows, int seed) {
  arrow::BooleanBuilder b;
  const std::vector<bool> valid = Validity(rows, 5, seed);
  for (int64_t i = 0; i < rows; ++i) {
    if (valid[i]) {
      b.Append((i * 7 + seed) % 3 == 0);
    } else {
      b.AppendNull();
    }
  }
  return *b.Finish();
}

// Strings drawn from `distinct` values (0: every row its own value).
template <typename O>
ArrayPtr Strings(DataTypePtr type, int64_t rows, int seed, int distinct, int null_every) {
  arrow::VarBinaryBuilder<O> b(std::move(type));
  const std::vector<bool> valid = Validity(rows, null_every, seed);
  for (int64_t i = 0; i < rows; ++i) {
    if (!valid[i]) {
      b.AppendNull();
      continue;
    }
    const int64_t k = distinct == 0 ? i * 31 + seed * 1000 : (i + seed) % distinct;
    b.Append(k % 11 == 0 ? std::string() : "value-" + std::to_string(k));
  }
  return *b.Finish();
}

// Lists of Int32 of lengths 0..3, every fifth null (keeping its items), cut
// from a larger array so the offsets do not start at 0.
ArrayPtr Lists(bool large, int64_t rows, int seed) {
  std::vector<int64_t> offsets = {5};
  for (int64_t i = 0; i < rows + 1; ++i) offsets.push_back(offsets.back() + (i + seed) % 4);
  ArrayPtr items = Numbers<int32_t>(arrow::Int32(), offsets.back() + 3, seed, 6);
  arrow::BufferPtr offset_buffer;
  if (large) {
    offset_buffer = arrow::Buffer::CopyOf(offsets.data(), static_cast<int64_t>(offsets.size() * 8));
  } else {
    std::vector<int32_t> narrow(offsets.begin(), offsets.end());
    offset_buffer = arrow::Buffer::CopyOf(narrow.data(), static_cast<int64_t>(narrow.size() * 4));
  }
  const auto item_field = arrow::MakeField("item", arrow::Int32(), true);
  const DataTypePtr type = large ? arrow::LargeList(item_field) : arrow::List(item_field);
  ArrayPtr whole = arrow::Array::MakeUnchecked(
      type, rows + 1, {Bitmap(Validity(rows + 1, 5, seed)), offset_buffer}, {items});
  return whole->Slice(1, rows);
}

// Lists of lengths 0..3 over items made by `items`, every fifth list null.
ArrayPtr ListOf(const DataTypePtr& item_type,
                const std::function<ArrayPtr(int64_t rows, int seed)>& items, int64_t rows,
                int seed) {
  std::vector<int32_t> offsets = {0};
  for (int64_t i = 0; i < rows; ++i) offsets.push_back(offsets.back() + (i + seed) % 4);
  return arrow::Array::MakeUnchecked(
      arrow::List(arrow::MakeField("item", item_type)), rows,
      {Bitmap(Validity(rows, 5, seed)),
       arrow::Buffer::CopyOf(offsets.data(), static_cast<int64_t>(offsets.size() * 4))},
      {items(offsets.back(), seed)});
}

ArrayPtr StructOf(DataTypePtr type, int64_t rows, ArrayVector members, int null_every, int seed) {
  arrow::BufferPtr validity = null_every > 0 ? Bitmap(Validity(rows, null_every, seed)) : nullptr;
  return arrow::Array::MakeUnchecked(std::move(type), rows, {validity}, std::move(members));
}

DataTypePtr PairType() {
  return arrow::Struct(
      {arrow::MakeField("n", arrow::Int32(), true), arrow::MakeField("s", arrow::Utf8(), true)});
}

DataTypePtr PackedType() {
  return arrow::Struct({arrow::MakeField("x", arrow::UInt32(), false),
                        arrow::MakeField("y", arrow::Float64(), false)});
}

DataTypePtr FslType() { return arrow::FixedSizeList(arrow::MakeField("v", arrow::Float32()), 3); }

ArrayPtr Fsl(int64_t rows, int seed) {
  return arrow::Array::MakeUnchecked(FslType(), rows, {Bitmap(Validity(rows, 4, seed))},
                                     {Numbers<float>(arrow::Float32(), rows * 3, seed, 7)});
}

ArrayPtr FixedBinary(int64_t rows, int seed) {
  arrow::FixedSizeBinaryBuilder b(arrow::FixedSizeBinary(4));
  const std::vector<bool> valid = Validity(rows, 6, seed);
  for (int64_t i = 0; i < rows; ++i) {
    if (valid[i]) {
      EXPECT_OK(b.Append(std::string(4, static_cast<char>('a' + (i + seed) % 26))));
    } else {
      b.AppendNull();
    }
  }
  return *b.Finish();
}

DataTypePtr DictType() { return arrow::Dictionary(arrow::Int32(), arrow::Utf8()); }

ArrayPtr DictStrings(int64_t rows, int seed) {
  ArrayPtr values = Strings<int32_t>(arrow::Utf8(), 4, 0, 0, 0);
  std::vector<int32_t> keys;
  for (int64_t i = 0; i < rows; ++i) keys.push_back(static_cast<int32_t>((i + seed) % 4));
  return arrow::Array::MakeUnchecked(
      DictType(), rows,
      {Bitmap(Validity(rows, 9, seed)),
       arrow::Buffer::CopyOf(keys.data(), static_cast<int64_t>(keys.size() * 4))},
      {}, values);
}

ArrayPtr Blobs(int64_t rows, int seed) {
  arrow::VarBinaryBuilder<int64_t> b(arrow::LargeBinary());
  for (int64_t i = 0; i < rows; ++i) {
    if ((i + seed) % 5 == 0) {
      b.AppendNull();
    } else {
      b.Append(
          std::string(static_cast<size_t>((i * 13 + seed) % 90), static_cast<char>('A' + i % 26)));
    }
  }
  return *b.Finish();
}

// ---- encoding and reading back -------------------------------------------------------

struct EncodedField {
  uint32_t column_count = 0;
  std::vector<FinishedPage> pages;  // in the order the tasks came
  std::vector<FinishedColumn> columns;
  std::map<uint64_t, QuarnBuffer> external;  // sink buffers by position
  std::vector<std::pair<int32_t, uint32_t>> pairs;
};

Result<EncodedField> EncodeBatches(const Field& field, const ArrayVector& batches,
                                   const EncoderSettings& settings) {
  ASSIGN_OR_RETURN(auto strategy, StrategyForVersion(settings.version));
  Schema schema;
  schema.fields = {field};
  ASSIGN_OR_RETURN(SchemaEncoders built, BuildSchemaEncoders(schema, *strategy, settings));
  FieldPageEncoder& encoder = *built.encoders.at(0);
  EncodedField out;
  out.column_count = encoder.column_count();
  out.pairs = built.column_pairs;
  ExternalBufferSink sink(4096, settings.page_buffer_alignment);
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
  ASSIGN_OR_RETURN(out.pages, GetAll(std::move(tasks)));
  ASSIGN_OR_RETURN(out.columns, encoder.FinishColumns(sink));
  for (auto& [position, bytes] : sink.Take()) out.external.emplace(position, std::move(bytes));
  return out;
}

// Reads every row of one page through the page decoders.
Result<ArrayPtr> ReadPage(const FinishedPage& page, const DataTypePtr& type) {
  std::string file;
  PageBuffers buffers;
  for (const QuarnBuffer& b : page.data) {
    buffers.page_buffers.push_back({file.size(), b.size()});
    file.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  InMemoryEncodingsIo io(QuarnBuffer::CopyOf(file));
  ASSIGN_OR_RETURN(const encodings::ArrayEncoding* encoding, page.description.legacy_encoding());
  // The description must survive its wire form, as the reader meets it.
  ASSIGN_OR_RETURN(encodings::ArrayEncoding wire,
                   encodings::DecodeArrayEncoding(encodings::Encode(*encoding)));
  EXPECT_EQ(wire, *encoding);
  ASSIGN_OR_RETURN(std::unique_ptr<PageScheduler> scheduler,
                   DecoderFromArrayEncoding(*encoding, buffers, type));
  ASSIGN_OR_RETURN(std::shared_ptr<const PageDecoder> decoder,
                   scheduler->ScheduleRanges({{0, page.num_rows}}, io, 0));
  ASSIGN_OR_RETURN(DataBlock block, decoder->Decode(0, page.num_rows));
  return std::move(block).IntoArrow(type, true);
}

std::vector<const FinishedPage*> PagesOf(const EncodedField& e, uint32_t column) {
  std::vector<const FinishedPage*> out;
  for (const FinishedPage& p : e.pages) {
    if (p.column_index == column) out.push_back(&p);
  }
  return out;
}

bool IsPacked(const Field& f) {
  auto it = f.metadata.find("packed");
  if (it != f.metadata.end()) return it->second == "true";
  return f.metadata.count("quarn-encoding:packed") != 0;
}

// Checks the columns of `field` from `*column` on against `inputs`.
void VerifyField(const Field& field, const ArrayVector& inputs, const EncodedField& e,
                 uint32_t* column) {
  const uint32_t c = (*column)++;
  SCOPED_TRACE(StrFormat("column {} ({})", c, field.name));
  const DataTypePtr type = *field.DataType();
  uint64_t rows = 0;
  for (const ArrayPtr& a : inputs) rows += static_cast<uint64_t>(a->length());
  const std::vector<const FinishedPage*> pages = PagesOf(e, c);
  uint64_t page_rows = 0;
  for (const FinishedPage* p : pages) page_rows += p->num_rows;

  if (type->id() == arrow::Type::kStruct && !IsPacked(field)) {
    EXPECT_TRUE(pages.empty());
    const FinishedColumn& header = e.columns.at(c);
    ASSERT_EQ(header.final_pages.size(), 1u);
    EXPECT_EQ(header.final_pages[0].num_rows, rows);
    EXPECT_EQ(header.final_pages[0].column_index, c);
    EXPECT_TRUE(header.final_pages[0].data.empty());
    EXPECT_TRUE(std::holds_alternative<encodings::SimpleStruct>(
        (*header.final_pages[0].description.legacy_encoding())->array_encoding));
    for (size_t i = 0; i < field.children.size(); ++i) {
      ArrayVector members;
      for (const ArrayPtr& a : inputs) members.push_back(a->field(static_cast<int>(i)));
      VerifyField(field.children[i], members, e, column);
    }
    return;
  }
  EXPECT_TRUE(e.columns.at(c).final_pages.empty());
  EXPECT_EQ(page_rows, rows);

  if (type->id() == arrow::Type::kList || type->id() == arrow::Type::kLargeList) {
    // Lengths and validity of every list, as the offsets pages store them.
    std::vector<std::pair<uint64_t, bool>> stored;
    uint64_t items_total = 0;
    for (const FinishedPage* p : pages) {
      const auto& list =
          std::get<encodings::List>((*p->description.legacy_encoding())->array_encoding);
      const uint64_t adjustment = list.null_offset_adjustment;
      EXPECT_EQ(adjustment, list.num_items + 1);
      items_total += list.num_items;
      ASSERT_OK_AND_ASSIGN(ArrayPtr values, ReadPage(*p, arrow::UInt64()));
      const arrow::PrimitiveView<uint64_t> view(*values);
      uint64_t previous_end = 0;
      for (int64_t i = 0; i < view.length(); ++i) {
        const uint64_t end = view.Value(i) % adjustment;
        stored.emplace_back(end - previous_end, view.Value(i) < adjustment);
        previous_end = end;
      }
      EXPECT_EQ(previous_end, list.num_items);
    }
    std::vector<std::pair<uint64_t, bool>> expected;
    ArrayVector items;
    uint64_t expected_items = 0;
    for (const ArrayPtr& a : inputs) {
      const bool large = a->type_id() == arrow::Type::kLargeList;
      for (int64_t i = 0; i < a->length(); ++i) {
        const int64_t begin = large ? arrow::VarListView<int64_t>(*a).value_offset(i)
                                    : arrow::VarListView<int32_t>(*a).value_offset(i);
        const int64_t length = large ? arrow::VarListView<int64_t>(*a).value_length(i)
                                     : arrow::VarListView<int32_t>(*a).value_length(i);
        (void)begin;
        expected.emplace_back(static_cast<uint64_t>(length), a->IsValid(i));
        expected_items += static_cast<uint64_t>(length);
      }
      const int64_t first = large ? arrow::VarListView<int64_t>(*a).value_offset(0)
                                  : arrow::VarListView<int32_t>(*a).value_offset(0);
      const int64_t last = large ? arrow::VarListView<int64_t>(*a).offsets()[a->length()]
                                 : arrow::VarListView<int32_t>(*a).offsets()[a->length()];
      items.push_back(a->child(0)->Slice(first, last - first));
    }
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(items_total, expected_items);
    VerifyField(field.children.at(0), items, e, column);
    return;
  }

  const ArrayPtr expected = *arrow::Concat(inputs);
  if (field.metadata.count("quarn-encoding:blob") != 0) {
    EXPECT_TRUE(std::holds_alternative<encodings::Blob>(e.columns.at(c).encoding.column_encoding));
    ASSERT_OK_AND_ASSIGN(Field description, BlobDescriptionField());
    const DataTypePtr description_type = *description.DataType();
    const arrow::VarBinaryView<int64_t> want(*expected);
    int64_t row = 0;
    for (const FinishedPage* p : pages) {
      ASSERT_OK_AND_ASSIGN(ArrayPtr read, ReadPage(*p, description_type));
      const arrow::PrimitiveView<uint64_t> positions(*read->field(0));
      const arrow::PrimitiveView<uint64_t> sizes(*read->field(1));
      for (int64_t i = 0; i < read->length(); ++i, ++row) {
        const uint64_t position = positions.Value(i);
        const uint64_t size = sizes.Value(i);
        if (want.IsNull(row)) {
          EXPECT_EQ(std::make_pair(position, size), std::make_pair(uint64_t{1}, uint64_t{0}));
        } else if (want.Value(row).empty()) {
          EXPECT_EQ(std::make_pair(position, size), std::make_pair(uint64_t{0}, uint64_t{0}));
        } else {
          auto it = e.external.find(position);
          ASSERT_NE(it, e.external.end()) << "row " << row;
          EXPECT_EQ(position % 64, 0u);
          EXPECT_EQ(
              std::string_view(reinterpret_cast<const char*>(it->second.data()), it->second.size()),
              want.Value(row));
          EXPECT_EQ(size, it->second.size());
        }
      }
    }
    EXPECT_EQ(row, expected->length());
    return;
  }
  EXPECT_TRUE(std::holds_alternative<encodings::Empty>(e.columns.at(c).encoding.column_encoding));
  ArrayVector read;
  for (const FinishedPage* p : pages) {
    // The arrays' own type: the engine field may name nested items differently.
    ASSERT_OK_AND_ASSIGN(ArrayPtr a, ReadPage(*p, expected->type()));
    read.push_back(std::move(a));
  }
  ASSERT_FALSE(read.empty());
  const ArrayPtr got = *arrow::Concat(read);
  ASSERT_EQ(got->length(), expected->length());
  for (int64_t i = 0; i < got->length(); ++i) {
    if (!arrow::ArraysEqual(*got->Slice(i, 1), *expected->Slice(i, 1))) {
      ADD_FAILURE() << "row " << i << ": got " << got->Slice(i, 1)->ToString() << ", want "
                    << expected->Slice(i, 1)->ToString();
      break;
    }
  }
}

Field MakeTestField(const std::string& name, DataTypePtr type, FieldMetadata metadata = {}) {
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

// ---- tests ------------------------------------------------------------------------------

struct Shape {
  std::string name;
  DataTypePtr type;
  FieldMetadata metadata;
  std::function<ArrayPtr(int64_t rows, int seed)> make;
  // The top-level description kind of the first page of the first column
  // holding pages, or empty to skip the check.
  std::string first_page_kind;
};

std::string KindOf(const encodings::ArrayEncoding& e) {
  return std::visit(
      [](const auto& m) -> std::string {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, encodings::Nullable>) return "Nullable";
        if constexpr (std::is_same_v<M, encodings::Binary>) return "Binary";
        if constexpr (std::is_same_v<M, encodings::Dictionary>) return "Dictionary";
        if constexpr (std::is_same_v<M, encodings::Fsst>) return "Fsst";
        if constexpr (std::is_same_v<M, encodings::PackedStruct>) return "PackedStruct";
        if constexpr (std::is_same_v<M, encodings::List>) return "List";
        return "other";
      },
      e.array_encoding);
}

std::vector<Shape> Shapes() {
  auto ints = [](DataTypePtr t, auto zero) {
    using T = decltype(zero);
    return [t](int64_t rows, int seed) { return Numbers<T>(t, rows, seed, 7); };
  };
  return {
      {"int8", arrow::Int8(), {}, ints(arrow::Int8(), int8_t{}), "Nullable"},
      {"int16", arrow::Int16(), {}, ints(arrow::Int16(), int16_t{}), "Nullable"},
      {"int32", arrow::Int32(), {}, ints(arrow::Int32(), int32_t{}), "Nullable"},
      {"int64", arrow::Int64(), {}, ints(arrow::Int64(), int64_t{}), "Nullable"},
      {"uint8", arrow::UInt8(), {}, ints(arrow::UInt8(), uint8_t{}), "Nullable"},
      {"uint16", arrow::UInt16(), {}, ints(arrow::UInt16(), uint16_t{}), "Nullable"},
      {"uint32", arrow::UInt32(), {}, ints(arrow::UInt32(), uint32_t{}), "Nullable"},
      {"uint64", arrow::UInt64(), {}, ints(arrow::UInt64(), uint64_t{}), "Nullable"},
      {"float64", arrow::Float64(), {}, ints(arrow::Float64(), double{}), "Nullable"},
      {"all null int32",
       arrow::Int32(),
       {},
       [](int64_t rows, int seed) { return Numbers<int32_t>(arrow::Int32(), rows, seed, 1); },
       "Nullable"},
      {"bool", arrow::Boolean(), {}, Bools, "Nullable"},
      {"utf8",
       arrow::Utf8(),
       {},
       [](int64_t rows, int seed) { return Strings<int32_t>(arrow::Utf8(), rows, seed, 0, 6); },
       "Binary"},
      {"large utf8",
       arrow::LargeUtf8(),
       {},
       [](int64_t rows, int seed) {
         return Strings<int64_t>(arrow::LargeUtf8(), rows, seed, 3, 6);
       },
       "Binary"},
      {"binary",
       arrow::Binary(),
       {},
       [](int64_t rows, int seed) { return Strings<int32_t>(arrow::Binary(), rows, seed, 0, 0); },
       "Binary"},
      {"repeated utf8",
       arrow::Utf8(),
       {},
       [](int64_t rows, int seed) { return Strings<int32_t>(arrow::Utf8(), rows, seed, 3, 6); },
       "Dictionary"},
      {"zstd utf8",
       arrow::Utf8(),
       {{"quarn-encoding:compression", "zstd"}},
       [](int64_t rows, int seed) { return Strings<int32_t>(arrow::Utf8(), rows, seed, 0, 6); },
       "Binary"},
      {"lz4 utf8",
       arrow::Utf8(),
       {{"quarn-encoding:compression", "lz4"}, {"quarn-encoding:compression-level", "3"}},
       [](int64_t rows, int seed) { return Strings<int32_t>(arrow::Utf8(), rows, seed, 0, 6); },
       "Binary"},
      {"fsst utf8",
       arrow::Utf8(),
       {{"quarn-encoding:compression", "fsst"}},
       [](int64_t rows, int seed) { return Strings<int32_t>(arrow::Utf8(), rows, seed, 0, 6); },
       "Fsst"},
      {"fsst large utf8",
       arrow::LargeUtf8(),
       {{"quarn-encoding:compression", "fsst"}},
       [](int64_t rows, int seed) {
         return Strings<int64_t>(arrow::LargeUtf8(), rows, seed, 0, 6);
       },
       "Binary"},
      {"dictionary", DictType(), {}, DictStrings, "Dictionary"},
      {"list",
       arrow::List(arrow::MakeField("item", arrow::Int32(), true)),
       {},
       [](int64_t rows, int seed) { return Lists(false, rows, seed); },
       "List"},
      {"large list",
       arrow::LargeList(arrow::MakeField("item", arrow::Int32(), true)),
       {},
       [](int64_t rows, int seed) { return Lists(true, rows, seed); },
       "List"},
      {"list of structs",
       arrow::List(arrow::MakeField("item", PairType())),
       {},
       [](int64_t rows, int seed) {
         return ListOf(
             PairType(),
             [](int64_t n, int k) {
               return StructOf(PairType(), n,
                               {Numbers<int32_t>(arrow::Int32(), n, k, 3),
                                Strings<int32_t>(arrow::Utf8(), n, k, 0, 4)},
                               0, k);
             },
             rows, seed);
       },
       "List"},
      {"list of lists",
       arrow::List(arrow::MakeField("item", arrow::List(arrow::MakeField("item", arrow::Utf8())))),
       {},
       [](int64_t rows, int seed) {
         const DataTypePtr inner = arrow::List(arrow::MakeField("item", arrow::Utf8()));
         return ListOf(
             inner,
             [](int64_t n, int k) {
               return ListOf(
                   arrow::Utf8(),
                   [](int64_t m, int j) { return Strings<int32_t>(arrow::Utf8(), m, j, 0, 3); }, n,
                   k);
             },
             rows, seed);
       },
       "List"},
      {"struct",
       PairType(),
       {},
       [](int64_t rows, int seed) {
         return StructOf(PairType(), rows,
                         {Numbers<int32_t>(arrow::Int32(), rows, seed, 3),
                          Strings<int32_t>(arrow::Utf8(), rows, seed, 0, 4)},
                         0, seed);
       },
       ""},
      {"packed struct",
       PackedType(),
       {{"packed", "true"}},
       [](int64_t rows, int seed) {
         return StructOf(PackedType(), rows,
                         {Numbers<uint32_t>(arrow::UInt32(), rows, seed, 0),
                          Numbers<double>(arrow::Float64(), rows, seed + 1, 0)},
                         0, seed);
       },
       "PackedStruct"},
      {"fixed size list", FslType(), {}, Fsl, "Nullable"},
      {"fixed size binary", arrow::FixedSizeBinary(4), {}, FixedBinary, "Nullable"},
      {"blob", arrow::LargeBinary(), {{"quarn-encoding:blob", ""}}, Blobs, "PackedStruct"},
  };
}

TEST(FieldEncoderTest, ShapesRoundTripThroughThePageDecoders) {
  // An empty batch and batch sizes that cross the page budget at different points.
  const std::vector<int64_t> batch_rows = {150, 0, 90, 260, 40};
  for (const Shape& shape : Shapes()) {
    SCOPED_TRACE(shape.name);
    const Field field = MakeTestField("f", shape.type, shape.metadata);
    ArrayVector batches;
    for (size_t i = 0; i < batch_rows.size(); ++i) {
      batches.push_back(shape.make(batch_rows[i], static_cast<int>(i) + 1));
    }
    ASSERT_OK_AND_ASSIGN(EncodedField e, EncodeBatches(field, batches, SmallPages()));
    EXPECT_EQ(e.columns.size(), e.column_count);
    EXPECT_EQ(e.pairs.size(), e.column_count);
    for (size_t i = 0; i < e.pairs.size(); ++i) EXPECT_EQ(e.pairs[i].second, i);
    for (const FinishedPage& p : e.pages) EXPECT_LT(p.column_index, e.column_count);
    uint32_t column = 0;
    VerifyField(field, batches, e, &column);
    EXPECT_EQ(column, e.column_count);
    if (!shape.first_page_kind.empty()) {
      ASSERT_FALSE(e.pages.empty());
      uint32_t first_column = e.column_count;
      for (const FinishedPage& p : e.pages) first_column = std::min(first_column, p.column_index);
      const FinishedPage& first = *PagesOf(e, first_column).front();
      EXPECT_EQ(KindOf(**first.description.legacy_encoding()), shape.first_page_kind);
    }
  }
}

TEST(FieldEncoderTest, PagesAreCutAtTheAccumulationBudget) {
  const Field field = MakeTestField("n", arrow::Int32());
  ArrayVector batches;
  for (int i = 0; i < 6; ++i) batches.push_back(Numbers<int32_t>(arrow::Int32(), 100, i, 0));
  const uint64_t m = static_cast<uint64_t>(batches[0]->MemorySize()) + sizeof(arrow::Array);

  struct Case {
    const char* name;
    uint64_t budget;
    uint64_t max_page;
    // (row number, rows) of every page, in order.
    std::vector<std::pair<uint64_t, uint64_t>> pages;
  };
  const std::vector<Case> cases = {
      {"everything at the flush", 1ull << 30, 1ull << 30, {{0, 600}}},
      {"a page per batch",
       0,
       1ull << 30,
       {{0, 100}, {100, 100}, {200, 100}, {300, 100}, {400, 100}, {500, 100}}},
      {"three batches cross the budget", 2 * m + m / 2, 1ull << 30, {{0, 300}, {300, 300}}},
      // A single array over the page limit is cut into equal slices.
      {"slices of one batch",
       0,
       m / 3 + 1,
       {{0, 34},
        {34, 34},
        {68, 32},
        {100, 34},
        {134, 34},
        {168, 32},
        {200, 34},
        {234, 34},
        {268, 32},
        {300, 34},
        {334, 34},
        {368, 32},
        {400, 34},
        {434, 34},
        {468, 32},
        {500, 34},
        {534, 34},
        {568, 32}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool retain : {false, true}) {
      EncoderSettings settings;
      settings.page_accumulation_bytes = c.budget;
      settings.max_page_size_bytes = c.max_page;
      settings.retain_source_arrays = retain;
      ASSERT_OK_AND_ASSIGN(EncodedField e, EncodeBatches(field, batches, settings));
      std::vector<std::pair<uint64_t, uint64_t>> got;
      for (const FinishedPage& p : e.pages) got.emplace_back(p.row_number, p.num_rows);
      EXPECT_EQ(got, c.pages);
      uint32_t column = 0;
      VerifyField(field, batches, e, &column);
    }
  }
}

TEST(FieldEncoderTest, ListItemsAreFlushedWithTheirOffsetsPage) {
  // Mostly empty lists: the offsets column fills its budget long before the
  // items column does, so the items must be flushed in the same call.
  const Field field =
      MakeTestField("l", arrow::List(arrow::MakeField("item", arrow::Int32(), true)));
  ASSERT_OK_AND_ASSIGN(auto strategy, StrategyForVersion(QuarnFileVersion::kV2_0));
  Schema schema;
  schema.fields = {field};
  EncoderSettings settings;
  settings.page_accumulation_bytes = 1500;
  ASSERT_OK_AND_ASSIGN(SchemaEncoders built, BuildSchemaEncoders(schema, *strategy, settings));
  ExternalBufferSink sink;
  std::vector<int32_t> offsets(201, 0);
  offsets.back() = 1;
  auto offset_buffer = arrow::Buffer::CopyOf(offsets.data(), 201 * 4);
  ArrayPtr lists = arrow::Array::MakeUnchecked(
      arrow::List(arrow::MakeField("item", arrow::Int32(), true)), 200, {nullptr, offset_buffer},
      {Numbers<int32_t>(arrow::Int32(), 1, 1, 0)});
  bool cut = false;
  uint64_t row = 0;
  for (int i = 0; i < 10 && !cut; ++i, row += 200) {
    ASSERT_OK_AND_ASSIGN(std::vector<PageEncodeTask> tasks,
                         built.encoders[0]->AcceptArray(lists, sink, {}, row, 200));
    if (tasks.empty()) continue;
    cut = true;
    ASSERT_OK_AND_ASSIGN(std::vector<FinishedPage> pages, GetAll(std::move(tasks)));
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].column_index, 1u);  // the items first
    EXPECT_EQ(pages[0].num_rows, static_cast<uint64_t>(i + 1));
    EXPECT_EQ(pages[1].column_index, 0u);
    EXPECT_EQ(pages[1].num_rows, static_cast<uint64_t>(200 * (i + 1)));
  }
  EXPECT_TRUE(cut);

  // An empty list array may come without offsets.
  ASSERT_OK_AND_ASSIGN(
      ArrayPtr empty, arrow::MakeEmptyArray(arrow::List(arrow::MakeField("item", arrow::Int32()))));
  ASSERT_OK_AND_ASSIGN(std::vector<PageEncodeTask> none,
                       built.encoders[0]->AcceptArray(empty, sink, {}, row, 0));
  ASSERT_OK_AND_ASSIGN(std::vector<PageEncodeTask> rest, built.encoders[0]->FlushPending(sink));
  ASSERT_OK(WaitAll(rest));
}

TEST(FieldEncoderTest, SchemaColumnsAreNumberedDepthFirst) {
  const auto packed =
      arrow::MakeField("p", arrow::Struct({arrow::MakeField("q", arrow::UInt64())}));
  arrow::Schema arrow_schema({
      arrow::MakeField("a", arrow::Int64()),
      arrow::MakeField("b", arrow::List(arrow::MakeField("item", arrow::Utf8()))),
      arrow::MakeField("c", arrow::Struct({arrow::MakeField("d", arrow::Int32()), packed})),
      arrow::MakeField("e", arrow::LargeBinary()),
      arrow::MakeField("s", arrow::Struct({})),
  });
  ASSERT_OK_AND_ASSIGN(Schema schema, Schema::TryFromArrow(arrow_schema));
  schema.fields[2].children[1].metadata = {{"quarn-encoding:packed", "true"}};
  schema.fields[3].metadata = {{"quarn-encoding:blob", "true"}};
  ASSERT_OK_AND_ASSIGN(auto strategy, StrategyForVersion(QuarnFileVersion::kStable));
  EXPECT_NE(strategy->DebugString().find("CoreFieldEncodingStrategy"), std::string::npos);
  EncoderSettings settings;
  settings.version = QuarnFileVersion::kStable;
  ASSERT_OK_AND_ASSIGN(SchemaEncoders built, BuildSchemaEncoders(schema, *strategy, settings));
  std::vector<uint32_t> counts;
  for (const auto& enc : built.encoders) counts.push_back(enc->column_count());
  EXPECT_EQ(counts, (std::vector<uint32_t>{1, 2, 3, 1, 1}));
  const std::vector<std::pair<int32_t, uint32_t>> pairs = {
      {schema.fields[0].id, 0},
      {schema.fields[1].id, 1},
      {schema.fields[1].children[0].id, 2},
      {schema.fields[2].id, 3},
      {schema.fields[2].children[0].id, 4},
      {schema.fields[2].children[1].id, 5},
      {schema.fields[3].id, 6},
      {schema.fields[4].id, 7},
  };
  EXPECT_EQ(built.column_pairs, pairs);

  // Nothing written: every column still finishes, with the layouts' encodings.
  ExternalBufferSink sink;
  std::vector<FinishedColumn> columns;
  for (const auto& enc : built.encoders) {
    ASSERT_OK_AND_ASSIGN(std::vector<PageEncodeTask> tasks, enc->FlushPending(sink));
    EXPECT_TRUE(tasks.empty());
    ASSERT_OK_AND_ASSIGN(std::vector<FinishedColumn> more, enc->FinishColumns(sink));
    for (FinishedColumn& c : more) columns.push_back(std::move(c));
  }
  ASSERT_EQ(columns.size(), 8u);
  EXPECT_TRUE(std::holds_alternative<encodings::Blob>(columns[6].encoding.column_encoding));
  for (size_t i : {3u, 7u}) {
    ASSERT_EQ(columns[i].final_pages.size(), 1u);
    EXPECT_EQ(columns[i].final_pages[0].num_rows, 0u);
    EXPECT_EQ(columns[i].final_pages[0].column_index, i);
  }
}

TEST(FieldEncoderTest, StructHeaderCountsEveryRowAndNestsInOrder) {
  const DataTypePtr inner = arrow::Struct({arrow::MakeField("x", arrow::Int16())});
  const DataTypePtr outer =
      arrow::Struct({arrow::MakeField("i", inner), arrow::MakeField("y", arrow::Utf8())});
  const Field field = MakeTestField("o", outer);
  auto make = [&](int64_t rows, int seed) {
    ArrayPtr x = Numbers<int16_t>(arrow::Int16(), rows, seed, 3);
    return StructOf(
        outer, rows,
        {StructOf(inner, rows, {x}, 4, seed), Strings<int32_t>(arrow::Utf8(), rows, seed, 0, 5)}, 2,
        seed);
  };
  const ArrayVector batches = {make(10, 1), make(5, 2)};
  ASSERT_OK_AND_ASSIGN(EncodedField e, EncodeBatches(field, batches, EncoderSettings{}));
  ASSERT_EQ(e.columns.size(), 4u);
  EXPECT_EQ(e.columns[0].final_pages.at(0).num_rows, 15u);
  EXPECT_EQ(e.columns[1].final_pages.at(0).num_rows, 15u);
  EXPECT_EQ(e.columns[1].final_pages.at(0).column_index, 1u);
  uint32_t column = 0;
  VerifyField(field, batches, e, &column);
}

TEST(FieldEncoderTest, StrategyRefusals) {
  for (QuarnFileVersion v :
       {QuarnFileVersion::kV2_1, QuarnFileVersion::kNext, QuarnFileVersion::kV2_2}) {
    Result<std::shared_ptr<const FieldEncoderFactory>> s = StrategyForVersion(v);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.status().Is(ErrorKind::kNotSupported)) << s.status().ToString();
    EXPECT_NE(s.status().ToString().find(std::string(FileVersionText(v))), std::string::npos);
  }
  ASSERT_OK_AND_ASSIGN(auto strategy, StrategyForVersion(QuarnFileVersion::kV2_0));

  // The 2.0 strategy does not write later versions.
  Schema one;
  one.fields = {MakeTestField("a", arrow::Int32())};
  EncoderSettings later;
  later.version = QuarnFileVersion::kV2_1;
  Result<SchemaEncoders> refused = BuildSchemaEncoders(one, *strategy, later);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.status().Is(ErrorKind::kNotSupported));

  // A map in the third field fails the whole schema.
  Schema with_map;
  with_map.fields = {MakeTestField("a", arrow::Int32()), MakeTestField("b", arrow::Utf8()),
                     MakeTestField("m", arrow::Map(arrow::Utf8(), arrow::Int32()))};
  Result<SchemaEncoders> map = BuildSchemaEncoders(with_map, *strategy, EncoderSettings{});
  ASSERT_FALSE(map.ok());
  EXPECT_TRUE(map.status().Is(ErrorKind::kNotSupported));
  EXPECT_NE(map.status().ToString().find("not yet implemented: Implement encoding for field"),
            std::string::npos);

  // A blob marker on a column that is not LargeBinary fails its first batch.
  const Field utf8_blob = MakeTestField("b", arrow::Utf8(), {{"quarn-encoding:blob", ""}});
  Result<EncodedField> blob =
      EncodeBatches(utf8_blob, {Strings<int32_t>(arrow::Utf8(), 3, 1, 0, 0)}, EncoderSettings{});
  ASSERT_FALSE(blob.ok());
  EXPECT_NE(blob.status().ToString().find("Expected large_binary and received"), std::string::npos);
}

TEST(FieldEncoderTest, ArrayEncoderChoices) {
  struct Case {
    DataTypePtr type;
    bool dictionary;
    FieldMetadata metadata;
    std::string debug;
  };
  const std::string basic = "BasicEncoder { values_encoder: ValueEncoder }";
  const std::string plain_binary =
      "BinaryEncoder { indices_encoder: " + basic + ", compression_config: None }";
  const std::vector<Case> cases = {
      {arrow::Int32(), false, {}, basic},
      {arrow::FixedSizeList(arrow::Int32(), 3),
       false,
       {},
       "BasicEncoder { values_encoder: FslEncoder { items_encoder: " + basic +
           ", dimension: 3 } }"},
      {arrow::Utf8(),
       true,
       {},
       "DictionaryEncoder { indices_encoder: " + basic + ", items_encoder: " + plain_binary + " }"},
      {arrow::Utf8(), false, {{"quarn-encoding:compression", "ZSTD"}}, plain_binary},
      {arrow::Binary(),
       false,
       {{"quarn-encoding:compression", "zstd"}},
       "BinaryEncoder { indices_encoder: " + basic + ", compression_config: Some(zstd) }"},
      {arrow::Utf8(),
       false,
       {{"quarn-encoding:compression", "fsst"}},
       "FsstArrayEncoder { inner_encoder: BinaryEncoder { compression_config: None } }"},
      {DictType(),
       false,
       {},
       "AlreadyDictionaryEncoder { indices_encoder: " + basic + ", items_encoder: " + plain_binary +
           " }"},
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(V2ArrayEncoderPtr e, CoreArrayEncodingStrategy::ChooseArrayEncoder(
                                                  c.type, c.dictionary, &c.metadata));
    EXPECT_EQ(e->DebugString(), c.debug) << c.type->ToString();
  }

  const FieldMetadata zstd_x = {{"quarn-encoding:compression", "zstd"},
                                {"quarn-encoding:compression-level", "x"}};
  EXPECT_EQ(BinaryCompressionFromMetadata(&zstd_x),
            (CompressionConfig{CompressionScheme::kZstd, std::nullopt}));
  const FieldMetadata lz4_level = {{"quarn-encoding:compression", "lz4"},
                                   {"quarn-encoding:compression-level", "+7"}};
  EXPECT_EQ(BinaryCompressionFromMetadata(&lz4_level),
            (CompressionConfig{CompressionScheme::kLz4, 7}));
  const FieldMetadata negative = {{"quarn-encoding:compression", "zstd"},
                                  {"quarn-encoding:compression-level", "-3"}};
  EXPECT_EQ(BinaryCompressionFromMetadata(&negative)->level, -3);
  EXPECT_EQ(BinaryCompressionFromMetadata(nullptr), std::nullopt);
}

TEST(FieldEncoderTest, PageDictionaries) {
  ASSERT_OK_AND_ASSIGN(V2ArrayEncoderPtr dict,
                       CoreArrayEncodingStrategy::ChooseArrayEncoder(arrow::Utf8(), true, nullptr));
  auto encode = [&](const ArrayPtr& strings) -> Result<FinishedPage> {
    ASSIGN_OR_RETURN(DataBlock block, DataBlock::FromArray(strings));
    FinishedPage page;
    page.num_rows = static_cast<uint64_t>(strings->length());
    ASSIGN_OR_RETURN(encodings::ArrayEncoding e,
                     dict->Encode(std::move(block), arrow::Utf8(), &page.data));
    page.description = PageDescription(std::move(e));
    return page;
  };
  auto strs = [](std::vector<std::optional<std::string>> values) {
    arrow::VarBinaryBuilder<int32_t> b(arrow::Utf8());
    for (const auto& v : values) v ? b.Append(*v) : b.AppendNull();
    return *b.Finish();
  };
  struct Case {
    ArrayPtr strings;
    uint32_t items;
    std::vector<uint8_t> indices;
  };
  std::vector<std::optional<std::string>> many;
  for (int i = 0; i < 300; ++i) many.push_back("v" + std::to_string(i));
  const std::vector<Case> cases = {
      {strs({"a", "b", "a", std::nullopt, "c", ""}), 4, {1, 2, 1, 0, 3, 4}},
      {strs({std::nullopt, std::nullopt}), 1, {0, 0}},
      // More distinct strings than 8-bit indices name: stored without a dictionary.
      {strs(many), 0, {}},
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(FinishedPage page, encode(c.strings));
    const encodings::ArrayEncoding& e = **page.description.legacy_encoding();
    if (c.items == 0) {
      EXPECT_EQ(KindOf(e), "Binary");
    } else {
      const auto& d = std::get<encodings::Dictionary>(e.array_encoding);
      EXPECT_EQ(d.num_dictionary_items, c.items);
      EXPECT_EQ(std::vector<uint8_t>(page.data.at(0).data(),
                                     page.data.at(0).data() + page.data.at(0).size()),
                c.indices);
    }
    ASSERT_OK_AND_ASSIGN(ArrayPtr back, ReadPage(page, arrow::Utf8()));
    EXPECT_TRUE(arrow::ArraysEqual(*back, *c.strings)) << back->ToString();
  }
  ASSERT_OK_AND_ASSIGN(DataBlock large,
                       DataBlock::FromArray(Strings<int64_t>(arrow::LargeUtf8(), 3, 1, 0, 0)));
  std::vector<QuarnBuffer> buffers;
  Result<encodings::ArrayEncoding> refused =
      dict->Encode(std::move(large), arrow::LargeUtf8(), &buffers);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.status().ToString().find("DictionaryEncoder only supports string arrays"),
            std::string::npos);
}

TEST(FieldEncoderTest, ExternalSinkPlacesBlobsAtAlignedPositions) {
  ExternalBufferSink sink(1000, 64);
  EXPECT_EQ(sink.Add(QuarnBuffer::CopyOf(std::string(3, 'x'))), 1000u);
  EXPECT_EQ(sink.Add(QuarnBuffer::CopyOf(std::string(70, 'y'))), 1064u);
  EXPECT_EQ(sink.position(), 1192u);
  EXPECT_EQ(sink.Take().size(), 2u);
  EXPECT_TRUE(sink.Take().empty());

  // A blob batch of only null and empty values places nothing.
  const Field field = MakeTestField("b", arrow::LargeBinary(), {{"quarn-encoding:blob", ""}});
  arrow::VarBinaryBuilder<int64_t> b(arrow::LargeBinary());
  b.AppendNull();
  b.Append("");
  const ArrayPtr blobs = *b.Finish();
  ASSERT_OK_AND_ASSIGN(EncodedField e, EncodeBatches(field, {blobs}, EncoderSettings{}));
  EXPECT_TRUE(e.external.empty());
  uint32_t column = 0;
  VerifyField(field, {blobs}, e, &column);
}

TEST(FieldEncoderTest, EmptyBatchesMakeNoPages) {
  // A column given only empty batches writes no page.
  for (const Shape& shape : Shapes()) {
    SCOPED_TRACE(shape.name);
    ASSERT_OK_AND_ASSIGN(EncodedField e,
                         EncodeBatches(MakeTestField("f", shape.type, shape.metadata),
                                       {shape.make(0, 1), shape.make(0, 2)}, EncoderSettings{}));
    for (const FinishedPage& p : e.pages) EXPECT_GT(p.num_rows, 0u);
  }
}

}  // namespace vantri::quarn::field_encoder_test
