// The byte layout of a data file of format 2.x and its metadata messages.
//
// A file is, in order: the data region (page, out-of-line, column and global
// buffers, each starting at a multiple of 64 and padded with 0x48 bytes), the
// schema buffer (a `FileDescriptor`), one `ColumnMetadata` message per column,
// the column-metadata offset table, the global-buffer offset table (16-byte
// little-endian (position, size) entries) and a 40-byte footer ending in
// "QRNX". docs/data-file-format.md describes it in full.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/encoding/format.h"
#include "engine/file/schema_fields.h"
#include "lib/base/status.h"

namespace vantri::quarn {

inline constexpr uint64_t kPageBufferAlignment = 64;
inline constexpr uint8_t kPagePaddingByte = 0x48;
inline constexpr uint64_t kFooterSize = 40;
inline constexpr uint64_t kOffsetTableEntrySize = 16;
inline constexpr std::string_view kDataFileMagic = "QRNX";

// Padding bytes that follow a buffer of `size` bytes.
constexpr uint64_t PaddingFor(uint64_t size) {
  return (kPageBufferAlignment - size % kPageBufferAlignment) % kPageBufferAlignment;
}

// The last 40 bytes of a file.
struct Footer {
  uint64_t column_metadata_start = 0;
  uint64_t column_metadata_offsets_start = 0;
  uint64_t global_buffer_offsets_start = 0;
  uint32_t num_global_buffers = 0;
  uint32_t num_columns = 0;
  uint16_t major_version = 0;
  uint16_t minor_version = 0;
  bool operator==(const Footer&) const = default;
};

// The 40 footer bytes, magic included.
std::string EncodeFooter(const Footer& footer);
// Decodes the footer from the last 40 bytes of `tail`, which ends where the
// file ends. Errors: InvalidInput "does not have sufficient data, len: {},
// bytes: {}" for fewer than 40 bytes; VersionConflict for an older-format file
// (version 0.2); InvalidInput "file does not appear to be a Quarn file
// (invalid magic: {})".
Result<Footer> DecodeFooter(std::span<const uint8_t> tail);

// `bytes` as a byte-string literal: b"..." with printable ASCII as itself,
// \n \r \t \0 \\ \" escaped and every other byte as \xNN.
std::string ByteStringLiteral(std::span<const uint8_t> bytes);

namespace filepb {

struct Page {
  std::vector<uint64_t> buffer_offsets;
  std::vector<uint64_t> buffer_sizes;
  uint64_t length = 0;
  std::optional<encodings::Encoding> encoding;
  uint64_t priority = 0;
  bool operator==(const Page&) const = default;
};

struct ColumnMetadata {
  std::optional<encodings::Encoding> encoding;
  std::vector<Page> pages;
  std::vector<uint64_t> buffer_offsets;
  std::vector<uint64_t> buffer_sizes;
  bool operator==(const ColumnMetadata&) const = default;
};

struct SchemaMessage {
  std::vector<pb::Field> fields;
  std::map<std::string, std::string> metadata;  // values are bytes
  bool operator==(const SchemaMessage&) const = default;
};

struct FileDescriptor {
  std::optional<SchemaMessage> schema;
  uint64_t length = 0;
  bool operator==(const FileDescriptor&) const = default;
};

std::string Encode(const ColumnMetadata& m);
std::string Encode(const FileDescriptor& m);
// Hostile input: protobuf decode errors, never a crash.
Result<ColumnMetadata> DecodeColumnMetadata(std::string_view bytes);
Result<FileDescriptor> DecodeFileDescriptor(std::string_view bytes);

}  // namespace filepb

}  // namespace vantri::quarn
