#include <bit>
#include <cstring>
#include <limits>

#include "engine/table/codec_internal.h"
#include "engine/table/vector_messages.h"
#include "lib/base/strings.h"

namespace vantri::quarn::pb {

bool DiskAnn::operator==(const DiskAnn& other) const {
  return spec == other.spec && filename == other.filename && r == other.r &&
         std::bit_cast<uint32_t>(alpha) == std::bit_cast<uint32_t>(other.alpha) && l == other.l &&
         entries == other.entries;
}

namespace {

using protobuf::VarintSize;

// Merges one length-delimited occurrence of a vector-index message.
template <typename M, typename Fn>
Status ReadNested(WireReader& r, WireType wire_type, int budget, M* m, Fn&& merge) {
  return r.ReadMessage(wire_type, budget,
                       [&](FieldKey key, int inner) { return merge(r, key, inner, m); });
}

Status MergeTensor(WireReader& r, FieldKey key, int budget, Tensor* m) {
  constexpr std::string_view kMsg = "Tensor";
  switch (key.number) {
    case 1:
      return Trail(r.ReadInt32(key.wire_type, &m->data_type), kMsg, "data_type");
    case 2:
      return Trail(r.ReadRepeatedUInt32(key.wire_type, &m->shape), kMsg, "shape");
    case 3:
      return Trail(r.ReadBytes(key.wire_type, &m->data), kMsg, "data");
    default:
      return r.SkipField(key, budget);
  }
}

Status ReadTensor(WireReader& r, WireType wire_type, int budget, std::optional<Tensor>* m) {
  if (!m->has_value()) m->emplace();
  return ReadNested(r, wire_type, budget, &**m, MergeTensor);
}

Status MergeIvf(WireReader& r, FieldKey key, int budget, Ivf* m) {
  constexpr std::string_view kMsg = "Ivf";
  switch (key.number) {
    case 1:
      return Trail(r.ReadRepeatedFloat(key.wire_type, &m->centroids), kMsg, "centroids");
    case 2:
      return Trail(r.ReadRepeatedUInt64(key.wire_type, &m->offsets), kMsg, "offsets");
    case 3:
      return Trail(r.ReadRepeatedUInt32(key.wire_type, &m->lengths), kMsg, "lengths");
    case 4:
      return Trail(ReadTensor(r, key.wire_type, budget, &m->centroids_tensor), kMsg,
                   "centroids_tensor");
    case 5:
      return Trail(r.ReadDouble(key.wire_type, &m->loss.emplace()), kMsg, "loss");
    default:
      return r.SkipField(key, budget);
  }
}

Status MergePq(WireReader& r, FieldKey key, int budget, Pq* m) {
  constexpr std::string_view kMsg = "Pq";
  switch (key.number) {
    case 1:
      return Trail(r.ReadUInt32(key.wire_type, &m->num_bits), kMsg, "num_bits");
    case 2:
      return Trail(r.ReadUInt32(key.wire_type, &m->num_sub_vectors), kMsg, "num_sub_vectors");
    case 3:
      return Trail(r.ReadUInt32(key.wire_type, &m->dimension), kMsg, "dimension");
    case 4:
      return Trail(r.ReadRepeatedFloat(key.wire_type, &m->codebook), kMsg, "codebook");
    case 5:
      return Trail(ReadTensor(r, key.wire_type, budget, &m->codebook_tensor), kMsg,
                   "codebook_tensor");
    default:
      return r.SkipField(key, budget);
  }
}

Status MergeTransform(WireReader& r, FieldKey key, int budget, Transform* m) {
  constexpr std::string_view kMsg = "Transform";
  switch (key.number) {
    case 1:
      return Trail(r.ReadUInt64(key.wire_type, &m->position), kMsg, "position");
    case 2:
      return Trail(r.ReadRepeatedUInt32(key.wire_type, &m->shape), kMsg, "shape");
    case 3:
      return Trail(r.ReadInt32(key.wire_type, &m->type), kMsg, "type");
    default:
      return r.SkipField(key, budget);
  }
}

Status MergeDiskAnn(WireReader& r, FieldKey key, int budget, DiskAnn* m) {
  constexpr std::string_view kMsg = "DiskAnn";
  switch (key.number) {
    case 1:
      return Trail(r.ReadUInt32(key.wire_type, &m->spec), kMsg, "spec");
    case 2:
      return Trail(r.ReadString(key.wire_type, &m->filename), kMsg, "filename");
    case 3:
      return Trail(r.ReadUInt32(key.wire_type, &m->r), kMsg, "r");
    case 4:
      return Trail(r.ReadFloat(key.wire_type, &m->alpha), kMsg, "alpha");
    case 5:
      return Trail(r.ReadUInt32(key.wire_type, &m->l), kMsg, "l");
    case 6:
      return Trail(r.ReadRepeatedUInt64(key.wire_type, &m->entries), kMsg, "entries");
    default:
      return r.SkipField(key, budget);
  }
}

Status MergeEmptyStage(WireReader& r, FieldKey key, int budget, EmptyStage*) {
  return r.SkipField(key, budget);
}

Status MergeStage(WireReader& r, FieldKey key, int budget, VectorIndexStage* m) {
  constexpr std::string_view kMsg = "VectorIndexStage";
  using Stage = decltype(m->stage);
  switch (key.number) {
    case 1:
      return Trail(protobuf::ReadOneofMember<1>(&m->stage,
                                                [&](EmptyStage* s) {
                                                  return ReadNested(r, key.wire_type, budget, s,
                                                                    MergeEmptyStage);
                                                }),
                   kMsg, "empty_stage");
    case 2:
      return Trail(
          protobuf::ReadOneofMember<2>(
              &m->stage, [&](Ivf* s) { return ReadNested(r, key.wire_type, budget, s, MergeIvf); }),
          kMsg, "ivf");
    case 3:
      return Trail(
          protobuf::ReadOneofMember<3>(
              &m->stage, [&](Pq* s) { return ReadNested(r, key.wire_type, budget, s, MergePq); }),
          kMsg, "pq");
    case 4:
      return Trail(protobuf::ReadOneofMember<4>(&m->stage,
                                                [&](Transform* s) {
                                                  return ReadNested(r, key.wire_type, budget, s,
                                                                    MergeTransform);
                                                }),
                   kMsg, "transform");
    case 5:
      return Trail(
          protobuf::ReadOneofMember<5>(
              &m->stage,
              [&](DiskAnn* s) { return ReadNested(r, key.wire_type, budget, s, MergeDiskAnn); }),
          kMsg, "disk_ann");
    default:
      static_cast<void>(sizeof(Stage));
      return r.SkipField(key, budget);
  }
}

Status MergeVectorIndex(WireReader& r, FieldKey key, int budget, VectorIndex* m) {
  constexpr std::string_view kMsg = "VectorIndex";
  switch (key.number) {
    case 1:
      return Trail(r.ReadUInt32(key.wire_type, &m->spec_version), kMsg, "spec_version");
    case 2:
      return Trail(r.ReadUInt32(key.wire_type, &m->dimension), kMsg, "dimension");
    case 3: {
      VectorIndexStage fresh;
      TRY(Trail(ReadNested(r, key.wire_type, budget, &fresh, MergeStage), kMsg, "stages"));
      m->stages.push_back(std::move(fresh));
      return Status::OK();
    }
    case 4:
      return Trail(r.ReadInt32(key.wire_type, &m->metric_type), kMsg, "metric_type");
    default:
      return r.SkipField(key, budget);
  }
}

Status MergeIndex(WireReader& r, FieldKey key, int budget, Index* m) {
  constexpr std::string_view kMsg = "Index";
  switch (key.number) {
    case 1:
      return Trail(r.ReadString(key.wire_type, &m->name), kMsg, "name");
    case 2: {
      std::string column;
      TRY(Trail(r.ReadString(key.wire_type, &column), kMsg, "columns"));
      m->columns.push_back(std::move(column));
      return Status::OK();
    }
    case 3:
      return Trail(r.ReadUInt64(key.wire_type, &m->dataset_version), kMsg, "dataset_version");
    case 4:
      return Trail(r.ReadInt32(key.wire_type, &m->index_type), kMsg, "index_type");
    case 5: {
      if (!m->vector_index.has_value()) m->vector_index.emplace();
      return Trail(ReadNested(r, key.wire_type, budget, &*m->vector_index, MergeVectorIndex), kMsg,
                   "vector_index");
    }
    default:
      return r.SkipField(key, budget);
  }
}

Status MergeJsonIndexDetails(WireReader& r, FieldKey key, int budget, JsonIndexDetails* m) {
  constexpr std::string_view kMsg = "JsonIndexDetails";
  switch (key.number) {
    case 1:
      return Trail(r.ReadString(key.wire_type, &m->path), kMsg, "path");
    case 2:
      return Trail(ReadOptional(r, key.wire_type, budget, &m->target_details), kMsg,
                   "target_details");
    default:
      return r.SkipField(key, budget);
  }
}

template <typename M, typename Merge>
Result<M> DecodeWith(std::string_view bytes, Merge merge) {
  M m{};
  WireReader r(bytes);
  TRY(r.ReadTopLevel([&](FieldKey key, int budget) { return merge(r, key, budget, &m); }));
  return m;
}

// ---- Encoding

size_t PackedVarintPayload(const std::vector<uint32_t>& values) {
  size_t n = 0;
  for (uint32_t v : values) n += VarintSize(v);
  return n;
}
size_t PackedVarintPayload(const std::vector<uint64_t>& values) {
  size_t n = 0;
  for (uint64_t v : values) n += VarintSize(v);
  return n;
}
size_t DelimitedField(size_t payload) { return 1 + VarintSize(payload) + payload; }

void EncodeTensorBody(WireWriter& w, const Tensor& m) {
  w.SingularInt32(1, m.data_type);
  w.WritePackedUInt32(2, m.shape);
  if (!m.data.empty()) w.WriteBytes(3, std::span<const uint8_t>(m.data));
}
void WriteTensorField(WireWriter& w, uint32_t number, const std::optional<Tensor>& m) {
  if (m) w.WriteMessage(number, [&](WireWriter& inner) { EncodeTensorBody(inner, *m); });
}

void EncodeIvfBody(WireWriter& w, const Ivf& m) {
  w.WritePackedFloat(1, m.centroids);
  w.WritePackedUInt64(2, m.offsets);
  w.WritePackedUInt32(3, m.lengths);
  WriteTensorField(w, 4, m.centroids_tensor);
  if (m.loss) w.WriteDouble(5, *m.loss);
}
void EncodePqBody(WireWriter& w, const Pq& m) {
  w.SingularUInt32(1, m.num_bits);
  w.SingularUInt32(2, m.num_sub_vectors);
  w.SingularUInt32(3, m.dimension);
  w.WritePackedFloat(4, m.codebook);
  WriteTensorField(w, 5, m.codebook_tensor);
}
void EncodeTransformBody(WireWriter& w, const Transform& m) {
  w.SingularUInt64(1, m.position);
  w.WritePackedUInt32(2, m.shape);
  w.SingularInt32(3, m.type);
}
void EncodeDiskAnnBody(WireWriter& w, const DiskAnn& m) {
  w.SingularUInt32(1, m.spec);
  w.SingularString(2, m.filename);
  w.SingularUInt32(3, m.r);
  // Not equal to zero (so -0.0 is left out and NaN written).
  if (!(m.alpha == 0.0f)) w.WriteFloat(4, m.alpha);
  w.SingularUInt32(5, m.l);
  w.WritePackedUInt64(6, m.entries);
}
void EncodeStageBody(WireWriter& w, const VectorIndexStage& m) {
  switch (m.stage.index()) {
    case 1:
      w.WriteMessage(1, [](WireWriter&) {});
      break;
    case 2:
      w.WriteMessage(2, [&](WireWriter& inner) { EncodeIvfBody(inner, std::get<2>(m.stage)); });
      break;
    case 3:
      w.WriteMessage(3, [&](WireWriter& inner) { EncodePqBody(inner, std::get<3>(m.stage)); });
      break;
    case 4:
      w.WriteMessage(4,
                     [&](WireWriter& inner) { EncodeTransformBody(inner, std::get<4>(m.stage)); });
      break;
    case 5:
      w.WriteMessage(5, [&](WireWriter& inner) { EncodeDiskAnnBody(inner, std::get<5>(m.stage)); });
      break;
    default:
      break;
  }
}
void EncodeVectorIndexBody(WireWriter& w, const VectorIndex& m) {
  w.SingularUInt32(1, m.spec_version);
  w.SingularUInt32(2, m.dimension);
  for (const VectorIndexStage& stage : m.stages) {
    w.WriteMessage(3, [&](WireWriter& inner) { EncodeStageBody(inner, stage); });
  }
  w.SingularInt32(4, m.metric_type);
}

}  // namespace

Result<Tensor> DecodeTensor(std::string_view bytes) {
  return DecodeWith<Tensor>(bytes, MergeTensor);
}
Result<Ivf> DecodeIvf(std::string_view bytes) { return DecodeWith<Ivf>(bytes, MergeIvf); }
Result<Index> DecodeIndex(std::string_view bytes) { return DecodeWith<Index>(bytes, MergeIndex); }
Result<JsonIndexDetails> DecodeJsonIndexDetails(std::string_view bytes) {
  return DecodeWith<JsonIndexDetails>(bytes, MergeJsonIndexDetails);
}

size_t TensorEncodedLength(const Tensor& m) {
  size_t n = 0;
  if (m.data_type != 0) {
    n += 1 + VarintSize(static_cast<uint64_t>(static_cast<int64_t>(m.data_type)));
  }
  if (!m.shape.empty()) n += DelimitedField(PackedVarintPayload(m.shape));
  if (!m.data.empty()) n += DelimitedField(m.data.size());
  return n;
}

Status EncodeTensorWithLimit(const Tensor& tensor, std::string* out, size_t limit) {
  const size_t required = TensorEncodedLength(tensor);
  const size_t remaining = limit > out->size() ? limit - out->size() : 0;
  if (required > remaining) {
    return Status::Make(BaseCode::kOutOfRange,
                        StrCat("failed to encode Protobuf message; insufficient buffer capacity "
                               "(required: ",
                               required, ", remaining: ", remaining, ")"));
  }
  WireWriter w(out);
  EncodeTensorBody(w, tensor);
  return Status::OK();
}

Status EncodeTensor(const Tensor& tensor, std::string* out) {
  return EncodeTensorWithLimit(tensor, out,
                               static_cast<size_t>(std::numeric_limits<std::ptrdiff_t>::max()));
}

size_t IvfEncodedLength(const Ivf& m) {
  size_t n = 0;
  if (!m.centroids.empty()) n += DelimitedField(4 * m.centroids.size());
  if (!m.offsets.empty()) n += DelimitedField(PackedVarintPayload(m.offsets));
  if (!m.lengths.empty()) n += DelimitedField(PackedVarintPayload(m.lengths));
  if (m.centroids_tensor) n += DelimitedField(TensorEncodedLength(*m.centroids_tensor));
  if (m.loss) n += 9;
  return n;
}

std::string EncodeIvf(const Ivf& ivf) {
  std::string out;
  out.reserve(IvfEncodedLength(ivf));
  WireWriter w(&out);
  EncodeIvfBody(w, ivf);
  return out;
}

void EncodeIndex(const Index& m, std::string* out) {
  WireWriter w(out);
  w.SingularString(1, m.name);
  for (const std::string& column : m.columns) w.WriteString(2, column);
  w.SingularUInt64(3, m.dataset_version);
  w.SingularInt32(4, m.index_type);
  if (m.vector_index) {
    w.WriteMessage(5, [&](WireWriter& inner) { EncodeVectorIndexBody(inner, *m.vector_index); });
  }
}

void EncodeJsonIndexDetails(const JsonIndexDetails& m, std::string* out) {
  WireWriter w(out);
  w.SingularString(1, m.path);
  WriteNestedIfPresent(w, 2, m.target_details);
}

std::string TransformTypeText(int32_t value, const IntegerTextFormat& format) {
  std::string digits;
  if (value == kTransformTypeOpq) {
    digits = "Opq";
  } else if (format.radix == IntegerTextFormat::Radix::kDecimal) {
    digits = StrCat(value);
  } else {
    const char* alphabet = format.radix == IntegerTextFormat::Radix::kLowerHex ? "0123456789abcdef"
                                                                               : "0123456789ABCDEF";
    uint32_t bits = static_cast<uint32_t>(value);
    do {
      digits.insert(digits.begin(), alphabet[bits & 0xF]);
      bits >>= 4;
    } while (bits != 0);
  }
  if (digits.size() >= format.width) return digits;
  const size_t pad = format.width - digits.size();
  switch (format.align) {
    case IntegerTextFormat::Align::kLeft:
      return digits + std::string(pad, format.fill);
    case IntegerTextFormat::Align::kCenter:
      return std::string(pad / 2, format.fill) + digits + std::string(pad - pad / 2, format.fill);
    case IntegerTextFormat::Align::kRight:
      break;
  }
  return std::string(pad, format.fill) + digits;
}

namespace {
struct TransformTypeValue {
  int32_t value;
};
Status FormatDebug(DebugFormatter& f, const TransformTypeValue& t) {
  return f.WriteText(TransformTypeText(t.value));
}
}  // namespace

Status FormatDebug(DebugFormatter& f, const Transform& transform) {
  return f.Record("Transform")
      .Field("position", transform.position)
      .Field("shape", transform.shape)
      .Field("type", TransformTypeValue{transform.type})
      .Finish();
}

}  // namespace vantri::quarn::pb
