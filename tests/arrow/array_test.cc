// Types, buffers, bitmaps, arrays (slicing, validation, null counts, memory),
// builders, record batches, streams and errors.
#include <random>

#include "tests/arrow/arrow_test_util.h"

namespace vantri::arrow {
namespace {

using testing::I32;
using testing::Strs;

TEST(Types, DeepEqualityCountsNamesNullabilityAndMetadata) {
  auto base = Struct({MakeField("a", Int32()), MakeField("b", List(Utf8()))});
  EXPECT_TRUE(base->Equals(Struct({MakeField("a", Int32()), MakeField("b", List(Utf8()))})));
  EXPECT_FALSE(base->Equals(Struct({MakeField("x", Int32()), MakeField("b", List(Utf8()))})));
  EXPECT_FALSE(
      base->Equals(Struct({MakeField("a", Int32(), false), MakeField("b", List(Utf8()))})));
  EXPECT_FALSE(base->Equals(
      Struct({MakeField("a", Int32(), true, {{"k", "v"}}), MakeField("b", List(Utf8()))})));
  EXPECT_FALSE(List(MakeField("item", Int32()))->Equals(List(MakeField("element", Int32()))));
  EXPECT_FALSE(Timestamp(TimeUnit::kSecond)->Equals(Timestamp(TimeUnit::kSecond, "UTC")));
  EXPECT_FALSE(Dictionary(Int8(), Utf8())->Equals(Dictionary(Int16(), Utf8())));
  EXPECT_FALSE(Map(Utf8(), Int32())->Equals(Map(Utf8(), Int32(), true)));
  EXPECT_FALSE(Decimal128(10, 2)->Equals(Decimal128(10, 3)));
  EXPECT_FALSE(FixedSizeList(Int32(), 2)->Equals(FixedSizeList(Int32(), 3)));
}

TEST(Types, TextAndWidths) {
  EXPECT_EQ(Timestamp(TimeUnit::kMicrosecond, "UTC")->ToString(), "Timestamp(us, \"UTC\")");
  EXPECT_EQ(List(Int32())->ToString(), "List(item: Int32)");
  EXPECT_EQ(Dictionary(Int8(), Utf8())->ToString(), "Dictionary(Int8, Utf8)");
  const std::pair<DataTypePtr, int> widths[] = {{Int8(), 1},
                                                {UInt16(), 2},
                                                {Float16(), 2},
                                                {Date32(), 4},
                                                {Time32(TimeUnit::kSecond), 4},
                                                {Float64(), 8},
                                                {Duration(TimeUnit::kNanosecond), 8},
                                                {Decimal128(5, 1), 16},
                                                {Decimal256(5, 1), 32},
                                                {FixedSizeBinary(7), 7},
                                                {Interval(IntervalUnit::kMonthDayNano), 16},
                                                {Utf8(), -1},
                                                {Decimal64(5, 1), -1},
                                                {Boolean(), -1}};
  for (const auto& [type, width] : widths) EXPECT_EQ(type->byte_width(), width) << type->ToString();
  EXPECT_EQ(Boolean()->bit_width(), 1);
}

TEST(Types, TagOnlyTypesHaveNoArrays) {
  for (const auto& type :
       {Utf8View(), BinaryView(), ListView(MakeField("item", Int32())),
        LargeListView(MakeField("item", Int32())),
        Union({MakeField("a", Int32())}, UnionMode::kDense),
        RunEndEncoded(MakeField("r", Int32()), MakeField("v", Utf8())), Decimal32(5, 2),
        Decimal64(5, 2), Interval(IntervalUnit::kDayTime), List(Utf8View())}) {
    EXPECT_TRUE(MakeBuilder(type).status().Is(ArrowCode::kNotImplemented)) << type->ToString();
    EXPECT_TRUE(MakeArrayOfNulls(type, 1).status().Is(ArrowCode::kNotImplemented));
  }
}

TEST(Types, Schema) {
  auto schema =
      MakeSchema({MakeField("id", Utf8(), false), MakeField("id", Int32())}, {{"a", "1"}});
  EXPECT_EQ(schema->GetFieldIndex("id"), 0);
  EXPECT_EQ(schema->GetFieldIndex("Id"), -1);
  EXPECT_EQ(schema->GetFieldByName("nope"), nullptr);
  EXPECT_FALSE(schema->Equals(*schema->WithMetadata({})));
  EXPECT_EQ(schema->ToString(),
            "Schema { fields: [id: Utf8 not null, id: Int32], metadata: {\"a\": \"1\"} }");
}

TEST(Buffers, AlignedZeroedAndOwned) {
  auto b = Buffer::Allocate(100);
  EXPECT_TRUE(b->IsAligned(64));
  EXPECT_EQ(b->capacity(), 128);
  for (int64_t i = 0; i < b->capacity(); ++i) ASSERT_EQ(b->data()[i], 0);
  auto owner = std::make_shared<std::string>("foreign bytes");
  std::weak_ptr<std::string> watch = owner;
  auto wrapped = Buffer::Wrap(owner->data() + 1, 5, owner);
  owner.reset();
  EXPECT_EQ(wrapped->view(), "oreig");
  EXPECT_FALSE(watch.expired());
  wrapped.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(Bitmaps, OffsetOperationsMatchBitLoops) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 200; ++round) {
    const int64_t len = static_cast<int64_t>(rng() % 300);
    const int64_t ao = static_cast<int64_t>(rng() % 13);
    const int64_t bo = static_cast<int64_t>(rng() % 13);
    auto a = testing::RandomBytes(bits::BytesFor(len + ao), rng);
    auto b = testing::RandomBytes(bits::BytesFor(len + bo), rng);
    int64_t count = 0;
    for (int64_t i = 0; i < len; ++i) count += bits::Get(a->data(), ao + i);
    ASSERT_EQ(bits::CountSet(a->data(), ao, len), count);
    auto dst = Buffer::Allocate(bits::BytesFor(len + bo));
    bits::Copy(a->data(), ao, len, dst->mutable_data(), bo);
    auto anded = bits::And(a->data(), ao, b->data(), bo, len);
    for (int64_t i = 0; i < len; ++i) {
      ASSERT_EQ(bits::Get(dst->data(), bo + i), bits::Get(a->data(), ao + i));
      ASSERT_EQ(bits::Get(anded->data(), i),
                bits::Get(a->data(), ao + i) && bits::Get(b->data(), bo + i));
    }
  }
}

TEST(Arrays, SlicesShareBuffersAndKeepWindows) {
  // List slices keep the parent's offsets.
  ListBuilder lb(List(Int32()), std::make_unique<NumericBuilder<int32_t>>(Int32()));
  auto* v = static_cast<NumericBuilder<int32_t>*>(lb.value_builder());
  for (int row = 0; row < 4; ++row) {
    lb.Append();
    for (int k = 0; k <= row; ++k) v->Append(row * 10 + k);
  }
  ASSERT_OK_AND_ASSIGN(auto list, lb.Finish());
  auto tail = list->Slice(2, 2);
  EXPECT_EQ(tail->buffer(1), list->buffer(1));
  EXPECT_EQ(VarListView<int32_t>(*tail).value_offset(0), 3);
  EXPECT_EQ(tail->ToString(), "[[20, 21, 22], [30, 31, 32, 33]]");
  // Struct members are read through the struct's window.
  auto type = Struct({MakeField("x", Int32()), MakeField("s", Utf8())});
  ASSERT_OK_AND_ASSIGN(auto st,
                       Array::Make(type, 3, {nullptr}, {I32({1, 2, 3}), Strs({"a", "b", "c"})}));
  auto window = st->Slice(1, 2);
  EXPECT_EQ(window->field(0)->ToString(), "[2, 3]");
  EXPECT_EQ(window->ToString(), "[{x: 2, s: \"b\"}, {x: 3, s: \"c\"}]");
  // Fixed-size list windows start at offset * size.
  ASSERT_OK_AND_ASSIGN(
      auto fsl, Array::Make(FixedSizeList(Int32(), 2), 3, {nullptr}, {I32({1, 2, 3, 4, 5, 6})}));
  EXPECT_EQ(fsl->Slice(1, 2)->ToString(), "[[3, 4], [5, 6]]");
  EXPECT_TRUE(fsl->SliceChecked(2, 2).status().Is(ArrowCode::kOutOfRange));
  // Null counts of slices are recounted.
  auto with_nulls = I32({1, std::nullopt, 3, std::nullopt});
  EXPECT_EQ(with_nulls->null_count(), 2);
  EXPECT_EQ(with_nulls->Slice(2, 1)->null_count(), 0);
  EXPECT_EQ(with_nulls->Slice(1, 3)->null_count(), 2);
}

BufferPtr Offsets32(std::vector<int32_t> v) {
  return Buffer::CopyOf(v.data(), static_cast<int64_t>(v.size() * 4));
}
BufferPtr Bytes(std::string_view s) {
  return Buffer::CopyOf(s.data(), static_cast<int64_t>(s.size()));
}

TEST(Arrays, ValidationRefusesMalformedLayouts) {
  auto keep = Buffer::Allocate(64);
  auto unaligned_owned = Buffer::Wrap(keep->data() + 1, 16, keep);
  struct Case {
    const char* name;
    Result<ArrayPtr> result;
  };
  Case cases[] = {
      {"offsets not monotone",
       Array::Make(Utf8(), 2, {nullptr, Offsets32({0, 3, 2}), Bytes("abc")})},
      {"offset past the data",
       Array::Make(Binary(), 1, {nullptr, Offsets32({0, 4}), Bytes("abc")})},
      {"negative first offset",
       Array::Make(Binary(), 1, {nullptr, Offsets32({-1, 2}), Bytes("abc")})},
      {"offsets buffer too short",
       Array::Make(Utf8(), 3, {nullptr, Offsets32({0, 1}), Bytes("a")})},
      {"bad utf-8", Array::Make(Utf8(), 1, {nullptr, Offsets32({0, 2}), Bytes("\xc3\x28")})},
      {"surrogate in utf-8",
       Array::Make(Utf8(), 1, {nullptr, Offsets32({0, 3}), Bytes("\xed\xa0\x80")})},
      {"list offsets past the values",
       Array::Make(List(Int32()), 1, {nullptr, Offsets32({0, 3})}, {I32({1, 2})})},
      {"struct child too short",
       Array::Make(Struct({MakeField("a", Int32())}), 3, {nullptr}, {I32({1, 2})})},
      {"struct child count", Array::Make(Struct({MakeField("a", Int32())}), 1, {nullptr}, {})},
      {"child of another type",
       Array::Make(Struct({MakeField("a", Int64())}), 1, {nullptr}, {I32({1})})},
      {"fixed-size list values too short",
       Array::Make(FixedSizeList(Int32(), 2), 2, {nullptr}, {I32({1, 2, 3})})},
      {"values buffer too short", Array::Make(Int64(), 3, {nullptr, Buffer::Allocate(16)})},
      {"validity too short",
       Array::Make(Int8(), 9, {Buffer::Wrap("\xff", 1, nullptr), Buffer::Allocate(9)})},
      {"unaligned values", Array::Make(Int32(), 2, {nullptr, unaligned_owned})},
      {"wrong buffer count", Array::Make(Int32(), 0, {nullptr})},
      {"dictionary key out of range",
       Array::Make(Dictionary(Int8(), Utf8()), 1, {nullptr, Bytes("\x05")}, {}, Strs({"a"}))},
      {"negative dictionary key",
       Array::Make(Dictionary(Int8(), Utf8()), 1, {nullptr, Bytes("\xff")}, {}, Strs({"a"}))},
      {"dictionary missing", Array::Make(Dictionary(Int8(), Utf8()), 1, {nullptr, Bytes("\x00")})},
      {"null array with validity", Array::Make(Null(), 1, {Bytes("\x01")})},
      {"negative length", Array::Make(Int8(), -1, {nullptr, Buffer::Allocate(0)})},
  };
  for (auto& c : cases) {
    EXPECT_TRUE(c.result.status().Is(ArrowCode::kInvalid))
        << c.name << ": " << c.result.status().ToString();
  }
  // A null row's key is not checked; a sliced window of good values is fine.
  EXPECT_OK(Array::Make(Dictionary(Int8(), Utf8()), 1,
                        {Bytes(std::string_view("\x00", 1)), Bytes("\x05")}, {}, Strs({"a"})));
  EXPECT_OK(
      Array::Make(Utf8(), 1, {nullptr, Offsets32({0, 1, 3}), Bytes("a\xc3\xa9")}, {}, nullptr, 1));
}

TEST(Arrays, ListFromOffsets) {
  auto values = I32({1, 2, 3, 4, 5});
  ASSERT_OK_AND_ASSIGN(auto list, MakeListFromOffsets(*I32({0, 2, 5}), values));
  EXPECT_EQ(list->ToString(), "[[1, 2], [3, 4, 5]]");
  ASSERT_OK_AND_ASSIGN(auto large,
                       MakeListFromOffsets(*testing::I64({9, 1, 3})->Slice(1, 2), values));
  EXPECT_EQ(large->type_id(), Type::kLargeList);
  EXPECT_EQ(large->ToString(), "[[2, 3]]");
  const std::pair<ArrayPtr, const char*> bad[] = {
      {I32({}), "Invalid argument error: offsets cannot be empty"},
      {I32({-1, 2}), "Invalid argument error: offsets must be greater than 0"},
      {I32({0, 3, 2}), "Invalid argument error: offsets must be monotonically increasing"},
  };
  for (const auto& [offsets, text] : bad) {
    EXPECT_EQ(MakeListFromOffsets(*offsets, values).status().ToString(), text);
  }
  EXPECT_TRUE(MakeListFromOffsets(*I32({0, 6}), values).status().Is(ArrowCode::kInvalid));
}

// Seeds for array_fuzz: [type][length lo][length hi][offset][flags][sizes x3] then buffers.
TEST(Arrays, WritesFuzzSeeds) {
  auto seed = [](uint8_t type, uint8_t length, uint8_t offset, uint8_t flags,
                 std::vector<std::string> buffers) {
    std::string out{static_cast<char>(type), static_cast<char>(length), 0,
                    static_cast<char>(offset), static_cast<char>(flags)};
    for (size_t k = 0; k < 3; ++k) {
      const size_t n = k < buffers.size() ? buffers[k].size() : 0;
      out.push_back(static_cast<char>((n + 3) / 4));
    }
    for (auto& b : buffers) {
      b.resize((b.size() + 3) / 4 * 4, '\0');
      out += b;
    }
    return out;
  };
  auto le32 = [](std::vector<int32_t> v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4);
  };
  ::vantri::testing::WriteFuzzSeed("array_fuzz", "int32",
                                   seed(0, 3, 0, 1, {"\x05", le32({1, 2, 3})}));
  ::vantri::testing::WriteFuzzSeed("array_fuzz", "utf8",
                                   seed(2, 2, 1, 0, {"", le32({0, 1, 3, 6}), "abcdef"}));
  ::vantri::testing::WriteFuzzSeed("array_fuzz", "list",
                                   seed(6, 3, 0, 1, {"\x07", le32({0, 2, 2, 5})}));
  ::vantri::testing::WriteFuzzSeed("array_fuzz", "dictionary",
                                   seed(11, 4, 0, 0, {"", std::string("\x00\x01\x02\x00", 4)}));
}

TEST(Arrays, MemorySizeCountsSharedBuffersOnce) {
  auto a = I32({1, 2, 3});
  const int64_t one = a->MemorySize();
  EXPECT_EQ(one, a->buffer(1)->capacity());
  auto b = a->Slice(1, 1);
  std::unordered_set<const Buffer*> seen;
  EXPECT_EQ(a->MemorySize(&seen) + b->MemorySize(&seen), one);
  EXPECT_EQ(a->MemorySize() + b->MemorySize(), 2 * one);
  auto schema = MakeSchema({MakeField("a", Int32()), MakeField("b", Int32())});
  ASSERT_OK_AND_ASSIGN(auto batch, RecordBatch::Make(schema, {a, a}));
  EXPECT_EQ(batch->MemorySize(), one);
}

// Every builder rebuilds random arrays (sliced, with nulls) piece by piece.
TEST(Builders, FactoryBuilderRoundTripsEveryType) {
  std::mt19937_64 rng(9);
  for (const auto& type : testing::AllArrayTypes()) {
    SCOPED_TRACE(type->ToString());
    auto values = testing::RandomInput(type, 50, true, true, rng);
    ASSERT_OK_AND_ASSIGN(auto builder, MakeBuilder(type));
    ASSERT_OK(builder->AppendArraySlice(*values, 0, 20));
    builder->AppendNull();
    ASSERT_OK(builder->AppendArraySlice(*values, 20, 30));
    ASSERT_OK_AND_ASSIGN(auto built, builder->Finish());
    ASSERT_OK(built->ValidateFull());
    ASSERT_EQ(built->length(), 51);
    EXPECT_TRUE(built->IsLogicallyNull(20));
    for (int64_t i = 0; i < 50; ++i) {
      ASSERT_EQ(CompareValues(*built, i < 20 ? i : i + 1, *values, i), 0) << i;
    }
    // The builder starts over after Finish.
    ASSERT_OK_AND_ASSIGN(auto empty, builder->Finish());
    EXPECT_EQ(empty->length(), 0);
    EXPECT_OK(empty->ValidateFull());
    EXPECT_TRUE(builder->AppendArraySlice(*I32({1}), 0, 1).Is(ArrowCode::kInvalid) ||
                type->Equals(*Int32()));
  }
}

TEST(Builders, RefuseInconsistentInput) {
  StringBuilder text(Utf8());
  text.Append("ok");
  text.Append("\xff");
  EXPECT_TRUE(text.Finish().status().Is(ArrowCode::kInvalid));
  StructBuilder st(Struct({MakeField("a", Int32())}), [] {
    std::vector<std::unique_ptr<ArrayBuilder>> m;
    m.push_back(std::make_unique<NumericBuilder<int32_t>>(Int32()));
    return m;
  }());
  st.Append();
  EXPECT_TRUE(st.Finish().status().Is(ArrowCode::kInvalid));
  FixedSizeListBuilder fsl(FixedSizeList(Int32(), 2),
                           std::make_unique<NumericBuilder<int32_t>>(Int32()));
  fsl.Append();
  static_cast<NumericBuilder<int32_t>*>(fsl.value_builder())->Append(1);
  EXPECT_TRUE(fsl.Finish().status().Is(ArrowCode::kInvalid));
  FixedSizeBinaryBuilder fsb(FixedSizeBinary(2));
  EXPECT_TRUE(fsb.Append("abc").Is(ArrowCode::kInvalid));
  // 128 distinct values fit Int8 keys, the 129th does not.
  DictionaryBuilder dict(Dictionary(Int8(), Utf8()), std::make_unique<StringBuilder>(Utf8()));
  for (int i = 0; i < 128; ++i) ASSERT_OK(dict.Append(StrCat(i)));
  ASSERT_OK(dict.Append("5"));
  EXPECT_TRUE(dict.Append("128").Is(ArrowCode::kDictionaryKeyOverflow));
  EXPECT_TRUE(dict.AppendValue(*I32({1}), 0).Is(ArrowCode::kInvalid));
}

TEST(Builders, DictionaryOfNestedValues) {
  // Equal list values share one entry; nulls (of the row or of the value) are null.
  auto type = Dictionary(UInt8(), List(Int32()));
  ListBuilder lb(List(Int32()), std::make_unique<NumericBuilder<int32_t>>(Int32()));
  auto* v = static_cast<NumericBuilder<int32_t>*>(lb.value_builder());
  for (auto row : std::vector<std::vector<int32_t>>{{1, 2}, {}, {1, 2}, {2, 1}}) {
    lb.Append();
    for (auto x : row) v->Append(x);
  }
  lb.AppendNull();
  ASSERT_OK_AND_ASSIGN(auto lists, lb.Finish());
  ASSERT_OK_AND_ASSIGN(auto builder, MakeBuilder(type));
  auto* dict = static_cast<DictionaryBuilder*>(builder.get());
  for (int64_t i = 0; i < lists->length(); ++i) ASSERT_OK(dict->AppendValue(*lists, i));
  EXPECT_TRUE(dict->Append("x").Is(ArrowCode::kInvalid));
  ASSERT_OK_AND_ASSIGN(auto out, dict->Finish());
  ASSERT_OK(out->ValidateFull());
  EXPECT_EQ(out->dictionary()->length(), 3);
  EXPECT_EQ(out->ToString(), "[[1, 2], [], [1, 2], [2, 1], null]");
  ASSERT_OK_AND_ASSIGN(auto cast, Cast(*lists, Dictionary(Int8(), List(Int64()))));
  EXPECT_EQ(cast->ToString(), "[[1, 2], [], [1, 2], [2, 1], null]");
}

TEST(Builders, MapBuilder) {
  auto type = Map(Utf8(), Int32());
  ASSERT_OK_AND_ASSIGN(auto builder, MakeBuilder(type));
  auto* map = static_cast<ListBuilder*>(builder.get());
  auto* entries = static_cast<StructBuilder*>(map->value_builder());
  map->Append();
  entries->Append();
  static_cast<StringBuilder*>(entries->member(0))->Append("b");
  static_cast<NumericBuilder<int32_t>*>(entries->member(1))->Append(2);
  entries->Append();
  static_cast<StringBuilder*>(entries->member(0))->Append("a");
  static_cast<NumericBuilder<int32_t>*>(entries->member(1))->AppendNull();
  map->AppendNull();
  ASSERT_OK_AND_ASSIGN(auto out, builder->Finish());
  ASSERT_OK(out->ValidateFull());
  // Keys stay in the order given (maps are unsorted).
  EXPECT_EQ(out->ToString(), "[[{key: \"b\", value: 2}, {key: \"a\", value: null}], null]");
}

TEST(RecordBatches, ConstructionErrors) {
  auto schema = MakeSchema({MakeField("a", Int32(), false), MakeField("b", Utf8())});
  auto a = I32({1, 2});
  auto b = Strs({"x", std::nullopt});
  EXPECT_OK(RecordBatch::Make(schema, {a, b}));
  EXPECT_TRUE(RecordBatch::Make(schema, {a}).status().Is(ArrowCode::kInvalid));
  EXPECT_TRUE(RecordBatch::Make(schema, {a, Strs({"x"})}).status().Is(ArrowCode::kInvalid));
  EXPECT_TRUE(RecordBatch::Make(schema, {b, a}).status().Is(ArrowCode::kInvalid));
  EXPECT_TRUE(RecordBatch::Make(schema, {a, b}, 3).status().Is(ArrowCode::kInvalid));
  auto nulls = RecordBatch::Make(schema, {I32({1, std::nullopt}), b});
  ASSERT_TRUE(nulls.status().Is(ArrowCode::kInvalid));
  EXPECT_EQ(nulls.status().ToString(),
            "Invalid argument error: Column \"a\" is declared as non-nullable but contains null "
            "values");
  // A non-nullable dictionary column whose key selects a null value is refused too.
  auto keys = Buffer::Allocate(1);
  auto dict = Array::Make(Dictionary(Int8(), Utf8()), 1, {nullptr, keys}, {}, Strs({std::nullopt}));
  ASSERT_OK(dict.status());
  auto dschema = MakeSchema({MakeField("d", Dictionary(Int8(), Utf8()), false)});
  EXPECT_TRUE(RecordBatch::Make(dschema, {*dict}).status().Is(ArrowCode::kInvalid));
}

TEST(RecordBatches, RowsWithoutColumnsAndStructViews) {
  ASSERT_OK_AND_ASSIGN(auto empty, RecordBatch::Make(MakeSchema({}), {}, 5));
  EXPECT_EQ(empty->num_rows(), 5);
  EXPECT_EQ(empty->ToStructArray()->length(), 5);
  auto schema = MakeSchema({MakeField("a", Int32()), MakeField("b", Utf8())}, {{"m", "1"}});
  ASSERT_OK_AND_ASSIGN(auto batch,
                       RecordBatch::Make(schema, {I32({1, 2, 3}), Strs({"x", "y", "z"})}));
  auto view = batch->ToStructArray();
  EXPECT_EQ(view->child(0), batch->column(0));
  ASSERT_OK_AND_ASSIGN(auto back, RecordBatch::FromStructArray(*view->Slice(1, 2), {{"m", "1"}}));
  EXPECT_TRUE(back->Equals(*batch->Slice(1, 2)));
  EXPECT_EQ(batch->GetColumnByName("b")->ToString(), "[\"x\", \"y\", \"z\"]");
  EXPECT_EQ(batch->GetColumnByName("c"), nullptr);
  EXPECT_TRUE(RecordBatch::FromStructArray(*I32({1})).status().Is(ArrowCode::kInvalid));
}

class FailingStream final : public RecordBatchStream {
 public:
  SchemaPtr schema() const override { return MakeSchema({}); }
  std::optional<Result<RecordBatchPtr>> Next() override {
    return Result<RecordBatchPtr>(NotFound("gone"));
  }
};

TEST(Streams, MemoryStreamAndExternalErrors) {
  auto schema = MakeSchema({MakeField("a", Int32())});
  ASSERT_OK_AND_ASSIGN(auto b1, RecordBatch::Make(schema, {I32({1})}));
  MemoryRecordBatchStream stream(schema, {b1, b1});
  EXPECT_EQ(stream.schema(), schema);
  ASSERT_OK_AND_ASSIGN(auto all, CollectStream(stream));
  EXPECT_EQ(all.size(), 2u);
  EXPECT_FALSE(stream.Next().has_value());
  // An error of another layer passes through unchanged.
  FailingStream failing;
  auto r = CollectStream(failing);
  EXPECT_TRUE(r.status().Is(BaseCode::kNotFound));
  EXPECT_TRUE(IsExternal(r.status()));
  EXPECT_EQ(r.status().message(), "gone");
}

TEST(Errors, DisplayPrefixesByKind) {
  EXPECT_EQ(Invalid("x").ToString(), "Invalid argument error: x");
  EXPECT_EQ(SchemaError("x").ToString(), "Schema error: x");
  EXPECT_EQ(ComputeError("x").ToString(), "Compute error: x");
  EXPECT_EQ(CastError("x").ToString(), "Cast error: x");
  EXPECT_EQ(NotImplemented("x").ToString(), "Not yet implemented: x");
  EXPECT_TRUE(DictionaryKeyOverflow("x").Is(ArrowCode::kDictionaryKeyOverflow));
  EXPECT_FALSE(IsExternal(Invalid("x")));
  EXPECT_FALSE(IsExternal(Status::OK()));
  EXPECT_NE(Invalid("x").error().location().line, 0u);
}

}  // namespace
}  // namespace vantri::arrow
