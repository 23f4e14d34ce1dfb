// The protobuf binary wire format: a reader cursor for hand-written message
// decoders and a writer for hand-written encoders.
//
// Decoding rules the reader enforces:
// - a key is a varint of at most 4,294,967,295 whose low three bits are a wire
//   type 0-5 and whose field number is not 0;
// - varints take at most 10 bytes and fit 64 bits;
// - every length is checked against the bytes left in the whole input; nested
//   messages read from the same cursor and must end exactly at their declared end;
// - unknown fields (groups included) are skipped within a nesting budget that
//   starts at `kNestingBudget` for a top-level message and is one less inside each
//   nested message, map entry or group.
//
// A decoder for a message looks like:
//
//   Status MergeTimestamp(WireReader& r, WireType wire_type, int budget, Timestamp* t) {
//     return r.ReadMessage(wire_type, budget, [&](FieldKey key, int inner) -> Status {
//       switch (key.number) {
//         case 1:
//           return AppendTrail(r.ReadInt64(key.wire_type, &t->seconds), "Timestamp", "seconds");
//         case 2:
//           return AppendTrail(r.ReadInt32(key.wire_type, &t->nanos), "Timestamp", "nanos");
//         default:
//           return r.SkipField(key, inner);
//       }
//     });
//   }
//
// where `budget` is the enclosing message's budget and `inner` the nested one's;
// a top-level decode calls `ReadTopLevel(field)` on a reader over the whole input.
// Each known field adds its (message, field) pair to a failing error's trail.
// A field reader that fails leaves its member in an unspecified state: decoders
// discard the whole record on the first error. Optional members are read with
// `&member.emplace()` (numbers and strings: a later occurrence replaces) or, for
// a message, into the existing value when present (a later occurrence merges).
//
// Thread safety: a reader or writer is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/base/status.h"
#include "lib/protobuf/decode_error.h"

namespace vantri::protobuf {

// The budget of a top-level message.
inline constexpr int kNestingBudget = 100;

struct FieldKey {
  uint32_t number = 0;
  WireType wire_type = WireType::kVarint;
};

// ZigZag mapping of signed integers onto unsigned ones (0, -1, 1, -2 -> 0, 1, 2, 3).
constexpr uint32_t ZigZagEncode32(int32_t v) {
  return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31);
}
constexpr uint64_t ZigZagEncode64(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
constexpr int32_t ZigZagDecode32(uint32_t v) {
  return static_cast<int32_t>((v >> 1) ^ (~(v & 1) + 1));
}
constexpr int64_t ZigZagDecode64(uint64_t v) {
  return static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1));
}

// Bytes of `value` as a varint (1 to 10).
constexpr size_t VarintSize(uint64_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

// A cursor over one contiguous input. The input must outlive the reader and any
// view returned by it.
class WireReader {
 public:
  explicit WireReader(std::string_view input) noexcept
      : pos_(reinterpret_cast<const uint8_t*>(input.data())), end_(pos_ + input.size()) {}
  explicit WireReader(std::span<const uint8_t> input) noexcept
      : pos_(input.data()), end_(input.data() + input.size()) {}
  // A temporary string would not outlive the reader.
  explicit WireReader(std::string&&) = delete;

  // Unread bytes.
  size_t remaining() const noexcept { return static_cast<size_t>(end_ - pos_); }
  bool at_end() const noexcept { return pos_ == end_; }

  // ---- Wire primitives (no wire type check).
  Result<FieldKey> ReadKey();
  Result<uint64_t> ReadVarint();
  Result<uint32_t> ReadRawFixed32();
  Result<uint64_t> ReadRawFixed64();
  // A varint length, then that many bytes; the view points into the input.
  Result<std::string_view> ReadLengthDelimited();

  // Skips the value of an unknown field whose key was just read, within
  // `budget` (fails with "recursion limit reached" when it is 0).
  Status SkipField(FieldKey key, int budget);

  // ---- Field readers: each checks `wire_type` (the key's) first.
  // Varint kinds; 32-bit ones keep the low 32 bits of the varint unchecked.
  Status ReadUInt64(WireType wire_type, uint64_t* out);
  Status ReadInt64(WireType wire_type, int64_t* out);
  Status ReadUInt32(WireType wire_type, uint32_t* out);
  Status ReadInt32(WireType wire_type, int32_t* out);
  Status ReadBool(WireType wire_type, bool* out);
  Status ReadSInt32(WireType wire_type, int32_t* out);
  Status ReadSInt64(WireType wire_type, int64_t* out);
  // An enumeration keeps its raw number, named or not.
  template <typename E>
  requires std::is_enum_v<E> Status ReadEnum(WireType wire_type, E* out) {
    int32_t raw = 0;
    TRY(ReadInt32(wire_type, &raw));
    *out = static_cast<E>(raw);
    return Status::OK();
  }
  // Fixed-width kinds.
  Status ReadFixed32(WireType wire_type, uint32_t* out);
  Status ReadFixed64(WireType wire_type, uint64_t* out);
  Status ReadSFixed32(WireType wire_type, int32_t* out);
  Status ReadSFixed64(WireType wire_type, int64_t* out);
  Status ReadFloat(WireType wire_type, float* out);
  Status ReadDouble(WireType wire_type, double* out);
  // Length-delimited kinds; the old content is replaced. A string must be UTF-8.
  Status ReadString(WireType wire_type, std::string* out);
  Status ReadBytes(WireType wire_type, std::string* out);
  Status ReadBytes(WireType wire_type, std::vector<uint8_t>* out);

  // Repeated numbers: one value per occurrence, or a packed run (LengthDelimited)
  // whose values must end exactly at its declared length.
  Status ReadRepeatedUInt64(WireType wire_type, std::vector<uint64_t>* out);
  Status ReadRepeatedInt64(WireType wire_type, std::vector<int64_t>* out);
  Status ReadRepeatedUInt32(WireType wire_type, std::vector<uint32_t>* out);
  Status ReadRepeatedInt32(WireType wire_type, std::vector<int32_t>* out);
  Status ReadRepeatedBool(WireType wire_type, std::vector<bool>* out);
  Status ReadRepeatedSInt32(WireType wire_type, std::vector<int32_t>* out);
  Status ReadRepeatedSInt64(WireType wire_type, std::vector<int64_t>* out);
  Status ReadRepeatedFixed32(WireType wire_type, std::vector<uint32_t>* out);
  Status ReadRepeatedFixed64(WireType wire_type, std::vector<uint64_t>* out);
  Status ReadRepeatedSFixed32(WireType wire_type, std::vector<int32_t>* out);
  Status ReadRepeatedSFixed64(WireType wire_type, std::vector<int64_t>* out);
  Status ReadRepeatedFloat(WireType wire_type, std::vector<float>* out);
  Status ReadRepeatedDouble(WireType wire_type, std::vector<double>* out);

  // ---- Messages.
  // Reads every field of a top-level message: `field(FieldKey, int budget)` is
  // called for each key with the budget `kNestingBudget`, until the input ends.
  template <typename Fn>
  Status ReadTopLevel(Fn&& field) {
    while (!at_end()) {
      ASSIGN_OR_RETURN(FieldKey key, ReadKey());
      TRY(field(key, kNestingBudget));
    }
    return Status::OK();
  }

  // Decodes one nested message in place: checks that `wire_type` is
  // LengthDelimited, then calls `field(FieldKey, int inner_budget)` for every
  // key up to the declared end, with `inner_budget` = `budget` - 1, where
  // `budget` is that of the enclosing message. Fails with "delimited length
  // exceeded" when the last field ends past the declared end.
  template <typename Fn>
  Status ReadMessage(WireType wire_type, int budget, Fn&& field) {
    if (wire_type != WireType::kLengthDelimited) {
      return UnexpectedWireType(wire_type, WireType::kLengthDelimited);
    }
    return ReadMessageBody(budget, std::forward<Fn>(field));
  }

  // A map entry: a nested message read whatever the key's wire type says, with
  // field 1 the key and field 2 the value. See `ReadStringMapEntry`.
  template <typename Fn>
  Status ReadMapEntry(int budget, Fn&& field) {
    return ReadMessageBody(budget, std::forward<Fn>(field));
  }

  // One entry of a map from string to string (`bytes_value` false) or to bytes,
  // inserted into `map` (std::map or std::unordered_map of std::string), replacing
  // an equal key. A missing key or value is empty.
  template <typename Map>
  Status ReadStringMapEntry(int budget, Map* map, bool bytes_value = false) {
    std::string key, value;
    TRY(ReadMapEntry(budget, [&](FieldKey k, int inner) -> Status {
      if (k.number == 1) return ReadString(k.wire_type, &key);
      if (k.number == 2) {
        return bytes_value ? ReadBytes(k.wire_type, &value) : ReadString(k.wire_type, &value);
      }
      return SkipField(k, inner);
    }));
    map->insert_or_assign(std::move(key), std::move(value));
    return Status::OK();
  }

 private:
  template <typename Fn>
  Status ReadMessageBody(int budget, Fn&& field) {
    // Only recursive messages could come this deep; refusing keeps the stack bounded.
    if (budget <= 0) return MakeDecodeError(DecodeErrorKind::kRecursionLimit);
    ASSIGN_OR_RETURN(size_t end_mark, BeginDelimited());
    while (remaining() > end_mark) {
      ASSIGN_OR_RETURN(FieldKey key, ReadKey());
      TRY(field(key, budget - 1));
    }
    return EndDelimited(end_mark);
  }
  // Reads a length; returns the remaining count at which the delimited part ends.
  Result<size_t> BeginDelimited();
  // "delimited length exceeded" unless exactly `end_mark` bytes remain.
  Status EndDelimited(size_t end_mark) const;
  Status SkipBytes(uint64_t count);
  Status SkipGroup(uint32_t number, int budget);
  template <typename T, typename ReadOne>
  Status ReadRepeated(WireType wire_type, WireType element_type, std::vector<T>* out,
                      ReadOne read_one);

  const uint8_t* pos_;
  const uint8_t* end_;
};

// A oneof held as a std::variant: when it already holds alternative I, `read`
// reads into that value (a message merges); otherwise a fresh value is read and
// replaces whatever the oneof held once it is read completely.
// `read` is called as `Status read(Alternative*)`.
template <size_t I, typename Variant, typename Fn>
Status ReadOneofMember(Variant* oneof, Fn&& read) {
  if (auto* held = std::get_if<I>(oneof)) return read(held);
  std::variant_alternative_t<I, Variant> fresh{};
  TRY(read(&fresh));
  oneof->template emplace<I>(std::move(fresh));
  return Status::OK();
}

// Appends protobuf wire data to a string.
//
// Three forms per scalar kind, following proto3 field presence:
// - `WriteX(number, value)` always writes the field: oneof members that are set,
//   repeated values one by one, and the fields of map entries;
// - `OptionalX(number, std::optional)` writes an `optional` field when present;
// - `SingularX(number, value)` writes a plain singular field unless it holds its
//   default (0, false, empty).
class WireWriter {
 public:
  // REQUIRES: `out` outlives the writer. Appends after the existing content.
  explicit WireWriter(std::string* out) noexcept : out_(out) {}

  void WriteVarint(uint64_t value);
  void WriteKey(uint32_t number, WireType wire_type);
  void WriteRawFixed32(uint32_t value);
  void WriteRawFixed64(uint64_t value);

  void WriteUInt64(uint32_t number, uint64_t value);
  void WriteInt64(uint32_t number, int64_t value);
  void WriteUInt32(uint32_t number, uint32_t value);
  // Negative values take ten bytes (sign-extended to 64 bits).
  void WriteInt32(uint32_t number, int32_t value);
  void WriteBool(uint32_t number, bool value);
  void WriteSInt32(uint32_t number, int32_t value);
  void WriteSInt64(uint32_t number, int64_t value);
  void WriteFixed32(uint32_t number, uint32_t value);
  void WriteFixed64(uint32_t number, uint64_t value);
  void WriteSFixed32(uint32_t number, int32_t value);
  void WriteSFixed64(uint32_t number, int64_t value);
  void WriteFloat(uint32_t number, float value);
  void WriteDouble(uint32_t number, double value);
  void WriteString(uint32_t number, std::string_view value);
  void WriteBytes(uint32_t number, std::string_view value);
  void WriteBytes(uint32_t number, std::span<const uint8_t> value);
  template <typename E>
  requires std::is_enum_v<E>
  void WriteEnum(uint32_t number, E value) { WriteInt32(number, static_cast<int32_t>(value)); }

  // `optional` fields: written when present, even at the default value.
  void OptionalUInt64(uint32_t number, const std::optional<uint64_t>& value) {
    if (value) WriteUInt64(number, *value);
  }
  void OptionalInt64(uint32_t number, const std::optional<int64_t>& value) {
    if (value) WriteInt64(number, *value);
  }
  void OptionalUInt32(uint32_t number, const std::optional<uint32_t>& value) {
    if (value) WriteUInt32(number, *value);
  }
  void OptionalInt32(uint32_t number, const std::optional<int32_t>& value) {
    if (value) WriteInt32(number, *value);
  }
  void OptionalBool(uint32_t number, const std::optional<bool>& value) {
    if (value) WriteBool(number, *value);
  }
  void OptionalString(uint32_t number, const std::optional<std::string>& value) {
    if (value) WriteString(number, *value);
  }
  void OptionalBytes(uint32_t number, const std::optional<std::string>& value) {
    if (value) WriteBytes(number, std::string_view(*value));
  }

  // Plain proto3 singular fields: not written at their default.
  void SingularUInt64(uint32_t number, uint64_t value) {
    if (value != 0) WriteUInt64(number, value);
  }
  void SingularInt64(uint32_t number, int64_t value) {
    if (value != 0) WriteInt64(number, value);
  }
  void SingularUInt32(uint32_t number, uint32_t value) {
    if (value != 0) WriteUInt32(number, value);
  }
  void SingularInt32(uint32_t number, int32_t value) {
    if (value != 0) WriteInt32(number, value);
  }
  void SingularBool(uint32_t number, bool value) {
    if (value) WriteBool(number, value);
  }
  void SingularSInt32(uint32_t number, int32_t value) {
    if (value != 0) WriteSInt32(number, value);
  }
  void SingularSInt64(uint32_t number, int64_t value) {
    if (value != 0) WriteSInt64(number, value);
  }
  void SingularFixed32(uint32_t number, uint32_t value) {
    if (value != 0) WriteFixed32(number, value);
  }
  void SingularFixed64(uint32_t number, uint64_t value) {
    if (value != 0) WriteFixed64(number, value);
  }
  // Floating point defaults are +0.0 only: -0.0 is written.
  void SingularFloat(uint32_t number, float value);
  void SingularDouble(uint32_t number, double value);
  void SingularString(uint32_t number, std::string_view value) {
    if (!value.empty()) WriteString(number, value);
  }
  void SingularBytes(uint32_t number, std::string_view value) {
    if (!value.empty()) WriteBytes(number, value);
  }
  template <typename E>
  requires std::is_enum_v<E>
  void SingularEnum(uint32_t number, E value) {
    SingularInt32(number, static_cast<int32_t>(value));
  }

  // Packed repeated numbers: one length-delimited run; nothing when empty.
  void WritePackedUInt64(uint32_t number, std::span<const uint64_t> values);
  void WritePackedInt64(uint32_t number, std::span<const int64_t> values);
  void WritePackedUInt32(uint32_t number, std::span<const uint32_t> values);
  void WritePackedInt32(uint32_t number, std::span<const int32_t> values);
  void WritePackedBool(uint32_t number, const std::vector<bool>& values);
  void WritePackedSInt32(uint32_t number, std::span<const int32_t> values);
  void WritePackedSInt64(uint32_t number, std::span<const int64_t> values);
  void WritePackedFixed32(uint32_t number, std::span<const uint32_t> values);
  void WritePackedFixed64(uint32_t number, std::span<const uint64_t> values);
  void WritePackedFloat(uint32_t number, std::span<const float> values);
  void WritePackedDouble(uint32_t number, std::span<const double> values);

  // A nested message (or map entry): `body(WireWriter&)` writes its fields into
  // the same output; the length in front of them is filled in afterwards.
  // Written even when empty, as a present message is.
  template <typename Fn>
  void WriteMessage(uint32_t number, Fn&& body) {
    WriteKey(number, WireType::kLengthDelimited);
    const size_t start = out_->size();
    body(*this);
    InsertLength(start);
  }

  // One map entry from string to string or bytes; key and value at their
  // default (empty) are left out, as for singular fields.
  void WriteStringMapEntry(uint32_t number, std::string_view key, std::string_view value);

 private:
  // Inserts, at `start`, the varint of the number of bytes written since.
  void InsertLength(size_t start);

  std::string* out_;
};

}  // namespace vantri::protobuf
