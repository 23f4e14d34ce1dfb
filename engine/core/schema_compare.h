// Comparison of an actual schema with an expected one under options, and the
// explanation of a difference. Pure functions over borrowed schemas.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/core/schema.h"

namespace vantri::quarn {

enum class NullabilityRule {
  kExact = 0,            // both flags equal
  kStricterAllowed = 1,  // only an actual nullable against an expected non-nullable fails
  kSkip = 2,             // not compared
};

struct SchemaMatchOptions {
  bool match_metadata = false;
  bool match_dictionary = false;
  bool match_field_ids = false;
  bool allow_missing_nullable = false;
  bool any_field_order = false;
  bool allow_subset = false;
  NullabilityRule nullability = NullabilityRule::kExact;
};

bool CompareFieldWithOptions(const Field& actual, const Field& expected,
                             const SchemaMatchOptions& options);
bool CompareFieldLists(const std::vector<Field>& actual, const std::vector<Field>& expected,
                       const SchemaMatchOptions& options);
bool CompareSchemaWithOptions(const Schema& actual, const Schema& expected,
                              const SchemaMatchOptions& options);
// SchemaMismatch carrying the explanation ("unknown reason" when there is none).
Status CheckCompatible(const Schema& actual, const Schema& expected,
                       const SchemaMatchOptions& options,
                       SourceLocation location = SourceLocation::Current());
std::optional<std::string> ExplainSchemaDifference(const Schema& actual, const Schema& expected,
                                                   const SchemaMatchOptions& options);
std::vector<std::string> ExplainFieldDifferences(const std::vector<Field>& actual,
                                                 const std::vector<Field>& expected,
                                                 const SchemaMatchOptions& options,
                                                 const std::string* prefix = nullptr);

}  // namespace vantri::quarn
