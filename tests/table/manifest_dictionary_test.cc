// The dictionary region of legacy manifests, the read events of the manifest
// reader, and the default session of the object-store layer.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/io/default_session.h"
#include "engine/table/manifest_io.h"
#include "lib/arrow/array.h"
#include "lib/base/log.h"
#include "tests/arrow/arrow_test_util.h"
#include "tests/table/table_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using table_testing::ErrorText;

uint64_t StoredLe(std::string_view bytes, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i)
    v |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
  return v;
}

Field DictField(std::string name, int32_t id, arrow::DataTypePtr value_type,
                std::optional<Dictionary> dictionary) {
  Field field = Field::NewArrow(std::move(name),
                                arrow::Dictionary(arrow::Int32(), std::move(value_type)), true)
                    .value();
  field.id = id;
  field.dictionary = std::move(dictionary);
  return field;
}

Dictionary WithValues(arrow::ArrayPtr values) { return Dictionary{0, 0, std::move(values)}; }

// A struct "s" (id 0) holding the string dictionary "color" (id 2), then the
// integer dictionary "n" (id 1).
Schema SampleSchema() {
  Field s = Field::NewArrow("s", arrow::Struct({}), true).value();
  s.id = 0;
  Field color = DictField("color", 2, arrow::Utf8(),
                          WithValues(arrow::testing::Strs({"red", std::nullopt, "blue"})));
  color.parent_id = 0;
  s.children.push_back(color);
  Schema schema;
  schema.fields.push_back(s);
  schema.fields.push_back(
      DictField("n", 1, arrow::Int64(), WithValues(arrow::testing::I64({7, -1, 9}))));
  return schema;
}

Manifest ManifestOf(Schema schema, QuarnFileVersion version) {
  return Manifest::Initial(std::move(schema), std::make_shared<const std::vector<Fragment>>(),
                           DataStorageFormat::New(version), {});
}

class ManifestDictionaryTest : public ::testing::Test {
 protected:
  std::string Read(const ObjectPath& path) { return store_->read_all(path).value().ToString(); }
  std::shared_ptr<ObjectStore> store_ = ObjectStore::Memory();
};

TEST_F(ManifestDictionaryTest, LegacyManifestStoresDictionaryValuesFirstAndLoadsThemBack) {
  Manifest m = ManifestOf(SampleSchema(), QuarnFileVersion::kLegacy);
  const ObjectPath path = ObjectPath::FromLoose("t/_versions/1.manifest");
  ASSERT_OK(
      WriteManifestObject(*store_, m, std::vector<IndexMetadata>{}, path, std::nullopt).status());
  const std::string file = Read(path);
  // Ascending field id: "n" (id 1) as 3 plain int64 values at 0, then the
  // bytes of "color" (id 2) at 24 and its 4 value positions at 31.
  const Dictionary& n = *m.schema.fields[1].dictionary;
  const Dictionary& color = *m.schema.fields[0].children[0].dictionary;
  EXPECT_EQ(n.offset, 0u);
  EXPECT_EQ(n.length, 3u);
  EXPECT_EQ(static_cast<int64_t>(StoredLe(file, 8, 8)), -1);
  EXPECT_EQ(file.substr(24, 7), "redblue");
  EXPECT_EQ(color.offset, 31u);
  EXPECT_EQ(color.length, 3u);
  EXPECT_EQ((std::vector<uint64_t>{StoredLe(file, 31, 8), StoredLe(file, 39, 8),
                                   StoredLe(file, 47, 8), StoredLe(file, 55, 8)}),
            (std::vector<uint64_t>{24, 27, 27, 31}));
  EXPECT_EQ(m.index_section, 63u);  // the sections follow the dictionary region
  table_testing::WriteSeed("manifest_fuzz", "legacy_dictionaries", file);

  ASSERT_OK_AND_ASSIGN(Manifest back, ReadManifest(*store_, path, std::nullopt));
  EXPECT_EQ(back.schema.fields[0].children[0].dictionary->offset, 31u);
  EXPECT_EQ(back.schema.fields[1].dictionary->length, 3u);
  EXPECT_EQ(back.schema.fields[1].dictionary->values, nullptr);
  const ManifestLocation location{1, path, file.size(), ManifestNamingScheme::kV1, std::nullopt};
  ASSERT_OK(LoadManifestDictionaries(*store_, location, back));
  const arrow::Array& ints = *back.schema.fields[1].dictionary->values;
  ASSERT_EQ(ints.length(), 3);
  EXPECT_EQ(ints.buffer(1)->data()[8], 0xff);
  const arrow::Array& strings = *back.schema.fields[0].children[0].dictionary->values;
  ASSERT_EQ(strings.length(), 3);
  EXPECT_TRUE(strings.IsNull(1));  // a null value is stored empty
  arrow::VarBinaryView<int32_t> view(strings);
  EXPECT_EQ(view.Value(2), "blue");

  // Stored positions that do not fit the file fail cleanly.
  back.schema.fields[0].children[0].dictionary->offset = uint64_t{1} << 40;
  Status far = LoadManifestDictionaries(*store_, location, back);
  EXPECT_TRUE(far.Is(ErrorKind::kIO)) << far.ToString();
  back.schema.fields[1].dictionary->length = UINT64_MAX;
  EXPECT_FALSE(LoadManifestDictionaries(*store_, location, back).ok());
}

TEST_F(ManifestDictionaryTest, OtherFormatsStoreNoDictionaryValues) {
  Schema schema;
  schema.fields.push_back(DictField("d", 0, arrow::Utf8(), std::nullopt));
  Manifest m = ManifestOf(schema, QuarnFileVersion::kV2_0);
  const ObjectPath path = ObjectPath::FromLoose("t/_versions/2.manifest");
  ASSERT_OK(
      WriteManifestObject(*store_, m, std::vector<IndexMetadata>{}, path, std::nullopt).status());
  EXPECT_EQ(m.index_section, 0u);
  ASSERT_OK_AND_ASSIGN(Manifest back, ReadManifest(*store_, path, std::nullopt));
  ASSERT_OK(LoadManifestDictionaries(
      *store_, {2, path, std::nullopt, ManifestNamingScheme::kV1, std::nullopt}, back));
}

TEST_F(ManifestDictionaryTest, UnstorableDictionariesFailAndStoreNothing) {
  const struct {
    const char* name;
    Field field;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {"no record", DictField("d", 0, arrow::Utf8(), std::nullopt), ErrorKind::kIO,
       "Quarn field d misses dictionary info"},
      {"no values", DictField("d", 0, arrow::Utf8(), Dictionary{}), ErrorKind::kIO,
       "Quarn field d: is dictionary type, but misses the dictionary value array"},
      {"boolean", DictField("d", 0, arrow::Boolean(), WithValues(arrow::testing::Bools({true}))),
       ErrorKind::kSchema, "Does not support Boolean as dictionary value type"},
  };
  for (const auto& c : cases) {
    Schema schema;
    schema.fields.push_back(c.field);
    Manifest m = ManifestOf(schema, QuarnFileVersion::kLegacy);
    const ObjectPath path = ObjectPath::FromLoose(StrCat("t/_versions/", c.name));
    Result<WrittenObject> written =
        WriteManifestObject(*store_, m, std::nullopt, path, std::nullopt);
    ASSERT_FALSE(written.ok()) << c.name;
    EXPECT_TRUE(written.status().Is(c.kind)) << c.name << ": " << written.status().ToString();
    EXPECT_EQ(ErrorText(written.status()), c.text) << c.name;
    EXPECT_FALSE(store_->read_all(path).ok()) << c.name << ": nothing may be stored";
  }
}

TEST_F(ManifestDictionaryTest, ReadsAreTracedAtDebugLevel) {
  Manifest m = ManifestOf(Schema(), QuarnFileVersion::kV2_0);
  const ObjectPath path = ObjectPath::FromLoose("t/_versions/5.manifest");
  ASSERT_OK(WriteManifestObject(*store_, m, std::nullopt, path, std::nullopt).status());
  const uint64_t size = Read(path).size();
  std::vector<std::string> events;
  SetLogLevel(LogLevel::kDebug);
  LogSink previous = SetLogSink([&](const LogRecord& r) {
    if (r.target != "quarn_table::io::manifest" || r.level != LogLevel::kDebug) return;
    std::string line(r.message);
    for (const LogField& f : r.fields) StrAppend(&line, " ", f.key, "=", f.value);
    events.push_back(line);
  });
  // A stale (short) size: the repeat without a size is traced on its own.
  Result<Manifest> back = ReadManifest(*store_, path, size - 3);
  const ManifestLocation location{5, path, size, ManifestNamingScheme::kV1, std::nullopt};
  Result<std::vector<IndexMetadata>> indices = ReadManifestIndexes(*store_, location, m);
  SetLogSink(previous);
  SetLogLevel(LogLevel::kOff);
  ASSERT_OK(back.status());
  ASSERT_OK(indices.status());
  const std::string path_text = "path=Path { raw: \"t/_versions/5.manifest\" }";
  EXPECT_EQ(events, (std::vector<std::string>{
                        StrCat("read_manifest ", path_text, " known_size=Some(", size - 3, ")"),
                        StrCat("read_manifest ", path_text, " known_size=None"),
                        StrCat("read_manifest_indexes location=", location.DebugString()),
                    }));
}

TEST(DefaultSessionTest, NewRegistryOfBuiltInProvidersPerSession) {
  std::shared_ptr<Session> a = DefaultSession();
  std::shared_ptr<Session> b = DefaultSession();
  ASSERT_NE(a->registry(), nullptr);
  EXPECT_NE(a->registry(), b->registry());
  EXPECT_NE(a->registry()->GetProvider("memory"), nullptr);
  EXPECT_NE(a->registry()->GetProvider("file"), nullptr);
  EXPECT_TRUE(a->IndexExtensionNames().empty());
  EXPECT_EQ(a->FileMetadataCacheText(), "QuarnCache(items=0, size_bytes=0)");
}

}  // namespace
}  // namespace vantri::quarn
