// Column definitions of a table: which columns hold caller-supplied values
// (physical) and which an embedding function fills from another column. They
// are kept beside the Arrow schema, inside the schema's own metadata map under
// `kColumnDefinitionsKey`, as a compact JSON array with one object per field:
//   {"kind":"Physical"}
//   {"kind":{"Embedding":{"source_column":"a","dest_column":"b" or null,
//                         "embedding_name":"f"}}}
//
// Thread safety: plain values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/arrow/type.h"
#include "lib/base/status.h"

namespace vantri::quarn::api {

inline constexpr std::string_view kColumnDefinitionsKey = "zidezur::column_definitions";

struct EmbeddingDefinition {
  std::string source_column;
  // Absent: the column is named `source_column` + "_embedding".
  std::optional<std::string> dest_column;
  // The name the embedding function is registered under.
  std::string embedding_name;
  bool operator==(const EmbeddingDefinition&) const = default;
};

struct ColumnDefinition {
  // Absent: a physical column.
  std::optional<EmbeddingDefinition> embedding;
  bool is_physical() const { return !embedding.has_value(); }
  bool operator==(const ColumnDefinition&) const = default;
};

// A schema and its column definitions; the n-th definition describes the
// n-th field. Reading does not check that the two have the same length.
struct TableLayout {
  arrow::SchemaPtr schema;
  std::vector<ColumnDefinition> definitions;

  // One physical definition per field.
  static TableLayout AllPhysical(arrow::SchemaPtr schema);
  // The definitions stored in the schema's metadata, or all physical without
  // the key. ApiError Runtime "Failed to deserialize column definitions: {}"
  // for a stored value that is not a JSON array of definitions.
  static Result<TableLayout> FromSchema(arrow::SchemaPtr schema);
  // The same fields with the metadata key set to the definitions' JSON
  // (replacing an earlier value; other entries kept).
  arrow::SchemaPtr IntoSchemaWithDefinitions() const;
};

// The compact JSON text of `definitions`.
std::string ColumnDefinitionsToJson(const std::vector<ColumnDefinition>& definitions);
// Parses the stored text. Errors as `TableLayout::FromSchema`.
Result<std::vector<ColumnDefinition>> ColumnDefinitionsFromJson(std::string_view text);

}  // namespace vantri::quarn::api
