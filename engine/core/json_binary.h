// The binary JSON form in which the engine stores JSON documents.
//
// Big-endian throughout. A document starts with a 4-byte header: bits 31-29
// give the root's kind (0b100 array, 0b010 object, 0b001 scalar), bits 28-0
// the number of elements or members. A scalar document is the header, one
// entry word and its data; an array is the header, one entry word per element
// and the elements' data; an object is the header, the key entry words, the
// value entry words, the key bytes and the value data, with members sorted by
// the keys' bytes. An entry word holds the kind in bits 30-28 (null, string,
// number, false, true, container) and the data length in bits 27-0. Numbers are
// a type byte (0x00 zero, 0x10 NaN, 0x20 +inf, 0x30 -inf, 0x40 signed, 0x50
// unsigned, 0x60 binary64) and a payload of the smallest width that holds it.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/status.h"

namespace vantri::quarn {

// Parses one JSON text (white space around it allowed) into the binary form.
// Malformed text, a duplicate key or a too-deep document fails with
// InvalidArgument whose message is the reader's description followed by
// ", pos " and the byte offset of the fault.
Result<std::string> EncodeJson(std::string_view text);

// Compact JSON text of a binary document. Never fails: bytes that are not in
// the binary form come back as their own text (invalid UTF-8 replaced by
// U+FFFD), and empty bytes as "null".
std::string BinaryJsonToText(std::string_view bytes);

}  // namespace vantri::quarn
