#include "engine/index/build/index_create.h"

#include <deque>
#include <utility>

#include "engine/core/error.h"
#include "engine/core/field.h"
#include "engine/index/build/scalar_training.h"
#include "engine/index/scalar/dataset_indices.h"
#include "engine/index/scalar/scalar_index.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"

namespace vantri::quarn {

namespace index_create_detail {

// The resolved target of a request.
struct ResolvedColumn {
  const Field* field = nullptr;
  // The formatted path every build receives.
  std::string path;
  // The stem of the default name.
  std::string name_stem;
};

std::optional<ResolvedColumn> ResolveColumn(const Schema& schema, std::string_view reference) {
  Result<std::vector<std::string>> segments = ParseFieldPath(reference);
  if (!segments.ok() || segments->empty()) return std::nullopt;
  const Field* top = nullptr;
  for (const Field& field : schema.fields) {
    if (field.name == segments->front()) {
      top = &field;
      break;
    }
  }
  if (top == nullptr) {
    for (const Field& field : schema.fields) {
      if (EqualsIgnoreAsciiCase(field.name, segments->front())) {
        top = &field;
        break;
      }
    }
  }
  if (top == nullptr) return std::nullopt;
  std::deque<std::string> rest(segments->begin() + 1, segments->end());
  std::vector<const Field*> chain;
  if (!top->ResolvePathCaseInsensitive(&rest, &chain)) return std::nullopt;

  std::vector<std::string> names;
  bool any_dot = false;
  for (const Field* field : chain) {
    names.push_back(field->name);
    any_dot = any_dot || field->name.find('.') != std::string::npos;
  }
  ResolvedColumn resolved;
  resolved.field = chain.back();
  resolved.path = FormatFieldPath(names);
  resolved.name_stem = any_dot ? resolved.path : StrJoin(names, ".");
  return resolved;
}

bool OnTargetField(const IndexMetadata& record, int32_t field_id) {
  return record.fields.size() == 1 && record.fields.front() == field_id;
}

// The default name: "<stem>_idx", suffixed "_2", "_3", ... while an index of
// that name covers other fields.
std::string DefaultIndexName(const IndexList& indices, const std::string& stem, int32_t field_id) {
  const std::string base = stem + "_idx";
  std::string candidate = base;
  uint64_t counter = 2;
  bool conflict = true;
  while (conflict) {
    conflict = false;
    for (const IndexMetadata& record : indices) {
      if (record.name == candidate && !OnTargetField(record, field_id)) {
        candidate = StrCat(base, "_", counter++);
        conflict = true;
        break;
      }
    }
  }
  return candidate;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses the simple (32 hex digits), hyphenated, braced and URN forms.
// Returns the parser's message on failure.
Result<UuidBytes> ParseUuid(std::string_view text) {
  std::string_view body = text;
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  if (body.size() >= kUrnPrefix.size() &&
      EqualsIgnoreAsciiCase(body.substr(0, kUrnPrefix.size()), kUrnPrefix)) {
    body.remove_prefix(kUrnPrefix.size());
  } else if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, body.size() - 2);
  }
  const bool hyphenated = body.size() == 36;
  if (!hyphenated && body.size() != 32) {
    return Error::Index(
        StrFormat("invalid length: expected length 32 for simple format, found {}", text.size()));
  }
  UuidBytes bytes{};
  size_t digit = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (body[i] != '-') {
        return Error::Index(StrFormat("invalid group: expected '-' at character {}, found {}",
                                      i + 1, QuoteString(std::string(1, body[i]))));
      }
      continue;
    }
    const int value = HexValue(body[i]);
    if (value < 0) {
      return Error::Index(
          StrFormat("invalid character: expected a hexadecimal digit at {}, found {}", i + 1,
                    QuoteString(std::string(1, body[i]))));
    }
    bytes[digit / 2] = static_cast<uint8_t>(bytes[digit / 2] | (value << (digit % 2 == 0 ? 4 : 0)));
    ++digit;
  }
  return bytes;
}

Result<UuidBytes> NewIndexUuid(const std::optional<std::string>& given) {
  if (given.has_value()) {
    Result<UuidBytes> parsed = ParseUuid(*given);
    if (!parsed.ok()) {
      const Error* error = AsQuarnError(parsed.status());
      return Error::Index(StrFormat("Invalid UUID string provided: {}",
                                    error != nullptr ? error->text() : parsed.status().ToString()));
    }
    return parsed;
  }
  ASSIGN_OR_RETURN(std::string text, UuidV4String());
  return ParseUuid(text);
}

// The caller's params text, parsed as one JSON value and written again; none
// when absent or not JSON.
std::optional<std::string> NormalisedParamsText(const IndexParams& params) {
  const ScalarIndexParams* scalar = std::get_if<ScalarIndexParams>(&params);
  if (scalar == nullptr || !scalar->params.has_value()) return std::nullopt;
  Result<json::Value> value = json::Parse(*scalar->params);
  if (!value.ok()) return std::nullopt;
  return json::WriteCompact(*value);
}

Status NotSupportedMessage(std::string message,
                           SourceLocation location = SourceLocation::Current()) {
  return Error::NotSupported(TextError::Box(std::move(message)), location);
}

int64_t NowMillis() {
  const UtcTimestamp now = UtcTimestamp::Now();
  return now.seconds * 1000 + static_cast<int64_t>(now.nanos / 1'000'000);
}

enum class BuildPath { kBuiltinScalar, kCallerScalar, kFullText, kVector };

Result<BuildPath> ChoosePath(IndexType type, const IndexParams& params) {
  const std::string_view kind = IndexParamsKind(params);
  const bool scalar_kind = kind == kScalarIndexParamsKind;
  switch (type) {
    case IndexType::kBTree:
    case IndexType::kBitmap:
    case IndexType::kLabelList:
    case IndexType::kInverted:
    case IndexType::kNGram:
    case IndexType::kZoneMap:
    case IndexType::kBloomFilter:
    case IndexType::kRTree:
      if (scalar_kind) return BuildPath::kBuiltinScalar;
      break;
    case IndexType::kScalar:
      if (scalar_kind) return BuildPath::kCallerScalar;
      break;
    default:
      break;
  }
  if (type == IndexType::kInverted) return BuildPath::kFullText;
  if (kind == kVectorIndexParamsKind && IsVectorIndexType(type) && type != IndexType::kIvfRq) {
    return BuildPath::kVector;
  }
  if (type == IndexType::kFragmentReuse) {
    return Error::Index("Fragment reuse index can only be created through compaction");
  }
  return Error::Index(
      StrFormat("Index type {} with name {} is not supported", IndexTypeName(type), kind));
}

}  // namespace index_create_detail

std::string_view IndexParamsKind(const IndexParams& params) {
  if (std::holds_alternative<ScalarIndexParams>(params)) return kScalarIndexParamsKind;
  if (std::holds_alternative<InvertedIndexParams>(params)) return kInvertedIndexParamsKind;
  return kVectorIndexParamsKind;
}

bool ScalarIndexTypeAvailable(std::string_view name) {
  return ScalarIndexPluginRegistry::Global()->GetPluginByName(name).ok();
}

Result<IndexMetadata> CreateIndexUncommitted(Dataset& dataset, CreateIndexRequest request) {
  namespace cd = index_create_detail;

  if (request.columns.size() != 1) {
    return Error::Index("Only support building index on 1 column at the moment");
  }
  std::optional<cd::ResolvedColumn> column =
      cd::ResolveColumn(dataset.schema(), request.columns.front());
  if (!column.has_value()) {
    return Error::Index(
        StrFormat("CreateIndex: column '{}' does not exist", request.columns.front()));
  }
  const int32_t field_id = column->field->id;

  bool train = request.train;
  if (train) {
    ASSIGN_OR_RETURN(uint64_t rows, dataset.CountAllRows());
    train = rows != 0;
  }

  ASSIGN_OR_RETURN(std::shared_ptr<const IndexList> indices, LoadIndices(dataset));
  ASSIGN_OR_RETURN(std::shared_ptr<const FragReuseIndex> frag_reuse, OpenFragReuseIndex(dataset));
  (void)frag_reuse;  // Only vector builds take it, and none exists here yet.

  std::string name = request.name.has_value()
                         ? std::move(*request.name)
                         : cd::DefaultIndexName(*indices, column->name_stem, field_id);
  for (const IndexMetadata& record : *indices) {
    if (record.name != name) continue;
    if (!cd::OnTargetField(record, field_id)) {
      return Error::Index(StrFormat(
          "Index name '{} already exists with different fields, please specify a different name",
          name));
    }
    if (!request.replace) {
      return Error::Index(StrFormat(
          "Index name '{} already exists, please specify a different name or use replace=True",
          name));
    }
    break;
  }

  ASSIGN_OR_RETURN(UuidBytes uuid, cd::NewIndexUuid(request.index_uuid));
  const std::string uuid_text = UuidToString(uuid);

  ASSIGN_OR_RETURN(cd::BuildPath path, cd::ChoosePath(request.index_type, request.params));
  BuiltIndex built;
  switch (path) {
    case cd::BuildPath::kBuiltinScalar: {
      if (request.preprocessed_data != nullptr && request.index_type != IndexType::kBTree) {
        return Error::InvalidInputMessage(
            "Preprocessed data stream can only be provided for B-Tree index type at the moment.");
      }
      ASSIGN_OR_RETURN(BuiltinScalarIndexType builtin,
                       BuiltinScalarIndexTypeFrom(request.index_type));
      ScalarIndexParams params = ScalarIndexParams::ForBuiltin(builtin);
      if (std::optional<std::string> text = cd::NormalisedParamsText(request.params)) {
        params = std::move(params).WithParams(std::move(*text));
      }
      ASSIGN_OR_RETURN(built,
                       BuildScalarIndex(dataset, column->path, uuid_text, params, train,
                                        request.fragments, std::move(request.preprocessed_data)));
      break;
    }
    case cd::BuildPath::kCallerScalar: {
      ASSIGN_OR_RETURN(built, BuildScalarIndex(dataset, column->path, uuid_text,
                                               std::get<ScalarIndexParams>(request.params), train,
                                               request.fragments));
      break;
    }
    case cd::BuildPath::kFullText: {
      const InvertedIndexParams* inverted = std::get_if<InvertedIndexParams>(&request.params);
      if (inverted == nullptr) {
        return Error::Index("Inverted index type must take a InvertedIndexParams");
      }
      ScalarIndexParams params = ScalarIndexParams::ForBuiltin(BuiltinScalarIndexType::kInverted)
                                     .WithParams(inverted->ToJson());
      ASSIGN_OR_RETURN(built, BuildScalarIndex(dataset, column->path, uuid_text, params, train,
                                               request.fragments));
      break;
    }
    case cd::BuildPath::kVector: {
      if (!train) {
        return cd::NotSupportedMessage(StrFormat(
            "Creating empty vector indices with train=False is not yet implemented. Index '{}' "
            "for column '{}' cannot be created without training.",
            name, column->path));
      }
      return cd::NotSupportedMessage(
          StrFormat("building a {} index is not available yet", IndexTypeName(request.index_type)));
    }
  }

  IndexMetadata record;
  record.uuid = uuid;
  record.name = std::move(name);
  record.fields = {field_id};
  record.dataset_version = dataset.version_number();
  Bitmap covered;
  if (train) {
    if (request.fragments.has_value()) {
      for (uint32_t id : *request.fragments) covered.Add(id);
    } else {
      for (const Fragment& fragment : dataset.fragments()) {
        covered.Add(static_cast<uint32_t>(fragment.id));
      }
    }
  }
  record.fragment_bitmap = std::move(covered);
  record.index_details = std::make_shared<const pb::Any>(std::move(built.index_details));
  record.index_version = static_cast<int32_t>(built.index_version);
  record.created_at_ms = cd::NowMillis();
  return record;
}

Result<IndexMetadata> CreateIndex(Dataset& dataset, CreateIndexRequest request) {
  ASSIGN_OR_RETURN(IndexMetadata record, CreateIndexUncommitted(dataset, std::move(request)));
  const UuidBytes uuid = record.uuid;
  TRY(CommitIndexChange(dataset, {std::move(record)}, {}));
  ASSIGN_OR_RETURN(std::shared_ptr<const IndexList> indices, LoadIndices(dataset));
  for (const IndexMetadata& committed : *indices) {
    if (committed.uuid == uuid) return committed;
  }
  return Error::Internal(
      StrFormat("Index with UUID {} not found after commit", UuidToString(uuid)));
}

}  // namespace vantri::quarn
