#include "engine/core/schema_compare.h"

#include <unordered_map>
#include <unordered_set>

#include "engine/core/error.h"
#include "lib/arrow/array.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace schema_compare_detail {

bool NullabilityMatches(bool actual, bool expected, NullabilityRule rule) {
  switch (rule) {
    case NullabilityRule::kExact:
      return actual == expected;
    case NullabilityRule::kStricterAllowed:
      return !(actual && !expected);
    case NullabilityRule::kSkip:
      return true;
  }
  return true;
}

bool DictionariesMatch(const Field& actual, const Field& expected) {
  if (!actual.dictionary.has_value() || !expected.dictionary.has_value()) {
    return actual.dictionary.has_value() == expected.dictionary.has_value();
  }
  const auto& a = actual.dictionary->values;
  const auto& b = expected.dictionary->values;
  return a != nullptr && b != nullptr && arrow::ArraysEqual(*a, *b);
}

std::string PathOf(const std::string* prefix, const std::string& name) {
  return prefix == nullptr ? name : StrCat(*prefix, ".", name);
}

std::string MetadataDebug(const FieldMetadata& metadata) {
  std::vector<std::string> parts;
  for (const auto& [key, value] : metadata) {
    parts.push_back(StrCat(QuoteString(key), ": ", QuoteString(value)));
  }
  return StrCat("{", StrJoin(parts, ", "), "}");
}

}  // namespace schema_compare_detail

bool CompareFieldWithOptions(const Field& actual, const Field& expected,
                             const SchemaMatchOptions& options) {
  if (actual.name != expected.name || !(actual.logical_type == expected.logical_type)) {
    return false;
  }
  if (!schema_compare_detail::NullabilityMatches(actual.nullable, expected.nullable,
                                                 options.nullability)) {
    return false;
  }
  if (!CompareFieldLists(actual.children, expected.children, options)) return false;
  if (options.match_field_ids && actual.id != expected.id) return false;
  if (options.match_dictionary && !schema_compare_detail::DictionariesMatch(actual, expected)) {
    return false;
  }
  if (options.match_metadata && actual.metadata != expected.metadata) return false;
  return true;
}

bool CompareFieldLists(const std::vector<Field>& actual, const std::vector<Field>& expected,
                       const SchemaMatchOptions& options) {
  if (!options.allow_missing_nullable && !options.any_field_order && !options.allow_subset) {
    if (actual.size() != expected.size()) return false;
    for (size_t i = 0; i < actual.size(); ++i) {
      if (!CompareFieldWithOptions(actual[i], expected[i], options)) return false;
    }
    return true;
  }
  if (expected.empty()) return actual.empty();
  std::unordered_set<std::string_view> expected_names;
  for (const Field& field : expected) expected_names.insert(field.name);
  std::unordered_map<std::string_view, std::pair<const Field*, size_t>> by_name;
  for (size_t i = 0; i < actual.size(); ++i) {
    if (expected_names.count(actual[i].name) == 0) return false;
    by_name[actual[i].name] = {&actual[i], i};
  }
  size_t position = 0;
  for (const Field& wanted : expected) {
    auto it = by_name.find(wanted.name);
    if (it == by_name.end()) {
      if (options.allow_subset || (options.allow_missing_nullable && wanted.nullable)) continue;
      return false;
    }
    if (!CompareFieldWithOptions(*it->second.first, wanted, options)) return false;
    if (!options.any_field_order) {
      if (it->second.second < position) return false;
      position = it->second.second;
    }
  }
  return true;
}

bool CompareSchemaWithOptions(const Schema& actual, const Schema& expected,
                              const SchemaMatchOptions& options) {
  return CompareFieldLists(actual.fields, expected.fields, options) &&
         (!options.match_metadata || actual.metadata == expected.metadata);
}

std::vector<std::string> ExplainFieldDifferences(const std::vector<Field>& actual,
                                                 const std::vector<Field>& expected,
                                                 const SchemaMatchOptions& options,
                                                 const std::string* prefix) {
  using schema_compare_detail::PathOf;
  std::vector<std::string> texts;
  std::unordered_set<std::string_view> actual_names;
  for (const Field& field : actual) actual_names.insert(field.name);
  std::unordered_set<std::string_view> expected_names;
  for (const Field& field : expected) expected_names.insert(field.name);
  std::vector<std::string> missing;
  std::vector<std::string> unexpected;
  if (!options.allow_subset) {
    for (const Field& field : expected) {
      if (actual_names.count(field.name) > 0) continue;
      if (options.allow_missing_nullable && field.nullable) continue;
      missing.push_back(PathOf(prefix, field.name));
    }
  }
  for (const Field& field : actual) {
    if (expected_names.count(field.name) == 0) unexpected.push_back(PathOf(prefix, field.name));
  }
  if (!missing.empty() || !unexpected.empty()) {
    texts.push_back(StrCat("fields did not match, missing=[", StrJoin(missing, ", "),
                           "], unexpected=[", StrJoin(unexpected, ", "), "]"));
  }
  struct Pair {
    const Field* expected;
    const Field* actual;
    size_t position;
  };
  std::vector<Pair> pairs;
  for (const Field& wanted : expected) {
    for (size_t i = 0; i < actual.size(); ++i) {
      if (actual[i].name == wanted.name) {
        pairs.push_back({&wanted, &actual[i], i});
        break;
      }
    }
  }
  if (!options.any_field_order) {
    for (size_t i = 1; i < pairs.size(); ++i) {
      if (pairs[i].position < pairs[i - 1].position) {
        std::vector<std::string> expected_list;
        std::vector<std::string> actual_list;
        for (const Field& field : expected) expected_list.push_back(field.name);
        for (const Field& field : actual) actual_list.push_back(field.name);
        texts.push_back(StrCat("fields in different order, expected: [",
                               StrJoin(expected_list, ", "), "], actual: [",
                               StrJoin(actual_list, ", "), "]"));
        break;
      }
    }
  }
  for (const Pair& pair : pairs) {
    const Field& want = *pair.expected;
    const Field& got = *pair.actual;
    const std::string path = PathOf(prefix, want.name);
    std::vector<std::string> parts;
    if (options.match_field_ids && want.id != got.id) {
      parts.push_back(StrCat("`", path, "` should have id ", want.id, " but id was ", got.id));
    }
    if (!(want.logical_type == got.logical_type)) {
      parts.push_back(StrCat("`", path, "` should have type ", want.logical_type.text(),
                             " but type was ", got.logical_type.text()));
    }
    if (!schema_compare_detail::NullabilityMatches(got.nullable, want.nullable,
                                                   options.nullability)) {
      parts.push_back(StrCat("`", path, "` should have nullable=", want.nullable ? "true" : "false",
                             " but nullable=", got.nullable ? "true" : "false"));
    }
    if (options.match_dictionary && !schema_compare_detail::DictionariesMatch(got, want)) {
      parts.push_back(StrCat("dictionary for `", path, "` did not match expected dictionary"));
    }
    if (options.match_metadata && want.metadata != got.metadata) {
      parts.push_back(StrCat("metadata for `", path, "` did not match expected metadata"));
    }
    std::vector<std::string> children =
        ExplainFieldDifferences(got.children, want.children, options, &path);
    if (!children.empty()) {
      parts.push_back(StrCat("`", path, "` had mismatched children: ", StrJoin(children, ", ")));
    }
    if (!parts.empty()) texts.push_back(StrJoin(parts, ", "));
  }
  return texts;
}

std::optional<std::string> ExplainSchemaDifference(const Schema& actual, const Schema& expected,
                                                   const SchemaMatchOptions& options) {
  std::vector<std::string> texts = ExplainFieldDifferences(actual.fields, expected.fields, options);
  if (options.match_metadata && actual.metadata != expected.metadata) {
    texts.push_back(StrCat("metadata did not match, expected: ",
                           schema_compare_detail::MetadataDebug(expected.metadata),
                           ", actual: ", schema_compare_detail::MetadataDebug(actual.metadata)));
  }
  if (texts.empty()) return std::nullopt;
  return StrJoin(texts, ", ");
}

Status CheckCompatible(const Schema& actual, const Schema& expected,
                       const SchemaMatchOptions& options, SourceLocation location) {
  if (CompareSchemaWithOptions(actual, expected, options)) return Status::OK();
  std::optional<std::string> explanation = ExplainSchemaDifference(actual, expected, options);
  return Error::SchemaMismatch(explanation.value_or("unknown reason"), location);
}

}  // namespace vantri::quarn
