// Reading the framing that the engine's files share: length-prefixed
// protocol-buffer messages at a byte position, and the 16-byte file tail
// (position, major and minor version, magic "QRNX").
//
// Bytes read here come from files and are not trusted: every length and
// position is checked against what was read, and a bad one is an IO error.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "engine/io/bytes.h"
#include "engine/io/reader.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// The body of the length-prefixed message at `position`: one ranged read of
// one block, and exactly one more when the message is longer. Engine IO
// errors: "file size is too small" for a position past the end, and for a
// message that would run past the end of the object.
Result<ByteBuffer> ReadMessageBytes(Reader& reader, uint64_t position);
// The body of the length-prefixed message at the start of `buffer`.
Result<ByteBuffer> ReadMessageBytesFromBuf(const ByteBuffer& buffer);

// Decodes the message at `position` with `decode(ByteBuffer) -> Result<M>`;
// a decoding failure becomes an IO error carrying it.
template <typename M, typename Decode>
Result<M> ReadMessage(Reader& reader, uint64_t position, Decode&& decode);

// The last block of the object (all of it when it is smaller); reader errors
// are returned unchanged.
Result<ByteBuffer> ReadLastBlock(Reader& reader);
// The metadata position in the tail bytes `tail` (the 8 bytes at len-16).
Result<uint64_t> ReadMetadataOffset(std::string_view tail);
// The (major, minor) version in the tail bytes (at len-8 and len-6).
Result<std::pair<uint16_t, uint16_t>> ReadVersion(std::string_view tail);

// The body of the message whose position the file tail records: the last
// block is read once; the message is taken from it when it starts inside it,
// and read from the file (ReadMessageBytes) when it starts before it.
Result<ByteBuffer> ReadFooterMessageBytes(Reader& reader);

// IO error carrying a decoder's error.
Status DecodeFailure(const Status& error, SourceLocation location = SourceLocation::Current());

template <typename M, typename Decode>
Result<M> ReadMessage(Reader& reader, uint64_t position, Decode&& decode) {
  ASSIGN_OR_RETURN(ByteBuffer body, ReadMessageBytes(reader, position));
  Result<M> decoded = decode(body);
  if (!decoded.ok()) return DecodeFailure(decoded.status());
  return decoded;
}

}  // namespace vantri::quarn
