#include "engine/table/row_id_codec.h"

#include <cstring>
#include <utility>

#include "engine/core/error.h"
#include "lib/protobuf/wire.h"

namespace vantri::quarn {
namespace row_id_codec_internal {
namespace {

using protobuf::AppendTrail;
using protobuf::FieldKey;
using protobuf::Trail;
using protobuf::WireReader;
using protobuf::WireWriter;

template <typename T>
void AppendLittleEndian(std::string* out, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    out->push_back(static_cast<char>(static_cast<uint8_t>(value >> (8 * i))));
  }
}

template <typename T>
std::vector<T> ParseLittleEndian(std::string_view bytes) {
  std::vector<T> out(bytes.size() / sizeof(T));
  for (size_t i = 0; i < out.size(); ++i) {
    T v = 0;
    for (size_t b = 0; b < sizeof(T); ++b) {
      v |=
          static_cast<T>(static_cast<T>(static_cast<uint8_t>(bytes[i * sizeof(T) + b])) << (8 * b));
    }
    out[i] = v;
  }
  return out;
}

void WriteArrayBody(WireWriter& w, const EncodedU64Array& array) {
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        std::string bytes;
        if constexpr (std::is_same_v<A, EncodedU64Array::U64Array>) {
          bytes.reserve(a.values.size() * 8);
          for (uint64_t v : a.values) AppendLittleEndian(&bytes, v);
          w.WriteMessage(3, [&](WireWriter& inner) { inner.SingularBytes(2, bytes); });
        } else {
          constexpr uint32_t kMember = std::is_same_v<A, EncodedU64Array::U16Array> ? 1 : 2;
          bytes.reserve(a.offsets.size() * sizeof(a.offsets[0]));
          for (auto o : a.offsets) AppendLittleEndian(&bytes, o);
          w.WriteMessage(kMember, [&](WireWriter& inner) {
            inner.SingularUInt64(1, a.base);
            inner.SingularBytes(2, bytes);
          });
        }
      },
      array.rep());
}

// One `EncodedU64Array` message into `out` (merging when the member repeats).
Status ReadArrayMessage(WireReader& r, protobuf::WireType wire_type, int budget,
                        SegmentMessage::ArrayMessage* out) {
  return r.ReadMessage(wire_type, budget, [&](FieldKey key, int inner) -> Status {
    if (key.number < 1 || key.number > 3) return r.SkipField(key, inner);
    if (out->member != static_cast<int>(key.number)) *out = SegmentMessage::ArrayMessage{};
    out->member = static_cast<int>(key.number);
    static constexpr const char* kNames[] = {"", "U16Array", "U32Array", "U64Array"};
    const char* name = kNames[key.number];
    return AppendTrail(
        r.ReadMessage(key.wire_type, inner,
                      [&](FieldKey k, int innermost) -> Status {
                        if (k.number == 1 && out->member != 3) {
                          return AppendTrail(r.ReadUInt64(k.wire_type, &out->base), name, "base");
                        }
                        if (k.number == 2) {
                          return AppendTrail(r.ReadBytes(k.wire_type, &out->bytes), name,
                                             out->member == 3 ? "values" : "offsets");
                        }
                        return r.SkipField(k, innermost);
                      }),
        "EncodedU64Array",
        key.number == 1 ? "u16_array" : (key.number == 2 ? "u32_array" : "u64_array"));
  });
}

Result<EncodedU64Array> ArrayFromMessage(SegmentMessage::ArrayMessage m) {
  switch (m.member) {
    case 1:
      if (m.bytes.size() % 2 != 0) {
        return Error::InvalidInputMessage("Must have even number of bytes to store u16 array");
      }
      return EncodedU64Array(
          EncodedU64Array::U16Array{m.base, ParseLittleEndian<uint16_t>(m.bytes)});
    case 2:
      if (m.bytes.size() % 4 != 0) {
        return Error::InvalidInputMessage("Must have even number of bytes to store u32 array");
      }
      return EncodedU64Array(
          EncodedU64Array::U32Array{m.base, ParseLittleEndian<uint32_t>(m.bytes)});
    case 3:
      if (m.bytes.size() % 8 != 0) {
        return Error::InvalidInputMessage("Must have even number of bytes to store u64 array");
      }
      return EncodedU64Array(EncodedU64Array::U64Array{ParseLittleEndian<uint64_t>(m.bytes)});
    default:
      return Error::InvalidInputMessage("missing array type");
  }
}

}  // namespace

Status ReadSegmentMessage(WireReader& r, int budget, SegmentMessage* out) {
  static constexpr const char* kMembers[] = {
      "", "range", "range_with_holes", "range_with_bitmap", "sorted_array", "unsorted_array"};
  static constexpr const char* kMessages[] = {"", "Range", "RangeWithHoles", "RangeWithBitmap"};
  return r.ReadMessage(
      protobuf::WireType::kLengthDelimited, budget, [&](FieldKey key, int inner) -> Status {
        if (key.number < 1 || key.number > 5) return r.SkipField(key, inner);
        const int member = static_cast<int>(key.number);
        if (out->member != member) *out = SegmentMessage{};
        out->member = member;
        Status status;
        if (member >= 4) {
          status = ReadArrayMessage(r, key.wire_type, inner, &out->array);
        } else {
          const char* name = kMessages[member];
          status = r.ReadMessage(key.wire_type, inner, [&](FieldKey k, int innermost) -> Status {
            switch (k.number) {
              case 1:
                return AppendTrail(r.ReadUInt64(k.wire_type, &out->start), name, "start");
              case 2:
                return AppendTrail(r.ReadUInt64(k.wire_type, &out->end), name, "end");
              case 3:
                if (member == 2) {
                  out->has_holes = true;
                  return AppendTrail(ReadArrayMessage(r, k.wire_type, innermost, &out->array), name,
                                     "holes");
                }
                if (member == 3) {
                  return AppendTrail(r.ReadBytes(k.wire_type, &out->bitmap), name, "bitmap");
                }
                return r.SkipField(k, innermost);
              default:
                return r.SkipField(k, innermost);
            }
          });
        }
        return AppendTrail(std::move(status), "U64Segment", kMembers[member]);
      });
}

Result<U64Segment> SegmentFromMessage(SegmentMessage m) {
  switch (m.member) {
    case 1:
      return U64Segment(U64Segment::Range{m.start, m.end});
    case 2: {
      if (!m.has_holes) return Error::InvalidInputMessage("missing hole");
      ASSIGN_OR_RETURN(EncodedU64Array holes, ArrayFromMessage(std::move(m.array)));
      return U64Segment(U64Segment::RangeWithHoles{m.start, m.end, std::move(holes)});
    }
    case 3: {
      const uint64_t bit_len = m.end > m.start ? m.end - m.start : 0;
      std::vector<uint8_t> bytes(m.bitmap.begin(), m.bitmap.end());
      return U64Segment(
          U64Segment::RangeWithBitmap{m.start, m.end, SegmentBitmap(std::move(bytes), bit_len)});
    }
    case 4: {
      ASSIGN_OR_RETURN(EncodedU64Array values, ArrayFromMessage(std::move(m.array)));
      return U64Segment(U64Segment::SortedArray{std::move(values)});
    }
    case 5: {
      ASSIGN_OR_RETURN(EncodedU64Array values, ArrayFromMessage(std::move(m.array)));
      return U64Segment(U64Segment::Array{std::move(values)});
    }
    default:
      return Error::InvalidInputMessage("missing segment type");
  }
}

void WriteSegmentBody(WireWriter& w, const U64Segment& segment) {
  using S = U64Segment;
  const S::Rep& rep = segment.rep();
  if (const auto* r = std::get_if<S::Range>(&rep)) {
    w.WriteMessage(1, [&](WireWriter& m) {
      m.SingularUInt64(1, r->start);
      m.SingularUInt64(2, r->end);
    });
  } else if (const auto* h = std::get_if<S::RangeWithHoles>(&rep)) {
    w.WriteMessage(2, [&](WireWriter& m) {
      m.SingularUInt64(1, h->start);
      m.SingularUInt64(2, h->end);
      m.WriteMessage(3, [&](WireWriter& a) { WriteArrayBody(a, h->holes); });
    });
  } else if (const auto* b = std::get_if<S::RangeWithBitmap>(&rep)) {
    w.WriteMessage(3, [&](WireWriter& m) {
      m.SingularUInt64(1, b->start);
      m.SingularUInt64(2, b->end);
      const std::vector<uint8_t>& bytes = b->bitmap.bytes();
      m.SingularBytes(3,
                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    });
  } else if (const auto* s = std::get_if<S::SortedArray>(&rep)) {
    w.WriteMessage(4, [&](WireWriter& a) { WriteArrayBody(a, s->values); });
  } else {
    w.WriteMessage(5, [&](WireWriter& a) { WriteArrayBody(a, std::get<S::Array>(rep).values); });
  }
}

}  // namespace row_id_codec_internal

std::string WriteRowIdSequence(const RowIdSequence& sequence) {
  std::string out;
  protobuf::WireWriter w(&out);
  for (const U64Segment& segment : sequence.segments) {
    w.WriteMessage(
        1, [&](protobuf::WireWriter& m) { row_id_codec_internal::WriteSegmentBody(m, segment); });
  }
  return out;
}

Result<RowIdSequence> ReadRowIdSequence(std::string_view bytes) {
  using protobuf::AppendTrail;
  using row_id_codec_internal::SegmentMessage;
  std::vector<SegmentMessage> messages;
  protobuf::WireReader r(bytes);
  Status parsed = r.ReadTopLevel([&](protobuf::FieldKey key, int budget) -> Status {
    if (key.number != 1) return r.SkipField(key, budget);
    if (key.wire_type != protobuf::WireType::kLengthDelimited) {
      return AppendTrail(
          protobuf::UnexpectedWireType(key.wire_type, protobuf::WireType::kLengthDelimited),
          "RowIdSequence", "segments");
    }
    messages.emplace_back();
    return AppendTrail(row_id_codec_internal::ReadSegmentMessage(r, budget, &messages.back()),
                       "RowIdSequence", "segments");
  });
  if (!parsed.ok()) return Error::IO(std::move(parsed));
  RowIdSequence sequence;
  sequence.segments.reserve(messages.size());
  for (SegmentMessage& m : messages) {
    ASSIGN_OR_RETURN(U64Segment segment, row_id_codec_internal::SegmentFromMessage(std::move(m)));
    sequence.segments.push_back(std::move(segment));
  }
  return sequence;
}

}  // namespace vantri::quarn
