#include "engine/table/schema_codec.h"

#include <functional>

#include "engine/core/error.h"
#include "tests/table/table_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using table_testing::ErrorText;

pb::Field Msg(int32_t id, int32_t parent_id, std::string name, std::string type = "int32") {
  pb::Field f;
  f.id = id;
  f.parent_id = parent_id;
  f.name = std::move(name);
  f.logical_type = std::move(type);
  f.nullable = true;
  return f;
}

// "name(child,child(grandchild))" for the whole tree, in order.
std::string Shape(const std::vector<Field>& fields) {
  std::string out;
  for (const Field& f : fields) {
    if (!out.empty()) out += ",";
    out += f.name;
    if (!f.children.empty()) out += "(" + Shape(f.children) + ")";
  }
  return out;
}

TEST(FieldCodecTest, MessageToFieldAndBack) {
  pb::Field m = Msg(3, 1, "v", "fixed_size_list:float:4");
  m.type = 2;  // ignored
  m.metadata = {{"k", "v"}, {"bad", "\xFF"}, {"ARROW:extension:name", "old"}};
  m.extension_name = "new.ext";
  m.dictionary = pb::Dictionary{10, 20};
  m.unenforced_primary_key = true;
  m.unenforced_primary_key_position = 0;

  Field f = FieldFromProtobuf(m);
  EXPECT_EQ(f.name, "v");
  EXPECT_EQ(f.id, 3);
  EXPECT_EQ(f.parent_id, 1);
  EXPECT_EQ(f.logical_type, "fixed_size_list:float:4");
  EXPECT_EQ(
      f.metadata,
      (FieldMetadata{{"k", "v"}, {"bad", "\xEF\xBF\xBD"}, {"ARROW:extension:name", "new.ext"}}));
  ASSERT_TRUE(f.dictionary.has_value());
  EXPECT_EQ(f.dictionary->offset, 10u);
  EXPECT_EQ(f.dictionary->length, 20u);
  EXPECT_EQ(f.dictionary->values, nullptr);
  EXPECT_EQ(f.unenforced_primary_key_position, 0u);  // flag alone makes it present

  const pb::Field back = FieldToProtobuf(f);
  EXPECT_EQ(back.type, 0);
  EXPECT_EQ(back.extension_name, "new.ext");
  EXPECT_EQ(back.metadata.at("ARROW:extension:name"), "new.ext");
  EXPECT_TRUE(back.unenforced_primary_key);
  EXPECT_EQ(back.dictionary, (pb::Dictionary{10, 20}));

  pb::Field plain = Msg(0, -1, "p");
  plain.unenforced_primary_key_position = 2;  // a position alone also counts
  EXPECT_EQ(FieldFromProtobuf(plain).unenforced_primary_key_position, 2u);
  plain.unenforced_primary_key_position = 0;
  const Field no_key = FieldFromProtobuf(plain);
  EXPECT_FALSE(no_key.unenforced_primary_key_position.has_value());
  EXPECT_FALSE(no_key.dictionary.has_value());
  EXPECT_EQ(FieldToProtobuf(no_key), plain);
}

TEST(FieldCodecTest, EncodingCodes) {
  const struct {
    int32_t code;
    std::optional<Encoding> encoding;
    int32_t written;
  } cases[] = {{0, std::nullopt, 0},         {1, Encoding::kPlain, 1},
               {2, Encoding::kVarBinary, 2}, {3, Encoding::kDictionary, 3},
               {4, Encoding::kRle, 4},       {5, std::nullopt, 0},
               {-1, std::nullopt, 0}};
  for (const auto& c : cases) {
    pb::Field m = Msg(0, -1, "e");
    m.encoding = c.code;
    const Field f = FieldFromProtobuf(m);
    EXPECT_EQ(f.encoding, c.encoding) << c.code;
    EXPECT_EQ(FieldToProtobuf(f).encoding, c.written) << c.code;
  }
}

TEST(SchemaCodecTest, RebuildsTreeAndWritesPreOrder) {
  // Pre-order: a, s(x, t(y), z), b.
  const std::vector<pb::Field> messages = {
      Msg(0, -1, "a"), Msg(1, -1, "s", "struct"),
      Msg(2, 1, "x"),  Msg(3, 1, "t", "struct"),
      Msg(4, 3, "y"),  Msg(5, 1, "z"),
      Msg(6, -1, "b"),
  };
  ASSERT_OK_AND_ASSIGN(Schema schema,
                       SchemaFromProtobufFields(messages, {{"m", "1"}, {"raw", "\xC3"}}));
  EXPECT_EQ(Shape(schema.fields), "a,s(x,t(y),z),b");
  EXPECT_EQ(schema.metadata, (FieldMetadata{{"m", "1"}, {"raw", "\xEF\xBF\xBD"}}));
  EXPECT_EQ(FieldsToProtobuf(schema.fields), messages);

  // Children may also follow their parent after other top-level fields.
  const std::vector<pb::Field> late = {Msg(0, -1, "s", "struct"), Msg(1, -1, "b"), Msg(2, 0, "x")};
  ASSERT_OK_AND_ASSIGN(schema, SchemaFromProtobufFields(late, {}));
  EXPECT_EQ(Shape(schema.fields), "s(x),b");

  // A repeated id: the first field in pre-order takes the children.
  const std::vector<pb::Field> repeated = {Msg(0, -1, "p", "struct"), Msg(0, -1, "q", "struct"),
                                           Msg(1, 0, "c")};
  ASSERT_OK_AND_ASSIGN(schema, SchemaFromProtobufFields(repeated, {}));
  EXPECT_EQ(Shape(schema.fields), "p(c),q");

  ASSERT_OK_AND_ASSIGN(schema, SchemaFromProtobufFields({}, {}));
  EXPECT_TRUE(schema.fields.empty());
}

TEST(SchemaCodecTest, ParentMustComeFirst) {
  const std::vector<std::vector<pb::Field>> cases = {
      {Msg(1, 0, "child"), Msg(0, -1, "parent", "struct")},  // parent after child
      {Msg(0, -1, "a"), Msg(1, 9, "orphan")},                // no such parent
      {Msg(0, 0, "self")},                                   // its own parent
      {Msg(0, -2, "neg")},
  };
  for (const auto& messages : cases) {
    Result<Schema> schema = SchemaFromProtobufFields(messages, {});
    ASSERT_FALSE(schema.ok()) << messages.back().name;
    EXPECT_TRUE(schema.status().Is(ErrorKind::kInvalidInput));
  }
  // Hostile nesting is refused before any recursive walk can run out of stack.
  std::vector<pb::Field> chain = {Msg(0, -1, "n0", "struct")};
  for (int32_t id = 1; id < 64; ++id) chain.push_back(Msg(id, id - 1, "n", "struct"));
  EXPECT_OK(SchemaFromProtobufFields(chain, {}).status());
  chain.push_back(Msg(64, 63, "deep"));
  EXPECT_EQ(ErrorText(SchemaFromProtobufFields(chain, {}).status()),
            "Field 'deep' (id 64) is nested more than 64 levels deep");
  EXPECT_EQ(ErrorText(SchemaFromProtobufFields({Msg(1, 0, "c")}, {}).status()),
            "Field 'c' (id 1) names parent 0, which is not among the fields before it");
}

}  // namespace
}  // namespace vantri::quarn
