// `Projection`: which columns of a base (a dataset) a read produces: selected
// field ids, flags for the system columns, and how blob columns are delivered.
// Built once, adjusted by the builder calls, read by the schema operations.
//
// A projection is a plain value owned by one task at a time; its base is shared
// and only read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/core/schema.h"
#include "lib/arrow/type.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// The object whose schema a projection selects from.
class ProjectionBase {
 public:
  virtual ~ProjectionBase() = default;
  virtual std::string DebugText() const = 0;
  virtual const Schema& schema() const = 0;
};

// A base over a fixed schema.
class SchemaProjectionBase final : public ProjectionBase {
 public:
  explicit SchemaProjectionBase(Schema schema) : schema_(std::move(schema)) {}
  std::string DebugText() const override { return schema_.Debug(); }
  const Schema& schema() const override { return schema_; }

 private:
  Schema schema_;
};

enum class BlobHandlingKind {
  kAllBinary,
  kBlobsDescriptions,
  kAllDescriptions,
  kSomeBlobsBinary,
  kSomeBinary
};
struct BlobHandling {
  BlobHandlingKind kind = BlobHandlingKind::kBlobsDescriptions;
  // For kSomeBlobsBinary and kSomeBinary: the blob fields kept as binary.
  std::unordered_set<int32_t> binary_ids;
};
enum class BlobVersion { kV1, kV2 };

class Projection {
 public:
  // No ids, no flags, descriptions for blobs, version 1 layout.
  static Projection Empty(std::shared_ptr<const ProjectionBase> base);
  // Every field id of the base, no system column.
  static Projection Full(std::shared_ptr<const ProjectionBase> base);

  Projection IncludeSchema(const Schema& schema) &&;
  // A system column name sets its flag; any other name is resolved as a field
  // path and selects its ancestors and all its descendants. InvalidInput
  // "Column {} does not exist" when it resolves to nothing.
  Result<Projection> IncludeColumn(std::string_view name) &&;
  // IncludeColumn for each name; a missing name is skipped when `ignore_missing`.
  Result<Projection> IncludeColumns(const std::vector<std::string>& names,
                                    bool ignore_missing = false) &&;
  Projection SubtractSchema(const Schema& schema) &&;
  Result<Projection> UnionArrowSchema(const arrow::Schema& schema, bool ignore_missing) &&;
  Result<Projection> SubtractArrowSchema(const arrow::Schema& schema, bool ignore_missing) &&;

  // The selected fields of the base, blob handling applied, no system columns.
  Schema ToBareSchema() const;
  // The bare schema plus the requested system columns in a fixed order. Fails
  // when a data field already has a requested system column's name.
  Result<Schema> ToSchema() const;
  Result<arrow::SchemaPtr> ToArrowSchema() const;
  Result<std::shared_ptr<const Schema>> IntoSchemaRef() &&;

  // `field` narrowed by this projection, blob handling applied; none when
  // nothing of it is selected.
  std::optional<Field> ProjectField(const Field& field) const;
  Field ApplyBlobHandling(const Field& field) const;

  std::string Debug() const;

  const std::shared_ptr<const ProjectionBase>& base() const { return base_; }
  std::unordered_set<int32_t> field_ids;
  bool with_row_id = false;
  bool with_row_addr = false;
  bool with_row_last_updated_at_version = false;
  bool with_row_created_at_version = false;
  BlobHandling blob_handling;
  BlobVersion blob_version = BlobVersion::kV1;

 private:
  explicit Projection(std::shared_ptr<const ProjectionBase> base) : base_(std::move(base)) {}
  // The flag of a system column name, or null.
  bool* FlagFor(std::string_view name);

  std::shared_ptr<const ProjectionBase> base_;
};

// The chain of fields from a top-level field down to the one `reference`
// names; none when it does not parse or does not resolve.
std::optional<std::vector<const Field*>> ResolveFieldChain(const std::vector<Field>& fields,
                                                           std::string_view reference);
// The first descendant (pre-order) with `id`; the field's own id is not compared.
const Field* FindChildById(const Field& field, int32_t id);

}  // namespace vantri::quarn
