#include "engine/core/projection.h"

#include <string>
#include <vector>

#include "engine/core/column_indices.h"
#include "engine/core/error.h"
#include "engine/core/schema_compare.h"
#include "lib/base/strings.h"
#include "tests/core/schema_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

namespace a = vantri::arrow;

using testing_schema::F;
using testing_schema::Message;
using testing_schema::Shape;

// s{x{p, q}, y}, m: map<utf8, int32>, b: blob (v1 marker), c: blob
std::shared_ptr<const ProjectionBase> SampleBase() {
  const a::Metadata blob = {{"quarn-encoding:blob", "true"}};
  a::SchemaPtr arrow_schema = a::MakeSchema({
      F("s", a::Struct(
                 {F("x", a::Struct({F("p", a::Int32()), F("q", a::Int32())})), F("y", a::Utf8())})),
      F("m", a::Map(a::Utf8(), a::Int32())),
      F("b", a::LargeBinary(), true, blob),
      F("c", a::LargeBinary(), true, blob),
  });
  return std::make_shared<SchemaProjectionBase>(Schema::TryFromArrow(*arrow_schema).value());
}

std::vector<std::string> SortedIds(const Projection& projection) {
  std::vector<int32_t> ids(projection.field_ids.begin(), projection.field_ids.end());
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> out;
  for (int32_t id : ids) out.push_back(StrCat(id));
  return out;
}

TEST(ProjectionTest, IncludeColumnSelectsChainAndDescendants) {
  auto base = SampleBase();
  EXPECT_EQ(Shape(base->schema().fields),
            "s(0)[x(1)[p(2),q(3)],y(4)],m(5)[entries(6)[key(7),value(8)]],b(9),c(10)");
  ASSERT_OK_AND_ASSIGN(Projection p, Projection::Empty(base).IncludeColumn("s.x"));
  EXPECT_EQ(StrJoin(SortedIds(p), ","), "0,1,2,3");
  // The map is always part of the bare schema.
  EXPECT_EQ(Shape(p.ToBareSchema().fields),
            "s(0)[x(1)[p(2),q(3)]],m(5)[entries(6)[key(7),value(8)]]");

  ASSERT_OK_AND_ASSIGN(Projection r, Projection::Empty(base).IncludeColumn("_rowaddr"));
  EXPECT_TRUE(r.with_row_addr);
  EXPECT_TRUE(r.field_ids.empty());

  Status missing = Projection::Empty(base).IncludeColumn("s.nope").status();
  EXPECT_TRUE(missing.Is(ErrorKind::kInvalidInput));
  EXPECT_EQ(AsQuarnError(missing)->source().ToString(), "Column s.nope does not exist");
  Status bad = Projection::Empty(base).IncludeColumn("a..b").status();
  EXPECT_TRUE(bad.Is(ErrorKind::kInvalidInput));

  EXPECT_FALSE(Projection::Empty(base).IncludeColumns({"y", "missing"}, false).ok());
  ASSERT_OK_AND_ASSIGN(Projection some,
                       Projection::Empty(base).IncludeColumns({"b", "missing", "c"}, true));
  EXPECT_EQ(StrJoin(SortedIds(some), ","), "9,10");
}

TEST(ProjectionTest, SystemColumnsInFixedOrder) {
  auto base = SampleBase();
  ASSERT_OK_AND_ASSIGN(Projection p, Projection::Empty(base).IncludeColumns(
                                         {"_row_created_at_version", "_rowaddr",
                                          "_row_last_updated_at_version", "_rowid", "s.y"}));
  ASSERT_OK_AND_ASSIGN(Schema schema, p.ToSchema());
  EXPECT_EQ(Shape(schema.fields),
            "s(0)[y(4)],m(5)[entries(6)[key(7),value(8)]],_rowid(-1),_rowaddr(-1),"
            "_row_last_updated_at_version(-1),_row_created_at_version(-1)");
}

TEST(ProjectionTest, FullConvertsBlobsAndBlobHandling) {
  auto base = SampleBase();
  Projection full = Projection::Full(base);
  EXPECT_FALSE(full.with_row_id);
  ASSERT_OK_AND_ASSIGN(Schema schema, full.ToSchema());
  EXPECT_EQ(schema.fields[2].logical_type.text(), "struct");  // blob as its description
  EXPECT_EQ(Shape({schema.fields[2]}), "b(9)[position(-1),size(-1)]");

  full.blob_handling = {BlobHandlingKind::kSomeBlobsBinary, {9}};
  schema = full.ToBareSchema();
  EXPECT_EQ(schema.fields[2].logical_type.text(), "large_binary");
  EXPECT_EQ(schema.fields[3].logical_type.text(), "struct");
  full.blob_version = BlobVersion::kV2;
  full.blob_handling = {BlobHandlingKind::kAllDescriptions, {}};
  EXPECT_EQ(full.ToBareSchema().fields[3].children.size(), 5U);
}

TEST(ProjectionTest, ArrowSchemaUnionAndSubtract) {
  auto base = SampleBase();
  a::SchemaPtr with_rowid = a::MakeSchema({F("_rowid", a::UInt64()), F("zzz", a::Int32())});
  ASSERT_OK_AND_ASSIGN(Projection p, Projection::Full(base).IncludeColumn("_rowid"));
  ASSERT_OK_AND_ASSIGN(p, std::move(p).SubtractArrowSchema(*with_rowid, true));
  EXPECT_FALSE(p.with_row_id);
  EXPECT_EQ(p.field_ids.size(), 11U);

  EXPECT_EQ(Message(Projection::Empty(base)
                        .UnionArrowSchema(*a::MakeSchema({F("_rowid", a::UInt64())}), false)
                        .status()),
            "Field _rowid not found");
  ASSERT_OK_AND_ASSIGN(
      Projection u,
      Projection::Empty(base).UnionArrowSchema(
          *a::MakeSchema({F("_rowid", a::UInt64()), F("b", a::LargeBinary())}), true));
  EXPECT_TRUE(u.with_row_id);
  EXPECT_EQ(StrJoin(SortedIds(u), ","), "9");
}

TEST(ProjectionTest, DataFieldNamedLikeVersionColumnIsAnErrorNotACrash) {
  auto base = std::make_shared<SchemaProjectionBase>(
      Schema::TryFromArrow(*a::MakeSchema({F("_row_created_at_version", a::UInt64())})).value());
  Projection p = Projection::Full(base);
  p.with_row_created_at_version = true;
  EXPECT_TRUE(p.ToSchema().status().Is(ErrorKind::kInternal));
}

TEST(ColumnIndicesTest, NumberingsByLayout) {
  Schema schema = Schema::TryFromArrow(
                      *a::MakeSchema({F("s", a::Struct({F("x", a::Int32()), F("y", a::Int32())})),
                                      F("l", a::List(a::Int32())), F("z", a::Int32())}))
                      .value();
  EXPECT_EQ(ColumnIndicesForFileLayout(schema, FileColumnLayout::kEveryField).column_indices,
            (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(ColumnIndicesForFileLayout(schema, FileColumnLayout::kLeafFields).column_indices,
            (std::vector<uint32_t>{0, 1, 2, 3}));
  ASSERT_OK_AND_ASSIGN(
      ReaderProjection projected,
      ReaderProjectionFromColumnNames(FileColumnLayout::kLeafFields, schema, {"z", "s.y"}));
  EXPECT_EQ(projected.column_indices, (std::vector<uint32_t>{3, 1}));
  ASSERT_OK_AND_ASSIGN(
      ReaderProjection rowid_only,
      ReaderProjectionFromColumnNames(FileColumnLayout::kEveryField, schema, {"_rowid"}));
  EXPECT_TRUE(rowid_only.column_indices.empty());
  EXPECT_EQ(
      Message(
          ReaderProjectionFromColumnNames(FileColumnLayout::kEveryField, schema, {"q"}).status()),
      "Column q does not exist");

  Schema packed = Schema::TryFromArrow(
                      *a::MakeSchema({F("p", a::Struct({F("a", a::Int32()), F("b", a::Int32())}),
                                        true, {{"packed", "true"}}),
                                      F("z", a::Int32())}))
                      .value();
  for (FileColumnLayout layout : {FileColumnLayout::kEveryField, FileColumnLayout::kLeafFields}) {
    EXPECT_EQ(ColumnIndicesForFileLayout(packed, layout).column_indices,
              (std::vector<uint32_t>{0, 1}));
  }
}

TEST(SchemaCompareTest, OptionsAndExplanations) {
  auto make = [](a::FieldVector fields) {
    return Schema::TryFromArrow(*a::MakeSchema(std::move(fields))).value();
  };
  Schema nullable = make({F("a", a::Int32(), true), F("b", a::Utf8())});
  Schema strict = make({F("a", a::Int32(), false), F("b", a::Utf8())});
  SchemaMatchOptions options;
  EXPECT_FALSE(CompareSchemaWithOptions(strict, nullable, options));
  options.nullability = NullabilityRule::kSkip;
  EXPECT_TRUE(CompareSchemaWithOptions(strict, nullable, options));
  options.nullability = NullabilityRule::kStricterAllowed;
  EXPECT_TRUE(CompareSchemaWithOptions(strict, nullable, options));
  EXPECT_FALSE(CompareSchemaWithOptions(nullable, strict, options));
  EXPECT_OK(CheckCompatible(nullable, nullable, {}));

  Schema swapped = make({F("b", a::Utf8()), F("a", a::Int32(), true)});
  SchemaMatchOptions relaxed;
  relaxed.allow_missing_nullable = true;
  EXPECT_FALSE(CompareSchemaWithOptions(swapped, nullable, relaxed));
  EXPECT_EQ(ExplainSchemaDifference(swapped, nullable, relaxed).value_or(""),
            "fields in different order, expected: [a, b], actual: [b, a]");
  relaxed.any_field_order = true;
  EXPECT_TRUE(CompareSchemaWithOptions(swapped, nullable, relaxed));

  Schema only_a = make({F("a", a::Int32(), true)});
  relaxed = {};
  relaxed.allow_missing_nullable = true;
  EXPECT_TRUE(CompareSchemaWithOptions(only_a, nullable, relaxed));
  Schema extra = make({F("a", a::Int32(), true), F("b", a::Utf8()), F("c", a::Int8())});
  relaxed.allow_subset = true;
  EXPECT_FALSE(CompareSchemaWithOptions(extra, nullable, relaxed));
  EXPECT_EQ(ExplainSchemaDifference(extra, nullable, relaxed).value_or(""),
            "fields did not match, missing=[], unexpected=[c]");

  Schema s1 = make({F("s", a::Struct({F("x", a::Int32())}))});
  Schema s2 = make({F("s", a::Struct({F("x", a::Int64())}))});
  Status mismatch = CheckCompatible(s1, s2, {});
  ASSERT_TRUE(mismatch.Is(ErrorKind::kSchemaMismatch));
  EXPECT_EQ(AsQuarnError(mismatch)->text(),
            "`s` had mismatched children: `s.x` should have type int64 but type was int32");
}

}  // namespace
}  // namespace vantri::quarn
