#include "engine/encoding/data.h"

#include <string>
#include <vector>

#include "engine/core/error.h"
#include "lib/arrow/builder.h"
#include "lib/arrow/compute.h"
#include "tests/encoding/block_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using namespace testing_util;  // NOLINT

std::unique_ptr<DataBlock> Heap(DataBlock b) { return std::make_unique<DataBlock>(std::move(b)); }

TEST(DataBlockTest, CountsSizesAndBuffers) {
  FixedSizeListBlock list{Heap(Fixed<uint32_t>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})), 3};
  EXPECT_EQ(DataBlock(std::move(list)).num_values(), 3u);

  FixedWidthDataBlock ten = Fixed<uint32_t>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  DataBlock nullable =
      NullableDataBlock{Heap(std::move(ten)), QuarnBuffer::CopyOf("\xff\x03"), BlockInfo::New()};
  EXPECT_EQ(nullable.data_size(), 42u);
  EXPECT_TRUE(nullable.is_nullable());

  VariableWidthBlock vw{QuarnBuffer::CopyOf("abc"), QuarnBuffer::CopyOf(Bytes<uint32_t>({0, 3})),
                        32, 1, BlockInfo::New()};
  QuarnBuffer validity = QuarnBuffer::CopyOf("\x01");
  DataBlock nv = NullableDataBlock{Heap(std::move(vw)), validity, BlockInfo::New()};
  std::vector<QuarnBuffer> buffers = std::move(nv).TakeBuffers();
  ASSERT_EQ(buffers.size(), 3u);
  EXPECT_TRUE(buffers[0].SameMemory(validity));
  EXPECT_EQ(buffers[1].size(), 8u);
  EXPECT_EQ(buffers[2].view(), "abc");

  StructDataBlock s;
  s.children.push_back(
      NullableDataBlock{Heap(Fixed<uint8_t>({1})), QuarnBuffer::CopyOf("v"), BlockInfo::New()});
  s.children.push_back(Fixed<uint8_t>({2}));
  s.validity = StructValidity{arrow::Buffer::CopyOf("\x01", 1), 0, 1, 0};
  DataBlock sb(std::move(s));
  EXPECT_TRUE(sb.is_nullable());
  std::vector<QuarnBuffer> sbuf = std::move(sb).TakeBuffers();
  ASSERT_EQ(sbuf.size(), 3u);
  EXPECT_EQ(sbuf[0].view(), "v");
  EXPECT_EQ(sbuf[2].view(), "\x02");

  StructDataBlock plain;
  plain.children.push_back(Fixed<uint8_t>({1}));
  plain.validity = StructValidity{arrow::Buffer::CopyOf("\x00", 1), 0, 1, 1};
  EXPECT_FALSE(DataBlock(std::move(plain)).is_nullable());
  EXPECT_EQ(DataBlock(AllNullDataBlock{3}).ToString(),
            "AllNull(AllNullDataBlock { num_values: 3 })");
}

TEST(DataBlockTest, CloneSharesBuffersAndStatistics) {
  DataBlock a(Fixed<uint32_t>({1, 2, 3}));
  DataBlock b = a.Clone();
  EXPECT_TRUE(a.As<FixedWidthDataBlock>()->data.SameMemory(b.As<FixedWidthDataBlock>()->data));
  ComputeStat(b);
  EXPECT_EQ(StatOf(a, Stat::kMaxLength), (std::vector<uint64_t>{4}));
}

TEST(DataBlockTest, FlattenAndNestFixedSizeLists) {
  std::vector<uint32_t> items(12);
  for (uint32_t i = 0; i < 12; ++i) items[i] = i;
  FixedWidthDataBlock leaf{QuarnBuffer::FromVec(items), 32, 12, BlockInfo::New()};
  const uint8_t* data = leaf.data.data();
  FixedSizeListBlock inner{Heap(std::move(leaf)), 3};
  FixedSizeListBlock outer{Heap(std::move(inner)), 2};
  std::optional<FixedWidthDataBlock> flat = std::move(outer).FlattenToFixedWidth();
  ASSERT_TRUE(flat.has_value());
  EXPECT_EQ(flat->bits_per_value, 192u);
  EXPECT_EQ(flat->num_values, 2u);
  EXPECT_EQ(flat->data.data(), data);

  auto type = arrow::FixedSizeList(arrow::FixedSizeList(arrow::Int32(), 3), 2);
  DataBlock nested = std::move(*flat).NestAsFixedSizeList(type);
  ASSERT_EQ(nested.kind(), DataBlock::Kind::kFixedSizeList);
  const auto* l2 = nested.As<FixedSizeListBlock>();
  EXPECT_EQ(l2->dimension, 2u);
  const auto* l3 = l2->child->As<FixedSizeListBlock>();
  ASSERT_NE(l3, nullptr);
  EXPECT_EQ(l3->dimension, 3u);
  const auto* fw = l3->child->As<FixedWidthDataBlock>();
  ASSERT_NE(fw, nullptr);
  EXPECT_EQ(fw->bits_per_value, 32u);
  EXPECT_EQ(fw->num_values, 12u);

  FixedSizeListBlock with_nulls{
      Heap(NullableDataBlock{Heap(Fixed<uint8_t>({1, 2})), QuarnBuffer::CopyOf("\x03"),
                             BlockInfo::New()}),
      2};
  EXPECT_FALSE(std::move(with_nulls).FlattenToFixedWidth().has_value());
}

// ---- Builders ----

TEST(DataBlockBuilderTest, AppendsRangesOfEveryShape) {
  {
    DataBlock nb = NullableDataBlock{Heap(Fixed<uint64_t>({10, 20, 30, 40})),
                                     QuarnBuffer::CopyOf("\x0b"), BlockInfo::New()};
    DataBlockBuilder builder(64);
    ASSERT_OK(builder.AppendRange(nb, 1, 3));
    DataBlock out = builder.FinishBlock();
    const auto* n = out.As<NullableDataBlock>();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->nulls.view()[0] & 0x3, 0x1);  // bits 1, 2 of 0b1011
    EXPECT_EQ(Values<uint64_t>(n->data->As<FixedWidthDataBlock>()->data),
              (std::vector<uint64_t>{20, 30}));
  }
  {
    DataBlock a = VariableWidthBlock{QuarnBuffer::CopyOf("abcde"),
                                     QuarnBuffer::CopyOf(Bytes<uint32_t>({0, 3, 5})), 32, 2,
                                     BlockInfo::New()};
    DataBlock b =
        VariableWidthBlock{QuarnBuffer::CopyOf("wxyz"),
                           QuarnBuffer::CopyOf(Bytes<uint32_t>({0, 4})), 32, 1, BlockInfo::New()};
    DataBlockBuilder builder(16);
    ASSERT_OK(builder.AppendRange(a, 1, 2));
    ASSERT_OK(builder.AppendRange(b, 0, 1));
    DataBlock out = builder.FinishBlock();
    const auto* v = out.As<VariableWidthBlock>();
    EXPECT_EQ(Values<uint32_t>(v->offsets), (std::vector<uint32_t>{0, 2, 6}));
    EXPECT_EQ(v->data.view(), "dewxyz");
    EXPECT_EQ(v->num_values, 2u);
  }
  {
    DataBlockBuilder builder(0);
    ASSERT_OK(builder.AppendRange(DataBlock(AllNullDataBlock{10}), 0, 2));
    ASSERT_OK(builder.AppendRange(DataBlock(AllNullDataBlock{10}), 5, 9));
    EXPECT_EQ(builder.FinishBlock().ToString(), "AllNull(AllNullDataBlock { num_values: 6 })");
  }
  {
    DataBlock list = FixedSizeListBlock{Heap(Fixed<uint8_t>({0, 1, 2, 3, 4, 5, 6, 7, 8})), 3};
    DataBlockBuilder builder(8);
    ASSERT_OK(builder.AppendRange(list, 1, 2));
    DataBlock out = builder.FinishBlock();
    EXPECT_EQ(out.As<FixedSizeListBlock>()->child->As<FixedWidthDataBlock>()->data.view(),
              std::string("\x03\x04\x05", 3));
  }
  {
    StructDataBlock s;
    s.children.push_back(Fixed<uint16_t>({1, 2, 3}));
    s.validity = StructValidity{arrow::Buffer::CopyOf("\x07", 1), 0, 3, 0};
    DataBlock sb(std::move(s));
    DataBlockBuilder builder(8);
    ASSERT_OK(builder.AppendRange(sb, 0, 3));
    DataBlock out = builder.FinishBlock();
    EXPECT_FALSE(out.As<StructDataBlock>()->validity.has_value());
  }
  {
    // Bitmap rows from an odd bit start come out at bit 0.
    DataBlock bits = FixedWidthDataBlock{QuarnBuffer::CopyOf("\xb4"), 1, 8, BlockInfo::New()};
    DataBlockBuilder builder(1);
    ASSERT_OK(builder.AppendRange(bits, 2, 6));  // bits 2..5 of 0b10110100 -> 1,0,1,1
    DataBlock out = builder.FinishBlock();
    EXPECT_EQ(out.As<FixedWidthDataBlock>()->data.view()[0] & 0x0f, 0x0d);
    EXPECT_EQ(out.num_values(), 4u);
  }
}

TEST(DataBlockBuilderDeathTest, FinishWithoutDataStops) {
  DataBlockBuilder builder(0);
  EXPECT_DEATH((void)builder.FinishBlock(), "DataBlockBuilder didn't see any data");
}

TEST(DictionaryMaterializeTest, ReplacesIndicesByValues) {
  struct Case {
    uint64_t bits;
    std::string index_bytes;
    bool misaligned;
  } cases[] = {
      {8, Bytes<uint8_t>({2, 0, 2}), false},
      {16, Bytes<uint16_t>({2, 0, 2}), false},
      {16, Bytes<uint16_t>({2, 0, 2}), true},
      {64, Bytes<uint64_t>({2, 0, 2}), false},
  };
  for (const Case& c : cases) {
    QuarnBuffer idx = c.misaligned
                          ? QuarnBuffer::CopyOf("x" + c.index_bytes).Slice(1, c.index_bytes.size())
                          : QuarnBuffer::CopyOf(c.index_bytes);
    DictionaryDataBlock dict{FixedWidthDataBlock{idx, c.bits, 3, BlockInfo::New()},
                             Heap(Fixed<uint32_t>({100, 200, 300}))};
    ASSERT_OK_AND_ASSIGN(DataBlock out, std::move(dict).Materialize());
    EXPECT_EQ(Values<uint32_t>(out.As<FixedWidthDataBlock>()->data),
              (std::vector<uint32_t>{300, 100, 300}));
  }
  DictionaryDataBlock none{FixedWidthDataBlock{QuarnBuffer(), 8, 0, BlockInfo::New()},
                           Heap(Fixed<uint32_t>({1}))};
  ASSERT_OK_AND_ASSIGN(DataBlock empty, std::move(none).Materialize());
  EXPECT_EQ(empty.kind(), DataBlock::Kind::kAllNull);

  DictionaryDataBlock odd{FixedWidthDataBlock{QuarnBuffer::CopyOf("abc"), 24, 1, BlockInfo::New()},
                          Heap(Fixed<uint32_t>({1}))};
  Result<DataBlock> bad = std::move(odd).Materialize();
  EXPECT_TRUE(bad.status().Is(ErrorKind::kInternal));

  DictionaryDataBlock past{FixedWidthDataBlock{QuarnBuffer::CopyOf("\x05"), 8, 1, BlockInfo::New()},
                           Heap(Fixed<uint32_t>({1}))};
  EXPECT_FALSE(std::move(past).Materialize().ok());
}

// A dictionary decoded from a file may be of any shape and hold any bytes:
// materialising it refuses what it cannot read as invalid input.
TEST(DictionaryMaterializeTest, RefusesDamagedIndicesAndDictionaries) {
  auto strings = [](std::string data, std::initializer_list<uint32_t> offsets, uint64_t n) {
    return Heap(VariableWidthBlock{QuarnBuffer::CopyOf(data),
                                   QuarnBuffer::CopyOf(Bytes<uint32_t>(offsets)), 32, n,
                                   BlockInfo::New()});
  };
  auto indices = [](std::string bytes, uint64_t bits, uint64_t n) {
    return FixedWidthDataBlock{QuarnBuffer::CopyOf(bytes), bits, n, BlockInfo::New()};
  };
  auto nested = [] {
    return Heap(DictionaryDataBlock{
        FixedWidthDataBlock{QuarnBuffer::CopyOf(Bytes<uint8_t>({0})), 8, 1, BlockInfo::New()},
        Heap(Fixed<uint32_t>({7}))});
  };
  auto odd_offsets = [] {
    return Heap(VariableWidthBlock{QuarnBuffer::CopyOf("abc"),
                                   QuarnBuffer::CopyOf(Bytes<uint8_t>({0, 0, 0, 0, 3})), 32, 1,
                                   BlockInfo::New()});
  };
  struct Case {
    const char* name;
    DictionaryDataBlock dict;
    const char* message;
  };
  Case cases[] = {
      {"indices not whole",
       {indices(Bytes<uint8_t>({0, 0, 0}), 16, 1), Heap(Fixed<uint32_t>({1}))},
       "3 bytes of 16-bit dictionary indices for 1 values"},
      {"fewer indices than rows",
       {indices(Bytes<uint8_t>({0, 0}), 16, 2), Heap(Fixed<uint32_t>({1}))},
       "2 bytes of 16-bit dictionary indices for 2 values"},
      {"offsets past the data",
       {indices(Bytes<uint8_t>({1}), 8, 1), strings("ab", {0, 1, 9}, 2)},
       "variable-width offsets out of bounds"},
      {"offsets decrease",
       {indices(Bytes<uint8_t>({0}), 8, 1), strings("abc", {2, 1}, 1)},
       "variable-width offsets decrease"},
      {"offsets not whole",
       {indices(Bytes<uint8_t>({0}), 8, 1), odd_offsets()},
       "5 bytes of 32-bit offsets"},
      {"too few offsets",
       {indices(Bytes<uint8_t>({1}), 8, 1), strings("ab", {0, 1}, 2)},
       "variable-width range out of bounds"},
      {"nested dictionary",
       {indices(Bytes<uint8_t>({0}), 8, 1), nested()},
       "no builder for blocks of kind Dictionary"},
      {"bits that are not bytes",
       {indices(Bytes<uint8_t>({0}), 8, 1),
        Heap(FixedWidthDataBlock{QuarnBuffer::CopyOf("\x05"), 4, 2, BlockInfo::New()})},
       "no builder for 4-bit values"},
      {"opaque",
       {indices(Bytes<uint8_t>({0}), 8, 1), Heap(OpaqueBlock{{}, 1, BlockInfo::New()})},
       "no builder for blocks of kind Opaque"},
  };
  for (Case& c : cases) {
    Result<DataBlock> out = std::move(c.dict).Materialize();
    EXPECT_TRUE(out.status().Is(ErrorKind::kInvalidInput)) << c.name;
    EXPECT_NE(out.status().ToString().find(c.message), std::string::npos)
        << c.name << ": " << out.status().ToString();
  }

  // A dictionary of structs is read row by row like any other.
  StructDataBlock fields;
  fields.children.push_back(Fixed<uint16_t>({5, 6}));
  fields.children.push_back(VariableWidthBlock{QuarnBuffer::CopyOf("xyz"),
                                               QuarnBuffer::CopyOf(Bytes<uint32_t>({0, 1, 3})), 32,
                                               2, BlockInfo::New()});
  DictionaryDataBlock of_structs{indices(Bytes<uint8_t>({1, 1, 0}), 8, 3), Heap(std::move(fields))};
  ASSERT_OK_AND_ASSIGN(DataBlock rows, std::move(of_structs).Materialize());
  const auto* s = rows.As<StructDataBlock>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Values<uint16_t>(s->children[0].As<FixedWidthDataBlock>()->data),
            (std::vector<uint16_t>{6, 6, 5}));
  EXPECT_EQ(s->children[1].As<VariableWidthBlock>()->data.view(), "yzyzx");
}

TEST(DataBlockBuilderTest, RefusesRangesOutsideTheBlockAndOtherShapes) {
  DataBlock four = Fixed<uint32_t>({1, 2, 3, 4});
  DataBlock bits = FixedWidthDataBlock{QuarnBuffer::CopyOf("\xff"), 1, 8, BlockInfo::New()};
  DataBlock nullable =
      NullableDataBlock{Heap(Fixed<uint8_t>({1, 2})), QuarnBuffer(), BlockInfo::New()};
  struct Case {
    const char* name;
    const DataBlock* first;
    const DataBlock* block;
    uint64_t start;
    uint64_t end;
  } cases[] = {
      {"fixed past the end", &four, &four, 2, 5},
      {"fixed reversed", &four, &four, 3, 1},
      {"fixed overflowing", &four, &four, 0, uint64_t{1} << 62},
      {"bits past the end", &bits, &bits, 0, 9},
      {"validity past the end", &nullable, &nullable, 0, 1},
      {"another shape", &four, &bits, 0, 1},
  };
  for (const Case& c : cases) {
    DataBlockBuilder builder(0);
    ASSERT_OK(builder.AppendRange(*c.first, 0, 0));
    Status status = builder.AppendRange(*c.block, c.start, c.end);
    EXPECT_TRUE(status.Is(ErrorKind::kInvalidInput)) << c.name << ": " << status.ToString();
  }
}

TEST(DataBlockTest, ListsOfItemsThatAreNotFixedWidthDoNotFlatten) {
  std::vector<FixedSizeListBlock> lists;
  lists.push_back(FixedSizeListBlock{Heap(AllNullDataBlock{4}), 2});
  lists.push_back(
      FixedSizeListBlock{Heap(VariableWidthBlock{QuarnBuffer::CopyOf("ab"),
                                                 QuarnBuffer::CopyOf(Bytes<uint32_t>({0, 1, 2})),
                                                 32, 2, BlockInfo::New()}),
                         2});
  lists.push_back(FixedSizeListBlock{Heap(Fixed<uint8_t>({})), 0});
  for (FixedSizeListBlock& list : lists) {
    EXPECT_FALSE(std::move(list).FlattenToFixedWidth().has_value());
  }
}

// ---- From and to arrays ----

TEST(FromArraysTest, FixedWidthWithAndWithoutNulls) {
  ASSERT_OK_AND_ASSIGN(DataBlock plain, DataBlock::FromArrays({I32({1, 2}), I32({3})}, 3));
  const auto* fw = plain.As<FixedWidthDataBlock>();
  ASSERT_NE(fw, nullptr);
  EXPECT_EQ(fw->bits_per_value, 32u);
  EXPECT_EQ(fw->data.view(), Bytes<int32_t>({1, 2, 3}));
  EXPECT_FALSE(fw->block_info.IsEmpty());

  ASSERT_OK_AND_ASSIGN(DataBlock nullable,
                       DataBlock::FromArrays({I32({1, std::nullopt}), I32({3})}, 3));
  const auto* n = nullable.As<NullableDataBlock>();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->nulls.view()[0] & 0x7, 0b101);
  EXPECT_EQ(n->data->kind(), DataBlock::Kind::kFixedWidth);

  ASSERT_OK_AND_ASSIGN(
      DataBlock all_null,
      DataBlock::FromArrays({I32({std::nullopt}), I32({std::nullopt, std::nullopt})}, 3));
  EXPECT_EQ(all_null.ToString(), "AllNull(AllNullDataBlock { num_values: 3 })");
}

TEST(FromArraysTest, SlicedInputsStartAtZero) {
  ASSERT_OK_AND_ASSIGN(DataBlock s, DataBlock::FromArrays({Strs({"ab", "c"}), Strs({""})}, 3));
  const auto* v = s.As<VariableWidthBlock>();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(Values<uint32_t>(v->offsets), (std::vector<uint32_t>{0, 2, 3, 3}));
  EXPECT_EQ(v->data.view(), "abc");

  arrow::ArrayPtr sliced = Strs({"xyz", "de", "f"})->Slice(1, 2);
  ASSERT_OK_AND_ASSIGN(DataBlock t, DataBlock::FromArray(sliced));
  const auto* tv = t.As<VariableWidthBlock>();
  EXPECT_EQ(Values<uint32_t>(tv->offsets), (std::vector<uint32_t>{0, 2, 3}));
  EXPECT_EQ(tv->data.view(), "def");

  arrow::BooleanBuilder bb;
  for (bool x : {true, true, true, true, false, true, true, false}) bb.Append(x);
  ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr bools, bb.Finish());
  ASSERT_OK_AND_ASSIGN(DataBlock b, DataBlock::FromArray(bools->Slice(3, 5)));
  const auto* bw = b.As<FixedWidthDataBlock>();
  EXPECT_EQ(bw->bits_per_value, 1u);
  EXPECT_EQ(bw->data.view()[0] & 0x1f, 0b01101);

  ASSERT_OK_AND_ASSIGN(DataBlock i, DataBlock::FromArray(I64({5, 6, 7, 8})->Slice(2, 2)));
  EXPECT_EQ(i.As<FixedWidthDataBlock>()->data.view(), Bytes<int64_t>({7, 8}));
}

TEST(FromArraysTest, StructWithNullRowCarriesValidityTwice) {
  auto type = arrow::Struct({arrow::MakeField("a", arrow::Int32())});
  std::vector<std::unique_ptr<arrow::ArrayBuilder>> members;
  members.push_back(std::make_unique<arrow::NumericBuilder<int32_t>>(arrow::Int32()));
  auto* a = static_cast<arrow::NumericBuilder<int32_t>*>(members[0].get());
  arrow::StructBuilder sb(type, std::move(members));
  sb.Append();
  a->Append(1);
  sb.AppendNull();
  ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr arr, sb.Finish());
  ASSERT_OK_AND_ASSIGN(DataBlock block, DataBlock::FromArray(arr));
  const auto* n = block.As<NullableDataBlock>();
  ASSERT_NE(n, nullptr);
  const auto* s = n->data->As<StructDataBlock>();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->validity.has_value());
  EXPECT_EQ(s->validity->null_count, 1);
  EXPECT_EQ(RequireSingleStat(*n->data, Stat::kMaxLength), 4u);

  ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr back, std::move(*n->data).IntoArrow(type, true));
  EXPECT_TRUE(back->IsNull(1));
  EXPECT_EQ(back->length(), 2);
}

arrow::ArrayPtr Dict(arrow::DataTypePtr key_type, std::string keys,
                     std::optional<std::string> validity, arrow::ArrayPtr dictionary,
                     int64_t length) {
  arrow::BufferPtr v = validity ? arrow::Buffer::CopyOf(validity->data(), 1) : nullptr;
  return *arrow::Array::Make(
      arrow::Dictionary(key_type, dictionary->type()), length,
      {v, arrow::Buffer::CopyOf(keys.data(), static_cast<int64_t>(keys.size()))}, {}, dictionary);
}

TEST(FromArraysTest, DictionaryNullsPointAtAppendedNullValue) {
  arrow::ArrayPtr d =
      Dict(arrow::Int8(), Bytes<int8_t>({0, 1, 0}), std::string("\x05"), Strs({"x", "y"}), 3);
  ASSERT_OK_AND_ASSIGN(DataBlock block, DataBlock::FromArray(d));
  const auto* db = block.As<DictionaryDataBlock>();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->indices.bits_per_value, 8u);
  EXPECT_EQ(db->indices.data.view(), Bytes<int8_t>({0, 2, 0}));
  EXPECT_EQ(db->dictionary->num_values(), 3u);
  EXPECT_EQ(db->dictionary->kind(), DataBlock::Kind::kNullable);
}

TEST(FromArraysTest, FullInt8DictionaryWithNullWidensKeys) {
  arrow::NumericBuilder<int32_t> values(arrow::Int32());
  for (int i = 0; i < 128; ++i) values.Append(i);
  ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr dict_values, values.Finish());
  arrow::ArrayPtr d =
      Dict(arrow::Int8(), Bytes<int8_t>({127, 3}), std::string("\x01"), dict_values, 2);
  ASSERT_OK_AND_ASSIGN(DataBlock block, DataBlock::FromArray(d));
  const auto* db = block.As<DictionaryDataBlock>();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->indices.bits_per_value, 32u);
  EXPECT_EQ(Values<uint32_t>(db->indices.data), (std::vector<uint32_t>{127, 128}));
  EXPECT_EQ(db->dictionary->num_values(), 129u);
}

TEST(FromArraysTest, JoinedValuesBeyondThirtyTwoBitOffsetsAreRefused) {
  // The second array claims 2^31 - 1 bytes; with the first array's byte the
  // joined offsets would wrap, so the conversion refuses before touching them.
  const std::string offsets = Bytes<int32_t>({0, 0x7fffffff});
  arrow::ArrayPtr huge = arrow::Array::MakeUnchecked(
      arrow::Utf8(), 1,
      {nullptr, arrow::Buffer::CopyOf(offsets.data(), 8), arrow::Buffer::CopyOf("x", 1)});
  Result<DataBlock> r = DataBlock::FromArrays({Strs({"a"}), huge}, 2);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().Is(ErrorKind::kNotSupported));
}

TEST(FromArraysTest, UnsupportedTypesAreRefused) {
  arrow::VarListBuilder<int32_t> lb(
      arrow::List(arrow::Int32()),
      std::make_unique<arrow::NumericBuilder<int32_t>>(arrow::Int32()));
  lb.Append();
  ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr list, lb.Finish());
  Result<DataBlock> r = DataBlock::FromArray(list);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().ToString().find("cannot be converted to data block"), std::string::npos);
}

// Round trip of every supported type through a block, on sliced inputs.
TEST(IntoArrowTest, RoundTripsSlicedArrays) {
  arrow::BooleanBuilder bb;
  for (int i = 0; i < 20; ++i) (i % 7 == 0) ? bb.AppendNull() : bb.Append(i % 3 == 0);
  arrow::FixedSizeBinaryBuilder fb(arrow::FixedSizeBinary(3));
  for (int i = 0; i < 20; ++i) (void)fb.Append(std::string(3, static_cast<char>('a' + i)));
  arrow::FixedSizeListBuilder lb(arrow::FixedSizeList(arrow::Int16(), 2),
                                 std::make_unique<arrow::NumericBuilder<int16_t>>(arrow::Int16()));
  auto* li = static_cast<arrow::NumericBuilder<int16_t>*>(lb.value_builder());
  for (int i = 0; i < 20; ++i) {
    lb.Append();
    li->Append(static_cast<int16_t>(i));
    li->Append(static_cast<int16_t>(-i));
  }
  std::vector<arrow::ArrayPtr> arrays = {
      I32({1, std::nullopt, 3, 4, 5, 6}),
      I64({10, 20, 30, 40}),
      Ints<uint8_t>(arrow::UInt8(), {1, 2, 3, std::nullopt}),
      Ints<double>(arrow::Float64(), {1.5, -2.5, std::nullopt, 4}),
      Ints<int64_t>(arrow::Timestamp(arrow::TimeUnit::kMicrosecond), {1, 2, 3}),
      Strs({"a", std::nullopt, "ccc", "dd", ""}),
      Strs({"xx", "y", "zzz"}, arrow::LargeBinary()),
      *bb.Finish(),
      *fb.Finish(),
      *lb.Finish(),
  };
  for (const arrow::ArrayPtr& full : arrays) {
    SCOPED_TRACE(full->type()->ToString());
    arrow::ArrayPtr sliced = full->Slice(1, full->length() - 2);
    ASSERT_OK_AND_ASSIGN(
        DataBlock block,
        DataBlock::FromArrays({sliced, full},
                              static_cast<uint64_t>(sliced->length() + full->length())));
    ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr back, std::move(block).IntoArrow(full->type(), true));
    ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr expected, arrow::Concat({sliced, full}));
    EXPECT_TRUE(arrow::ArraysEqual(*back, *expected))
        << back->ToString() << " vs " << expected->ToString();
  }
}

TEST(IntoArrowTest, SpecialVariants) {
  ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr nulls,
                       DataBlock(AllNullDataBlock{5}).IntoArrow(arrow::Int64(), true));
  EXPECT_EQ(nulls->length(), 5);
  EXPECT_EQ(nulls->null_count(), 5);

  DictionaryDataBlock dict{
      FixedWidthDataBlock{QuarnBuffer::CopyOf(Bytes<uint8_t>({1, 0, 1})), 8, 3, BlockInfo::New()},
      Heap(Fixed<int32_t>({7, 9}))};
  ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr mat,
                       DataBlock(std::move(dict)).IntoArrow(arrow::Int32(), true));
  EXPECT_TRUE(arrow::ArraysEqual(*mat, *I32({9, 7, 9})));

  Result<arrow::ArrayPtr> opaque =
      DataBlock(OpaqueBlock{{}, 0, BlockInfo::New()}).IntoArrow(arrow::Int32(), true);
  EXPECT_TRUE(opaque.status().Is(ErrorKind::kInternal));
  StructDataBlock s;
  s.children.push_back(Fixed<int32_t>({1}));
  Result<arrow::ArrayPtr> not_struct = DataBlock(std::move(s)).IntoArrow(arrow::Int32(), true);
  EXPECT_NE(not_struct.status().ToString().find("Expected Struct, got Int32"), std::string::npos);

  // Seed for the block fuzzer: selector, split point, offsets [0, 2, 3], data.
  testing::WriteFuzzSeed("block_fuzz", "utf8_offsets",
                         std::string("\x00\x0d", 2) + Bytes<int32_t>({0, 2, 3}) + "abc");

  // Validation catches offsets that point past the data.
  DataBlock bad =
      VariableWidthBlock{QuarnBuffer::CopyOf("ab"), QuarnBuffer::CopyOf(Bytes<int32_t>({0, 9})), 32,
                         1, BlockInfo::New()};
  EXPECT_FALSE(std::move(bad).IntoArrow(arrow::Utf8(), true).ok());
}

}  // namespace
}  // namespace vantri::quarn
