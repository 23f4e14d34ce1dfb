// The engine's field model: `Field` (one node of a schema tree, with a stable
// field id), its conversions to and from columnar fields, the per-field tree
// operations used by schema projection and merge, and field paths (dotted
// column references with backtick quoting).
//
// Fields are plain values: copying a field copies its subtree, except that the
// dictionary value array is shared. A field may be read from several threads
// at once and is changed only by its owner.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/core/logical_type.h"
#include "lib/arrow/type.h"
#include "lib/base/status.h"

namespace vantri::arrow {
class Array;
}  // namespace vantri::arrow

namespace vantri::quarn {

// The encoding hint of a field, in declaration order.
enum class Encoding { kPlain, kVarBinary, kDictionary, kRle };
const char* EncodingName(Encoding encoding);

// Dictionary values of a dictionary-typed field. `offset` and `length` locate
// the stored values in a data file of the oldest format (0 until written).
struct Dictionary {
  uint64_t offset = 0;
  uint64_t length = 0;
  std::shared_ptr<const arrow::Array> values;
};

// Field metadata: text to text.
using FieldMetadata = std::map<std::string, std::string>;

// Well-formedness: a "struct" has its members as children; the list kinds,
// "map" and "fixed_size_list:struct:{n}" have at least one child (only the
// first is used); every other field has no children and a logical type that
// `LogicalType::ToDataType` reads. Operations that derive a data type report a
// field that is not well-formed as a Schema error.
struct Field {
  std::string name;
  int32_t id = -1;  // -1: not yet assigned
  int32_t parent_id = -1;
  LogicalType logical_type;
  FieldMetadata metadata;
  std::optional<Encoding> encoding;
  bool nullable = true;
  std::vector<Field> children;
  std::optional<Dictionary> dictionary;
  std::optional<uint32_t> unenforced_primary_key_position;

  // --- Conversion -----------------------------------------------------------
  static Result<Field> TryFromArrow(const arrow::Field& field,
                                    SourceLocation location = SourceLocation::Current());
  static Result<Field> NewArrow(std::string name, arrow::DataTypePtr type, bool nullable,
                                SourceLocation location = SourceLocation::Current());
  Result<arrow::FieldPtr> ToArrow() const;
  Result<arrow::DataTypePtr> DataType() const;
  // "Field(id=0, name=a, type=struct, children=[Field(id=1, name=b, type=int32), ])".
  std::string ToString() const;
  // Structural debug text (pretty: one item per line).
  std::string Debug(bool pretty = false, int indent = 0) const;

  // --- Metadata predicates --------------------------------------------------
  std::optional<std::string_view> ExtensionName() const;
  bool IsBlob() const;
  bool IsBlobV2() const;
  bool IsPackedStruct() const;

  // --- Blob descriptions ----------------------------------------------------
  // Turns a blob field into the description of its stored blob (version 2
  // layout for a version 2 blob, else version 1); other fields are unchanged.
  void ConvertToBlobDescription();
  // A blob field (either layout) becomes the version 2 description when `v2`,
  // else the version 1 description; any other field is returned unchanged.
  Field UnloadBlob(bool v2) const;

  // --- Dictionaries ---------------------------------------------------------
  // REQUIRES: `array` has this field's data type.
  Status SetDictionaryValues(const arrow::Array& array);
  // REQUIRES: this field is dictionary-typed and `array` is a dictionary array.
  void SetDictionary(const arrow::Array& array);
  Result<bool> HasDictionaryTypes() const;

  // --- Ids ------------------------------------------------------------------
  int32_t MaxId() const;
  // Sets parent ids; gives each field with a negative id the counter's value,
  // in depth-first pre-order.
  void AssignIds(int32_t parent, int32_t* next_id);
  void ResetId();
  void CollectChildIds(std::unordered_set<int32_t>* ids) const;

  // --- Tree operations ------------------------------------------------------
  // The first child named exactly `child_name`, or null.
  const Field* Child(std::string_view child_name) const;
  Field* MutableChild(std::string_view child_name);
  // Follows `segments` (taken from the front) down the children, appending
  // every visited field to `out`; true when every segment matched.
  bool ResolvePath(std::deque<std::string>* segments, std::vector<const Field*>* out) const;
  // As ResolvePath, falling back to an ASCII case-insensitive name match.
  bool ResolvePathCaseInsensitive(std::deque<std::string>* segments,
                                  std::vector<const Field*>* out) const;
  // A copy with every member but `children`, which becomes `new_children`.
  Field WithChildren(std::vector<Field> new_children) const;
  Field ProjectPath(const std::vector<std::string>& segments, size_t from = 0) const;
  std::optional<Field> ProjectByIds(const std::unordered_set<int32_t>& ids, bool keep_all) const;
  Result<Field> ProjectByField(const Field& other, bool error_on_mismatch) const;
  Result<Field> Intersection(const Field& other, bool ignore_types) const;
  // Merges `other` into this field (children only). On failure this field may
  // be left partly merged.
  Status Merge(const Field& other);
  Field MergeWithReference(const Field& other, const Field& reference) const;
  // The part of this field that `other` does not cover, or none.
  std::optional<Field> Exclude(const Field& other) const;
};

// --- Field paths --------------------------------------------------------------

// Splits a dotted path into segments; a segment may be backtick-quoted (a
// doubled backtick inside is one backtick). Fails with a Schema error.
Result<std::vector<std::string>> ParseFieldPath(
    std::string_view path, SourceLocation location = SourceLocation::Current());
// The inverse: segments of letters, digits and '_' (in the Unicode sense) stay
// bare, others are quoted.
std::string FormatFieldPath(const std::vector<std::string>& segments);
// Every segment quoted; "*" unchanged; an unparsable text is one segment.
std::string NormalizeFieldPath(std::string_view path);

// Depth-first pre-order walk over a list of fields and their descendants.
class FieldPreOrderIter {
 public:
  explicit FieldPreOrderIter(const std::vector<Field>& fields);
  // The next field, or null at the end.
  const Field* Next();

 private:
  std::vector<const Field*> stack_;
};

}  // namespace vantri::quarn
