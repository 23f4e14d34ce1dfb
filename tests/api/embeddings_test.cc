// Embedding columns: the registry, the reader that appends computed columns to
// the batches being added, and `Table::Add` on tables that declare them.
#include "engine/api/embeddings.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/api/connection.h"
#include "engine/api/native_table.h"
#include "lib/arrow/status.h"
#include "tests/api/api_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn::api {
namespace {

using testing::ExpectApiError;
using testing::MemoryRows;
using testing::MemorySchema;

// What a test function does with its column.
enum class Behaviour {
  kLength,       // the byte length of each Utf8 value, as Int64
  kNullsForOdd,  // as kLength, null for odd rows
  kFail,         // an InvalidInput error naming the function
  kThrow,        // an exception
  kBadDestType,  // DestType fails
};

class TestFunction final : public EmbeddingFunction {
 public:
  TestFunction(std::string name, Behaviour behaviour)
      : name_(std::move(name)), behaviour_(behaviour) {}

  Result<arrow::DataTypePtr> DestType() const override {
    if (behaviour_ == Behaviour::kBadDestType) return ApiError::Other(name_ + " has no type");
    return arrow::Int64();
  }
  Result<arrow::ArrayPtr> ComputeEmbeddings(const arrow::ArrayPtr& source) const override {
    if (behaviour_ == Behaviour::kFail) return ApiError::InvalidInput(name_ + " failed");
    if (behaviour_ == Behaviour::kThrow) throw std::runtime_error(name_);
    arrow::VarBinaryView<int32_t> values(*source);
    arrow::NumericBuilder<int64_t> out(arrow::Int64());
    for (int64_t i = 0; i < values.length(); ++i) {
      if (behaviour_ == Behaviour::kNullsForOdd && i % 2 == 1) {
        out.AppendNull();
      } else {
        out.Append(static_cast<int64_t>(values.Value(i).size()));
      }
    }
    return out.Finish();
  }
  std::string DebugString() const override { return "TestFunction(" + name_ + ")"; }

 private:
  std::string name_;
  Behaviour behaviour_;
};

EmbeddingFunctionPtr Function(const std::string& name, Behaviour behaviour) {
  return std::make_shared<TestFunction>(name, behaviour);
}

EmbeddingDefinition Definition(std::string source, std::optional<std::string> dest,
                               std::string function) {
  return EmbeddingDefinition{std::move(source), std::move(dest), std::move(function)};
}

TEST(MemoryRegistryTest, RegisterGetReplaceAndNames) {
  MemoryRegistry registry;
  EXPECT_TRUE(registry.FunctionNames().empty());
  EXPECT_EQ(registry.Get("len"), nullptr);
  EmbeddingFunctionPtr first = Function("first", Behaviour::kLength);
  EmbeddingFunctionPtr second = Function("second", Behaviour::kLength);
  EXPECT_OK(registry.Register("len", first));
  EXPECT_OK(registry.Register("other", first));
  EXPECT_OK(registry.Register("len", second));
  EXPECT_EQ(registry.Get("len"), second);
  EXPECT_EQ(registry.Get("LEN"), nullptr);
  EXPECT_EQ(registry.FunctionNames(), (std::set<std::string>{"len", "other"}));
  EXPECT_EQ(registry.DebugString(),
            "MemoryRegistry { functions: {\"len\": TestFunction(second), \"other\": "
            "TestFunction(first)} }");
}

TEST(EmbeddingBatchReaderTest, SchemaFieldsAndBatches) {
  // id is not nullable, kind is: the computed fields follow their sources.
  arrow::MemoryRecordBatchStream input(MemorySchema(), {MemoryRows(0, 3), MemoryRows(3, 2)});
  std::vector<EmbeddingPair> pairs = {
      {Definition("id", std::nullopt, "len"), Function("len", Behaviour::kLength)},
      {Definition("kind", "vec", "odd"), Function("odd", Behaviour::kNullsForOdd)},
  };
  ASSERT_OK_AND_ASSIGN(auto reader, EmbeddingBatchReader::Make(input, pairs));
  const arrow::Schema& schema = *reader->schema();
  ASSERT_EQ(schema.num_fields(), 5);
  EXPECT_EQ(schema.field(3)->ToString(), "id_embedding: Int64 not null");
  EXPECT_EQ(schema.field(4)->ToString(), "vec: Int64");
  ASSERT_OK_AND_ASSIGN(TableLayout layout, TableLayout::FromSchema(reader->schema()));
  std::vector<ColumnDefinition> expected(3);
  expected.push_back(ColumnDefinition{pairs[0].definition});
  expected.push_back(ColumnDefinition{pairs[1].definition});
  EXPECT_EQ(layout.definitions, expected);

  std::vector<int64_t> lengths;
  int batches = 0;
  while (auto item = reader->Next()) {
    ASSERT_OK(item->status());
    const arrow::RecordBatch& batch = ***item;
    ASSERT_EQ(batch.num_columns(), 5);
    // In a batch the field is nullable exactly when the array has a validity.
    EXPECT_FALSE(batch.schema()->field(3)->nullable());
    EXPECT_TRUE(batch.schema()->field(4)->nullable());
    EXPECT_TRUE(batch.column(4)->IsNull(1));
    arrow::PrimitiveView<int64_t> values(*batch.column(3));
    for (int64_t i = 0; i < values.length(); ++i) lengths.push_back(values.Value(i));
    ++batches;
  }
  EXPECT_EQ(batches, 2);
  EXPECT_EQ(lengths, (std::vector<int64_t>{3, 3, 3, 3, 3}));  // "id0".."id4"

  // Without pairs the input passes through, schema included.
  arrow::MemoryRecordBatchStream plain(MemorySchema(), {MemoryRows(0, 1)});
  ASSERT_OK_AND_ASSIGN(auto through, EmbeddingBatchReader::Make(plain, {}));
  EXPECT_EQ(through->schema(), plain.schema());
  auto item = through->Next();
  ASSERT_TRUE(item.has_value());
  ASSERT_OK(item->status());
  EXPECT_EQ((**item)->num_columns(), 3);
}

TEST(EmbeddingBatchReaderTest, BuildAndBatchErrors) {
  arrow::MemoryRecordBatchStream input(MemorySchema(), {});
  // A source column the input lacks, and the first failing destination type.
  ExpectApiError(EmbeddingBatchReader::Make(input, {{Definition("text", std::nullopt, "f"),
                                                     Function("f", Behaviour::kLength)}})
                     .status(),
                 ApiErrorCode::kInvalidInput, "Invalid input, Source column 'text' not found");
  ExpectApiError(
      EmbeddingBatchReader::Make(
          input, {{Definition("id", std::nullopt, "a"), Function("a", Behaviour::kLength)},
                  {Definition("kind", std::nullopt, "b"), Function("b", Behaviour::kBadDestType)},
                  {Definition("kind", "c", "c"), Function("c", Behaviour::kBadDestType)}})
          .status(),
      ApiErrorCode::kOther, "b has no type");

  // A batch that already holds the output column fails alone; the next one
  // still comes through.
  auto schema = arrow::MakeSchema(
      {arrow::MakeField("id", arrow::Utf8()), arrow::MakeField("id_embedding", arrow::Int64())});
  arrow::StringBuilder ids(arrow::Utf8());
  ids.Append("x");
  arrow::NumericBuilder<int64_t> numbers(arrow::Int64());
  numbers.Append(1);
  auto clash = arrow::RecordBatch::MakeUnchecked(
      schema, {ids.Finish().value(), numbers.Finish().value()}, 1);
  arrow::MemoryRecordBatchStream mixed(MemorySchema(), {clash, MemoryRows(0, 1)});
  ASSERT_OK_AND_ASSIGN(auto reader,
                       EmbeddingBatchReader::Make(mixed, {{Definition("id", std::nullopt, "f"),
                                                           Function("f", Behaviour::kLength)}}));
  auto first = reader->Next();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->ok());
  EXPECT_TRUE(first->status().Is(arrow::ArrowCode::kSchema)) << first->status().ToString();
  EXPECT_NE(first->status().ToString().find("Inserting column id_embedding"), std::string::npos);
  auto second = reader->Next();
  ASSERT_TRUE(second.has_value());
  ASSERT_OK(second->status());
  EXPECT_EQ((**second)->num_columns(), 4);
  EXPECT_FALSE(reader->Next().has_value());
}

// Failures of the computation, one or several definitions: the first
// definition's error in definition order is the one reported.
TEST(EmbeddingBatchReaderTest, FirstDefinitionsErrorWins) {
  struct Case {
    std::vector<std::pair<std::string, Behaviour>> functions;  // over "kind"
    std::string message;
  };
  const std::string prefix = "Compute error: Error computing embedding: ";
  const Case cases[] = {
      {{{"a", Behaviour::kFail}}, prefix + "Invalid input, a failed"},
      {{{"a", Behaviour::kFail}, {"b", Behaviour::kFail}}, prefix + "Invalid input, a failed"},
      {{{"a", Behaviour::kLength}, {"b", Behaviour::kFail}, {"c", Behaviour::kFail}},
       prefix + "Invalid input, b failed"},
      {{{"a", Behaviour::kThrow}, {"b", Behaviour::kFail}},
       prefix + "Runtime error: Thread panicked during embedding computation: Any { .. }"},
  };
  for (const Case& c : cases) {
    std::vector<EmbeddingPair> pairs;
    for (const auto& [name, behaviour] : c.functions) {
      pairs.push_back({Definition("kind", name, name), Function(name, behaviour)});
    }
    arrow::MemoryRecordBatchStream input(MemorySchema(), {MemoryRows(0, 2), MemoryRows(2, 2)});
    ASSERT_OK_AND_ASSIGN(auto reader, EmbeddingBatchReader::Make(input, pairs));
    for (int batch = 0; batch < 2; ++batch) {
      auto item = reader->Next();
      ASSERT_TRUE(item.has_value());
      ASSERT_FALSE(item->ok());
      EXPECT_TRUE(item->status().Is(arrow::ArrowCode::kCompute));
      EXPECT_EQ(item->status().ToString(), c.message);
    }
    EXPECT_FALSE(reader->Next().has_value());
  }
}

// A table declaring one or two embedding columns, written through
// `Table::Add` with the batches of its physical columns only.
class EmbeddingTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK_AND_ASSIGN(db_, Connect(dir_.path()));
    EXPECT_OK(db_->embedding_registry()->Register("len", Function("len", Behaviour::kLength)));
    EXPECT_OK(db_->embedding_registry()->Register("odd", Function("odd", Behaviour::kNullsForOdd)));
    EXPECT_OK(db_->embedding_registry()->Register("fail", Function("fail", Behaviour::kFail)));
  }

  // A table whose fields are MemorySchema's, then one Int64 column per
  // definition.
  Table Create(const std::string& name, const std::vector<EmbeddingDefinition>& definitions) {
    TableLayout layout;
    arrow::FieldVector fields = MemorySchema()->fields();
    layout.definitions.resize(fields.size());
    for (const EmbeddingDefinition& d : definitions) {
      fields.push_back(arrow::MakeField(EmbeddingColumnName(d), arrow::Int64()));
      layout.definitions.push_back(ColumnDefinition{d});
    }
    layout.schema = arrow::MakeSchema(fields);
    Result<Table> table = db_->CreateEmptyTable(name, layout.IntoSchemaWithDefinitions());
    EXPECT_OK(table.status());
    return *table;
  }

  // Column `column` of the table's rows, nulls as -1, in row order.
  std::vector<int64_t> Column(const Table& table, const std::string& column) {
    std::vector<int64_t> out;
    Result<BatchStreamPtr> stream = table.Query().Select({column}).Execute();
    EXPECT_OK(stream.status());
    if (!stream.ok()) return out;
    while (auto item = (*stream)->Next()) {
      EXPECT_OK(item->status());
      if (!item->ok()) break;
      const arrow::Array& array = *(**item)->column(0);
      arrow::PrimitiveView<int64_t> values(array);
      for (int64_t i = 0; i < values.length(); ++i) {
        out.push_back(array.IsNull(i) ? -1 : values.Value(i));
      }
    }
    return out;
  }

  vantri::testing::TempDir dir_;
  std::optional<Connection> db_;
};

TEST_F(EmbeddingTableTest, AddComputesOneAndTwoColumns) {
  Table one = Create("one", {Definition("kind", std::nullopt, "len")});
  ASSERT_OK(one.Add(MemorySchema(), {MemoryRows(0, 3)}).status());
  EXPECT_EQ(Column(one, "kind_embedding"), (std::vector<int64_t>{4, 4, 4}));  // fact, note

  Table two =
      Create("two", {Definition("kind", "vec", "odd"), Definition("id", std::nullopt, "len")});
  ASSERT_OK(two.Add(MemorySchema(), {MemoryRows(8, 4)}).status());
  EXPECT_EQ(Column(two, "vec"), (std::vector<int64_t>{4, -1, 4, -1}));
  EXPECT_EQ(Column(two, "id_embedding"), (std::vector<int64_t>{3, 3, 4, 4}));  // id8..id11
  ASSERT_OK_AND_ASSIGN(TableLayout layout, two.TableDefinition());
  ASSERT_EQ(layout.definitions.size(), 5u);
  EXPECT_EQ(layout.definitions[3].embedding->embedding_name, "odd");
  EXPECT_EQ(layout.definitions[4].embedding->embedding_name, "len");

  // A table without embedding columns takes its batches unchanged.
  ASSERT_OK_AND_ASSIGN(Table plain, db_->CreateEmptyTable("plain", MemorySchema()));
  ASSERT_OK(plain.Add(MemorySchema(), {MemoryRows(0, 2)}).status());
  EXPECT_EQ(Column(plain, "n"), (std::vector<int64_t>{0, 1}));
}

TEST_F(EmbeddingTableTest, MissingAndFailingFunctionsWriteNothing) {
  Table missing = Create("missing", {Definition("kind", std::nullopt, "len"),
                                     Definition("id", std::nullopt, "absent")});
  ASSERT_OK_AND_ASSIGN(uint64_t before, missing.Version());
  ExpectApiError(missing.Add(MemorySchema(), {MemoryRows(0, 1)}).status(),
                 ApiErrorCode::kEmbeddingFunctionNotFound,
                 "Embedding function 'absent' was not found. : Table was defined with an embedding "
                 "column `absent` but no embedding function was found with that name within the "
                 "registry.");
  EXPECT_EQ(missing.Version().ValueOr(0), before);

  Table failing = Create(
      "failing", {Definition("kind", std::nullopt, "fail"), Definition("id", std::nullopt, "len")});
  Status failed = failing.Add(MemorySchema(), {MemoryRows(0, 1)}).status();
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.Is(ApiErrorCode::kQuarn)) << failed.ToString();
  EXPECT_NE(failed.ToString().find("Error computing embedding: Invalid input, fail failed"),
            std::string::npos)
      << failed.ToString();
  EXPECT_EQ(failing.CountRows().ValueOr(99), 0u);
}

}  // namespace
}  // namespace vantri::quarn::api
