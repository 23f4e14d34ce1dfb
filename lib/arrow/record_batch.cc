#include "lib/arrow/record_batch.h"

#include "lib/base/strings.h"

namespace vantri::arrow {

Result<RecordBatchPtr> RecordBatch::Make(SchemaPtr schema, ArrayVector columns,
                                         std::optional<int64_t> num_rows) {
  if (schema == nullptr) return Invalid("a record batch needs a schema");
  if (static_cast<int>(columns.size()) != schema->num_fields()) {
    return Invalid(StrFormat("number of columns({}) must match number of fields({}) in schema",
                             columns.size(), schema->num_fields()));
  }
  const int64_t rows = num_rows ? *num_rows : (columns.empty() ? 0 : columns[0]->length());
  if (rows < 0) return Invalid("a record batch cannot have a negative row count");
  for (size_t i = 0; i < columns.size(); ++i) {
    const Field& field = *schema->field(static_cast<int>(i));
    const Array& column = *columns[i];
    if (!column.type()->Equals(*field.type())) {
      return Invalid(StrFormat(
          "column types must match schema types, expected {} but found {} at column index {}",
          field.type()->ToString(), column.type()->ToString(), i));
    }
    if (column.length() != rows) {
      return Invalid(StrFormat(
          "all columns in a record batch must have the same length: column {} has {} rows, "
          "expected {}",
          QuoteString(field.name()), column.length(), rows));
    }
    if (!field.nullable() && column.logical_null_count() > 0) {
      return Invalid(StrFormat("Column {} is declared as non-nullable but contains null values",
                               QuoteString(field.name())));
    }
  }
  return MakeUnchecked(std::move(schema), std::move(columns), rows);
}

RecordBatchPtr RecordBatch::MakeUnchecked(SchemaPtr schema, ArrayVector columns, int64_t num_rows) {
  return std::make_shared<const RecordBatch>(std::move(schema), std::move(columns), num_rows);
}

Result<RecordBatchPtr> RecordBatch::FromStructArray(const Array& array, Metadata metadata) {
  if (array.type_id() != Type::kStruct) {
    return Invalid(StrFormat("a record batch can only be made from a struct array, not {}",
                             array.type()->ToString()));
  }
  ArrayVector columns;
  for (int i = 0; i < array.num_children(); ++i) columns.push_back(array.field(i));
  return Make(MakeSchema(array.type()->fields(), std::move(metadata)), std::move(columns),
              array.length());
}

ArrayPtr RecordBatch::GetColumnByName(std::string_view name) const {
  const int i = schema_->GetFieldIndex(name);
  return i < 0 ? nullptr : columns_[static_cast<size_t>(i)];
}

RecordBatchPtr RecordBatch::Slice(int64_t offset, int64_t length) const {
  ArrayVector columns;
  columns.reserve(columns_.size());
  for (const auto& c : columns_) columns.push_back(c->Slice(offset, length));
  return MakeUnchecked(schema_, std::move(columns), length);
}

ArrayPtr RecordBatch::ToStructArray() const {
  return Array::MakeUnchecked(Struct(schema_->fields()), num_rows_, {nullptr}, columns_, nullptr, 0,
                              0);
}

RecordBatchPtr RecordBatch::WithSchemaMetadata(Metadata metadata) const {
  return MakeUnchecked(schema_->WithMetadata(std::move(metadata)), columns_, num_rows_);
}

int64_t RecordBatch::MemorySize() const {
  std::unordered_set<const Buffer*> seen;
  int64_t total = 0;
  for (const auto& c : columns_) total += c->MemorySize(&seen);
  return total;
}

bool RecordBatch::Equals(const RecordBatch& other) const {
  if (num_rows_ != other.num_rows_ || !schema_->Equals(*other.schema_)) return false;
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (!ArraysEqual(*columns_[i], *other.columns_[i])) return false;
  }
  return true;
}

std::string RecordBatch::ToString() const {
  std::string out = StrFormat("RecordBatch({} rows)\n", num_rows_);
  for (int i = 0; i < num_columns(); ++i) {
    StrAppend(&out, schema_->field(i)->ToString(), " = ", column(i)->ToString(), "\n");
  }
  return out;
}

std::optional<Result<RecordBatchPtr>> MemoryRecordBatchStream::Next() {
  if (next_ >= batches_.size()) return std::nullopt;
  return Result<RecordBatchPtr>(batches_[next_++]);
}

Result<std::vector<RecordBatchPtr>> CollectStream(RecordBatchStream& stream) {
  std::vector<RecordBatchPtr> out;
  while (auto item = stream.Next()) {
    if (!item->ok()) return item->status();
    out.push_back(std::move(*item).value());
  }
  return out;
}

}  // namespace vantri::arrow
