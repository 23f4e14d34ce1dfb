// Record batches (a schema, one column per field, an explicit row count) and
// streams of them.
//
// Thread safety: batches are immutable and may be shared between threads. A
// stream is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "lib/arrow/array.h"
#include "lib/base/stream.h"

namespace vantri::arrow {

class RecordBatch;
using RecordBatchPtr = std::shared_ptr<const RecordBatch>;

class RecordBatch {
 public:
  // Checks one column per field, each of its field's type and of `num_rows`
  // rows, and no null in a non-nullable field's column. Without `num_rows` the
  // row count is the first column's length (a batch without columns then has 0
  // rows); a batch of zero columns may still have rows when given explicitly.
  static Result<RecordBatchPtr> Make(SchemaPtr schema, ArrayVector columns,
                                     std::optional<int64_t> num_rows = std::nullopt);
  // No checks. REQUIRES: what Make checks.
  static RecordBatchPtr MakeUnchecked(SchemaPtr schema, ArrayVector columns, int64_t num_rows);
  // The batch whose fields are the struct's members and whose columns are its
  // members seen through its window. The struct's own validity is not applied.
  static Result<RecordBatchPtr> FromStructArray(const Array& array, Metadata metadata = {});

  RecordBatch(SchemaPtr schema, ArrayVector columns, int64_t num_rows)
      : schema_(std::move(schema)), columns_(std::move(columns)), num_rows_(num_rows) {}

  const SchemaPtr& schema() const { return schema_; }
  int64_t num_rows() const { return num_rows_; }
  int num_columns() const { return static_cast<int>(columns_.size()); }
  const ArrayVector& columns() const { return columns_; }
  const ArrayPtr& column(int i) const { return columns_[static_cast<size_t>(i)]; }
  // The column of the first field named exactly `name`, or null.
  ArrayPtr GetColumnByName(std::string_view name) const;

  // Zero-copy window of rows. REQUIRES: in range.
  RecordBatchPtr Slice(int64_t offset, int64_t length) const;
  // A zero-copy struct array over the columns (no validity), of num_rows() rows.
  ArrayPtr ToStructArray() const;
  // Same columns, another schema metadata.
  RecordBatchPtr WithSchemaMetadata(Metadata metadata) const;

  // Sum of the buffer capacities of all columns, each shared buffer counted once.
  int64_t MemorySize() const;
  bool Equals(const RecordBatch& other) const;
  std::string ToString() const;

 private:
  SchemaPtr schema_;
  ArrayVector columns_;
  int64_t num_rows_;
};

// A stream of record batches that all have `schema()`.
class RecordBatchStream : public Stream<RecordBatchPtr> {
 public:
  virtual SchemaPtr schema() const = 0;
};

// Yields a fixed list of batches, then the end.
class MemoryRecordBatchStream final : public RecordBatchStream {
 public:
  MemoryRecordBatchStream(SchemaPtr schema, std::vector<RecordBatchPtr> batches)
      : schema_(std::move(schema)), batches_(std::move(batches)) {}
  SchemaPtr schema() const override { return schema_; }
  std::optional<Result<RecordBatchPtr>> Next() override;

 private:
  SchemaPtr schema_;
  std::vector<RecordBatchPtr> batches_;
  size_t next_ = 0;
};

// Drains a stream into a vector; stops at the first error and returns it as is.
Result<std::vector<RecordBatchPtr>> CollectStream(RecordBatchStream& stream);

}  // namespace vantri::arrow
