// Shared pieces of the IPC writers and readers: the message framing, the
// header numbers of the message schema, and the schema <-> flatbuffer mapping.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/arrow/ipc/flatbuf_internal.h"
#include "lib/arrow/ipc/ipc.h"
#include "lib/arrow/type.h"

namespace vantri::arrow::ipc::internal {

inline constexpr std::string_view kFileMagic = "ARROW1";
inline constexpr uint32_t kContinuation = 0xFFFFFFFFu;
inline constexpr int16_t kMetadataV4 = 3;
inline constexpr int16_t kMetadataV5 = 4;

// MessageHeader union members.
enum HeaderType : uint8_t { kHeaderSchema = 1, kHeaderDictionaryBatch = 2, kHeaderRecordBatch = 3 };

// Compression codec numbers of BodyCompression.
inline constexpr int8_t kCodecLz4Frame = 0;
inline constexpr int8_t kCodecZstd = 1;

// Sizes of the structs of the message schema.
inline constexpr size_t kFieldNodeSize = 16;   // length, null_count
inline constexpr size_t kBufferSpecSize = 16;  // offset, length
inline constexpr size_t kBlockSize = 24;       // offset, metadata length (+4 pad), body length

// Nesting deeper than this is refused when reading.
inline constexpr int kMaxNesting = 64;

// The dictionary-encoded fields of a schema, in depth-first field order, with
// their dictionary ids; and the value type of each id.
struct DictionaryLayout {
  std::vector<int64_t> field_ids;
  std::map<int64_t, DataTypePtr> value_types;
};

// Assigns dictionary ids 0, 1, ... in depth-first field order. Dictionaries
// nested inside dictionary values are refused (NotImplemented).
Result<DictionaryLayout> LayoutForWriting(const Schema& schema);

// Encodes `schema` as a Schema table (dictionary ids from `layout`).
fb::FbBuilder::Ref EncodeSchema(fb::FbBuilder& b, const Schema& schema,
                                const DictionaryLayout& layout);
// Decodes a Schema table; fills `layout`.
Result<SchemaPtr> DecodeSchema(const fb::FbTable& table, DictionaryLayout* layout);

// Custom metadata as a vector of KeyValue tables.
fb::FbBuilder::Ref EncodeMetadata(fb::FbBuilder& b, const Metadata& metadata);

// One message framed as: continuation marker, metadata length, metadata padded
// to `alignment` (counted with the 8-byte prefix). The body follows separately.
std::string FrameMessage(std::string_view flatbuffer, int32_t alignment);

// A message read from bytes.
struct MessageView {
  bool end_of_stream = false;
  int16_t version = 0;
  uint8_t header_type = 0;
  std::optional<fb::FbTable> header;
  int64_t body_offset = 0;  // absolute position of the body
  int64_t body_length = 0;
  int64_t next_offset = 0;  // position right after the body
};

// Reads the message starting at `offset` of `bytes`. Reaching the end of the
// bytes exactly at `offset`, or the end-of-stream marker, gives end_of_stream.
Result<MessageView> ReadMessage(std::string_view bytes, int64_t offset);

}  // namespace vantri::arrow::ipc::internal
