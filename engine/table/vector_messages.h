// The protobuf messages of vector indexes, as plain records: `Tensor` (a
// dense array with its element type and shape), the stages of the older
// vector index description (`Index`, `VectorIndex`, `VectorIndexStage`,
// `EmptyStage`, `Ivf`, `Pq`, `Transform`, `DiskAnn`), and
// `JsonIndexDetails`, the details record of the JSON index.
//
// Presence and decoding follow messages.h: unknown fields are skipped, later
// occurrences replace scalars and merge messages, repeated numbers accept the
// packed and the unpacked form, and any malformed input fails the whole
// decode with a `protobuf::DecodeError` naming the (message, field) trail.
// Enumerations are kept as their raw 32-bit numbers, named or not.
//
// Thread safety: plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/table/messages.h"
#include "lib/base/debug_format.h"
#include "lib/base/status.h"

namespace vantri::quarn::pb {

// Codes of `Tensor::data_type`.
enum class TensorDataType : int32_t {
  kBfloat16 = 0,
  kFloat16 = 1,
  kFloat32 = 2,
  kFloat64 = 3,
  kUint8 = 4,
  kUint16 = 5,
  kUint32 = 6,
  kUint64 = 7,
};

struct Tensor {
  int32_t data_type = 0;
  std::vector<uint32_t> shape;
  // Elements back to back, little-endian, row-major order of `shape`.
  std::vector<uint8_t> data;
  bool operator==(const Tensor&) const = default;
};

struct Ivf {
  // Older form of the centroids: all values, centroid after centroid.
  std::vector<float> centroids;
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> lengths;
  // Newer form: a 2-D tensor [partitions, dimension]; wins over `centroids`.
  std::optional<Tensor> centroids_tensor;
  std::optional<double> loss;
  bool operator==(const Ivf&) const = default;
};

struct Pq {
  uint32_t num_bits = 0;
  uint32_t num_sub_vectors = 0;
  uint32_t dimension = 0;
  std::vector<float> codebook;
  std::optional<Tensor> codebook_tensor;
  bool operator==(const Pq&) const = default;
};

// `TransformType` 0 is `Opq`; other values have no name.
inline constexpr int32_t kTransformTypeOpq = 0;

struct Transform {
  uint64_t position = 0;
  std::vector<uint32_t> shape;
  int32_t type = 0;
  bool operator==(const Transform&) const = default;
};

struct DiskAnn {
  uint32_t spec = 0;
  std::string filename;
  uint32_t r = 0;
  float alpha = 0;
  uint32_t l = 0;
  std::vector<uint64_t> entries;
  bool operator==(const DiskAnn& other) const;
};

struct EmptyStage {
  bool operator==(const EmptyStage&) const = default;
};

struct VectorIndexStage {
  // The oneof `stage`: 1 empty_stage, 2 ivf, 3 pq, 4 transform, 5 disk_ann.
  std::variant<std::monostate, EmptyStage, Ivf, Pq, Transform, DiskAnn> stage;
  bool operator==(const VectorIndexStage&) const = default;
};

struct VectorIndex {
  uint32_t spec_version = 0;
  uint32_t dimension = 0;
  std::vector<VectorIndexStage> stages;
  // The distance type's code: 0 L2, 1 Cosine, 2 Dot, 3 Hamming.
  int32_t metric_type = 0;
  bool operator==(const VectorIndex&) const = default;
};

struct Index {
  std::string name;
  std::vector<std::string> columns;
  uint64_t dataset_version = 0;
  int32_t index_type = 0;
  // The oneof `implementation`, whose only member is `vector_index` (5).
  std::optional<VectorIndex> vector_index;
  bool operator==(const Index&) const = default;
};

// Packed with the type URL "/quarn.index.pb.JsonIndexDetails".
struct JsonIndexDetails {
  std::string path;
  std::optional<Any> target_details;
  bool operator==(const JsonIndexDetails&) const = default;
};
inline constexpr std::string_view kJsonIndexDetailsTypeUrl = "/quarn.index.pb.JsonIndexDetails";

// ---- Codecs

Result<Tensor> DecodeTensor(std::string_view bytes);
Result<Ivf> DecodeIvf(std::string_view bytes);
Result<Index> DecodeIndex(std::string_view bytes);
Result<JsonIndexDetails> DecodeJsonIndexDetails(std::string_view bytes);

// Appends the tensor's encoding to `out`. The only failure: `out` cannot grow
// by the encoded length within `limit` bytes in all (by default the largest
// signed size), "failed to encode Protobuf message; insufficient buffer
// capacity (required: {}, remaining: {})"; nothing is written then.
Status EncodeTensor(const Tensor& tensor, std::string* out);
Status EncodeTensorWithLimit(const Tensor& tensor, std::string* out, size_t limit);
// The exact encoded length of a tensor's fields.
size_t TensorEncodedLength(const Tensor& tensor);

// The exact encoded length of an `Ivf`, and its encoding in a buffer of
// exactly that size.
size_t IvfEncodedLength(const Ivf& ivf);
std::string EncodeIvf(const Ivf& ivf);
void EncodeIndex(const Index& index, std::string* out);
void EncodeJsonIndexDetails(const JsonIndexDetails& details, std::string* out);

// ---- Text forms

// How an integer field is written in a text form.
struct IntegerTextFormat {
  enum class Radix { kDecimal, kLowerHex, kUpperHex };
  enum class Align { kRight, kLeft, kCenter };
  Radix radix = Radix::kDecimal;
  size_t width = 0;
  char fill = ' ';
  Align align = Align::kRight;
};

// The text of a `TransformType` value: "Opq" for 0 whatever the radix;
// otherwise the number (hexadecimal: the 32-bit two's-complement pattern, no
// sign), padded to the width.
std::string TransformTypeText(int32_t value, const IntegerTextFormat& format = {});

Status FormatDebug(DebugFormatter& f, const Transform& transform);

}  // namespace vantri::quarn::pb
