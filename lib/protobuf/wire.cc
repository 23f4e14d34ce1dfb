#include "lib/protobuf/wire.h"

#include <bit>
#include <cstring>

#include "lib/base/utf8.h"

namespace vantri::protobuf {
namespace wire_detail {

constexpr uint64_t kMaxKey = 0xFFFFFFFFu;
constexpr size_t kMaxVarintBytes = 10;

uint32_t LoadLe32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}
uint64_t LoadLe64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

}  // namespace wire_detail

// ---------------------------------------------------------------- WireReader

Result<uint64_t> WireReader::ReadVarint() {
  if (pos_ == end_) return MakeDecodeError(DecodeErrorKind::kInvalidVarint);
  if (*pos_ < 0x80) return static_cast<uint64_t>(*pos_++);
  uint64_t value = 0;
  const size_t available = remaining();
  for (size_t i = 0; i < wire_detail::kMaxVarintBytes; ++i) {
    if (i == available) return MakeDecodeError(DecodeErrorKind::kInvalidVarint);
    const uint8_t byte = pos_[i];
    // The tenth byte holds bit 63 alone.
    if (i == wire_detail::kMaxVarintBytes - 1 && byte > 1) {
      return MakeDecodeError(DecodeErrorKind::kInvalidVarint);
    }
    value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if (byte < 0x80) {
      pos_ += i + 1;
      return value;
    }
  }
  return MakeDecodeError(DecodeErrorKind::kInvalidVarint);  // unreachable: byte 10 is <= 1
}

Result<FieldKey> WireReader::ReadKey() {
  ASSIGN_OR_RETURN(uint64_t key, ReadVarint());
  if (key > wire_detail::kMaxKey) return InvalidKey(key);
  const uint64_t wire_type = key & 7;
  if (wire_type > 5) return InvalidWireTypeValue(wire_type);
  if (key < 8) return MakeDecodeError(DecodeErrorKind::kInvalidTag);
  return FieldKey{static_cast<uint32_t>(key >> 3), static_cast<WireType>(wire_type)};
}

Result<uint32_t> WireReader::ReadRawFixed32() {
  if (remaining() < 4) return MakeDecodeError(DecodeErrorKind::kBufferUnderflow);
  const uint32_t v = wire_detail::LoadLe32(pos_);
  pos_ += 4;
  return v;
}

Result<uint64_t> WireReader::ReadRawFixed64() {
  if (remaining() < 8) return MakeDecodeError(DecodeErrorKind::kBufferUnderflow);
  const uint64_t v = wire_detail::LoadLe64(pos_);
  pos_ += 8;
  return v;
}

Result<std::string_view> WireReader::ReadLengthDelimited() {
  ASSIGN_OR_RETURN(uint64_t length, ReadVarint());
  if (length > remaining()) return MakeDecodeError(DecodeErrorKind::kBufferUnderflow);
  std::string_view bytes(reinterpret_cast<const char*>(pos_), static_cast<size_t>(length));
  pos_ += length;
  return bytes;
}

Status WireReader::SkipBytes(uint64_t count) {
  if (count > remaining()) return MakeDecodeError(DecodeErrorKind::kBufferUnderflow);
  pos_ += count;
  return Status::OK();
}

Status WireReader::SkipField(FieldKey key, int budget) {
  if (budget <= 0) return MakeDecodeError(DecodeErrorKind::kRecursionLimit);
  switch (key.wire_type) {
    case WireType::kVarint:
      return ReadVarint().status();
    case WireType::kSixtyFourBit:
      return SkipBytes(8);
    case WireType::kThirtyTwoBit:
      return SkipBytes(4);
    case WireType::kLengthDelimited: {
      ASSIGN_OR_RETURN(uint64_t length, ReadVarint());
      return SkipBytes(length);
    }
    case WireType::kStartGroup:
      return SkipGroup(key.number, budget);
    case WireType::kEndGroup:
      return MakeDecodeError(DecodeErrorKind::kUnexpectedEndGroup);
  }
  return InvalidWireTypeValue(static_cast<uint64_t>(key.wire_type));
}

Status WireReader::SkipGroup(uint32_t number, int budget) {
  while (true) {
    ASSIGN_OR_RETURN(FieldKey key, ReadKey());
    if (key.wire_type == WireType::kEndGroup) {
      if (key.number == number) return Status::OK();
      return MakeDecodeError(DecodeErrorKind::kUnexpectedEndGroup);
    }
    TRY(SkipField(key, budget - 1));
  }
}

Result<size_t> WireReader::BeginDelimited() {
  ASSIGN_OR_RETURN(uint64_t length, ReadVarint());
  if (length > remaining()) return MakeDecodeError(DecodeErrorKind::kBufferUnderflow);
  return remaining() - static_cast<size_t>(length);
}

Status WireReader::EndDelimited(size_t end_mark) const {
  if (remaining() != end_mark) return MakeDecodeError(DecodeErrorKind::kDelimitedLengthExceeded);
  return Status::OK();
}

namespace {

Status ExpectWireType(WireType actual, WireType expected) {
  if (actual != expected) return UnexpectedWireType(actual, expected);
  return Status::OK();
}

}  // namespace

Status WireReader::ReadUInt64(WireType wire_type, uint64_t* out) {
  TRY(ExpectWireType(wire_type, WireType::kVarint));
  ASSIGN_OR_RETURN(*out, ReadVarint());
  return Status::OK();
}

Status WireReader::ReadInt64(WireType wire_type, int64_t* out) {
  TRY(ExpectWireType(wire_type, WireType::kVarint));
  ASSIGN_OR_RETURN(uint64_t v, ReadVarint());
  *out = static_cast<int64_t>(v);
  return Status::OK();
}

Status WireReader::ReadUInt32(WireType wire_type, uint32_t* out) {
  TRY(ExpectWireType(wire_type, WireType::kVarint));
  ASSIGN_OR_RETURN(uint64_t v, ReadVarint());
  *out = static_cast<uint32_t>(v);
  return Status::OK();
}

Status WireReader::ReadInt32(WireType wire_type, int32_t* out) {
  TRY(ExpectWireType(wire_type, WireType::kVarint));
  ASSIGN_OR_RETURN(uint64_t v, ReadVarint());
  *out = static_cast<int32_t>(static_cast<uint32_t>(v));
  return Status::OK();
}

Status WireReader::ReadBool(WireType wire_type, bool* out) {
  TRY(ExpectWireType(wire_type, WireType::kVarint));
  ASSIGN_OR_RETURN(uint64_t v, ReadVarint());
  *out = v != 0;
  return Status::OK();
}

Status WireReader::ReadSInt32(WireType wire_type, int32_t* out) {
  TRY(ExpectWireType(wire_type, WireType::kVarint));
  ASSIGN_OR_RETURN(uint64_t v, ReadVarint());
  *out = ZigZagDecode32(static_cast<uint32_t>(v));
  return Status::OK();
}

Status WireReader::ReadSInt64(WireType wire_type, int64_t* out) {
  TRY(ExpectWireType(wire_type, WireType::kVarint));
  ASSIGN_OR_RETURN(uint64_t v, ReadVarint());
  *out = ZigZagDecode64(v);
  return Status::OK();
}

Status WireReader::ReadFixed32(WireType wire_type, uint32_t* out) {
  TRY(ExpectWireType(wire_type, WireType::kThirtyTwoBit));
  ASSIGN_OR_RETURN(*out, ReadRawFixed32());
  return Status::OK();
}

Status WireReader::ReadFixed64(WireType wire_type, uint64_t* out) {
  TRY(ExpectWireType(wire_type, WireType::kSixtyFourBit));
  ASSIGN_OR_RETURN(*out, ReadRawFixed64());
  return Status::OK();
}

Status WireReader::ReadSFixed32(WireType wire_type, int32_t* out) {
  uint32_t v = 0;
  TRY(ReadFixed32(wire_type, &v));
  *out = static_cast<int32_t>(v);
  return Status::OK();
}

Status WireReader::ReadSFixed64(WireType wire_type, int64_t* out) {
  uint64_t v = 0;
  TRY(ReadFixed64(wire_type, &v));
  *out = static_cast<int64_t>(v);
  return Status::OK();
}

Status WireReader::ReadFloat(WireType wire_type, float* out) {
  uint32_t v = 0;
  TRY(ReadFixed32(wire_type, &v));
  *out = std::bit_cast<float>(v);
  return Status::OK();
}

Status WireReader::ReadDouble(WireType wire_type, double* out) {
  uint64_t v = 0;
  TRY(ReadFixed64(wire_type, &v));
  *out = std::bit_cast<double>(v);
  return Status::OK();
}

Status WireReader::ReadString(WireType wire_type, std::string* out) {
  TRY(ExpectWireType(wire_type, WireType::kLengthDelimited));
  ASSIGN_OR_RETURN(std::string_view bytes, ReadLengthDelimited());
  if (!IsValidUtf8(bytes)) {
    return MakeDecodeError(DecodeErrorKind::kInvalidString);
  }
  out->assign(bytes);
  return Status::OK();
}

Status WireReader::ReadBytes(WireType wire_type, std::string* out) {
  TRY(ExpectWireType(wire_type, WireType::kLengthDelimited));
  ASSIGN_OR_RETURN(std::string_view bytes, ReadLengthDelimited());
  out->assign(bytes);
  return Status::OK();
}

Status WireReader::ReadBytes(WireType wire_type, std::vector<uint8_t>* out) {
  TRY(ExpectWireType(wire_type, WireType::kLengthDelimited));
  ASSIGN_OR_RETURN(std::string_view bytes, ReadLengthDelimited());
  out->assign(bytes.begin(), bytes.end());
  return Status::OK();
}

template <typename T, typename ReadOne>
Status WireReader::ReadRepeated(WireType wire_type, WireType element_type, std::vector<T>* out,
                                ReadOne read_one) {
  if (wire_type == element_type) {
    ASSIGN_OR_RETURN(T value, read_one());
    out->push_back(value);
    return Status::OK();
  }
  if (wire_type != WireType::kLengthDelimited) return UnexpectedWireType(wire_type, element_type);
  ASSIGN_OR_RETURN(size_t end_mark, BeginDelimited());
  while (remaining() > end_mark) {
    ASSIGN_OR_RETURN(T value, read_one());
    out->push_back(value);
  }
  return EndDelimited(end_mark);
}

Status WireReader::ReadRepeatedUInt64(WireType wire_type, std::vector<uint64_t>* out) {
  return ReadRepeated(wire_type, WireType::kVarint, out, [this] { return ReadVarint(); });
}

Status WireReader::ReadRepeatedInt64(WireType wire_type, std::vector<int64_t>* out) {
  return ReadRepeated(wire_type, WireType::kVarint, out, [this]() -> Result<int64_t> {
    ASSIGN_OR_RETURN(uint64_t v, ReadVarint());
    return static_cast<int64_t>(v);
  });
}

Status WireReader::ReadRepeatedUInt32(WireType wire_type, std::vector<uint32_t>* out) {
  return ReadRepeated(wire_type, WireType::kVarint, out, [this]() -> Result<uint32_t> {
    ASSIGN_OR_RETURN(uint64_t v, ReadVarint());
    return static_cast<uint32_t>(v);
  });
}

Status WireReader::ReadRepeatedInt32(WireType wire_type, std::vector<int32_t>* out) {
  return ReadRepeated(wire_type, WireType::kVarint, out, [this]() -> Result<int32_t> {
    ASSIGN_OR_RETURN(uint64_t v, ReadVarint());
    return static_cast<int32_t>(static_cast<uint32_t>(v));
  });
}

Status WireReader::ReadRepeatedBool(WireType wire_type, std::vector<bool>* out) {
  return ReadRepeated(wire_type, WireType::kVarint, out, [this]() -> Result<bool> {
    ASSIGN_OR_RETURN(uint64_t v, ReadVarint());
    return v != 0;
  });
}

Status WireReader::ReadRepeatedSInt32(WireType wire_type, std::vector<int32_t>* out) {
  return ReadRepeated(wire_type, WireType::kVarint, out, [this]() -> Result<int32_t> {
    ASSIGN_OR_RETURN(uint64_t v, ReadVarint());
    return ZigZagDecode32(static_cast<uint32_t>(v));
  });
}

Status WireReader::ReadRepeatedSInt64(WireType wire_type, std::vector<int64_t>* out) {
  return ReadRepeated(wire_type, WireType::kVarint, out, [this]() -> Result<int64_t> {
    ASSIGN_OR_RETURN(uint64_t v, ReadVarint());
    return ZigZagDecode64(v);
  });
}

Status WireReader::ReadRepeatedFixed32(WireType wire_type, std::vector<uint32_t>* out) {
  return ReadRepeated(wire_type, WireType::kThirtyTwoBit, out, [this] { return ReadRawFixed32(); });
}

Status WireReader::ReadRepeatedFixed64(WireType wire_type, std::vector<uint64_t>* out) {
  return ReadRepeated(wire_type, WireType::kSixtyFourBit, out, [this] { return ReadRawFixed64(); });
}

Status WireReader::ReadRepeatedSFixed32(WireType wire_type, std::vector<int32_t>* out) {
  return ReadRepeated(wire_type, WireType::kThirtyTwoBit, out, [this]() -> Result<int32_t> {
    ASSIGN_OR_RETURN(uint32_t v, ReadRawFixed32());
    return static_cast<int32_t>(v);
  });
}

Status WireReader::ReadRepeatedSFixed64(WireType wire_type, std::vector<int64_t>* out) {
  return ReadRepeated(wire_type, WireType::kSixtyFourBit, out, [this]() -> Result<int64_t> {
    ASSIGN_OR_RETURN(uint64_t v, ReadRawFixed64());
    return static_cast<int64_t>(v);
  });
}

Status WireReader::ReadRepeatedFloat(WireType wire_type, std::vector<float>* out) {
  return ReadRepeated(wire_type, WireType::kThirtyTwoBit, out, [this]() -> Result<float> {
    ASSIGN_OR_RETURN(uint32_t v, ReadRawFixed32());
    return std::bit_cast<float>(v);
  });
}

Status WireReader::ReadRepeatedDouble(WireType wire_type, std::vector<double>* out) {
  return ReadRepeated(wire_type, WireType::kSixtyFourBit, out, [this]() -> Result<double> {
    ASSIGN_OR_RETURN(uint64_t v, ReadRawFixed64());
    return std::bit_cast<double>(v);
  });
}

// ---------------------------------------------------------------- WireWriter

void WireWriter::WriteVarint(uint64_t value) {
  char buf[wire_detail::kMaxVarintBytes];
  size_t n = 0;
  while (value >= 0x80) {
    buf[n++] = static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  buf[n++] = static_cast<char>(value);
  out_->append(buf, n);
}

void WireWriter::WriteKey(uint32_t number, WireType wire_type) {
  WriteVarint((static_cast<uint64_t>(number) << 3) | static_cast<uint64_t>(wire_type));
}

void WireWriter::WriteRawFixed32(uint32_t value) {
  char buf[4];
  for (int i = 0; i < 4; ++i) buf[i] = static_cast<char>(value >> (8 * i));
  out_->append(buf, 4);
}

void WireWriter::WriteRawFixed64(uint64_t value) {
  char buf[8];
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<char>(value >> (8 * i));
  out_->append(buf, 8);
}

void WireWriter::WriteUInt64(uint32_t number, uint64_t value) {
  WriteKey(number, WireType::kVarint);
  WriteVarint(value);
}

void WireWriter::WriteInt64(uint32_t number, int64_t value) {
  WriteUInt64(number, static_cast<uint64_t>(value));
}

void WireWriter::WriteUInt32(uint32_t number, uint32_t value) { WriteUInt64(number, value); }

void WireWriter::WriteInt32(uint32_t number, int32_t value) {
  WriteUInt64(number, static_cast<uint64_t>(static_cast<int64_t>(value)));
}

void WireWriter::WriteBool(uint32_t number, bool value) { WriteUInt64(number, value ? 1 : 0); }

void WireWriter::WriteSInt32(uint32_t number, int32_t value) {
  WriteUInt64(number, ZigZagEncode32(value));
}

void WireWriter::WriteSInt64(uint32_t number, int64_t value) {
  WriteUInt64(number, ZigZagEncode64(value));
}

void WireWriter::WriteFixed32(uint32_t number, uint32_t value) {
  WriteKey(number, WireType::kThirtyTwoBit);
  WriteRawFixed32(value);
}

void WireWriter::WriteFixed64(uint32_t number, uint64_t value) {
  WriteKey(number, WireType::kSixtyFourBit);
  WriteRawFixed64(value);
}

void WireWriter::WriteSFixed32(uint32_t number, int32_t value) {
  WriteFixed32(number, static_cast<uint32_t>(value));
}

void WireWriter::WriteSFixed64(uint32_t number, int64_t value) {
  WriteFixed64(number, static_cast<uint64_t>(value));
}

void WireWriter::WriteFloat(uint32_t number, float value) {
  WriteFixed32(number, std::bit_cast<uint32_t>(value));
}

void WireWriter::WriteDouble(uint32_t number, double value) {
  WriteFixed64(number, std::bit_cast<uint64_t>(value));
}

void WireWriter::SingularFloat(uint32_t number, float value) {
  if (std::bit_cast<uint32_t>(value) != 0) WriteFloat(number, value);
}

void WireWriter::SingularDouble(uint32_t number, double value) {
  if (std::bit_cast<uint64_t>(value) != 0) WriteDouble(number, value);
}

void WireWriter::WriteString(uint32_t number, std::string_view value) { WriteBytes(number, value); }

void WireWriter::WriteBytes(uint32_t number, std::string_view value) {
  WriteKey(number, WireType::kLengthDelimited);
  WriteVarint(value.size());
  out_->append(value);
}

void WireWriter::WriteBytes(uint32_t number, std::span<const uint8_t> value) {
  WriteBytes(number, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
}

namespace {

template <typename T, typename ToVarint>
void WritePackedVarints(WireWriter& w, uint32_t number, const T& values, ToVarint to_varint) {
  if (values.empty()) return;
  size_t size = 0;
  for (auto v : values) size += VarintSize(to_varint(v));
  w.WriteKey(number, WireType::kLengthDelimited);
  w.WriteVarint(size);
  for (auto v : values) w.WriteVarint(to_varint(v));
}

template <typename T, typename WriteOne>
void WritePackedFixed(WireWriter& w, uint32_t number, std::span<const T> values,
                      WriteOne write_one) {
  if (values.empty()) return;
  w.WriteKey(number, WireType::kLengthDelimited);
  w.WriteVarint(values.size() * sizeof(T));
  for (T v : values) write_one(v);
}

}  // namespace

void WireWriter::WritePackedUInt64(uint32_t number, std::span<const uint64_t> values) {
  WritePackedVarints(*this, number, values, [](uint64_t v) { return v; });
}

void WireWriter::WritePackedInt64(uint32_t number, std::span<const int64_t> values) {
  WritePackedVarints(*this, number, values, [](int64_t v) { return static_cast<uint64_t>(v); });
}

void WireWriter::WritePackedUInt32(uint32_t number, std::span<const uint32_t> values) {
  WritePackedVarints(*this, number, values, [](uint32_t v) { return uint64_t{v}; });
}

void WireWriter::WritePackedInt32(uint32_t number, std::span<const int32_t> values) {
  WritePackedVarints(*this, number, values,
                     [](int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); });
}

void WireWriter::WritePackedBool(uint32_t number, const std::vector<bool>& values) {
  WritePackedVarints(*this, number, values, [](bool v) { return uint64_t{v ? 1u : 0u}; });
}

void WireWriter::WritePackedSInt32(uint32_t number, std::span<const int32_t> values) {
  WritePackedVarints(*this, number, values, [](int32_t v) { return uint64_t{ZigZagEncode32(v)}; });
}

void WireWriter::WritePackedSInt64(uint32_t number, std::span<const int64_t> values) {
  WritePackedVarints(*this, number, values, [](int64_t v) { return ZigZagEncode64(v); });
}

void WireWriter::WritePackedFixed32(uint32_t number, std::span<const uint32_t> values) {
  WritePackedFixed(*this, number, values, [this](uint32_t v) { WriteRawFixed32(v); });
}

void WireWriter::WritePackedFixed64(uint32_t number, std::span<const uint64_t> values) {
  WritePackedFixed(*this, number, values, [this](uint64_t v) { WriteRawFixed64(v); });
}

void WireWriter::WritePackedFloat(uint32_t number, std::span<const float> values) {
  WritePackedFixed(*this, number, values,
                   [this](float v) { WriteRawFixed32(std::bit_cast<uint32_t>(v)); });
}

void WireWriter::WritePackedDouble(uint32_t number, std::span<const double> values) {
  WritePackedFixed(*this, number, values,
                   [this](double v) { WriteRawFixed64(std::bit_cast<uint64_t>(v)); });
}

void WireWriter::WriteStringMapEntry(uint32_t number, std::string_view key,
                                     std::string_view value) {
  WriteMessage(number, [&](WireWriter& w) {
    w.SingularString(1, key);
    w.SingularBytes(2, value);
  });
}

void WireWriter::InsertLength(size_t start) {
  const uint64_t length = out_->size() - start;
  char buf[wire_detail::kMaxVarintBytes];
  size_t n = 0;
  uint64_t v = length;
  while (v >= 0x80) {
    buf[n++] = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<char>(v);
  out_->insert(start, buf, n);
}

}  // namespace vantri::protobuf
