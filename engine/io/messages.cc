#include "engine/io/messages.h"

#include "engine/core/error.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace messages_detail {

uint64_t LoadLe(const uint8_t* p, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

// The bytes written as an escaped byte-string literal: b"...".
std::string EscapedBytes(std::string_view bytes) {
  std::string out = "b\"";
  for (char c : bytes) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\0':
        out.append("\\0");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      default:
        if (u >= 0x20 && u < 0x7f) {
          out.push_back(c);
        } else {
          out.append(StrFormat("\\x{}{}", "0123456789abcdef"[u >> 4], "0123456789abcdef"[u & 15]));
        }
    }
  }
  out.push_back('"');
  return out;
}

Status TooSmall(SourceLocation location = SourceLocation::Current()) {
  return Error::IOMessage("file size is too small", location);
}

Status InsufficientTail(std::string_view tail,
                        SourceLocation location = SourceLocation::Current()) {
  return Error::IOMessage(StrFormat("does not have sufficient data, len: {}, bytes: {}",
                                    tail.size(), EscapedBytes(tail)),
                          location);
}

}  // namespace messages_detail

Status DecodeFailure(const Status& error, SourceLocation location) {
  return Error::IO(error, location);
}

Result<ByteBuffer> ReadMessageBytes(Reader& reader, uint64_t position) {
  Result<uint64_t> size = reader.Size();
  if (!size.ok()) return Error::IO(size.status());
  if (position > *size) return messages_detail::TooSmall();
  // Four bytes of length must follow the position; checked before any read so
  // that no empty range is asked for.
  if (*size - position < 4) return messages_detail::TooSmall();
  uint64_t first_end = std::min(position + reader.block_size(), *size);
  if (first_end - position < 4) first_end = position + 4;
  Result<ByteBuffer> first = reader.GetRange(position, first_end);
  if (!first.ok()) return Error::IO(first.status());
  if (first->size() < 4) return messages_detail::TooSmall();
  uint64_t length = messages_detail::LoadLe(first->data(), 4);
  if (length + 4 <= first->size()) return first->Slice(4, length);
  // The message must end inside the object.
  if (position + 4 + length > *size) return messages_detail::TooSmall();
  uint64_t second_start = position + first->size();
  Result<ByteBuffer> second = reader.GetRange(second_start, position + 4 + length);
  if (!second.ok()) return Error::IO(second.status());
  ByteBuffer parts[2] = {*first, *second};
  ByteBuffer joined = Concatenate(parts, 2);
  if (joined.size() < length + 4) return messages_detail::TooSmall();
  return joined.Slice(4, length);
}

Result<ByteBuffer> ReadMessageBytesFromBuf(const ByteBuffer& buffer) {
  if (buffer.size() < 4) return messages_detail::TooSmall();
  uint64_t length = messages_detail::LoadLe(buffer.data(), 4);
  if (buffer.size() - 4 < length) return messages_detail::TooSmall();
  return buffer.Slice(4, length);
}

Result<ByteBuffer> ReadLastBlock(Reader& reader) {
  ASSIGN_OR_RETURN(uint64_t size, reader.Size());
  uint64_t block = reader.block_size();
  uint64_t start = size < block ? 0 : size - block;
  if (start == size) return ByteBuffer();
  return reader.GetRange(start, size);
}

Result<ByteBuffer> ReadFooterMessageBytes(Reader& reader) {
  Result<uint64_t> size = reader.Size();
  if (!size.ok()) return Error::IO(size.status());
  uint64_t block = reader.block_size();
  uint64_t tail_start = *size >= block ? *size - block : 0;
  ByteBuffer tail;
  if (tail_start < *size) {
    Result<ByteBuffer> read = reader.GetRange(tail_start, *size);
    if (!read.ok()) return Error::IO(read.status());
    tail = std::move(read).value();
  }
  ASSIGN_OR_RETURN(uint64_t position, ReadMetadataOffset(tail.view()));
  uint64_t tail_begin = *size - tail.size();
  if (position < tail_begin) return ReadMessageBytes(reader, position);
  // A position past the end of the file describes nothing readable.
  if (position - tail_begin > tail.size()) return messages_detail::TooSmall();
  return ReadMessageBytesFromBuf(
      tail.Slice(position - tail_begin, tail.size() - (position - tail_begin)));
}

Result<uint64_t> ReadMetadataOffset(std::string_view tail) {
  if (tail.size() < 16) return messages_detail::InsufficientTail(tail);
  return messages_detail::LoadLe(reinterpret_cast<const uint8_t*>(tail.data()) + tail.size() - 16,
                                 8);
}

Result<std::pair<uint16_t, uint16_t>> ReadVersion(std::string_view tail) {
  if (tail.size() < 8) return messages_detail::InsufficientTail(tail);
  const auto* end = reinterpret_cast<const uint8_t*>(tail.data()) + tail.size();
  return std::make_pair(static_cast<uint16_t>(messages_detail::LoadLe(end - 8, 2)),
                        static_cast<uint16_t>(messages_detail::LoadLe(end - 6, 2)));
}

}  // namespace vantri::quarn
