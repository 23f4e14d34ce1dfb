// The engine schema: top-level `Field`s with unique, stable field ids plus a
// text metadata map; its conversion to and from columnar schemas, validation,
// id assignment, path lookups, projection and merge.
//
// Schemas are plain values (copies are deep). Readers share them by reference
// and never mutate a shared schema.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/core/field.h"
#include "lib/arrow/type.h"
#include "lib/base/status.h"

namespace vantri::quarn {

class Schema {
 public:
  std::vector<Field> fields;
  FieldMetadata metadata;

  // Converts, assigns ids 0, 1, ... in pre-order, validates and checks the
  // unenforced primary key.
  static Result<Schema> TryFromArrow(const arrow::Schema& schema);
  // No dot in a top-level name, unique top-level names, every id >= 0 and unique.
  Status Validate() const;
  // Gives fresh ids, in pre-order, to fields with negative ids; fresh ids
  // start above the largest id in use and above `floor` when given. Rewrites
  // every parent id.
  void AssignMissingFieldIds(std::optional<int32_t> floor = std::nullopt);
  // All ids in pre-order.
  std::vector<int32_t> FieldIds() const;
  Result<arrow::SchemaPtr> ToArrow() const;
  // The primary-key fields ordered by position (position 0 last), then id.
  std::vector<const Field*> UnenforcedPrimaryKey() const;
  bool AllFieldsNullable() const;
  // Appends the converted fields with unassigned ids. Fails with Internal when
  // a top-level name would repeat (the appended fields then stay; discard the
  // schema).
  Status Extend(const arrow::FieldVector& new_fields);

  // Structural debug text; `pretty` puts one item per line.
  std::string Debug(bool pretty = false) const;

  // --- Lookups --------------------------------------------------------------
  // The field a path names, or null (also for an unparsable path).
  const Field* ResolveFieldPath(std::string_view path) const;
  // As ResolveFieldPath, falling back to ASCII case-insensitive names.
  const Field* FieldCaseInsensitive(std::string_view path) const;
  // Top-level field first, the field with `id` last; none when absent.
  std::optional<std::vector<const Field*>> FieldAncestry(int32_t id) const;
  // The formatted path of the field with `id`; Index error when absent.
  Result<std::string> FieldPath(int32_t id) const;

  // --- Projection and merge -------------------------------------------------
  Schema ProjectByIds(const std::vector<int32_t>& ids, bool include_all_children) const;
  // Narrows by column references in order of first mention; "_rowid" and
  // "_rowaddr" are skipped; a missing column fails ("Column {} does not exist").
  Result<Schema> Project(const std::vector<std::string>& columns) const;
  // Narrows by the top-level fields of `projection`, in its order.
  Result<Schema> ProjectBySchema(const Schema& projection, bool ignore_missing = false,
                                 bool error_on_type_mismatch = true) const;
  Result<Schema> ProjectByArrowSchema(const arrow::Schema& projection, bool ignore_missing = false,
                                      bool error_on_type_mismatch = true) const;
  Result<Schema> IntersectByName(const std::vector<Field>& others, bool ignore_types) const;
  // Fields of this schema merged with same-named ones of `other`, then the
  // other's new fields with id -1; metadata merged, the other's values win.
  Result<Schema> Merge(const arrow::Schema& other) const;

 private:
  Status CheckPrimaryKey() const;
};

}  // namespace vantri::quarn
