// Compute kernels over arrays: selection (take, filter, concat, interleave),
// cast, comparison and boolean logic, membership, sorting to indices and
// checked arithmetic.
//
// Kernels accept sliced inputs (any offset, validity bitmaps that start in the
// middle of a byte) and never modify them. They work on whole buffers: no
// per-value virtual calls or allocations on primitive and var-binary arrays.
// Errors are arrow-domain statuses; the kind says what went wrong (Invalid for
// bad arguments, OutOfRange for indices past an array, Cast, ArithmeticOverflow,
// DictionaryKeyOverflow, NotImplemented for unsupported types).
//
// Thread safety: kernels are pure functions and may run concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "lib/arrow/array.h"
#include "lib/arrow/record_batch.h"
#include "lib/arrow/scalar.h"

namespace vantri::arrow {

// ---- Selection ----

// Row k of the result is row indices[k] of `values`; a null index gives a null
// row. Indices are UInt32 or UInt64 (Int32 and Int64 are accepted when not
// negative). An index at or past values.length() is an OutOfRange error.
Result<ArrayPtr> Take(const Array& values, const Array& indices);
// Take applied to every column; fields and schema metadata are kept.
Result<RecordBatchPtr> Take(const RecordBatch& batch, const Array& indices);

// Keeps the rows whose mask value is true; a null in the mask drops the row.
// REQUIRES (checked): a Boolean mask of the same length.
Result<ArrayPtr> Filter(const Array& values, const Array& mask);
Result<RecordBatchPtr> Filter(const RecordBatch& batch, const Array& mask);

// The arrays one after another. All must have the same type. Dictionaries that
// are not the same dictionary object are appended one after another with keys
// shifted; when the combined dictionary needs keys beyond the key type the error
// is of kind DictionaryKeyOverflow.
Result<ArrayPtr> Concat(const ArrayVector& arrays);
// The batches one after another under `schema` (each batch's columns must have
// the schema's types).
Result<RecordBatchPtr> ConcatBatches(const SchemaPtr& schema,
                                     const std::vector<RecordBatchPtr>& batches);

// Row k of the result is row indices[k].second of arrays[indices[k].first].
// All arrays must have the same type. Dictionary arrays with different
// dictionaries are combined as Concat combines them (and can fail the same way).
Result<ArrayPtr> Interleave(const ArrayVector& arrays,
                            const std::vector<std::pair<size_t, size_t>>& indices);

// ---- Cast ----

struct CastOptions {
  // Safe: a value that cannot be represented in the target type becomes null.
  // Strict (false): such a value is a Cast error.
  bool safe = true;
};

// Converts to `to`. Supported: identity; Null to anything; between all integer
// and float types (not Float16); Boolean to and from numbers; numbers and
// Boolean to Utf8/LargeUtf8; Utf8/LargeUtf8 to numbers and Boolean; between the
// var-binary types (to a string type the bytes must be UTF-8); Date32 and Date64;
// Timestamp, Time32/Time64 and Duration unit changes (coarser units truncate
// toward zero); temporal types to and from integers (their stored values);
// integers to Decimal128/256; Dictionary to anything its values cast to, and to
// a Dictionary of other key or value types; values to a Dictionary; between List,
// LargeList and FixedSizeList (items cast; a row whose length is not the fixed
// size is a failed value). Other pairs, such as text to and from dates, are Cast
// errors.
Result<ArrayPtr> Cast(const Array& array, const DataTypePtr& to, const CastOptions& options = {});
bool CanCast(const DataType& from, const DataType& to);

// ---- Comparison and logic ----

enum class CompareOp { kEq, kNotEq, kLt, kLtEq, kGt, kGtEq };

// Row-wise comparison of two arrays of the same type and length (numbers,
// temporal types, decimals, var-binary and fixed-size binary, Boolean,
// dictionaries by their values). Floats compare by IEEE total order. A null on
// either side gives null.
Result<ArrayPtr> Compare(CompareOp op, const Array& left, const Array& right);
// Every row against one value of the same type; a null scalar gives all nulls.
Result<ArrayPtr> Compare(CompareOp op, const Array& left, const Scalar& right);

// True where the value is one of `value_set` (same type), false where it is not,
// null where the value is null.
Result<ArrayPtr> IsIn(const Array& values, const Array& value_set);

// A value set hashed once for many `IsIn` tests (an IN list probed batch after
// batch): each `Lookup` costs one probe per value, whatever the set's size.
// Thread safety: immutable after `Make`; lookups may run concurrently.
class HashedValueSet {
 public:
  // NotImplemented for types `IsIn` does not support.
  static Result<HashedValueSet> Make(ArrayPtr value_set);
  // As `IsIn(values, value_set)`.
  Result<ArrayPtr> Lookup(const Array& values) const;

  struct Impl;

 private:
  explicit HashedValueSet(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Kleene logic: false AND null = false, true OR null = true, otherwise null
// where either side is null.
Result<ArrayPtr> And(const Array& left, const Array& right);
Result<ArrayPtr> Or(const Array& left, const Array& right);
Result<ArrayPtr> Not(const Array& input);
// Logical nulls (Null arrays and null dictionary values count).
Result<ArrayPtr> IsNull(const Array& input);
Result<ArrayPtr> IsNotNull(const Array& input);

// ---- Sorting ----

struct SortOptions {
  bool descending = false;
  bool nulls_first = true;
};

// The UInt32 permutation that sorts `values` (stable: equal values keep their
// order). With `limit`, only the first `limit` positions of the permutation.
// Floats sort by IEEE total order.
Result<ArrayPtr> SortToIndices(const Array& values, const SortOptions& options = {},
                               std::optional<int64_t> limit = std::nullopt);

// ---- Arithmetic ----

// Row-wise sum / difference of two numeric arrays of the same type and length;
// null where either side is null. Integer overflow is an ArithmeticOverflow error.
Result<ArrayPtr> CheckedAdd(const Array& left, const Array& right);
Result<ArrayPtr> CheckedSubtract(const Array& left, const Array& right);

}  // namespace vantri::arrow
