#include "engine/core/schema.h"

#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/core/system_fields.h"
#include "lib/base/strings.h"
#include "tests/core/schema_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

namespace a = vantri::arrow;

using testing_schema::F;
using testing_schema::Message;
using testing_schema::Shape;

// s: struct{x: int32, y: utf8}, z: int64
Schema SampleSchema() {
  return Schema::TryFromArrow(
             *a::MakeSchema(
                 {F("s", a::Struct({F("x", a::Int32()), F("y", a::Utf8())})), F("z", a::Int64())},
                 {{"k", "v"}}))
      .value();
}

TEST(FieldTest, ArrowConversionCases) {
  struct Case {
    a::FieldPtr arrow;
    std::string logical_type;
    std::optional<Encoding> encoding;
  };
  const std::vector<Case> cases = {
      {F("j", a::Utf8(), true, {{"ARROW:extension:name", "arrow.json"}}), "json",
       Encoding::kVarBinary},
      {F("j", a::LargeBinary(), true, {{"ARROW:extension:name", "arrow.json"}}), "large_binary",
       Encoding::kVarBinary},
      {F("j", a::Utf8(), true, {{"ARROW:extension:name", "quarn.json"}}), "string",
       Encoding::kVarBinary},
      {F("b", a::Struct({F("p", a::UInt64())}), true, {{"ARROW:extension:name", "quarn.blob.v2"}}),
       "struct", std::nullopt},
      {F("v", a::FixedSizeList(a::Float32(), 4)), "fixed_size_list:float:4", Encoding::kPlain},
      {F("d", a::Dictionary(a::Int8(), a::Utf8())), "dict:string:int8:false",
       Encoding::kDictionary},
      {F("n", a::Null()), "null", std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(Field field, Field::TryFromArrow(*c.arrow));
    EXPECT_EQ(field.logical_type.text(), c.logical_type);
    EXPECT_EQ(field.encoding, c.encoding) << c.logical_type;
    EXPECT_EQ(field.id, -1);
    EXPECT_EQ(field.parent_id, -1);
  }
}

TEST(FieldTest, JsonFieldWritesQuarnJsonLargeBinary) {
  ASSERT_OK_AND_ASSIGN(
      Field field,
      Field::TryFromArrow(*F("j", a::Utf8(), true, {{"ARROW:extension:name", "arrow.json"}})));
  ASSERT_OK_AND_ASSIGN(a::FieldPtr back, field.ToArrow());
  EXPECT_TRUE(back->type()->Equals(*a::LargeBinary()));
  EXPECT_EQ(back->metadata().at("ARROW:extension:name"), "quarn.json");
}

TEST(FieldTest, NestedRoundTrips) {
  const std::vector<a::FieldPtr> cases = {
      F("l", a::List(F("item", a::Int32(), false))),
      F("ll", a::LargeList(a::Struct({F("a", a::Utf8())}))),
      F("m", a::Map(a::Utf8(), a::Int32())),
      F("fs", a::FixedSizeList(F("pt", a::Struct({F("x", a::Float32())}), false), 4)),
      F("s", a::Struct({F("a", a::Int32(), false, {{"k", "v"}}), F("b", a::Utf8())}), false),
  };
  for (const a::FieldPtr& arrow_field : cases) {
    ASSERT_OK_AND_ASSIGN(Field field, Field::TryFromArrow(*arrow_field));
    ASSERT_OK_AND_ASSIGN(a::FieldPtr back, field.ToArrow());
    EXPECT_TRUE(back->Equals(*arrow_field))
        << back->ToString() << " vs " << arrow_field->ToString();
  }
}

TEST(FieldTest, MapRefusals) {
  const a::FieldPtr nullable_key_entries =
      F("entries", a::Struct({F("key", a::Utf8(), true), F("value", a::Int32())}), false);
  EXPECT_EQ(Message(Field::TryFromArrow(*F("m", a::Map(nullable_key_entries))).status()),
            "Map key field 'key' must be non-nullable in a map");
  EXPECT_EQ(Message(Field::TryFromArrow(*F("m", a::Map(a::Utf8(), a::Int32(), true))).status()),
            "Unsupported map field with keys_sorted=true");
}

TEST(FieldTest, MetadataPredicatesAndPrimaryKey) {
  struct Case {
    a::Metadata meta;
    bool blob;
    bool packed;
    std::optional<uint32_t> pk;
  };
  const std::vector<Case> cases = {
      {{{"quarn-encoding:blob", "false"}}, true, false, std::nullopt},
      {{{"packed", "TRUE"}}, false, true, std::nullopt},
      {{{"packed", "false"}, {"quarn-encoding:packed", "True"}}, false, true, std::nullopt},
      {{{"quarn-schema:unenforced-primary-key:position", "+3"}}, false, false, 3U},
      {{{"quarn-schema:unenforced-primary-key:position", "-1"},
        {"quarn-schema:unenforced-primary-key", "TRUE"}},
       false,
       false,
       0U},
      {{{"quarn-schema:unenforced-primary-key:position", "abc"}}, false, false, std::nullopt},
      {{{"quarn-schema:unenforced-primary-key", "on"}}, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(Field field, Field::TryFromArrow(*F("f", a::Binary(), true, c.meta)));
    EXPECT_EQ(field.IsBlob(), c.blob);
    EXPECT_EQ(field.IsPackedStruct(), c.packed);
    EXPECT_EQ(field.unenforced_primary_key_position, c.pk);
  }
}

TEST(FieldTest, IdsDisplayAndBlobDescription) {
  ASSERT_OK_AND_ASSIGN(
      Field s, Field::TryFromArrow(*F("s", a::Struct({F("a", a::Int32()), F("b", a::Int64())}))));
  EXPECT_EQ(s.MaxId(), -1);
  int32_t next = 5;
  s.AssignIds(-1, &next);
  EXPECT_EQ(Shape({s}), "s(5)[a(6),b(7)]");
  EXPECT_EQ(s.children[1].parent_id, 5);
  EXPECT_EQ(s.ToString(),
            "Field(id=5, name=s, type=struct, children=[Field(id=6, name=a, type=int32), "
            "Field(id=7, name=b, type=int64), ])");

  ASSERT_OK_AND_ASSIGN(Field blob,
                       Field::TryFromArrow(*F("b", a::LargeBinary(), false,
                                              {{"ARROW:extension:name", "quarn.blob.v2"}})));
  blob.id = 9;
  blob.ConvertToBlobDescription();
  EXPECT_EQ(blob.name, "b");
  EXPECT_EQ(blob.id, 9);
  EXPECT_FALSE(blob.nullable);
  EXPECT_EQ(Shape(blob.children), "kind(-1),position(-1),size(-1),blob_id(-1),blob_uri(-1)");
  EXPECT_TRUE(blob.IsPackedStruct());

  ASSERT_OK_AND_ASSIGN(Field plain, Field::NewArrow("p", a::Int32(), true));
  Field before = plain;
  plain.ConvertToBlobDescription();
  EXPECT_EQ(plain.ToString(), before.ToString());
}

TEST(FieldTest, MalformedFieldReportsSchemaError) {
  Field list;
  list.name = "l";
  list.logical_type = LogicalType("list");  // missing its item
  EXPECT_TRUE(list.DataType().status().Is(ErrorKind::kSchema));
  Field fsl;
  fsl.name = "f";
  fsl.logical_type = LogicalType("fixed_size_list:struct:");
  fsl.children.push_back(Field::NewArrow("item", a::Struct({F("x", a::Int32())}), true).value());
  EXPECT_EQ(Message(fsl.DataType().status()),
            "fixed_size_list:struct logical type has invalid size");
  Field bad_unit;
  bad_unit.logical_type = LogicalType("timestamp:sec:-");
  EXPECT_TRUE(bad_unit.ToArrow().status().Is(ErrorKind::kSchema));
}

TEST(SchemaTest, DepthFirstIdsAndAssignment) {
  Schema schema = SampleSchema();
  EXPECT_EQ(Shape(schema.fields), "s(0)[x(1),y(2)],z(3)");
  EXPECT_EQ(schema.FieldIds(), (std::vector<int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(schema.fields[0].children[1].parent_id, 0);
  EXPECT_EQ(schema.fields[1].parent_id, -1);

  Schema more = schema;
  more.fields[1].id = 4;
  more.fields.push_back(Field::NewArrow("n", a::Int32(), true).value());
  more.fields.push_back(Field::NewArrow("m", a::Int32(), true).value());
  Schema floored = more;
  floored.AssignMissingFieldIds(10);
  EXPECT_EQ(Shape(floored.fields), "s(0)[x(1),y(2)],z(4),n(11),m(12)");
  more.AssignMissingFieldIds(2);
  EXPECT_EQ(Shape(more.fields), "s(0)[x(1),y(2)],z(4),n(5),m(6)");
}

TEST(SchemaTest, ValidationFailures) {
  EXPECT_EQ(Message(Schema::TryFromArrow(*a::MakeSchema({F("a.b", a::Int32())})).status()),
            "Top level field a.b cannot contain `.`. Maybe you meant to create a struct field?");
  EXPECT_OK(
      Schema::TryFromArrow(*a::MakeSchema({F("s", a::Struct({F("a.b", a::Int32())}))})).status());
  EXPECT_EQ(
      Message(
          Schema::TryFromArrow(*a::MakeSchema({F("a", a::Int32()), F("a", a::Int8())})).status())
          .rfind("Duplicate field name \"a\" in schema:\n Schema {", 0),
      0U);
  EXPECT_OK(Schema::TryFromArrow(*a::MakeSchema({F("s", a::Struct({F("x", a::Int32())})),
                                                 F("t", a::Struct({F("x", a::Int32())}))}))
                .status());
  Schema schema = SampleSchema();
  schema.fields[0].children[0].id = -1;
  EXPECT_EQ(Message(schema.Validate()), "Field x has a negative id -1");
  schema.fields[0].children[0].id = 3;
  EXPECT_EQ(Message(schema.Validate()).rfind("Duplicate field id 3 in schema Schema {", 0), 0U);
}

TEST(SchemaTest, PrimaryKeyRules) {
  const a::Metadata pk = {{"quarn-schema:unenforced-primary-key", "true"}};
  struct Case {
    a::FieldPtr field;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {F("id", a::Int64(), false, pk), "ok"},
      {F("s", a::Struct({F("x", a::Int32(), false)}), false, pk),
       "Primary key column must be a leaf: Field(id=0, name=s"},
      {F("s", a::Struct({F("x", a::Int32(), false, pk)}), true),
       "Primary key column and all its ancestors must not be nullable: Field(id=0, name=s"},
      {F("l", a::List(F("item", a::Int32(), false, pk)), false),
       "Primary key column must not be in a list type: Field(id=0, name=l"},
  };
  for (const Case& c : cases) {
    std::string got = Message(Schema::TryFromArrow(*a::MakeSchema({c.field})).status());
    EXPECT_EQ(got.substr(0, c.expected_prefix.size()), c.expected_prefix);
  }
  // Order: explicit positions ascending, then position 0 by id.
  auto at = [](std::string position) {
    return a::Metadata{{"quarn-schema:unenforced-primary-key:position", std::move(position)}};
  };
  ASSERT_OK_AND_ASSIGN(Schema keyed,
                       Schema::TryFromArrow(*a::MakeSchema({F("B", a::Int32(), false, at("0")),
                                                            F("A", a::Int32(), false, at("2")),
                                                            F("C", a::Int32(), false, at("1"))})));
  std::vector<std::string> names;
  for (const Field* field : keyed.UnenforcedPrimaryKey()) names.push_back(field->name);
  EXPECT_EQ(names, (std::vector<std::string>{"C", "A", "B"}));
}

TEST(SchemaTest, LookupsAndExtend) {
  Schema schema = SampleSchema();
  ASSERT_NE(schema.ResolveFieldPath("s.y"), nullptr);
  EXPECT_EQ(schema.ResolveFieldPath("s.y")->id, 2);
  EXPECT_EQ(schema.ResolveFieldPath("s..y"), nullptr);
  EXPECT_EQ(schema.ResolveFieldPath("s.q"), nullptr);
  ASSERT_NE(schema.FieldCaseInsensitive("S.Y"), nullptr);
  EXPECT_EQ(schema.FieldCaseInsensitive("S.Y")->id, 2);
  ASSERT_OK_AND_ASSIGN(std::string path, schema.FieldPath(1));
  EXPECT_EQ(path, "s.x");
  EXPECT_EQ(Message(schema.FieldPath(42).status()), "Could not find field ancestry for id 42");
  EXPECT_TRUE(schema.AllFieldsNullable());

  EXPECT_OK(schema.Extend({SystemFieldRowId()}));
  EXPECT_EQ(Shape(schema.fields), "s(0)[x(1),y(2)],z(3),_rowid(-1)");
  Status dup = schema.Extend({F("z", a::Int8())});
  EXPECT_TRUE(dup.Is(ErrorKind::kInternal));
  EXPECT_NE(Message(dup).find("would lead to duplicate field names"), std::string::npos);
}

TEST(SchemaTest, ProjectByReferences) {
  Schema schema = SampleSchema();
  struct Case {
    std::vector<std::string> columns;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"s.x", "s.y"}, "s(0)[x(1),y(2)]"},
      {{"s.y", "s"}, "s(0)[y(2),x(1)]"},
      {{"z", "s.x"}, "z(3),s(0)[x(1)]"},
      {{"_rowid", "_rowaddr", "z"}, "z(3)"},
      {{"_rowoffset"}, "Column _rowoffset does not exist"},
      {{"s.q"}, "s(0)"},
      {{"a..b"}, "Invalid field path 'a..b': empty field name"},
  };
  for (const Case& c : cases) {
    Result<Schema> projected = schema.Project(c.columns);
    std::string got = projected.ok() ? Shape(projected->fields) : Message(projected.status());
    EXPECT_EQ(got, c.expected) << StrJoin(c.columns, ",");
    if (projected.ok()) {
      EXPECT_EQ(projected->metadata, schema.metadata);
    }
  }
}

TEST(SchemaTest, TopLevelNameWithBacktickIsFound) {
  ASSERT_OK_AND_ASSIGN(
      Schema schema,
      Schema::TryFromArrow(*a::MakeSchema({F("x`y", a::Int32()), F("z", a::Int32())})));
  ASSERT_OK_AND_ASSIGN(Schema projected, schema.Project({FormatFieldPath({"x`y"})}));
  EXPECT_EQ(Shape(projected.fields), "x`y(0)");
  ASSERT_OK_AND_ASSIGN(Schema by_schema,
                       schema.ProjectByArrowSchema(*a::MakeSchema({F("x`y", a::Int32())})));
  EXPECT_EQ(Shape(by_schema.fields), "x`y(0)");
}

TEST(SchemaTest, ProjectByIds) {
  Schema schema = SampleSchema();
  EXPECT_EQ(Shape(schema.ProjectByIds({0}, false).fields), "s(0)[x(1),y(2)]");
  EXPECT_EQ(Shape(schema.ProjectByIds({0, 1}, false).fields), "s(0)[x(1)]");
  EXPECT_EQ(Shape(schema.ProjectByIds({0, 1}, true).fields), "s(0)[x(1),y(2)]");
  EXPECT_EQ(Shape(schema.ProjectByIds({2, 3}, false).fields), "s(0)[y(2)],z(3)");
  EXPECT_EQ(Shape(schema.ProjectByIds({9}, false).fields), "");
}

TEST(SchemaTest, ProjectBySchema) {
  Schema schema = SampleSchema();
  struct Case {
    std::vector<a::FieldPtr> projection;
    bool ignore_missing;
    bool error_on_mismatch;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{F("z", a::Int64()), F("s", a::Struct({F("y", a::Utf8())}))},
       false,
       true,
       "z(3),s(0)[y(2)]"},
      {{F("q", a::Int64())}, false, true, "Field q not found"},
      {{F("q", a::Int64()), F("z", a::Int64())}, true, true, "z(3)"},
      {{F("_rowid", a::UInt64())}, false, true, "Field _rowid not found"},
      {{F("z", a::Int32())},
       false,
       false,
       "Attempt to project field by different types: Int64 and Int32"},
      {{F("z", a::Utf8())}, false, false, "z(3)"},
      {{F("s", a::Struct({F("w", a::Int32())}))},
       false,
       true,
       "Attempt to project non-existed field: w on Field(id=0, name=s, type=struct, "
       "children=[Field(id=1, name=x, type=int32), Field(id=2, name=y, type=string), ])"},
  };
  for (const Case& c : cases) {
    Result<Schema> projected = schema.ProjectByArrowSchema(*a::MakeSchema(c.projection),
                                                           c.ignore_missing, c.error_on_mismatch);
    EXPECT_EQ(projected.ok() ? Shape(projected->fields) : Message(projected.status()), c.expected);
  }
  EXPECT_TRUE(schema.ProjectByArrowSchema(*a::MakeSchema({F("z", a::Utf8())}), false, true)
                  .status()
                  .Is(ErrorKind::kSchema));
  Schema dotted;
  dotted.fields.push_back(Field::NewArrow("s.x", a::Int32(), true).value());
  EXPECT_EQ(Message(schema.ProjectBySchema(dotted).status()),
            "Field 's.x' contains dots. project_by_schema only accepts top-level fields. Use "
            "project() method for nested field paths.");
}

TEST(SchemaTest, MergeAppendsNewFieldsWithoutIds) {
  Schema schema = SampleSchema();
  a::SchemaPtr other = a::MakeSchema(
      {F("s", a::Struct({F("x", a::Int32()), F("w", a::Float64())})), F("c", a::Utf8())},
      {{"k", "other"}, {"k2", "v2"}});
  ASSERT_OK_AND_ASSIGN(Schema merged, schema.Merge(*other));
  EXPECT_EQ(Shape(merged.fields), "s(0)[x(1),y(2),w(-1)],z(3),c(-1)");
  EXPECT_EQ(merged.metadata, (FieldMetadata{{"k", "other"}, {"k2", "v2"}}));
  merged.AssignMissingFieldIds();
  EXPECT_EQ(Shape(merged.fields), "s(0)[x(1),y(2),w(4)],z(3),c(5)");
  EXPECT_OK(merged.Validate());

  Status bad = schema.Merge(*a::MakeSchema({F("z", a::Utf8())})).status();
  EXPECT_NE(Message(bad).find("Attempt to merge incompatible fields"), std::string::npos);
}

TEST(FieldOpsTest, IntersectionMergeWithReferenceExclude) {
  auto make = [](a::FieldVector members) {
    return Field::TryFromArrow(*F("s", a::Struct(std::move(members)))).value();
  };
  Field mine = make({F("a", a::Int32()), F("b", a::Utf8())});
  Field theirs = make({F("b", a::LargeUtf8()), F("a", a::Int32())});
  for (bool ignore : {false, true}) {
    ASSERT_OK_AND_ASSIGN(Field common, mine.Intersection(theirs, ignore));
    EXPECT_EQ(Shape({common}), "s(-1)[a(-1)]");
  }
  Field x32 = Field::NewArrow("x", a::Int32(), true).value();
  Field x64 = Field::NewArrow("x", a::Int64(), true).value();
  x64.id = 8;
  EXPECT_EQ(Message(x32.Intersection(x64, false).status()),
            "Attempt to intersect different fields: (x, Int32) and (x, Int64)");
  ASSERT_OK_AND_ASSIGN(Field taken, x32.Intersection(x64, true));
  EXPECT_EQ(taken.id, 8);  // other's copy when this field has no id

  Field left = make({F("a", a::Int32()), F("c", a::Struct({F("p", a::Int32())}))});
  Field right = make({F("b", a::Int32()), F("c", a::Struct({F("q", a::Int32())}))});
  Field reference =
      make({F("a", a::Int32()), F("b", a::Int32()),
            F("c", a::Struct({F("p", a::Int32()), F("q", a::Int32())})), F("d", a::Int32())});
  EXPECT_EQ(Shape({left.MergeWithReference(right, reference)}),
            "s(-1)[a(-1),b(-1),c(-1)[p(-1),q(-1)]]");

  EXPECT_FALSE(x32.Exclude(x32).has_value());
  std::optional<Field> rest = mine.Exclude(make({F("a", a::Int32())}));
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(Shape({*rest}), "s(-1)[b(-1)]");
  EXPECT_FALSE(mine.Exclude(mine).has_value());

  Field fsl3 = Field::NewArrow("f", a::FixedSizeList(a::Int32(), 3), true).value();
  Field fsl4 = Field::NewArrow("f", a::FixedSizeList(a::Int32(), 4), true).value();
  EXPECT_FALSE(fsl3.Merge(fsl4).ok());
}

}  // namespace
}  // namespace vantri::quarn

namespace vantri::quarn {
namespace {

TEST(SystemFieldsTest, ConstantsAreSharedAndShaped) {
  for (const arrow::FieldPtr& field :
       {SystemFieldRowId(), SystemFieldRowAddr(), SystemFieldRowOffset(),
        SystemFieldRowCreatedAtVersion(), SystemFieldRowLastUpdatedAtVersion()}) {
    EXPECT_TRUE(field->type()->Equals(*arrow::UInt64()));
    EXPECT_TRUE(field->nullable());
    EXPECT_TRUE(field->metadata().empty());
  }
  EXPECT_EQ(SystemFieldRowId().get(), SystemFieldRowId().get());
  EXPECT_TRUE(BlobV1DescriptionField()->nullable());
  EXPECT_EQ(BlobV1DescriptionField()->metadata().size(), 1U);
  EXPECT_FALSE(BlobV2DescriptionField()->nullable());
  EXPECT_EQ(BlobV2DescriptionField()->metadata().at("quarn-encoding:packed"), "true");
  std::vector<std::string> names;
  for (const arrow::FieldPtr& child : BlobV2DescriptionType()->fields()) {
    EXPECT_FALSE(child->nullable());
    names.push_back(child->name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"kind", "position", "size", "blob_id", "blob_uri"}));
}

}  // namespace
}  // namespace vantri::quarn
