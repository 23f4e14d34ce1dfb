#include "engine/encoding/format.h"

#include <type_traits>
#include <utility>

#include "engine/core/error.h"
#include "lib/base/strings.h"
#include "lib/protobuf/wire.h"

namespace vantri::quarn {

namespace format_detail {

using protobuf::AppendTrail;
using protobuf::FieldKey;
using protobuf::WireReader;
using protobuf::WireWriter;
namespace e20 = encodings;
namespace e21 = encodings21;

// ---- Writing ------------------------------------------------------------------

void WriteBody(WireWriter& w, const e20::ArrayEncoding& m);
void WriteBody(WireWriter& w, const e20::Buffer& m);
void WriteBody(WireWriter& w, const e20::Compression& m);
void WriteBody(WireWriter& w, const e20::Flat& m);
void WriteBody(WireWriter& w, const e20::Nullable& m);
void WriteBody(WireWriter& w, const e20::NoNull& m);
void WriteBody(WireWriter& w, const e20::SomeNull& m);
void WriteBody(WireWriter& w, const e20::AllNull& m);
void WriteBody(WireWriter& w, const e20::FixedSizeList& m);
void WriteBody(WireWriter& w, const e20::List& m);
void WriteBody(WireWriter& w, const e20::SimpleStruct& m);
void WriteBody(WireWriter& w, const e20::Binary& m);
void WriteBody(WireWriter& w, const e20::Dictionary& m);
void WriteBody(WireWriter& w, const e20::Fsst& m);
void WriteBody(WireWriter& w, const e20::PackedStruct& m);
void WriteBody(WireWriter& w, const e20::Bitpacked& m);
void WriteBody(WireWriter& w, const e20::FixedSizeBinary& m);
void WriteBody(WireWriter& w, const e20::BitpackedForNonNeg& m);
void WriteBody(WireWriter& w, const e20::Constant& m);
void WriteBody(WireWriter& w, const e20::InlineBitpacking& m);
void WriteBody(WireWriter& w, const e20::OutOfLineBitpacking& m);
void WriteBody(WireWriter& w, const e20::Variable& m);
void WriteBody(WireWriter& w, const e20::PackedStructFixedWidthMiniBlock& m);
void WriteBody(WireWriter& w, const e20::Block& m);
void WriteBody(WireWriter& w, const e20::Rle& m);
void WriteBody(WireWriter& w, const e20::GeneralMiniBlock& m);
void WriteBody(WireWriter& w, const e20::ByteStreamSplit& m);
void WriteBody(WireWriter& w, const e20::Empty& m);
void WriteBody(WireWriter& w, const e20::ZoneIndex& m);
void WriteBody(WireWriter& w, const e20::Blob& m);
void WriteBody(WireWriter& w, const e20::ColumnEncoding& m);
void WriteBody(WireWriter& w, const e20::Any& m);
void WriteBody(WireWriter& w, const e20::DeferredEncoding& m);
void WriteBody(WireWriter& w, const e20::DirectEncoding& m);
void WriteBody(WireWriter& w, const e20::Encoding& m);
void WriteBody(WireWriter& w, const e21::BufferCompression& m);
void WriteBody(WireWriter& w, const e21::Flat& m);
void WriteBody(WireWriter& w, const e21::Variable& m);
void WriteBody(WireWriter& w, const e21::Constant& m);
void WriteBody(WireWriter& w, const e21::OutOfLineBitpacking& m);
void WriteBody(WireWriter& w, const e21::InlineBitpacking& m);
void WriteBody(WireWriter& w, const e21::Fsst& m);
void WriteBody(WireWriter& w, const e21::Dictionary& m);
void WriteBody(WireWriter& w, const e21::Rle& m);
void WriteBody(WireWriter& w, const e21::ByteStreamSplit& m);
void WriteBody(WireWriter& w, const e21::General& m);
void WriteBody(WireWriter& w, const e21::FixedSizeList& m);
void WriteBody(WireWriter& w, const e21::PackedStruct& m);
void WriteBody(WireWriter& w, const e21::FieldEncoding& m);
void WriteBody(WireWriter& w, const e21::VariablePackedStruct& m);
void WriteBody(WireWriter& w, const e21::CompressiveEncoding& m);
void WriteBody(WireWriter& w, const e21::MiniBlockLayout& m);
void WriteBody(WireWriter& w, const e21::AllNullLayout& m);
void WriteBody(WireWriter& w, const e21::FullZipLayout& m);
void WriteBody(WireWriter& w, const e21::BlobLayout& m);
void WriteBody(WireWriter& w, const e21::PageLayout& m);

template <typename T>
void Msg(WireWriter& w, uint32_t number, const T& m) {
  w.WriteMessage(number, [&](WireWriter& inner) { WriteBody(inner, m); });
}
template <typename T>
void Opt(WireWriter& w, uint32_t number, const Box<T>& m) {
  if (m) Msg(w, number, *m);
}
template <typename T>
void Opt(WireWriter& w, uint32_t number, const std::optional<T>& m) {
  if (m) Msg(w, number, *m);
}
// A oneof of messages: alternative i is written as field i.
template <typename... Ts>
void Oneof(WireWriter& w, const std::variant<std::monostate, Ts...>& v) {
  const auto number = static_cast<uint32_t>(v.index());
  std::visit(
      [&](const auto& alt) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(alt)>, std::monostate>) {
          Msg(w, number, alt);
        }
      },
      v);
}
template <typename T>
std::string BodyOf(const T& m) {
  std::string out;
  WireWriter w(&out);
  WriteBody(w, m);
  return out;
}

void WriteBody(WireWriter& w, const e20::ArrayEncoding& m) { Oneof(w, m.array_encoding); }
void WriteBody(WireWriter& w, const e20::Buffer& m) {
  w.SingularUInt32(1, m.buffer_index);
  w.SingularInt32(2, m.buffer_type);
}
void WriteBody(WireWriter& w, const e20::Compression& m) {
  w.SingularString(1, m.scheme);
  w.OptionalInt32(2, m.level);
}
void WriteBody(WireWriter& w, const e20::Flat& m) {
  w.SingularUInt64(1, m.bits_per_value);
  Opt(w, 2, m.buffer);
  Opt(w, 3, m.compression);
}
void WriteBody(WireWriter& w, const e20::Nullable& m) { Oneof(w, m.nullability); }
void WriteBody(WireWriter& w, const e20::NoNull& m) { Opt(w, 1, m.values); }
void WriteBody(WireWriter& w, const e20::SomeNull& m) {
  Opt(w, 1, m.validity);
  Opt(w, 2, m.values);
}
void WriteBody(WireWriter&, const e20::AllNull&) {}
void WriteBody(WireWriter& w, const e20::FixedSizeList& m) {
  w.SingularUInt32(1, m.dimension);
  Opt(w, 2, m.items);
  w.SingularBool(3, m.has_validity);
}
void WriteBody(WireWriter& w, const e20::List& m) {
  Opt(w, 1, m.offsets);
  w.SingularUInt64(2, m.null_offset_adjustment);
  w.SingularUInt64(3, m.num_items);
}
void WriteBody(WireWriter&, const e20::SimpleStruct&) {}
void WriteBody(WireWriter& w, const e20::Binary& m) {
  Opt(w, 1, m.indices);
  Opt(w, 2, m.bytes);
  w.SingularUInt64(3, m.null_adjustment);
}
void WriteBody(WireWriter& w, const e20::Dictionary& m) {
  Opt(w, 1, m.indices);
  Opt(w, 2, m.items);
  w.SingularUInt32(3, m.num_dictionary_items);
}
void WriteBody(WireWriter& w, const e20::Fsst& m) {
  Opt(w, 1, m.binary);
  w.SingularBytes(2, m.symbol_table);
}
void WriteBody(WireWriter& w, const e20::PackedStruct& m) {
  for (const e20::ArrayEncoding& inner : m.inner) Msg(w, 1, inner);
  Opt(w, 2, m.buffer);
}
void WriteBody(WireWriter& w, const e20::Bitpacked& m) {
  w.SingularUInt64(1, m.compressed_bits_per_value);
  w.SingularUInt64(2, m.uncompressed_bits_per_value);
  Opt(w, 3, m.buffer);
  w.SingularBool(4, m.is_signed);
}
void WriteBody(WireWriter& w, const e20::FixedSizeBinary& m) {
  Opt(w, 1, m.bytes);
  w.SingularUInt32(2, m.byte_width);
}
void WriteBody(WireWriter& w, const e20::BitpackedForNonNeg& m) {
  w.SingularUInt64(1, m.compressed_bits_per_value);
  w.SingularUInt64(2, m.uncompressed_bits_per_value);
  Opt(w, 3, m.buffer);
}
void WriteBody(WireWriter& w, const e20::Constant& m) { w.SingularBytes(1, m.value); }
void WriteBody(WireWriter& w, const e20::InlineBitpacking& m) {
  w.SingularUInt64(2, m.uncompressed_bits_per_value);
}
void WriteBody(WireWriter& w, const e20::OutOfLineBitpacking& m) {
  w.SingularUInt64(2, m.uncompressed_bits_per_value);
  w.SingularUInt64(3, m.compressed_bits_per_value);
}
void WriteBody(WireWriter& w, const e20::Variable& m) { w.SingularUInt32(1, m.bits_per_offset); }
void WriteBody(WireWriter& w, const e20::PackedStructFixedWidthMiniBlock& m) {
  Opt(w, 1, m.flat);
  w.WritePackedUInt32(2, m.bits_per_values);
}
void WriteBody(WireWriter& w, const e20::Block& m) { w.SingularString(1, m.scheme); }
void WriteBody(WireWriter& w, const e20::Rle& m) { w.SingularUInt64(1, m.bits_per_value); }
void WriteBody(WireWriter& w, const e20::GeneralMiniBlock& m) {
  Opt(w, 1, m.inner);
  Opt(w, 2, m.compression);
}
void WriteBody(WireWriter& w, const e20::ByteStreamSplit& m) {
  w.SingularUInt64(1, m.bits_per_value);
}
void WriteBody(WireWriter&, const e20::Empty&) {}
void WriteBody(WireWriter& w, const e20::ZoneIndex& m) {
  w.SingularUInt32(1, m.rows_per_zone);
  Opt(w, 2, m.zone_map_buffer);
  Opt(w, 3, m.inner);
}
void WriteBody(WireWriter& w, const e20::Blob& m) { Opt(w, 1, m.inner); }
void WriteBody(WireWriter& w, const e20::ColumnEncoding& m) { Oneof(w, m.column_encoding); }
void WriteBody(WireWriter& w, const e20::Any& m) {
  w.SingularString(1, m.type_url);
  w.SingularBytes(2, m.value);
}
void WriteBody(WireWriter& w, const e20::DeferredEncoding& m) {
  w.SingularUInt64(1, m.buffer_location);
  w.SingularUInt64(2, m.buffer_length);
}
void WriteBody(WireWriter& w, const e20::DirectEncoding& m) { w.SingularBytes(1, m.encoding); }
void WriteBody(WireWriter& w, const e20::Encoding& m) { Oneof(w, m.location); }

void WriteBody(WireWriter& w, const e21::BufferCompression& m) {
  w.SingularInt32(1, m.scheme);
  w.OptionalInt32(2, m.level);
}
void WriteBody(WireWriter& w, const e21::Flat& m) {
  w.SingularUInt64(1, m.bits_per_value);
  Opt(w, 2, m.data);
}
void WriteBody(WireWriter& w, const e21::Variable& m) {
  Opt(w, 1, m.offsets);
  Opt(w, 2, m.values);
}
void WriteBody(WireWriter& w, const e21::Constant& m) { w.OptionalBytes(1, m.value); }
void WriteBody(WireWriter& w, const e21::OutOfLineBitpacking& m) {
  w.SingularUInt64(1, m.uncompressed_bits_per_value);
  Opt(w, 3, m.values);
}
void WriteBody(WireWriter& w, const e21::InlineBitpacking& m) {
  w.SingularUInt64(1, m.uncompressed_bits_per_value);
  Opt(w, 2, m.values);
}
void WriteBody(WireWriter& w, const e21::Fsst& m) {
  w.SingularBytes(1, m.symbol_table);
  Opt(w, 2, m.values);
}
void WriteBody(WireWriter& w, const e21::Dictionary& m) {
  Opt(w, 1, m.indices);
  Opt(w, 2, m.items);
  w.SingularUInt32(3, m.num_dictionary_items);
}
void WriteBody(WireWriter& w, const e21::Rle& m) {
  Opt(w, 1, m.values);
  Opt(w, 2, m.run_lengths);
}
void WriteBody(WireWriter& w, const e21::ByteStreamSplit& m) { Opt(w, 1, m.values); }
void WriteBody(WireWriter& w, const e21::General& m) {
  Opt(w, 1, m.compression);
  Opt(w, 3, m.values);
}
void WriteBody(WireWriter& w, const e21::FixedSizeList& m) {
  w.SingularUInt64(1, m.items_per_value);
  Opt(w, 2, m.values);
  w.SingularBool(3, m.has_validity);
}
void WriteBody(WireWriter& w, const e21::PackedStruct& m) {
  w.WritePackedUInt64(1, m.bits_per_value);
  Opt(w, 2, m.values);
}
void WriteBody(WireWriter& w, const e21::FieldEncoding& m) {
  Opt(w, 1, m.value);
  if (const auto* v = std::get_if<e21::BitsPerValue>(&m.layout)) w.WriteUInt64(2, v->value);
  if (const auto* v = std::get_if<e21::BitsPerLength>(&m.layout)) w.WriteUInt64(3, v->value);
}
void WriteBody(WireWriter& w, const e21::VariablePackedStruct& m) {
  for (const e21::FieldEncoding& f : m.fields) Msg(w, 1, f);
}
void WriteBody(WireWriter& w, const e21::CompressiveEncoding& m) { Oneof(w, m.compression); }
void WriteBody(WireWriter& w, const e21::MiniBlockLayout& m) {
  Opt(w, 1, m.rep_compression);
  Opt(w, 2, m.def_compression);
  Opt(w, 3, m.value_compression);
  Opt(w, 4, m.dictionary);
  w.SingularUInt64(5, m.num_dictionary_items);
  w.WritePackedInt32(6, m.layers);
  w.SingularUInt64(7, m.num_buffers);
  w.SingularUInt32(8, m.repetition_index_depth);
  w.SingularUInt64(9, m.num_items);
  w.SingularBool(10, m.has_large_chunk);
}
void WriteBody(WireWriter& w, const e21::AllNullLayout& m) { w.WritePackedInt32(5, m.layers); }
void WriteBody(WireWriter& w, const e21::FullZipLayout& m) {
  w.SingularUInt32(1, m.bits_rep);
  w.SingularUInt32(2, m.bits_def);
  if (const auto* v = std::get_if<e21::FullZipBitsPerValue>(&m.details)) w.WriteUInt32(3, v->value);
  if (const auto* v = std::get_if<e21::FullZipBitsPerOffset>(&m.details)) {
    w.WriteUInt32(4, v->value);
  }
  w.SingularUInt32(5, m.num_items);
  w.SingularUInt32(6, m.num_visible_items);
  Opt(w, 7, m.value_compression);
  w.WritePackedInt32(8, m.layers);
}
void WriteBody(WireWriter& w, const e21::BlobLayout& m) {
  Opt(w, 1, m.inner_layout);
  w.WritePackedInt32(2, m.layers);
}
void WriteBody(WireWriter& w, const e21::PageLayout& m) { Oneof(w, m.layout); }

// ---- Reading ------------------------------------------------------------------
//
// MergeField(r, key, budget, m) reads one field of message m, where `budget`
// is m's own nesting budget (handed on to the messages nested in it).

#define VANTRI_FORMAT_DECLARE_MERGE(T) \
  Status MergeField(WireReader& r, FieldKey k, int budget, T* m);
VANTRI_FORMAT_DECLARE_MERGE(e20::ArrayEncoding)
VANTRI_FORMAT_DECLARE_MERGE(e20::Buffer)
VANTRI_FORMAT_DECLARE_MERGE(e20::Compression)
VANTRI_FORMAT_DECLARE_MERGE(e20::Flat)
VANTRI_FORMAT_DECLARE_MERGE(e20::Nullable)
VANTRI_FORMAT_DECLARE_MERGE(e20::NoNull)
VANTRI_FORMAT_DECLARE_MERGE(e20::SomeNull)
VANTRI_FORMAT_DECLARE_MERGE(e20::AllNull)
VANTRI_FORMAT_DECLARE_MERGE(e20::FixedSizeList)
VANTRI_FORMAT_DECLARE_MERGE(e20::List)
VANTRI_FORMAT_DECLARE_MERGE(e20::SimpleStruct)
VANTRI_FORMAT_DECLARE_MERGE(e20::Binary)
VANTRI_FORMAT_DECLARE_MERGE(e20::Dictionary)
VANTRI_FORMAT_DECLARE_MERGE(e20::Fsst)
VANTRI_FORMAT_DECLARE_MERGE(e20::PackedStruct)
VANTRI_FORMAT_DECLARE_MERGE(e20::Bitpacked)
VANTRI_FORMAT_DECLARE_MERGE(e20::FixedSizeBinary)
VANTRI_FORMAT_DECLARE_MERGE(e20::BitpackedForNonNeg)
VANTRI_FORMAT_DECLARE_MERGE(e20::Constant)
VANTRI_FORMAT_DECLARE_MERGE(e20::InlineBitpacking)
VANTRI_FORMAT_DECLARE_MERGE(e20::OutOfLineBitpacking)
VANTRI_FORMAT_DECLARE_MERGE(e20::Variable)
VANTRI_FORMAT_DECLARE_MERGE(e20::PackedStructFixedWidthMiniBlock)
VANTRI_FORMAT_DECLARE_MERGE(e20::Block)
VANTRI_FORMAT_DECLARE_MERGE(e20::Rle)
VANTRI_FORMAT_DECLARE_MERGE(e20::GeneralMiniBlock)
VANTRI_FORMAT_DECLARE_MERGE(e20::ByteStreamSplit)
VANTRI_FORMAT_DECLARE_MERGE(e20::Empty)
VANTRI_FORMAT_DECLARE_MERGE(e20::ZoneIndex)
VANTRI_FORMAT_DECLARE_MERGE(e20::Blob)
VANTRI_FORMAT_DECLARE_MERGE(e20::ColumnEncoding)
VANTRI_FORMAT_DECLARE_MERGE(e20::Any)
VANTRI_FORMAT_DECLARE_MERGE(e20::DeferredEncoding)
VANTRI_FORMAT_DECLARE_MERGE(e20::DirectEncoding)
VANTRI_FORMAT_DECLARE_MERGE(e20::Encoding)
VANTRI_FORMAT_DECLARE_MERGE(e21::BufferCompression)
VANTRI_FORMAT_DECLARE_MERGE(e21::Flat)
VANTRI_FORMAT_DECLARE_MERGE(e21::Variable)
VANTRI_FORMAT_DECLARE_MERGE(e21::Constant)
VANTRI_FORMAT_DECLARE_MERGE(e21::OutOfLineBitpacking)
VANTRI_FORMAT_DECLARE_MERGE(e21::InlineBitpacking)
VANTRI_FORMAT_DECLARE_MERGE(e21::Fsst)
VANTRI_FORMAT_DECLARE_MERGE(e21::Dictionary)
VANTRI_FORMAT_DECLARE_MERGE(e21::Rle)
VANTRI_FORMAT_DECLARE_MERGE(e21::ByteStreamSplit)
VANTRI_FORMAT_DECLARE_MERGE(e21::General)
VANTRI_FORMAT_DECLARE_MERGE(e21::FixedSizeList)
VANTRI_FORMAT_DECLARE_MERGE(e21::PackedStruct)
VANTRI_FORMAT_DECLARE_MERGE(e21::FieldEncoding)
VANTRI_FORMAT_DECLARE_MERGE(e21::VariablePackedStruct)
VANTRI_FORMAT_DECLARE_MERGE(e21::CompressiveEncoding)
VANTRI_FORMAT_DECLARE_MERGE(e21::MiniBlockLayout)
VANTRI_FORMAT_DECLARE_MERGE(e21::AllNullLayout)
VANTRI_FORMAT_DECLARE_MERGE(e21::FullZipLayout)
VANTRI_FORMAT_DECLARE_MERGE(e21::BlobLayout)
VANTRI_FORMAT_DECLARE_MERGE(e21::PageLayout)
#undef VANTRI_FORMAT_DECLARE_MERGE

// Reads one nested message into `m` (merging into what it holds).
template <typename T>
Status ReadNested(WireReader& r, protobuf::WireType wire_type, int budget, T* m) {
  return r.ReadMessage(wire_type, budget,
                       [&](FieldKey k, int inner) { return MergeField(r, k, inner, m); });
}
template <typename T>
Status ReadBox(WireReader& r, protobuf::WireType wire_type, int budget, Box<T>* m) {
  if (!m->has_value()) m->emplace();
  return ReadNested(r, wire_type, budget, m->get());
}
template <typename T>
Status ReadOpt(WireReader& r, protobuf::WireType wire_type, int budget, std::optional<T>* m) {
  if (!m->has_value()) m->emplace();
  return ReadNested(r, wire_type, budget, &**m);
}
template <typename T>
Result<T> DecodeTop(std::string_view bytes) {
  T m;
  WireReader r(bytes);
  TRY(r.ReadTopLevel([&](FieldKey k, int budget) { return MergeField(r, k, budget, &m); }));
  return m;
}

// A oneof of messages: field i reads alternative i; other numbers are skipped.
template <typename V, size_t I = 1>
Status ReadOneof(WireReader& r, FieldKey k, int budget, V* v, std::string_view message,
                 std::string_view field) {
  if constexpr (I < std::variant_size_v<V>) {
    if (k.number == I) {
      return AppendTrail(protobuf::ReadOneofMember<I>(
                             v, [&](auto* alt) { return ReadNested(r, k.wire_type, budget, alt); }),
                         message, field);
    }
    return ReadOneof<V, I + 1>(r, k, budget, v, message, field);
  } else {
    return r.SkipField(k, budget);
  }
}

#define VANTRI_FIELD(expr, message, field) return AppendTrail((expr), message, field)

Status MergeField(WireReader& r, FieldKey k, int budget, e20::ArrayEncoding* m) {
  return ReadOneof(r, k, budget, &m->array_encoding, "ArrayEncoding", "array_encoding");
}
Status MergeField(WireReader& r, FieldKey k, int budget, e20::Buffer* m) {
  switch (k.number) {
    case 1:
      VANTRI_FIELD(r.ReadUInt32(k.wire_type, &m->buffer_index), "Buffer", "buffer_index");
    case 2:
      VANTRI_FIELD(r.ReadInt32(k.wire_type, &m->buffer_type), "Buffer", "buffer_type");
    default:
      return r.SkipField(k, budget);
  }
}
Status MergeField(WireReader& r, FieldKey k, int budget, e20::Compression* m) {
  switch (k.number) {
    case 1:
      VANTRI_FIELD(r.ReadString(k.wire_type, &m->scheme), "Compression", "scheme");
    case 2:
      VANTRI_FIELD(r.ReadInt32(k.wire_type, &m->level.emplace()), "Compression", "level");
    default:
      return r.SkipField(k, budget);
  }
}
Status MergeField(WireReader& r, FieldKey k, int budget, e20::Flat* m) {
  switch (k.number) {
    case 1:
      VANTRI_FIELD(r.ReadUInt64(k.wire_type, &m->bits_per_value), "Flat", "bits_per_value");
    case 2:
      VANTRI_FIELD(ReadOpt(r, k.wire_type, budget, &m->buffer), "Flat", "buffer");
    case 3:
      VANTRI_FIELD(ReadOpt(r, k.wire_type, budget, &m->compression), "Flat", "compression");
    default:
      return r.SkipField(k, budget);
  }
}
Status MergeField(WireReader& r, FieldKey k, int budget, e20::Nullable* m) {
  return ReadOneof(r, k, budget, &m->nullability, "Nullable", "nullability");
}
Status MergeField(WireReader& r, FieldKey k, int budget, e20::NoNull* m) {
  if (k.number == 1) VANTRI_FIELD(ReadBox(r, k.wire_type, budget, &m->values), "NoNull", "values");
  return r.SkipField(k, budget);
}
Status MergeField(WireReader& r, FieldKey k, int budget, e20::SomeNull* m) {
  switch (k.number) {
    case 1:
      VANTRI_FIELD(ReadBox(r, k.wire_type, budget, &m->validity), "SomeNull", "validity");
    case 2:
      VANTRI_FIELD(ReadBox(r, k.wire_type, budget, &m->values), "SomeNull", "values");
    default:
      return r.SkipField(k, budget);
  }
}
Status MergeField(WireReader& r, FieldKey k, int budget, e20::AllNull*) {
  return r.SkipField(k, budget);
}
Status MergeField(WireReader& r, FieldKey k, int budget, e20::FixedSizeList* m) {
  switch (k.number) {
    case 1:
      VANTRI_FIELD(r.ReadUInt32(k.wire_type, &m->dimension), "FixedSizeList", "dimension");
    case 2:
      VANTRI_FIELD(ReadBox(r, k.wire_type, budget, &m->items), "FixedSizeList", "items");
    case 3:
      VANTRI_FIELD(r.ReadBool(k.wire_type, &m->has_validity), "FixedSizeList", "has_validity");
    default:
      return r.SkipField(k, budget);
  }
}
Status MergeField(WireReader& r, FieldKey k, int budget, e20::List* m) {
  switch (k.number) {
    case 1:
      VANTRI_FIELD(ReadBox(r, k.wire_type, budget, &m->offsets), "List", "offsets");
    case 2:
      VANTRI_FIELD(r.ReadUInt64(k.wire_type, &m->null_offset_adjustment), "List",
                   "null_offset_adjustment");
    case 3:
      VANTRI_FIELD(r.ReadUInt64(k.wire_type, &m->num_items), "List", "num_items");
    default:
      return r.SkipField(k, budget);
  }
}
Status MergeField(WireReader& r, FieldKey k, int budget, e20::SimpleStruct*) {
  return r.SkipField(k, budget);
}
Status MergeField(WireReader& r, FieldKey k, int budget, e20::Binary* m) {
  switch (k.number) {
    case 1:
      VANTRI_FIELD(ReadBox(r, k.wire_type, budget, &m->indices), "Binary", "indices");
    case 2:
      VANTRI_FIELD(ReadBox(r, k.wire_type, budget, &m->bytes), "Binary", "bytes");
    case 3:
      VANTRI_FIELD(r.ReadUInt64(k.wire_type, &m->null_adjustment), "Binary", "null_adjustment");
    default:
      return r.SkipField(k, budget);
  }
}
Status MergeField(WireReader& r, FieldKey k, int budget, e20::Dictionary* m) {
  switch (k.number) {
    case 1:
      VANTRI_FIELD(ReadBox(r, k.wire_type, budget, &m->indices), "Dictionary", "indices");
    case 2:
      VANTRI_FIELD(ReadBox(r, k.wire_type, budget, &m->items), "Dictionary", "items");
    case 3:
      VANTRI_FIELD(r.ReadUInt32(k.wire_type, &m->num_dictionary_items), "Dictionary",
                   "num_dictionary_items");
    default:
      return r.SkipField(k, budget);
  }
}
Status MergeField(WireReader& r, FieldKey k, int budget, e20::Fsst* m) {
  switch (k.number) {
    case 1:
      VANTRI_FIELD(ReadBox(r, k.wire_type, budget, &m->binary), "Fsst", "binary");
    case 2:
      VANTRI_FIELD(r.ReadBytes(k.wire_type, &m->symbol_table), "Fsst", "symbol_table");
    default:
      return r.SkipField(k, budget);
  }
}
Status MergeField(WireReader& r, FieldKey k, int budget, e20::PackedStruct* m) {
  switch (k.number) {
    case 1:
      m->inner.emplace_back();
      VANTRI_FIELD(ReadNested(r, k.wire_type, budget, &m->inner.back()), "PackedStruct", "inner");
    case 2:
      VANTRI_FIELD(ReadOpt(r, k.wire_type, budget, &m->buffer), "PackedStruct", "buffer");
    default:
      return r.SkipField(k, budget);
  }
}
Status MergeField(WireReader& r, FieldKey k, int budget, e20::Bitpacked* m) {
  switch (k.number) {
    case 1:
      VANTRI_FIELD(r.ReadUInt64(k.wire_type, &m->compressed_bits_per_value), "Bitpacked",
                   "compressed_bits_per_value");
    case 2:
      VANTRI_FIELD(r.ReadUInt64(k.wire_type, &m->uncompressed_bits_per_value), "Bitpacked",
                   "uncompressed_bits_per_value");
    case 3:
      VANTRI_FIELD(ReadOpt(r, k.wire_type, budget, &m->buffer), "Bitpacked", "buffer");
    case 4:
      VANTRI_FIELD(r.ReadBool(k.wire_type, &m->is_signed), "Bitpacked", "signed");
    default:
      return r.SkipField(k, budget);
  }
}
Status MergeField(WireReader& r, FieldKey k, int budget, e20::FixedSizeBinary* m) {
  switch (k.number) {
    case 1:
      VANTRI_FIELD(ReadBox(r, k.wire_type, budget, &m->bytes), "FixedSizeBinary", "bytes");
    case 2:
      VANTRI_FIELD(r.ReadUInt32(k.wire_type, &m->byte_width), "FixedSizeBinary", "byte_width");
    default:
      return r.SkipField(k, budget);
  }
}
Status MergeField(WireReader& r, FieldKey k, int budget, e20::BitpackedForNonNeg* m) {
  switch (k.number) {
    case 1:
      VANTRI_FIELD(r.ReadUInt64(k.wire_type, &m->compressed_bits_per_value), "BitpackedForNonNeg",
                   "compressed_bits_per_value");
    case 2:
      VANTRI_FIELD(r.ReadUInt64(k.wire_type, &m->uncompressed_bits_per_value), "BitpackedForNonNeg",
                   "uncompressed_bits_per_value");
    case 3:
      VANTRI_FIELD(ReadOpt(r, k.wire_type, budget, &m->buffer), "BitpackedForNonNeg", "buffer");
    default:
      return r.SkipField(k, budget);
  }
}
Status MergeField(WireReader& r, FieldKey k, int budget, e20::Constant* m) {
  if (k.number == 1) VANTRI_FIELD(r.ReadBytes(k.wire_type, &m->value), "Constant", "value");
  return r.SkipField(k, budget);
}
Status MergeField(WireReader& r, FieldKey k, int budget, e20::InlineBitpacking* m) {
  if (k.number == 2) {
    VANTRI_FIELD(r.ReadUInt64(k.wire_type, &m->uncompressed_bits_per_value), "InlineBitpacking",
                 "uncompressed_bits_per_value");
  }
  return r.SkipField(k, budget);
}
Status MergeField(WireReader& r, FieldKey k, int budget, e20::OutOfLineBitpacking* m) {
  switch (k.number) {
    case 2:
      VANTRI_FIELD(r.ReadUInt64(k.wire_type, &m->uncompressed_bits_per_value),
                   "OutOfLineBitpacking", "uncompressed_bits_per_value");
    case 3:
      VANTRI_FIELD(r.ReadUInt64(k.wire_type, &m->compressed_bits_per_value), "OutOfLineBitpacking",
                   "compressed_bits_per_value");
    default:
      return r.SkipField(k, budget);
  }
}
Status MergeField(WireReader& r, FieldKey k, int budget, e20::Variable* m) {
  if (k.number == 1) {
    VANTRI_FIELD(r.ReadUInt32(k.wire_type, &m->bits_per_offset), "Variable", "bits_per_offset");
  }
  return r.SkipField(k, budget);
}
Status MergeField(WireReader& r, FieldKey k, int budget, e20::PackedStructFixedWidthMiniBlock* m) {
  switch (k.number) {
    case 1:
      VANTRI_FIELD(ReadBox(r, k.wire_type, budget, &m->flat), "PackedStructFixedWidthMiniBlock",
                   "flat");
    case 2:
      VANTRI_FIELD(r.ReadRepeatedUInt32(k.wire_type, &m->bits_per_values),
                   "PackedStructFixedWidthMiniBlock", "bits_per_values");
    default:
      return r.SkipField(k, budget);
  }
}
Status MergeField(WireReader& r, FieldKey k, int budget, e20::Block* m) {
  if (k.number == 1) VANTRI_FIELD(r.ReadString(k.wire_type, &m->scheme), "Block", "scheme");
  return r.SkipField(k, budget);
}
Status MergeField(WireReader& r, FieldKey k, int budget, e20::Rle* m) {
  if (k.number == 1) {
    VANTRI_FIELD(r.ReadUInt64(k.wire_type, &m->bits_per_value), "Rle", "bits_per_value");
  }
  return r.SkipField(k, budget);
}
Status MergeField(WireReader& r, FieldKey k, int budget, e20::GeneralMiniBlock* m) {
  switch (k.number) {
    case 1:
      VANTRI_FIELD(ReadBox(r, k.wire_type, budget, &m->inner), "GeneralMiniBlock", "inner");
    case 2:
      VANTRI_FIELD(ReadOpt(r, k.wire_type, budget, &m->compression), "GeneralMiniBlock",
                   "compression");
    default:
      return r.SkipField(k, budget);
  }
}
Status MergeField(WireReader& r, FieldKey k, int budget, e20::ByteStreamSplit* m) {
  if (k.number == 1) {
    VANTRI_FIELD(r.ReadUInt64(k.wire_type, &m->bits_per_value), "ByteStreamSplit",
                 "bits_per_value");
  }
  return r.SkipField(k, budget);
}
Status MergeField(WireReader& r, FieldKey k, int budget, e20::Empty*) {
  return r.SkipField(k, budget);
}
Status MergeField(WireReader& r, FieldKey k, int budget, e20::ZoneIndex* m) {
  switch (k.number) {
    case 1:
      VANTRI_FIELD(r.ReadUInt32(k.wire_type, &m->rows_per_zone), "ZoneIndex", "rows_per_zone");
    case 2:
      VANTRI_FIELD(ReadOpt(r, k.wire_type, budget, &m->zone_map_buffer), "ZoneIndex",
                   "zone_map_buffer");
    case 3:
      VANTRI_FIELD(ReadBox(r, k.wire_type, budget, &m->inner), "ZoneIndex", "inner");
    default:
      return r.SkipField(k, budget);
  }
}
Status MergeField(WireReader& r, FieldKey k, int budget, e20::Blob* m) {
  if (k.number == 1) VANTRI_FIELD(ReadBox(r, k.wire_type, budget, &m->inner), "Blob", "inner");
  return r.SkipField(k, budget);
}
Status MergeField(WireReader& r, FieldKey k, int budget, e20::ColumnEncoding* m) {
  return ReadOneof(r, k, budget, &m->column_encoding, "ColumnEncoding", "column_encoding");
}
Status MergeField(WireReader& r, FieldKey k, int budget, e20::Any* m) {
  switch (k.number) {
    case 1:
      VANTRI_FIELD(r.ReadString(k.wire_type, &m->type_url), "Any", "type_url");
    case 2:
      VANTRI_FIELD(r.ReadBytes(k.wire_type, &m->value), "Any", "value");
    default:
      return r.SkipField(k, budget);
  }
}
Status MergeField(WireReader& r, FieldKey k, int budget, e20::DeferredEncoding* m) {
  switch (k.number) {
    case 1:
      VANTRI_FIELD(r.ReadUInt64(k.wire_type, &m->buffer_location), "DeferredEncoding",
                   "buffer_location");
    case 2:
      VANTRI_FIELD(r.ReadUInt64(k.wire_type, &m->buffer_length), "DeferredEncoding",
                   "buffer_length");
    default:
      return r.SkipField(k, budget);
  }
}
Status MergeField(WireReader& r, FieldKey k, int budget, e20::DirectEncoding* m) {
  if (k.number == 1) {
    VANTRI_FIELD(r.ReadBytes(k.wire_type, &m->encoding), "DirectEncoding", "encoding");
  }
  return r.SkipField(k, budget);
}
Status MergeField(WireReader& r, FieldKey k, int budget, e20::Encoding* m) {
  return ReadOneof(r, k, budget, &m->location, "Encoding", "location");
}

Status MergeField(WireReader& r, FieldKey k, int budget, e21::BufferCompression* m) {
  switch (k.number) {
    case 1:
      VANTRI_FIELD(r.ReadInt32(k.wire_type, &m->scheme), "BufferCompression", "scheme");
    case 2:
      VANTRI_FIELD(r.ReadInt32(k.wire_type, &m->level.emplace()), "BufferCompression", "level");
    default:
      return r.SkipField(k, budget);
  }
}
Status MergeField(WireReader& r, FieldKey k, int budget, e21::Flat* m) {
  switch (k.number) {
    case 1:
      VANTRI_FIELD(r.ReadUInt64(k.wire_type, &m->bits_per_value), "Flat", "bits_per_value");
    case 2:
      VANTRI_FIELD(ReadOpt(r, k.wire_type, budget, &m->data), "Flat", "data");
    default:
      return r.SkipField(k, budget);
  }
}
Status MergeField(WireReader& r, FieldKey k, int budget, e21::Variable* m) {
  switch (k.number) {
    case 1:
      VANTRI_FIELD(ReadBox(r, k.wire_type, budget, &m->offsets), "Variable", "offsets");
    case 2:
      VANTRI_FIELD(ReadOpt(r, k.wire_type, budget, &m->values), "Variable", "values");
    default:
      return r.SkipField(k, budget);
  }
}
Status MergeField(WireReader& r, FieldKey k, int budget, e21::Constant* m) {
  if (k.number == 1)
    VANTRI_FIELD(r.ReadBytes(k.wire_type, &m->value.emplace()), "Constant", "value");
  return r.SkipField(k, budget);
}
Status MergeField(WireReader& r, FieldKey k, int budget, e21::OutOfLineBitpacking* m) {
  switch (k.number) {
    case 1:
      VANTRI_FIELD(r.ReadUInt64(k.wire_type, &m->uncompressed_bits_per_value),
                   "OutOfLineBitpacking", "uncompressed_bits_per_value");
    case 3:
      VANTRI_FIELD(ReadBox(r, k.wire_type, budget, &m->values), "OutOfLineBitpacking", "values");
    default:
      return r.SkipField(k, budget);
  }
}
Status MergeField(WireReader& r, FieldKey k, int budget, e21::InlineBitpacking* m) {
  switch (k.number) {
    case 1:
      VANTRI_FIELD(r.ReadUInt64(k.wire_type, &m->uncompressed_bits_per_value), "InlineBitpacking",
                   "uncompressed_bits_per_value");
    case 2:
      VANTRI_FIELD(ReadOpt(r, k.wire_type, budget, &m->values), "InlineBitpacking", "values");
    default:
      return r.SkipField(k, budget);
  }
}
Status MergeField(WireReader& r, FieldKey k, int budget, e21::Fsst* m) {
  switch (k.number) {
    case 1:
      VANTRI_FIELD(r.ReadBytes(k.wire_type, &m->symbol_table), "Fsst", "symbol_table");
    case 2:
      VANTRI_FIELD(ReadBox(r, k.wire_type, budget, &m->values), "Fsst", "values");
    default:
      return r.SkipField(k, budget);
  }
}
Status MergeField(WireReader& r, FieldKey k, int budget, e21::Dictionary* m) {
  switch (k.number) {
    case 1:
      VANTRI_FIELD(ReadBox(r, k.wire_type, budget, &m->indices), "Dictionary", "indices");
    case 2:
      VANTRI_FIELD(ReadBox(r, k.wire_type, budget, &m->items), "Dictionary", "items");
    case 3:
      VANTRI_FIELD(r.ReadUInt32(k.wire_type, &m->num_dictionary_items), "Dictionary",
                   "num_dictionary_items");
    default:
      return r.SkipField(k, budget);
  }
}
Status MergeField(WireReader& r, FieldKey k, int budget, e21::Rle* m) {
  switch (k.number) {
    case 1:
      VANTRI_FIELD(ReadBox(r, k.wire_type, budget, &m->values), "Rle", "values");
    case 2:
      VANTRI_FIELD(ReadBox(r, k.wire_type, budget, &m->run_lengths), "Rle", "run_lengths");
    default:
      return r.SkipField(k, budget);
  }
}
Status MergeField(WireReader& r, FieldKey k, int budget, e21::ByteStreamSplit* m) {
  if (k.number == 1) {
    VANTRI_FIELD(ReadBox(r, k.wire_type, budget, &m->values), "ByteStreamSplit", "values");
  }
  return r.SkipField(k, budget);
}
Status MergeField(WireReader& r, FieldKey k, int budget, e21::General* m) {
  switch (k.number) {
    case 1:
      VANTRI_FIELD(ReadOpt(r, k.wire_type, budget, &m->compression), "General", "compression");
    case 3:
      VANTRI_FIELD(ReadBox(r, k.wire_type, budget, &m->values), "General", "values");
    default:
      return r.SkipField(k, budget);
  }
}
Status MergeField(WireReader& r, FieldKey k, int budget, e21::FixedSizeList* m) {
  switch (k.number) {
    case 1:
      VANTRI_FIELD(r.ReadUInt64(k.wire_type, &m->items_per_value), "FixedSizeList",
                   "items_per_value");
    case 2:
      VANTRI_FIELD(ReadBox(r, k.wire_type, budget, &m->values), "FixedSizeList", "values");
    case 3:
      VANTRI_FIELD(r.ReadBool(k.wire_type, &m->has_validity), "FixedSizeList", "has_validity");
    default:
      return r.SkipField(k, budget);
  }
}
Status MergeField(WireReader& r, FieldKey k, int budget, e21::PackedStruct* m) {
  switch (k.number) {
    case 1:
      VANTRI_FIELD(r.ReadRepeatedUInt64(k.wire_type, &m->bits_per_value), "PackedStruct",
                   "bits_per_value");
    case 2:
      VANTRI_FIELD(ReadBox(r, k.wire_type, budget, &m->values), "PackedStruct", "values");
    default:
      return r.SkipField(k, budget);
  }
}
Status MergeField(WireReader& r, FieldKey k, int budget, e21::FieldEncoding* m) {
  switch (k.number) {
    case 1:
      VANTRI_FIELD(ReadBox(r, k.wire_type, budget, &m->value), "FieldEncoding", "value");
    case 2: {
      uint64_t v = 0;
      Status s = r.ReadUInt64(k.wire_type, &v);
      if (s.ok()) m->layout = e21::BitsPerValue{v};
      VANTRI_FIELD(std::move(s), "FieldEncoding", "layout");
    }
    case 3: {
      uint64_t v = 0;
      Status s = r.ReadUInt64(k.wire_type, &v);
      if (s.ok()) m->layout = e21::BitsPerLength{v};
      VANTRI_FIELD(std::move(s), "FieldEncoding", "layout");
    }
    default:
      return r.SkipField(k, budget);
  }
}
Status MergeField(WireReader& r, FieldKey k, int budget, e21::VariablePackedStruct* m) {
  if (k.number == 1) {
    m->fields.emplace_back();
    VANTRI_FIELD(ReadNested(r, k.wire_type, budget, &m->fields.back()), "VariablePackedStruct",
                 "fields");
  }
  return r.SkipField(k, budget);
}
Status MergeField(WireReader& r, FieldKey k, int budget, e21::CompressiveEncoding* m) {
  return ReadOneof(r, k, budget, &m->compression, "CompressiveEncoding", "compression");
}
Status MergeField(WireReader& r, FieldKey k, int budget, e21::MiniBlockLayout* m) {
  constexpr std::string_view kMsg = "MiniBlockLayout";
  switch (k.number) {
    case 1:
      VANTRI_FIELD(ReadBox(r, k.wire_type, budget, &m->rep_compression), kMsg, "rep_compression");
    case 2:
      VANTRI_FIELD(ReadBox(r, k.wire_type, budget, &m->def_compression), kMsg, "def_compression");
    case 3:
      VANTRI_FIELD(ReadBox(r, k.wire_type, budget, &m->value_compression), kMsg,
                   "value_compression");
    case 4:
      VANTRI_FIELD(ReadBox(r, k.wire_type, budget, &m->dictionary), kMsg, "dictionary");
    case 5:
      VANTRI_FIELD(r.ReadUInt64(k.wire_type, &m->num_dictionary_items), kMsg,
                   "num_dictionary_items");
    case 6:
      VANTRI_FIELD(r.ReadRepeatedInt32(k.wire_type, &m->layers), kMsg, "layers");
    case 7:
      VANTRI_FIELD(r.ReadUInt64(k.wire_type, &m->num_buffers), kMsg, "num_buffers");
    case 8:
      VANTRI_FIELD(r.ReadUInt32(k.wire_type, &m->repetition_index_depth), kMsg,
                   "repetition_index_depth");
    case 9:
      VANTRI_FIELD(r.ReadUInt64(k.wire_type, &m->num_items), kMsg, "num_items");
    case 10:
      VANTRI_FIELD(r.ReadBool(k.wire_type, &m->has_large_chunk), kMsg, "has_large_chunk");
    default:
      return r.SkipField(k, budget);
  }
}
Status MergeField(WireReader& r, FieldKey k, int budget, e21::AllNullLayout* m) {
  if (k.number == 5) {
    VANTRI_FIELD(r.ReadRepeatedInt32(k.wire_type, &m->layers), "AllNullLayout", "layers");
  }
  return r.SkipField(k, budget);
}
Status MergeField(WireReader& r, FieldKey k, int budget, e21::FullZipLayout* m) {
  constexpr std::string_view kMsg = "FullZipLayout";
  switch (k.number) {
    case 1:
      VANTRI_FIELD(r.ReadUInt32(k.wire_type, &m->bits_rep), kMsg, "bits_rep");
    case 2:
      VANTRI_FIELD(r.ReadUInt32(k.wire_type, &m->bits_def), kMsg, "bits_def");
    case 3: {
      uint32_t v = 0;
      Status s = r.ReadUInt32(k.wire_type, &v);
      if (s.ok()) m->details = e21::FullZipBitsPerValue{v};
      VANTRI_FIELD(std::move(s), kMsg, "details");
    }
    case 4: {
      uint32_t v = 0;
      Status s = r.ReadUInt32(k.wire_type, &v);
      if (s.ok()) m->details = e21::FullZipBitsPerOffset{v};
      VANTRI_FIELD(std::move(s), kMsg, "details");
    }
    case 5:
      VANTRI_FIELD(r.ReadUInt32(k.wire_type, &m->num_items), kMsg, "num_items");
    case 6:
      VANTRI_FIELD(r.ReadUInt32(k.wire_type, &m->num_visible_items), kMsg, "num_visible_items");
    case 7:
      VANTRI_FIELD(ReadBox(r, k.wire_type, budget, &m->value_compression), kMsg,
                   "value_compression");
    case 8:
      VANTRI_FIELD(r.ReadRepeatedInt32(k.wire_type, &m->layers), kMsg, "layers");
    default:
      return r.SkipField(k, budget);
  }
}
Status MergeField(WireReader& r, FieldKey k, int budget, e21::BlobLayout* m) {
  switch (k.number) {
    case 1:
      VANTRI_FIELD(ReadBox(r, k.wire_type, budget, &m->inner_layout), "BlobLayout", "inner_layout");
    case 2:
      VANTRI_FIELD(r.ReadRepeatedInt32(k.wire_type, &m->layers), "BlobLayout", "layers");
    default:
      return r.SkipField(k, budget);
  }
}
Status MergeField(WireReader& r, FieldKey k, int budget, e21::PageLayout* m) {
  return ReadOneof(r, k, budget, &m->layout, "PageLayout", "layout");
}

#undef VANTRI_FIELD

// The full message name of a type URL (after its last "/"), or nothing.
std::optional<std::string_view> TypeName(std::string_view url) {
  const size_t slash = url.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view name = url.substr(slash + 1);
  if (!name.empty() && name.front() == '.') return std::nullopt;
  return name;
}

template <typename T>
Result<T> Unpack(std::string_view bytes, std::string_view expected_url) {
  ASSIGN_OR_RETURN(e20::Any any, DecodeTop<e20::Any>(bytes));
  const std::optional<std::string_view> stored = TypeName(any.type_url);
  if (!stored || *stored != *TypeName(expected_url)) {
    return Error::InvalidInputMessage(StrFormat(
        "failed to decode Protobuf message: unexpected type URL.type_url: expected type URL: {} "
        "(got: {})",
        QuoteString(expected_url), QuoteString(any.type_url)));
  }
  return DecodeTop<T>(any.value);
}

template <typename T>
e20::Encoding Pack(const T& m, std::string_view url) {
  e20::Any any{std::string(url), BodyOf(m)};
  e20::Encoding out;
  out.location = e20::DirectEncoding{BodyOf(any)};
  return out;
}

}  // namespace format_detail

bool encodings::PackedStruct::operator==(const PackedStruct& o) const {
  return inner == o.inner && buffer == o.buffer;
}

namespace encodings {

using format_detail::BodyOf;
using format_detail::DecodeTop;

std::string Encode(const ArrayEncoding& m) { return BodyOf(m); }
std::string Encode(const ColumnEncoding& m) { return BodyOf(m); }
std::string Encode(const Nullable& m) { return BodyOf(m); }
std::string Encode(const SomeNull& m) { return BodyOf(m); }
std::string Encode(const NoNull& m) { return BodyOf(m); }
std::string Encode(const Compression& m) { return BodyOf(m); }
std::string Encode(const Buffer& m) { return BodyOf(m); }
std::string Encode(const Any& m) { return BodyOf(m); }
std::string Encode(const Encoding& m) { return BodyOf(m); }
size_t EncodedLen(const ArrayEncoding& m) { return BodyOf(m).size(); }
size_t EncodedLen(const ColumnEncoding& m) { return BodyOf(m).size(); }
size_t NoNullsEncodedLen(const NoNull& m) {
  const size_t body = BodyOf(m).size();
  return 1 + protobuf::VarintSize(body) + body;
}
size_t SomeNullsEncodedLen(const SomeNull& m) {
  const size_t body = BodyOf(m).size();
  return 1 + protobuf::VarintSize(body) + body;
}
Result<ArrayEncoding> DecodeArrayEncoding(std::string_view bytes) {
  return DecodeTop<ArrayEncoding>(bytes);
}
Result<ColumnEncoding> DecodeColumnEncoding(std::string_view bytes) {
  return DecodeTop<ColumnEncoding>(bytes);
}
Result<Any> DecodeAny(std::string_view bytes) { return DecodeTop<Any>(bytes); }
Result<Encoding> DecodeEncoding(std::string_view bytes) { return DecodeTop<Encoding>(bytes); }
void WriteField(protobuf::WireWriter& w, uint32_t number, const ArrayEncoding& m) {
  format_detail::Msg(w, number, m);
}
void WriteField(protobuf::WireWriter& w, uint32_t number, const ColumnEncoding& m) {
  format_detail::Msg(w, number, m);
}
void WriteField(protobuf::WireWriter& w, uint32_t number, const Encoding& m) {
  format_detail::Msg(w, number, m);
}
void WriteField(protobuf::WireWriter& w, uint32_t number, const Buffer& m) {
  format_detail::Msg(w, number, m);
}
void WriteField(protobuf::WireWriter& w, uint32_t number, const Compression& m) {
  format_detail::Msg(w, number, m);
}

Encoding PackDirect(const ArrayEncoding& m) {
  return format_detail::Pack(m, kArrayEncodingTypeUrl);
}
Encoding PackDirect(const ColumnEncoding& m) {
  return format_detail::Pack(m, kColumnEncodingTypeUrl);
}
Encoding PackDirect(const encodings21::PageLayout& m) {
  return format_detail::Pack(m, kPageLayoutTypeUrl);
}
Result<ArrayEncoding> UnpackArrayEncoding(std::string_view bytes) {
  return format_detail::Unpack<ArrayEncoding>(bytes, kArrayEncodingTypeUrl);
}
Result<ColumnEncoding> UnpackColumnEncoding(std::string_view bytes) {
  return format_detail::Unpack<ColumnEncoding>(bytes, kColumnEncodingTypeUrl);
}
Result<encodings21::PageLayout> UnpackPageLayout(std::string_view bytes) {
  return format_detail::Unpack<encodings21::PageLayout>(bytes, kPageLayoutTypeUrl);
}

}  // namespace encodings

namespace encodings21 {

using format_detail::BodyOf;
using format_detail::DecodeTop;

std::string Encode(const CompressiveEncoding& m) { return BodyOf(m); }
std::string Encode(const PageLayout& m) { return BodyOf(m); }
std::string Encode(const MiniBlockLayout& m) { return BodyOf(m); }
std::string Encode(const AllNullLayout& m) { return BodyOf(m); }
std::string Encode(const FullZipLayout& m) { return BodyOf(m); }
std::string Encode(const BufferCompression& m) { return BodyOf(m); }
size_t EncodedLen(const CompressiveEncoding& m) { return BodyOf(m).size(); }
size_t EncodedLen(const PageLayout& m) { return BodyOf(m).size(); }
Result<CompressiveEncoding> DecodeCompressiveEncoding(std::string_view bytes) {
  return DecodeTop<CompressiveEncoding>(bytes);
}
Result<PageLayout> DecodePageLayout(std::string_view bytes) { return DecodeTop<PageLayout>(bytes); }

std::string_view CompressionMemberName(const CompressiveEncoding& m) {
  static constexpr std::string_view kNames[] = {"None",
                                                "Flat",
                                                "Variable",
                                                "Constant",
                                                "OutOfLineBitpacking",
                                                "InlineBitpacking",
                                                "Fsst",
                                                "Dictionary",
                                                "Rle",
                                                "ByteStreamSplit",
                                                "General",
                                                "FixedSizeList",
                                                "PackedStruct",
                                                "VariablePackedStruct"};
  return kNames[m.compression.index()];
}

std::string CompressionAlgorithmName(int32_t scheme) {
  switch (scheme) {
    case kCompressionAlgorithmUnspecified:
      return "CompressionAlgorithmUnspecified";
    case kCompressionAlgorithmLz4:
      return "CompressionAlgorithmLz4";
    case kCompressionAlgorithmZstd:
      return "CompressionAlgorithmZstd";
    default:
      return StrCat(scheme);
  }
}

std::string RepdefLayerKindName(int32_t kind) {
  static constexpr std::string_view kNames[] = {
      "RepdefUnspecified",  "RepdefAllValidItem",  "RepdefAllValidList",    "RepdefNullableItem",
      "RepdefNullableList", "RepdefEmptyableList", "RepdefNullAndEmptyList"};
  if (kind >= 0 && kind < 7) return std::string(kNames[kind]);
  return StrCat(kind);
}

}  // namespace encodings21

namespace encodings {

std::string_view ArrayEncodingMemberName(const ArrayEncoding& m) {
  static constexpr std::string_view kNames[] = {"None",
                                                "Flat",
                                                "Nullable",
                                                "FixedSizeList",
                                                "List",
                                                "Struct",
                                                "Binary",
                                                "Dictionary",
                                                "Fsst",
                                                "PackedStruct",
                                                "Bitpacked",
                                                "FixedSizeBinary",
                                                "BitpackedForNonNeg",
                                                "Constant",
                                                "InlineBitpacking",
                                                "OutOfLineBitpacking",
                                                "Variable",
                                                "PackedStructFixedWidthMiniBlock",
                                                "Block",
                                                "Rle",
                                                "GeneralMiniBlock",
                                                "ByteStreamSplit"};
  static_assert(std::size(kNames) == std::variant_size_v<ArrayEncoding::Member>);
  return kNames[m.array_encoding.index()];
}

}  // namespace encodings

}  // namespace vantri::quarn
