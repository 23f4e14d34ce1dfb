#include "engine/io/field_dictionary.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "lib/arrow/array.h"
#include "tests/io/io_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using io_testing::IsKind;

// An object held in memory that counts its reads.
class DictionaryFileReader : public Reader {
 public:
  explicit DictionaryFileReader(std::string bytes)
      : bytes_(std::move(bytes)), path_(io_testing::P("f")) {}
  std::string DebugString() const override { return "DictionaryFileReader"; }
  size_t DeepSizeOfChildren() const override { return bytes_.capacity(); }
  size_t DeepSizeOf() const override { return sizeof(*this) + DeepSizeOfChildren(); }
  const ObjectPath& path() const override { return path_; }
  uint64_t block_size() const override { return 4096; }
  uint64_t io_parallelism() const override { return 1; }
  Result<uint64_t> Size() override { return bytes_.size(); }
  Result<ByteBuffer> GetRange(uint64_t start, uint64_t end) override {
    ++reads;
    if (start > end || end > bytes_.size()) return Error::IOMessage("range out of bounds");
    return ByteBuffer::CopyOf(std::string_view(bytes_).substr(start, end - start));
  }
  Result<ByteBuffer> GetAll() override { return GetRange(0, bytes_.size()); }
  int reads = 0;

 private:
  std::string bytes_;
  ObjectPath path_;
};

void PutU64(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A binary page of `values` at the end of `file`; returns its offset.
uint64_t AppendBinaryPage(std::string* file, const std::vector<std::string>& values) {
  std::string data;
  for (const auto& v : values) data += v;
  const uint64_t data_start = file->size();
  *file += data;
  const uint64_t positions_at = file->size();
  uint64_t pos = data_start;
  PutU64(file, pos);
  for (const auto& v : values) PutU64(file, pos += v.size());
  return positions_at;
}

Field DictField(std::string name, arrow::DataTypePtr value_type,
                std::optional<Dictionary> dictionary) {
  Field field = Field::NewArrow(std::move(name),
                                arrow::Dictionary(arrow::Int32(), std::move(value_type)), true)
                    .value();
  field.dictionary = std::move(dictionary);
  return field;
}

Field StructOf(std::string name, std::vector<Field> children) {
  Field field = Field::NewArrow(std::move(name), arrow::Struct({}), true).value();
  field.children = std::move(children);
  return field;
}

template <typename O>
std::vector<std::string> StringsOf(const arrow::Array& array) {
  std::vector<std::string> out;
  arrow::VarBinaryView<O> view(array);
  for (int64_t i = 0; i < array.length(); ++i) {
    out.push_back(array.IsNull(i) ? "<null>" : std::string(view.Value(i)));
  }
  return out;
}

std::vector<std::string> Strings(const arrow::Array& array) {
  if (array.type()->has_large_offsets()) return StringsOf<int64_t>(array);
  return StringsOf<int32_t>(array);
}

TEST(FieldDictionaryTest, LoadsStringValuesOfNestedFieldsAndEmptyAsNull) {
  std::string file = "header";
  const uint64_t at = AppendBinaryPage(&file, {"red", "", "blue"});
  for (auto type : {arrow::Utf8(), arrow::LargeBinary()}) {
    SCOPED_TRACE(type->ToString());
    Field root = StructOf("s", {DictField("color", type, Dictionary{at, 3, nullptr})});
    std::string seed(1, type->id() == arrow::Type::kUtf8 ? '\0' : '\1');
    PutU64(&seed, at);
    seed += std::string("\3\0\0\0", 4) + file;
    testing::WriteFuzzSeed("field_dictionary_fuzz", type->ToString(), seed);
    DictionaryFileReader reader(file);
    ASSERT_OK(LoadFieldDictionary(root, reader));
    const auto& values = root.children[0].dictionary->values;
    ASSERT_NE(values, nullptr);
    EXPECT_TRUE(values->type()->Equals(type));
    EXPECT_EQ(Strings(*values), (std::vector<std::string>{"red", "<null>", "blue"}));
  }
}

TEST(FieldDictionaryTest, LoadsThroughTheChildOfAList) {
  std::string file;
  const uint64_t at = AppendBinaryPage(&file, {"x", "yz"});
  Field list = Field::NewArrow("l", arrow::List(arrow::Int32()), true).value();
  ASSERT_EQ(list.children.size(), 1u);
  list.children[0] = DictField("item", arrow::Utf8(), Dictionary{at, 2, nullptr});
  DictionaryFileReader reader(file);
  ASSERT_OK(LoadFieldDictionary(list, reader));
  ASSERT_NE(list.children[0].dictionary->values, nullptr);
  EXPECT_EQ(Strings(*list.children[0].dictionary->values), (std::vector<std::string>{"x", "yz"}));
}

TEST(FieldDictionaryTest, LoadsIntegerValuesAsFixedStride) {
  std::string file = "xyz";  // odd start: the values are not aligned in the file
  const uint64_t at = file.size();
  for (uint16_t v : {7, 65535, 3}) {
    file.push_back(static_cast<char>(v & 0xFF));
    file.push_back(static_cast<char>(v >> 8));
  }
  Field field = DictField("n", arrow::UInt16(), Dictionary{at, 3, nullptr});
  DictionaryFileReader reader(file);
  ASSERT_OK(LoadFieldDictionary(field, reader));
  arrow::PrimitiveView<uint16_t> view(*field.dictionary->values);
  EXPECT_EQ(field.dictionary->values->length(), 3);
  EXPECT_EQ(view.Value(0), 7);
  EXPECT_EQ(view.Value(1), 65535);
  EXPECT_EQ(view.Value(2), 3);
  EXPECT_EQ(field.dictionary->values->null_count(), 0);
}

TEST(FieldDictionaryTest, SchemaWithoutDictionariesReadsNothing) {
  Field root = StructOf("s", {Field::NewArrow("a", arrow::Int32(), true).value(),
                              Field::NewArrow("b", arrow::Utf8(), true).value()});
  DictionaryFileReader reader("");
  ASSERT_OK(LoadFieldDictionary(root, reader));
  EXPECT_EQ(reader.reads, 0);
}

TEST(FieldDictionaryTest, UnsupportedValueTypeStopsTheWalk) {
  std::string file;
  const uint64_t at = AppendBinaryPage(&file, {"x"});
  Field root = StructOf("s", {DictField("f", arrow::Float32(), Dictionary{0, 1, nullptr}),
                              DictField("g", arrow::Utf8(), Dictionary{at, 1, nullptr})});
  DictionaryFileReader reader(file);
  Status status = LoadFieldDictionary(root, reader);
  ASSERT_TRUE(IsKind(status, ErrorKind::kSchema)) << status.ToString();
  EXPECT_NE(status.ToString().find("Does not support Float32 as dictionary value type"),
            std::string::npos)
      << status.ToString();
  EXPECT_EQ(reader.reads, 0);
  EXPECT_EQ(root.children[1].dictionary->values, nullptr);
}

TEST(FieldDictionaryTest, MissingInformationAndBadPositionsFailWithoutValues) {
  std::string file;
  const uint64_t at = AppendBinaryPage(&file, {"ab", "c"});
  std::string decreasing = "abc";
  const uint64_t bad_at = decreasing.size();
  PutU64(&decreasing, 2);
  PutU64(&decreasing, 1);
  struct Case {
    const char* name;
    std::string file;
    arrow::DataTypePtr type;
    std::optional<Dictionary> dictionary;
    ErrorKind kind;
  } cases[] = {
      {"no dictionary information", file, arrow::Utf8(), std::nullopt, ErrorKind::kSchema},
      {"positions past the end", file, arrow::Utf8(), Dictionary{at, 5, nullptr}, ErrorKind::kIO},
      {"decreasing positions", decreasing, arrow::Binary(), Dictionary{bad_at, 1, nullptr},
       ErrorKind::kIO},
      {"huge length", file, arrow::Utf8(), Dictionary{at, ~uint64_t{0}, nullptr}, ErrorKind::kIO},
      {"integers past the end", "abcd", arrow::Int64(), Dictionary{0, 1, nullptr}, ErrorKind::kIO},
      {"huge integer length", "abcd", arrow::Int64(), Dictionary{0, uint64_t{1} << 62, nullptr},
       ErrorKind::kIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Field field = DictField("f", c.type, c.dictionary);
    DictionaryFileReader reader(c.file);
    Status status = LoadFieldDictionary(field, reader);
    EXPECT_TRUE(IsKind(status, c.kind)) << status.ToString();
    if (field.dictionary) {
      EXPECT_EQ(field.dictionary->values, nullptr);
    }
    if (!c.dictionary) {
      EXPECT_EQ(reader.reads, 0);
    }
  }
}

}  // namespace
}  // namespace vantri::quarn
