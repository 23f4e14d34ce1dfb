#include "backend/tables.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "backend/error.h"
#include "backend/payload.h"
#include "lib/arrow/array.h"
#include "lib/arrow/builder.h"
#include "lib/base/strings.h"

namespace vantri::backend {

namespace tables_detail {

using arrow::ArrayPtr;
using arrow::MakeField;
using arrow::RecordBatchPtr;

constexpr uint64_t kNanosPerSecond = 1'000'000'000;
constexpr uint32_t kMaxListLength = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());

arrow::FieldPtr ItemField() { return MakeField("item", arrow::Float32(), true); }

Result<ArrayPtr> Finish(arrow::ArrayBuilder& builder) {
  ASSIGN_OR_RETURN_WITH(ArrayPtr array, builder.Finish(), WrapArrow);
  return array;
}

Result<ArrayPtr> Utf8Column(std::optional<std::string_view> value) {
  arrow::StringBuilder b(arrow::Utf8());
  if (value) {
    b.Append(*value);
  } else {
    b.AppendNull();
  }
  return Finish(b);
}

template <typename T>
Result<ArrayPtr> NumberColumn(arrow::DataTypePtr type, std::optional<T> value) {
  arrow::NumericBuilder<T> b(std::move(type));
  if (value) {
    b.Append(*value);
  } else {
    b.AppendNull();
  }
  return Finish(b);
}

Result<ArrayPtr> BoolColumn(bool value) {
  arrow::BooleanBuilder b;
  b.Append(value);
  return Finish(b);
}

// One list row holding `values`, or a null row.
Result<ArrayPtr> FloatListColumn(const std::vector<float>* values) {
  arrow::ListBuilder b(arrow::List(ItemField()),
                       std::make_unique<arrow::NumericBuilder<float>>(arrow::Float32()));
  if (values) {
    b.Append();
    auto* items = static_cast<arrow::NumericBuilder<float>*>(b.value_builder());
    items->AppendValues(values->data(), static_cast<int64_t>(values->size()));
  } else {
    b.AppendNull();
  }
  return Finish(b);
}

Result<ArrayPtr> FixedFloatListColumn(const std::vector<float>& values, int32_t size) {
  arrow::FixedSizeListBuilder b(arrow::FixedSizeList(ItemField(), size),
                                std::make_unique<arrow::NumericBuilder<float>>(arrow::Float32()));
  b.Append();
  auto* items = static_cast<arrow::NumericBuilder<float>*>(b.value_builder());
  items->AppendValues(values.data(), static_cast<int64_t>(values.size()));
  return Finish(b);
}

Result<RecordBatchPtr> MakeBatch(arrow::SchemaPtr schema, arrow::ArrayVector columns) {
  ASSIGN_OR_RETURN_WITH(RecordBatchPtr batch,
                        arrow::RecordBatch::Make(std::move(schema), std::move(columns)), WrapArrow);
  return batch;
}

// The first batch's column `name` when it has type `type`, else null.
ArrayPtr TypedColumn(const arrow::RecordBatch& batch, std::string_view name, arrow::Type type) {
  ArrayPtr column = batch.GetColumnByName(name);
  if (column == nullptr || column->type_id() != type) return nullptr;
  return column;
}

}  // namespace tables_detail

using tables_detail::ArrayPtr;
using tables_detail::MakeField;
using tables_detail::RecordBatchPtr;

arrow::SchemaPtr MemoriesSchema(uint64_t schema_version) {
  arrow::FieldVector fields = {
      MakeField("id", arrow::Utf8(), false),
      MakeField("scope_id", arrow::Utf8(), false),
      MakeField("kind", arrow::Utf8(), false),
      MakeField("title", arrow::Utf8(), false),
      MakeField("summary", arrow::Utf8(), false),
      MakeField("detail", arrow::Utf8(), false),
      MakeField("fts_text", arrow::Utf8(), false),
      MakeField("importance", arrow::UInt32(), false),
      MakeField("confidence", arrow::UInt32(), false),
      MakeField("created_at_secs", arrow::UInt64(), false),
      MakeField("created_at_nanos", arrow::UInt32(), false),
      MakeField("updated_at_secs", arrow::UInt64(), false),
      MakeField("updated_at_nanos", arrow::UInt32(), false),
  };
  if (schema_version >= 2) {
    fields.push_back(MakeField("embedding_model", arrow::Utf8(), true));
    fields.push_back(MakeField("embedding_dimensions", arrow::UInt32(), true));
    fields.push_back(MakeField("embedding_updated_at_secs", arrow::UInt64(), true));
    fields.push_back(MakeField("embedding_updated_at_nanos", arrow::UInt32(), true));
  }
  if (schema_version > 2) {
    fields.push_back(MakeField("embedding", arrow::List(tables_detail::ItemField()), true));
  }
  fields.push_back(MakeField("pinned", arrow::Boolean(), false));
  fields.push_back(MakeField("payload_json", arrow::Utf8(), false));
  return arrow::MakeSchema(std::move(fields));
}

arrow::SchemaPtr CheckpointsSchema() {
  return arrow::MakeSchema({MakeField("name", arrow::Utf8(), false),
                            MakeField("version", arrow::UInt64(), false),
                            MakeField("created_at_secs", arrow::UInt64(), false),
                            MakeField("created_at_nanos", arrow::UInt32(), false),
                            MakeField("payload_json", arrow::Utf8(), false)});
}

arrow::SchemaPtr SchemaMetadataSchema() {
  return arrow::MakeSchema({MakeField("schema_version", arrow::UInt64(), false)});
}

arrow::SchemaPtr VectorConfigSchema() {
  return arrow::MakeSchema({MakeField("vectors_enabled", arrow::Boolean(), false),
                            MakeField("auto_embed_on_write", arrow::Boolean(), false),
                            MakeField("embedding_model", arrow::Utf8(), true),
                            MakeField("embedding_dimensions", arrow::UInt32(), true)});
}

Result<arrow::SchemaPtr> MemoryEmbeddingsSchema(uint32_t dimensions) {
  if (dimensions == 0) {
    return InvalidVectorSettings(
        "memory_embeddings schema requires a non-zero embedding dimension");
  }
  if (dimensions > tables_detail::kMaxListLength) {
    return InvalidVectorSettings(
        StrFormat("embedding dimension `{}` exceeds supported Arrow size", dimensions));
  }
  return arrow::MakeSchema(
      {MakeField("memory_id", arrow::Utf8(), false),
       MakeField("embedding_model", arrow::Utf8(), false),
       MakeField("embedding_updated_at_secs", arrow::UInt64(), false),
       MakeField("embedding_updated_at_nanos", arrow::UInt32(), false),
       MakeField("embedding",
                 arrow::FixedSizeList(tables_detail::ItemField(), static_cast<int32_t>(dimensions)),
                 false)});
}

std::optional<std::pair<uint64_t, uint32_t>> SplitTimestamp(Timestamp t) {
  int64_t nanos = t.time_since_epoch().count();
  if (nanos < 0) return std::nullopt;
  uint64_t n = static_cast<uint64_t>(nanos);
  return std::make_pair(n / tables_detail::kNanosPerSecond,
                        static_cast<uint32_t>(n % tables_detail::kNanosPerSecond));
}

Result<RecordBatchPtr> BuildMemoryBatch(const MemoryRecord& record, uint64_t schema_version,
                                        const EmbeddingRecord* embedding) {
  using namespace tables_detail;  // NOLINT(google-build-using-namespace)
  ASSIGN_OR_RETURN_WITH(std::string payload, EncodeMemoryPayload(record), WrapJson);
  std::optional<std::pair<uint64_t, uint32_t>> embedded_at;
  if (embedding != nullptr) {
    embedded_at = SplitTimestamp(embedding->updated_at);
    if (!embedded_at) return TimestampOutOfRange("embedding_updated_at");
  }
  // The payload was written, so both times are at or after the epoch.
  auto created = *SplitTimestamp(record.created_at);
  auto updated = *SplitTimestamp(record.updated_at);
  arrow::SchemaPtr schema = MemoriesSchema(schema_version);
  arrow::ArrayVector columns;
  auto add = [&columns](Result<ArrayPtr> column) -> Status {
    ASSIGN_OR_RETURN(ArrayPtr c, std::move(column));
    columns.push_back(std::move(c));
    return Status::OK();
  };
  TRY(add(Utf8Column(record.id)));
  TRY(add(Utf8Column(record.scope_id)));
  TRY(add(Utf8Column(kMemoryKindNames[static_cast<size_t>(record.kind)])));
  TRY(add(Utf8Column(record.title)));
  TRY(add(Utf8Column(record.summary)));
  TRY(add(Utf8Column(record.detail)));
  TRY(add(Utf8Column(record.fts_text)));
  TRY(add(NumberColumn<uint32_t>(arrow::UInt32(), record.importance)));
  TRY(add(NumberColumn<uint32_t>(arrow::UInt32(), record.confidence)));
  TRY(add(NumberColumn<uint64_t>(arrow::UInt64(), created.first)));
  TRY(add(NumberColumn<uint32_t>(arrow::UInt32(), created.second)));
  TRY(add(NumberColumn<uint64_t>(arrow::UInt64(), updated.first)));
  TRY(add(NumberColumn<uint32_t>(arrow::UInt32(), updated.second)));
  if (schema_version >= 2) {
    std::optional<std::string_view> model;
    std::optional<uint32_t> dims;
    std::optional<uint64_t> secs;
    std::optional<uint32_t> nanos;
    if (embedding != nullptr) {
      model = embedding->model;
      dims = embedding->dimensions;
      secs = embedded_at->first;
      nanos = embedded_at->second;
    }
    TRY(add(Utf8Column(model)));
    TRY(add(NumberColumn<uint32_t>(arrow::UInt32(), dims)));
    TRY(add(NumberColumn<uint64_t>(arrow::UInt64(), secs)));
    TRY(add(NumberColumn<uint32_t>(arrow::UInt32(), nanos)));
  }
  if (schema_version > 2) {
    TRY(add(FloatListColumn(embedding != nullptr ? &embedding->vector : nullptr)));
  }
  TRY(add(BoolColumn(record.pin_state.pinned)));
  TRY(add(Utf8Column(payload)));
  return MakeBatch(std::move(schema), std::move(columns));
}

Result<RecordBatchPtr> BuildEmbeddingBatch(std::string_view memory_id,
                                           const EmbeddingRecord& embedding) {
  using namespace tables_detail;  // NOLINT(google-build-using-namespace)
  auto at = SplitTimestamp(embedding.updated_at);
  if (!at) return TimestampOutOfRange("embedding_updated_at");
  ASSIGN_OR_RETURN(arrow::SchemaPtr schema, MemoryEmbeddingsSchema(embedding.dimensions));
  if (embedding.vector.size() != embedding.dimensions) {
    return InvalidVectorSettings(StrFormat("provider returned {} dimensions but store expects {}",
                                           embedding.vector.size(), embedding.dimensions));
  }
  arrow::ArrayVector columns;
  ASSIGN_OR_RETURN(ArrayPtr id, Utf8Column(memory_id));
  ASSIGN_OR_RETURN(ArrayPtr model, Utf8Column(embedding.model));
  ASSIGN_OR_RETURN(ArrayPtr secs, NumberColumn<uint64_t>(arrow::UInt64(), at->first));
  ASSIGN_OR_RETURN(ArrayPtr nanos, NumberColumn<uint32_t>(arrow::UInt32(), at->second));
  ASSIGN_OR_RETURN(
      ArrayPtr vector,
      FixedFloatListColumn(embedding.vector, static_cast<int32_t>(embedding.dimensions)));
  return MakeBatch(std::move(schema), {id, model, secs, nanos, vector});
}

Result<RecordBatchPtr> BuildCheckpointBatch(const Checkpoint& checkpoint) {
  using namespace tables_detail;  // NOLINT(google-build-using-namespace)
  auto at = SplitTimestamp(checkpoint.created_at);
  if (!at) return TimestampOutOfRange("checkpoint_created_at");
  ASSIGN_OR_RETURN_WITH(std::string payload, EncodeCheckpointPayload(checkpoint), WrapJson);
  ASSIGN_OR_RETURN(ArrayPtr name, Utf8Column(checkpoint.name));
  ASSIGN_OR_RETURN(ArrayPtr version, NumberColumn<uint64_t>(arrow::UInt64(), checkpoint.version));
  ASSIGN_OR_RETURN(ArrayPtr secs, NumberColumn<uint64_t>(arrow::UInt64(), at->first));
  ASSIGN_OR_RETURN(ArrayPtr nanos, NumberColumn<uint32_t>(arrow::UInt32(), at->second));
  ASSIGN_OR_RETURN(ArrayPtr json, Utf8Column(payload));
  return MakeBatch(CheckpointsSchema(), {name, version, secs, nanos, json});
}

Result<RecordBatchPtr> BuildSchemaVersionBatch(uint64_t schema_version) {
  using namespace tables_detail;  // NOLINT(google-build-using-namespace)
  ASSIGN_OR_RETURN(ArrayPtr column, NumberColumn<uint64_t>(arrow::UInt64(), schema_version));
  return MakeBatch(SchemaMetadataSchema(), {column});
}

Result<RecordBatchPtr> BuildVectorConfigBatch(const VectorConfig& config) {
  using namespace tables_detail;  // NOLINT(google-build-using-namespace)
  ASSIGN_OR_RETURN(ArrayPtr enabled, BoolColumn(config.vectors_enabled));
  ASSIGN_OR_RETURN(ArrayPtr auto_embed, BoolColumn(config.auto_embed_on_write));
  std::optional<std::string_view> model;
  if (config.embedding_model) model = *config.embedding_model;
  ASSIGN_OR_RETURN(ArrayPtr model_column, Utf8Column(model));
  ASSIGN_OR_RETURN(ArrayPtr dims,
                   NumberColumn<uint32_t>(arrow::UInt32(), config.embedding_dimensions));
  return MakeBatch(VectorConfigSchema(), {enabled, auto_embed, model_column, dims});
}

Result<std::vector<std::string>> PayloadTexts(const std::vector<RecordBatchPtr>& batches) {
  std::vector<std::string> texts;
  for (const RecordBatchPtr& batch : batches) {
    if (batch->num_columns() == 0 || batch->column(0)->type_id() != arrow::Type::kUtf8) {
      return InvalidPersistedData("payload_json", "expected Utf8 payload column");
    }
    const arrow::Array& column = *batch->column(0);
    arrow::VarBinaryView<int32_t> view(column);
    for (int64_t i = 0; i < batch->num_rows(); ++i) {
      if (view.IsNull(i))
        return InvalidPersistedData("payload_json", "payload column contained null");
      texts.emplace_back(view.Value(i));
    }
  }
  return texts;
}

Result<uint64_t> SchemaVersionFromBatches(const std::vector<RecordBatchPtr>& batches) {
  constexpr std::string_view kSubject = "schema_version";
  if (batches.empty()) return InvalidPersistedData(kSubject, "missing schema metadata row");
  ArrayPtr column = tables_detail::TypedColumn(*batches[0], kSubject, arrow::Type::kUInt64);
  if (column == nullptr) return InvalidPersistedData(kSubject, "expected UInt64 column");
  if (column->length() == 0) return InvalidPersistedData(kSubject, "missing schema_version value");
  if (column->IsNull(0)) return InvalidPersistedData(kSubject, "null schema_version value");
  return arrow::PrimitiveView<uint64_t>(*column).Value(0);
}

Result<VectorConfig> VectorConfigFromBatches(const std::vector<RecordBatchPtr>& batches) {
  using tables_detail::TypedColumn;
  constexpr std::string_view kTable = "vector_config";
  if (batches.empty()) return InvalidPersistedData(kTable, "missing vector config row");
  const arrow::RecordBatch& batch = *batches[0];
  ArrayPtr enabled = TypedColumn(batch, "vectors_enabled", arrow::Type::kBoolean);
  if (enabled == nullptr) return InvalidPersistedData("vectors_enabled", "expected Boolean column");
  ArrayPtr auto_embed = TypedColumn(batch, "auto_embed_on_write", arrow::Type::kBoolean);
  if (auto_embed == nullptr) {
    return InvalidPersistedData("auto_embed_on_write", "expected Boolean column");
  }
  ArrayPtr model = TypedColumn(batch, "embedding_model", arrow::Type::kUtf8);
  if (model == nullptr) return InvalidPersistedData("embedding_model", "expected Utf8 column");
  ArrayPtr dims = TypedColumn(batch, "embedding_dimensions", arrow::Type::kUInt32);
  if (dims == nullptr)
    return InvalidPersistedData("embedding_dimensions", "expected UInt32 column");
  if (enabled->length() == 0 || auto_embed->length() == 0) {
    return InvalidPersistedData(kTable, "missing vector config value");
  }
  if (enabled->IsNull(0) || auto_embed->IsNull(0)) {
    return InvalidPersistedData(kTable, "null vector config boolean");
  }
  VectorConfig config;
  config.vectors_enabled = arrow::BooleanView(*enabled).Value(0);
  config.auto_embed_on_write = arrow::BooleanView(*auto_embed).Value(0);
  // A column shorter than the Boolean ones leaves its setting unset.
  if (model->length() > 0 && !model->IsNull(0)) {
    config.embedding_model = std::string(arrow::VarBinaryView<int32_t>(*model).Value(0));
  }
  if (dims->length() > 0 && !dims->IsNull(0)) {
    config.embedding_dimensions = arrow::PrimitiveView<uint32_t>(*dims).Value(0);
  }
  return config;
}

Status ValidateVectorConfig(const VectorConfig& config,
                            const std::optional<ProviderIdentity>& provider) {
  if (config.auto_embed_on_write && !config.vectors_enabled) {
    return InvalidVectorSettings("auto-embed-on-write requires vectors_enabled=true");
  }
  if (!provider) return Status::OK();
  if (config.embedding_model && *config.embedding_model != provider->model) {
    return InvalidVectorSettings(
        StrFormat("configured embedding model `{}` does not match provider `{}`",
                  *config.embedding_model, provider->model));
  }
  if (config.embedding_dimensions && *config.embedding_dimensions != provider->dimensions) {
    return InvalidVectorSettings(
        StrFormat("configured embedding dimensions `{}` do not match provider `{}`",
                  *config.embedding_dimensions, provider->dimensions));
  }
  return Status::OK();
}

Result<EmbeddedMemories> InlineEmbeddingsFromBatches(const std::vector<RecordBatchPtr>& batches) {
  using tables_detail::TypedColumn;
  EmbeddedMemories out;
  for (const RecordBatchPtr& batch : batches) {
    ArrayPtr payload = TypedColumn(*batch, "payload_json", arrow::Type::kUtf8);
    if (payload == nullptr)
      return InvalidPersistedData("payload_json", "expected Utf8 payload column");
    ArrayPtr embedding = TypedColumn(*batch, "embedding", arrow::Type::kList);
    if (embedding == nullptr) {
      return InvalidPersistedData("embedding", "expected List<Float32> embedding column");
    }
    arrow::VarBinaryView<int32_t> payloads(*payload);
    arrow::VarListView<int32_t> lists(*embedding);
    for (int64_t i = 0; i < payload->length(); ++i) {
      if (payloads.IsNull(i))
        return InvalidPersistedData("payload_json", "payload column contained null");
      if (i >= embedding->length() || lists.IsNull(i)) continue;
      ASSIGN_OR_RETURN_WITH(MemoryRecord record, DecodeMemoryPayload(payloads.Value(i)), WrapJson);
      const arrow::Array& values = *lists.values();
      if (values.type_id() != arrow::Type::kFloat32) {
        return InvalidPersistedData("embedding", "embedding values must be Float32");
      }
      arrow::PrimitiveView<float> floats(values);
      out.records.push_back(std::move(record));
      out.vectors.Append(floats.values() + lists.value_offset(i),
                         static_cast<size_t>(lists.value_length(i)));
    }
  }
  return out;
}

Result<StoredEmbeddings> StoredEmbeddingsFromBatches(const std::vector<RecordBatchPtr>& batches) {
  using tables_detail::TypedColumn;
  StoredEmbeddings out;
  for (const RecordBatchPtr& batch : batches) {
    ArrayPtr ids = TypedColumn(*batch, "memory_id", arrow::Type::kUtf8);
    if (ids == nullptr) return InvalidPersistedData("memory_id", "expected Utf8 memory_id column");
    ArrayPtr embedding = TypedColumn(*batch, "embedding", arrow::Type::kFixedSizeList);
    if (embedding == nullptr) {
      return InvalidPersistedData("embedding", "expected FixedSizeList<Float32> embedding column");
    }
    arrow::VarBinaryView<int32_t> id_view(*ids);
    const int64_t size = embedding->type()->fixed_size();
    const arrow::Array& values = *embedding->child(0);
    for (int64_t i = 0; i < ids->length(); ++i) {
      if (id_view.IsNull(i))
        return InvalidPersistedData("memory_id", "memory_id column contained null");
      if (i >= embedding->length() || embedding->IsNull(i)) continue;
      if (values.type_id() != arrow::Type::kFloat32) {
        return InvalidPersistedData("embedding", "embedding values must be Float32");
      }
      int64_t start = (embedding->offset() + i) * size;
      if (start + size > values.length()) {
        return InvalidPersistedData("embedding", "embedding values are shorter than the list size");
      }
      arrow::PrimitiveView<float> floats(values);
      out.ids.emplace_back(id_view.Value(i));
      out.vectors.Append(floats.values() + start, static_cast<size_t>(size));
    }
  }
  return out;
}

Result<std::vector<std::string>> EmbeddingIdsFromBatches(
    const std::vector<RecordBatchPtr>& batches) {
  std::vector<std::string> out;
  for (const RecordBatchPtr& batch : batches) {
    ArrayPtr ids = tables_detail::TypedColumn(*batch, "memory_id", arrow::Type::kUtf8);
    if (ids == nullptr) return InvalidPersistedData("memory_id", "expected Utf8 memory_id column");
    arrow::VarBinaryView<int32_t> view(*ids);
    for (int64_t i = 0; i < ids->length(); ++i) {
      if (view.IsNull(i))
        return InvalidPersistedData("memory_id", "memory_id column contained null");
      out.emplace_back(view.Value(i));
    }
  }
  return out;
}

Result<MemoryMap> MemoriesByIdFromBatches(const std::vector<RecordBatchPtr>& batches) {
  using tables_detail::TypedColumn;
  MemoryMap out;
  for (const RecordBatchPtr& batch : batches) {
    ArrayPtr ids = TypedColumn(*batch, "id", arrow::Type::kUtf8);
    if (ids == nullptr) return InvalidPersistedData("id", "expected Utf8 id column");
    ArrayPtr payload = TypedColumn(*batch, "payload_json", arrow::Type::kUtf8);
    if (payload == nullptr)
      return InvalidPersistedData("payload_json", "expected Utf8 payload column");
    arrow::VarBinaryView<int32_t> id_view(*ids);
    arrow::VarBinaryView<int32_t> payloads(*payload);
    for (int64_t i = 0; i < ids->length(); ++i) {
      if (id_view.IsNull(i)) return InvalidPersistedData("id", "id column contained null");
      if (i >= payload->length() || payloads.IsNull(i)) {
        return InvalidPersistedData("payload_json", "payload column contained null");
      }
      ASSIGN_OR_RETURN_WITH(MemoryRecord record, DecodeMemoryPayload(payloads.Value(i)), WrapJson);
      out.insert_or_assign(std::string(id_view.Value(i)), std::move(record));
    }
  }
  return out;
}

EmbeddedMemories PairEmbeddingsWithRecords(const StoredEmbeddings& stored,
                                           const MemoryMap& memories) {
  EmbeddedMemories out;
  for (size_t i = 0; i < stored.ids.size(); ++i) {
    auto it = memories.find(stored.ids[i]);
    if (it == memories.end()) continue;
    out.records.push_back(it->second);
    out.vectors.Append(stored.vectors.row(i), stored.vectors.length(i));
  }
  return out;
}

std::string EmbeddingListLiteral(const std::vector<float>& vector) {
  // The SQL layer reads a number with a fraction or exponent as a double and
  // rounds it to the column's 32-bit float; a form is kept only when that
  // gives back exactly the value written.
  auto reads_back = [](const char* text, float value) {
    float back = static_cast<float>(std::strtod(text, nullptr));
    return std::memcmp(&back, &value, sizeof(float)) == 0;
  };
  std::string out = "[";
  char buf[64];
  for (size_t i = 0; i < vector.size(); ++i) {
    if (i > 0) out += ", ";
    const float v = vector[i];
    std::snprintf(buf, sizeof(buf), "%.9f", static_cast<double>(v));
    if (!reads_back(buf, v)) {
      auto [end, ec] = std::to_chars(buf, buf + sizeof(buf) - 1, v);
      *end = '\0';
      // The exact double of the value always reads back; the shortest float
      // form can miss by a double rounding.
      if (ec != std::errc() || !reads_back(buf, v)) {
        std::snprintf(buf, sizeof(buf), "%.17g", static_cast<double>(v));
      }
    }
    out += buf;
  }
  out += "]";
  return out;
}

}  // namespace vantri::backend
